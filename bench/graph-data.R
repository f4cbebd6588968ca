# The simulated graphs of the graph benches (sourced by graph-recovery.R,
# heavy-tails.R, graph-inference.R, path-stop.R and selection.R).
#
# Gaussian graphical models on chain, random (edge probability 3 / p) and hub
# (groups of 20 around one hub) graphs, precision matrix
# v A + (|min eigenvalue of v A| + 0.2) I with v = 0.3, as correlations.
# Kinds of rows: "clean"; "shifted", 5 % of the rows shifted by 5 to 10 sd
# (random signs, every entry); "plus8", 5 % of the rows shifted by +8 (every
# entry); "t1", 5 % replaced by t(1) draws; "t3" and "t5", multivariate t
# rows; "vol", Gaussian rows times exp(h_i), h a log-AR(1) volatility with
# persistence 0.98 and stationary sd 0.5.  The graph "null" gives independent
# Gaussian columns (with the rows of any kind).

graph_adjacency <- function(graph, p) {
  A <- matrix(FALSE, p, p)
  if (graph == "chain") {
    A[cbind(1:(p - 1), 2:p)] <- TRUE
  } else if (graph == "random") {
    A[upper.tri(A)] <- stats::runif(p * (p - 1) / 2) < 3 / p
  } else {
    for (g in split(seq_len(p), ceiling(seq_len(p) / 20))) A[g[1], g[-1]] <- TRUE
  }
  A | t(A)
}

# The precision matrix of the Gaussian graphical model on the adjacency
# matrix A, v A + (|min eigenvalue of v A| + 0.2) I, and its correlation
# matrix.
graph_precision <- function(A, v = 0.3) {
  Omega <- v * A
  diag(Omega) <- abs(min(eigen(Omega, symmetric = TRUE, only.values = TRUE)$values)) + 0.2
  Omega
}
graph_correlation <- function(A) stats::cov2cor(solve(graph_precision(A)))

# n Gaussian rows with correlation matrix Sigma.
gaussian_rows <- function(n, Sigma) {
  p <- ncol(Sigma)
  matrix(stats::rnorm(n * p), n, p) %*% chol(Sigma)
}

# The rows of X made of the kind `kind` (see above): list(X, bad), bad the
# rows contaminated ("shifted", "plus8", "t1"; integer(0) otherwise).
rows_of_kind <- function(X, kind) {
  n <- nrow(X)
  bad <- integer(0)
  if (kind %in% c("shifted", "plus8", "t1")) {
    bad <- sort(sample(n, round(0.05 * n)))
    k <- length(bad) * ncol(X)
    X[bad, ] <- switch(kind,
      shifted = X[bad, ] + stats::runif(k, 5, 10) * sample(c(-1, 1), k, replace = TRUE),
      plus8 = X[bad, ] + 8,
      t1 = matrix(stats::rt(k, df = 1), length(bad)))
  } else if (kind %in% c("t3", "t5")) {
    df <- if (kind == "t3") 3 else 5
    X <- X / sqrt(stats::rchisq(n, df) / df)
  } else if (kind == "vol") {
    h <- numeric(n)
    h[1] <- stats::rnorm(1, 0, 0.5)
    for (i in 2:n) h[i] <- 0.98 * h[i - 1] + stats::rnorm(1, 0, 0.5 * sqrt(1 - 0.98^2))
    X <- X * exp(h)
  }
  list(X = X, bad = bad)
}

simulate_graph <- function(graph, p, n, kind) {
  if (graph == "null") {
    A <- matrix(FALSE, p, p)
    X <- matrix(stats::rnorm(n * p), n, p)
  } else {
    A <- graph_adjacency(graph, p)
    X <- gaussian_rows(n, graph_correlation(A))
  }
  rows <- rows_of_kind(X, kind)
  list(X = rows$X, truth = A, bad = rows$bad)
}
