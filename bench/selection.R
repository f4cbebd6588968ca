# The graph robust_graph() selects by default, against today's build, the
# theory-driven level alone, the false-discovery edge set and huge's
# rank-based estimators, side by side on the same data sets: on noise, on one
# dependent module among independent columns, on connected graphs, on small
# graphs with shifted rows, and on heavy-tailed rows.
#
#   Rscript bench/selection.R               (the full run: 2260 data sets,
#                                            8 minutes on 14 processes of a
#                                            shared 15-core machine; the
#                                            budget is 25)
#   Rscript bench/selection.R quick         (a smoke run, under a minute:
#                                            fewer data sets, smaller cells)
#   Rscript bench/selection.R out=DIR       (where selection-cells.csv and
#                                            selection-data-sets.csv go;
#                                            default a temporary directory,
#                                            printed)
#   PREXA_BENCH_LIB=DIR                     (the library of the build to
#                                            measure, put first)
#
# Data (one seed per data set, from its cell's index and its replication; the
# same data sets for every method):
#   null       independent columns: n = 200, p = 100; n = 50, p = 500;
#              n = 400, p = 1000; n = 10, p = 2000 (the sizes of
#              bench/heavy-tails.R); n = 100, p = 300 Gaussian and with
#              independent t(3) entries; n = 50, p = 500 with t(3) entries;
#              n = 200, p = 5, 10, 20.  40 data sets per size (so that the
#              share of data sets where the FDR set finds any edge has a
#              standard error of at most 0.08, about 0.05 or less at shares
#              below 0.1); the peers on the first 10 of them.
#   modules    one dependent module of k variables among p - k independent
#              N(0, 1) columns: the module is a chain, hub (groups of 20
#              around one hub) or random (edge probability 3 / k) graph of
#              graph-data.R, precision v A + (|min eigenvalue of v A| + 0.2) I
#              with v = 0.3 on the module only, as correlations (partial
#              correlations 0.2 to 0.4 in size; the run prints their range).
#              A fractional design, not the full cross product: p = 100, 300,
#              1000 with every k / p of 0.02, 0.05, 0.1, 0.25, 0.5 giving
#              k >= 5, n = 100, 200, 400 in rotation (the i-th p and the j-th
#              k / p, counted from 1, take the ((i + j) mod 3 + 1)-th n), so
#              that every p meets every n, and every k / p every n where
#              k >= 5 allows; and one cell at p = 2000, k = 100, n = 200.
#              15 sizes x 3 shapes, 8 data sets per cell.
#   connected  the grids of bench/graph-recovery.R and bench/heavy-tails.R:
#              chain, random and hub graphs (simulate_graph of graph-data.R),
#              p = 30, 100, 200, n = 100, 300, rows clean, 5 % shifted by 5 to
#              10 sd (random signs) or 5 % replaced by t(1) draws; 2 data sets
#              per cell.
#   small      p = 5, 8, 10, 15, 20, chain and random graphs (random graphs
#              redrawn until they have an edge), and at p = 8 a single edge
#              (correlation 0.3 between two columns, the rest independent);
#              n = 200, rows clean, 5 % shifted by +8 in every entry ("plus8",
#              as in ?robust_graph's example) or 5 % shifted by 5 to 10 sd with
#              random signs ("shifted"); 40 data sets per cell.
#   heavy      chain, random and hub graphs, p = 100, 200, n = 100, 300, rows
#              multivariate t(3), t(5), or Gaussian times exp(h_i) with h a
#              log-AR(1) volatility ("vol"); 2 data sets per cell.
# Methods, each with its own selection:
#   prexa       robust_graph(X, threads = 1L) with its defaults, from the build
#               found first on the library path (PREXA_BENCH_LIB, when set, is
#               put first); graph_edges(fit, rule = "and") and "or"
#   today       the same call with the build in the library PREXA_BENCH_BASELINE
#               (default /work/lib-base where it exists; skipped otherwise),
#               run on PSOCK workers started with that library first on their
#               library path (the run checks that they load the other build)
#   theory      robust_graph(X, lambda_factor = 1, threads = 1L): the
#               theory-driven level alone
#   fdr         graph_edges(fit, fdr = 0.1) of prexa's default fit:
#               Benjamini-Hochberg on the de-sparsified p-values; one graph,
#               reported under both rules (its time is that of the inference
#               alone, on top of the fit)
#   npn-mb      huge.npn(X, npn.func = "shrinkage"), huge(method = "mb"),
#               huge.select(criterion = "ric")
#   npn-glasso  huge.npn(X, npn.func = "shrinkage"), huge(method = "glasso"),
#               huge.select(criterion = "ebic"); not run at p > 1000 (minutes
#               per path there)
#   The peers give one symmetrised graph each (mb's with its default "or"
#   rule): the refit graph of the selected level is reported under both rules.
#   huge is loaded from PREXA_BENCH_PEERLIB (installed there when missing;
#   see bench/peers.R); the peers are skipped with a message when it cannot be.
# Figures, per cell kind, one table per kind in markdown rows for
# bench/README.md: mean false edges, mean false-discovery proportion
# (FDP = 0 for an empty graph) with its standard error, mean F1 under the AND
# and the OR rule (FDP and F1 per data set, then averaged; F1 only where the
# truth has edges), and each method's total time in CPU seconds (one thread
# per data set, summed; each process first makes one untimed run of its
# methods on a small data set, so that loading is not charged to a data
# set).  For null data, per size: the share of data sets where
# the FDR set finds any edge (with its standard error) and each method's mean
# false edges; for the shifted small graphs, the share of data sets in which
# every shifted row is in fit$flagged and the mean share of clean rows
# flagged.  Then a per-cell breakdown, one line per (cell, method), also
# written as CSV with every data set's figures.
# Data sets run on 14 processes (parallel::mclapply, prescheduled, the
# largest data sets dealt first; one thread per robust_graph() call, and the
# parent makes no prexa call before forking), today's build on 14 PSOCK
# workers before them.
options(width = 200)
started <- proc.time()[["elapsed"]]

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
out_arg <- grep("^out=", args, value = TRUE)
out_dir <- if (length(out_arg)) sub("^out=", "", out_arg[[1]]) else tempfile("selection-")
cores <- 14L
fdr_level <- 0.1

