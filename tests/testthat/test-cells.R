# The cell stage of robust_graph(): single bad cells found by their own
# regressions and moved to the regressions' predictions.

# A Gaussian chain of p variables (partial correlations 0.45 / 1.45 off the
# diagonal of the precision matrix) with a share `rate` of its cells
# replaced by N(+-size, 1) draws.  Returns the data, the clean data, the
# precision matrix and the bad cells.
chain_with_cells <- function(n, p, rate, size = 10, seed = 1) {
  set.seed(seed)
  Omega <- diag(p)
  Omega[cbind(1:(p - 1), 2:p)] <- Omega[cbind(2:p, 1:(p - 1))] <- 0.45
  clean <- matrix(rnorm(n * p), n, p) %*% chol(solve(Omega))
  bad <- matrix(runif(n * p) < rate, n, p)
  X <- clean
  X[bad] <- rnorm(sum(bad), sample(c(-1, 1), sum(bad), TRUE) * size, 1)
  list(X = X, clean = clean, Omega = Omega, bad = bad,
       truth = Omega != 0 & row(Omega) != col(Omega))
}

edge_f1 <- function(A, truth) {
  up <- upper.tri(A)
  tp <- sum(A[up] & truth[up])
  2 * tp / (2 * tp + sum(A[up] & !truth[up]) + sum(!A[up] & truth[up]))
}

test_that("scattered gross cells are found, given their conditional means, and the graph kept", {
  d <- chain_with_cells(300, 40, rate = 0.1)
  # nearly every row holds a bad cell: no row rule can set them aside
  expect_gt(mean(rowSums(d$bad) > 0), 0.8)
  fit <- robust_graph(d$X, progress = FALSE)
  flags <- as.matrix(fit$cells)
  expect_gt(mean(flags[d$bad]), 0.97)
  # (their spread, estimated, is narrower than 20 robust sd: a few more
  # clean cells beyond 3 are taken for bad)
  expect_lt(mean(flags[!d$bad]), 0.005)
  expect_lte(length(fit$flagged), 3L)
  expect_gt(edge_f1(unname(graph_edges(fit, "and")), d$truth), 0.95)
  without <- robust_graph(d$X, cells = FALSE, progress = FALSE)
  expect_lt(edge_f1(unname(graph_edges(without, "and")), d$truth), 0.8)
  # the values given to the bad cells against the conditional means of the
  # clean values given the row's other clean cells: within about one
  # conditional standard deviation (1 / sqrt(Omega_jj) = 1)
  at <- cbind(fit$cell_values$row, fit$cell_values$column)
  bad_at <- at[d$bad[at], , drop = FALSE]
  conditional <- d$clean[bad_at] - (d$clean %*% d$Omega)[bad_at]
  expect_lt(sqrt(mean((fit$cell_values$value[d$bad[at]] - conditional)^2)), 1.3)
  # the cells left alone keep their (pulled) values
  W <- fitted_cells(d$X, fit)
  expect_equal(sum(W != winsorized(d$X)), sum(fit$cell_values$value != winsorized(d$X)[at]))
  out <- capture.output(print(fit))
  expect_match(out, sprintf("replaced by the predictions: %d, in %d rows", sum(flags),
                            sum(rowSums(flags) > 0)), all = FALSE, fixed = TRUE)
  expect_match(capture.output(print(summary(fit))), "replaced by the predictions", all = FALSE)
})

test_that("gross rows stay whole for the outlier loop among scattered bad cells", {
  d <- chain_with_cells(400, 30, rate = 0.02, seed = 2)
  shifted <- sort(sample(400, 20))
  X <- d$X
  X[shifted, ] <- X[shifted, ] + 8
  fit <- robust_graph(X, progress = FALSE)
  expect_true(all(shifted %in% fit$flagged))
  expect_lte(length(setdiff(fit$flagged, shifted)), 4L)
  # their cells are not among the bad cells
  expect_equal(sum(as.matrix(fit$cells)[shifted, ]), 0)
  expect_gt(mean(as.matrix(fit$cells)[-shifted, ][d$bad[-shifted, ]]), 0.95)
})

test_that("moderate bad cells are found by the spread their excess shows", {
  # cells of 4 sd among a tenth of bad ones: taken as spread over 20 robust
  # sd, fewer than one in ten was found
  d <- chain_with_cells(300, 40, rate = 0.1, size = 4)
  flags <- as.matrix(robust_graph(d$X, progress = FALSE)$cells)
  expect_gt(mean(flags[d$bad]), 0.35)
  expect_lt(mean(flags[!d$bad]), 0.01)
  # the share and the spread of the bad cells, from the count and the sum of
  # the scores beyond the threshold, against the mixture drawn: standard
  # normal scores and bad ones uniform on (-width, width)
  set.seed(5)
  cells <- 2e5
  cases <- data.frame(share = c(0.1, 0.05, 0.02), width = c(6, 10, 20))
  for (k in seq_len(nrow(cases))) {
    bad <- round(cases$share[k] * cells)
    V <- abs(c(rnorm(cells - bad), runif(bad, -cases$width[k], cases$width[k])))
    mix <- prexa:::bad_cell_mix(sum(V > 3), sum(V[V > 3]), cells, 3)
    expect_equal(mix$share, cases$share[k], tolerance = 0.05, info = k)
    expect_equal(mix$width, cases$width[k], tolerance = 0.03, info = k)
  }
  # with none, the normal scores' own excess leaves the share near 0
  V <- abs(rnorm(cells))
  expect_lt(prexa:::bad_cell_mix(sum(V > 3), sum(V[V > 3]), cells, 3)$share, 1e-3)
})

