# Edge recovery of robust_graph() against the graph estimators of 'huge'.
#
#   Rscript bench/graph-recovery.R            (the full grid: 3 graphs x p = 30,
#                                              100, 200 x n = 100, 300 x 3 data
#                                              kinds x 5 replications)
#   Rscript bench/graph-recovery.R quick      (p = 30, 100; n = 100, 300; 2 reps)
#   Rscript bench/graph-recovery.R seed=1     (fresh data: the seed offset 1,
#                                              added to the base seed)
#
# Data: Gaussian graphical models on chain, random (edge probability 3 / p)
# and hub (groups of 20 around one hub) graphs, precision matrix
# v A + (|min eigenvalue of v A| + 0.2) I with v = 0.3, as correlations;
# either clean, or with 5 % of the rows shifted by 5 to 10 standard deviations
# (random signs, every entry), or with 5 % of the rows replaced by t(1) draws.
# Methods, each with its own default selection:
#   prexa     robust_graph(X) with its defaults (outliers flagged at the
#             theory-driven level and set aside, then 13 levels from 1.41 to
#             0.5 times that level, extended where the selected level is an
#             end, selected by the extended BIC of the graph: pseudo-likelihood
#             of the least-squares refits plus log(m) + 2 log(p) per edge of
#             the OR graph, halved with gamma = 1 when the graph at the
#             theory-driven level looks like noise; bench/heavy-tails.R
#             measures it on noise and on heavy-tailed rows)
#   prexa-theory  robust_graph(X, lambda_factor = 1): the theory-driven
#             level alone
#   prexa-path  robust_graph(X, lambda_factor = 2^seq(1, -1, length.out = 17)):
#             a path of 17 levels, selected by the same criterion
#   tiger     huge(method = "tiger") + huge.select (its default criterion)
#   glasso    huge(method = "glasso") + huge.select (extended BIC)
#   npn-mb    huge.npn(npn.func = "shrinkage") + huge(method = "mb") +
#             huge.select (its default criterion, RIC): a rank-based peer
#   skeptic-mb  huge.npn(npn.func = "skeptic") made positive semidefinite +
#             huge(method = "mb"), at the level npn-mb's RIC picks (huge has
#             no selection for a correlation input): the other rank-based peer
# Figures: mean TPR, FPR and F1 of the edges under the AND and the OR rule,
# the flagged rows (true flags, false flags per 100 clean rows), and the time
# of a 17-level path at p = 200, n = 300 (robust_graph with 17 levels, which
# also selects by its extended BIC, against huge's mb path on the normal
# scores and its TIGER path, each with its selection), and the goals.
# Environment: PREXA_BENCH_VARIANTS=1 adds robust_graph(refit = "clean"),
# robust_graph(refit = "theta") and robust_graph(criterion = "columns") (the
# extended BICs of the column regressions, summed, as the selection);
# PREXA_BENCH_PEERLIB names the library for
# 'huge' (default a temporary one).
suppressMessages(library(prexa))

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
seed_arg <- grep("^seed=", args, value = TRUE)
seed_offset <- if (length(seed_arg)) as.integer(sub("^seed=", "", seed_arg[[1]])) else 0L
graphs <- c("chain", "random", "hub")
p_values <- if (quick) c(30L, 100L) else c(30L, 100L, 200L)
n_values <- c(100L, 300L)
kinds <- c("clean", "shifted", "t1")
reps <- if (quick) 2L else 5L
variants <- identical(Sys.getenv("PREXA_BENCH_VARIANTS"), "1")

here <- grep("^--file=", commandArgs(FALSE), value = TRUE)
source(file.path(if (length(here)) dirname(sub("^--file=", "", here[[1]])) else "bench", "peers.R"))
have_huge <- use_peers("huge", "the peers are skipped")

# ---- data -------------------------------------------------------------------

# the simulated graphs, shared with the other graph bench
source(file.path(bench_dir(), "graph-data.R"))

# ---- scores -----------------------------------------------------------------

scores <- function(found, truth) {
  up <- upper.tri(truth)
  f <- as.matrix(found)[up] != 0
  t <- truth[up]
  tp <- sum(f & t)
  tpr <- tp / sum(t)
  fpr <- sum(f & !t) / sum(!t)
  prec <- if (sum(f)) tp / sum(f) else 0
  c(tpr = tpr, fpr = fpr, f1 = if (tp) 2 * prec * tpr / (prec + tpr) else 0)
}

# ---- methods: each returns list(and = adjacency, or = adjacency, flagged) ---

run_prexa <- function(X, ...) {
  fit <- robust_graph(X, progress = FALSE, ...)
  list(and = graph_edges(fit, "and"), or = graph_edges(fit, "or"), flagged = fit$flagged)
}