here <- grep("^--file=", commandArgs(FALSE), value = TRUE)
source(file.path(if (length(here)) dirname(sub("^--file=", "", here[[1]])) else "bench", "peers.R"))
source(file.path(bench_dir(), "graph-data.R"))

# ---- libraries ----------------------------------------------------------------

have_huge <- use_peers("huge", "the peers npn-mb and npn-glasso are skipped")
prexa_path <- load_prexa()
baseline_lib <- baseline_library()
have_baseline <- nzchar(baseline_lib)

# ---- the data sets --------------------------------------------------------------

reps_null <- if (quick) 4L else 40L
reps_null_peers <- if (quick) 2L else 10L
reps_modules <- if (quick) 1L else 8L
reps_grid <- if (quick) 1L else 2L
reps_small <- if (quick) 3L else 40L

null_sizes <- data.frame(
  p = c(100L, 500L, 1000L, 2000L, 300L, 300L, 500L, 5L, 10L, 20L),
  n = c(200L, 50L, 400L, 10L, 100L, 100L, 50L, 200L, 200L, 200L),
  rows = c("gaussian", "gaussian", "gaussian", "gaussian", "gaussian", "t3cols", "t3cols",
           "gaussian", "gaussian", "gaussian"),
  stringsAsFactors = FALSE)

