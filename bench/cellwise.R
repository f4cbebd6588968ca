# Single bad cells: robust_graph()'s cell stage against today's build and the
# cellwise-robust peers, on scattered bad cells, bad cells with shifted rows,
# skewed margins, heavy-tailed rows and huge's stock returns.
#
#   Rscript bench/cellwise.R               (the full run: 544 data sets and
#                                           the stock returns, about 5
#                                           minutes on 10 processes of a
#                                           shared 15-core machine)
#   Rscript bench/cellwise.R quick         (a smoke run, about a minute: one
#                                           data set per cell, p = 100 and
#                                           n = 200 only, 100 stocks)
#   Rscript bench/cellwise.R cores=K       (processes; default 10)
#   Rscript bench/cellwise.R out=DIR       (where cellwise-data-sets.csv goes;
#                                           default a temporary directory,
#                                           printed)
#   PREXA_BENCH_LIB=DIR                    (the library of the build to
#                                           measure, put first)
#   PREXA_BENCH_BASELINE=DIR               (today's build; default
#                                           /work/lib-base where it exists)
#   PREXA_BENCH_PEERLIB=DIR                (huge, cellWise, robustbase;
#                                           installed there when missing,
#                                           see bench/peers.R)
#
# Data: Gaussian graphical models from huge.generator (its defaults, v = 0.3,
# u = 0.1, as correlations), one seed per data set, the same data for every
# method.  "chain" and "band" are both huge's band graph of bandwidth 1 (its
# default), "hub" and "block" (huge's "cluster") have huge's default groups
# of about p / 20, "random" edge probability 3 / p, "scale-free" huge's.
#   cells    chain, hub and random graphs, p = 100, 200, n = 200, 500; clean,
#            or a share of 1, 2, 5 or 10 % of the n p cells (drawn without
#            replacement) replaced by N(+-10, 1) draws ("10 sd") or by
#            N(+-4, 1) draws ("4 sd"), random signs; 3 data sets per cell
#            (324 in all).
#   rows     the same graphs and sizes, 2 % bad cells at 10 sd, then 5 % of
#            the rows shifted in every column, by 5 to 10 sd with random
#            signs ("shifted") or by +8 ("plus8"); 3 data sets per cell (72).
#   fdr      band graph, p = 200, n = 300, 1 % bad cells at 10 sd; 40 data
#            sets.
#   margins  band, block and scale-free graphs, p = 200, n = 200, 500; each
#            column of the Gaussian data as it is ("gaussian"), exp() of it
#            ("lognormal"), qexp(pnorm()) of it ("exponential"), or a random
#            half of the columns lognormal, a quarter exponential and the
#            rest Gaussian ("mixed"); 3 data sets per cell (72).
#   heavy    chain, hub and random graphs, p = 100, 200, n = 200, 500, rows
#            multivariate t(3) (Gaussian rows over sqrt(chi2_3 / 3)), no bad
#            cells; 3 data sets per cell (36).
#   stock    huge's stockdata: log returns of the closing prices (1257 days x
#            452 stocks); the cells with |log return| > 0.4 (199, split-like
#            jumps) and the sectors of stockdata$info[, 2].
# Methods, each with its own selection; graphs under the AND rule:
#   prexa       robust_graph(X, threads = 1L) with its defaults, from the
#               build found first on the library path (PREXA_BENCH_LIB, when
#               set, is put first)
#   no cells    the same with cells = FALSE (the winsorisation alone)
#   today       the defaults of today's build (PREXA_BENCH_BASELINE), run on
#               PSOCK workers started with that library first (the run checks
#               that they load the other build)
#   npn-mb      huge.npn(X, npn.func = "shrinkage"), huge(method = "mb",
#               sym = "and"), huge.select(criterion = "ric")
#   DDC-glasso  cellWise::DDC(X)$Ximp, then huge(method = "glasso") and
#               huge.select(criterion = "ebic") (gamma 0.5): huge's path and
#               huge's EBIC
#   Qn-glasso   the pairwise Qn correlation, Gnanadesikan-Kettenring:
#               columns over their robustbase::Qn, r = (Qn(u + v)^2 -
#               Qn(u - v)^2) / (Qn(u + v)^2 + Qn(u - v)^2), made positive
#               definite (eigenvalues raised to at least 1e-3, then back to a
#               correlation matrix); huge's glasso path on it
#               (input.type = "covariance") and huge.select's EBIC formula
#               (-n loglik + log(n) df + 4 gamma log(p) df, gamma 0.5) with
#               the data's n, which huge.select refuses to apply to a
#               covariance input
#   wrap-prexa  cellWise::wrap(X, estLocScale(X))$Xw, then prexa's defaults
#   DDC-prexa   DDC(X)$Ximp, then prexa's defaults
#   npn-glasso  (stock returns only) huge.npn shrinkage, huge's glasso path of
#               30 levels, huge.select(criterion = "ebic")
#   The peers run in the parts cells, rows and heavy; the margins part runs
#   prexa, no cells, today and npn-mb; the fdr part prexa and today.
# Figures: F1 and the false-discovery proportion (FDP) per data set, then
# averaged; bad cells found: recall (share of the bad cells in fit$cells, or
# in DDC's indcells) and false-flag rate (share of the clean cells flagged),
# both over the rows not shifted; shifted rows found (fit$flagged, DDC's
# indrows) and the share of clean rows flagged; the FDR set
# (graph_edges(fit, fdr = 0.1)): FDP with its standard error and power;
# time: CPU seconds per fit, one thread, the DDC or wrap step included in the
# methods that use it (each process first makes one untimed run of its
# methods on a small data set).  Stock returns: split cells in fit$cells and
# in the flagged days, and the share of edges joining two stocks of one
# sector among the top 500 / 1000 / 2000 edges, ranked by the |partial
# correlation| on the support of the path's last (lowest) level
# (partial_correlations(fit, level = last), AND; for glasso the inverse
# covariance of its last level), by the level at which the edge enters
# the path (the AND graphs of graph_edges(fit, level = "all"), largest
# penalty first; glasso's path), ties broken by that |partial
# correlation|, and for prexa all pairs by the |de-sparsified partial
# correlation| (partial_correlations(fit, type = "desparsified"));
# "prexa, longer path" is the fit with lambda_factor = 2^seq(2, -1, by =
# -1/8), levels from 4 times the theory-driven one down.
# Data sets run on `cores` processes (parallel::mclapply, prescheduled,
# largest first, one thread per fit; the parent makes no prexa call before
# forking), today's build on as many PSOCK workers before them.
options(width = 200)
started <- proc.time()[["elapsed"]]
# one thread per fit for the peers' native code too
Sys.setenv(OMP_NUM_THREADS = "1")

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
arg_value <- function(name, default) {
  a <- grep(sprintf("^%s=", name), args, value = TRUE)
  if (length(a)) sub(sprintf("^%s=", name), "", a[[1]]) else default
}
cores <- as.integer(arg_value("cores", "10"))
out_dir <- arg_value("out", tempfile("cellwise-"))
fdr_level <- 0.1

