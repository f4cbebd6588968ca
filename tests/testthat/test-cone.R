# The cone programs are solved to the tolerance eps = 1e-3 of their records
# (two-norm residuals, and for the square-root Lasso its duality gap), so
# their answers are compared with independent truths at tolerances of that
# order.

simulate_cone_lasso <- function(seed, n, p) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p) %*% diag(runif(p, 0.2, 4))
  y <- drop(X[, 1:3] %*% c(2, -1.5, 1)) + rnorm(n)
  list(X = X, y = y)
}

cone_penalty <- function(X, lambda) lambda * sqrt(colSums(X^2)) / sqrt(nrow(X))

stored <- function(pr) {
  nnz <- pr$Ap[length(pr$Ap)]
  list(x = pr$Ax[seq_len(nnz)], i = pr$Ai[seq_len(nnz)], nnz = nnz)
}

test_that("n = 2, p = 1 gives the worked layout", {
  a <- 3; d <- -4; y <- c(1.5, -2)
  pr <- native(prexa:::sqrt_lasso_program(matrix(c(a, d), 2, 1), y, 0.7))
  w <- sqrt(2) / 5
  expect_identical(pr$w, w)
  expect_identical(pr$Ap, c(0L, 2L, 6L, 8L, 10L, 11L))
  expect_identical(pr$Ai, c(2L, 3L, 0L, 1L, 2L, 3L, 0L, 5L, 1L, 6L, 4L))
  expect_identical(pr$Ax, c(-1, -1, a * w, d * w, -1, 1, 1, 1, 1, 1, -1))
  expect_identical(pr$b, c(y, 0, 0, 0, 0, 0))
  expect_identical(pr$c, c(0.7, 0, 0, 0, 1))
  expect_identical(c(pr$f, pr$l, pr$q), c(2L, 2L, 3L))
})

test_that("exact zeros are left out, NaN is kept, and the blocks have their counts", {
  n <- 6; p <- 4
  set.seed(1)
  X <- matrix(rnorm(n * p), n, p)
  X[2, 1] <- 0
  X[4, 2] <- -0
  X[5, 3] <- NaN
  X[, 4] <- 0                       # a column of zeros
  y <- rnorm(n)
  pr <- native(prexa:::sqrt_lasso_program(X, y, 0.5))
  kept <- X != 0 | is.na(X)
  nnz_j <- colSums(kept)
  s <- stored(pr)
  # allocated for a dense X; the stored entries are the dense count less the zeros
  expect_length(pr$Ax, n * p + 2 * n + 4 * p + 1)
  expect_length(pr$Ai, n * p + 2 * n + 4 * p + 1)
  expect_identical(s$nnz, as.integer(n * p + 4 * p + 2 * n + 1 - sum(!kept)))
  expect_identical(diff(pr$Ap), as.integer(c(rep(2, p), nnz_j + 2, rep(2, n), 1)))
  expect_length(pr$b, 2 * (n + p) + 1)
  expect_length(pr$c, n + 2 * p + 1)
  # ascending rows within every column
  for (k in seq_len(length(pr$Ap) - 1)) {
    rows <- s$i[pr$Ap[k] + seq_len(pr$Ap[k + 1] - pr$Ap[k])]
    expect_false(is.unsorted(rows, strictly = TRUE))
  }
  # v block of column 1 and 3: the kept entries times the scale factor
  v1 <- pr$Ap[p + 1] + seq_len(nnz_j[1])
  expect_identical(s$i[v1], which(kept[, 1]) - 1L)
  expect_identical(s$x[v1], X[kept[, 1], 1] * pr$w[1])
  v3 <- pr$Ap[p + 3] + seq_len(nnz_j[3])
  expect_true(is.nan(s$x[v3][s$i[v3] == 4L]))
  # the zero column gets scale factor 0 and only its two fixed entries
  expect_identical(pr$w[4], 0)
  v4 <- pr$Ap[p + 4] + 1:2
  expect_identical(s$i[v4], as.integer(c(n + 3, n + p + 3)))
  expect_identical(s$x[v4], c(-1, 1))
  expect_equal(pr$w[1:2], sqrt(n) / sqrt(colSums(X[, 1:2]^2)))
})