module_sizes <- function() {
  p_values <- if (quick) c(100L, 300L) else c(100L, 300L, 1000L)
  fractions <- c(0.02, 0.05, 0.1, 0.25, 0.5)
  n_values <- c(100L, 200L, 400L)
  sizes <- list()
  for (i in seq_along(p_values)) for (j in seq_along(fractions)) {
    k <- as.integer(round(fractions[[j]] * p_values[[i]]))
    if (k < 5L) next
    n <- n_values[[(i + j) %% 3L + 1L]]
    sizes[[length(sizes) + 1L]] <- data.frame(p = p_values[[i]], k = k, n = n)
  }
  if (!quick) sizes[[length(sizes) + 1L]] <- data.frame(p = 2000L, k = 100L, n = 200L)
  do.call(rbind, sizes)
}

# One row per cell: kind (of cell), graph, p, n, k (module size), rows (kind of
# rows), reps.
cell_table <- function() {
  null <- data.frame(kind = "null", graph = "null", p = null_sizes$p, n = null_sizes$n,
                     k = 0L, rows = null_sizes$rows, reps = reps_null)
  ms <- module_sizes()
  modules <- data.frame(kind = "modules", graph = rep(c("chain", "hub", "random"), each = nrow(ms)),
                        p = ms$p, n = ms$n, k = ms$k, rows = "clean", reps = reps_modules)
  graphs <- c("chain", "random", "hub")
  grid <- function(kind, p_values, rows) {
    g <- expand.grid(graph = graphs, p = p_values, n = c(100L, 300L), rows = rows,
                     stringsAsFactors = FALSE)
    data.frame(kind = kind, g[c("graph", "p", "n")], k = g$p, rows = g$rows, reps = reps_grid)
  }
  connected <- grid("connected", if (quick) c(30L, 100L) else c(30L, 100L, 200L),
                    c("clean", "shifted", "t1"))
  heavy <- grid("heavy", if (quick) 100L else c(100L, 200L), c("t3", "t5", "vol"))
  small_graphs <- rbind(expand.grid(graph = c("chain", "random"), p = c(5L, 8L, 10L, 15L, 20L),
                                    stringsAsFactors = FALSE),
                        data.frame(graph = "one-edge", p = 8L))
  sg <- small_graphs[rep(seq_len(nrow(small_graphs)), 3), ]
  small <- data.frame(kind = "small", graph = sg$graph, p = sg$p, n = 200L, k = sg$p,
                      rows = rep(c("clean", "plus8", "shifted"), each = nrow(small_graphs)),
                      reps = reps_small)
  cells <- rbind(null, modules, connected, small, heavy)
  cells$cell <- seq_len(nrow(cells))
  cells$label <- with(cells, ifelse(kind == "modules",
    sprintf("%s module k=%d p=%d n=%d", graph, k, p, n),
    sprintf("%s p=%d n=%d %s", graph, p, n, rows)))
  cells
}

# One row per data set: its cell, replication and seed, and whether the peers
# run on it.
data_set_table <- function(cells) {
  sets <- cells[rep(cells$cell, cells$reps), ]
  sets$rep <- sequence(cells$reps)
  sets$seed <- 20270103L + 1000L * sets$cell + sets$rep
  sets$peers <- have_huge & (sets$kind != "null" | sets$rep <= reps_null_peers) &
    (!quick | sets$p <= 300L)
  rownames(sets) <- NULL
  sets
}

# A module of k dependent variables (graph `shape`) in the first k of p
# columns, the others independent N(0, 1).
module_data <- function(shape, p, k, n) {
  A_module <- graph_adjacency(shape, k)
  X <- cbind(gaussian_rows(n, graph_correlation(A_module)), matrix(stats::rnorm(n * (p - k)), n))
  A <- matrix(FALSE, p, p)
  A[seq_len(k), seq_len(k)] <- A_module
  list(X = X, truth = A, bad = integer(0))
}

# The sizes of the partial correlations of the graph A (one value per edge).
partial_correlation_sizes <- function(A) abs(stats::cov2cor(graph_precision(A))[A & upper.tri(A)])

