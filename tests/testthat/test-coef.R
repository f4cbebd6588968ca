# Least-squares coefficient matrices (moderate_B, selective_OLS_B) and the
# largest penalty level (largestLambda), checked against lm.fit, the normal
# equations and direct computations in R.

coef_data <- function(n, p, seed) {
  set.seed(seed)
  matrix(rnorm(n * p), n, p)
}

# Negated least-squares coefficients of y on the columns `cols` of X, no
# intercept.
neg_lm <- function(X, cols, y) -unname(lm.fit(X[, cols, drop = FALSE], y)$coefficients)

test_that("each column of B is the negated lm.fit regression on the other columns", {
  X <- coef_data(30, 5, 1)
  Theta <- matrix(rnorm(30 * 5, sd = 0.3), 30, 5)
  for (Th in list(NULL, Theta)) {
    res <- native(moderate_B(X, Th))
    expect_named(res, c("B", "t"))
    expect_true(is.matrix(res$B) && identical(dim(res$B), c(5L, 5L)))
    expect_identical(diag(res$B), rep(1, 5))
    y_all <- if (is.null(Th)) X else X - Th
    for (j in 1:5) {
      expect_equal(res$B[-j, j], neg_lm(X, -j, y_all[, j]), tolerance = 1e-10)
      # normal equations: the residual is orthogonal to the regressors
      e <- drop(X %*% res$B[, j]) - (if (is.null(Th)) 0 else Th[, j])
      expect_lt(max(abs(crossprod(X[, -j], e))), 1e-10)
      if (!is.null(Th)) expect_equal(res$t[j], sqrt(sum(e^2)), tolerance = 1e-12)
    }
    if (is.null(Th)) expect_identical(res$t, rep(NA_real_, 5))
  }
})

test_that("coefficients are placed at the rows of their own regressors (p = 3)", {
  X <- coef_data(20, 3, 2)
  B <- native(moderate_B(X))$B
  expect_equal(B[c(2, 3), 1], neg_lm(X, c(2, 3), X[, 1]), tolerance = 1e-10)
  expect_equal(B[c(1, 3), 2], neg_lm(X, c(1, 3), X[, 2]), tolerance = 1e-10)
  expect_equal(B[c(1, 2), 3], neg_lm(X, c(1, 2), X[, 3]), tolerance = 1e-10)
  # column 3 written as a weighted sum of columns 1 and 2, shifted by Theta
  X[, 3] <- 2 * X[, 1] - 0.5 * X[, 2]
  res <- native(moderate_B(X, matrix(0, 20, 3)))
  expect_equal(res$B[, 3], c(-2, 0.5, 1), tolerance = 1e-10)
  expect_lt(res$t[3], 1e-10)
})

test_that("Theta shifts only the responses; a zero Theta equals no Theta", {
  X <- coef_data(25, 4, 3)
  zero <- native(moderate_B(X, matrix(0, 25, 4)))
  plain <- native(moderate_B(X))
  expect_equal(zero$B, plain$B, tolerance = 1e-14)
  expect_equal(zero$t, sqrt(colSums((X %*% plain$B)^2)), tolerance = 1e-12)
  # a Theta that moves one column's response leaves the other columns alone
  Theta <- matrix(0, 25, 4)
  Theta[, 2] <- rnorm(25)
  shifted <- native(moderate_B(X, Theta))
  expect_equal(shifted$B[, -2], plain$B[, -2], tolerance = 1e-14)
  expect_equal(shifted$B[-2, 2], neg_lm(X, -2, X[, 2] - Theta[, 2]), tolerance = 1e-10)
})

test_that("selective_OLS_B regresses on the support read from column i of S", {
  X <- coef_data(30, 5, 4)
  p <- 5
  # empty support, or one that sets only the diagonal, gives the identity
  for (S in list(matrix(0, p, p), diag(p), diag(c(NaN, 1, -0, 3, NA), p))) {
    B <- native(selective_OLS_B(X, S))
    expect_identical(B, diag(p))
  }
  # a full support is moderate_B without Theta
  full <- matrix(1, p, p)
  expect_equal(native(selective_OLS_B(X, full)), moderate_B(X)$B, tolerance = 1e-12)
  # NaN selects, -0.0 does not; S need not be symmetric
  S <- matrix(0, p, p)
  S[c(2, 4), 1] <- c(NaN, -0)     # column 1 on column 2 only
  S[c(1, 3, 5), 2] <- c(TRUE, 7, -2) # column 2 on columns 1, 3, 5
  S[5, 4] <- NA                   # column 4 on column 5
  support <- list(2, c(1, 3, 5), integer(0), 5, integer(0))
  B <- native(selective_OLS_B(X, S))
  expect_identical(names(attributes(B)), "dim")
  expect_identical(diag(B), rep(1, p))
  for (i in seq_len(p)) {
    on <- support[[i]]
    off <- setdiff(seq_len(p), c(i, on))
    expect_identical(B[off, i], rep(0, length(off)))
    if (length(on)) {
      expect_equal(B[on, i], neg_lm(X, on, X[, i]), tolerance = 1e-10)
      expect_lt(max(abs(crossprod(X[, on], X %*% B[, i]))), 1e-10)
    }
  }
  # column 1 uses column 2, but column 2's support in S[, 2] decides its own
  expect_true(B[2, 1] != 0 && B[4, 1] == 0)
})

