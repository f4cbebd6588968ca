# srL_B's two coordinate-descent routes for many columns, on the same data:
# the Gram route (X'X formed once, p^2 doubles) and the on-demand route
# (columns of X'X computed as each thread needs them, into a bounded cache),
# forced through options(prexa.gram_budget = Inf) and (= 0).
#
#   Rscript bench/large-p.R [d values ...]     (default: 8000)
#   PREXA_BENCH_DEFAULT="20000" adds runs on the default route only.
#
# Data: n = 300 rows, columns with neighbour correlation 0.5 (an AR(1)
# chain), standardised; lambda = pi sqrt(log d / (2 n)) n, as in
# bench/sqrt-lasso.R.  For each d and route: time on all threads (best of
# two), time per column, peak resident memory of the call above the process's
# memory before it (a fresh R process; Linux), and the largest difference of
# B between the routes with whether their supports agree.
suppressMessages(library(prexa))

args <- commandArgs(trailingOnly = TRUE)
d_values <- if (length(args)) as.integer(args) else 8000L
default_only <- as.integer(strsplit(Sys.getenv("PREXA_BENCH_DEFAULT", ""), " +")[[1]])
threads <- as.integer(Sys.getenv("PREXA_BENCH_THREADS", parallel::detectCores()))
n <- 300L

chain_data <- function(n, d, seed = 1) {
  set.seed(seed)
  X <- matrix(rnorm(n * d), n)
  for (k in 2:d) X[, k] <- 0.5 * X[, k - 1] + sqrt(0.75) * X[, k]
  scale(X)
}
penalty <- function(n, d) pi * sqrt(log(d) / (2 * n)) * n

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

bench_dir <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(normalizePath(file[[1]])) else "bench"
}
source(file.path(bench_dir(), "peak-memory.R"))

# Peak resident memory (MB) of srL_B on X at the given budget (NULL: the
# default), in a fresh R process.
route_peak_mb <- function(X, lambda, budget) {
  peak_mb(X, sprintf("{options(prexa.gram_budget = %s); srL_B(X, NULL, %.17g, threads = %d)}",
                     deparse(budget), lambda, threads))
}

# One route: B, the best of two times, and the peak memory.
run_route <- function(X, lambda, budget) {
  old <- options(prexa.gram_budget = budget)
  on.exit(options(old))
  secs <- numeric(2)
  for (i in 1:2) secs[i] <- elapsed(fit <- srL_B(X, NULL, lambda, threads = threads))
  list(B = fit$B, sec = min(secs), mb = route_peak_mb(X, lambda, budget))
}

cat(sprintf("srL_B(solver = \"cd\"), n = %d, %d threads\n\n", n, threads))
rows <- list()
for (d in d_values) {
  X <- chain_data(n, d)
  lambda <- penalty(n, d)
  gram <- run_route(X, lambda, Inf)
  on_demand <- run_route(X, lambda, 0)
  rows[[length(rows) + 1]] <- data.frame(
    d = d, gram_s = gram$sec, on_demand_s = on_demand$sec,
    gram_ms_per_col = 1000 * gram$sec / d, on_demand_ms_per_col = 1000 * on_demand$sec / d,
    ratio = on_demand$sec / gram$sec, gram_mb = gram$mb, on_demand_mb = on_demand$mb,
    max_diff_B = max(abs(gram$B - on_demand$B)),
    same_support = identical(gram$B != 0, on_demand$B != 0),
    nnz = sum(gram$B != 0) - d)
  rm(gram, on_demand); invisible(gc())
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)

if (length(default_only) && !is.na(default_only[1])) {
  cat("\nThe default route (budget", format(4 * 1024^3), "bytes)\n")
  rows <- list()
  for (d in default_only) {
    X <- chain_data(n, d)
    lambda <- penalty(n, d)
    sec <- elapsed(fit <- srL_B(X, NULL, lambda, threads = threads))
    rows[[length(rows) + 1]] <- data.frame(d = d, seconds = sec, ms_per_col = 1000 * sec / d,
                                           peak_mb = route_peak_mb(X, lambda, NULL),
                                           nnz = sum(fit$B != 0) - d)
    rm(fit); invisible(gc())
  }
  print(do.call(rbind, rows), digits = 3, row.names = FALSE)
}