here <- grep("^--file=", commandArgs(FALSE), value = TRUE)
source(file.path(if (length(here)) dirname(sub("^--file=", "", here[[1]])) else "bench", "peers.R"))

# ---- libraries ------------------------------------------------------------------

peer_lib <- peer_library()
if (!use_peers("huge", "the data cannot be generated"))
  stop("this benchmark needs huge (huge.generator and stockdata)")
have_cellwise <- use_peers("cellWise", "DDC-glasso, wrap-prexa and DDC-prexa are skipped")
have_robustbase <- use_peers("robustbase", "Qn-glasso is skipped")
prexa_path <- load_prexa()
baseline_lib <- baseline_library()
have_baseline <- nzchar(baseline_lib)

# ---- the data sets -----------------------------------------------------------------

reps <- if (quick) 1L else 3L
fdr_reps <- if (quick) 4L else 40L
p_values <- if (quick) 100L else c(100L, 200L)
n_values <- if (quick) 200L else c(200L, 500L)
all_methods <- c("prexa", "no cells", "today", "npn-mb", "DDC-glasso", "Qn-glasso",
                 "wrap-prexa", "DDC-prexa")
peer_methods <- all_methods[c(TRUE, TRUE, TRUE, TRUE, have_cellwise, have_robustbase,
                              have_cellwise, have_cellwise)]
part_methods <- list(cells = peer_methods, rows = peer_methods, heavy = peer_methods,
                     fdr = c("prexa", "today"), margins = c("prexa", "no cells", "today", "npn-mb"))
parts <- c("cells", "rows", "fdr", "margins", "heavy")

# One row per data set: part, graph, p, n, share of bad cells (rate) and
# their size in sd, rows (clean, shifted, plus8, t3), margin, replication,
# seed.
data_set_table <- function() {
  sizes <- expand.grid(graph = c("chain", "hub", "random"), p = p_values, n = n_values,
                       stringsAsFactors = FALSE)
  with_sizes <- function(part, settings, reps) {
    g <- merge(sizes, settings)
    g <- g[rep(seq_len(nrow(g)), reps), ]
    data.frame(part = part, g, rep = rep(seq_len(reps), each = nrow(g) / reps),
               stringsAsFactors = FALSE)
  }
  cells <- with_sizes("cells", data.frame(rate = c(0, rep(c(0.01, 0.02, 0.05, 0.1), 2)),
                                          size = c(0, rep(c(10, 4), each = 4)),
                                          rows = "clean", margin = "gaussian"), reps)
  rows <- with_sizes("rows", data.frame(rate = 0.02, size = 10, rows = c("shifted", "plus8"),
                                        margin = "gaussian"), reps)
  heavy <- with_sizes("heavy", data.frame(rate = 0, size = 0, rows = "t3", margin = "gaussian"),
                      reps)
  fdr <- data.frame(part = "fdr", graph = "band", p = 200L, n = 300L, rate = 0.01, size = 10,
                    rows = "clean", margin = "gaussian", rep = seq_len(fdr_reps))
  m <- expand.grid(graph = c("band", "block", "scale-free"), n = n_values,
                   margin = c("gaussian", "lognormal", "exponential", "mixed"),
                   rep = seq_len(reps), stringsAsFactors = FALSE)
  margins <- data.frame(part = "margins", graph = m$graph, p = 200L, n = m$n, rate = 0, size = 0,
                        rows = "clean", margin = m$margin, rep = m$rep)
  sets <- rbind(cells, rows, fdr, margins, heavy)
  sets$setting <- with(sets, ifelse(part == "cells",
    ifelse(rate == 0, "clean", sprintf("%g %% at %g sd", 100 * rate, size)),
    ifelse(part == "margins", margin, rows)))
  sets$seed <- 20270400L + seq_len(nrow(sets))
  rownames(sets) <- NULL
  sets
}

# Each column of the Gaussian data X given the margin `margin`.
with_margins <- function(X, margin) {
  p <- ncol(X)
  lognormal <- function(x) exp(x)
  exponential <- function(x) stats::qexp(stats::pnorm(x))
  switch(margin,
    gaussian = X,
    lognormal = lognormal(X),
    exponential = exponential(X),
    mixed = {
      k <- sample(p)
      half <- k[seq_len(p %/% 2)]
      quarter <- k[p %/% 2 + seq_len(p %/% 4)]
      X[, half] <- lognormal(X[, half])
      X[, quarter] <- exponential(X[, quarter])
      X
    })
}

