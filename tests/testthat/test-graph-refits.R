# What robust_graph() reads of its fits in native code from the nonzeros of
# B: the selection refits (against lm.fit), the reuse of a neighbouring
# level's refits, the residual norms and the row distances (against the
# dense formulas they replace, to the bit), and the change of B.

sparse_B <- function(B) prexa:::as_dgc(B, "B")

rss_by_lm <- function(Z, B) {
  vapply(seq_len(ncol(Z)), function(j) {
    S <- setdiff(which(B[, j] != 0), j)
    if (!length(S)) return(sum(Z[, j]^2))
    if (length(S) >= nrow(Z) - 1L) return(NA_real_)
    fit <- lm.fit(Z[, S, drop = FALSE], Z[, j])
    if (fit$rank < length(S)) NA_real_ else sum(fit$residuals^2)
  }, 0)
}

test_that("the refits give lm.fit's residual sums of squares on supports of every kind", {
  set.seed(11)
  m <- 25
  Z <- matrix(rnorm(m * 40), m, 40)
  Z[, 2] <- Z[, 1] + 1e-5 * rnorm(m)            # nearly collinear with column 1
  Z[, 4] <- Z[, 3]                              # exactly collinear with column 3
  Z[, 6] <- 0.5 * Z[, 7] - 2 * Z[, 8]           # exactly in the span of 7 and 8
  Z[, 5] <- 0.3 * Z[, 10] - 0.7 * Z[, 11] + 1e-5 * rnorm(m)   # and nearly in 10 and 11
  supports <- list(
    empty = integer(), one = 9, two = c(10, 11), large = 12:30,
    near_collinear = c(1, 2, 13),                 # Cholesky doubtful, QR full rank
    singular = c(3, 4),                           # rank short: NA
    exact_fit = c(7, 8),                          # response 6 in its span: RSS about 0
    near_exact_fit = c(10, 11),                   # RSS 1e-10 of the response's: the QR's
    m_minus_2 = 9:31,                             # the largest scorable support
    m_minus_1 = 9:32)                             # no residual degree of freedom: NA
  responses <- c(empty = 31, one = 32, two = 33, large = 34, near_collinear = 35,
                 singular = 36, exact_fit = 6, near_exact_fit = 5, m_minus_2 = 37,
                 m_minus_1 = 38)
  B <- diag(40)
  for (name in names(supports)) B[supports[[name]], responses[[name]]] <- rnorm(length(supports[[name]]))
  # column 39: an explicit zero stored in B is no coefficient
  S <- sparse_B(replace(B, cbind(31, 39), 1))
  S@x[S@i == 30 & rep(seq_len(40), diff(S@p)) == 39] <- 0
  rss <- prexa:::refit_rss(Z, S)
  truth <- rss_by_lm(Z, B)
  for (name in names(responses)) {
    j <- responses[[name]]
    if (is.na(truth[j])) expect_true(is.na(rss[j]), info = name)
    else if (name == "exact_fit") expect_lt(rss[j], 1e-24 * sum(Z[, j]^2))
    else expect_equal(rss[j], truth[j], tolerance = 1e-10, info = name)
  }
  expect_equal(rss[39], sum(Z[, 39]^2))
  others <- setdiff(seq_len(40), c(responses, 39))
  expect_equal(rss[others], truth[others], tolerance = 1e-12)
})

