# update_theta: weighted group shrinkage of the rows of X B.

# Shrinkage parameter of a shrunk entry, recovered from
# Theta_ij = R_ij mu / (q_j + mu).
implied_mu <- function(R, Theta, q) q * Theta / (R - Theta)

# Entry-wise check against an exact answer.  Stopping once the root's equation
# holds to within tol = 1e-6 moves each entry by at most about
# |R_ij| tol / 2 times the ratio of the largest to the smallest denominator
# (1 with equal weights).
expect_shrunk <- function(Theta, expected, R, ratio = 1) {
  excess <- abs(Theta - expected) - 1e-6 * ratio * abs(R)
  expect_true(all(excess <= 0), info = sprintf("largest excess %g", max(excess)))
}

# Unit-diagonal coefficient matrix in the package's layout.
random_B <- function(p) {
  B <- matrix(rnorm(p * p, sd = 0.3), p, p)
  diag(B) <- 1
  B
}

test_that("worked Newton roots come out (B = identity)", {
  cases <- list(
    list(r = 3, weights = 1, lambda = 1, mu = 2),
    list(r = 3, weights = 2, lambda = 0.5, mu = 2),
    list(r = c(3, 4), weights = c(1, 1), lambda = 1, mu = 4),
    list(r = c(3, 4), weights = c(4, 4), lambda = 0.25, mu = 4)
  )
  for (cs in cases) {
    p <- length(cs$r)
    Theta <- native(update_theta(matrix(cs$r, 1), diag(p), cs$weights, cs$lambda))
    mu <- implied_mu(cs$r, drop(Theta), cs$weights * cs$lambda)
    expect_equal(mu, rep(cs$mu, p), tolerance = 1e-6, info = deparse(cs))
    expect_equal(drop(Theta), cs$r * cs$mu / (cs$weights * cs$lambda + cs$mu),
                 tolerance = 1e-6, info = deparse(cs))
  }
})

test_that("p = 1 is soft-thresholding", {
  set.seed(11)
  x <- c(rnorm(25, sd = 3), 1e50, -1e-3, 2.5, -2.5)
  X <- matrix(x)
  w <- 1.25
  lambda <- 2
  for (b in c(1, -0.5)) {
    R <- x * b
    Theta <- native(update_theta(X, matrix(b), w, lambda))
    expect_shrunk(drop(Theta), sign(R) * pmax(abs(R) - lambda * w, 0), R)
    expect_true(all(Theta[abs(R) <= lambda * w] == 0))
  }
})

test_that("equal weights give group soft-thresholding of the rows of X B", {
  set.seed(12)
  n <- 40; p <- 5
  X <- matrix(rnorm(n * p), n, p)
  B <- random_B(p)
  R <- X %*% B
  w <- 0.7
  norms <- sqrt(rowSums(R^2))
  lambda <- median(norms) / w
  Theta <- native(update_theta(X, B, rep(w, p), lambda))
  inside <- norms <= lambda * w
  expect_true(any(inside) && any(!inside))
  expected <- R * pmax(0, 1 - lambda * w / norms)
  expect_shrunk(Theta, expected, R)
  expect_true(all(Theta[inside, ] == 0))
})

test_that("rows on the ellipsoid, zero rows and (raw .Call) NaN rows stay zero", {
  # row 1: (3/2)^2 + (4/2)^2 = 6.25 = lambda^2 exactly; row 3 is shrunk
  X <- rbind(c(3, 4), c(0, 0), c(30, 40), c(NaN, 1), matrix(0, 8, 2))
  Theta <- native(.Call("update_theta", X, diag(2), c(2, 2), 2.5, PACKAGE = "prexa"))
  expect_equal(Theta[-3, ], matrix(0, nrow(X) - 1, 2))
  expect_equal(Theta[3, ], c(30, 40) * (1 - 5 / 50), tolerance = 1e-6)
  expect_equal(native(update_theta(X[-4, ], diag(2), c(2, 2), 2.5)), Theta[-4, ], tolerance = 1e-13)
  # p = 1 on the boundary: |x| = lambda w
  expect_identical(update_theta(matrix(c(2, -2, rep(0, 18))), matrix(1), 1, 2),
                   matrix(0, 20, 1))
})

