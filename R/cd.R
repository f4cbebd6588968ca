cd_sqR_Lasso <- function(X, y, lambda, random = 0L) {
  X <- as_data_matrix(X)
  y <- as_numeric_vector(y, nrow(X), "y")
  lambda <- as_number(lambda, "lambda", finite = FALSE)
  random <- as_whole_number(random, "random")
  fit <- .Call("cd_sqR_Lasso", X, y, lambda, random, PACKAGE = "prexa")
  # The native routine gives up at once (status -1, NaN coefficients) on
  # non-finite data: only then is the data scanned, for an error that names
  # the argument.  A solve is often cheaper than the scan.
  if (fit$status == -1L && anyNA(fit$beta)) {
    as_data_matrix(X, finite = TRUE)
    as_numeric_vector(y, nrow(X), "y", finite = TRUE)
  }
  warn_unconverged("cd_sqR_Lasso", fit$status, cd_unconverged)
  fit
}

cd_sqR_Lasso_solve_loop <- function(X, Theta = NULL, lambda, j, random = 0L) {
  X <- as_data_matrix(X, finite = TRUE)
  Theta <- as_matching_matrix(Theta, X, "Theta", finite = TRUE)
  lambda <- as_number(lambda, "lambda", finite = FALSE)
  j <- as_column_index(j)
  random <- as_whole_number(random, "random")
  fit <- .Call("prexa_cd_column", X, Theta, lambda, j, random, PACKAGE = "prexa")
  warn_unconverged("cd_sqR_Lasso_solve_loop", fit$status, cd_unconverged)
  fit
}
