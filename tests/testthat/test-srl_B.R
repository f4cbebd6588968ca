chain_data <- function(seed, n = 80, p = 14) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  for (k in 2:p) X[, k] <- X[, k] + 0.6 * X[, k - 1]
  X
}

# Columns scaled to Euclidean norm sqrt(n).
standardise <- function(X) sweep(X, 2, sqrt(colSums(X^2) / nrow(X)), "/")

outliers <- function(X, rows = c(2, 9)) {
  Theta <- matrix(0, nrow(X), ncol(X))
  Theta[rows, ] <- rnorm(length(rows) * ncol(X), sd = 4)
  Theta
}

# srL_B assembled from column sets solved by the column-set entry, with the
# seeds srL_B draws (one uniform per column, in column order).
srl_in_blocks <- function(X, Theta, lambda, selector, random, blocks, threads = 2L) {
  p <- ncol(X)
  seeds <- if (selector == 0L && random %in% 1:2) runif(p)
  shared <- .Call("prexa_srl_prepare", X, Theta, lambda, selector, 2L, Inf, PACKAGE = "prexa")
  B <- matrix(NA_real_, p, p)
  failed <- logical(p)
  t <- rep(NA_real_, p)
  for (cols in blocks) {
    part <- .Call("prexa_srl_columns", X, Theta, lambda, selector, random, threads,
                  as.integer(cols - 1L), seeds[cols], shared, FALSE, PACKAGE = "prexa")
    B[, cols] <- part$B
    failed[cols] <- part$failed
    t[cols] <- part$t
  }
  list(B = B, status = as.integer(any(failed)), t = t)
}

test_that("column sets solved apart reproduce srL_B bitwise", {
  X <- chain_data(11, n = 40, p = 23)
  Theta <- outliers(X)
  set.seed(3)
  blocks <- split(sample(23), rep(1:4, length.out = 23))
  runs <- expand.grid(selector = 0:1, random = 0:2, theta = c(FALSE, TRUE))
  runs <- runs[runs$selector == 0L | runs$random == 0L, ]
  for (i in seq_len(nrow(runs))) {
    run <- runs[i, ]
    Th <- if (run$theta) Theta
    set.seed(8)
    whole <- .Call("srL_B", X, Th, 2, run$selector, run$random, test_threads(3L),
                   PACKAGE = "prexa")
    after <- .Random.seed
    set.seed(8)
    parts <- srl_in_blocks(X, Th, 2, run$selector, run$random, blocks)
    info <- paste(names(run), run, collapse = " ")
    expect_identical(parts, whole, info = info)
    # srL_B draws exactly one uniform per column in modes 1 and 2
    expect_identical(.Random.seed, after, info = info)
    # one column with its own seed: the seed is read only in modes 1 and 2
    seeded <- run$selector == 0L && run$random %in% 1:2
    one <- .Call("prexa_srl_columns", X, Th, 2, run$selector, run$random, 1L, 4L,
                 if (seeded) 0.5,
                 .Call("prexa_srl_prepare", X, Th, 2, run$selector, 1L, Inf, PACKAGE = "prexa"),
                 FALSE, PACKAGE = "prexa")
    if (!seeded) expect_identical(one$B, whole$B[, 5, drop = FALSE], info = info)
  }
})

test_that("each column of B solves its square-root Lasso, at its solver's scale", {
  X <- chain_data(1)
  n <- nrow(X)
  Theta <- outliers(X)
  lambda <- 1.3
  for (solver in c("cd", "scs")) {
    fit <- native(srL_B(X, Theta, lambda, solver = solver, threads = 2))
    expect_named(fit, c("B", "status", "t"))
    expect_identical(fit$status, 0L)
    B <- fit$B
    expect_identical(diag(B), rep(1, ncol(X)))
    for (j in seq_len(ncol(X))) {
      y <- X[, j] - Theta[, j]
      if (solver == "cd") {
        expect_lt(sqrt_lasso_kkt(X[, -j], y, -B[-j, j], lambda / sqrt(n)), 1e-3)
      } else {
        # solved to SCS's tolerance: certify by the duality gap instead
        pen <- lambda * sqrt(colSums(X[, -j]^2) / n)
        expect_lt(sqrt_lasso_gap(X[, -j], y, -B[-j, j], pen), 2e-2)
      }
      # t_j is the norm of the residual X B_j - Theta_j
      expect_equal(fit$t[j], sqrt(sum((X %*% B[, j] - Theta[, j])^2)))
    }
  }
})

