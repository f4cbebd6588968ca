# Accuracy and speed of prexa's cone programs.
#
#   Rscript bench/cone.R [parts ...]     parts: fit srl socp (default: all)
#
# fit:  scs_sqR_Lasso against the coordinate-descent optimum (cd_sqR_Lasso)
#       on one square-root Lasso, n = 100 with p = 375, 1500, 3000 and
#       n = 400 with p = 1000: time (best of 7 runs), status, relative
#       objective gap, and nonzero coefficients (exact, and above 1e-6 of the
#       largest).
# srl:  srL_B(solver = "scs") against srL_B(solver = "cd") at n = 200 and
#       d = 200, 500 on 1 and all threads: time and total column objective.
# socp: scs_SOCP_solve against the CRAN package scs on the same program (a
#       200 x 40 square-root Lasso cone program), with scs::scs asked for
#       eps_abs = eps_rel = eps / sqrt(m), the accuracy that (nearly) implies
#       the two-norm conditions scs_SOCP_solve reports on.  scs is installed
#       into a private library (PREXA_BENCH_PEERLIB, default a temporary
#       one) from the configured repository; the part is skipped with a
#       message when that fails.
#
# Columns are scaled to norm sqrt(n), where the penalty scales of the cone
# programs (lambda sum |b_j| ||X_j|| / sqrt(n)) and of coordinate descent
# coincide (cd_sqR_Lasso: lambda sum |b_j|; its column-wise form in srL_B:
# lambda / sqrt(n) sum |b_j|, so srL_B(cd) is given lambda sqrt(n)).
# Penalty: lambda = 1.1 qnorm(1 - 0.05 / (2 p)).  Figures are printed as
# they are measured; on a shared machine the times are noisy.
suppressMessages(library(prexa))
here <- grep("^--file=", commandArgs(FALSE), value = TRUE)
source(file.path(if (length(here)) dirname(sub("^--file=", "", here[[1]])) else "bench", "peers.R"))

args <- commandArgs(trailingOnly = TRUE)
parts <- if (length(args)) args else c("fit", "srl", "socp")

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

# Columns of norm sqrt(n).
standardise <- function(X) sweep(X, 2, sqrt(colSums(X^2) / nrow(X)), "/")

penalty_level <- function(p) 1.1 * qnorm(1 - 0.05 / (2 * p))

simulate_fit <- function(n, p, seed = 1) {
  set.seed(seed)
  X <- standardise(matrix(rnorm(n * p), n, p))
  y <- drop(X[, 1:3] %*% c(3, -2, 1.5)) + rnorm(n)
  list(X = X, y = y, lambda = penalty_level(p))
}

sqrt_lasso_objective <- function(X, y, b, lambda)
  sqrt(sum((y - X %*% b)^2)) + lambda * sum(abs(b))

# sum over columns j of ||X B_j|| + lambda sum_{k != j} |B_kj|
column_objective <- function(X, B, lambda)
  sum(sqrt(colSums((X %*% B)^2))) + lambda * (sum(abs(B)) - sum(abs(diag(B))))

if ("fit" %in% parts) {
  cat("Single fit: scs_sqR_Lasso against the coordinate-descent optimum\n")
  cat(sprintf("%5s %6s %9s %7s %11s %9s %9s %9s\n", "n", "p", "seconds", "status",
              "rel. gap", "nonzero", ">1e-6max", "cd sec"))
  for (np in list(c(100, 375), c(100, 1500), c(100, 3000), c(400, 1000))) {
    d <- simulate_fit(np[1], np[2])
    cd_sec <- elapsed(cd <- cd_sqR_Lasso(d$X, d$y, d$lambda))
    sec <- min(replicate(7, elapsed(scs_sqR_Lasso(d$X, d$y, d$lambda))))
    fit <- scs_sqR_Lasso(d$X, d$y, d$lambda)  # deterministic: the timed result
    best <- sqrt_lasso_objective(d$X, d$y, cd$beta, d$lambda)
    gap <- sqrt_lasso_objective(d$X, d$y, fit$beta, d$lambda) / best - 1
    big <- abs(fit$beta) > 1e-6 * max(abs(fit$beta))
    cat(sprintf("%5d %6d %9.3f %7d %11.2e %9d %9d %9.3f\n", np[1], np[2], sec,
                fit$status, gap, sum(fit$beta != 0), sum(big), cd_sec))
    if (cd$status != 0L) cat("   (coordinate descent did not report convergence)\n")
  }
  cat("\n")
}