# Small graphs: chain, random (redrawn until it has an edge), or "one-edge"
# (columns 1 and 2 correlated 0.3, the rest independent).
small_data <- function(graph, p, n, rows) {
  if (graph == "one-edge") {
    A <- matrix(FALSE, p, p)
    A[1, 2] <- A[2, 1] <- TRUE
    Sigma <- diag(p)
    Sigma[A] <- 0.3
  } else {
    repeat {
      A <- graph_adjacency(graph, p)
      if (any(A)) break
    }
    Sigma <- graph_correlation(A)
  }
  r <- rows_of_kind(gaussian_rows(n, Sigma), rows)
  list(X = r$X, truth = A, bad = r$bad)
}

null_data <- function(p, n, rows) {
  X <- if (rows == "t3cols") matrix(stats::rt(n * p, df = 3), n, p) else
    matrix(stats::rnorm(n * p), n, p)
  list(X = X, truth = matrix(FALSE, p, p), bad = integer(0))
}

# The data set in row i of `sets`.
data_of <- function(i) {
  s <- sets[i, ]
  set.seed(s$seed)
  switch(s$kind,
         null = null_data(s$p, s$n, s$rows),
         modules = module_data(s$graph, s$p, s$k, s$n),
         small = small_data(s$graph, s$p, s$n, s$rows),
         simulate_graph(s$graph, s$p, s$n, s$rows))
}

cells <- cell_table()
sets <- data_set_table(cells)
kinds <- c("null", "modules", "connected", "small", "heavy")
cat(sprintf("%d cells, %d data sets%s\n", nrow(cells), nrow(sets), if (quick) " (quick)" else ""))

# ---- scores -------------------------------------------------------------------

# False edges, false-discovery proportion (0 for an empty graph), F1 (NA when
# the truth has no edge) and number of edges of the graph `found`.
edge_scores <- function(found, truth) {
  up <- upper.tri(truth)
  f <- as.matrix(found)[up] != 0
  t <- truth[up]
  tp <- sum(f & t)
  false <- sum(f & !t)
  c(edges = sum(f), false = false, fdp = if (sum(f)) false / sum(f) else 0,
    f1 = if (!any(t)) NA else 2 * tp / (2 * tp + false + sum(!f & t)))
}

# One result row: the method's graphs (and, or), flagged rows (NULL for the
# peers) and seconds, scored against the data set d of row i.
result_row <- function(i, method, graphs, flagged, seconds, d, error = NA_character_) {
  s_and <- if (is.null(graphs)) rep(NA, 4) else edge_scores(graphs$and, d$truth)
  s_or <- if (is.null(graphs)) rep(NA, 4) else edge_scores(graphs$or, d$truth)
  n <- nrow(d$X)
  has_flags <- !is.null(flagged) && length(d$bad) > 0L
  data.frame(set = i, method = method,
             edges_and = s_and[[1]], false_and = s_and[[2]], fdp_and = s_and[[3]], f1_and = s_and[[4]],
             edges_or = s_or[[1]], false_or = s_or[[2]], fdp_or = s_or[[3]], f1_or = s_or[[4]],
             all_flagged = if (has_flags) all(d$bad %in% flagged) else NA,
             clean_flagged = if (has_flags) sum(!(flagged %in% d$bad)) / (n - length(d$bad)) else NA,
             seconds = seconds, error = error, stringsAsFactors = FALSE)
}

elapsed_since <- function(t0) proc.time()[["elapsed"]] - t0

# The CPU seconds of this process (user and system): the methods' times, which
# other work on a shared machine does not inflate.
cpu_seconds <- function() sum(proc.time()[c("user.self", "sys.self")])

