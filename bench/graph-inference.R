# Which edges are real: the false-discovery edge sets of robust_graph()
# against those of 'SILGGM', on the same data, in one run.
#
#   Rscript bench/graph-inference.R            (3 graphs x p = 100, 200, 500 x
#                                               n = 200, 400 x 3 data kinds,
#                                               40 replications: the standard
#                                               error of a cell's mean FDP is
#                                               then about 0.003 at q = 0.05)
#   Rscript bench/graph-inference.R quick      (p = 100, 200; 4 replications)
#   Rscript bench/graph-inference.R reps=20    (another number of replications)
#
# Data: Gaussian graphical models on chain, random (edge probability 3 / p)
# and hub (groups of 20 around one hub) graphs, precision matrix
# v A + (|min eigenvalue of v A| + 0.2) I with v = 0.3, as correlations;
# either clean, or with 5 % of the rows shifted by 5 to 10 standard
# deviations (random signs, every entry), or with 5 % of the rows replaced by
# t(1) draws.
# Methods:
#   prexa      robust_graph(X): outlier loop at the theory-driven level, then
#              the de-sparsified node-wise estimate of that level's fit on
#              the rows kept, less its estimated shrinkage remainder;
#              graph_edges(fit, fdr = q) (Benjamini-Hochberg over the
#              p (p - 1) / 2 pairs) and fdr_method = "liu" (Liu 2013)
#   prexa@L    the same estimate from the fits at other levels of the
#              default path (1.41, 0.71, 0.5 times the theory-driven level,
#              and the level selected by the extended BIC): why the
#              theory-driven level is the one used
#   DS-NW      SILGGM(method = "D-S_NW_SL", global = TRUE): de-sparsified
#              node-wise scaled Lasso, its own FDR procedure
#   GFC        SILGGM(method = "GFC_SL")
# Figures: the mean false-discovery proportion with its standard error, the
# mean power (true edges found), per size and data kind; the null
# statistics of pairs with a neighbour in common, with and without the
# remainder's correction, against the other null pairs; on null data
# (independent columns) the Kolmogorov-Smirnov distance of the p-values from
# the uniform and their rate below 0.05; and the time at p = 200 and 500,
# n = 400, on clean hub data: prexa as robust_graph(X, lambda_factor = 1)
# (the outlier loop and the fit at that one level, standardisation
# included) followed by pvalues(), on one thread and with its default team,
# and the default robust_graph(X) (a 13-level path with its selection) with
# pvalues(), against SILGGM's whole call (its fits and its inference, one
# thread).
# Replications run on 4 processes (PREXA_BENCH_CORES to change); SILGGM is
# installed into PREXA_BENCH_PEERLIB (default: a temporary library) from
# the configured CRAN repository, and skipped with a message where that
# fails.
suppressMessages(library(prexa))
options(width = 200)

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
reps_arg <- grep("^reps=", args, value = TRUE)
reps <- if (length(reps_arg)) as.integer(sub("^reps=", "", reps_arg[[1]])) else if (quick) 4L else 40L
graphs <- c("chain", "random", "hub")
p_values <- if (quick) c(100L, 200L) else c(100L, 200L, 500L)
n_values <- c(200L, 400L)
kinds <- c("clean", "shifted", "t1")
levels_q <- c(0.05, 0.1)
cores <- as.integer(Sys.getenv("PREXA_BENCH_CORES", "4"))

# the peer, from the configured repository into a library of its own
here <- grep("^--file=", commandArgs(FALSE), value = TRUE)
source(file.path(if (length(here)) dirname(sub("^--file=", "", here[[1]])) else "bench", "peers.R"))
have_silggm <- use_peers("SILGGM", "the peer is skipped")

# ---- data (graph_adjacency, simulate_graph) ------------------------------------

source(file.path(bench_dir(), "graph-data.R"))

# ---- methods: each returns a named list of edge sets (adjacency matrices) ----

quiet <- function(expr) {
  value <- NULL
  utils::capture.output(value <- suppressMessages(expr))
  value
}