test_that("the column-wise program uses the other columns and the negated response", {
  n <- 5; p <- 4
  set.seed(2)
  X <- matrix(rnorm(n * p), n, p)
  Theta <- matrix(rnorm(n * p), n, p)
  full <- function(Xr, yr) prexa:::sqrt_lasso_program(Xr, yr, 0.3)
  for (j in c(1, 3, p)) {
    q <- p - 1
    col <- native(prexa:::sqrt_lasso_program(X, NULL, 0.3, j = j))
    expect_identical(col$b[1:n], -X[, j])
    expect_length(col$Ax, n * p + n + 4 * p - 3)
    expect_length(col$Ap, n + 2 * p)
    expect_length(col$b, 2 * (n + p - 1) + 1)
    expect_identical(col$c, c(rep(0.3, q), rep(0, q + n), 1))
    expect_identical(c(col$f, col$l, col$q), as.integer(c(n, 2 * q, n + 1)))
    # identical to the whole-response program on the other columns
    ref <- full(X[, -j], -X[, j])
    expect_identical(col[c("Ax", "Ai", "Ap", "b", "w")],
                     ref[c("Ax", "Ai", "Ap", "b", "w")])
    withTheta <- prexa:::sqrt_lasso_program(X, NULL, 0.3, j = j, Theta = Theta)
    expect_identical(withTheta$b[1:n], Theta[, j] - X[, j])
  }
  # p = 1: no regressors, n + 1 variables and 2n + 1 rows
  one <- prexa:::sqrt_lasso_program(X[, 1, drop = FALSE], NULL, 0.3, j = 1)
  expect_identical(one$Ap, as.integer(c(2 * (0:n), 2 * n + 1)))
  expect_identical(c(one$l, length(one$b), length(one$w)), as.integer(c(0, 2 * n + 1, 0)))
})

test_that("scs_sqR_Lasso meets the optimality conditions and agrees with coordinate descent", {
  cases <- expand.grid(seed = 1:3, shape = c("tall", "wide"), stringsAsFactors = FALSE)
  lambda <- 1.2
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    d <- if (cs$shape == "tall") simulate_cone_lasso(cs$seed, 60, 15) else
      simulate_cone_lasso(cs$seed, 25, 50)
    info <- paste(cs, collapse = " ")
    fit <- native(scs_sqR_Lasso(d$X, d$y, lambda))
    expect_named(fit, c("beta", "status"))
    expect_identical(fit$status, 1L, info = info)
    pen <- cone_penalty(d$X, lambda)
    expect_lt(sqrt_lasso_gap(d$X, d$y, fit$beta, pen), 2e-2)
    # on columns of norm sqrt(n) the two objectives coincide
    Xs <- sweep(d$X, 2, sqrt(colSums(d$X^2) / nrow(d$X)), "/")
    cd <- cd_sqR_Lasso(Xs, d$y, lambda)
    expect_identical(cd$status, 0L)
    scs <- scs_sqR_Lasso(Xs, d$y, lambda)
    objective <- function(b) sqrt(sum((d$y - Xs %*% b)^2)) + lambda * sum(abs(b))
    expect_lt(objective(scs$beta) - objective(cd$beta), 5e-3 * objective(cd$beta))
    expect_equal(scs$beta, cd$beta, tolerance = 3e-2, info = info)
  }
  # one column of norm sqrt(n): ||y - b|| + |b| is minimised at b = 1
  one <- scs_sqR_Lasso(matrix(c(1, 1), 2, 1), c(1, 3), 1)
  expect_equal(one$beta, 1, tolerance = 1e-2)
  expect_lt(sqrt_lasso_kkt(matrix(c(1, 1), 2, 1), c(1, 3), one$beta, 1), 1e-2)
})