test_that("logical and integer supports are coerced", {
  X <- coef_data(20, 4, 5)
  S <- matrix(c(FALSE, TRUE, TRUE, FALSE), 4, 4)
  num <- native(selective_OLS_B(X, S * 1))
  expect_identical(native(selective_OLS_B(X, S)), num)
  storage.mode(S) <- "integer"
  expect_identical(native(selective_OLS_B(X, S)), num)
})

# Direct computation: residuals of every column on the others, squared,
# scaled to column sums 1, largest row sum, square root.
lambda_direct <- function(X) {
  R <- sapply(seq_len(ncol(X)), function(j) {
    if (ncol(X) == 1L) return(X[, 1])
    lm.fit(X[, -j, drop = FALSE], X[, j])$residuals
  })
  R <- matrix(R, nrow(X))
  W <- sweep(R^2, 2, colSums(R^2), "/")
  sqrt(max(rowSums(W)))
}

test_that("largestLambda matches a direct computation and its bounds", {
  for (case in list(c(40, 6, 6), c(15, 10, 7), c(200, 3, 8))) {
    X <- coef_data(case[1], case[2], case[3])
    lam <- native(largestLambda(X))
    expect_true(is.double(lam) && length(lam) == 1L && is.null(attributes(lam)))
    expect_equal(lam, lambda_direct(X), tolerance = 1e-10)
    expect_gte(lam, sqrt(case[2] / case[1]) - 1e-12)
    expect_lte(lam, sqrt(case[2]) + 1e-12)
  }
})

test_that("largestLambda is invariant to column scaling and to permutations", {
  X <- coef_data(50, 5, 9)
  lam <- largestLambda(X)
  Xs <- X
  Xs[, 3] <- -40 * Xs[, 3]
  expect_equal(largestLambda(Xs), lam, tolerance = 1e-10)
  expect_equal(largestLambda(X[sample(50), ]), lam, tolerance = 1e-10)
  expect_equal(largestLambda(X[, c(4, 1, 5, 3, 2)]), lam, tolerance = 1e-10)
})

test_that("a collinear design gives NaN regressions and warnings", {
  X <- coef_data(30, 4, 10)
  X[, 3] <- X[, 1] + X[, 2]   # regression 4 has a singular Gram matrix
  expect_warning(res <- moderate_B(X, matrix(0, 30, 4)),
                 "moderate_B: the Gram matrix is singular in 1 regression;")
  expect_true(all(is.nan(res$B[-4, 4])))
  expect_identical(res$B[4, 4], 1)
  expect_true(is.nan(res$t[4]))
  # the other regressions are full rank and unaffected
  for (j in 1:3) expect_equal(res$B[-j, j], neg_lm(X, -j, X[, j]), tolerance = 1e-8)
  expect_lt(max(res$t[1:3]), 1e-8)
  # the native routine reports nothing and returns the same
  expect_silent(raw <- .Call("moderate_B", X, matrix(0, 30, 4), PACKAGE = "prexa"))
  expect_identical(raw, res)

  S <- matrix(1, 4, 4)
  S[4, 1:3] <- 0              # only regression 4 uses the collinear columns
  expect_warning(B <- selective_OLS_B(X, S), "singular in 1 regression;")
  expect_true(all(is.nan(B[1:3, 4])) && B[4, 4] == 1)
  expect_false(anyNA(B[, 1:3]))
  # more regressors than observations
  expect_warning(B <- selective_OLS_B(X[1:2, ], matrix(1, 4, 4)),
                 "singular in 4 regressions;")
  expect_true(all(is.nan(B[row(B) != col(B)])))

  expect_warning(lam <- largestLambda(X),
                 "singular in 1 regression and 3 columns are reproduced exactly")
  expect_true(is.nan(lam))
  # an exact fit without any singular regression
  Y <- cbind(X[, 1], 3 * X[, 1])
  expect_warning(lam <- largestLambda(Y), "^largestLambda: 2 columns are reproduced")
  expect_true(is.nan(lam))
})

