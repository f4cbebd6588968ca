simulate_lasso <- function(seed, n, p, s = 3) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  y <- drop(X[, seq_len(s)] %*% c(2, -1.5, 1)[seq_len(s)] + rnorm(n))
  list(X = X, y = y)
}

test_that("worked cases give their closed-form answers", {
  fit <- native(cd_sqR_Lasso(matrix(c(1, 1), 2, 1), c(1, 3), 1))
  expect_named(fit, c("beta", "status"))
  expect_equal(fit$beta, 1)
  expect_identical(fit$status, 0L)

  fit <- native(cd_sqR_Lasso(matrix(1, 1, 1), 2, 0.5))
  expect_equal(fit$beta, 2)
  expect_identical(fit$status, 0L)

  X <- matrix(rnorm(12), 4, 3)
  fit <- native(cd_sqR_Lasso(X, rep(0, 4), 0.3))
  expect_identical(fit$beta, c(0, 0, 0))
  expect_identical(fit$status, 0L)

  col <- native(cd_sqR_Lasso_solve_loop(cbind(c(1, 3), c(1, 1)), NULL, sqrt(2), j = 1))
  expect_named(col, c("coef", "status"))
  expect_equal(col$coef, c(0, -1))
  expect_identical(col$status, 0L)
})

test_that("solutions meet the optimality conditions in every visiting order", {
  cases <- expand.grid(seed = 1:3, shape = c("tall", "wide"), random = 0:2,
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    d <- if (cs$shape == "tall") simulate_lasso(cs$seed, 60, 15) else simulate_lasso(cs$seed, 25, 50)
    lambda <- 1.2
    set.seed(99)
    fit <- native(cd_sqR_Lasso(d$X, d$y, lambda, cs$random))
    info <- paste(cs, collapse = " ")
    expect_identical(fit$status, 0L, info = info)
    expect_lt(sqrt_lasso_kkt(d$X, d$y, fit$beta, lambda), 1e-5)
  }
})

test_that("the column solve regresses -X_j (or Theta_j - X_j) at penalty lambda / sqrt(n)", {
  d <- simulate_lasso(4, 40, 8)
  X <- cbind(d$y, d$X)
  n <- nrow(X)
  Theta <- matrix(0, n, ncol(X))
  Theta[c(3, 7), ] <- rnorm(2 * ncol(X), sd = 5)
  lambda <- 1.5
  for (j in c(1, 4, ncol(X))) for (random in 0:2) {
    set.seed(5)
    col <- native(cd_sqR_Lasso_solve_loop(X, Theta, lambda, j, random))
    info <- sprintf("j = %d, random = %d", j, random)
    expect_identical(col$status, 0L, info = info)
    expect_identical(col$coef[j], 0)
    y <- Theta[, j] - X[, j]
    expect_lt(sqrt_lasso_kkt(X[, -j], y, col$coef[-j], lambda / sqrt(n)), 1e-3)
  }
  # Theta NULL and a zero Theta are the same problem
  expect_identical(cd_sqR_Lasso_solve_loop(X, NULL, lambda, 2)$coef,
                   cd_sqR_Lasso_solve_loop(X, Theta * 0, lambda, 2)$coef)
})

test_that("lambda = 0 gives least squares; zero and short columns stay out", {
  d <- simulate_lasso(6, 50, 5)
  fit <- cd_sqR_Lasso(d$X, d$y, 0)
  expect_equal(fit$beta, unname(lm.fit(d$X, d$y)$coefficients), tolerance = 1e-5)
  expect_identical(fit$status, 0L)
  expect_identical(srL_B(d$X, NULL, 0)$status, 0L)

  X <- cbind(d$X, 0, d$X[, 1] * 1e-3)
  for (lambda in c(0, 0.5)) {
    fit <- cd_sqR_Lasso(X, d$y, lambda)
    expect_identical(fit$beta[6], 0)
  }
  # ||X_7|| = 0.007 < lambda: never enters
  expect_identical(cd_sqR_Lasso(X, d$y, 0.5)$beta[7], 0)
})