huge_path <- function(x, method, sym, ...) {
  # TIGER cannot certify small levels on heavy-tailed data: retry with a
  # shorter path
  for (ratio in list(NULL, 0.3, 0.5, 0.7)) {
    est <- tryCatch(huge::huge(x, method = method, sym = sym, verbose = FALSE,
                               lambda.min.ratio = ratio, ...),
                    error = function(e) if (is.null(ratio) || ratio < 0.7) NULL else stop(e))
    if (!is.null(est)) return(est)
  }
}

huge_selected <- function(x, method, sym, criterion = NULL) {
  est <- huge_path(x, method, sym)
  sel <- if (is.null(criterion)) huge::huge.select(est, verbose = FALSE) else
    huge::huge.select(est, criterion = criterion, verbose = FALSE)
  as.matrix(sel$refit)
}

run_tiger <- function(X) {
  list(and = huge_selected(X, "tiger", "and"), or = huge_selected(X, "tiger", "or"))
}

run_glasso <- function(X) {
  A <- huge_selected(X, "glasso", "or", "ebic")
  list(and = A, or = A)
}

# Rank-based: neighbourhood selection on the nonparanormal normal scores
# (huge.npn "shrinkage"), levels chosen by huge's rotation information
# criterion.
run_npn <- function(X) {
  Z <- huge::huge.npn(X, npn.func = "shrinkage", verbose = FALSE)
  list(and = huge_selected(Z, "mb", "and"), or = huge_selected(Z, "mb", "or"))
}

# Rank-based: neighbourhood selection on the "skeptic" correlation (Kendall's
# tau, 2 sin(pi tau / 2)), made positive semidefinite by clipping its
# eigenvalues at 1e-4, as huge requires.  huge offers no selection on a
# correlation input: the level is the one its rotation information criterion
# picks for the normal scores.
run_skeptic <- function(X) {
  S <- huge::huge.npn(X, npn.func = "skeptic", verbose = FALSE)
  e <- eigen(S, symmetric = TRUE)
  S <- stats::cov2cor(e$vectors %*% (pmax(e$values, 1e-4) * t(e$vectors)))
  Z <- huge::huge.npn(X, npn.func = "shrinkage", verbose = FALSE)
  lapply(c(and = "and", or = "or"), function(sym) {
    est <- huge::huge(Z, method = "mb", sym = sym, verbose = FALSE)
    level <- huge::huge.select(est, verbose = FALSE)$opt.lambda
    on_S <- huge::huge(S, lambda = level, method = "mb", sym = sym, verbose = FALSE)
    as.matrix(on_S$path[[1]])
  })
}

path_factors <- 2^seq(1, -1, length.out = 17)
methods <- list(prexa = run_prexa,
                `prexa-theory` = function(X) run_prexa(X, lambda_factor = 1),
                `prexa-path` = function(X) run_prexa(X, lambda_factor = path_factors))
if (variants) {
  methods$`prexa-clean` <- function(X) run_prexa(X, refit = "clean")
  methods$`prexa-theta` <- function(X) run_prexa(X, refit = "theta")
  methods$`prexa-columns` <- function(X) run_prexa(X, criterion = "columns")
}
if (have_huge) methods <- c(methods, list(tiger = run_tiger, glasso = run_glasso,
                                          `npn-mb` = run_npn, `skeptic-mb` = run_skeptic))

# ---- the grid ---------------------------------------------------------------

rows <- list()
set.seed(20261222 + seed_offset)
cat(sprintf("seed offset %d\n", seed_offset))
started <- proc.time()[["elapsed"]]
for (graph in graphs) for (p in p_values) for (n in n_values) for (kind in kinds) {
  for (r in seq_len(reps)) {
    d <- simulate_graph(graph, p, n, kind)
    for (m in names(methods)) {
      res <- tryCatch(methods[[m]](d$X), error = function(e) {
        message(sprintf("%s failed on %s p=%d n=%d %s: %s", m, graph, p, n, kind,
                        conditionMessage(e)))
        NULL
      })
      if (is.null(res)) next
      s_and <- scores(res$and, d$truth)
      s_or <- scores(res$or, d$truth)
      true_flags <- if (is.null(res$flagged)) NA else sum(res$flagged %in% d$bad)
      false_flags <- if (is.null(res$flagged)) NA else
        100 * sum(!(res$flagged %in% d$bad)) / (n - length(d$bad))
      rows[[length(rows) + 1L]] <- data.frame(
        graph = graph, p = p, n = n, kind = kind, rep = r, method = m,
        tpr_and = s_and[["tpr"]], fpr_and = s_and[["fpr"]], f1_and = s_and[["f1"]],
        tpr_or = s_or[["tpr"]], fpr_or = s_or[["fpr"]], f1_or = s_or[["f1"]],
        bad = length(d$bad), true_flags = true_flags, false_flags = false_flags)
    }
  }
  cat(sprintf("done %-6s p = %3d n = %3d %-7s (%.0f s)\n", graph, p, n, kind,
              proc.time()[["elapsed"]] - started))
}
res <- do.call(rbind, rows)