test_that("zero columns get coefficient 0; p = 0 and NaN still return whole results", {
  d <- simulate_cone_lasso(4, 40, 6)
  X <- cbind(d$X[, 1:3], 0, d$X[, 4:6])
  for (lambda in c(0, 1)) {
    fit <- scs_sqR_Lasso(X, d$y, lambda)
    expect_identical(fit$beta[4], 0)
    expect_true(all(is.finite(fit$beta)))
    ref <- scs_sqR_Lasso(X[, -4], d$y, lambda)
    expect_equal(fit$beta[-4], ref$beta, tolerance = 1e-2)
  }
  # lambda = 0 is least squares
  expect_equal(scs_sqR_Lasso(d$X, d$y, 0)$beta,
               unname(lm.fit(d$X, d$y)$coefficients), tolerance = 1e-2)

  empty <- scs_sqR_Lasso(matrix(0, 5, 0), rnorm(5), 1)
  expect_identical(empty$beta, numeric(0))
  expect_identical(empty$status, 1L)

  # non-finite data: an error from the R function, "failed" at once from
  # the native entry
  Xn <- d$X
  Xn[3, 2] <- NaN
  expect_error(scs_sqR_Lasso(Xn, d$y, 1), "'X' must not contain NA")
  expect_error(scs_sqR_Lasso(d$X, replace(d$y, 1, Inf), 1), "'y' must not contain NA")
  bad <- .Call("scs_sqR_Lasso", Xn, d$y, 1, PACKAGE = "prexa")
  expect_length(bad$beta, ncol(Xn))
  expect_identical(bad$status, -4L)
  expect_true(all(is.nan(bad$beta)))
  for (yn in list(replace(d$y, 1, NaN), replace(d$y, 1, Inf)))
    expect_identical(.Call("scs_sqR_Lasso", d$X, yn, 1, PACKAGE = "prexa")$status, -4L)
})

test_that("on a p >> n problem the cone solution is within 1e-3 of the optimum, with status 1", {
  set.seed(11)
  n <- 60; p <- 600
  X <- matrix(rnorm(n * p), n, p)
  X <- sweep(X, 2, sqrt(colSums(X^2) / n), "/")   # norm sqrt(n): the scales coincide
  y <- drop(X[, 1:3] %*% c(3, -2, 1.5)) + rnorm(n)
  lambda <- 1.1 * qnorm(1 - 0.05 / (2 * p))
  objective <- function(b) sqrt(sum((y - X %*% b)^2)) + lambda * sum(abs(b))
  cd <- cd_sqR_Lasso(X, y, lambda)
  expect_identical(cd$status, 0L)
  fit <- native(scs_sqR_Lasso(X, y, lambda))
  expect_identical(fit$status, 1L)
  expect_lt(objective(fit$beta) / objective(cd$beta) - 1, 1e-3)
  expect_lt(sqrt_lasso_gap(X, y, fit$beta, lambda), 1e-3)
  # the column-wise program: the same response, as a column, enters negated
  col <- prexa:::scs_column(cbind(y, X), NULL, lambda, 1)
  expect_identical(col$status, 1L)
  expect_lt(objective(-col$coef) / objective(cd$beta) - 1, 1e-3)
})