test_that("the two solvers agree on standardised columns", {
  X <- standardise(chain_data(2, n = 100, p = 12))
  lambda <- 2
  cone <- srL_B(X, NULL, lambda, solver = "scs")
  cd <- srL_B(X, NULL, lambda * sqrt(nrow(X)), solver = "cd")
  expect_equal(cone$B, cd$B, tolerance = 1e-2)
  # without Theta the residual norms are not computed
  expect_identical(cone$t, rep(NA_real_, 12))
})

test_that("the cone solver copes with duplicated and nearly collinear columns", {
  # columns 1 to 3 equal and 4, 5 nearly so: regressing one of them on the
  # others makes the small systems of the columns' starting guesses singular
  # (and leaves a zero residual at the optimum); p > n
  set.seed(7)
  n <- 30
  Z <- matrix(rnorm(n * 10), n, 10)
  X <- standardise(cbind(Z[, 1], Z[, 1], Z[, 1], Z[, 2], Z[, 2] + 1e-9 * rnorm(n),
                         Z[, 3:10], matrix(rnorm(n * 27), n, 27)))
  lambda <- 1.5
  cone <- srL_B(X, NULL, lambda, solver = "scs")
  cd <- srL_B(X, NULL, lambda * sqrt(n), solver = "cd")
  expect_identical(cone$status, 0L)
  objective <- function(B)
    sqrt(colSums((X %*% B)^2)) + lambda * (colSums(abs(B)) - 1)
  expect_lt(max(objective(cone$B) / objective(cd$B) - 1), 1e-3)
})

test_that("results do not depend on the number of threads", {
  X <- chain_data(3, n = 60, p = 16)
  Theta <- outliers(X)
  runs <- list(list(solver = "scs", random = 0L), list(solver = "cd", random = 0L),
               list(solver = "cd", random = 1L), list(solver = "cd", random = 2L))
  for (run in runs) {
    fits <- lapply(unique(test_threads(c(1, 2, 5, 16, 0))), function(threads) {
      set.seed(42)
      srL_B(X, Theta, 1, solver = run$solver, random = run$random, threads = threads)
    })
    for (fit in fits[-1]) expect_identical(fit, fits[[1]], info = paste(run, collapse = " "))
  }
})

test_that("random orders are reproducible and reach the same solution", {
  X <- chain_data(4, n = 50, p = 12)
  set.seed(7)
  seed0 <- .Random.seed
  cyclic <- srL_B(X, NULL, 1.5 * sqrt(50), solver = "cd", random = 0L)
  expect_identical(.Random.seed, seed0)
  srL_B(X, NULL, 1, solver = "scs", random = 2L)
  expect_identical(.Random.seed, seed0)
  expect_identical(srL_B(X, NULL, 1.5 * sqrt(50), solver = "cd", random = 3L), cyclic)
  expect_identical(.Random.seed, seed0)
  for (random in 1:2) {
    set.seed(7)
    a <- srL_B(X, NULL, 1.5 * sqrt(50), solver = "cd", random = random)
    expect_false(identical(.Random.seed, seed0))
    expect_equal(a$B, cyclic$B, tolerance = 1e-3)
  }
})

test_that("a failing column sets status 1 and leaves the rest of B complete", {
  X <- chain_data(5, n = 40, p = 12)
  Theta <- matrix(0, 40, 12)
  Theta[5, 3] <- NaN
  expect_error(srL_B(X, Theta, 1), "'Theta' must not contain NA")
  expect_error(srL_B(X + Theta, NULL, 1), "'X' must not contain NA")
  fit <- .Call("srL_B", X, Theta, 1, 0L, 0L, test_threads(3L), PACKAGE = "prexa")
  expect_identical(fit$status, 1L)
  expect_identical(diag(fit$B), rep(1, 12))
  expect_true(all(is.nan(fit$B[-3, 3])))
  expect_false(anyNA(fit$B[, -3]))
  clean <- srL_B(X, matrix(0, 40, 12), 1, solver = "cd", threads = test_threads(3))
  expect_identical(clean$status, 0L)
  expect_identical(fit$B[, -3], clean$B[, -3])
  # non-finite X: every column fails at once
  Xb <- X; Xb[1, 7] <- Inf
  fit <- .Call("srL_B", Xb, NULL, 1, 0L, 1L, 2L, PACKAGE = "prexa")
  expect_identical(fit$status, 1L)
  # the same when the team checks the data in stretches (here three of 64k)
  Xl <- matrix(rnorm(300 * 500), 300)
  for (at in c(1, 65536, 65537, length(Xl))) {
    Xb <- Xl; Xb[at] <- NaN
    fit <- .Call("srL_B", Xb, NULL, 1, 0L, 0L, test_threads(3L), PACKAGE = "prexa")
    expect_identical(fit$status, 1L, info = at)
    expect_true(all(is.nan(fit$B[row(fit$B) != col(fit$B)])), info = at)
  }
})