# Runs fit_graphs(X) (returning list(and, or, flagged)) on data set i as
# `method`, catching errors into the row.
scored_run <- function(i, method, d, fit_graphs) {
  t0 <- cpu_seconds()
  res <- tryCatch(fit_graphs(d$X), error = function(e) e)
  seconds <- cpu_seconds() - t0
  if (inherits(res, "error"))
    return(result_row(i, method, NULL, NULL, seconds, d, conditionMessage(res)))
  result_row(i, method, res, res$flagged, seconds, d)
}

# ---- methods --------------------------------------------------------------------

# robust_graph() with its defaults, from whichever build is loaded (prexa in
# the forked processes, today's build on the PSOCK workers).
default_graphs <- function(fit) {
  list(and = graph_edges(fit, rule = "and"), or = graph_edges(fit, rule = "or"),
       flagged = fit$flagged)
}
fit_defaults <- function(X) robust_graph(X, threads = 1L, progress = FALSE)
run_theory <- function(X) {
  default_graphs(robust_graph(X, lambda_factor = 1, threads = 1L, progress = FALSE))
}

huge_refit <- function(Z, method, criterion) {
  est <- huge::huge(Z, method = method, verbose = FALSE)
  as.matrix(huge::huge.select(est, criterion = criterion, verbose = FALSE)$refit)
}
run_npn_mb <- function(X) {
  A <- huge_refit(huge::huge.npn(X, npn.func = "shrinkage", verbose = FALSE), "mb", "ric")
  list(and = A, or = A)
}
run_npn_glasso <- function(X) {
  A <- huge_refit(huge::huge.npn(X, npn.func = "shrinkage", verbose = FALSE), "glasso", "ebic")
  list(and = A, or = A)
}

# One untimed run of every method of this process on a small data set, the
# first time it is called in the process: the first calls load functions and
# cache methods (some 10 ms), which would otherwise be charged to whichever
# data set came first.  Before each data set's methods, a garbage collection:
# the forked processes hold larger heaps than the PSOCK workers, and their
# collections would otherwise fall on whichever call triggers them.
warmed_up <- FALSE
warm_up <- function(methods) {
  if (warmed_up) return(invisible())
  X <- matrix(stats::rnorm(100 * 6), 100, 6)
  X[, 2] <- X[, 1] + X[, 2]
  for (f in methods) try(f(X), silent = TRUE)
  warmed_up <<- TRUE
}
prexa_warm_up <- function(X) {
  fit <- fit_defaults(X)
  default_graphs(fit)
  graph_edges(fit, fdr = fdr_level)
  run_theory(X)
  if (have_huge) {
    run_npn_mb(X)
    run_npn_glasso(X)
  }
}

# prexa's methods and the peers on data set i (in a forked process).
run_data_set <- function(i) {
  seed <- sets$seed[[i]]
  warm_up(list(prexa_warm_up))
  d <- data_of(i)
  gc()
  rows <- list()
  fit <- NULL
  rows$prexa <- scored_run(i, "prexa", d, function(X) default_graphs(fit <<- fit_defaults(X)))
  rows$fdr <- if (is.null(fit)) result_row(i, "fdr", NULL, NULL, NA, d, "no default fit") else
    scored_run(i, "fdr", d, function(X) {
      A <- graph_edges(fit, fdr = fdr_level)
      list(and = A, or = A, flagged = NULL)
    })
  rows$theory <- scored_run(i, "theory", d, run_theory)
  if (sets$peers[[i]]) {
    # each peer from the same random state (huge.select's RIC draws)
    set.seed(seed + 500L)
    rows$mb <- scored_run(i, "npn-mb", d, run_npn_mb)
    if (sets$p[[i]] <= 1000L) {
      set.seed(seed + 500L)
      rows$glasso <- scored_run(i, "npn-glasso", d, run_npn_glasso)
    }
  }
  out <- do.call(rbind, rows)
  out$partial_min <- out$partial_max <- NA_real_
  if (sets$kind[[i]] == "modules") {
    k <- sets$k[[i]]
    pc <- partial_correlation_sizes(d$truth[seq_len(k), seq_len(k)])
    out$partial_min <- min(pc)
    out$partial_max <- max(pc)
  }
  out
}

