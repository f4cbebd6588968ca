# The defaults of robust_graph() on noise, on the simulated graphs and on
# heavy-tailed data, against the build given as baseline and against huge's
# rank-based estimators.
#
#   Rscript bench/heavy-tails.R            (full: 3 data sets per null size,
#                                           2 per cell of the other grids)
#   Rscript bench/heavy-tails.R quick      (1 data set per null size and cell,
#                                           p = 30 and 100 only)
#   Rscript bench/heavy-tails.R seed=1     (fresh data: the seed offset 1)
#
# Data:
#   null      independent Gaussian columns, n = 200, p = 100; n = 50, p = 500;
#             n = 400, p = 1000; n = 10, p = 2000
#   signal    chain, random and hub graphs as in bench/graph-recovery.R
#             (p = 30, 100, 200; n = 100, 300), clean, 5 % of the rows shifted
#             by 5 to 10 sd, or 5 % replaced by t(1) draws
#   heavy     the same graphs, rows multivariate t with 3 or 5 df, or Gaussian
#             rows times exp(h_i), h a log-AR(1) volatility with persistence
#             0.98 and stationary sd 0.5 ("vol"); no gross outliers
#   stocks    huge's stockdata: log returns of the closing prices (1257 days x
#             452 stocks); no true graph
# Methods:
#   prexa       robust_graph(X) with its defaults
#   baseline    robust_graph(X) of the build of prexa in the library
#               PREXA_BENCH_BASELINE (skipped when it is not set), run in a
#               child process on the same data
#   theory      robust_graph(X, lambda_factor = 1)
#   npn-mb      huge.npn (shrinkage) + neighbourhood selection, huge.select's
#               rotation information criterion (RIC)
#   npn-glasso  huge.npn (shrinkage) + graphical lasso, huge.select's extended
#               BIC
# PREXA_BENCH_PEERLIB names the library for huge (default: a temporary one).
suppressMessages(library(prexa))

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
seed_arg <- grep("^seed=", args, value = TRUE)
seed_offset <- if (length(seed_arg)) as.integer(sub("^seed=", "", seed_arg[[1]])) else 0L
cores <- 4L
started <- proc.time()[["elapsed"]]

here <- grep("^--file=", commandArgs(FALSE), value = TRUE)
source(file.path(if (length(here)) dirname(sub("^--file=", "", here[[1]])) else "bench", "peers.R"))
have_huge <- use_peers("huge", "the peers and the stock data are skipped")
baseline_lib <- Sys.getenv("PREXA_BENCH_BASELINE")
have_baseline <- nzchar(baseline_lib) && dir.exists(file.path(baseline_lib, "prexa"))
if (!have_baseline) message("no baseline build of prexa: the comparison with it is skipped")

# ---- data -------------------------------------------------------------------

# the simulated graphs, shared with the other graph bench
source(file.path(bench_dir(), "graph-data.R"))

null_sizes <- data.frame(p = c(100L, 500L, 1000L, 2000L), n = c(200L, 50L, 400L, 10L))
null_grid <- null_sizes[rep(1:4, each = if (quick) 1L else 3L), ]
null_grid <- data.frame(set = "null", graph = "null", kind = "null", null_grid)
graph_grid <- function(kinds, p_values) {
  expand.grid(graph = c("chain", "random", "hub"), p = p_values, n = c(100L, 300L),
              kind = kinds, rep = seq_len(if (quick) 1L else 2L), stringsAsFactors = FALSE)
}
p_values <- if (quick) c(30L, 100L) else c(30L, 100L, 200L)
signal_grid <- data.frame(set = "signal", graph_grid(c("clean", "shifted", "t1"), p_values))
heavy_grid <- data.frame(set = "heavy", graph_grid(c("t3", "t5", "vol"), p_values))
grid <- rbind(null_grid[, c("set", "graph", "kind", "p", "n")],
              signal_grid[, c("set", "graph", "kind", "p", "n")],
              heavy_grid[, c("set", "graph", "kind", "p", "n")])
set.seed(20261225 + seed_offset)
seeds <- sample.int(1e8, nrow(grid))
data_of <- function(i) {
  set.seed(seeds[[i]])
  simulate_graph(grid$graph[[i]], grid$p[[i]], grid$n[[i]], grid$kind[[i]])
}

