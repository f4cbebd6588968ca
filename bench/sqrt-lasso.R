# srL_B (coordinate descent) beside huge's TIGER, a column-wise square-root
# Lasso, on the same data and penalty.
#
#   Rscript bench/sqrt-lasso.R [d values ...]     (default: 200 500 1000 2000 4000)
#
# Data: n = 200 rows, columns of sd 1 with neighbour correlation 0.5 (an AR(1)
# chain), standardised (mean 0, sd 1).  Column objective of regression j:
#   ||X_j - X_{-j} b||_2 + pen * sum |b_k|,   pen = pi sqrt(log d / (2 n)) sqrt(n),
# which is srL_B(solver = "cd") at lambda = pen * sqrt(n) (its penalty is
# lambda / sqrt(n) per coefficient) and huge.tiger at lambda = pen / sqrt(n)
# (TIGER minimises ||r||_2 / sqrt(n) + lambda ||b||_1).  huge computes a path
# of five penalty levels ending at that penalty, as it is used.
#
# For each d: time on one thread and on all threads, thread efficiency
# (t1 / (threads * t_all)), the total of the column objectives of both
# (huge's last level), and the peak memory (resident set) above the start of
# the call.  Also cd_sqR_Lasso on one response (column 1 on the others).
# Then n = 1000, d = 500.  Times are the best of three runs (five on all
# threads): on a shared machine single runs vary by half their time.
#
# Last, the machine's own ceilings: the thread efficiency that `cores`
# independent one-thread jobs (forked processes) reach at once against one of
# them alone, for two jobs: the package's Gram kernel forming X'X of a
# 200 x 400 matrix 300 times, and all column solves of the d = 2000 problem
# on a Gram matrix formed before the fork.  No thread team doing that work
# can do better on the machine as it is loaded.
#
# huge is installed into a private library (PREXA_BENCH_PEERLIB, default a
# temporary one) from the configured CRAN repository when missing;
# without it the peer's columns are left out with a message.
suppressMessages(library(prexa))

args <- commandArgs(trailingOnly = TRUE)
d_values <- if (length(args)) as.integer(args) else c(200L, 500L, 1000L, 2000L, 4000L)
cores <- parallel::detectCores()

here <- grep("^--file=", commandArgs(FALSE), value = TRUE)
source(file.path(if (length(here)) dirname(sub("^--file=", "", here[[1]])) else "bench", "peers.R"))
have_huge <- use_peers("huge", "its columns are skipped")

chain_data <- function(n, d, seed = 1) {
  set.seed(seed)
  Z <- matrix(rnorm(n * d), n, d)
  X <- Z
  for (k in 2:d) X[, k] <- 0.5 * X[, k - 1] + sqrt(0.75) * Z[, k]
  scale(X)
}

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

# Best elapsed time of `times` runs of f (a function of no arguments).  The
# clock counts milliseconds: a call that takes less than 20 ms is timed over
# as many calls as fill 20 ms, and the time divided by their number.
best_of <- function(times, f) {
  first <- elapsed(value <- f())
  reps <- if (first < 0.02) ceiling(0.02 / max(first, 5e-4)) else 1
  secs <- vapply(seq_len(times), function(i) {
    if (i == 1 && reps == 1) return(first)
    elapsed(for (k in seq_len(reps)) f()) / reps
  }, numeric(1))
  list(value = value, sec = min(secs))
}

bench_dir <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(normalizePath(file[[1]])) else "bench"
}
source(file.path(bench_dir(), "peak-memory.R"))

# Total of the column objectives of coefficient matrices in srL_B's layout
# (column j: 1 at row j, negated coefficients elsewhere).
total_objective <- function(X, B, pen) {
  R <- X %*% B
  sum(sqrt(colSums(R^2))) + pen * (sum(abs(B)) - sum(abs(diag(B))))
}

# huge's coefficients (column j: regression j) in srL_B's layout.
huge_as_B <- function(beta) {
  B <- -as.matrix(beta)
  diag(B) <- 1
  B
}