# today's build on data set i (on a PSOCK worker).
run_today <- function(i) {
  warm_up(list(function(X) default_graphs(fit_defaults(X))))
  d <- data_of(i)
  gc()
  scored_run(i, "today", d, function(X) default_graphs(fit_defaults(X)))
}

# The data sets, largest first: dealt in turn to the processes, they keep
# them about equally busy.
cost_order <- function() {
  cost <- as.numeric(sets$p)^2 * (1 + 20 * sets$peers)
  order(cost, decreasing = TRUE)
}

# today's build on PSOCK workers whose library path starts with the baseline
# library; the workers regenerate the data sets from their seeds.
run_baseline <- function() {
  cl <- parallel::makePSOCKcluster(cores)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(lib) {
    .libPaths(c(lib, .libPaths()))
    suppressMessages(library(prexa))
    NULL
  }, baseline_lib)
  paths <- unlist(parallel::clusterCall(cl, getNamespaceInfo, "prexa", "path"))
  if (any(normalizePath(paths) == normalizePath(prexa_path)))
    stop("the workers for 'today' loaded the same build of prexa as this process")
  cat(sprintf("today from %s (built %s)\n", paths[[1]], built(paths[[1]])))
  parallel::clusterExport(cl, c("sets", "data_of", "null_data", "module_data", "small_data",
                                "graph_adjacency", "graph_precision", "graph_correlation", "gaussian_rows",
                                "rows_of_kind", "simulate_graph", "edge_scores", "result_row",
                                "cpu_seconds", "scored_run", "default_graphs", "warmed_up", "warm_up",
                                "fit_defaults", "run_today"))
  rows <- parallel::parLapplyLB(cl, cost_order(), run_today)
  rows <- do.call(rbind, rows)
  rows$partial_min <- rows$partial_max <- NA_real_
  rows
}

# ---- the runs -------------------------------------------------------------------

today <- NULL
if (have_baseline) {
  t0 <- proc.time()[["elapsed"]]
  today <- tryCatch(run_baseline(), error = function(e) {
    message("today's build could not be run, it is skipped: ", conditionMessage(e))
    NULL
  })
  if (!is.null(today))
    cat(sprintf("today's build: %d data sets (%.0f s)\n", nrow(sets), elapsed_since(t0)))
}
t0 <- proc.time()[["elapsed"]]
rows <- parallel::mclapply(cost_order(), function(i) {
  tryCatch(run_data_set(i), error = function(e) {
    data.frame(result_row(i, "all", NULL, NULL, NA, list(X = matrix(0, 1, 1), truth = NULL, bad = NULL),
                          conditionMessage(e)), partial_min = NA, partial_max = NA)
  })
}, mc.cores = cores)
failed_jobs <- !vapply(rows, is.data.frame, logical(1))
if (any(failed_jobs))
  message(sprintf("%d data sets gave no result (their process failed): %s", sum(failed_jobs),
                  paste(cost_order()[failed_jobs], collapse = ", ")))
res <- do.call(rbind, c(rows[!failed_jobs], list(today)))
cat(sprintf("prexa, theory, fdr and the peers: %d data sets (%.0f s)\n", nrow(sets),
            elapsed_since(t0)))
res <- cbind(sets[res$set, c("kind", "cell", "label", "graph", "p", "n", "k", "rows", "rep")], res)
method_order <- c("prexa", "today", "theory", "fdr", "npn-mb", "npn-glasso")
res <- res[order(match(res$kind, kinds), res$cell, match(res$method, method_order), res$rep), ]

errors <- res[!is.na(res$error), ]
if (nrow(errors)) {
  cat("\nFailed runs (method, cell: count, first message)\n")
  for (key in unique(paste(errors$method, errors$label, sep = " | "))) {
    e <- errors[paste(errors$method, errors$label, sep = " | ") == key, ]
    cat(sprintf("  %s: %d, %s\n", key, nrow(e), e$error[[1]]))
  }
}
scored <- res[is.na(res$error), ]