test_that("the shared Gram route gives the column solver's optimum", {
  # srL_B works from X'X and X'Theta; the column solver keeps the residual
  X <- chain_data(12, n = 50, p = 30)
  Theta <- outliers(X)
  for (lambda in c(0.5, 3, 10)) {
    fit <- srL_B(X, Theta, lambda)
    expect_identical(fit$status, 0L)
    for (j in c(1, 13, 30)) {
      col <- cd_sqR_Lasso_solve_loop(X, Theta, lambda, j)
      expect_lt(max(abs(fit$B[-j, j] - col$coef[-j])), 1e-4, label = sprintf("lambda %g, column %d", lambda, j))
    }
  }
  # lambda beyond every column's norm: B is the identity, and solved
  fit <- srL_B(X, NULL, 1e300)
  expect_identical(fit$B, diag(30))
  expect_identical(fit$status, 0L)
})

test_that("the shared products are X'X and X'Theta, exactly symmetric, the same on every team", {
  # sizes around the blocks of the product (panels of 8 columns, blocks of 4 rows)
  shapes <- list(c(1, 2), c(7, 3), c(5, 9), c(30, 13), c(3, 33), c(200, 61))
  for (shape in shapes) {
    n <- shape[1]; p <- shape[2]
    set.seed(n + p)
    X <- matrix(rnorm(n * p), n, p)
    X[, p %/% 2 + 1] <- 0                          # a zero column
    Theta <- matrix(rnorm(n * p, sd = 3), n, p)
    shared <- lapply(unique(test_threads(c(1L, 2L, 3L, 8L))), function(threads)
      .Call("prexa_srl_products",
            .Call("prexa_srl_prepare", X, Theta, 1, 0L, threads, Inf, PACKAGE = "prexa"),
            PACKAGE = "prexa"))
    for (s in shared[-1]) expect_identical(s, shared[[1]])
    G <- shared[[1]]$G
    label <- sprintf("n = %d, p = %d", n, p)
    expect_identical(G, t(G), label = label)
    # rounding bound of a sum of n products, against R's own products
    norms <- sqrt(colSums(X^2))
    bound <- 2 * n * .Machine$double.eps * outer(norms, norms)
    expect_true(all(abs(G - crossprod(X)) <= bound), label = label)
    bound <- 2 * n * .Machine$double.eps * outer(norms, sqrt(colSums(Theta^2)))
    expect_true(all(abs(shared[[1]]$XtTheta - crossprod(X, Theta)) <= bound), label = label)
  }
  # and the solution on more columns than one panel holds
  X <- chain_data(8, n = 40, p = 61)
  Theta <- outliers(X)
  # (p > n: some columns use up their sweeps, and each call says so)
  fits <- lapply(unique(test_threads(c(1, 3, 7))), function(threads)
    expect_warning(srL_B(X, Theta, 2, threads = threads), "did not all converge"))
  for (fit in fits[-1]) expect_identical(fit, fits[[1]])
})

test_that("thread requests beyond what the machine can run are bounded", {
  skip_on_cran()  # the team of all the processors
  X <- chain_data(13, n = 40, p = 12)
  one <- srL_B(X, NULL, 1, threads = 1)
  for (threads in c(2e5, 1e6, .Machine$integer.max))
    expect_identical(srL_B(X, NULL, 1, threads = threads), one)
  # the OpenMP default read from an absurd OMP_NUM_THREADS
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressMessages(library(prexa))",
               "X <- matrix(rnorm(40 * 30), 40)",
               "a <- srL_B(X, NULL, 1, threads = 0); b <- srL_B(X, NULL, 1, threads = 1)",
               "cat('RESULT:', identical(a, b), '\n')"), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE, env = "OMP_NUM_THREADS=200000"))
  expect_null(attr(out, "status"))
  expect_match(paste(out, collapse = "\n"), "RESULT: TRUE")
})