test_that("a level takes its neighbour's refit exactly where the support is the same", {
  set.seed(12)
  m <- 30
  p <- 300                                      # enough columns for a team of threads
  Z <- matrix(rnorm(m * p), m, p)
  B <- diag(p)
  for (j in seq_len(p)) B[sample(setdiff(seq_len(p), j), 1 + j %% 5), j] <- rnorm(1 + j %% 5)
  changed <- seq(1, p, by = 3)
  B_next <- B
  for (j in changed) {
    off <- setdiff(which(B[, j] != 0), j)
    B_next[off[1], j] <- 0                      # one coefficient leaves
    B_next[sample(setdiff(seq_len(p), c(j, off)), 1), j] <- 0.1   # another enters
  }
  resized <- 2                                  # same rows, other values: same support
  B_next[B_next[, resized] != 0 & seq_len(p) != resized, resized] <- 7
  unchanged <- setdiff(seq_len(p), changed)
  # a previous result that no refit could give shows which columns take it
  marked <- list(B = sparse_B(B), rss = rep(-1, p))
  rss <- prexa:::refit_rss(Z, sparse_B(B_next), previous = marked)
  expect_identical(rss[unchanged], rep(-1, length(unchanged)))
  expect_equal(rss[changed], rss_by_lm(Z, B_next)[changed], tolerance = 1e-12)
  # with the true previous results the sums are those of refits from scratch
  first <- prexa:::refit_rss(Z, sparse_B(B))
  scratch <- prexa:::refit_rss(Z, sparse_B(B_next))
  for (threads in unique(test_threads(c(1L, 4L)))) {
    expect_identical(prexa:::refit_rss(Z, sparse_B(B_next), threads,
                                       previous = list(B = sparse_B(B), rss = first)), scratch)
    expect_identical(prexa:::refit_rss(Z, sparse_B(B_next), threads), scratch)
  }
})

test_that("residual norms and row distances carry the bits of the dense formulas", {
  set.seed(13)
  n <- 40
  p <- 200
  Y <- matrix(rnorm(n * p), n, p)
  Theta <- matrix(0, n, p)
  Theta[1:3, ] <- rnorm(3 * p)
  B <- diag(p)
  for (j in seq_len(p)) B[sample(setdiff(seq_len(p), j), 3), j] <- rnorm(3)
  S <- sparse_B(B)
  w <- runif(p, 0.5, 2)
  for (Theta_y in list(NULL, Theta)) for (threads in unique(test_threads(c(1L, 4L)))) {
    d <- list(Y = Y, Theta_y = Theta_y)
    dense <- as.matrix(Y %*% S)
    if (!is.null(Theta_y)) dense <- dense - Theta_y
    expect_identical(prexa:::sparse_residual_norms(d, S, threads), sqrt(colSums(dense^2)))
    R <- Y %*% B
    if (!is.null(Theta_y)) R <- R - Theta_y
    expect_equal(prexa:::sparse_residual_norms(d, S, threads), sqrt(colSums(R^2)),
                 tolerance = 1e-14)
  }
  expect_identical(prexa:::row_distances(Y, list(B = S, weights = w)),
                   sqrt(rowSums((as.matrix(Y %*% S) / rep(w, each = n))^2)))
})

test_that("the largest change of B is max |B1 - B2| over all entries", {
  set.seed(14)
  base <- diag(8)
  base[cbind(c(2, 5, 7), c(1, 4, 6))] <- c(0.5, -2, 0.25)
  cases <- list(
    same = list(base, base),
    values_move = list(base, base * 1.5),
    one_enters = list(base, replace(base, cbind(3, 8), -4)),
    one_leaves = list(base, replace(base, cbind(5, 4), 0)),
    disjoint = list(diag(8), replace(diag(8), cbind(c(1, 2), c(2, 1)), c(3, -5))),
    diagonal_only = list(diag(8), diag(8)))
  for (name in names(cases)) {
    B1 <- cases[[name]][[1]]
    B2 <- cases[[name]][[2]]
    expect_identical(prexa:::largest_change(sparse_B(B1), sparse_B(B2)), max(abs(B1 - B2)),
                     info = name)
    expect_identical(prexa:::largest_change(sparse_B(B2), sparse_B(B1)), max(abs(B1 - B2)),
                     info = name)
  }
})

test_that("the refits take threads = 0 as the team rule's choice", {
  # (malformed coefficient matrices and thread counts: test-hostile.R)
  Z <- matrix(rnorm(20 * 5), 20, 5)
  S <- sparse_B(diag(5) + 0.1 * (abs(row(diag(5)) - col(diag(5))) == 1))
  expect_identical(prexa:::refit_rss(Z, S, 0L), prexa:::refit_rss(Z, S, 1L))
})
