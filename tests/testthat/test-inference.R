# Edge-level inference on robust_graph fits: the de-sparsified estimate
# against direct computations from residual vectors, the p-values' null
# distribution, the false-discovery edge sets, and the precision matrix on a
# support against closed forms.

# A Gaussian sample from the precision matrix of a graph (adjacency A,
# partial correlations of about `strength`), columns on unequal scales.
graph_sample <- function(A, n, strength = 0.3, scales = NULL) {
  p <- nrow(A)
  Omega <- strength * A
  diag(Omega) <- abs(min(eigen(Omega, symmetric = TRUE, only.values = TRUE)$values)) + 0.3
  X <- matrix(rnorm(n * p), n, p) %*% chol(solve(Omega))
  if (!is.null(scales)) X <- X * rep(scales, each = n)
  X
}

chain_adjacency <- function(p) {
  A <- matrix(0, p, p)
  A[cbind(1:(p - 1), 2:p)] <- 1
  A + t(A)
}

# The rows kept by a trim fit, centred and scaled to norm sqrt(m) on those
# rows, computed here from X alone.
kept_sample <- function(X, fit) {
  kept <- setdiff(seq_len(nrow(X)), fit$flagged)
  Xk <- X[kept, , drop = FALSE]
  Xc <- Xk - rep(colMeans(Xk), each = nrow(Xk))
  Xc / rep(sqrt(colMeans(Xc^2)), each = nrow(Xk))
}

# The de-sparsified entry j, k from the residual vectors r_j = Y B[, j]:
#   tau_j^2 = Y_j' r_j / m,
#   T_jk = B_jk / tau_k^2 + B_kj / tau_j^2 - r_j' r_k / (m tau_j^2 tau_k^2)
#          + d_j' d_k / m,
# the last term the shrinkage remainder, from the residuals s_j of the
# least-squares fits by lm.fit on the same supports:
#   d_j = r_j / tau_j^2 - s_j / (Y_j' s_j / m)   (zero when B is least squares).
direct_entry <- function(Y, B, j, k) {
  m <- nrow(Y)
  r_j <- drop(Y %*% B[, j])
  r_k <- drop(Y %*% B[, k])
  tau2_j <- sum(Y[, j] * r_j) / m
  tau2_k <- sum(Y[, k] * r_k) / m
  B_ls <- ols_B(Y, B != 0)
  s_j <- drop(Y %*% B_ls[, j])
  s_k <- drop(Y %*% B_ls[, k])
  d_j <- r_j / tau2_j - s_j / (sum(Y[, j] * s_j) / m)
  d_k <- r_k / tau2_k - s_k / (sum(Y[, k] * s_k) / m)
  B[j, k] / tau2_k + B[k, j] / tau2_j - sum(r_j * r_k) / (m * tau2_j * tau2_k) +
    sum(d_j * d_k) / m
}

# Least-squares node-wise coefficients on a support (column j regressed by
# lm.fit on the rows of `support[, j]`), in the sign convention of B.
ols_B <- function(Y, support) {
  p <- ncol(Y)
  B <- diag(p)
  for (j in seq_len(p)) {
    k <- which(support[, j] & seq_len(p) != j)
    if (length(k)) B[k, j] <- -stats::lm.fit(Y[, k, drop = FALSE], Y[, j])$coefficients
  }
  B
}

test_that("the de-sparsified estimate matches residual vectors of least-squares fits", {
  set.seed(11)
  p <- 7
  Y <- scale(graph_sample(chain_adjacency(p), 80))
  m <- nrow(Y)
  random <- matrix(runif(p * p) < 0.4, p, p)
  cases <- list(empty = matrix(FALSE, p, p), chain = chain_adjacency(p) == 1,
                random = random | t(random), asymmetric = random,
                complete = matrix(TRUE, p, p))
  for (name in names(cases)) {
    B <- ols_B(Y, cases[[name]])
    est <- prexa:::desparsified(Y, B, m)
    direct <- outer(seq_len(p), seq_len(p), Vectorize(function(j, k) direct_entry(Y, B, j, k)))
    expect_equal(est$T, direct, tolerance = 1e-10, info = name)
    # least squares: tau_j^2 is the residual variance
    expect_equal(est$tau2, colSums((Y %*% B)^2) / m, tolerance = 1e-10, info = name)
  }
  # on the complete support the node-wise fits invert S, and so does T
  B <- ols_B(Y, cases$complete)
  expect_equal(prexa:::desparsified(Y, B, m)$T, solve(crossprod(Y) / m),
               tolerance = 1e-10)
})