# ---- tables -----------------------------------------------------------------------

se <- function(x) if (length(x) > 1L) stats::sd(x) / sqrt(length(x)) else NA
fmt <- function(x, digits) ifelse(is.na(x), "–", formatC(x, format = "f", digits = digits))
with_se <- function(x, digits = 3) sprintf("%s (%s)", fmt(mean(x), digits), fmt(se(x), digits))
mean_or_na <- function(x) if (all(is.na(x))) NA else mean(x, na.rm = TRUE)

markdown <- function(df) {
  cat(sprintf("| %s |\n", paste(names(df), collapse = " | ")))
  cat(sprintf("|%s\n", paste(rep("---|", ncol(df)), collapse = "")))
  for (r in seq_len(nrow(df))) cat(sprintf("| %s |\n", paste(unlist(df[r, ]), collapse = " | ")))
}

# One line per method of the rows x: the figures of the summary tables.
method_lines <- function(x) {
  methods <- intersect(method_order, unique(x$method))
  do.call(rbind, lapply(methods, function(m) {
    y <- x[x$method == m, ]
    data.frame(method = m, `data sets` = nrow(y),
               `false edges AND / OR` = sprintf("%s / %s", fmt(mean(y$false_and), 2), fmt(mean(y$false_or), 2)),
               `FDP AND (SE)` = with_se(y$fdp_and), `FDP OR (SE)` = with_se(y$fdp_or),
               `F1 AND` = fmt(mean_or_na(y$f1_and), 3), `F1 OR` = fmt(mean_or_na(y$f1_or), 3),
               `CPU seconds` = fmt(sum(y$seconds), 1), check.names = FALSE, stringsAsFactors = FALSE)
  }))
}

kind_titles <- c(null = "Null data (independent columns)",
                 modules = "One dependent module among independent columns",
                 connected = "Connected graphs (clean, shifted and t(1) rows)",
                 small = "Small graphs (p = 5 to 20, n = 200)",
                 heavy = "Heavy-tailed rows (t(3), t(5), volatility)")

cat("\n==== Summary tables (mean over data sets; FDP = 0 for an empty graph; the FDR set\n")
cat("     and the peers have one graph, reported under both rules) ====\n")
for (kind in kinds) {
  x <- scored[scored$kind == kind, ]
  if (!nrow(x)) next
  cat(sprintf("\n%s: %d data sets\n\n", kind_titles[[kind]], length(unique(x$set))))
  markdown(method_lines(x))
  if (kind == "null")
    cat(sprintf("\n(the peers on the first %d data sets of each size, npn-glasso not at p = 2000;\n F1 is undefined without true edges)\n",
                reps_null_peers))
  if (kind == "modules") {
    y <- x[x$method == "prexa", ]
    smallest <- tapply(y$partial_min, y$graph, min)
    largest <- tapply(y$partial_max, y$graph, max)
    cat("\nsizes of the partial correlations in the modules:",
        paste(sprintf("%s %.2f to %.2f", names(smallest), smallest, largest), collapse = "; "), "\n")
    cat("(npn-glasso not at p = 2000)\n")
  }
}

cat("\nNull data, per size: share of data sets where the FDR set finds any edge (SE),\n")
cat("and mean false edges AND / OR of each method\n\n")
null_rows <- scored[scored$kind == "null", ]
null_table <- do.call(rbind, lapply(unique(null_rows$cell), function(cl) {
  x <- null_rows[null_rows$cell == cl, ]
  line <- data.frame(size = sprintf("n = %d, p = %d%s", x$n[[1]], x$p[[1]],
                                    if (x$rows[[1]] == "t3cols") ", t(3) entries" else ""),
                     `FDR any edge (SE)` = with_se(x$edges_or[x$method == "fdr"] > 0, 3),
                     check.names = FALSE, stringsAsFactors = FALSE)
  for (m in intersect(method_order, unique(null_rows$method))) {
    y <- x[x$method == m, ]
    line[[m]] <- if (nrow(y)) sprintf("%s / %s", fmt(mean(y$false_and), 2), fmt(mean(y$false_or), 2)) else "not run"
  }
  line
}))
markdown(null_table)