test_that("small and degenerate shapes", {
  X <- chain_data(6, n = 30, p = 5)
  for (solver in c("scs", "cd")) {
    fit <- srL_B(X, NULL, 1, solver = solver, threads = test_threads(8))
    expect_identical(dim(fit$B), c(5L, 5L))
    expect_identical(diag(fit$B), rep(1, 5))
    one <- srL_B(X[, 1, drop = FALSE], X[, 1, drop = FALSE] * 0.5, 1, solver = solver)
    expect_identical(one$B, matrix(1))
    expect_equal(one$t, sqrt(sum((X[, 1] * 0.5)^2)))
  }
})

test_that("arguments are unchanged and bad input is refused", {
  X <- chain_data(7, n = 30, p = 12)
  Theta <- outliers(X)
  X0 <- X + 0; Theta0 <- Theta + 0
  srL_B(X, Theta, 1, solver = "cd", random = 2L)
  srL_B(X, Theta, 1, solver = "scs")
  expect_identical(X, X0)
  expect_identical(Theta, Theta0)

  expect_error(srL_B(X, NULL, 1, threads = -1), "'threads' must be at least 0")
  expect_error(srL_B(X, NULL, 1, solver = "lars"), "'solver' must be one of")
  expect_error(srL_B(X, Theta[, -1], 1), "'Theta' must have the dimensions")
  expect_error(srL_B(X, NULL, -2), "'lambda' must be at least 0")
  expect_error(srL_B(X, NULL, NA_real_), "'lambda' must be a single number")
  # (the native entry's checks: test-hostile.R)
})

test_that("other selectors run cyclic coordinate descent", {
  X <- chain_data(8, n = 40, p = 12)
  set.seed(1)
  seed0 <- .Random.seed
  odd <- .Call("srL_B", X, NULL, 10, 7L, 2L, 1L, PACKAGE = "prexa")
  expect_identical(.Random.seed, seed0)
  expect_identical(odd, srL_B(X, NULL, 10, solver = "cd", random = 0L, threads = 1))
})

test_that("an unusable .Random.seed is an R error that leaks no working memory", {
  # the error comes from reading R's generator state; the working matrix must
  # not be held then, or it leaks
  X <- chain_data(9, n = 40, p = 12)
  set.seed(1)
  saved <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", saved, envir = globalenv()))
  assign(".Random.seed", c(10403L, 1L), envir = globalenv())
  for (random in 1:2)
    expect_error(native(srL_B(X, NULL, 1, solver = "cd", random = random, threads = 2)),
                 "Random.seed")
  # measured: the heap in use after 200 failed calls
  heap <- function() .Call("prexa_heap_in_use", PACKAGE = "prexa")
  skip_if(is.na(heap()), "the C library does not report the heap in use")
  wide <- matrix(sin(seq_len(40 * 400)), 40)
  gc()
  before <- heap()
  for (k in 1:200) {
    assign(".Random.seed", c(10403L, 1L), envir = globalenv())
    try(srL_B(wide, NULL, 1, solver = "cd", random = 2L, threads = 2), silent = TRUE)
  }
  gc()
  expect_lt(heap() - before, 2e5)  # 200 leaks of the column streams would be 640 kB
})

test_that("srL_B is equivariant at extreme scales and warns when a column fails", {
  X <- chain_data(9, n = 40, p = 12)
  Theta <- outliers(X)
  ref <- srL_B(X, Theta, 0.8, threads = 2L)
  for (c in c(1e300, 1e-300)) {
    # the scaled data round differently: the same optimum to the column
    # solves' tolerance, with the same supports
    fit <- native(srL_B(X * c, Theta * c, 0.8 * c, threads = 2L))
    expect_identical(fit$status, 0L)
    expect_equal(fit$B, ref$B, tolerance = 1e-6)
    expect_identical(fit$B != 0, ref$B != 0)
    expect_equal(fit$t / c, ref$t, tolerance = 1e-6)
  }
  # more columns than rows at a tiny penalty: some columns run out of sweeps
  set.seed(5)
  wide <- matrix(rnorm(20 * 30), 20)
  expect_warning(fit <- srL_B(wide, lambda = 1e-3), "srL_B: the column solves did not all converge")
  expect_identical(fit$status, 1L)
})