test_that("a sparse coefficient matrix gives the estimate of the dense one", {
  skip_if_not_installed("Matrix")
  set.seed(12)
  Y <- scale(graph_sample(chain_adjacency(9), 60))
  B <- ols_B(Y, chain_adjacency(9) == 1)
  dense <- prexa:::desparsified(Y, B, 60)
  sparse <- prexa:::desparsified(Y, Matrix::Matrix(B, sparse = TRUE), 60)
  expect_s4_class(Matrix::Matrix(B, sparse = TRUE), "dgCMatrix")
  expect_equal(sparse$T, dense$T, tolerance = 1e-14)
  expect_equal(sparse$p, dense$p, tolerance = 1e-14)
})

test_that("pvalues() come from the rows kept and the theory-driven fit", {
  set.seed(13)
  p <- 10
  n <- 150
  X <- graph_sample(chain_adjacency(p), n, scales = 1:p)
  bad <- c(5, 40, 77, 120)
  X[bad, ] <- X[bad, ] + 25
  fit <- robust_graph(X, lambda_factor = c(1.2, 0.8), winsorize = Inf, cells = FALSE, progress = FALSE)
  expect_setequal(fit$flagged, bad)
  Y <- kept_sample(X, fit)
  m <- nrow(Y)
  # the fit at the theory-driven level on those rows, by srL_B directly
  B0 <- srL_B(Y, lambda = fit$lambda_default * sqrt(m))$B
  expect_equal(unname(as.matrix(fit$inference$B)), B0, tolerance = 1e-10)
  U <- (Y %*% B0) / rep(colSums(Y * (Y %*% B0)) / m, each = m)  # r_j / tau_j^2
  tau2 <- colSums(Y * (Y %*% B0)) / m
  P <- pvalues(fit)
  expect_true(isSymmetric(P))
  expect_true(all(is.na(diag(P))))
  for (jk in list(c(1, 2), c(3, 9), c(10, 4))) {
    j <- jk[1]
    k <- jk[2]
    T_jk <- direct_entry(Y, B0, j, k)
    # the larger of the Gaussian variance and the empirical one
    gaussian <- 1 / (tau2[j] * tau2[k]) + T_jk^2
    empirical <- mean(U[, j]^2 * U[, k]^2)
    z <- sqrt(m) * T_jk / sqrt(max(gaussian, empirical))
    expect_equal(P[j, k], 2 * pt(-abs(z), m - 2), tolerance = 1e-10,
                 info = paste(jk, collapse = "-"))
  }
  # the path and its selection do not change them; the columns' units do not
  expect_equal(pvalues(robust_graph(X, lambda_factor = 1, winsorize = Inf, cells = FALSE, progress = FALSE)), P)
  expect_equal(pvalues(robust_graph(X * rep(p:1, each = n), lambda = 0.5, winsorize = Inf, cells = FALSE,
                                    progress = FALSE)),
               P, tolerance = 1e-8)
})

test_that("the sample of the inference is the data less Theta for the other refits", {
  set.seed(19)
  n <- 120
  X <- graph_sample(chain_adjacency(6), n, scales = c(1, 2, 5, 1, 3, 10))
  X[c(7, 70), ] <- X[c(7, 70), ] + 30
  for (refit in c("clean", "theta")) {
    fit <- robust_graph(X, refit = refit, lambda_factor = 1, winsorize = Inf, cells = FALSE, progress = FALSE)
    expect_true(all(c(7, 70) %in% fit$flagged), info = refit)
    # centred and scaled over all rows: of X - Theta (clean), of X (theta)
    base <- if (refit == "clean") X - fit$Theta else X
    center <- colMeans(base)
    scale <- sqrt(colMeans((base - rep(center, each = n))^2))
    Y <- (X - fit$Theta - rep(center, each = n)) / rep(scale, each = n)
    expect_equal(fit$inference$m, n, info = refit)
    expect_equal(unname(fit$inference$Y), unname(Y), tolerance = 1e-10,
                 info = refit)
    T_12 <- direct_entry(Y, as.matrix(fit$inference$B), 1, 2)
    expect_equal(precision(fit, type = "desparsified")[1, 2], T_12 / (scale[1] * scale[2]),
                 tolerance = 1e-10, info = refit)
  }
})

