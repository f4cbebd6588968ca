# Where the default path of robust_graph() may stop going down: once its
# criterion has risen at `K` levels in a row, the levels below cost the most
# (their supports are the largest) and have so far never held the minimum.
#
#   Rscript bench/path-stop.R [quick]
#
# For every data set, the whole default grid lambda_0 2^(k/8), k = 4, ..., -8,
# is fitted as a given path (no stop, no extension) and scored by every
# criterion (the default "graph", "graph_sum", "graph_half", "columns") with
# gamma = 0.5 and 1.  For K = 1, ..., 5 the table counts the paths whose
# minimum lies below the first point where the criterion has risen K times in
# a row (the level a path stopped there would miss), and the levels a stop
# saves.  Then robust_graph() with its defaults is checked against the whole
# grid's choice.  Data: the simulated graphs of graph-data.R (null, chain,
# random, hub; clean, shifted, t(1), t(3) and volatility rows), p = 30 to
# 1000, n = 100 to 400, the neighbour data of scale.R at d = 2000 and 4000,
# and real data where 'huge' and 'flare' install: huge's stockdata (log
# returns, 452 stocks), flare's eyedata (200 genes, 120 rows), and its first
# 100 stocks and their first 250 days.
# Environment: PREXA_BENCH_CORES (data sets fitted at once, default 12),
# PREXA_BENCH_SEED (of the simulated data, default 20261225; another seed is
# a check on new data), PREXA_BENCH_PEERLIB.

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
cores <- as.integer(Sys.getenv("PREXA_BENCH_CORES", "12"))
here <- grep("^--file=", commandArgs(FALSE), value = TRUE)
source(file.path(if (length(here)) dirname(sub("^--file=", "", here[[1]])) else "bench", "peers.R"))
source(file.path(bench_dir(), "graph-data.R"))
suppressPackageStartupMessages(library(prexa))
have <- use_peers(c("huge", "flare"), "its real data are skipped")

# ---- the data sets ------------------------------------------------------------
sizes <- if (quick) data.frame(p = c(30, 200), n = c(100, 300)) else
  data.frame(p = c(30, 100, 200, 200, 500, 1000), n = c(100, 200, 100, 400, 200, 300))
grid <- expand.grid(graph = c("null", "chain", "random", "hub"),
                    kind = c("clean", "shifted", "t1", "t3", "vol"),
                    size = seq_len(nrow(sizes)), rep = seq_len(if (quick) 1L else 2L),
                    stringsAsFactors = FALSE)
grid$p <- sizes$p[grid$size]
grid$n <- sizes$n[grid$size]
set.seed(as.integer(Sys.getenv("PREXA_BENCH_SEED", "20261225")))
grid$seed <- sample.int(1e8, nrow(grid))
simulated <- lapply(seq_len(nrow(grid)), function(i) function() {
  set.seed(grid$seed[[i]])
  simulate_graph(grid$graph[[i]], grid$p[[i]], grid$n[[i]], grid$kind[[i]])$X
})
names(simulated) <- sprintf("%s %s p=%d n=%d #%d", grid$graph, grid$kind, grid$p, grid$n,
                            grid$rep)
neighbour_data <- function(p, n = 300L) function() {
  set.seed(p)
  W <- matrix(rnorm(n * p), n, p)
  W + 0.5 * W[, c(2:p, 1)]
}
extra <- if (quick) list() else
  list("neighbours d=2000 n=300" = neighbour_data(2000), "neighbours d=4000 n=300" = neighbour_data(4000))
real <- list()
if (have[["huge"]]) {
  e <- new.env()
  utils::data("stockdata", package = "huge", envir = e)
  stocks <- diff(log(e$stockdata$data))
  real[["stocks 452 x 1257"]] <- function() stocks
  real[["stocks 100 x 250"]] <- function() stocks[1:250, 1:100]
}
if (have[["flare"]]) {
  e <- new.env()
  utils::data("eyedata", package = "flare", envir = e)
  real[["eyedata 200 x 120"]] <- function() cbind(e$y, e$x)[, 1:200]
}
sets <- c(simulated, extra, real)