test_that("released products are freed at once and refused after", {
  X <- chain_data(11, n = 30, p = 400)
  heap <- function() .Call("prexa_heap_in_use", PACKAGE = "prexa")
  # AddressSanitizer's allocator keeps no such count
  counted <- !is.na(heap()) && !grepl("asan", Sys.getenv("LD_PRELOAD"))
  before <- heap()
  shared <- .Call("prexa_srl_prepare", X, NULL, 0.5, 0L, 1L, Inf, PACKAGE = "prexa")
  held <- heap() - before
  if (counted) expect_gt(held, 0.9 * 8 * 400^2)  # X'X, 1.28 MB
  .Call("prexa_srl_release", shared, PACKAGE = "prexa")
  if (counted) expect_lt(heap() - before, 0.1 * held)
  expect_error(.Call("prexa_srl_columns", X, NULL, 0.5, 0L, 0L, 1L, 0:2, NULL, shared,
                     FALSE, PACKAGE = "prexa"),
               "'shared' holds no products")
  # a second release is harmless
  expect_null(.Call("prexa_srl_release", shared, PACKAGE = "prexa"))
})

test_that("the column-set entry refuses products formed from other data", {
  X <- chain_data(10, n = 30, p = 12)
  other <- X
  other[3, 4] <- other[3, 4] + 1
  shared <- .Call("prexa_srl_prepare", other, NULL, 0.5, 0L, 1L, Inf, PACKAGE = "prexa")
  expect_error(.Call("prexa_srl_columns", X, NULL, 0.5, 0L, 0L, 1L, 0:2, NULL, shared,
                     FALSE, PACKAGE = "prexa"),
               "'shared' holds the products of other data")
  Theta <- outliers(X)
  shared <- .Call("prexa_srl_prepare", X, Theta, 0.5, 0L, 1L, Inf, PACKAGE = "prexa")
  expect_error(.Call("prexa_srl_columns", X, Theta * 2, 0.5, 0L, 0L, 1L, 0:2, NULL, shared,
                     FALSE, PACKAGE = "prexa"),
               "'shared' holds the products of other data")
  ok <- .Call("prexa_srl_columns", X, Theta, 0.5, 0L, 0L, 1L, 0:2, NULL, shared,
              FALSE, PACKAGE = "prexa")
  expect_identical(ok$B, srL_B(X, Theta, 0.5)$B[, 1:3])
})

# srL_B with options(prexa.gram_budget = budget): Inf forms X'X (and X'Theta)
# once, 0 has each thread compute the columns it needs.  Columns that use up
# their sweep budget warn; the routes must agree on those too (status is
# compared with B), so the warning is not repeated here.
srl_at_budget <- function(budget, ...) {
  old <- options(prexa.gram_budget = budget)
  on.exit(options(old))
  withCallingHandlers(srL_B(...), warning = function(w)
    if (grepl("did not all converge", conditionMessage(w))) invokeRestart("muffleWarning"))
}

test_that("sparse = TRUE returns B as a dgCMatrix of the same entries", {
  skip_if_not_installed("Matrix")
  X <- chain_data(12, n = 60, p = 20)
  Theta <- outliers(X)
  X_nan <- X
  X_nan[3, 4] <- NaN  # through the raw entry: NaN columns must stay in B
  cases <- list(list(X = X, budget = Inf), list(X = X, budget = 0),
                list(X = X, Theta = Theta, random = 2L, budget = 0),
                list(X = X, Theta = Theta, random = 1L, budget = Inf),
                list(X = X, Theta = Theta, solver = "scs", budget = Inf))
  for (cs in cases) {
    info <- paste(names(cs), vapply(cs, function(v) format(v)[1], ""), collapse = " ")
    args <- list(cs$X, cs$Theta, 0.6, solver = cs$solver %||% "cd",
                 random = cs$random %||% 0L)
    set.seed(4)
    dense <- do.call(srl_at_budget, c(list(cs$budget), args))
    set.seed(4)
    sparse <- native(do.call(srl_at_budget, c(list(cs$budget), args, sparse = TRUE)))
    expect_s4_class(sparse$B, "dgCMatrix")
    expect_identical(as.matrix(sparse$B), dense$B, info = info)
    expect_identical(Matrix::nnzero(sparse$B), sum(dense$B != 0), info = info)
    expect_identical(sparse[c("status", "t")], dense[c("status", "t")], info = info)
  }
  # a B symmetric to rounding (two columns of equal norm, regressed on each
  # other) keeps both of its triangles as solved
  set.seed(19)
  pair <- matrix(rnorm(60 * 3), 60)
  pair[, 2] <- pair[, 2] + pair[, 1]
  pair <- scale(pair) * sqrt(60 / 59)
  attributes(pair) <- list(dim = c(60L, 3L))
  near <- srL_B(pair, lambda = 2)$B
  expect_true(isSymmetric(near) && !identical(near, t(near)))
  expect_identical(as.matrix(srL_B(pair, lambda = 2, sparse = TRUE)$B), near)
  raw <- function(sparse) .Call("prexa_srl_fit", X_nan, NULL, 0.6, 0L, 0L, 2L, Inf, NULL,
                                sparse, PACKAGE = "prexa")
  slots <- raw(TRUE)$B
  rebuilt <- Matrix::sparseMatrix(i = slots$i, p = slots$p, x = slots$x, index1 = FALSE,
                                  dims = c(20L, 20L))
  expect_identical(as.matrix(rebuilt), raw(FALSE)$B)
  expect_true(anyNA(slots$x))
  expect_error(srL_B(X, lambda = 0.6, sparse = NA), "'sparse' must be TRUE or FALSE")
})