# The data set of row s of the table: list(X, truth, cells (positions of the
# bad cells), bad_rows (the shifted rows)).
data_of <- function(s) {
  set.seed(s$seed)
  graph <- switch(s$graph, chain = "band", band = "band", block = "cluster", s$graph)
  sim <- huge::huge.generator(n = s$n, d = s$p, graph = graph, verbose = FALSE)
  truth <- as.matrix(sim$theta) != 0
  diag(truth) <- FALSE
  n <- s$n
  p <- s$p
  X <- with_margins(sim$data, s$margin)
  if (s$rows == "t3") X <- X / sqrt(stats::rchisq(n, 3) / 3)
  cells <- integer(0)
  if (s$rate > 0) {
    cells <- sort(sample(n * p, round(s$rate * n * p)))
    X[cells] <- stats::rnorm(length(cells), sample(c(-1, 1), length(cells), TRUE) * s$size, 1)
  }
  bad_rows <- integer(0)
  if (s$rows %in% c("shifted", "plus8")) {
    bad_rows <- sort(sample(n, round(0.05 * n)))
    k <- length(bad_rows) * p
    X[bad_rows, ] <- X[bad_rows, ] + if (s$rows == "plus8") 8 else
      stats::runif(k, 5, 10) * sample(c(-1, 1), k, TRUE)
  }
  list(X = X, truth = truth, cells = cells, bad_rows = bad_rows)
}

# ---- scores ---------------------------------------------------------------------

# F1, FDP (0 for an empty graph), power and edges of the graph A.
graph_scores <- function(A, truth) {
  up <- upper.tri(truth)
  found <- as.matrix(A)[up] != 0
  real <- truth[up]
  tp <- sum(found & real)
  false <- sum(found & !real)
  c(f1 = 2 * tp / (2 * tp + false + sum(!found & real)),
    fdp = if (sum(found)) false / sum(found) else 0, power = tp / sum(real), edges = sum(found))
}

# Recall of the bad cells and the share of clean cells flagged, over the
# rows not shifted; `flagged` holds positions in the n x p matrix.
cell_scores <- function(flagged, d) {
  n <- nrow(d$X)
  p <- ncol(d$X)
  kept <- function(at) !(((at - 1) %% n + 1) %in% d$bad_rows)
  bad <- d$cells[kept(d$cells)]
  flagged <- flagged[kept(flagged)]
  c(cell_recall = if (length(bad)) mean(bad %in% flagged) else NA,
    cell_false = sum(!(flagged %in% bad)) / ((n - length(d$bad_rows)) * p - length(bad)))
}

# The share of shifted rows flagged, whether all are, and the share of clean
# rows flagged.
row_scores <- function(flagged, d) {
  n <- nrow(d$X)
  bad <- d$bad_rows
  c(rows_found = if (length(bad)) mean(bad %in% flagged) else NA,
    rows_all = if (length(bad)) as.numeric(all(bad %in% flagged)) else NA,
    rows_clean = sum(!(flagged %in% bad)) / (n - length(bad)))
}

figure_names <- c("f1", "fdp", "power", "edges", "cell_recall", "cell_false", "rows_found",
                  "rows_all", "rows_clean", "fdr_fdp", "fdr_power", "fdr_edges", "seconds")

# One result row for data set i and `method` from its named figures.
result_row <- function(i, method, figures = c(), error = NA_character_) {
  values <- stats::setNames(rep(NA_real_, length(figure_names)), figure_names)
  values[intersect(names(figures), figure_names)] <- figures[intersect(names(figures), figure_names)]
  data.frame(set = i, method = method, as.list(values), error = error, stringsAsFactors = FALSE)
}

# The CPU seconds of this process (user and system).
cpu_seconds <- function() sum(proc.time()[c("user.self", "sys.self")])

timed <- function(expr) {
  t0 <- cpu_seconds()
  value <- force(expr)
  list(value = value, seconds = cpu_seconds() - t0)
}

# ---- methods --------------------------------------------------------------------

prexa_fit <- function(X, ...) robust_graph(X, threads = 1L, progress = FALSE, ...)

# The figures of a robust_graph() fit: its AND graph, cells and rows found,
# and its FDR set.
fit_figures <- function(fit, d) {
  cells <- if (is.null(fit$cells)) integer(0) else which(as.matrix(fit$cells))
  fdr <- tryCatch(graph_scores(graph_edges(fit, fdr = fdr_level), d$truth),
                  error = function(e) c(f1 = NA, fdp = NA, power = NA, edges = NA))
  c(graph_scores(graph_edges(fit, rule = "and"), d$truth),
    if (is.null(fit$cells)) c() else cell_scores(cells, d),
    row_scores(fit$flagged, d),
    fdr_fdp = fdr[["fdp"]], fdr_power = fdr[["power"]], fdr_edges = fdr[["edges"]])
}

huge_refit <- function(Z, method, criterion, ...) {
  est <- huge::huge(Z, method = method, verbose = FALSE, ...)
  as.matrix(huge::huge.select(est, criterion = criterion, verbose = FALSE)$refit)
}

# The pairwise Gnanadesikan-Kettenring correlation with Qn, made positive
# definite.
qn_correlation <- function(X) {
  Z <- sweep(X, 2, apply(X, 2, robustbase::Qn), "/")
  p <- ncol(Z)
  R <- diag(p)
  for (j in seq_len(p - 1L)) {
    k <- (j + 1L):p
    plus <- apply(Z[, k, drop = FALSE] + Z[, j], 2, robustbase::Qn)^2
    minus <- apply(Z[, k, drop = FALSE] - Z[, j], 2, robustbase::Qn)^2
    R[j, k] <- R[k, j] <- (plus - minus) / (plus + minus)
  }
  e <- eigen(R, symmetric = TRUE)
  S <- stats::cov2cor(e$vectors %*% (pmax(e$values, 1e-3) * t(e$vectors)))
  (S + t(S)) / 2
}