test_that("numerically singular Gram matrices are caught, ill-conditioned ones are not", {
  X <- coef_data(40, 4, 14)
  noise <- rnorm(40)
  X[, 3] <- X[, 1] + X[, 2] + 1e-9 * noise   # condition of the Gram matrix ~ 1e19
  expect_warning(B <- moderate_B(X)$B, "singular in 1 regression;")
  expect_true(all(is.nan(B[-4, 4])))
  X[, 3] <- X[, 1] + X[, 2] + 1e-2 * noise   # ~ 1e5: still a regression
  expect_no_warning(B <- moderate_B(X)$B)
  expect_equal(B[-4, 4], neg_lm(X, -4, X[, 4]), tolerance = 1e-6)
})

test_that("non-finite data: errors in the R functions, NaN without a singularity count natively", {
  X <- coef_data(20, 4, 11)
  Theta <- matrix(0, 20, 4)
  for (bad in c(NA, NaN, Inf, -Inf)) {
    Xb <- X
    Xb[5, 2] <- bad
    msg <- "'X' must not contain NA, NaN or infinite values"
    expect_error(moderate_B(Xb), msg)
    expect_error(selective_OLS_B(Xb, matrix(1, 4, 4)), msg)
    expect_error(largestLambda(Xb), msg)
    Thb <- Theta
    Thb[3, 1] <- bad
    expect_error(moderate_B(X, Thb), "'Theta' must not contain NA")
  }
  X[5, 2] <- NaN
  # every regression has column 2 as a regressor or as its response
  res <- .Call("prexa_moderate_B", X, NULL, PACKAGE = "prexa")
  expect_identical(res$singular, 0L)
  B <- res$result$B
  expect_true(all(is.nan(B[row(B) != col(B)])))
  expect_identical(diag(B), rep(1, 4))
  res <- .Call("prexa_moderate_B", X, Theta, PACKAGE = "prexa")
  expect_true(all(is.nan(res$result$t)))
  res <- .Call("prexa_largestLambda", X, PACKAGE = "prexa")
  expect_identical(res[c("singular", "exact_fit")], list(singular = 0L, exact_fit = 0L))
  expect_true(is.nan(res$result))
  # a support without column 2 is unaffected
  S <- matrix(0, 4, 4)
  S[c(3, 4), 1] <- 1
  S[c(1, 3), 2] <- 1
  res <- .Call("prexa_selective_OLS_B", X, S, PACKAGE = "prexa")
  expect_identical(res$singular, 0L)
  expect_equal(res$result[c(3, 4), 1], neg_lm(X, c(3, 4), X[, 1]), tolerance = 1e-10)
  expect_true(all(is.nan(res$result[c(1, 3), 2])))
  # a non-finite Theta column spoils its own regression only
  Th <- Theta
  Th[1, 3] <- NaN
  res <- .Call("prexa_moderate_B", coef_data(20, 4, 11), Th, PACKAGE = "prexa")
  expect_identical(res$singular, 0L)
  expect_true(all(is.nan(res$result$B[-3, 3])) && is.nan(res$result$t[3]))
  expect_false(anyNA(res$result$B[, -3]) || anyNA(res$result$t[-3]))
})

# The shared inverse and the per-regression route must agree wherever both
# apply, and the data that defeat the shared inverse must get exactly the
# per-regression results: the same NaN columns, the same counts.
per_column <- function(X, Theta = NULL)
  .Call("prexa_moderate_B_per_column", X, Theta, PACKAGE = "prexa")