test_that("the fit scales with the response, and a penalty that admits nothing gives beta = 0", {
  d <- simulate_cone_lasso(8, 30, 12)
  fit <- scs_sqR_Lasso(d$X, d$y, 1)
  expect_identical(fit$status, 1L)
  for (a in c(1e-300, 1e-7, 1e200)) {
    scaled <- native(scs_sqR_Lasso(d$X, d$y * a, 1))
    expect_identical(scaled$status, 1L, info = format(a))
    expect_equal(scaled$beta / a, fit$beta, tolerance = 1e-10, info = format(a))
  }
  zero <- scs_sqR_Lasso(d$X, numeric(30), 1)
  expect_identical(zero, list(beta = numeric(12), status = 1L))
  # beta = 0 is optimal once lambda reaches max_j |X_j'y| / (||y|| ||X_j|| / sqrt(n))
  Xw <- sweep(d$X, 2, sqrt(colSums(d$X^2) / nrow(d$X)), "/")
  lambda0 <- max(abs(crossprod(Xw, d$y))) / sqrt(sum(d$y^2))
  for (lambda in c(1.001 * lambda0, 1e300)) {
    expect_identical(scs_sqR_Lasso(d$X, d$y, lambda), list(beta = numeric(12), status = 1L))
    col <- prexa:::scs_column(cbind(d$y, d$X), NULL, lambda, 1)
    expect_identical(col, list(coef = numeric(12), status = 1L))
  }
  below <- scs_sqR_Lasso(d$X, d$y, 0.9 * lambda0)
  expect_identical(below$status, 1L)
  expect_gt(max(abs(below$beta)), 0)
  expect_lt(sqrt_lasso_gap(d$X, d$y, below$beta, cone_penalty(d$X, 0.9 * lambda0)), 1e-3)
})

test_that("the column-wise solve is the negated fit of X_j - Theta_j on the other columns", {
  d <- simulate_cone_lasso(5, 40, 7)
  X <- cbind(d$y, d$X)
  p <- ncol(X)
  Theta <- matrix(0, nrow(X), p)
  Theta[c(2, 9), ] <- rnorm(2 * p, sd = 4)
  X0 <- X + 0; Theta0 <- Theta + 0
  lambda <- 1.1
  for (j in c(1, 4, p)) for (with_theta in c(FALSE, TRUE)) {
    Th <- if (with_theta) Theta else NULL
    col <- native(prexa:::scs_column(X, Th, lambda, j))
    info <- sprintf("j = %d, Theta = %s", j, with_theta)
    expect_named(col, c("coef", "status"))
    expect_identical(col$status, 1L, info = info)
    expect_length(col$coef, p - 1)
    response <- if (with_theta) X[, j] - Theta[, j] else X[, j]
    ref <- scs_sqR_Lasso(X[, -j], response, lambda)
    expect_equal(col$coef, -ref$beta, tolerance = 1e-2, info = info)
    expect_lt(sqrt_lasso_gap(X[, -j], -response, col$coef,
                             cone_penalty(X[, -j], lambda)), 2e-2)
  }
  expect_identical(X, X0)
  expect_identical(Theta, Theta0)
  one <- prexa:::scs_column(X[, 1, drop = FALSE], NULL, lambda, 1)
  expect_identical(one$coef, numeric(0))
  expect_identical(one$status, 1L)
})

# Small cone programs with known optima.
# LP: maximise x1 + 2 x2 subject to x1 + x2 <= 1, x >= 0: x = (0, 1).
lp <- list(A = rbind(c(1, 1), c(-1, 0), c(0, -1)), b = c(1, 0, 0), c = c(-1, -2),
           cone = list(l = 3L), x = c(0, 1))
# SOCP: minimise x1 + x2 subject to ||x|| <= 1: x = -(1, 1) / sqrt(2).
socp <- list(A = rbind(c(0, 0), c(-1, 0), c(0, -1)), b = c(1, 0, 0), c = c(1, 1),
             cone = list(q = 3L), x = -c(1, 1) / sqrt(2))
# minimise t subject to x1 + x2 = 1 and ||x|| <= t: x = (1/2, 1/2), t = 1/sqrt(2).
mixed <- list(A = rbind(c(1, 1, 0), c(0, 0, -1), c(-1, 0, 0), c(0, -1, 0)),
              b = c(1, 0, 0, 0), c = c(0, 0, 1), cone = list(f = 1L, q = 3L),
              x = c(0.5, 0.5, 1 / sqrt(2)))

test_that("scs_SOCP_solve finds known optima from dense and sparse input", {
  for (pr in list(lp, socp, mixed)) {
    res <- native(scs_SOCP_solve(pr$A, pr$b, pr$c, pr$cone, verbose = 0L))
    expect_named(res, c("x", "status"))
    expect_identical(res$status, 1L)
    expect_equal(res$x, pr$x, tolerance = 1e-2)
    if (requireNamespace("Matrix", quietly = TRUE)) {
      As <- Matrix::Matrix(pr$A, sparse = TRUE)
      sparse <- scs_SOCP_solve(As, pr$b, pr$c, pr$cone, verbose = 0L)
      expect_identical(sparse, res)
    }
  }
})