# huge's glasso path on the correlation matrix S of n rows, selected by
# huge.select's EBIC formula.
glasso_ebic <- function(S, n, gamma = 0.5) {
  est <- huge::huge(S, method = "glasso", verbose = FALSE, input.type = "covariance")
  score <- -n * est$loglik + log(n) * est$df + 4 * gamma * log(ncol(S)) * est$df
  as.matrix(est$path[[which.min(score)]])
}

# cellWise's DDC, checked to keep every row and column.
ddc <- function(X) {
  out <- cellWise::DDC(X, list(silent = TRUE))
  if (!identical(dim(out$Ximp), dim(X)))
    stop(sprintf("DDC kept %d of %d columns and %d of %d rows", ncol(out$Ximp), ncol(X),
                 nrow(out$Ximp), nrow(X)))
  out
}

wrapped <- function(X) {
  ls <- cellWise::estLocScale(X, silent = TRUE)
  out <- cellWise::wrap(X, ls$loc, ls$scale)$Xw
  if (!identical(dim(out), dim(X))) stop(sprintf("wrap kept %d of %d columns", ncol(out), ncol(X)))
  out
}

# The methods `methods` on the data set d (row i), one result row each;
# DDC runs once, its time charged to both methods that use it.
run_methods <- function(i, d, methods) {
  X <- d$X
  n <- nrow(X)
  ddc_run <- NULL
  ddc_once <- function() {
    if (is.null(ddc_run)) ddc_run <<- timed(ddc(X))
    ddc_run
  }
  one <- function(method) {
    set.seed(sets$seed[[i]] + 500L)  # huge.select's RIC draws
    res <- tryCatch(switch(method,
      prexa = , today = {
        r <- timed(prexa_fit(X))
        c(fit_figures(r$value, d), seconds = r$seconds)
      },
      `no cells` = {
        r <- timed(prexa_fit(X, cells = FALSE))
        c(fit_figures(r$value, d), seconds = r$seconds)
      },
      `npn-mb` = {
        r <- timed(huge_refit(huge::huge.npn(X, npn.func = "shrinkage", verbose = FALSE),
                              "mb", "ric", sym = "and"))
        c(graph_scores(r$value, d$truth), seconds = r$seconds)
      },
      `DDC-glasso` = {
        D <- ddc_once()
        r <- timed(huge_refit(D$value$Ximp, "glasso", "ebic"))
        c(graph_scores(r$value, d$truth), cell_scores(D$value$indcells, d),
          row_scores(D$value$indrows, d), seconds = D$seconds + r$seconds)
      },
      `Qn-glasso` = {
        r <- timed(glasso_ebic(qn_correlation(X), n))
        c(graph_scores(r$value, d$truth), seconds = r$seconds)
      },
      `wrap-prexa` = {
        r <- timed(prexa_fit(wrapped(X)))
        c(graph_scores(graph_edges(r$value, rule = "and"), d$truth), seconds = r$seconds)
      },
      `DDC-prexa` = {
        D <- ddc_once()
        r <- timed(prexa_fit(D$value$Ximp))
        c(graph_scores(graph_edges(r$value, rule = "and"), d$truth), seconds = D$seconds + r$seconds)
      }), error = function(e) e)
    if (inherits(res, "error")) result_row(i, method, error = conditionMessage(res)) else
      result_row(i, method, res)
  }
  do.call(rbind, lapply(methods, one))
}

# One untimed run of `methods` on a small data set, the first time in the
# process: loading and method caching are not charged to a data set.
warmed_up <- FALSE
warm_up <- function(methods) {
  if (warmed_up) return(invisible())
  set.seed(1)
  X <- matrix(stats::rnorm(100 * 8), 100, 8)
  X[, 2] <- X[, 1] + X[, 2]
  d <- list(X = X, truth = matrix(FALSE, 8, 8), cells = integer(0), bad_rows = integer(0))
  try(suppressWarnings(run_methods(1L, d, methods)), silent = TRUE)
  warmed_up <<- TRUE
}

# The methods of data set i other than today's (in a forked process), or
# today's alone (on a PSOCK worker).
run_data_set <- function(i, today = FALSE) {
  methods <- part_methods[[sets$part[[i]]]]
  methods <- if (today) intersect(methods, "today") else setdiff(methods, "today")
  if (!length(methods)) return(NULL)
  warm_up(methods)
  d <- data_of(sets[i, ])
  gc()
  suppressWarnings(run_methods(i, d, methods))
}

# ---- stock returns ---------------------------------------------------------------

stock_data <- function() {
  env <- new.env()
  utils::data("stockdata", package = "huge", envir = env)
  X <- diff(log(env$stockdata$data))
  sector <- env$stockdata$info[, 2]
  if (quick) {
    X <- X[, 1:100]
    sector <- sector[1:100]
  }
  list(X = X, sector = sector, split = which(abs(X) > 0.4))
}

# The share of same-sector pairs among the top k of the edges ranked by
# `order_index` (positions in the p x p matrix), for k = 500, 1000, 2000.
sector_shares <- function(ranked, sector) {
  p <- length(sector)
  ij <- arrayInd(ranked, c(p, p))
  same <- sector[ij[, 1]] == sector[ij[, 2]]
  top <- c(500L, 1000L, 2000L)
  stats::setNames(vapply(top, function(k) if (length(same) >= k) mean(same[seq_len(k)]) else NA,
                         0), sprintf("top%d", top))
}