stocks <- NULL
if (have_huge) {
  e <- new.env()
  utils::data("stockdata", package = "huge", envir = e)
  stocks <- diff(log(e$stockdata$data))
}

# ---- methods ----------------------------------------------------------------

scores <- function(found, truth) {
  up <- upper.tri(truth)
  f <- as.matrix(found)[up] != 0
  t <- truth[up]
  tp <- sum(f & t)
  prec <- if (sum(f)) tp / sum(f) else 0
  tpr <- if (sum(t)) tp / sum(t) else NA
  c(f1 = if (tp) 2 * prec * tpr / (prec + tpr) else 0, false = sum(f & !t))
}

summarise_fit <- function(fit) {
  L <- length(fit$lambda_path)
  list(and = graph_edges(fit, "and"), or = graph_edges(fit, "or"), flagged = fit$flagged,
       valve = grepl("more than half", fit$stop), converged = grepl("^converged", fit$stop),
       interior = fit$selected > 1L && fit$selected < L,
       warned = !is.null(fit$position) && fit$position != "interior",
       factor = fit$lambda / fit$lambda_default)
}

run_prexa <- function(X, ...) summarise_fit(robust_graph(X, progress = FALSE, threads = 1L, ...))

huge_selected <- function(Z, method, sym, criterion) {
  est <- huge::huge(Z, method = method, sym = sym, verbose = FALSE)
  as.matrix(huge::huge.select(est, criterion = criterion, verbose = FALSE)$refit)
}
run_npn_mb <- function(X) {
  Z <- huge::huge.npn(X, npn.func = "shrinkage", verbose = FALSE)
  list(and = huge_selected(Z, "mb", "and", "ric"), or = huge_selected(Z, "mb", "or", "ric"))
}
run_npn_glasso <- function(X) {
  Z <- huge::huge.npn(X, npn.func = "shrinkage", verbose = FALSE)
  A <- huge_selected(Z, "glasso", "or", "ebic")
  list(and = A, or = A)
}

methods <- list(prexa = run_prexa, theory = function(X) run_prexa(X, lambda_factor = 1))
if (have_huge) methods <- c(methods, list(`npn-mb` = run_npn_mb, `npn-glasso` = run_npn_glasso))

# the baseline build, in a child process on the same data sets
run_baseline <- function(indices) {
  if (!have_baseline || !length(indices)) return(NULL)
  input <- tempfile(fileext = ".rds")
  output <- tempfile(fileext = ".rds")
  saveRDS(lapply(indices, function(i) data_of(i)$X), input)
  code <- sprintf(paste(
    "suppressMessages(library(prexa, lib.loc = '%s'))",
    "xs <- readRDS('%s')",
    "ns <- asNamespace('prexa')",
    "edges <- if (exists('graph_edges', ns)) get('graph_edges', ns) else get('edges', ns)",
    "res <- parallel::mclapply(xs, function(X) { f <- robust_graph(X, progress = FALSE, threads = 1L);",
    "  list(and = edges(f, 'and'), or = edges(f, 'or'), flagged = f$flagged,",
    "       valve = grepl('more than half', f$stop), converged = grepl('^converged', f$stop),",
    "       interior = f$selected > 1L && f$selected < length(f$lambda_path), warned = NA,",
    "       factor = f$lambda / f$lambda_default) }, mc.cores = %d)",
    "saveRDS(res, '%s')", sep = "\n"), baseline_lib, input, cores, output)
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script))
  if (!file.exists(output)) return(NULL)
  stats::setNames(readRDS(output), indices)
}

# ---- the runs ---------------------------------------------------------------