run_prexa <- function(X) {
  fit <- robust_graph(X, threads = 1L, progress = FALSE)
  sets <- list()
  for (q in levels_q) {
    sets[[sprintf("prexa|%.2f", q)]] <- graph_edges(fit, fdr = q)
    sets[[sprintf("prexa-liu|%.2f", q)]] <- graph_edges(fit, fdr = q, fdr_method = "liu")
  }
  # the same estimate from the other levels of the path, on the same rows
  info <- fit$inference
  factors <- fit$lambda_path / fit$lambda_default
  others <- c(`x1.41` = which.min(abs(factors - sqrt(2))),
              `x0.71` = which.min(abs(factors - 1 / sqrt(2))),
              `x0.5` = which.min(abs(factors - 0.5)), selected = fit$selected)
  for (name in names(others)) {
    parts <- prexa:::estimate_parts(info$Y, coef(fit, level = others[[name]]), info$m)
    passed <- prexa:::fdr_pairs(parts, levels_q, "bh")
    for (l in seq_along(levels_q)) {
      A <- matrix(FALSE, parts$p, parts$p)
      A[cbind(passed[[l]]$i, passed[[l]]$j)] <- TRUE
      sets[[sprintf("prexa@%s|%.2f", name, levels_q[[l]])]] <- A | t(A)
    }
  }
  sets
}

run_silggm <- function(X, method) {
  r <- quiet(SILGGM::SILGGM(X, method = method, global = TRUE, alpha = levels_q))
  stats::setNames(lapply(r$global_decision, function(D) D != 0),
                  sprintf("%s|%.2f", if (method == "GFC_SL") "GFC" else "DS-NW", levels_q))
}

score <- function(found, truth) {
  up <- upper.tri(truth)
  f <- found[up]
  t <- truth[up]
  c(fdp = if (sum(f)) sum(f & !t) / sum(f) else 0, power = sum(f & t) / sum(t))
}

one_replication <- function(graph, p, n, kind, seed) {
  set.seed(seed)
  d <- simulate_graph(graph, p, n, kind)
  sets <- run_prexa(d$X)
  if (have_silggm) sets <- c(sets, run_silggm(d$X, "D-S_NW_SL"), run_silggm(d$X, "GFC_SL"))
  scored <- do.call(rbind, lapply(names(sets), function(key) {
    parts <- strsplit(key, "|", fixed = TRUE)[[1]]
    s <- score(sets[[key]], d$truth)
    data.frame(graph = graph, p = p, n = n, kind = kind, method = parts[1],
               q = as.numeric(parts[2]), fdp = s[["fdp"]], power = s[["power"]])
  }))
  # whether Liu's procedure chose exactly the pairs of Benjamini-Hochberg
  same <- vapply(levels_q, function(q) identical(sets[[sprintf("prexa|%.2f", q)]],
                                                 sets[[sprintf("prexa-liu|%.2f", q)]]), NA)
  rbind(scored, data.frame(graph = graph, p = p, n = n, kind = kind, method = "liu=bh",
                           q = levels_q, fdp = as.numeric(same), power = NA_real_))
}

# ---- the grid -------------------------------------------------------------------

cells <- expand.grid(rep = seq_len(reps), kind = kinds, n = n_values, p = p_values,
                     graph = graphs, stringsAsFactors = FALSE)