# Edges ranked by |partial correlation| W and by the path level at which
# they enter (`entry`, Inf for none; ties by |W|), as positions j < k; with
# D (a p x p matrix of every pair) also all pairs by |D|.
edge_rankings <- function(entry, W, D = NULL) {
  up <- which(upper.tri(entry) & is.finite(entry))
  ranked <- list(`partial correlation` = up[order(-abs(W[up]))],
                 `path entry` = up[order(entry[up], -abs(W[up]))])
  if (!is.null(D)) {
    all_pairs <- which(upper.tri(D))
    ranked[["de-sparsified"]] <- all_pairs[order(-abs(D[all_pairs]))]
  }
  ranked
}

# The level (1 the largest penalty) at which each pair first enters the
# graphs `graphs` (a list of p x p matrices, largest penalty first).
entry_levels <- function(graphs) {
  p <- nrow(graphs[[1]])
  entry <- matrix(Inf, p, p)
  for (l in rev(seq_along(graphs))) entry[as.matrix(graphs[[l]]) != 0] <- l
  entry
}

stock_row <- function(method, s, seconds, rankings, rows = NA, cells = NA, split_cells = NA,
                      split_rows = NA, edges = NA) {
  shares <- lapply(rankings, sector_shares, s$sector)
  data.frame(method = method, ranking = names(rankings),
             seconds = seconds, days_flagged = rows, cells = cells, split_in_cells = split_cells,
             split_in_days = split_rows, selected_edges = edges,
             ranked = vapply(rankings, length, 0L), do.call(rbind, shares), stringsAsFactors = FALSE)
}

# The path levels of the longer path, as factors of the theory-driven level:
# from 4 times it down by steps of 2^(1/8), to half of it.
longer_path <- function() 2^seq(2, -1, by = -1 / 8)

# A robust_graph() fit on the stock returns (prexa or today; "prexa, longer
# path" with the levels of longer_path()), its edges ranked as a user
# ranks them: the AND graphs of graph_edges(fit, level = "all") by penalty
# level, partial_correlations() refitted on the last (lowest) level's AND
# support, and for prexa the de-sparsified partial correlations of every
# pair.
stock_prexa <- function(method) {
  s <- stock_data()
  r <- timed(if (method == "prexa, longer path") prexa_fit(s$X, lambda_factor = longer_path()) else
    prexa_fit(s$X))
  fit <- r$value
  n <- nrow(s$X)
  path <- order(fit$lambda_path, decreasing = TRUE)
  graphs <- graph_edges(fit, rule = "and", level = "all")[path]
  W <- as.matrix(partial_correlations(fit, rule = "and", level = path[[length(path)]]))
  D <- if (method == "today") NULL else as.matrix(partial_correlations(fit, type = "desparsified"))
  cells <- if (is.null(fit$cells)) integer(0) else which(as.matrix(fit$cells))
  split_days <- (s$split - 1) %% n + 1
  stock_row(method, s, r$seconds, edge_rankings(entry_levels(graphs), W, D),
            rows = length(fit$flagged), cells = if (is.null(fit$cells)) NA else length(cells),
            split_cells = if (is.null(fit$cells)) NA else sum(s$split %in% cells),
            split_rows = sum(split_days %in% fit$flagged),
            edges = sum(graph_edges(fit, rule = "and")) / 2)
}

stock_npn_glasso <- function() {
  s <- stock_data()
  r <- timed({
    est <- huge::huge(huge::huge.npn(s$X, npn.func = "shrinkage", verbose = FALSE),
                      method = "glasso", nlambda = 30, verbose = FALSE)
    list(est = est, selected = huge::huge.select(est, criterion = "ebic", verbose = FALSE))
  })
  est <- r$value$est
  last <- as.matrix(est$icov[[length(est$icov)]])
  W <- -stats::cov2cor(last)
  stock_row("npn-glasso", s, r$seconds, edge_rankings(entry_levels(est$path), W),
            edges = sum(r$value$selected$refit) / 2)
}

# ---- the runs ---------------------------------------------------------------------

sets <- data_set_table()
cat(sprintf("%d data sets%s, and the stock returns\n", nrow(sets), if (quick) " (quick)" else ""))

# The jobs: data sets (positive) and the stock fits (negative: -1 prexa,
# -2 npn-glasso, -3 prexa with the longer path), largest first.
stock_methods <- c("prexa", "npn-glasso", "prexa, longer path")
cost_order <- function() {
  cost <- as.numeric(sets$p)^2 * sets$n * ifelse(sets$part %in% c("cells", "rows", "heavy"), 20, 1)
  order(cost, decreasing = TRUE)
}
run_job <- function(job) {
  tryCatch(if (job > 0) run_data_set(job) else
    if (job == -2) stock_npn_glasso() else stock_prexa(stock_methods[[-job]]),
    error = function(e) if (job > 0) result_row(job, "all", error = conditionMessage(e)) else
      data.frame(method = stock_methods[[-job]], error = conditionMessage(e)))
}