one_row <- function(i, m, res, d) {
  s_and <- scores(res$and, d$truth)
  s_or <- scores(res$or, d$truth)
  n <- grid$n[[i]]
  data.frame(grid[i, ], method = m, f1_and = s_and[["f1"]], f1_or = s_or[["f1"]],
             false_or = s_or[["false"]],
             flagged = if (is.null(res$flagged)) NA else 100 * length(res$flagged) / n,
             found = if (is.null(res$flagged) || !length(d$bad)) NA else mean(d$bad %in% res$flagged),
             false_flags = if (is.null(res$flagged)) NA else
               100 * sum(!(res$flagged %in% d$bad)) / (n - length(d$bad)),
             valve = if (is.null(res$valve)) NA else res$valve,
             converged = if (is.null(res$converged)) NA else res$converged,
             interior = if (is.null(res$interior)) NA else res$interior,
             warned = if (is.null(res$warned)) NA else res$warned,
             factor = if (is.null(res$factor)) NA else res$factor,
             stringsAsFactors = FALSE, row.names = NULL)
}

rows <- parallel::mclapply(seq_len(nrow(grid)), function(i) {
  d <- data_of(i)
  out <- list()
  for (m in names(methods)) {
    # huge's glasso path on p = 2000 columns takes minutes: the peers are
    # run where they finish
    if (m != "prexa" && m != "theory" && grid$p[[i]] > 1000L) next
    res <- tryCatch(methods[[m]](d$X), error = function(e) NULL)
    if (!is.null(res)) out[[length(out) + 1L]] <- one_row(i, m, res, d)
  }
  do.call(rbind, out)
}, mc.cores = cores, mc.preschedule = FALSE)
res <- do.call(rbind, rows)
cat(sprintf("fitted %d data sets (%.0f s)\n", nrow(grid), proc.time()[["elapsed"]] - started))
base <- run_baseline(which(grid$set != "null"))
if (!is.null(base)) {
  res <- rbind(res, do.call(rbind, lapply(names(base), function(k) {
    i <- as.integer(k)
    one_row(i, "baseline", base[[k]], data_of(i))
  })))
}

wide <- function(x, value, by) {
  agg <- stats::aggregate(x[[value]], by = x[c(by, "method")], FUN = mean)
  names(agg)[ncol(agg)] <- value
  w <- stats::reshape(agg, idvar = by, timevar = "method", direction = "wide")
  names(w) <- sub(paste0("^", value, "\\."), "", names(w))
  w
}

cat("\nNull data: false edges (OR rule), mean over data sets\n")
print(wide(res[res$set == "null", ], "false_or", c("p", "n")), digits = 3, row.names = FALSE)
cat("(baseline on null data is not rerun: its figures were 39, 272, 805 and 2496 edges)\n")

sig <- res[res$set == "signal", ]
cat("\nSignal grids: mean F1 (AND rule)\n")
print(wide(sig, "f1_and", "kind"), digits = 3, row.names = FALSE)
cat("Signal grids: mean F1 (OR rule)\n")
print(wide(sig, "f1_or", "kind"), digits = 3, row.names = FALSE)
pr <- sig[sig$method == "prexa", ]
cat("Flagged rows of the defaults: bad rows found, false flags per 100 clean rows\n")
print(stats::aggregate(cbind(found, false_flags) ~ kind, data = pr, FUN = mean,
                       na.action = stats::na.pass), digits = 3, row.names = FALSE)

hv <- res[res$set == "heavy", ]
cat("\nHeavy tails: mean F1 (AND rule)\n")
print(wide(hv, "f1_and", "kind"), digits = 3, row.names = FALSE)
cat("Heavy tails: mean F1 (OR rule)\n")
print(wide(hv, "f1_or", "kind"), digits = 3, row.names = FALSE)
cat("Heavy tails: outlier loop of the defaults (and of the baseline)\n")
loop <- hv[hv$method %in% c("prexa", "baseline"), ]
print(stats::aggregate(cbind(flagged, valve, converged, interior) ~ kind + method,
                       data = loop, FUN = mean), digits = 3, row.names = FALSE)
cat("(flagged: per cent of rows; valve, converged, interior: share of data sets)\n")
cat(sprintf("largest share flagged by the defaults under t(5) and vol: %.1f %%\n",
            max(loop$flagged[loop$method == "prexa" & loop$kind %in% c("t5", "vol")])))

cat("\nSelected level of the defaults: interior to the path, or print warns\n")
mine <- res[res$method == "prexa", ]
print(stats::aggregate(cbind(interior, warned, factor) ~ set, data = mine, FUN = mean),
      digits = 3, row.names = FALSE)
