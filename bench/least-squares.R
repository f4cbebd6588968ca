# Least-squares routines against the base-R code a user would write instead.
#
#   Rscript bench/least-squares.R [p values ...]     (default: 100 200 500 1000)
#
# For n = 1000 and each p, on one data set (columns correlated along a sparse
# graph with about 5 neighbours per column, well conditioned), prints the
# elapsed time (best of `reps` runs) of
#   moderate_B(X)$B        against  O <- solve(crossprod(X)); sweep(O, 2, diag(O), "/")
#   largestLambda(X)       against  the same B, residuals X %*% B, scaled row sums
#   selective_OLS_B(X, S)  against  an lm.fit() loop over the supports (S = the graph)
# with the ratio prexa / base R, the largest difference between the two
# results relative to the largest entry, and for both the largest violation of
# the normal equations X_S'r = 0 relative to ||X||_F^2.  Column j of
# Omega / Omega_jj (Omega = (X'X)^{-1}) holds 1 at row j and the negated
# coefficients of regression j elsewhere: already the layout of B.
suppressMessages(library(prexa))

args <- commandArgs(trailingOnly = TRUE)
p_values <- if (length(args)) as.integer(args) else c(100L, 200L, 500L, 1000L)
n <- 1000L
reps <- 5L

best_time <- function(expr_fn) {
  times <- numeric(reps)
  for (r in seq_len(reps)) {
    t0 <- proc.time()[["elapsed"]]
    value <- expr_fn()
    times[r] <- proc.time()[["elapsed"]] - t0
  }
  list(value = value, seconds = min(times))
}

# Each column joined to the columns 1 and 2 places away and to the one half-way
# round: 5 neighbours.
sparse_graph <- function(p) {
  S <- matrix(FALSE, p, p)
  for (j in seq_len(p))
    for (d in c(1L, 2L, p %/% 2L)) {
      k <- (j - 1L + d) %% p + 1L
      if (k != j) S[k, j] <- S[j, k] <- TRUE
    }
  S
}

base_B <- function(X) {
  O <- solve(crossprod(X))
  sweep(O, 2, diag(O), "/")
}

base_lambda <- function(X) {
  R <- X %*% base_B(X)
  W <- sweep(R^2, 2, colSums(R^2), "/")
  sqrt(max(rowSums(W)))
}

lm_fit_B <- function(X, S) {
  p <- ncol(X)
  B <- diag(p)
  for (i in seq_len(p)) {
    on <- which(S[, i] & seq_len(p) != i)
    if (length(on)) B[on, i] <- -lm.fit(X[, on, drop = FALSE], X[, i])$coefficients
  }
  B
}

rel_diff <- function(a, b) max(abs(a - b)) / max(abs(b))

# largest |X_k' X B(:, j)| over the regressors k of each regression j
normal_eq <- function(X, B, S = NULL) {
  V <- crossprod(X, X %*% B)
  on <- if (is.null(S)) row(B) != col(B) else S & row(B) != col(B)
  max(abs(V[on])) / sum(X^2)
}

cat(sprintf("n = %d; best of %d runs; %s\n", n, reps,
            paste("BLAS:", extSoftVersion()[["BLAS"]])))
cat(sprintf("%5s  %-16s %9s %9s %7s %10s %11s %11s\n", "p", "routine", "prexa s",
            "base s", "ratio", "max diff", "prexa NE", "base NE"))
line <- function(p, what, a, b, diff, ne_a, ne_b)
  cat(sprintf("%5d  %-16s %9.3f %9.3f %7.2f %10.1e %11s %11s\n", p, what, a$seconds,
              b$seconds, a$seconds / b$seconds, diff,
              if (is.na(ne_a)) "-" else sprintf("%.1e", ne_a),
              if (is.na(ne_b)) "-" else sprintf("%.1e", ne_b)))

for (p in p_values) {
  set.seed(p)
  S <- sparse_graph(p)
  Z <- matrix(rnorm(n * p), n, p)
  X <- Z + 0.15 * Z %*% S     # correlation along the graph (mixing matrix well conditioned)
  storage.mode(S) <- "double"

  a <- best_time(function() moderate_B(X)$B)
  b <- best_time(function() base_B(X))
  line(p, "moderate_B", a, b, rel_diff(a$value, b$value), normal_eq(X, a$value),
       normal_eq(X, b$value))

  a <- best_time(function() largestLambda(X))
  b <- best_time(function() base_lambda(X))
  line(p, "largestLambda", a, b, abs(a$value - b$value) / b$value, NA, NA)

  a <- best_time(function() selective_OLS_B(X, S))
  b <- best_time(function() lm_fit_B(X, S))
  line(p, "selective_OLS_B", a, b, rel_diff(a$value, b$value),
       normal_eq(X, a$value, S != 0), normal_eq(X, b$value, S != 0))
}
