# Every long native computation stops at an interrupt with an R error that
# names what was interrupted.  Each case runs in a child process of its own,
# all at once, and is interrupted a few seconds into its computation.

test_that("long computations stop at an interrupt", {
  skip_on_cran()
  # a collinear pair defeats the shared inverse: p regressions of order p - 1
  collinear <- "X <- matrix(rnorm(1500 * 1500), 1500); X[, 2] <- X[, 1];"
  cases <- list(
    # single steps with a full stopping test after each: minutes
    cd_sqR_Lasso = list(code = paste("set.seed(1); X <- matrix(rnorm(400 * 1000), 400);",
                                     "cd_sqR_Lasso(X, rnorm(400), 0.5, 1L)")),
    # single drawn coordinates at a small penalty: minutes
    srL_B = list(code = paste("set.seed(1); X <- matrix(rnorm(200 * 1500), 200);",
                              "srL_B(X, NULL, 1, solver = 'cd', random = 1L, threads = 2)")),
    moderate_B = list(code = paste(collinear, "moderate_B(X)")),
    largestLambda = list(code = paste(collinear, "largestLambda(X)")),
    selective_OLS_B = list(code = paste(collinear, "selective_OLS_B(X, matrix(1, 1500, 1500))")),
    # eps = 1e-300 is never met: without an interrupt this runs for hours
    scs_SOCP_solve = list(code = paste(
      "A <- rbind(diag(-1, 50), matrix(rnorm(500), 10));",
      "scs_SOCP_solve(A, c(numeric(50), rep(10, 10)), runif(50),",
      "list(l = 60L), eps = 1e-300, max_iters = 2e9, verbose = 0L)")),
    # rows far outside their thresholds take a few hundred Newton steps
    # each: some 20 s of work
    update_theta = list(code = paste("X <- matrix(1e40 * (1 + runif(3e6)), ncol = 2);",
                                     "update_theta(X, diag(2), c(1, 1), 1)")),
    # supports of 120 coefficients in 20000 regressions: seconds of refits
    "the refits of the path" = list(
      setup = c("set.seed(1); m <- 300; p <- 20000; d <- 120; Z <- matrix(rnorm(m * p), m)",
                "rows <- unlist(lapply(1:p, function(j) { k <- sample.int(p - 1L, d); k + (k >= j) }))",
                "B <- Matrix::sparseMatrix(i = c(1:p, rows), j = c(1:p, rep(1:p, each = d)), x = 0.1)"),
      code = "prexa:::refit_rss(Z, B, 1L)"))
  answers <- interrupt_children(cases)
  for (what in names(cases))
    expect_match(answers[[what]], paste0(what, ": interrupted by the user"), fixed = TRUE,
                 info = what)
})