run <- function(n, d) {
  X <- chain_data(n, d)
  pen <- pi * sqrt(log(d) / (2 * n)) * sqrt(n)
  lambda_srl <- pen * sqrt(n)
  times <- 3
  one <- best_of(times, function() srL_B(X, NULL, lambda_srl, threads = 1))
  all <- best_of(5, function() srL_B(X, NULL, lambda_srl, threads = cores))  # short: best of five at every d
  stopifnot(identical(one$value, all$value))
  fit <- one$value
  tcd <- best_of(times, function() cd_sqR_Lasso(X[, -1], X[, 1], pen))$sec
  obj <- total_objective(X, fit$B, pen)
  row <- data.frame(n = n, d = d, srl_1 = one$sec, srl_all = all$sec,
                    eff = one$sec / (cores * all$sec), srl_obj = obj,
                    srl_mb = peak_mb(X, sprintf("srL_B(X, NULL, %.17g, threads = %d)", lambda_srl, cores)),
                    status = fit$status, cd_one = tcd, huge_1 = NA_real_, ratio = NA_real_,
                    huge_obj = NA_real_, obj_rel = NA_real_, huge_mb = NA_real_)
  if (have_huge) {
    path <- pen / sqrt(n) * 4^seq(1, 0, length.out = 5)
    h <- best_of(times, function() huge::huge.tiger(X, lambda = path, verbose = FALSE))
    hobj <- total_objective(X, huge_as_B(h$value$beta[[5]]), pen)
    row$huge_1 <- h$sec
    row$ratio <- one$sec / h$sec
    row$huge_obj <- hobj
    row$obj_rel <- (obj - hobj) / hobj
    row$huge_mb <- peak_mb(X, sprintf("huge::huge.tiger(X, lambda = %s, verbose = FALSE)",
                                      paste(deparse(path, control = "digits17"), collapse = "")))
  }
  row
}

# huge runs on an OpenMP team of the runtime's default size: run the whole
# script with OMP_NUM_THREADS=1 so that its figures are one-thread figures
# (srL_B's team is set by its threads argument).
if (!identical(Sys.getenv("OMP_NUM_THREADS"), "1")) {
  self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  status <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(self), args),
                    env = c("OMP_NUM_THREADS=1", sprintf("R_LIBS=%s", paste(.libPaths(), collapse = ":"))))
  quit(status = status)
}

# warm up the library and BLAS before the first timing
invisible(srL_B(chain_data(50, 20), NULL, 1, threads = 1))
cat(sprintf("%d cores; BLAS: %s\n", cores, extSoftVersion()[["BLAS"]]))
cat("times in seconds; ratio = srL_B on 1 thread / huge (one thread);",
    "obj_rel = (srL_B - huge) / huge total objective; memory in MB\n\n")
fmt <- function(row) {
  with(row, sprintf("%5d %5d %8.3f %8.3f %5.2f %8.3f %7.3f %6.2f %14.6f %14.6f %9.1e %7.1f %7.1f %6d",
                    n, d, srl_1, srl_all, eff, huge_1, cd_one, ratio, srl_obj, huge_obj, obj_rel,
                    srl_mb, huge_mb, status))
}
cat(sprintf("%5s %5s %8s %8s %5s %8s %7s %6s %14s %14s %9s %7s %7s %6s\n", "n", "d", "srl_1",
            "srl_all", "eff", "huge_1", "cd_one", "ratio", "srl_obj", "huge_obj", "obj_rel",
            "srl_mb", "huge_mb", "status"))
shapes <- c(lapply(d_values, function(d) c(200L, d)), list(c(1000L, 500L)))
for (shape in shapes) cat(fmt(run(shape[1], shape[2])), "\n")

# The ceilings: t1 / t_all of `cores` copies of one job, each on one thread
# in its own process, against one copy alone.  First the Gram kernel (dense
# multiply-adds), then the column solves of srL_B's d = 2000 problem on a
# Gram matrix formed before the fork (shared, read only), each copy solving
# every column: the work of srL_B's column phase without a thread team.
ceiling_jobs <- list(
  `Gram kernel (200 x 400, 300 times)` = local({
    set.seed(2)
    Y <- matrix(rnorm(200 * 400), 200)
    function(i) {
      for (k in 1:300) .Call("prexa_srl_prepare", Y, NULL, 1, 0L, 1L, Inf, PACKAGE = "prexa")
      TRUE
    }
  }),
  `column solves (n = 200, d = 2000)` = local({
    d <- 2000L
    Y <- chain_data(200L, d)
    lambda <- pi * sqrt(log(d) / 400) * sqrt(200) * sqrt(200)
    shared <- .Call("prexa_srl_prepare", Y, NULL, lambda, 0L, 1L, Inf, PACKAGE = "prexa")
    columns <- seq_len(d) - 1L
    function(i) {
      .Call("prexa_srl_columns", Y, NULL, lambda, 0L, 0L, 1L, columns, numeric(0), shared,
            FALSE, PACKAGE = "prexa")
      TRUE
    }
  }))
if (.Platform$OS.type == "unix") {
  cat("\nmachine ceilings:", cores, "independent one-thread jobs at once against one alone\n")
  for (job in names(ceiling_jobs)) {
    f <- ceiling_jobs[[job]]
    alone <- best_of(3, function() f(1))$sec
    together <- best_of(3, function() parallel::mclapply(seq_len(cores), f, mc.cores = cores))$sec
    cat(sprintf("  %-36s alone %.3f s, %d at once %.3f s: efficiency %.2f\n", job, alone,
                cores, together, alone / together))
  }
} else {
  cat("\nmachine ceilings: skipped (need forked processes)\n")
}
