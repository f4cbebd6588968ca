# robust_graph keeps B and its path as dgCMatrix objects and derives the
# graph, the residual norms and the selection refits from their nonzeros.
# Each sparse computation is checked against the dense formula it replaces.

# A sparse coefficient matrix in the layout of srL_B: 1 on the diagonal and
# `per_column` random nonzeros off it in each column.
random_B <- function(p, per_column, seed) {
  set.seed(seed)
  B <- diag(p)
  for (j in seq_len(p)) B[sample(setdiff(seq_len(p), j), per_column), j] <- rnorm(per_column)
  B
}

dense_adjacency <- function(B, rule) {
  nz <- B != 0 & row(B) != col(B)
  if (rule == "and") nz & t(nz) else nz | t(nz)
}

test_that("edges, their weights and the support sizes come from the nonzeros as from dense B", {
  cases <- list(
    three_per_column = random_B(40, 3, 1),
    dense_ish = random_B(12, 8, 2),
    no_edges = diag(7),
    symmetric = { B <- random_B(20, 2, 3); B[B != 0] <- 1; (B + t(B)) / 2 },
    zero_diagonal = { B <- random_B(15, 2, 4); diag(B) <- 0; B })
  for (name in names(cases)) {
    B <- cases[[name]]
    S <- prexa:::as_dgc(B, "B")
    for (rule in c("and", "or")) {
      A <- dense_adjacency(B, rule)
      expect_identical(prexa:::adjacency_of(S, rule), A, info = paste(name, rule))
      expect_equal(prexa:::count_edges(S, rule), sum(A) / 2, info = paste(name, rule))
      e <- prexa:::edge_pairs(S, rule)
      truth <- which(A & upper.tri(A), arr.ind = TRUE)
      truth <- truth[order(truth[, 1], truth[, 2]), , drop = FALSE]
      expect_equal(unname(e$pairs), unname(truth) + 0, info = paste(name, rule))
      expect_equal(unname(e$weight), (abs(B[truth]) + abs(B[truth[, 2:1, drop = FALSE]])) / 2,
                   info = paste(name, rule))
    }
    expect_equal(prexa:::column_degrees(S), colSums(B != 0 & row(B) != col(B)), info = name)
  }
  # a stored zero is no coefficient, seen from either end of its pair
  S <- prexa:::as_dgc(random_B(10, 3, 6), "B")
  off <- which(S@i + 1L != rep(seq_len(10), diff(S@p)))
  S@x[off[c(1, 7, 10)]] <- 0  # B[2, 1] among them, B[1, 2] kept
  B <- as.matrix(S)
  for (rule in c("and", "or"))
    expect_equal(prexa:::count_edges(S, rule), sum(dense_adjacency(B, rule)) / 2, info = rule)
  expect_equal(prexa:::column_degrees(S), colSums(B != 0 & row(B) != col(B)))
})

test_that("small coefficients are dropped off the diagonal only", {
  B <- random_B(10, 4, 5) * 1e-3
  diag(B) <- c(1, 1e-5, rep(1, 8))
  dense <- B
  dense[abs(dense) <= 1e-3 & row(dense) != col(dense)] <- 0
  S <- prexa:::drop_small(prexa:::as_dgc(B, "B"), 1e-3)
  expect_s4_class(S, "dgCMatrix")
  expect_equal(as.matrix(S), dense)
  expect_false(any(S@x == 0))
})

test_that("the selection refits give lm.fit's residual sums of squares, NA where they cannot be scored", {
  set.seed(6)
  m <- 30
  p <- 9
  Z <- matrix(rnorm(m * p), m, p)
  Z[, 9] <- Z[, 8]                       # a support holding both is singular
  B <- diag(p)
  B[2, 1] <- 0.3                          # one coefficient: the closed form
  B[c(1, 3, 4), 2] <- -0.2                # several: the QR
  B[, 5] <- c(rep(0.1, 4), 1, rep(0.1, 3), 0) # 7 coefficients: still scorable
  B[c(8, 9), 6] <- 0.5                    # singular
  B[setdiff(1:7, 7), 7] <- 0              # column 7 and 8 empty: the sum of squares
  rss <- prexa:::refit_rss(Z, prexa:::as_dgc(B, "B"))
  by_lm <- vapply(seq_len(p), function(j) {
    S <- setdiff(which(B[, j] != 0), j)
    if (!length(S)) return(sum(Z[, j]^2))
    sum(lm.fit(Z[, S, drop = FALSE], Z[, j])$residuals^2)
  }, 0)
  expect_equal(rss[-6], by_lm[-6], tolerance = 1e-12)
  expect_true(is.na(rss[6]))
  # supports of m - 1 coefficients leave no residual degree of freedom
  wide <- matrix(rnorm(5 * 6), 5, 6)
  full <- matrix(1, 6, 6)
  full[, 2] <- c(1, 1, 0, 0, 0, 0)
  rss_wide <- prexa:::refit_rss(wide, prexa:::as_dgc(full, "B"))
  expect_true(all(is.na(rss_wide[-2])))
  expect_equal(rss_wide[2], sum(lm.fit(wide[, 1, drop = FALSE], wide[, 2])$residuals^2))
})

test_that("a fit stores B and its path sparse, and its norms and distances match dense B", {
  set.seed(7)
  n <- 40
  p <- 300
  W <- matrix(rnorm(n * p), n, p)
  X <- W + 0.5 * W[, c(2:p, 1)]
  X[1:3, ] <- X[1:3, ] + 6
  fit <- robust_graph(X, progress = FALSE)
  expect_s4_class(fit$B, "dgCMatrix")
  expect_true(all(vapply(fit$B_path, inherits, NA, "dgCMatrix")))
  expect_identical(fit$B, fit$B_path[[fit$selected]])
  # no dense p x p matrix is kept: 13 levels at least would take 13 * 8 p^2 bytes
  expect_lt(as.numeric(utils::object.size(fit)), 8 * p^2)
  # the residual norms of every level over the rows kept, from dense B
  kept <- setdiff(seq_len(n), fit$flagged)
  Z <- scale(fitted_cells(X, fit)[kept, ]) * sqrt(length(kept) / (length(kept) - 1))
  for (l in seq_along(fit$B_path))
    expect_equal(fit$t_path[, l], sqrt(colSums((Z %*% as.matrix(fit$B_path[[l]]))^2)),
                 tolerance = 1e-10, info = l)
  # the edge counts of the path table
  expect_equal(fit$path$edges_or, vapply(fit$B_path, function(B)
    sum(dense_adjacency(as.matrix(B), "or")) / 2, 0))
  # distances of the rows, as update_theta measures them, from dense B
  design <- list(Z = matrix(rnorm(n * p), n, p))
  f <- list(B = fit$B, weights = fit$weights)
  R <- design$Z %*% as.matrix(fit$B)
  expect_equal(prexa:::row_distances(design$Z, f),
               sqrt(rowSums((R / rep(fit$weights, each = n))^2)), tolerance = 1e-12)
})

test_that("the refits of large supports are the same in one process or several", {
  set.seed(8)
  Z <- matrix(rnorm(40 * 120), 40, 120)
  B <- random_B(120, 6, 9)
  S <- prexa:::as_dgc(B, "B")
  one <- prexa:::refit_rss(Z, S, threads = 1L)
  expect_identical(prexa:::refit_rss(Z, S, threads = test_threads(3L)), one)
  by_lm <- vapply(seq_len(120), function(j)
    sum(lm.fit(Z[, setdiff(which(B[, j] != 0), j)], Z[, j])$residuals^2), 0)
  expect_equal(one, by_lm, tolerance = 1e-12)
})