test_that("non-finite data: the R functions refuse it, the raw entries fail at once", {
  X <- matrix(rnorm(40), 20, 2)
  y <- rnorm(20)
  bad <- list(NaN, NA, Inf, -Inf)
  for (v in bad) {
    Xb <- X; Xb[3, 1] <- v
    yb <- y; yb[5] <- v
    expect_error(cd_sqR_Lasso(Xb, y, 0.5), "'X' must not contain NA")
    expect_error(cd_sqR_Lasso(X, yb, 0.5), "'y' must not contain NA")
    expect_error(cd_sqR_Lasso_solve_loop(Xb, NULL, 0.5, 2), "'X' must not contain NA")
    expect_error(cd_sqR_Lasso_solve_loop(X, X * 0 + v, 0.5, 2), "'Theta' must not contain NA")
  }
  # the check runs in blocks of 1024 doubles: values at the block edges and
  # at the ends, integer and logical NA
  X <- matrix(rnorm(3000), 100)
  for (at in c(1, 1024, 1025, 2048, 2049, 3000)) for (v in bad) {
    Xb <- X; Xb[at] <- v
    expect_error(srL_B(Xb, lambda = 1), "'X' must not contain NA", info = at)
  }
  expect_silent(srL_B(X, lambda = 1))
  Xi <- matrix(1:3000 %% 7L, 100)
  Xi[2500] <- NA
  expect_error(srL_B(Xi, lambda = 1), "'X' must not contain NA")
  expect_error(cd_sqR_Lasso(X, c(TRUE, NA, rep(FALSE, 98)), 1), "'y' must not contain NA")
  # raw calls: status -1 and NaN coefficients, without running the budget
  # (5000 * p single steps in mode 1 took minutes)
  X <- matrix(rnorm(200 * 300), 200)
  X[1, 1] <- NaN
  elapsed <- system.time(for (random in 0:2) {
    fit <- .Call("cd_sqR_Lasso", X, rnorm(200), 1, as.integer(random), PACKAGE = "prexa")
    expect_identical(fit$status, -1L)
    expect_true(all(is.nan(fit$beta)))
    col <- .Call("prexa_cd_column", X, NULL, 1, 5L, as.integer(random), PACKAGE = "prexa")
    expect_identical(col$status, -1L)
    expect_identical(col$coef[6], 0)
  })[["elapsed"]]
  expect_lt(elapsed, 10)
  fit <- .Call("cd_sqR_Lasso", X[, -1], c(NA, rnorm(199)), 1, 0L, PACKAGE = "prexa")
  expect_identical(fit$status, -1L)
})

test_that("exact fits are left for the optimum, and certified there", {
  # n = 1: every coefficient alone fits y exactly; the optimum puts the
  # weight on the largest |x_k|, objective |y| min(1, lambda / max |x_k|)
  X <- matrix(c(1.37, 0.38, 0.21, -0.37, 1.51), 1)
  for (random in 0:2) {
    set.seed(1)
    fit <- cd_sqR_Lasso(X, 0.7, 1, random)
    expect_identical(fit$status, 0L)
    expect_equal(fit$beta, c(0, 0, 0, 0, 0.7 / 1.51), tolerance = 1e-6)
  }
  set.seed(2)
  for (case in 1:6) {
    x <- rnorm(7)
    y <- rnorm(1, sd = 3)
    lambda <- runif(1, 0.2, 2)
    fit <- cd_sqR_Lasso(matrix(x, 1), y, lambda)
    objective <- abs(y - sum(x * fit$beta)) + lambda * sum(abs(fit$beta))
    expect_identical(fit$status, 0L, info = case)
    expect_equal(objective, abs(y) * min(1, lambda / max(abs(x))), tolerance = 1e-6,
                 info = case)
  }
})