# Null p-values of a statistic over many independent samples (every pair
# null: independent columns on unequal scales, 5 % of the rows shifted far
# out), against the uniform distribution by the Kolmogorov-Smirnov distance.
null_pvalues <- function(reps, p, n, statistic) {
  unlist(lapply(seq_len(reps), function(r) {
    X <- matrix(rnorm(n * p), n, p) * rep(exp(rnorm(p)), each = n)
    bad <- sample(n, n / 20)
    X[bad, ] <- X[bad, ] + sample(c(-1, 1), length(bad) * p, TRUE) * runif(length(bad) * p, 6, 10)
    P <- statistic(X)
    P[upper.tri(P)]
  }))
}

test_that("p-values are uniform on null data with outlying rows, a little conservative; a biased statistic is not", {
  set.seed(14)
  reps <- 40
  p <- 20
  n <- 200
  # about 7600 pairs: the 0.1 % critical distance is 1.95 / sqrt(7600) = 0.022
  threshold <- 1.95 / sqrt(reps * p * (p - 1) / 2)
  robust <- null_pvalues(reps, p, n, function(X)
    pvalues(robust_graph(X, lambda_factor = 1, progress = FALSE)))
  expect_lt(ks.test(robust, "punif")$statistic, threshold)
  # the larger of two variances and Student's t: never anti-conservative
  for (alpha in c(0.05, 0.01, 0.002))
    expect_true(mean(robust < alpha) >= 0.5 * alpha && mean(robust < alpha) <= 1.1 * alpha,
                info = alpha)
  # the same statistic without the outlier loop, on the cells as they are:
  # the shifted rows bias it
  untrimmed <- null_pvalues(reps, p, n, function(X)
    pvalues(robust_graph(X, lambda_factor = 1, max_rounds = 0L, winsorize = Inf, cells = FALSE,
                         progress = FALSE)))
  expect_gt(ks.test(untrimmed, "punif")$statistic, threshold)
  # the node-wise Lasso estimate standardised without its de-sparsifying
  # correction: shrunk to 0, its p-values pile up at 1
  lasso <- null_pvalues(reps, p, n, function(X) {
    fit <- robust_graph(X, lambda_factor = 1, progress = FALSE)
    B <- as.matrix(fit$inference$B)
    tau2 <- colSums(fit$inference$Y * as.matrix(fit$inference$Y %*% B)) / fit$inference$m
    Theta <- B / rep(tau2, each = p)
    z <- sqrt(fit$inference$m) * (Theta + t(Theta)) / 2 / sqrt(outer(1 / tau2, 1 / tau2))
    2 * pnorm(-abs(z))
  })
  expect_gt(suppressWarnings(ks.test(lasso, "punif"))$statistic, threshold)  # ties at 1
})