test_that("unequal weights solve the defining equation of the root", {
  set.seed(13)
  n <- 30; p <- 4
  X <- matrix(rnorm(n * p, sd = 2), n, p)
  B <- random_B(p)
  w <- c(0.5, 1, 2, 3.5)
  lambda <- 2
  R <- X %*% B
  q <- lambda * w
  Theta <- native(update_theta(X, B, w, lambda))
  shrunk <- 0
  for (i in seq_len(n)) {
    if (sum((R[i, ] / q)^2) <= 1) {
      expect_equal(Theta[i, ], rep(0, p))
      next
    }
    shrunk <- shrunk + 1
    f <- function(mu) sum((R[i, ] / (q + mu))^2) - 1
    mu <- uniroot(f, c(0, sqrt(sum(R[i, ]^2))), tol = 1e-13)$root
    expect_shrunk(Theta[i, ], R[i, ] * mu / (q + mu), R[i, ], max(q) / min(q))
    mu_hat <- implied_mu(R[i, ], Theta[i, ], q)
    expect_equal(mu_hat, rep(mu_hat[1], p), tolerance = 1e-12)
    expect_lt(abs(f(mu_hat[1])), 1e-6)
  }
  expect_gt(shrunk, 0)
  expect_lt(shrunk, n)
})

test_that("the result is a bare n x p double matrix and arguments are untouched", {
  set.seed(14)
  n <- 12; p <- 3
  X <- matrix(rnorm(n * p, sd = 3), n, p, dimnames = list(NULL, c("a", "b", "c")))
  B <- random_B(p)
  w <- c(1, 2, 0.5)
  lambda <- 0.5
  X0 <- X + 0; B0 <- B + 0; w0 <- w + 0; lambda0 <- lambda + 0
  Theta <- native(update_theta(X, B, w, lambda))
  expect_type(Theta, "double")
  expect_identical(attributes(Theta), list(dim = c(12L, 3L)))
  Theta2 <- native(.Call("update_theta", X, B, w, lambda, PACKAGE = "prexa"))
  expect_identical(Theta2, Theta)
  expect_identical(X, X0)
  expect_identical(B, B0)
  expect_identical(w, w0)
  expect_identical(lambda, lambda0)
  # integer and logical inputs are converted
  Xi <- matrix(c(5L, 0L, -7L, 1L, 9L, 2L), 3, 2)
  expect_equal(update_theta(Xi, diag(2) == 1, c(1L, 1L), 1L),
               update_theta(Xi + 0, diag(2), c(1, 1), 1))
})