# today's build on PSOCK workers whose library path starts with the baseline
# library; the workers regenerate the data sets from their seeds.
run_baseline <- function() {
  cl <- parallel::makePSOCKcluster(cores)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(lib, peers) {
    Sys.setenv(OMP_NUM_THREADS = "1")
    .libPaths(c(lib, peers, .libPaths()))
    suppressMessages(library(prexa))
    NULL
  }, baseline_lib, peer_lib)
  paths <- unlist(parallel::clusterCall(cl, getNamespaceInfo, "prexa", "path"))
  if (any(normalizePath(paths) == normalizePath(prexa_path)))
    stop("the workers for 'today' loaded the same build of prexa as this process")
  cat(sprintf("today from %s (built %s)\n", paths[[1]], built(paths[[1]])))
  shared <- Filter(function(x) is.function(get(x, globalenv())), ls(globalenv()))
  parallel::clusterExport(cl, c(shared, "sets", "part_methods", "figure_names", "fdr_level",
                                "quick", "warmed_up"))
  jobs <- c(-1L, cost_order())
  parallel::parLapplyLB(cl, jobs, function(job) {
    tryCatch(if (job > 0) run_data_set(job, today = TRUE) else stock_prexa("today"),
             error = function(e) if (job > 0) result_row(job, "today", error = conditionMessage(e)) else
               data.frame(method = "today", error = conditionMessage(e)))
  })
}

elapsed_since <- function(t0) proc.time()[["elapsed"]] - t0
today_rows <- list()
if (have_baseline) {
  t0 <- proc.time()[["elapsed"]]
  today_rows <- tryCatch(run_baseline(), error = function(e) {
    message("today's build could not be run, it is skipped: ", conditionMessage(e))
    list()
  })
  cat(sprintf("today's build: %.0f s\n", elapsed_since(t0)))
}
t0 <- proc.time()[["elapsed"]]
jobs <- c(-1L, -3L, -2L, cost_order())
rows <- parallel::mclapply(jobs, run_job, mc.cores = cores)
cat(sprintf("prexa and the peers: %.0f s\n", elapsed_since(t0)))

all_rows <- c(rows, today_rows)
# the stock jobs' rows have no data set number
is_stock <- vapply(all_rows, function(r) is.data.frame(r) && !"set" %in% names(r), logical(1))
failed_jobs <- !vapply(all_rows, function(r) is.null(r) || is.data.frame(r), logical(1))
if (any(failed_jobs))
  message(sprintf("%d jobs gave no result (their process failed)", sum(failed_jobs)))
stock <- all_rows[is_stock & !failed_jobs]
res <- do.call(rbind, all_rows[!is_stock & !failed_jobs])
res <- cbind(sets[res$set, c("part", "graph", "p", "n", "rate", "size", "rows", "margin",
                             "setting", "rep")], res)
method_order <- c(all_methods, "all")
res <- res[order(match(res$part, parts), res$set, match(res$method, method_order)), ]

errors <- res[!is.na(res$error), ]
if (nrow(errors)) {
  cat("\nFailed runs (part, method: count, first message)\n")
  key <- paste(errors$part, errors$method, sep = ", ")
  for (k in unique(key)) cat(sprintf("  %s: %d, %s\n", k, sum(key == k), errors$error[key == k][[1]]))
}
for (s in stock) if ("error" %in% names(s)) cat(sprintf("stock returns, %s failed: %s\n", s$method, s$error))
scored <- res[is.na(res$error), ]

# ---- tables -----------------------------------------------------------------------

se <- function(x) if (length(x) > 1L) stats::sd(x) / sqrt(length(x)) else NA
fmt <- function(x, digits = 3) ifelse(is.na(x), "–", formatC(x, format = "f", digits = digits))
pct <- function(x, digits = 1) fmt(100 * x, digits)
mean_na <- function(x) if (all(is.na(x))) NA else mean(x, na.rm = TRUE)

markdown <- function(df) {
  cat(sprintf("| %s |\n", paste(names(df), collapse = " | ")))
  cat(sprintf("|%s\n", paste(rep("---|", ncol(df)), collapse = "")))
  for (r in seq_len(nrow(df))) cat(sprintf("| %s |\n", paste(unlist(df[r, ]), collapse = " | ")))
}

# Mean of `figure` for `method` over the rows x (NA when it did not run).
figure_of <- function(x, method, figure) mean_na(x[[figure]][x$method == method])
data_sets <- function(x) length(unique(x$set))

# The differences of `figure` between methods a and b on the data sets of
# the rows x where both ran.
paired_difference <- function(x, a, b, figure) {
  ya <- x[x$method == a, c("set", figure)]
  yb <- x[x$method == b, c("set", figure)]
  both <- merge(ya, yb, by = "set")
  both[[2]] - both[[3]]
}
with_se <- function(v) sprintf("%s (%s)", fmt(mean(v)), fmt(se(v)))

# One line per setting of the rows x: data sets, mean F1 of each method,
# prexa less today (paired over the data sets, with its standard error).
f1_lines <- function(x, key, methods) {
  do.call(rbind, lapply(unique(x[[key]]), function(k) {
    y <- x[x[[key]] == k, ]
    line <- data.frame(setting = k, `data sets` = data_sets(y), check.names = FALSE,
                       stringsAsFactors = FALSE)
    for (m in methods) line[[m]] <- fmt(figure_of(y, m, "f1"))
    if (all(c("prexa", "today") %in% methods))
      line[["prexa − today (SE)"]] <- with_se(paired_difference(y, "prexa", "today", "f1"))
    line
  }))
}
shown_methods <- function(x) intersect(all_methods, unique(x$method))

cat("\n==== Bad cells: chain, hub and random graphs, p = 100 / 200, n = 200 / 500; mean F1 (AND)\n\n")
cells <- scored[scored$part == "cells", ]
markdown(f1_lines(cells, "setting", shown_methods(cells)))