test_that("pairs with a neighbour in common are free of the shrinkage bias", {
  set.seed(15)
  # two hubs of 19 neighbours each: 342 null pairs of neighbours of one hub,
  # whose regressions both shrink the hub's coefficient
  p <- 40
  hubs <- c(1, 21)
  A <- matrix(0, p, p)
  for (h in hubs) A[h, h + 1:19] <- 1
  A <- A + t(A)
  group <- ceiling(seq_len(p) / 20)
  spoke <- !(seq_len(p) %in% hubs)
  shared_hub <- outer(group, group, "==") & outer(spoke, spoke) & upper.tri(A)
  means <- replicate(30, {
    fit <- robust_graph(graph_sample(A, 200), lambda_factor = 1, progress = FALSE)
    z <- prexa:::fit_inference(fit)$z
    # the same estimate without the remainder's correction
    Y <- fit$inference$Y
    m <- fit$inference$m
    R <- Y %*% as.matrix(fit$inference$B)
    tau2 <- colSums(Y * R) / m
    Theta <- as.matrix(fit$inference$B) / rep(tau2, each = p)
    T_plain <- Theta + t(Theta) - crossprod(R) / m / outer(tau2, tau2)
    z_plain <- sqrt(m) * T_plain / sqrt(outer(1 / tau2, 1 / tau2) + T_plain^2)
    c(corrected = mean(z[shared_hub]), plain = mean(z_plain[shared_hub]))
  })
  # a mean of 0.4 standard errors on 342 pairs multiplies the rate of
  # |z| > 3.5 about twofold
  expect_lt(abs(mean(means["corrected", ])), 0.4)
  expect_gt(abs(mean(means["plain", ])), 0.4)
})

test_that("the false-discovery edge sets follow their definitions", {
  set.seed(15)
  p <- 30
  A <- chain_adjacency(p)
  X <- graph_sample(A, 250)
  fit <- robust_graph(X, lambda_factor = 1, progress = FALSE)
  P <- pvalues(fit)
  up <- upper.tri(P)
  for (q in c(0.05, 0.1, 0.3)) {
    E <- graph_edges(fit, fdr = q)
    expect_true(isSymmetric(E))
    expect_false(any(diag(E)))
    expect_equal(E[up], p.adjust(P[up], "BH") <= q, info = q)
  }
  # Liu's threshold by a scan of a fine grid of t for the smallest that qualifies
  z <- abs(prexa:::fit_inference(fit)$z[up])
  bound <- sqrt(4 * log(p) - 2 * log(log(p)))
  grid <- seq(0, bound, by = 1e-4)
  ratio <- p * (p - 1) * pnorm(grid, lower.tail = FALSE) /
    pmax(1, vapply(grid, function(t) sum(z >= t), 0))
  t_grid <- grid[which(ratio <= 0.1)[1]]
  expect_equal(graph_edges(fit, fdr = 0.1, fdr_method = "liu")[up], z >= t_grid)
  # nothing qualifies: the threshold is sqrt(4 log p)
  expect_equal(prexa:::liu_threshold(c(0.1, 0.5, 4), p = 50, q = 0.05), sqrt(4 * log(50)))
  listed <- graph_edges(fit, fdr = 0.1, type = "list")
  expect_equal(nrow(listed), sum(graph_edges(fit, fdr = 0.1)) / 2)
  expect_equal(listed$p_value, P[cbind(as.integer(listed$from), as.integer(listed$to))])
  expect_true(all(listed$p_value <= max(P[up][p.adjust(P[up], "BH") <= 0.1])))
  if (requireNamespace("Matrix", quietly = TRUE))
    expect_equal(unname(as.matrix(graph_edges(fit, fdr = 0.1, type = "sparse"))),
                 unname(graph_edges(fit, fdr = 0.1)))
  if (requireNamespace("igraph", quietly = TRUE)) {
    g <- graph_edges(fit, fdr = 0.1, type = "igraph")
    expect_equal(igraph::ecount(g), nrow(listed))
    expect_equal(sort(igraph::E(g)$partial_correlation), sort(listed$partial_correlation))
  }
  counts <- summary(fit)$fdr_edges
  expect_equal(unname(counts), c(sum(graph_edges(fit, fdr = 0.05)), sum(graph_edges(fit, fdr = 0.1))) / 2)
  expect_output(print(summary(fit)), "false-discovery rate 0.05 / 0.10")
})