test_that("a sparse B is never held as a dense p x p matrix", {
  skip_if_not_installed("Matrix")
  # the on-demand route: no p x p product either; a large penalty: B is
  # nearly diagonal, 72 MB when dense
  set.seed(13)
  X <- matrix(rnorm(40 * 3000), 40)
  # R's peak memory (MB, "max used") above what was in use before
  peak_mb <- function(expr) {
    before <- sum(gc(reset = TRUE)[, 2])
    force(expr)
    sum(gc()[, 6]) - before
  }
  fit <- NULL
  used <- peak_mb(fit <- srl_at_budget(0, X, NULL, 40, threads = 2, sparse = TRUE))
  expect_lt(used, 20)
  expect_gte(Matrix::nnzero(fit$B), 3000)
})

test_that("products kept for a design serve its other levels, and only its own", {
  X <- chain_data(14, n = 50, p = 30)
  Theta <- outliers(X)
  products <- new.env()
  fit <- function(X, Theta, lambda, solver = "cd", products = NULL)
    prexa:::srl_fit(X, Theta, lambda, solver, 0L, 2L, NULL, NULL, TRUE, products)
  for (lambda in c(4, 2, 1)) {
    with_kept <- fit(X, Theta, lambda, products = products)
    expect_identical(with_kept, fit(X, Theta, lambda), info = lambda)
    if (lambda == 4) attr(products$shared, "formed") <- "first"
    # formed once: the mark of the first call is still there
    expect_identical(attr(products$shared, "formed"), "first", info = lambda)
  }
  # other data, another Theta or another solver: formed anew
  for (other in list(list(X = X * 2, Theta = Theta), list(X = X, Theta = NULL),
                     list(X = X, Theta = Theta, solver = "scs"))) {
    attr(products$shared, "formed") <- "before"
    solver <- other$solver %||% "cd"
    kept <- fit(other$X, other$Theta, 2, solver, products = products)
    expect_null(attr(products$shared, "formed"))
    expect_identical(kept, fit(other$X, other$Theta, 2, solver))
  }
})

test_that("the on-demand route gives the Gram route's B bitwise, on every team", {
  skip_on_cran()
  # The cases that tell the routes apart: the budget (0: each thread's own
  # cache; 3 panels of 8 columns of G: a shared store that fills up; 40
  # panels: one that holds all of G), the team (one thread, a few, more than
  # the runs of panels), Theta (none, X'Theta formed on demand too, zero),
  # the visiting order (cyclic, single steps, random sweeps) and p (less than
  # a run, a last panel not full, several runs per thread).  Each case takes
  # every budget once, on a team that rotates with the case: each p meets
  # every team at every budget.
  teams <- c(1L, 2L, 3L, 7L, 15L)
  cases <- expand.grid(p = c(30L, 83L, 200L), theta = c("none", "outliers", "zero"),
                       random = 0:2, stringsAsFactors = FALSE)
  # single steps (mode 1) are slow beyond small p
  cases <- cases[cases$random != 1L | cases$p == 30L, ]
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    X <- standardise(chain_data(30 + i, n = 60, p = case$p))
    Theta <- switch(case$theta, none = NULL, outliers = outliers(X), zero = 0 * X)
    lambda <- 8
    info <- paste(names(case), case, collapse = " ")
    set.seed(5)
    gram <- srl_at_budget(Inf, X, Theta, lambda, random = case$random, threads = 3L)
    panel <- 8 * 8 * case$p  # bytes
    place <- sum(cases$p[seq_len(i)] == case$p) - 1L  # among the cases of this p
    budgets <- c(0, 3 * panel, 40 * panel)
    for (b in seq_along(budgets)) {
      threads <- teams[(place + 2L * (b - 1L)) %% length(teams) + 1L]
      set.seed(5)
      on_demand <- srl_at_budget(budgets[b], X, Theta, lambda, random = case$random,
                                 threads = threads)
      expect_identical(on_demand, gram,
                       info = paste(info, "threads", threads, "budget", budgets[b] / panel))
    }
    # and both solve their regressions: the column solver's optimum
    if (case$random == 0L)
      for (j in c(1L, case$p)) {
        col <- cd_sqR_Lasso_solve_loop(X, Theta, lambda, j)
        expect_lt(max(abs(gram$B[-j, j] - col$coef[-j])), 1e-4, label = paste(info, "column", j))
      }
  }
})