test_that("the solution scales with the response", {
  d <- simulate_lasso(10, 40, 12)
  base <- cd_sqR_Lasso(d$X, d$y, 1.5)
  expect_identical(base$status, 0L)
  for (c in c(1e-7, 1e-300, 1e300)) {
    fit <- cd_sqR_Lasso(d$X, d$y * c, 1.5)
    expect_identical(fit$status, 0L, info = c)
    expect_lt(max(abs(fit$beta / c - base$beta)), 1e-6 * max(abs(base$beta)))
  }
  col <- cd_sqR_Lasso_solve_loop(d$X, NULL, 2, 3)
  scaled <- cd_sqR_Lasso_solve_loop(d$X, d$X * (1 - 1e-7), 2, 3)
  # Theta = X (1 - c) turns the response into -c X_j: the coefficients shrink by c
  expect_lt(max(abs(scaled$coef / 1e-7 - col$coef)), 1e-6 * max(abs(col$coef)))
})

test_that("degenerate problems report success when they are solved", {
  d <- simulate_lasso(11, 30, 6)
  # a penalty beyond every column's norm: beta = 0 is optimal
  for (lambda in c(1e3, 1e300)) {
    fit <- cd_sqR_Lasso(d$X, d$y, lambda)
    expect_identical(fit, list(beta = rep(0, 6), status = 0L))
  }
  # exactly collinear integer columns, a response outside their span
  X <- matrix(1:100, 20, 5)
  set.seed(4)
  y <- rnorm(20)
  for (random in 0:2) {
    fit <- cd_sqR_Lasso(X, y, 0.5, random)
    expect_identical(fit$status, 0L)
    expect_lt(sqrt_lasso_gap(X, y, fit$beta, 0.5), 1e-6)
  }
})

test_that("the generator is untouched by modes 0 and 3 and advanced by modes 1 and 2", {
  d <- simulate_lasso(7, 30, 12)
  set.seed(11)
  seed0 <- .Random.seed
  fit0 <- cd_sqR_Lasso(d$X, d$y, 1, 0)
  expect_identical(.Random.seed, seed0)
  fit3 <- cd_sqR_Lasso(d$X, d$y, 1, 3)
  expect_identical(.Random.seed, seed0)
  expect_identical(fit3, fit0)

  for (random in 1:2) {
    set.seed(11)
    a <- cd_sqR_Lasso(d$X, d$y, 1, random)
    expect_false(identical(.Random.seed, seed0))
    set.seed(11)
    b <- cd_sqR_Lasso(d$X, d$y, 1, random)
    expect_identical(a, b)
    expect_equal(a$beta, fit0$beta, tolerance = 1e-5)
  }
  # p = 0 in mode 1: no sweep, empty result
  fit <- cd_sqR_Lasso(matrix(0, 3, 0), c(1, 2, 3), 1, 1)
  expect_identical(fit, list(beta = numeric(0), status = 0L))
})

test_that("visiting orders are permutations drawn with one uniform per position", {
  for (n in c(1, 2, 7, 40)) {
    set.seed(3)
    perm <- prexa:::sample_order(n)
    after <- .Random.seed
    expect_setequal(perm, seq_len(n) - 1L)
    expect_length(perm, n)
    set.seed(3)
    runif(n)
    expect_identical(after, .Random.seed)
  }
  set.seed(3)
  seed0 <- .Random.seed
  expect_identical(prexa:::sample_order(0), integer(0))
  expect_identical(.Random.seed, seed0)
})

test_that("arguments are left as they were and repeated calls agree", {
  d <- simulate_lasso(8, 30, 20)
  X <- d$X; y <- d$y
  X0 <- X + 0; y0 <- y + 0
  Theta <- matrix(rnorm(length(X)), nrow(X)); Theta0 <- Theta + 0
  a <- cd_sqR_Lasso(X, y, 0.8)
  b <- cd_sqR_Lasso(X, y, 0.8)
  cd_sqR_Lasso_solve_loop(X, Theta, 0.8, 3)
  expect_identical(a, b)
  expect_identical(X, X0)
  expect_identical(y, y0)
  expect_identical(Theta, Theta0)
})