# Distance of b - A x from the cone of rows f zero, l nonnegative, then q.
cone_distance <- function(r, cone) {
  f <- cone$f %||% 0L; l <- cone$l %||% 0L
  d2 <- sum(r[seq_len(f)]^2) + sum(pmin(r[f + seq_len(l)], 0)^2)
  start <- f + l
  for (k in cone$q %||% integer(0)) {
    s <- r[start + seq_len(k)]; t <- s[1]; nv <- sqrt(sum(s[-1]^2))
    # projection onto {(t, v): ||v|| <= t}
    d2 <- d2 + if (nv <= t) 0 else if (nv <= -t) t^2 + nv^2 else (nv - t)^2 / 2
    start <- start + k
  }
  sqrt(d2)
}

test_that("a status of 1 from scs_SOCP_solve means the two-norm conditions hold", {
  # At the returned x, b - A x lies within eps (1 + ||b||) of the cone and the
  # objective within the gap tolerance of the known optimum.  Many rows make
  # the difference to SCS's own infinity-norm test, which lets every row
  # carry the whole tolerance.
  box <- list(A = -diag(400), b = -rep(1, 400), c = rep(1, 400),
              cone = list(l = 400L), x = rep(1, 400))      # min sum(x), x >= 1
  d <- simulate_cone_lasso(9, 40, 120)
  pr <- prexa:::sqrt_lasso_program(d$X, d$y / sqrt(sum(d$y^2)), 1)
  nnz <- pr$Ap[length(pr$Ap)]
  lasso <- list(A = Matrix::sparseMatrix(i = pr$Ai[seq_len(nnz)] + 1L, p = pr$Ap,
                                         x = pr$Ax[seq_len(nnz)],
                                         dims = c(length(pr$b), length(pr$c))),
                b = pr$b, c = pr$c, cone = list(f = pr$f, l = pr$l, q = pr$q))
  Xw <- sweep(d$X, 2, pr$w, "*")
  cd <- cd_sqR_Lasso(Xw, pr$b[seq_len(40)], 1)
  lasso$optimum <- sqrt(sum((pr$b[1:40] - Xw %*% cd$beta)^2)) + sum(abs(cd$beta))
  for (pr in list(lp, socp, mixed, box, lasso)) for (eps in c(1e-3, 1e-6)) {
    res <- scs_SOCP_solve(pr$A, pr$b, pr$c, pr$cone, eps = eps, max_iters = 20000L,
                          verbose = 0L)
    info <- sprintf("m = %d, eps = %g", length(pr$b), eps)
    expect_identical(res$status, 1L, info = info)
    r <- pr$b - drop(as.matrix(pr$A %*% res$x))
    expect_lte(cone_distance(r, pr$cone), eps * (1 + sqrt(sum(pr$b^2))))
    optimum <- pr$optimum %||% sum(pr$c * pr$x)
    expect_lte(abs(sum(pr$c * res$x) - optimum), 2 * eps * (1 + 2 * abs(optimum)))
  }
  # an iteration budget too small for the tolerance: solved inaccurately
  expect_warning(short <- scs_SOCP_solve(lasso$A, lasso$b, lasso$c, lasso$cone,
                                         max_iters = 30L, verbose = 0L, normalize = 0L),
                 "ran out of iterations")
  expect_identical(short$status, 2L)
})

