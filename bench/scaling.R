# Scaling of prexa's coefficient-matrix routines.
#
#   Rscript bench/scaling.R [p values ...]      (default: 50 100 200 500 1000)
#
# For n = 200 and each p, prints the elapsed time of srL_B with each solver on
# 1, 2 and all available threads, the speed-up over one thread, and the time of
# moderate_B and largestLambda.  Figures are printed as they are measured.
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