cat("\nBad cells found (recall / share of clean cells flagged, %), and the FDR set at q = 0.1:\n")
cat("mean FDP (SE) and power\n\n")
cell_table <- do.call(rbind, lapply(unique(cells$setting), function(k) {
  y <- cells[cells$setting == k, ]
  both <- function(m) sprintf("%s / %s", pct(figure_of(y, m, "cell_recall")),
                              pct(figure_of(y, m, "cell_false"), 2))
  fdr <- function(m) {
    v <- y$fdr_fdp[y$method == m & !is.na(y$fdr_fdp)]
    sprintf("%s (%s), %s", fmt(mean_na(v)), fmt(se(v)), fmt(figure_of(y, m, "fdr_power")))
  }
  data.frame(setting = k, `data sets` = data_sets(y), `prexa cells` = both("prexa"),
             `DDC cells` = both("DDC-glasso"), `prexa FDR set` = fdr("prexa"),
             `today FDR set` = fdr("today"), `prexa rows flagged %` = pct(figure_of(y, "prexa", "rows_clean"), 2),
             check.names = FALSE, stringsAsFactors = FALSE)
}))
markdown(cell_table)

cat("\nprexa's mean F1 per graph and n (the bad-cell settings of the table above)\n\n")
by_size <- do.call(rbind, lapply(unique(cells$setting), function(k) {
  y <- cells[cells$setting == k & cells$method == "prexa", ]
  keys <- unique(y[c("graph", "n")])
  line <- data.frame(setting = k, stringsAsFactors = FALSE)
  for (r in seq_len(nrow(keys)))
    line[[sprintf("%s n=%d", keys$graph[[r]], keys$n[[r]])]] <-
      fmt(mean(y$f1[y$graph == keys$graph[[r]] & y$n == keys$n[[r]]]))
  line
}))
markdown(by_size)

cat("\n==== Bad cells (2 % at 10 sd) and 5 % shifted rows: rows found; mean over data sets\n\n")
rows_part <- scored[scored$part == "rows", ]
row_table <- do.call(rbind, lapply(unique(rows_part$setting), function(k) {
  y <- rows_part[rows_part$setting == k, ]
  do.call(rbind, lapply(intersect(c("prexa", "no cells", "today", "DDC-glasso"), unique(y$method)), function(m) {
    z <- y[y$method == m, ]
    data.frame(rows = k, method = if (m == "DDC-glasso") "DDC" else m, `data sets` = nrow(z),
               `shifted rows flagged %` = pct(mean(z$rows_found), 2),
               `data sets with all flagged` = sprintf("%d of %d", sum(z$rows_all == 1), nrow(z)),
               `clean rows flagged %` = pct(mean(z$rows_clean), 2),
               `most on one data set %` = pct(max(z$rows_clean), 2),
               `bad cells found %` = pct(mean_na(z$cell_recall)),
               `clean cells flagged %` = pct(mean_na(z$cell_false), 2),
               check.names = FALSE, stringsAsFactors = FALSE)
  }))
}))
markdown(row_table)
cat("\nMean F1 (AND)\n\n")
markdown(f1_lines(rows_part, "setting", shown_methods(rows_part)))

cat("\n==== FDR set at q = 0.1, band graph, p = 200, n = 300, 1 % bad cells at 10 sd\n\n")
fdr_part <- scored[scored$part == "fdr", ]
fdr_table <- do.call(rbind, lapply(shown_methods(fdr_part), function(m) {
  z <- fdr_part[fdr_part$method == m & !is.na(fdr_part$fdr_fdp), ]
  data.frame(method = m, `data sets` = nrow(z), `mean FDP (SE)` = sprintf("%s (%s)", fmt(mean(z$fdr_fdp)), fmt(se(z$fdr_fdp))),
             `within 0.1 + 2 SE` = if (mean(z$fdr_fdp) - 2 * se(z$fdr_fdp) <= fdr_level) "yes" else "no",
             `largest FDP` = fmt(max(z$fdr_fdp)), power = fmt(mean(z$fdr_power)),
             `FDR edges` = fmt(mean(z$fdr_edges), 1), `selected graph F1` = fmt(mean(z$f1)),
             check.names = FALSE, stringsAsFactors = FALSE)
}))
markdown(fdr_table)

cat("\n==== Margins, p = 200: mean F1 (AND)\n\n")
margins <- scored[scored$part == "margins", ]
margins$key <- sprintf("%s, %s, n = %d", margins$margin, margins$graph, margins$n)
markdown(f1_lines(margins, "margin", shown_methods(margins)))
cat("\nper graph and n: prexa / today / npn-mb\n\n")
margin_cells <- unique(margins[c("graph", "n")])
margin_cells <- margin_cells[order(margin_cells$n), ]
markdown(do.call(rbind, lapply(unique(margins$margin), function(k) {
  line <- data.frame(margin = k, stringsAsFactors = FALSE)
  for (r in seq_len(nrow(margin_cells))) {
    y <- margins[margins$margin == k & margins$graph == margin_cells$graph[[r]] &
                   margins$n == margin_cells$n[[r]], ]
    line[[sprintf("%s, n = %d", margin_cells$graph[[r]], margin_cells$n[[r]])]] <-
      paste(fmt(c(figure_of(y, "prexa", "f1"), figure_of(y, "today", "f1"), figure_of(y, "npn-mb", "f1"))),
            collapse = " / ")
  }
  line
})))

cat("\n==== Heavy-tailed rows, multivariate t(3), no bad cells: mean F1 (AND), shares flagged\n\n")
heavy <- scored[scored$part == "heavy", ]
heavy$key <- sprintf("n = %d", heavy$n)
heavy_all <- f1_lines(heavy, "rows", shown_methods(heavy))
heavy_all$setting <- "all"
markdown(rbind(f1_lines(heavy, "key", shown_methods(heavy)), heavy_all))
heavy_flags <- do.call(rbind, lapply(intersect(c("prexa", "no cells", "today", "DDC-glasso"), unique(heavy$method)), function(m) {
  z <- heavy[heavy$method == m, ]
  data.frame(method = if (m == "DDC-glasso") "DDC" else m, `data sets` = nrow(z),
             `cells flagged %` = pct(mean_na(z$cell_false), 3), `rows flagged %` = pct(mean(z$rows_clean), 2),
             check.names = FALSE, stringsAsFactors = FALSE)
}))
cat("\n")
markdown(heavy_flags)