test_that("a sparse Matrix constraint matrix is not made dense", {
  # dense, this would be 50000^2 doubles (20 GB)
  m <- 50000
  res <- scs_SOCP_solve(Matrix::Diagonal(m, -1), numeric(m), rep(1, m),
                        list(l = m), verbose = 0L)
  expect_identical(res$status, 1L)
  expect_lt(max(abs(res$x)), 1e-6)
  A <- Matrix::sparseMatrix(i = c(1, 3, 2), j = c(1, 1, 2), x = c(2, -1, 3), dims = c(3, 2))
  for (B in list(as(A, "TsparseMatrix"), as(A, "RsparseMatrix"), Matrix::t(Matrix::t(A))))
    expect_identical(prexa:::as_csc(B), prexa:::as_csc(as.matrix(A)))
})

test_that("infeasible and unbounded programs report it and still return x", {
  # x >= 1 and x <= 0
  infeasible <- scs_SOCP_solve(matrix(c(-1, 1), 2, 1), c(-1, 0), 1,
                               list(l = 2L), verbose = 0L)
  expect_length(infeasible$x, 1)
  expect_true(infeasible$status %in% c(-2L, -7L))
  # minimise -x subject to x >= 0, with two variables
  unbounded <- scs_SOCP_solve(diag(-1, 2), c(0, 0), c(-1, 0), list(l = 2L),
                              verbose = 0L)
  expect_length(unbounded$x, 2)
  expect_true(unbounded$status %in% c(-1L, -6L))
})

call_socp <- function(pr, settings) {
  csc <- prexa:::as_csc(pr$A)
  q <- as.integer(pr$cone$q %||% integer(0))
  args <- c(list("scs_SOCP_solve", csc$x, csc$i, csc$p, csc$m, csc$n, pr$b, pr$c,
                 as.integer(pr$cone$f %||% 0L), as.integer(pr$cone$l %||% 0L), q,
                 length(q)), settings, PACKAGE = "prexa")
  do.call(.Call, args)
}

test_that("settings of -1 select the defaults, 0 is kept, and verbose prints the log", {
  defaults <- list(-1, -1, -1L, -1, -1, -1, -1L, -1L, -1L)
  log <- capture.output(res <- native(call_socp(socp, defaults)))
  expect_identical(res$status, 1L)
  log <- paste(log, collapse = "\n")
  # SCS's infinity-norm tolerance is eps / sqrt(m), here m = 3
  for (pattern in c("SCS v3", "eps_abs: 5.8e-04", "eps_rel: 5.8e-04",
                    "alpha: 1.80", "scale: 5.00e\\+00", "max_iters: 2500",
                    "normalize: 1", "rho_x: 1.00e-03"))
    expect_match(log, pattern)
  # R-level -1 reaches the native default as well
  expect_match(paste(capture.output(scs_SOCP_solve(socp$A, socp$b, socp$c, socp$cone,
                                                   verbose = -1L)), collapse = "\n"),
               "max_iters: 2500")
  # explicit values are kept; 0 is not replaced by a default
  chosen <- list(1.5, 0.01, 40L, 2, 1e-4, 7, 1L, 0L, 1L)
  log <- paste(capture.output(res <- call_socp(socp, chosen)), collapse = "\n")
  for (pattern in c("eps_abs: 5.8e-05", "alpha: 1.50", "scale: 2.00e\\+00",
                    "max_iters: 40", "normalize: 0", "rho_x: 1.00e-02"))
    expect_match(log, pattern)
  quiet <- capture.output(res <- call_socp(socp, replace(defaults, 7, list(0L))))
  expect_identical(quiet, character(0))
  expect_identical(res$status, 1L)
  # a nonzero warm start is run as a cold start
  warm <- call_socp(socp, replace(replace(defaults, 7, list(0L)), 9, list(1L)))
  expect_identical(warm, res)
  # an iteration limit that stops the run early
  short <- call_socp(socp, list(-1, -1, 1L, -1, -1, -1, 0L, -1L, -1L))
  expect_length(short$x, 2)
  expect_false(identical(short$status, 1L))
})