test_that("the shared factorisation and the per-regression route meet", {
  base <- coef_data(30, 6, 15)
  noise <- rnorm(30)
  near <- function(eps) { X <- base; X[, 3] <- X[, 1] + X[, 2] + eps * noise; X }
  cases <- list(
    well = base,
    near_1e2 = near(1e-2),
    near_1e4 = near(1e-4),       # condition ~1e8-1e9: around the shared threshold
    near_1e5 = near(1e-5),
    near_1e9 = near(1e-9),       # numerically singular for three regressions
    exact = near(0),
    constant = cbind(1, base[, -1]),
    zero_column = cbind(base[, 1:5], 0),
    n_equals_p = base[1:6, ],
    n_is_p_minus_1 = base[1:5, ],
    n_below_p = base[1:3, ],
    p2 = base[, 1:2],
    p1 = base[, 1, drop = FALSE])
  for (name in names(cases)) {
    X <- cases[[name]]
    p <- ncol(X)
    Theta <- matrix(rnorm(length(X), sd = 0.2), nrow(X), p)
    for (Th in list(NULL, Theta)) {
      auto <- .Call("prexa_moderate_B", X, Th, PACKAGE = "prexa")
      careful <- per_column(X, Th)
      info <- paste(name, if (is.null(Th)) "no Theta" else "Theta")
      expect_identical(auto$singular, careful$singular, info = info)
      expect_identical(is.nan(auto$result$B), is.nan(careful$result$B), info = info)
      # both carry the digits that the condition of each regression allows
      Xs <- sweep(X, 2, pmax(sqrt(colSums(X^2)), 1e-300), "/")
      for (j in which(!is.nan(colSums(careful$result$B)))) {
        # (with Theta, the shared route's errors follow the condition of all
        # of X'X, which it accepts only up to 1 / sqrt(epsilon))
        cond <- if (p == 1) 1 else if (is.null(Th)) kappa(crossprod(Xs[, -j, drop = FALSE]), exact = TRUE)
                else min(kappa(crossprod(Xs), exact = TRUE), 1 / sqrt(.Machine$double.eps))
        tol <- max(1e-10, 1e3 * cond * .Machine$double.eps)
        expect_equal(auto$result$B[, j], careful$result$B[, j], tolerance = tol, info = info)
        expect_equal(auto$result$t[j], careful$result$t[j], tolerance = tol, info = info)
      }
      # every regression that is not singular is the least-squares fit
      Y <- if (is.null(Th)) X else X - Th
      for (j in seq_len(p)[!is.nan(colSums(auto$result$B))])
        if (p > 1) {
          e <- drop(X %*% auto$result$B[, j]) - (X[, j] - Y[, j])
          expect_lt(max(abs(crossprod(X[, -j], e))) / sum(X^2), 1e-10, label = info)
        }
      lam <- .Call("prexa_largestLambda", X, PACKAGE = "prexa")
      lam_careful <- .Call("prexa_largestLambda_per_column", X, PACKAGE = "prexa")
      expect_identical(lam[-1], lam_careful[-1], info = name)
      cond <- if (p == 1) 1 else kappa(crossprod(Xs), exact = TRUE)
      expect_equal(lam$result, lam_careful$result,
                   tolerance = max(1e-10, 1e3 * cond * .Machine$double.eps), info = name)
    }
  }
  # which regressions are singular: exact collinearity of columns 1 to 3 leaves
  # their own regressions well posed; n < p - 1 leaves none
  expect_identical(.Call("prexa_moderate_B", cases$exact, NULL, PACKAGE = "prexa")$singular, 3L)
  expect_identical(.Call("prexa_moderate_B", cases$near_1e9, NULL, PACKAGE = "prexa")$singular, 3L)
  expect_identical(.Call("prexa_moderate_B", cases$n_below_p, NULL, PACKAGE = "prexa")$singular, 6L)
  # n = p - 1: every regression is an exact fit on n regressors
  fit <- moderate_B(cases$n_is_p_minus_1, matrix(0, 5, 6))
  expect_lt(max(fit$t), 1e-10)
  for (j in 1:6)
    expect_equal(fit$B[-j, j], neg_lm(cases$n_is_p_minus_1, -j, cases$n_is_p_minus_1[, j]),
                 tolerance = 1e-8)
})

test_that("results scale with the data, however large or small", {
  X <- coef_data(40, 5, 16)
  Theta <- matrix(rnorm(200, sd = 0.3), 40, 5)
  S <- matrix(c(0, 1, 1, 0, 1), 5, 5)
  ref <- moderate_B(X, Theta)
  ref_B <- moderate_B(X)$B
  ref_sel <- selective_OLS_B(X, S)
  ref_lam <- largestLambda(X)
  for (f in c(1e300, 1e-300, 1e150)) {
    expect_no_warning(res <- moderate_B(X * f, Theta * f))
    expect_equal(res$B, ref$B, tolerance = 1e-12)
    expect_equal(res$t / f, ref$t, tolerance = 1e-12)
    expect_equal(moderate_B(X * f)$B, ref_B, tolerance = 1e-12)
    expect_equal(selective_OLS_B(X * f, S), ref_sel, tolerance = 1e-12)
    expect_equal(largestLambda(X * f), ref_lam, tolerance = 1e-12)
  }
  # columns of wildly different magnitudes: B(i, j) scales by s_j / s_i
  s <- c(1e150, 1, 1e-150, 1e100, 1e-100)
  Xs <- sweep(X, 2, s, "*")
  expect_no_warning(B <- moderate_B(Xs)$B)
  expect_equal(B / outer(1 / s, s), ref_B, tolerance = 1e-12)
  expect_equal(largestLambda(Xs), ref_lam, tolerance = 1e-12)
})