test_that("the inference functions reject bad arguments by name", {
  set.seed(16)
  fit <- robust_graph(matrix(rnorm(200), 40, 5), lambda_factor = 1, progress = FALSE)
  for (bad in list(0, 1, -0.1, NA, "0.1", c(0.05, 0.1)))
    expect_error(graph_edges(fit, fdr = bad), "'fdr'")
  expect_error(graph_edges(fit, fdr = 0.1, fdr_method = "holm"), "'fdr_method'")
  expect_error(precision(fit, type = "glasso"), "'type'")
  expect_error(precision(fit, rule = "xor"), "'rule'")
  expect_error(precision(fit, level = 3), "'level'")
  damaged <- fit
  damaged$inference <- NULL
  expect_error(pvalues(damaged), "damaged robust_graph fit: 'inference'", fixed = TRUE)
  expect_error(precision(damaged), "damaged robust_graph fit: 'inference'", fixed = TRUE)
})

# ---- the precision matrix on a support ---------------------------------------

# The maximum-likelihood precision matrix of a decomposable graph whose
# cliques are its edges (a forest): the sum over the edges of their inverted
# 2 x 2 covariances, less (degree - 1) / S_vv at every vertex.
forest_precision <- function(S, A) {
  p <- nrow(S)
  K <- diag((1 - rowSums(A)) / diag(S), p)
  pairs <- which(A & upper.tri(A), arr.ind = TRUE)
  for (r in seq_len(nrow(pairs))) {
    e <- pairs[r, ]
    K[e, e] <- K[e, e] + solve(S[e, e])
  }
  K
}

test_that("the precision matrix on a support is the maximum-likelihood one", {
  set.seed(17)
  p <- 8
  S <- cov(graph_sample(chain_adjacency(p), 60))
  star <- matrix(FALSE, p, p)
  star[1, 2:4] <- star[2, 5:6] <- star[6, 7:8] <- TRUE  # a tree with branches
  forests <- list(chain = chain_adjacency(p) == 1, tree = star | t(star),
                  forest = (chain_adjacency(p) == 1) & !(row(S) == 4 & col(S) == 5) &
                    !(row(S) == 5 & col(S) == 4),
                  empty = matrix(FALSE, p, p))
  for (name in names(forests)) {
    Omega <- prexa:::precision_on_support(S, forests[[name]])
    expect_equal(Omega, forest_precision(S, forests[[name]]), tolerance = 1e-8, info = name)
  }
  expect_equal(prexa:::precision_on_support(S, matrix(TRUE, p, p)), solve(S), tolerance = 1e-8)
  # a cycle is not decomposable: its covariance matches S on the diagonal and
  # the edges, and the precision is zero elsewhere
  cycle <- chain_adjacency(p) == 1
  cycle[1, p] <- cycle[p, 1] <- TRUE
  Omega <- prexa:::precision_on_support(S, cycle)
  W <- solve(Omega)
  on <- cycle | diag(p) == 1
  expect_equal(W[on], S[on], tolerance = 1e-7)
  expect_equal(Omega[!on], rep(0, sum(!on)))
  expect_true(all(eigen(Omega, only.values = TRUE)$values > 0))
})

test_that("precision() and partial_correlations() are on the caller's scale", {
  set.seed(18)
  p <- 8
  n <- 400
  X <- graph_sample(chain_adjacency(p), n, strength = 0.45, scales = 10^(0:7 / 2))
  X[c(3, 50), ] <- X[c(3, 50), ] - 40 * rep(10^(0:7 / 2), each = 2)
  fit <- robust_graph(X, lambda_factor = 1, winsorize = Inf, cells = FALSE, progress = FALSE)
  expect_true(all(c(3, 50) %in% fit$flagged))
  support <- graph_edges(fit)
  expect_equal(sum(support) / 2, p - 1)  # a tree on these data
  kept <- X[-fit$flagged, ]
  S <- crossprod(scale(kept, scale = FALSE)) / nrow(kept)
  Omega <- precision(fit)
  expect_equal(unname(Omega), forest_precision(S, support), tolerance = 1e-7)
  expect_true(isSymmetric(Omega))
  # partial correlations on a complete support: the correlations of the
  # residuals of both variables on all the others, by lm.fit
  complete <- robust_graph(X, lambda = 1e-8, winsorize = Inf, cells = FALSE, progress = FALSE)
  expect_equal(sum(graph_edges(complete)), p * (p - 1))
  rho <- partial_correlations(complete)
  Z <- cbind(1, kept)
  for (jk in list(c(1, 2), c(2, 7), c(8, 3))) {
    rest <- setdiff(seq_len(p), jk) + 1L
    r1 <- stats::lm.fit(Z[, c(1, rest)], kept[, jk[1]])$residuals
    r2 <- stats::lm.fit(Z[, c(1, rest)], kept[, jk[2]])$residuals
    expect_equal(rho[jk[1], jk[2]], cor(r1, r2), tolerance = 1e-7)
  }
  expect_equal(unname(diag(rho)), rep(1, p))
  # the de-sparsified estimate on request, from the standardised sample
  Y <- kept_sample(X, fit)
  s <- sqrt(colMeans(scale(kept, scale = FALSE)^2))
  T_std <- prexa:::desparsified(Y, fit$inference$B, nrow(Y))$T
  expect_equal(unname(precision(fit, type = "desparsified")), unname(T_std / outer(s, s)),
               tolerance = 1e-10)
})