test_that("solves that wait for their columns of X'X give the Gram route's B bitwise", {
  # each thread's cache of single columns cut down to one or six, so that the
  # solves of a group outgrow it: the group's window shrinks, and a solve
  # that needs more columns than the cache holds forms them itself
  waiting <- function(slots) .Call("prexa_waiting_solves", as.integer(slots), PACKAGE = "prexa")
  on.exit(waiting(0L))
  X <- standardise(chain_data(77, n = 80, p = 150))
  cases <- expand.grid(slots = c(1L, 6L, 0L), random = c(0L, 2L),
                       threads = unique(test_threads(c(1L, 3L))))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    info <- paste(names(case), case, collapse = " ")
    set.seed(8)
    gram <- srl_at_budget(Inf, X, NULL, 12, random = case$random, threads = case$threads)
    before <- waiting(case$slots)
    set.seed(8)
    on_demand <- srl_at_budget(0, X, NULL, 12, random = case$random, threads = case$threads)
    counts <- waiting(0L) - before
    expect_identical(on_demand, gram, info = info)
    expect_gt(counts[[1]], 0, label = paste("solves given up,", info))
    if (case$slots == 1L) expect_gt(counts[[2]], 0, label = paste("solves alone,", info))
  }
})

test_that("the kernels of X'X agree: AVX2 and AVX-512 bitwise, the baseline to rounding", {
  # each kernel the processor has, from the baseline up
  kernel <- function(k) .Call("prexa_gram_kernel", as.integer(k), PACKAGE = "prexa")
  best <- kernel(-1L)[[1]]
  on.exit(kernel(-1L))
  # sizes around the blocks (panels of 8 columns, blocks of 4 and 8 rows);
  # the chain at p = 150 puts full and narrow panels in the on-demand passes
  shapes <- list(c(7, 3), c(30, 13), c(3, 33), c(80, 150))
  for (shape in shapes) {
    n <- shape[1]; p <- shape[2]
    label <- sprintf("n = %d, p = %d", n, p)
    X <- standardise(chain_data(n + p, n = n, p = p))
    Theta <- outliers(X, rows = 1:2)
    lambda <- 0.8 * sqrt(n) * qnorm(1 - 0.05 / (2 * p))
    by_kernel <- lapply(0:best, function(k) {
      kernel(k)
      shared <- .Call("prexa_srl_prepare", X, Theta, lambda, 0L, 2L, Inf, PACKAGE = "prexa")
      list(products = .Call("prexa_srl_products", shared, PACKAGE = "prexa"),
           gram = srl_at_budget(Inf, X, Theta, lambda, threads = 2L),
           on_demand = srl_at_budget(0, X, Theta, lambda, threads = 2L))
    })
    norms <- sqrt(colSums(X^2))
    bound <- 2 * n * .Machine$double.eps * outer(norms, norms)
    for (k in seq_along(by_kernel)) {
      G <- by_kernel[[k]]$products$G
      expect_true(all(abs(G - crossprod(X)) <= bound), label = paste(label, "kernel", k - 1))
      expect_identical(by_kernel[[k]]$on_demand, by_kernel[[k]]$gram, label = paste(label, "kernel", k - 1))
    }
    if (best == 2L) expect_identical(by_kernel[[3]], by_kernel[[2]], label = label)
  }
  expect_error(kernel(3L), "'kernel'")
})