cat(sprintf("data sets with the pick at an end and no warning: %d\n",
            sum(!mine$interior & !mine$warned)))

if (!is.null(stocks)) {
  cat(sprintf("\nStock returns (%d days x %d stocks)\n", nrow(stocks), ncol(stocks)))
  st <- list(prexa = run_prexa(stocks))
  t_np <- tryCatch(run_npn_mb(stocks), error = function(e) NULL)
  if (have_baseline) {
    input <- tempfile(fileext = ".rds")
    saveRDS(stocks, input)
    out <- tempfile(fileext = ".rds")
    script <- tempfile(fileext = ".R")
    writeLines(sprintf(paste(
      "suppressMessages(library(prexa, lib.loc = '%s'))",
      "f <- robust_graph(readRDS('%s'), progress = FALSE)",
      "ns <- asNamespace('prexa')",
      "edges <- if (exists('graph_edges', ns)) get('graph_edges', ns) else get('edges', ns)",
      "saveRDS(list(and = edges(f, 'and'), or = edges(f, 'or'), flagged = f$flagged,",
      "  valve = grepl('more than half', f$stop), converged = grepl('^converged', f$stop),",
      "  interior = f$selected > 1L && f$selected < length(f$lambda_path), warned = NA,",
      "  factor = f$lambda / f$lambda_default), '%s')", sep = "\n"), baseline_lib, input, out), script)
    system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script))
    if (file.exists(out)) st$baseline <- readRDS(out)
  }
  tab <- do.call(rbind, lapply(names(st), function(m) {
    s <- st[[m]]
    data.frame(method = m, edges_and = sum(s$and) / 2, edges_or = sum(s$or) / 2,
               flagged_pct = 100 * length(s$flagged) / nrow(stocks), converged = s$converged,
               valve = s$valve, interior = s$interior, factor = round(s$factor, 3))
  }))
  if (!is.null(t_np))
    tab <- rbind(tab, data.frame(method = "npn-mb", edges_and = sum(t_np$and) / 2,
                                 edges_or = sum(t_np$or) / 2, flagged_pct = NA, converged = NA,
                                 valve = NA, interior = NA, factor = NA))
  print(tab, row.names = FALSE, digits = 3)
}

# ---- goals -------------------------------------------------------------------

cat("\nGoals\n")
goal <- function(what, met) cat(sprintf("  %-72s %s\n", what, if (isTRUE(met)) "met" else "NOT met"))
nl <- stats::aggregate(false_or ~ p + n, data = res[res$set == "null" & res$method == "prexa", ], FUN = mean)
goal(sprintf("null data: at most 3 false edges on average at each size (largest %.2f)",
             max(nl$false_or)), all(nl$false_or <= 3))
if (!is.null(base)) {
  for (rule in c("f1_and", "f1_or")) {
    w <- wide(sig, rule, "kind")
    loss <- w$baseline - w$prexa
    goal(sprintf("signal grids, %s: loss against the baseline at most 0.01 (largest %.3f)",
                 toupper(sub("f1_", "", rule)), max(loss)), all(loss <= 0.01))
  }
}
ht <- hv[hv$method == "prexa", ]
goal("heavy tails: the outlier loop converges without its valve on every data set",
     all(ht$converged) && !any(ht$valve))
goal("heavy tails: at most 10 % of rows flagged under t(5) and vol",
     all(ht$flagged[ht$kind %in% c("t5", "vol")] <= 10))
if (have_huge) for (rule in c("f1_and", "f1_or")) {
  w <- wide(hv, rule, "kind")
  best <- pmax(w$`npn-mb`, w$`npn-glasso`)
  goal(sprintf("heavy tails, %s: F1 at least the best rank-based peer's (%s)",
               toupper(sub("f1_", "", rule)),
               paste(sprintf("%s %.3f vs %.3f", w$kind, w$prexa, best), collapse = ", ")),
       all(w$prexa >= best))
}
goal("the selected level is interior, or print says it is not, on every data set",
     all(mine$interior | mine$warned))
cat(sprintf("\ntotal %.0f s\n", proc.time()[["elapsed"]] - started))
