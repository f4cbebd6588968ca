# The simulated graphs of the graph benchmarks (sourced by graph-recovery.R
# and graph-inference.R): Gaussian graphical models on chain, random (edge
# probability 3 / p) and hub (groups of 20 around one hub) graphs, or none
# ("null": independent columns), precision matrix
# v A + (|min eigenvalue of v A| + 0.2) I with v = 0.3, as correlations;
# clean, or with 5 % of the rows shifted by 5 to 10 standard deviations
# (random signs, every entry), or with 5 % of the rows replaced by t(1) draws.

graph_adjacency <- function(graph, p) {
  A <- matrix(FALSE, p, p)
  if (graph == "chain") {
    A[cbind(1:(p - 1), 2:p)] <- TRUE
  } else if (graph == "random") {
    A[upper.tri(A)] <- stats::runif(p * (p - 1) / 2) < 3 / p
  } else if (graph == "hub") {
    for (g in split(seq_len(p), ceiling(seq_len(p) / 20))) A[g[1], g[-1]] <- TRUE
  } else if (graph != "null") {
    stop("unknown graph: ", graph)
  }
  A | t(A)
}

simulate_graph <- function(graph, p, n, kind) {
  A <- graph_adjacency(graph, p)
  Omega <- 0.3 * A
  diag(Omega) <- abs(min(eigen(Omega, symmetric = TRUE, only.values = TRUE)$values)) + 0.2
  Sigma <- stats::cov2cor(solve(Omega))
  X <- matrix(stats::rnorm(n * p), n, p) %*% chol(Sigma)
  bad <- integer(0)
  if (kind != "clean") {
    bad <- sort(sample(n, round(0.05 * n)))
    k <- length(bad) * p
    X[bad, ] <- if (kind == "shifted")
      X[bad, ] + stats::runif(k, 5, 10) * sample(c(-1, 1), k, replace = TRUE) else
      matrix(stats::rt(k, df = 1), length(bad))
  }
  list(X = X, truth = A, bad = bad)
}