test_that("the arguments handed to the solver are left unchanged", {
  set.seed(6)
  m <- 30; n <- 20
  A <- rbind(diag(-1, n), matrix(rnorm(10 * n), 10, n))
  b <- c(rep(0, n), rep(10, 10))
  cc <- runif(n)
  csc <- prexa:::as_csc(A)
  copies <- lapply(list(csc$x, csc$i, csc$p, b, cc), function(v) v + 0L * v)
  res <- .Call("scs_SOCP_solve", csc$x, csc$i, csc$p, csc$m, csc$n, b, cc, 0L,
               as.integer(m), integer(0), 0L, -1, -1, -1L, -1, -1, -1, 0L, 1L, 0L,
               PACKAGE = "prexa")
  expect_identical(res$status, 1L)
  expect_lt(max(abs(res$x)), 1e-2)   # x >= 0 with a positive cost: x = 0
  expect_identical(list(csc$x, csc$i, csc$p, b, cc), copies)
  q <- c(2L, 3L)
  q0 <- q + 0L
  call_socp(list(A = rbind(c(0, 0), c(-1, 0), c(0, 0), c(0, -1), c(0, 0)),
                 b = c(1, 0, 1, 0, 0), c = c(1, 1), cone = list(q = q)),
            list(-1, -1, -1L, -1, -1, -1, 0L, -1L, -1L))
  expect_identical(q, q0)
  X <- matrix(rnorm(60), 20); y <- rnorm(20); X0 <- X + 0; y0 <- y + 0
  scs_sqR_Lasso(X, y, 0.5)
  expect_identical(X, X0)
  expect_identical(y, y0)
})