cells$seed <- 20261 + seq_len(nrow(cells))
started <- proc.time()[["elapsed"]]
rows <- parallel::mclapply(seq_len(nrow(cells)), function(i)
  with(cells[i, ], one_replication(graph, p, n, kind, seed)),
  mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(rows, inherits, NA, "try-error")
if (any(failed)) message(sprintf("%d replications failed: %s", sum(failed),
                                 conditionMessage(attr(rows[[which(failed)[1]]], "condition"))))
results <- do.call(rbind, rows[!failed])
cat(sprintf("grid: %d data sets (%d replications per cell) in %.0f s on %d processes\n\n", nrow(cells), reps,
            proc.time()[["elapsed"]] - started, cores))

summarise <- function(r) {
  keys <- unique(r[c("graph", "p", "n", "kind", "method", "q")])
  out <- do.call(rbind, lapply(seq_len(nrow(keys)), function(i) {
    k <- keys[i, ]
    s <- merge(r, k)
    data.frame(k, fdp = mean(s$fdp),
               se = if (nrow(s) > 1L) stats::sd(s$fdp) / sqrt(nrow(s)) else 0,
               power = mean(s$power), reps = nrow(s))
  }))
  out[order(out$graph, out$p, out$n, match(out$kind, kinds), out$q, out$method), ]
}
table_all <- summarise(results)
table_all$ok <- ifelse(table_all$fdp <= table_all$q + 2 * table_all$se, "", "FDR!")
main <- table_all[table_all$method %in% c("prexa", "prexa-liu", "DS-NW", "GFC"), ]
wide <- function(tab, value) {
  w <- stats::reshape(tab[c("graph", "p", "n", "kind", "q", "method", value)],
                      idvar = c("graph", "p", "n", "kind", "q"), timevar = "method",
                      direction = "wide")
  names(w) <- sub(paste0("^", value, "\\."), "", names(w))
  w
}
cat("== false-discovery proportion (mean, +- 2 SE in brackets) and power ==\n")
fmt <- transform(main, cell = sprintf("%.3f(%.3f) %.3f%s", fdp, 2 * se, power,
                                      ifelse(ok == "", "", " !")))
print(wide(fmt, "cell"), row.names = FALSE, right = FALSE)
cat("(each cell: mean FDP (2 SE) power; ! marks a mean FDP above q + 2 SE)\n\n")

cat("== the level of the inference fits: mean FDP and power over the grid ==\n")
lev <- table_all[grepl("^prexa", table_all$method) & table_all$method != "prexa-liu", ]
agg <- stats::aggregate(cbind(fdp, power) ~ method + kind + q, lev, mean)
agg$cells_over <- stats::aggregate(ok ~ method + kind + q, lev,
                                   function(x) sum(x != ""))$ok
print(agg[order(agg$q, match(agg$kind, kinds), agg$method), ], row.names = FALSE, digits = 3)
cat("(cells_over: grid cells whose mean FDP exceeds q + 2 SE)\n\n")

same <- results$fdp[results$method == "liu=bh"]
cat(sprintf("Liu's procedure against Benjamini-Hochberg: the same edge set in %d of %d cases (data sets x q)\n\n",
            sum(same == 1), length(same)))

# ---- the shrinkage remainder: null pairs with a neighbour in common ---------

# z of every null pair of a fit, from its estimate and from the same estimate
# without the remainder's correction (T = Theta + Theta' - Theta' S Theta)
null_statistics <- function(graph, p, n, kind, seed) {
  set.seed(seed)
  d <- simulate_graph(graph, p, n, kind)
  fit <- robust_graph(d$X, lambda_factor = 1, threads = 1L, progress = FALSE)
  info <- fit$inference
  z <- prexa:::desparsified(info$Y, info$B, info$m)$z
  B <- as.matrix(info$B)
  R <- info$Y %*% B
  tau2 <- colSums(info$Y * R) / info$m
  Theta <- B / rep(tau2, each = p)
  T_plain <- Theta + t(Theta) - crossprod(R) / info$m / outer(tau2, tau2)
  z_plain <- sqrt(info$m) * T_plain / sqrt(outer(1 / tau2, 1 / tau2) + T_plain^2)
  A <- d$truth + 0
  shared <- (A %*% A > 0) & !d$truth
  up <- upper.tri(A) & !d$truth
  data.frame(pair = ifelse(shared[up], "common neighbour", "other null"),
             z = z[up], z_plain = z_plain[up])
}
cat("== null pairs, n = 200, clean data, 40 samples: mean and sd of z; rate of |z| > 3.5 over its normal rate ==\n")
for (graph in graphs) {
  s <- do.call(rbind, parallel::mclapply(1:40, function(i) null_statistics(graph, 100L, 200L, "clean", 6000 + i),
                                         mc.cores = cores))
  for (pair in unique(s$pair)) {
    x <- s[s$pair == pair, ]
    tail_ratio <- function(z) mean(abs(z) > 3.5) / (2 * stats::pnorm(-3.5))
    cat(sprintf("  %-6s p = 100  %-16s (%5.0f pairs per graph)  prexa %6.3f %5.3f %5.2f   without the correction %6.3f %5.3f %5.2f\n",
                graph, pair, nrow(x) / 40, mean(x$z), stats::sd(x$z), tail_ratio(x$z),
                mean(x$z_plain), stats::sd(x$z_plain), tail_ratio(x$z_plain)))
  }
}
cat("\n")

# ---- null data: uniformity of the p-values ------------------------------------

null_case <- function(p, n, kind, seed) {
  set.seed(seed)
  X <- simulate_graph("null", p, n, kind)$X
  fit <- robust_graph(X, lambda_factor = 1, threads = 1L, progress = FALSE)
  P <- pvalues(fit)
  out <- list(prexa = P[upper.tri(P)])
  if (have_silggm) {
    r <- quiet(SILGGM::SILGGM(X, method = "D-S_NW_SL"))
    out$`DS-NW` <- r$p_precision[upper.tri(r$p_precision)]
  }
  out
}
cat("== null data (independent columns), p = 200, n = 400, 10 samples ==\n")
for (kind in kinds) {
  runs <- parallel::mclapply(1:10, function(s) null_case(200L, 400L, kind, 777 + s),
                             mc.cores = cores)
  for (method in names(runs[[1]])) {
    pv <- unlist(lapply(runs, `[[`, method))
    cat(sprintf("  %-8s %-6s KS distance %.4f (0.1%% critical for independent pairs %.4f), below 0.05: %.4f\n",
                kind, method, suppressWarnings(stats::ks.test(pv, "punif"))$statistic,
                1.95 / sqrt(length(pv)), mean(pv < 0.05)))
  }
}
cat("\n")

# ---- time ---------------------------------------------------------------------

median_time <- function(f, times = 3L) {
  stats::median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], 0))
}
cat("== time, clean hub data, n = 400 (median of 3 runs) ==\n")
timing <- NULL
for (p in c(200L, 500L)) {
  set.seed(99 + p)
  X <- simulate_graph("hub", p, 400L, "clean")$X
  t1 <- median_time(function() pvalues(robust_graph(X, lambda_factor = 1, threads = 1L,
                                                    progress = FALSE)))
  tt <- median_time(function() pvalues(robust_graph(X, lambda_factor = 1, progress = FALSE)))
  fit <- robust_graph(X, lambda_factor = 1, threads = 1L, progress = FALSE)
  ti <- median_time(function() pvalues(fit))
  tp <- median_time(function() pvalues(robust_graph(X, threads = 1L, progress = FALSE)))
  ts <- if (have_silggm) median_time(function() quiet(SILGGM::SILGGM(X, method = "D-S_NW_SL", global = TRUE,
                                                                    alpha = levels_q))) else NA
  timing <- rbind(timing, data.frame(p = p, prexa_1_thread = t1, prexa_team = tt,
                                     prexa_team_size = .Call("prexa_team_size", 0L, 400 * p^2, as.double(p), PACKAGE = "prexa"),
                                     inference_only = ti, prexa_path_1_thread = tp, DS_NW = ts,
                                     ratio_1_thread = t1 / ts, ratio_team = tt / ts,
                                     ratio_path = tp / ts))
}
print(timing, row.names = FALSE, digits = 3)