test_that("the false-discovery edge list: column numbers, z of the partial correlation's sign", {
  set.seed(31)
  p <- 10
  Omega <- diag(p)
  # partial correlations of both signs: -Omega_jk / sqrt(Omega_jj Omega_kk)
  Omega[cbind(1:4, 2:5)] <- Omega[cbind(2:5, 1:4)] <- c(0.45, -0.45, 0.45, -0.45)
  X <- matrix(rnorm(300 * p), 300, p) %*% chol(solve(Omega))
  fit <- robust_graph(X, lambda_factor = 1, progress = FALSE)
  listed <- graph_edges(fit, fdr = 0.1, type = "list")
  expect_named(listed, c("from", "to", "from_name", "to_name", "partial_correlation", "z",
                         "p_value"))
  expect_type(listed$from, "integer")
  expect_true(all(listed$from < listed$to))
  expect_equal(listed$from_name, as.character(listed$from))
  at <- cbind(listed$from, listed$to)
  rho <- partial_correlations(fit, type = "desparsified")
  expect_equal(listed$partial_correlation, rho[at])
  expect_equal(listed$p_value, pvalues(fit)[at])
  # both signs are among the edges, each z with its partial correlation's sign
  expect_true(any(listed$partial_correlation > 0) && any(listed$partial_correlation < 0))
  expect_equal(sign(listed$z), sign(listed$partial_correlation))
  expect_equal(listed$p_value, 2 * pt(-abs(listed$z), df = fit$inference$m - 2))
  # the true edges' signs are recovered
  truth <- -Omega[at] != 0
  expect_equal(sign(listed$z[truth]), sign(-Omega[at][truth]))
  if (requireNamespace("igraph", quietly = TRUE)) {
    g <- graph_edges(fit, fdr = 0.1, type = "igraph")
    ends <- igraph::ends(g, igraph::E(g))
    row <- match(paste(ends[, 1], ends[, 2]), paste(listed$from_name, listed$to_name))
    expect_equal(igraph::E(g)$z, listed$z[row])
    expect_equal(igraph::E(g)$partial_correlation, listed$partial_correlation[row])
    expect_null(igraph::E(g)$weight)
  }
})

# ---- the pairs in tiles, the streamed edge sets, the sparse forms ------------

# The dense statistics written out from the residuals of lm.fit: U, the
# regressions' residuals over tau_j^2; V, U less the least-squares residuals
# over their own scale; T, the larger variance, z.
direct_statistics <- function(Y, B) {
  m <- nrow(Y)
  R <- Y %*% B
  tau2 <- colSums(Y * R) / m
  U <- R / rep(tau2, each = m)
  S_ls <- Y %*% ols_B(Y, B != 0)
  V <- U - S_ls / rep(colSums(S_ls^2) / m, each = m)
  Theta <- B / rep(tau2, each = ncol(Y))
  T_hat <- Theta + t(Theta) - crossprod(U) / m + crossprod(V) / m
  sigma2 <- pmax(outer(1 / tau2, 1 / tau2) + T_hat^2, crossprod(U^2) / m)
  z <- sqrt(m) * T_hat / sqrt(sigma2)
  diag(z) <- NA
  list(T = T_hat, z = z, p = 2 * pt(-abs(z), m - 2))
}