# ---- the paths ------------------------------------------------------------------
criteria <- expand.grid(criterion = c("graph", "graph_sum", "graph_half", "columns"),
                        gamma = c(0.5, 1), stringsAsFactors = FALSE)
threads <- if (cores > 1L) 1L else 0L
one_set <- function(make) {
  X <- make()
  lambda0 <- 1.1 * qnorm(1 - 0.05 / (2 * ncol(X)))
  grid_levels <- lambda0 * 2^(seq(4, -8) / 8)
  whole <- robust_graph(X, lambda = grid_levels, threads = threads, progress = FALSE)
  ebic <- lapply(seq_len(nrow(criteria)), function(r)
    reselect(whole, criteria$criterion[[r]], criteria$gamma[[r]])$path$ebic)
  default <- robust_graph(X, threads = threads, progress = FALSE)
  list(ebic = ebic, lambda = grid_levels, default_lambda = default$lambda,
       default_levels = length(default$lambda_path),
       whole_choice = grid_levels[[reselect(whole)$selected]])
}
started <- proc.time()[["elapsed"]]
results <- parallel::mclapply(sets, one_set, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(results, inherits, NA, "try-error")
if (any(failed)) message("failed: ", paste(names(sets)[failed], collapse = "; "))
results <- results[!failed]
cat(sprintf("%d data sets (%d simulated, %d real), %d criteria each, %.0f s\n\n",
            length(results), sum(names(results) %in% names(simulated)),
            sum(names(results) %in% names(real)), nrow(criteria),
            proc.time()[["elapsed"]] - started))

# The first level after which the criterion has risen K times in a row (the
# level a stopped path ends at), or the last level.
stop_level <- function(ebic, K) {
  L <- length(ebic)
  for (l in seq_len(L)[-seq_len(K)]) {
    run <- ebic[(l - K):l]
    if (all(is.finite(run)) && all(diff(run) > 0)) return(l)
  }
  L
}
selected_level <- function(ebic) {
  if (!any(is.finite(ebic))) return(length(ebic))
  max(which(ebic == min(ebic)))
}

# ---- the table --------------------------------------------------------------
rows <- list()
for (K in 1:5) for (r in seq_len(nrow(criteria))) {
  miss <- saved <- 0
  for (res in results) {
    e <- res$ebic[[r]]
    s <- stop_level(e, K)
    miss <- miss + (selected_level(e) > s)
    saved <- saved + (length(e) - s)
  }
  rows[[length(rows) + 1L]] <- data.frame(K = K, criterion = criteria$criterion[[r]],
    gamma = criteria$gamma[[r]], paths = length(results), missed = miss,
    levels_saved = saved / length(results))
}
table <- do.call(rbind, rows)
cat("Paths whose minimum lies below the stop after K rises (missed), and the\n",
    "levels the stop saves per path (of 13):\n", sep = "")
print(table, row.names = FALSE, digits = 3)
worst <- names(results)[vapply(results, function(res)
  selected_level(res$ebic[[1]]) > stop_level(res$ebic[[1]], 2), NA)]
if (length(worst)) cat("\nMissed at K = 2 with the default criterion:", paste(worst, collapse = "; "), "\n")

# ---- the default against the whole grid --------------------------------------
same <- vapply(results, function(res) isTRUE(all.equal(res$default_lambda, res$whole_choice)), NA)
inside <- vapply(results, function(res) res$whole_choice > min(res$lambda) &&
                   res$whole_choice < max(res$lambda), NA)
cat(sprintf(paste("\nrobust_graph() with its defaults chose the whole grid's level in %d of %d",
                  "paths whose choice is inside the grid (%d of %d in all); levels fitted",
                  "by the default: mean %.1f\n"),
            sum(same & inside), sum(inside), sum(same), length(same),
            mean(vapply(results, `[[`, 0, "default_levels"))))
for (nm in names(results)[!same & inside]) cat("  differs:", nm, "\n")