if ("srl" %in% parts) {
  threads <- unique(c(1L, parallel::detectCores()))
  n <- 200
  cat("srL_B: cone program against coordinate descent, n = 200\n")
  cat(sprintf("%5s %8s %10s %10s %9s %16s %16s %10s\n", "d", "threads", "scs sec",
              "cd sec", "ratio", "scs objective", "cd objective", "rel. diff"))
  for (d in c(200, 500)) {
    set.seed(d)
    X <- matrix(rnorm(n * d), n, d)
    X <- standardise(X + 0.5 * X[, c(2:d, 1)])   # some dependence between neighbours
    lambda <- penalty_level(d)
    for (th in threads) {
      scs_sec <- elapsed(cone <- srL_B(X, NULL, lambda, solver = "scs", threads = th))
      cd_sec <- elapsed(cd <- srL_B(X, NULL, lambda * sqrt(n), solver = "cd", threads = th))
      obj_scs <- column_objective(X, cone$B, lambda)
      obj_cd <- column_objective(X, cd$B, lambda)
      cat(sprintf("%5d %8d %10.3f %10.3f %9.1f %16.8g %16.8g %10.2e\n", d, th, scs_sec,
                  cd_sec, scs_sec / cd_sec, obj_scs, obj_cd, obj_scs / obj_cd - 1))
      if (cone$status != 0L || cd$status != 0L)
        cat(sprintf("   status: scs %d, cd %d\n", cone$status, cd$status))
    }
  }
  cat("\n")
}

if ("socp" %in% parts) {
  cat("scs_SOCP_solve against scs::scs on a 200 x 40 square-root Lasso cone program\n")
  if (!use_peers("scs", "the part is skipped")) {
    cat("   skipped: the scs package could not be installed\n")
  } else {
    set.seed(3)
    n <- 200; p <- 40
    X <- standardise(matrix(rnorm(n * p), n, p))
    y <- drop(X[, 1:3] %*% c(3, -2, 1.5)) + rnorm(n)
    pr <- prexa:::sqrt_lasso_program(X, y / sqrt(sum(y^2)), penalty_level(p))
    nnz <- pr$Ap[length(pr$Ap)]
    m <- length(pr$b)
    A <- Matrix::sparseMatrix(i = pr$Ai[seq_len(nnz)] + 1L, p = pr$Ap,
                              x = pr$Ax[seq_len(nnz)], dims = c(m, length(pr$c)))
    cone <- list(f = pr$f, l = pr$l, q = pr$q)
    cat(sprintf("   %d variables, %d rows, %d stored entries; scs %s\n",
                length(pr$c), m, nnz, as.character(utils::packageVersion("scs"))))
    reps <- 300
    cat(sprintf("%8s %14s %12s %7s %16s %12s %12s\n", "eps", "routine", "sec per run",
                "status", "objective", "max |dx|", "time ratio"))
    for (eps in c(1e-3, 1e-5)) {
      ours <- function() scs_SOCP_solve(A, pr$b, pr$c, cone, eps = eps, verbose = 0L,
                                        normalize = 1L, scale = 5, rho_x = 1e-3,
                                        alpha = 1.8, max_iters = 100000L)
      control <- scs::scs_control(eps_abs = eps / sqrt(m), eps_rel = eps / sqrt(m),
                                  verbose = FALSE, normalize = TRUE, scale = 5,
                                  rho_x = 1e-3, alpha = 1.8, max_iters = 100000L)
      theirs <- function() scs::scs(A = A, b = pr$b, obj = pr$c,
                                    cone = list(z = cone$f, l = cone$l, q = cone$q),
                                    control = control)
      r_ours <- ours()
      r_theirs <- theirs()
      # single runs in pairs, the order swapped from pair to pair, so that
      # neither routine always runs first or in a slower phase of a shared
      # machine; the mean of many runs averages out the clock's resolution
      times <- vapply(seq_len(reps), function(k) {
        if (k %% 2 == 1) c(elapsed(ours()), elapsed(theirs())) else
          rev(c(elapsed(theirs()), elapsed(ours())))
      }, numeric(2))
      t_ours <- mean(times[1, ])
      t_theirs <- mean(times[2, ])
      dx <- max(abs(r_ours$x - r_theirs$x))
      cat(sprintf("%8.0e %14s %12.4f %7d %16.10f %12.2e %12.2f\n", eps, "scs_SOCP_solve",
                  t_ours, r_ours$status, sum(pr$c * r_ours$x), dx, t_ours / t_theirs))
      cat(sprintf("%8.0e %14s %12.4f %7s %16.10f\n", eps, "scs::scs", t_theirs,
                  r_theirs$info$status, sum(pr$c * r_theirs$x)))
    }
  }
  cat("\n")
}