test_that("more regressors than observations are singular at once", {
  X <- matrix(rnorm(2 * 1000), 2)
  expect_warning(res <- moderate_B(X), "singular in 1000 regressions")
  expect_true(all(is.nan(res$B[row(res$B) != col(res$B)])))
  expect_warning(lam <- largestLambda(X), "singular in 1000 regressions")
  expect_true(is.nan(lam))
  expect_warning(B <- selective_OLS_B(X, matrix(1, 1000, 1000)), "singular in 1000 regressions")
  expect_true(all(is.nan(B[row(B) != col(B)])))
})

test_that("p = 1 has no regressors", {
  x <- matrix(c(3, -4, 1, 0, 2), 5, 1)
  th <- matrix(c(1, 1, 1, 1, 1), 5, 1)
  expect_identical(native(moderate_B(x)), list(B = matrix(1), t = NA_real_))
  expect_equal(native(moderate_B(x, th))$t, sqrt(sum((x - th)^2)), tolerance = 1e-14)
  expect_identical(native(selective_OLS_B(x, matrix(1))), matrix(1))
  expect_equal(native(largestLambda(x)), max(abs(x)) / sqrt(sum(x^2)), tolerance = 1e-14)
  expect_warning(lam <- largestLambda(matrix(0, 5, 1)), "1 column is reproduced exactly")
  expect_true(is.nan(lam))
})

test_that("arguments are left unchanged", {
  X <- coef_data(20, 4, 12)
  Theta <- matrix(rnorm(80), 20, 4)
  S <- matrix(c(1, NaN, 0, -0), 4, 4)
  X0 <- X + 0; Theta0 <- Theta + 0; S0 <- S + 0
  .Call("moderate_B", X, Theta, PACKAGE = "prexa")
  .Call("selective_OLS_B", X, S, PACKAGE = "prexa")
  .Call("largestLambda", X, PACKAGE = "prexa")
  expect_identical(X, X0)
  expect_identical(Theta, Theta0)
  expect_identical(S, S0)
})

test_that("bad input gives clear errors in the R functions", {
  X <- coef_data(20, 4, 13)
  cases <- list(
    list(quote(moderate_B(1:20)), "'X' must be a numeric matrix"),
    list(quote(moderate_B(X[0, ])), "'X' must have at least 1 row"),
    list(quote(moderate_B(X, matrix(0, 20, 3))), "'Theta' must have the dimensions"),
    list(quote(moderate_B(X, "a")), "'Theta' must be NULL or a numeric matrix"),
    list(quote(selective_OLS_B(X, matrix(1, 4, 3))), "'S' must be a 4 x 4 matrix"),
    list(quote(selective_OLS_B(X, rep(1, 16))), "'S' must be a numeric or logical matrix"),
    list(quote(selective_OLS_B(X, matrix("1", 4, 4))), "'S' must be a numeric or logical"),
    list(quote(largestLambda(data.frame(X, g = gl(2, 10)))), "column that is not numeric: 'g' \\(factor\\)"),
    list(quote(largestLambda(X[, 0])), "'X' must have at least one column"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("largestLambda answers wide data without the p x p scratch", {
  skip_if_not(file.exists("/proc/self/status"), "needs Linux's peak resident size")
  # its p x p scratch would be 3 x 200 MB here: the answer (every regression
  # singular, NaN) needs none of it.  Measured in a child, as the growth of
  # the peak resident size over the call.
  res <- run_in_child(paste(
    "peak <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    "  grep('VmHWM', readLines('/proc/self/status'), value = TRUE))) * 1024;",
    "set.seed(8); X <- matrix(rnorm(2 * 5000), 2); invisible(peak());",
    "before <- peak();",
    "w <- tryCatch(largestLambda(X), warning = function(w) conditionMessage(w));",
    "cat('WARNING:', w, '\\n'); cat('GROWTH:', peak() - before, '\\n')"))
  expect_match(res$output, "WARNING: .*singular in 5000 regressions", info = res$output)
  growth <- as.numeric(sub(".*GROWTH: ([0-9.e+]+).*", "\\1", res$output))
  expect_lt(growth, 50e6)
})