test_that("the budget leaves the cone solver alone and is checked", {
  X <- chain_data(41, n = 40, p = 12)
  Theta <- outliers(X)
  expect_identical(srl_at_budget(0, X, Theta, 2, solver = "scs", threads = 2L),
                   srl_at_budget(Inf, X, Theta, 2, solver = "scs", threads = 2L))
  for (bad in list(-1, NA_real_, "big", c(1, 2)))
    expect_error(srl_at_budget(bad, X, NULL, 2), "prexa.gram_budget")
  expect_error(.Call("prexa_srl_fit", X, NULL, 2, 0L, 0L, 1L, -1, NULL, FALSE,
                     PACKAGE = "prexa"),
               "budget")
})

test_that("the products of X'X are freed when the call ends", {
  skip_if_not(file.exists("/proc/self/status"), "needs Linux's resident size")
  # AddressSanitizer's allocator keeps freed memory in quarantine
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "freed memory is held under AddressSanitizer")
  # X'X is 72 MB here; the resident size right after the call, before R's
  # collector has run, must not hold it
  res <- run_in_child(paste(
    "rss <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    "  grep('VmRSS', readLines('/proc/self/status'), value = TRUE))) * 1024;",
    "options(prexa.gram_budget = Inf);",
    "set.seed(9); X <- matrix(rnorm(30 * 3000), 30); invisible(gc());",
    "before <- rss();",
    "fit <- srL_B(X, NULL, 40, threads = 2, sparse = TRUE);",
    "cat('GROWTH:', rss() - before, '\\n')"))
  growth <- as.numeric(sub(".*GROWTH: ([0-9.e+-]+).*", "\\1", res$output))
  expect_lt(growth, 30e6, label = res$output)
})

test_that("every function that takes X takes a data frame or a Matrix, with the matrix's result", {
  set.seed(21)
  X <- matrix(rnorm(40 * 5), 40, 5)
  X[abs(X) < 0.4] <- 0                     # exact zeros, as in sparse data
  colnames(X) <- letters[1:5]
  y <- drop(X %*% c(1, -1, 0, 0, 0.5)) + rnorm(40)
  B <- srL_B(X, lambda = 3)$B
  S <- B != 0
  forms <- list(data_frame = as.data.frame(X), dgCMatrix = Matrix::Matrix(X, sparse = TRUE),
                dgeMatrix = Matrix::Matrix(X, sparse = FALSE))
  expect_s4_class(forms$dgCMatrix, "dgCMatrix")
  uses <- list(
    srL_B = function(X) srL_B(X, lambda = 3),
    srL_B_scs = function(X) srL_B(X, lambda = 3, solver = "scs", sparse = TRUE),
    cd_sqR_Lasso = function(X) cd_sqR_Lasso(X, y, 2),
    cd_sqR_Lasso_solve_loop = function(X) cd_sqR_Lasso_solve_loop(X, NULL, 2, j = 2),
    scs_sqR_Lasso = function(X) scs_sqR_Lasso(X, y, 2),
    update_theta = function(X) update_theta(X, B, rep(1, 5), 0.5),
    moderate_B = function(X) moderate_B(X),
    selective_OLS_B = function(X) selective_OLS_B(X, S),
    largestLambda = function(X) largestLambda(X))
  for (use in names(uses)) {
    from_matrix <- uses[[use]](X)
    for (form in names(forms))
      expect_identical(uses[[use]](forms[[form]]), from_matrix, info = paste(use, form))
  }
  # a data frame's columns that are not numbers are named; logical ones are 0/1
  bad <- data.frame(X, group = gl(2, 20), id = as.character(1:40))
  expect_error(srL_B(bad, lambda = 3),
               "'X' is a data frame with 2 columns that are not numeric: 'group' \\(factor\\), 'id' \\(character\\)")
  expect_error(update_theta(data.frame(X, when = Sys.Date()), B, rep(1, 5), 0.5), "'when' \\(Date\\)")
  flags <- data.frame(X, on = rep(c(TRUE, FALSE), 20))
  expect_identical(moderate_B(flags), moderate_B(cbind(X, on = rep(c(1, 0), 20))))
  # other objects: the error says what is accepted
  for (other in list(as.list(as.data.frame(X)), X[, 1], matrix("1", 4, 2)))
    expect_error(srL_B(other, lambda = 3),
                 "'X' must be a numeric matrix, a data frame of numeric columns or a Matrix object")
})