test_that("R front ends reject bad arguments by name", {
  cases <- list(
    list(quote(scs_sqR_Lasso(1:10, 1:10, 1)), "'X' must be a numeric matrix"),
    list(quote(scs_sqR_Lasso(matrix(1, 3, 2), 1:2, 1)), "'y' must have length 3"),
    list(quote(scs_sqR_Lasso(matrix(1, 3, 2), 1:3, -1)), "'lambda' must be at least 0"),
    list(quote(scs_SOCP_solve("a", 1, 1)), "'A' must be a numeric matrix or a dgCMatrix"),
    list(quote(scs_SOCP_solve(lp$A, lp$b[-1], lp$c, lp$cone)), "'b' must have length 3"),
    list(quote(scs_SOCP_solve(lp$A, lp$b, c(lp$c, 1), lp$cone)), "'c' must have length 2"),
    list(quote(scs_SOCP_solve(lp$A, c(NaN, 0, 0), lp$c, lp$cone)), "'b' must hold finite"),
    list(quote(scs_SOCP_solve(replace(lp$A, 2, NaN), lp$b, lp$c, lp$cone)), "'A' must hold finite"),
    list(quote(scs_SOCP_solve(lp$A, lp$b, c(Inf, 0), lp$cone)), "'c' must hold finite"),
    list(quote(scs_SOCP_solve(lp$A, lp$b, lp$c, list(l = 2L))), "must equal the number of rows"),
    list(quote(scs_SOCP_solve(lp$A, lp$b, lp$c, list(k = 3L))), "'cone' may only have"),
    list(quote(scs_SOCP_solve(lp$A, lp$b, lp$c, list(q = c(1.5, 1.5)))), "'cone\\$q'"),
    list(quote(scs_SOCP_solve(lp$A, lp$b, lp$c, list(l = -3L))), "'cone\\$l'"),
    list(quote(scs_SOCP_solve(lp$A, lp$b, lp$c, lp$cone, alpha = NA)), "'alpha'"),
    list(quote(scs_SOCP_solve(lp$A, lp$b, lp$c, lp$cone, max_iters = 2.5)), "'max_iters'"),
    list(quote(scs_SOCP_solve(lp$A, lp$b, lp$c, lp$cone, max_iters = 0L)), "'max_iters'"),
    list(quote(prexa:::scs_column(matrix(1, 3, 2), NULL, 1, 3)), "'j' must name a column"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

# Without a penalty the program is least squares: "solved" must mean the
# least-squares optimum to the tolerance, and anything short of it a status
# with a warning.
test_that("lambda = 0 is solved to the least-squares optimum or warned about", {
  set.seed(3)
  n <- 60; p <- 8
  X <- matrix(rnorm(n * 3), n) %*% matrix(rnorm(3 * p), 3) + 1e-3 * matrix(rnorm(n * p), n)
  y <- drop(X %*% rnorm(p) + rnorm(n))
  excess <- function(X, y, b) sqrt(sum((y - X %*% b)^2)) / sqrt(sum(lm.fit(X, y)$residuals^2)) - 1
  cases <- list(nearly_collinear = X, well_posed = matrix(rnorm(n * p), n))
  for (name in names(cases)) {
    A <- cases[[name]]
    warned <- FALSE
    fit <- withCallingHandlers(scs_sqR_Lasso(A, y, 0), warning = function(w) {
      warned <<- grepl("scs_sqR_Lasso: .*status", conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_true(warned || (fit$status == 1L && excess(A, y, fit$beta) <= 1.01e-3),
                label = sprintf("%s: status %d, excess %.2g", name, fit$status,
                                excess(A, y, fit$beta)))
    expect_identical(warned, fit$status != 1L, label = name)
  }
  # the column programs of srL_B: a status 0 must hold in every column
  X2 <- cbind(X, X[, 1:4] %*% rnorm(4) + 1e-4 * rnorm(n))
  fit <- suppressWarnings(srL_B(X2, lambda = 0, solver = "scs"))
  over <- vapply(seq_len(ncol(X2)), function(j) excess(X2[, -j], X2[, j], -fit$B[-j, j]), 0)
  if (fit$status == 0L) expect_true(all(over <= 1.01e-3)) else
    expect_warning(srL_B(X2, lambda = 0, solver = "scs"), "did not all converge")
})

test_that("settings outside their ranges are refused by name", {
  A <- matrix(c(-1, 1), 2, 1)
  cases <- list(alpha = 0, alpha = 2, alpha = 2.5, eps = 0, eps = -1e-3, scale = 0,
                scale = -2, rho_x = 0)
  for (k in seq_along(cases)) {
    args <- list(A, c(0, 1), 1, list(l = 2L), verbose = 0L)
    args[[names(cases)[k]]] <- cases[[k]]
    expect_error(do.call(scs_SOCP_solve, args), sprintf("'%s' must", names(cases)[k]),
                 label = sprintf("%s = %g", names(cases)[k], cases[[k]]))
  }
  # -1 still means the default
  expect_identical(scs_SOCP_solve(A, c(0, 1), 1, list(l = 2L), alpha = -1, eps = -1,
                                  scale = -1, verbose = 0L)$status, 1L)
})

test_that("a program solved inaccurately comes with a warning, an infeasible one without", {
  expect_warning(short <- scs_SOCP_solve(rbind(diag(-1, 5), matrix(1, 1, 5)), c(numeric(5), 1),
                                         rep(-1, 5), list(l = 6L), max_iters = 2L,
                                         verbose = 0L),
                 "scs_SOCP_solve: the cone solver ran out of iterations")
  expect_identical(short$status, 2L)
  expect_silent(infeasible <- scs_SOCP_solve(matrix(c(-1, 1), 2, 1), c(-1, 0), 1,
                                             list(l = 2L), verbose = 0L))
  expect_identical(infeasible$status, -2L)
})

test_that("internal entries refuse a penalty that is not a finite number", {
  X <- matrix(rnorm(60), 20)
  calls <- list(
    function(l) .Call("prexa_cd_column", X, NULL, l, 0L, 0L, PACKAGE = "prexa"),
    function(l) .Call("prexa_scs_column", X, NULL, l, 0L, PACKAGE = "prexa"),
    function(l) .Call("prexa_sqrt_lasso_program", X, X[, 1], l, -1L, NULL, PACKAGE = "prexa"),
    function(l) .Call("prexa_srl_prepare", X, NULL, l, 0L, 1L, Inf, PACKAGE = "prexa"))
  for (f in calls) for (l in c(NA_real_, NaN, Inf))
    expect_error(f(l), "'lambda' must be finite")
})