test_that("bad input through the R function gives clear errors", {
  X <- matrix(rnorm(20), 10, 2)
  B <- diag(2)
  w <- c(1, 1)
  cases <- list(
    list(quote(update_theta(1:20, B, w, 1)), "'X' must be a numeric matrix"),
    list(quote(update_theta(replace(X, 3, NaN), B, w, 1)), "'X' must not contain NA, NaN or infinite"),
    list(quote(update_theta(replace(X, 3, NA), B, w, 1)), "'X' must not contain NA, NaN or infinite"),
    list(quote(update_theta(replace(X, 3, -Inf), B, w, 1)), "'X' must not contain NA, NaN or infinite"),
    list(quote(update_theta(X, replace(B, 2, Inf), w, 1)), "'B' must not contain NA, NaN or infinite"),
    list(quote(update_theta(X, replace(B, 2, NA), w, 1)), "'B' must not contain NA, NaN or infinite"),
    list(quote(update_theta(matrix("a", 2, 2), B, w, 1)), "'X' must be a numeric matrix"),
    list(quote(update_theta(X[0, ], B, w, 1)), "'X' must have at least 1 row"),
    list(quote(update_theta(X[, 0], B, w, 1)), "'X' must have at least one column"),
    list(quote(update_theta(X, diag(3), w, 1)), "'B' must be a 2 x 2 matrix"),
    list(quote(update_theta(X, c(1, 0, 0, 1), w, 1)), "'B' must be a numeric matrix"),
    list(quote(update_theta(X, B, 1, 1)), "'weights' must have length 2"),
    list(quote(update_theta(X, B, c(1, 0), 1)), "'weights' must be positive and finite"),
    list(quote(update_theta(X, B, c(1, -1), 1)), "'weights' must be positive and finite"),
    list(quote(update_theta(X, B, c(1, NA), 1)), "'weights' must be positive and finite"),
    list(quote(update_theta(X, B, c(1, Inf), 1)), "'weights' must be positive and finite"),
    list(quote(update_theta(X, B, w, 0)), "'lambda' must be positive"),
    list(quote(update_theta(X, B, w, -1)), "'lambda' must be positive"),
    list(quote(update_theta(X, B, w, NA)), "'lambda' must be a single number"),
    list(quote(update_theta(X, B, w, Inf)), "'lambda' must be finite"),
    list(quote(update_theta(X, B, w, c(1, 2))), "'lambda' must be a single number"),
    list(quote(update_theta(X, B, w, 1e200)), "'lambda' is too large"),
    list(quote(update_theta(X, B, c(1e-300, 1), 1e-100)), "'weights' times 'lambda'"),
    list(quote(update_theta(X, B, c(1e300, 1), 1e100)), "'weights' times 'lambda'")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("the native routine checks its arguments itself", {
  X <- matrix(rnorm(30), 10, 3)
  B <- diag(3)
  w <- c(1, 1, 1)
  call_native <- function(...) .Call("update_theta", ..., PACKAGE = "prexa")
  cases <- list(
    list(0, w, "'lambda' must be positive and finite"),
    list(NaN, w, "'lambda' must be positive and finite"),
    list(-Inf, w, "'lambda' must be positive and finite"),
    list(1e200, w, "'lambda' is too large"),
    list(1, c(1, 0, 1), "'weights' must be positive"),
    list(1, c(1, NaN, 1), "'weights' must be positive"),
    list(1e-100, c(1e-300, 1, 1), "'weights' times 'lambda'"),
    list(1L, w, "'lambda' must be a numeric"),
    list(numeric(0), w, "'lambda' must be a single value"))
  for (cs in cases)
    expect_error(call_native(X, B, cs[[2]], cs[[1]]), cs[[3]], info = deparse(cs[1:2]))
})

test_that("rows whose Newton iteration overflows are reported, not returned", {
  # cubes of the denominators overflow: the iteration would end in NaN
  expect_error(update_theta(matrix(c(1, 1e120, rep(1, 18))), matrix(1), 1, 1),
               "row 2 of 'X' %\\*% 'B' cannot be computed")
  # the derivative is infinite at mu = 0, so the iteration would stall there
  # until its step cap, leaving a zero row
  expect_error(update_theta(rbind(matrix(0, 9, 2), c(1e100, 1e-100)), diag(2),
                            c(1, 1), 1e-50),
               "row 10 of 'X' %\\*% 'B' cannot be computed")
  # finite data whose product overflows
  expect_error(update_theta(rbind(matrix(1, 4, 2), c(1e300, 1e300)),
                            matrix(c(1e10, 0, 0, 1), 2), c(1, 1), 1),
               "row 5 of 'X' %\\*% 'B' overflows double precision")
  # through raw .Call, rows holding Inf pass through the arithmetic
  Theta <- .Call("update_theta", matrix(c(Inf, 3, rep(0, 18))), matrix(1), 1, 1,
                 PACKAGE = "prexa")
  expect_true(is.nan(Theta[1]))
  expect_equal(Theta[-1], c(2, rep(0, 18)), tolerance = 1e-6)
})

test_that("rows are shrunk in chunks: the result does not depend on n", {
  # more rows than one chunk (2^16 entries of X B), unequal weights
  set.seed(15)
  n <- 30000; p <- 3
  X <- matrix(rnorm(n * p, sd = 2), n, p)
  B <- random_B(p)
  w <- c(0.5, 1, 2)
  Theta <- update_theta(X, B, w, 1.5)
  rows <- c(1:5, 21840:21850, n - 4:0)  # around the first chunk boundary
  expect_equal(update_theta(X[rows, ], B, w, 1.5), Theta[rows, ], tolerance = 1e-13)
})

test_that("a sparse B gives the outlier matrix of the dense one", {
  skip_if_not_installed("Matrix")
  set.seed(12)
  n <- 60; p <- 25
  X <- matrix(rnorm(n * p), n, p)
  X[c(3, 40), ] <- X[c(3, 40), ] + 5
  B <- diag(p)
  B[cbind(c(2, 5, 9, 1), c(1, 3, 3, 24))] <- c(-0.4, 0.3, -1.2, 0.8)
  w <- sqrt(colSums((X %*% B)^2)) / sqrt(n)
  lambda <- sqrt(qchisq(0.99, p) / n)
  dense <- update_theta(X, B, w, lambda)
  expect_true(any(dense != 0))
  for (S in list(Matrix::Matrix(B, sparse = TRUE), methods::as(B, "TsparseMatrix"),
                 Matrix::Diagonal(p) + methods::as(B - diag(p), "CsparseMatrix"))) {
    sparse <- native(update_theta(X, S, w, lambda))
    expect_equal(sparse, dense, tolerance = 1e-12)
    expect_identical(sparse != 0, dense != 0)
  }
  expect_error(update_theta(X, Matrix::Diagonal(p + 1), w, lambda), "'B' must be a 25 x 25")
  # more than 2^31 - 1 entries in B: a dense B would pass BLAS's 32-bit sizes,
  # a sparse one is read by its nonzeros (B = I: group soft-thresholding of
  # the rows of X)
  wide <- matrix(rnorm(4 * 46341), 4)
  norms <- sqrt(rowSums(wide^2))
  lambda <- median(norms)
  Theta <- update_theta(wide, Matrix::Diagonal(ncol(wide), x = 1), rep(1, ncol(wide)), lambda)
  expect_shrunk(Theta, wide * pmax(0, 1 - lambda / norms), wide)
  expect_identical(rowSums(Theta != 0) > 0, norms > lambda)
  bad <- Matrix::Matrix(B, sparse = TRUE)
  bad@x[1] <- NaN
  expect_error(update_theta(X, bad, w, lambda), "'B' must not contain NA")
})
