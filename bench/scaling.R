# Scaling of prexa's coefficient-matrix routines.
#
#   Rscript bench/scaling.R [p values ...]      (default: 50 100 200 500 1000)
#
# For n = 200 and each p, prints the elapsed time of srL_B with each solver on
# 1, 2 and all available threads, the speed-up over one thread, and the time of
# moderate_B and largestLambda; then update_theta from the dense and from the
# sparse B of srL_B (sparse = TRUE), beside base R's dense product X %*% B
# and the Matrix package's sparse one, with the largest difference of the two
# outlier matrices.  Figures are printed as they are measured.
# Environment: PREXA_BENCH_SOLVERS="scs cd" chooses the solvers.
suppressMessages(library(prexa))

args <- commandArgs(trailingOnly = TRUE)
p_values <- if (length(args)) as.integer(args) else c(50L, 100L, 200L, 500L, 1000L)
solvers <- strsplit(Sys.getenv("PREXA_BENCH_SOLVERS", "scs cd"), " +")[[1]]
n <- 200L
all_threads <- parallel::detectCores()
thread_counts <- unique(c(1L, 2L, all_threads))

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

cat(sprintf("n = %d; threads: %s; %d cores detected\n\n", n,
            paste(thread_counts, collapse = ", "), all_threads))
cat(sprintf("%6s  %-22s %8s %10s %9s\n", "p", "routine", "threads", "seconds", "speed-up"))
for (p in p_values) {
  set.seed(p)
  X <- matrix(rnorm(n * p), n, p)
  X <- X + 0.5 * X[, c(2:p, 1)]     # some dependence between neighbours
  lambda <- 1.1 * qnorm(1 - 0.05 / (2 * p))
  for (solver in solvers) {
    lam <- if (solver == "cd") lambda * sqrt(n) else lambda
    base <- NA_real_
    for (threads in thread_counts) {
      sec <- elapsed(srL_B(X, NULL, lam, solver = solver, threads = threads))
      if (threads == 1L) base <- sec
      cat(sprintf("%6d  %-22s %8d %10.3f %9.2f\n", p, paste0("srL_B (", solver, ")"),
                  threads, sec, base / sec))
    }
  }
  cat(sprintf("%6d  %-22s %8s %10.3f\n", p, "moderate_B", "-",
              elapsed(suppressWarnings(moderate_B(X)))))
  cat(sprintf("%6d  %-22s %8s %10.3f\n", p, "largestLambda", "-",
              elapsed(suppressWarnings(largestLambda(X)))))
}

if (requireNamespace("Matrix", quietly = TRUE)) {
  cat(sprintf("\n%6s %8s  %12s %12s %8s %12s %12s %10s\n", "p", "nnz(B)", "theta dense",
              "theta sparse", "ratio", "base X %*% B", "Matrix X %*% S", "max diff"))
  for (p in p_values) {
    set.seed(p)
    X <- matrix(rnorm(n * p), n, p)
    X <- X + 0.5 * X[, c(2:p, 1)]
    X[1:3, ] <- X[1:3, ] + 4        # a few contaminated rows
    lambda <- 1.1 * qnorm(1 - 0.05 / (2 * p)) * sqrt(n)
    fit <- suppressWarnings(srL_B(X, NULL, lambda, sparse = TRUE))
    S <- fit$B
    B <- as.matrix(S)
    w <- pmax(sqrt(colSums((X %*% B)^2)), 1e-8) / sqrt(n)
    level <- sqrt(qchisq(0.999, p) / n)
    dense_sec <- elapsed(dense <- update_theta(X, B, w, level))
    sparse_sec <- elapsed(sparse <- update_theta(X, S, w, level))
    base_sec <- elapsed(X %*% B)
    matrix_sec <- elapsed(X %*% S)
    cat(sprintf("%6d %8d  %12.4f %12.4f %8.1f %12.4f %12.4f %10.2g\n", p, Matrix::nnzero(S),
                dense_sec, sparse_sec, dense_sec / sparse_sec, base_sec, matrix_sec,
                max(abs(dense - sparse))))
  }
} else {
  cat("\nupdate_theta with a sparse B: skipped (the Matrix package is not installed)\n")
}