test_that("the cells' scores are those of their residuals on their rows' scales", {
  set.seed(6)
  for (p in c(25L, 26L)) {  # an odd and an even count per row median
    n <- 30L
    Z <- matrix(rnorm(n * p), n, p)
    cleaned <- Z
    moved <- sample(n * p, 40)
    cleaned[moved] <- cleaned[moved] + rnorm(40)
    R <- matrix(rnorm(n * p), n, p) * rep(c(rep(1, n - 5), 3:7), p)  # rows of large scale
    scale <- runif(p, 0.5, 2)
    spread <- runif(p, 0.5, 2)
    u <- R / rep(spread, each = n) + (Z - cleaned) / rep(scale * spread, each = n)
    row_scale <- apply(abs(u), 1, median) / qnorm(0.75)
    V <- u / pmax(1, row_scale)
    scores <- .Call("prexa_cell_scores", Z, cleaned, R, scale, spread, 2.5, qnorm(0.75),
                    PACKAGE = "prexa")
    expect_equal(scores$V, V, tolerance = 1e-14)
    expect_equal(scores$row_scale, row_scale, tolerance = 1e-15)
    expect_equal(scores$beyond, sum(abs(V) > 2.5))
    expect_equal(scores$beyond_sum, sum(abs(V)[abs(V) > 2.5]), tolerance = 1e-14)
  }
})

test_that("the cell scores answer an interrupt during the pass", {
  # about 0.1 s a call: only the check between the row blocks of the medians
  # turns the interrupt into this error
  setup <- "set.seed(1); Z <- matrix(rnorm(300 * 20000), 300); w <- rep(1, 20000)"
  expect_match(interrupt_child(
    "repeat .Call('prexa_cell_scores', Z, Z, Z, w, w, 3, 0.6744897501960817, PACKAGE = 'prexa')",
    setup), "the cell scores: interrupted by the user")
})

test_that("clean and heavy-tailed data keep nearly all their cells", {
  cases <- list(gaussian = function(X) X,
                t3_rows = function(X) X / sqrt(rchisq(nrow(X), 3) / 3))
  for (name in names(cases)) {
    d <- chain_with_cells(300, 50, rate = 0, seed = 3)
    X <- cases[[name]](d$X)
    fit <- robust_graph(X, progress = FALSE)
    expect_lt(mean(as.matrix(fit$cells)), 0.001, label = name)
    expect_gt(edge_f1(unname(graph_edges(fit, "and")), d$truth), 0.95, label = name)
  }
  expect_error(robust_graph(d$X, cells = "yes"), "'cells'")
})

test_that("skewed margins are mapped to normal scores, symmetric ones kept", {
  d <- chain_with_cells(300, 30, rate = 0, seed = 4)
  X <- d$X
  X[, 1:10] <- exp(2 * X[, 1:10])                  # lognormal
  X[, 11:15] <- stats::qexp(stats::pnorm(X[, 11:15]))  # exponential
  fit <- robust_graph(X, progress = FALSE)
  expect_equal(unname(fit$margins[1:15]), rep(1, 15))
  expect_equal(unname(fit$margins[16:30]), rep(0, 15))
  # the graph is that of the Gaussian copula, found as from the Gaussian data
  found <- edge_f1(unname(graph_edges(fit, "and")), d$truth)
  gaussian <- robust_graph(d$X, progress = FALSE)
  expect_gte(found, edge_f1(unname(graph_edges(gaussian, "and")), d$truth) - 0.02)
  asis <- robust_graph(X, margins = "asis", progress = FALSE)
  expect_equal(unname(asis$margins), rep(0, 30))
  expect_lt(edge_f1(unname(graph_edges(asis, "and")), d$truth), found)
  # the skewness the weights come from, against quantile()
  skew <- apply(X, 2, function(x) {
    q <- quantile(x, c(0.1, 0.5, 0.9), names = FALSE)
    (q[3] + q[1] - 2 * q[2]) / (q[3] - q[1])
  })
  expect_equal(.Call("prexa_column_skewness", X, PACKAGE = "prexa"), skew, tolerance = 1e-12)
  # normal scores keep each column's median and robust spread, and its order
  mapped <- prexa:::map_margins(X, prexa:::robust_columns(X), "normal")
  expect_equal(apply(mapped$X, 2, median), apply(X, 2, median), tolerance = 1e-12)
  expect_true(all(vapply(1:30, function(j) cor(mapped$X[, j], X[, j], method = "kendall"), 0) == 1))
  expect_error(robust_graph(X, margins = "log"), "'margins'")
})