cat("\n==== Stock returns (huge's stockdata): split cells (|log return| > 0.4) found, and the share\n")
cat("     of the top edges joining two stocks of one sector\n\n")
stock_ok <- do.call(rbind, Filter(function(s) "ranking" %in% names(s), stock))
if (!is.null(stock_ok)) {
  s <- stock_data()
  stock_ok <- stock_ok[order(match(stock_ok$method, c("prexa", "prexa, longer path", "today", "npn-glasso"))), ]
  cat(sprintf("%d days x %d stocks, %d split cells; same-sector share of all pairs %.3f\n\n",
              nrow(s$X), ncol(s$X), length(s$split),
              mean(outer(s$sector, s$sector, "==")[upper.tri(diag(length(s$sector)))])))
  count <- function(x) ifelse(is.na(x), "–", as.character(x))
  markdown(data.frame(method = stock_ok$method, ranking = stock_ok$ranking,
                      `CPU s` = fmt(stock_ok$seconds, 1), `days flagged` = count(stock_ok$days_flagged),
                      `bad cells` = count(stock_ok$cells), `split cells in cells` = count(stock_ok$split_in_cells),
                      `split cells in flagged days` = count(stock_ok$split_in_days),
                      `selected edges` = count(stock_ok$selected_edges), `edges ranked` = stock_ok$ranked,
                      `top 500` = fmt(stock_ok$top500), `top 1000` = fmt(stock_ok$top1000),
                      `top 2000` = fmt(stock_ok$top2000), check.names = FALSE))
}

cat("\n==== Time: mean CPU seconds per fit (one thread), and the ratio to prexa's\n\n")
time_table <- do.call(rbind, lapply(parts, function(part) {
  x <- res[res$part == part, ]
  line <- data.frame(part = part, `data sets` = data_sets(x), check.names = FALSE, stringsAsFactors = FALSE)
  base <- figure_of(x, "prexa", "seconds")
  for (m in all_methods) {
    v <- figure_of(x, m, "seconds")
    line[[m]] <- if (is.na(v)) "–" else if (m == "prexa") fmt(v, 3) else sprintf("%s (%s)", fmt(v, 3), fmt(v / base, 1))
  }
  line
}))
markdown(time_table)

# ---- the goals ---------------------------------------------------------------------

cat("\n==== Goals\n\n")
goal <- function(text, value, met) cat(sprintf("  [%s] %s: %s\n", if (isTRUE(met)) "met" else "NOT met", text, value))
for (k in c("1 % at 10 sd", "2 % at 10 sd", "5 % at 10 sd", "10 % at 10 sd")) {
  v <- figure_of(cells[cells$setting == k, ], "prexa", "f1")
  goal(sprintf("F1 >= 0.90, %s", k), fmt(v), v >= 0.90)
}
for (k in c("1 % at 4 sd", "2 % at 4 sd", "5 % at 4 sd", "10 % at 4 sd")) {
  v <- figure_of(cells[cells$setting == k, ], "prexa", "f1")
  goal(sprintf("F1 >= 0.85, %s", k), fmt(v), v >= 0.85)
}
clean <- paired_difference(cells[cells$setting == "clean", ], "prexa", "today", "f1")
goal("clean data, F1 at most 0.01 below today", with_se(clean), mean(clean) >= -0.01)
for (k in unique(rows_part$setting)) {
  z <- rows_part[rows_part$setting == k & rows_part$method == "prexa", ]
  goal(sprintf("%s rows: >= 99 %% of the shifted rows flagged", k), pct(mean(z$rows_found), 2), mean(z$rows_found) >= 0.99)
  goal(sprintf("%s rows: <= 1 %% of the clean rows flagged", k), pct(mean(z$rows_clean), 2), mean(z$rows_clean) <= 0.01)
}
z <- fdr_part[fdr_part$method == "prexa" & !is.na(fdr_part$fdr_fdp), ]
goal("FDR set: mean FDP <= 0.1 within two SE", sprintf("%s (%s)", fmt(mean(z$fdr_fdp)), fmt(se(z$fdr_fdp))),
     mean(z$fdr_fdp) - 2 * se(z$fdr_fdp) <= fdr_level)
gauss <- paired_difference(margins[margins$margin == "gaussian", ], "prexa", "today", "f1")
goal("Gaussian margins, F1 at most 0.01 below today", with_se(gauss), mean(gauss) >= -0.01)
skewed <- unique(margins$key[margins$margin != "gaussian"])
gap <- vapply(skewed, function(k) {
  y <- margins[margins$key == k, ]
  figure_of(y, "prexa", "f1") - figure_of(y, "npn-mb", "f1")
}, 0)
cat(sprintf("  skewed margins: prexa's F1 ahead of npn-mb's on %d of %d cells of graph and n%s\n",
            sum(gap > 0), length(gap),
            if (any(gap < -0.01)) paste0("; behind by more than 0.01 on ",
                                        paste(sprintf("%s (%s)", skewed[gap < -0.01], fmt(gap[gap < -0.01])),
                                              collapse = ", ")) else ", nowhere behind by more than 0.01"))

dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
sets_csv <- file.path(out_dir, "cellwise-data-sets.csv")
utils::write.csv(res, sets_csv, row.names = FALSE)
cat(sprintf("\nper data set: %s\n", sets_csv))
cat(sprintf("\ntotal %.0f s\n", elapsed_since(started)))