test_that("the statistics computed in tiles of any size are the direct ones", {
  set.seed(21)
  p <- 13
  Y <- scale(graph_sample(chain_adjacency(p), 90))
  random <- matrix(runif(p * p) < 0.3, p, p)
  B <- ols_B(Y, random | chain_adjacency(p) == 1)
  B[B != 0 & row(B) != col(B)] <- 0.8 * B[B != 0 & row(B) != col(B)]  # shrunk: V is not 0
  truth <- direct_statistics(Y, B)
  for (tile in c(1, 2, 5, 13, 512)) {
    old <- options(prexa.pair_tile = tile)
    est <- prexa:::desparsified(Y, B, nrow(Y))
    options(old)
    expect_equal(est$T, truth$T, tolerance = 1e-10, info = tile)
    expect_equal(est$z, truth$z, tolerance = 1e-10, info = tile)
    expect_equal(est$p, truth$p, tolerance = 1e-10, info = tile)
    expect_true(isSymmetric(est$T) && isSymmetric(est$z), info = tile)
  }
})

test_that("the streamed false-discovery sets are those of the dense p-values", {
  set.seed(22)
  old <- options(prexa.pair_tile = 7)
  on.exit(options(old))
  p <- 40
  fits <- list(chain = robust_graph(graph_sample(chain_adjacency(p), 200, strength = 0.4),
                                    lambda_factor = 1, progress = FALSE),
               null = robust_graph(matrix(rnorm(150 * p), 150, p), lambda_factor = 1,
                                   progress = FALSE))
  up <- upper.tri(diag(p))
  for (name in names(fits)) {
    fit <- fits[[name]]
    P <- pvalues(fit)
    z <- abs(prexa:::fit_inference(fit)$z[up])
    # kept: every pair in the first scan, a few (a second scan when many pass),
    # none above the largest statistic
    for (keep in c(1e6, 20, 0.01)) {
      options(prexa.pair_keep = keep)
      for (q in c(0.01, 0.1, 0.3)) {
        info <- sprintf("%s, keep %g, q %g", name, keep, q)
        E <- graph_edges(fit, fdr = q)
        expect_true(isSymmetric(E) && !any(diag(E)), info = info)
        expect_identical(E[up], p.adjust(P[up], "BH") <= q, info = info)
        expect_identical(graph_edges(fit, fdr = q, fdr_method = "liu")[up],
                         z >= prexa:::liu_threshold(z, p, q), info = info)
      }
      expect_equal(unname(summary(fit)$fdr_edges),
                   vapply(c(0.05, 0.1), function(q) sum(p.adjust(P[up], "BH") <= q), 0),
                   info = name)
    }
    options(prexa.pair_keep = NULL)
  }
  expect_gt(sum(graph_edges(fits$chain, fdr = 0.1)), 0)
  # forked workers for the tiles give the same bits as one process
  skip_on_os("windows")
  saved <- options(prexa.pair_keep = 20, prexa.threads = getOption("prexa.threads"))
  on.exit(options(saved), add = TRUE)
  forked <- function(threads) {
    options(prexa.threads = threads)
    list(graph_edges(fits$chain, fdr = 0.1, type = "list"), pvalues(fits$chain, below = 0.01),
         pvalues(fits$chain))
  }
  expect_identical(forked(test_threads(3L)), forked(1L))
})

test_that("pvalues(below = ) lists the pairs at or below the threshold", {
  set.seed(23)
  old <- options(prexa.pair_tile = 6)
  on.exit(options(old))
  p <- 25
  X <- graph_sample(chain_adjacency(p), 150)
  colnames(X) <- sprintf("g%02d", seq_len(p))
  fit <- robust_graph(X, lambda_factor = 1, progress = FALSE)
  P <- pvalues(fit)
  for (below in c(1e-6, 0.05, 1)) {
    listed <- pvalues(fit, below = below)
    expected <- which(upper.tri(P) & P <= below, arr.ind = TRUE)
    expected <- expected[order(expected[, 1], expected[, 2]), , drop = FALSE]
    expect_identical(listed$from, as.integer(expected[, 1]), info = below)
    expect_identical(listed$to_name, colnames(X)[expected[, 2]], info = below)
    expect_equal(listed$p_value, P[expected], tolerance = 1e-14, info = below)
  }
  expect_equal(nrow(pvalues(fit, below = 1)), p * (p - 1) / 2)
  expect_error(pvalues(fit, below = -1), "'below'")
  expect_error(pvalues(fit, below = "a"), "'below'")
})