cat("\nMean over graphs, sizes and replications, by kind of data and method\n")
agg <- stats::aggregate(cbind(tpr_and, fpr_and, f1_and, tpr_or, fpr_or, f1_or) ~ kind + method,
                        data = res, FUN = mean)
agg <- agg[order(match(agg$kind, kinds), agg$method), ]
print(agg, digits = 3, row.names = FALSE)

cat("\nF1 (OR rule / AND rule) by graph, n and kind\n")
by_cell <- stats::aggregate(cbind(f1_or, f1_and) ~ graph + n + kind + method, data = res, FUN = mean)
wide <- stats::reshape(by_cell, idvar = c("graph", "n", "kind"), timevar = "method",
                       direction = "wide")
print(wide[order(wide$graph, wide$n, match(wide$kind, kinds)), ], digits = 3, row.names = FALSE)

cat("\nFlagged rows of robust_graph (means per data set)\n")
fl <- res[res$method == "prexa", ]
print(stats::aggregate(cbind(bad, true_flags, false_flags) ~ kind, data = fl, FUN = mean),
      digits = 3, row.names = FALSE)
cat("(false_flags: rows flagged that were not contaminated, per 100 clean rows)\n")

# ---- a 17-level path at p = 200, n = 300 ------------------------------------

cat("\nPath of 17 levels, chain graph, p = 200, n = 300, rows shifted\n")
set.seed(7 + seed_offset)
d <- simulate_graph("chain", 200L, 300L, "shifted")
elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}
path_fit <- NULL
t_prexa <- elapsed(path_fit <- robust_graph(d$X, lambda_factor = path_factors,
                                            progress = FALSE))
s_or <- scores(graph_edges(path_fit, "or"), d$truth)
cat(sprintf("  robust_graph, 17 levels + extended BIC: %6.2f s   F1 (OR) %.3f, selected level %d\n",
            t_prexa, s_or[["f1"]], path_fit$selected))
t_one <- elapsed(robust_graph(d$X, lambda_factor = path_factors, threads = 1, progress = FALSE))
cat(sprintf("  robust_graph, the same on one thread:   %6.2f s\n", t_one))
if (have_huge) {
  A <- NULL
  t_peer <- elapsed({
    Z <- huge::huge.npn(d$X, npn.func = "shrinkage", verbose = FALSE)
    est <- huge::huge(Z, method = "mb", nlambda = 17, sym = "or", verbose = FALSE)
    A <- as.matrix(huge::huge.select(est, verbose = FALSE)$refit)
  })
  cat(sprintf("  npn-mb, 17 levels + its selection:      %6.2f s   F1 (OR) %.3f\n",
              t_peer, scores(A, d$truth)[["f1"]]))
  t_tiger <- elapsed({
    est <- huge_path(d$X, "tiger", "or", nlambda = 17)
    A <- as.matrix(huge::huge.select(est, verbose = FALSE)$refit)
  })
  cat(sprintf("  tiger, 17 levels + its selection:       %6.2f s   F1 (OR) %.3f\n",
              t_tiger, scores(A, d$truth)[["f1"]]))
  cat(sprintf("  ratio robust_graph / npn-mb: %.2f, robust_graph / tiger: %.2f (goal: at most 2)\n",
              t_prexa / t_peer, t_prexa / t_tiger))
}

# ---- the goals, for robust_graph with its defaults ---------------------------

if (have_huge) {
  cat("\nGoals for robust_graph() with its defaults (mean F1 over the grid)\n")
  peers <- c("tiger", "glasso", "npn-mb", "skeptic-mb")
  goal_rows <- list()
  for (kind in kinds) for (rule in c("and", "or")) {
    col <- paste0("f1_", rule)
    f1 <- agg[agg$kind == kind, c("method", col)]
    mine <- f1[f1$method == "prexa", col]
    peer_f1 <- f1[f1$method %in% peers, ]
    best <- peer_f1[which.max(peer_f1[[col]]), ]
    target <- if (kind == "clean") best[[col]] - 0.01 else max(0.85, best[[col]] + 0.05)
    goal_rows[[length(goal_rows) + 1L]] <- data.frame(
      kind = kind, rule = toupper(rule), prexa = round(mine, 3), best_peer = best$method,
      peer_f1 = round(best[[col]], 3), goal = round(target, 3),
      met = if (mine >= target) "yes" else "no", stringsAsFactors = FALSE)
  }
  print(do.call(rbind, goal_rows), row.names = FALSE)
  cat("(clean: at most 0.01 below the best peer; contaminated: at least 0.85 and the best peer + 0.05)\n")
  ff <- mean(fl$false_flags[fl$kind == "clean"])
  cat(sprintf("false flags per 100 clean rows (clean data): %.2f (goal: at most 1) %s\n", ff,
              if (ff <= 1) "met" else "not met"))
}
cat(sprintf("\ntotal %.0f s\n", proc.time()[["elapsed"]] - started))