test_that("bad arguments give errors that name them", {
  X <- matrix(rnorm(20), 10, 2)
  y <- rnorm(10)
  cases <- list(
    list(quote(cd_sqR_Lasso(1:10, y, 1)), "'X' must be a numeric matrix"),
    list(quote(cd_sqR_Lasso(matrix("a", 2, 2), y, 1)), "'X' must be a numeric matrix"),
    list(quote(cd_sqR_Lasso(X[0, ], numeric(0), 1)), "'X' must have at least 1 row"),
    list(quote(cd_sqR_Lasso(X, y[-1], 1)), "'y' must have length 10"),
    list(quote(cd_sqR_Lasso(X, y, -1)), "'lambda' must be at least 0"),
    list(quote(cd_sqR_Lasso(X, y, NA)), "'lambda' must be a single number"),
    list(quote(cd_sqR_Lasso(X, y, c(1, 2))), "'lambda' must be a single number"),
    list(quote(cd_sqR_Lasso(X, y, 1, NA)), "'random' must be a single whole number"),
    list(quote(cd_sqR_Lasso(X, y, 1, 1.5)), "'random' must be a single whole number"),
    list(quote(cd_sqR_Lasso_solve_loop(X, NULL, 1, 3)), "'j' must name a column"),
    list(quote(cd_sqR_Lasso_solve_loop(X, X[-1, ], 1, 1)), "'Theta' must have the dimensions"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  # integer and logical data are converted
  expect_equal(cd_sqR_Lasso(matrix(1:20, 10), y, 1)$beta,
               cd_sqR_Lasso(matrix(as.double(1:20), 10), y, 1)$beta)
})

test_that("an unusable .Random.seed is an R error that leaks no working memory", {
  # the error comes from reading R's generator state; the working arrays
  # (more than 16 doubles) must not be held then, or they leak
  d <- simulate_lasso(5, 40, 20)
  set.seed(1)
  saved <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", saved, envir = globalenv()))
  assign(".Random.seed", c(10403L, 1L), envir = globalenv())
  expect_error(native(cd_sqR_Lasso(d$X, d$y, 1, random = 2L)), "Random.seed")
  # measured: the heap in use after 200 failed calls (each would leak the
  # working arrays, 35 kB)
  heap <- function() .Call("prexa_heap_in_use", PACKAGE = "prexa")
  skip_if(is.na(heap()), "the C library does not report the heap in use")
  gc()
  before <- heap()
  for (k in 1:200) {
    assign(".Random.seed", c(10403L, 1L), envir = globalenv())
    try(cd_sqR_Lasso(d$X, d$y, 1, random = 2L), silent = TRUE)
  }
  gc()
  expect_lt(heap() - before, 1e5)  # 200 leaks of the arrays would be 7 MB
})

# Data of extreme magnitude: the problem at (c X, c lambda) is the problem at
# (X, lambda) with every coefficient divided by c.
test_that("coordinate descent is equivariant at extreme scales of X", {
  d <- simulate_lasso(31, 40, 6)
  Theta <- matrix(rnorm(40 * 6, sd = 0.1), 40, 6)
  ref <- cd_sqR_Lasso(d$X, d$y, 0.3)
  col <- cd_sqR_Lasso_solve_loop(d$X, Theta, 0.5, j = 2)
  for (c in c(1e300, 1e-300, 3e150)) {
    label <- sprintf("c = %g", c)
    fit <- native(cd_sqR_Lasso(d$X * c, d$y, 0.3 * c))
    expect_identical(fit$status, 0L, label = label)
    expect_equal(fit$beta * c, ref$beta, tolerance = 1e-9, label = label)
    fit <- native(cd_sqR_Lasso_solve_loop(d$X * c, Theta * c, 0.5 * c, j = 2))
    expect_identical(fit$status, 0L, label = label)
    expect_equal(fit$coef, col$coef, tolerance = 1e-9, label = label)
  }
})

# At lambda = 1e-300 the dual point of the stopping test shrinks to nothing;
# the fit is least squares and must be certified as such.
test_that("a penalty of 1e-300 ends at the least-squares fit with status 0", {
  d <- simulate_lasso(32, 40, 5)
  ls <- unname(coef(lm.fit(d$X, d$y)))
  for (random in 0:2) {
    fit <- native(cd_sqR_Lasso(d$X, d$y, 1e-300, random))
    expect_identical(fit$status, 0L, label = sprintf("random = %d", random))
    expect_equal(fit$beta, ls, tolerance = 1e-6, label = sprintf("random = %d", random))
  }
})

test_that("every visiting order takes an exact fit to the same tolerance", {
  set.seed(5)
  X <- matrix(rnorm(20 * 30), 20)
  y <- rnorm(20)
  for (random in 0:2) {
    fit <- native(cd_sqR_Lasso(X, y, 0, random))
    expect_identical(fit$status, 0L)
    expect_lte(sqrt(sum((y - X %*% fit$beta)^2)) / sqrt(sum(y^2)), sqrt(.Machine$double.eps),
               label = sprintf("relative residual, random = %d", random))
  }
})

test_that("without a penalty every visiting order ends within the gap tolerance of least squares", {
  # The objective is then ||r||, its own bound on the distance from the
  # optimum: an exact fit is optimal below 1e-8 ||y||, the full solve's gap
  # tolerance.  Just above it, y near (not in) the span of a rank-deficient
  # X has its optimum at the least-squares residual, where X'r = 0.
  set.seed(5)
  wide <- matrix(rnorm(50 * 400), 50)
  low_rank <- matrix(rnorm(50 * 40), 50) %*% matrix(rnorm(40 * 400), 40) / sqrt(40)
  fitted <- drop(low_rank[, 1:5] %*% c(3, -2, 1, 1, 2))
  off_span <- qr.resid(qr(low_rank), rnorm(50))
  cases <- list(
    list(X = wide, y = rnorm(50), optimum = 0),
    # the least-squares residual: 1.2e-8 ||X b||, orthogonal to the span
    list(X = low_rank, y = fitted + off_span * 1.2e-8 * sqrt(sum(fitted^2) / sum(off_span^2)),
         optimum = 1.2e-8 * sqrt(sum(fitted^2))))
  for (k in seq_along(cases)) for (random in 0:2) {
    cs <- cases[[k]]
    label <- sprintf("case %d, random = %d", k, random)
    set.seed(1)
    fit <- native(cd_sqR_Lasso(cs$X, cs$y, 0, random))
    expect_identical(fit$status, 0L, label = label)
    r <- drop(cs$y - cs$X %*% fit$beta)
    expect_lt((sqrt(sum(r^2)) - cs$optimum) / sqrt(sum(cs$y^2)), 1.01e-8, label = label)
    if (cs$optimum > 0) {
      cosine <- abs(drop(crossprod(cs$X, r))) / sqrt(colSums(cs$X^2) * sum(r^2))
      expect_lt(max(cosine), 1e-5, label = label)
      expect_lt(sqrt(sum(r^2)) / cs$optimum, 1 + 1e-4, label = label)
    }
  }
})

test_that("a used-up sweep budget is reported by a warning", {
  # p > n at a tiny penalty: the optimum is near basis pursuit, out of reach
  # of 5000 sweeps
  set.seed(5)
  X <- matrix(rnorm(20 * 30), 20)
  y <- rnorm(20)
  expect_warning(fit <- cd_sqR_Lasso(X, y, 1e-3), "sweep budget.*status -1")
  expect_identical(fit$status, -1L)
  expect_warning(col <- cd_sqR_Lasso_solve_loop(cbind(y, X), NULL, 1e-3, j = 1),
                 "cd_sqR_Lasso_solve_loop: coordinate descent used up its sweep budget")
  expect_identical(col$status, -1L)
  expect_silent(cd_sqR_Lasso(X, y, 0.5))
})