test_that("the refit splits at cut vertices and gives the precision of the whole graph", {
  set.seed(24)
  p <- 16
  S <- cov(graph_sample(chain_adjacency(p), 80))
  # a 4-cycle and a triangle with a chord-free 5-cycle, joined by bridges,
  # a pendant tree and an isolated vertex (16)
  edges <- rbind(c(1, 2), c(2, 3), c(3, 4), c(1, 4),     # cycle
                 c(4, 5),                                  # bridge
                 c(5, 6), c(6, 7), c(5, 7),                # triangle
                 c(7, 8), c(8, 9), c(9, 10), c(10, 11), c(7, 11),  # 5-cycle at 7
                 c(11, 12), c(12, 13), c(12, 14), c(3, 15))  # trees
  support <- matrix(FALSE, p, p)
  support[edges] <- support[edges[, 2:1]] <- TRUE
  blocks <- prexa:::biconnected_blocks(edges, p)
  block_edges <- lapply(blocks, function(b) sort(b))
  expect_setequal(block_edges, list(1:4, 5L, 6:8, 9:13, 14L, 15L, 16L, 17L))
  Y <- scale(graph_sample(chain_adjacency(p), 80), scale = FALSE)
  m <- nrow(Y)
  S <- crossprod(Y) / m
  e <- prexa:::precision_by_blocks(Y, m, edges)
  Omega <- as.matrix(Matrix::sparseMatrix(i = e$i, j = e$j, x = e$x, dims = c(p, p),
                                          symmetric = TRUE))
  expect_equal(Omega, prexa:::precision_on_support(S, support), tolerance = 1e-8)
  expect_equal(Omega[!(support | diag(p) == 1)], rep(0, sum(!(support | diag(p) == 1))))
  if (requireNamespace("igraph", quietly = TRUE)) {
    g <- igraph::graph_from_edgelist(edges, directed = FALSE)
    expect_equal(length(blocks), igraph::biconnected_components(g)$no)
  }
})

test_that("precision() and partial_correlations() are sparse on the graph on request", {
  set.seed(25)
  p <- 12
  X <- graph_sample(chain_adjacency(p), 300, strength = 0.45, scales = 1:p)
  colnames(X) <- letters[seq_len(p)]
  fit <- robust_graph(X, lambda_factor = 1, progress = FALSE)
  for (rule in c("and", "or")) {
    graph <- graph_edges(fit, rule = rule) | diag(p) == 1
    for (type in c("refit", "desparsified")) {
      info <- paste(rule, type)
      dense <- precision(fit, type = type, rule = rule)
      sparse <- precision(fit, type = type, rule = rule, sparse = TRUE)
      expect_s4_class(sparse, "dsCMatrix")
      expect_identical(dimnames(sparse), list(colnames(X), colnames(X)))
      expect_equal(as.matrix(sparse)[graph], dense[graph], tolerance = 1e-12, info = info)
      expect_true(all(as.matrix(sparse)[!graph] == 0), info = info)
      rho <- partial_correlations(fit, type = type, rule = rule, sparse = TRUE)
      expect_equal(as.matrix(rho)[graph],
                   partial_correlations(fit, type = type, rule = rule)[graph],
                   tolerance = 1e-12, info = info)
    }
  }
  # the refit is zero off the graph in the dense form too
  expect_equal(as.matrix(precision(fit, sparse = TRUE)), precision(fit, sparse = FALSE))
  expect_error(precision(fit, sparse = NA), "'sparse'")
  expect_error(partial_correlations(fit, sparse = "yes"), "'sparse'")
})