# ---- goals ----------------------------------------------------------------------

cat("\n== goals ==\n")
ours <- main[main$method == "prexa", ]
cat(sprintf("mean FDP at most q + 2 SE in every cell (clean, shifted, t(1)): %s (%d of %d cells)\n",
            if (all(ours$ok == "")) "met" else "NOT met", sum(ours$ok == ""), nrow(ours)))
if (have_silggm) {
  clean <- merge(main[main$method == "prexa" & main$kind == "clean", c("graph", "p", "n", "q", "power")],
                 main[main$method == "DS-NW" & main$kind == "clean", c("graph", "p", "n", "q", "power")],
                 by = c("graph", "p", "n", "q"), suffixes = c("", ".peer"))
  cat(sprintf("power at least DS-NW's on clean data: %s (%d of %d cells)\n",
              if (all(clean$power >= clean$power.peer)) "met" else "NOT met",
              sum(clean$power >= clean$power.peer), nrow(clean)))
  cat(sprintf("time at most 0.5 x DS-NW's at p = 200 and 500: one thread %s, default team %s\n",
              if (all(timing$ratio_1_thread <= 0.5)) "met" else "NOT met",
              if (all(timing$ratio_team <= 0.5)) "met" else "NOT met"))
}
cat(sprintf("\nwhole run: %.0f s\n", proc.time()[["elapsed"]] - started))