cat("\nSmall graphs with shifted rows: share of data sets in which every shifted row is\n")
cat("flagged (SE), and mean share of clean rows flagged\n\n")
flag_rows <- scored[scored$kind == "small" & scored$rows != "clean" & !is.na(scored$all_flagged), ]
flag_table <- do.call(rbind, lapply(c("plus8", "shifted"), function(r) {
  do.call(rbind, lapply(intersect(method_order, unique(flag_rows$method)), function(m) {
    y <- flag_rows[flag_rows$rows == r & flag_rows$method == m, ]
    data.frame(rows = r, method = m, `data sets` = nrow(y),
               `every shifted row flagged (SE)` = with_se(y$all_flagged, 3),
               `clean rows flagged` = fmt(mean(y$clean_flagged), 4),
               check.names = FALSE, stringsAsFactors = FALSE)
  }))
}))
markdown(flag_table)

cat("\nTotal CPU seconds per method and cell kind (one thread per data set, summed;\n")
cat("fdr: the inference on top of prexa's fit)\n\n")
time_table <- do.call(rbind, lapply(kinds, function(kind) {
  x <- res[res$kind == kind, ]
  line <- data.frame(kind = kind, stringsAsFactors = FALSE)
  for (m in intersect(method_order, unique(res$method)))
    line[[m]] <- fmt(sum(x$seconds[x$method == m], na.rm = TRUE), 1)
  line
}))
markdown(time_table)

# ---- per cell ---------------------------------------------------------------------

cell_lines <- function(x) {
  keys <- unique(x[c("kind", "cell", "label", "method")])
  do.call(rbind, lapply(seq_len(nrow(keys)), function(r) {
    y <- x[x$cell == keys$cell[[r]] & x$method == keys$method[[r]], ]
    data.frame(keys[r, ], sets = nrow(y),
               false_and = mean(y$false_and), false_or = mean(y$false_or),
               fdp_and = mean(y$fdp_and), fdp_or = mean(y$fdp_or),
               f1_and = mean_or_na(y$f1_and), f1_or = mean_or_na(y$f1_or),
               all_flagged = mean_or_na(y$all_flagged), clean_flagged = mean_or_na(y$clean_flagged),
               seconds = sum(y$seconds), row.names = NULL, stringsAsFactors = FALSE)
  }))
}
per_cell <- cell_lines(scored)

cat("\n==== Per cell: one line per (cell, method) ====\n")
for (kind in kinds) {
  x <- per_cell[per_cell$kind == kind, ]
  if (!nrow(x)) next
  cat(sprintf("\n%s\n", kind_titles[[kind]]))
  shown <- x[c("label", "method", "sets", "false_and", "false_or", "fdp_and", "fdp_or",
               "f1_and", "f1_or", "all_flagged", "clean_flagged", "seconds")]
  if (kind != "small") shown$all_flagged <- shown$clean_flagged <- NULL
  if (kind == "null") shown$f1_and <- shown$f1_or <- NULL
  print(shown, digits = 3, row.names = FALSE)
}

dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
cells_csv <- file.path(out_dir, "selection-cells.csv")
sets_csv <- file.path(out_dir, "selection-data-sets.csv")
utils::write.csv(per_cell, cells_csv, row.names = FALSE)
utils::write.csv(res, sets_csv, row.names = FALSE)
cat(sprintf("\nper cell: %s\nper data set: %s\n", cells_csv, sets_csv))
cat(sprintf("\ntotal %.0f s\n", elapsed_since(started)))
