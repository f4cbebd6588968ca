update_theta <- function(X, B, weights, lambda) {
  X <- as_data_matrix(X, finite = TRUE)
  p <- ncol(X)
  if (p < 1L) stop_arg("'X' must have at least one column")
  if (is_sparse_matrix(B)) {
    # from the nonzeros of B: n nnz(B) products instead of n p^2
    B <- as_csc_matrix(B, "B")
    if (!identical(B$dim, c(p, p)))
      stop_arg(sprintf("'B' must be a %d x %d matrix (p x p, p = ncol(X))", p, p))
    check_finite(B$x, "B")
    weights <- as_numeric_vector(weights, p, "weights")
    lambda <- as_number(lambda, "lambda")
    return(.Call("prexa_update_theta_sparse", X, B$x, B$i, B$p, weights, lambda,
                 PACKAGE = "prexa"))
  }
  if (!is.matrix(B) || !(is.numeric(B) || is.logical(B)))
    stop_arg("'B' must be a numeric matrix or a sparse Matrix")
  if (!identical(dim(B), c(p, p)))
    stop_arg(sprintf("'B' must be a %d x %d matrix (p x p, p = ncol(X))", p, p))
  check_finite(B, "B")
  storage.mode(B) <- "double"
  weights <- as_numeric_vector(weights, p, "weights")
  # the values of weights and lambda are checked natively, once
  lambda <- as_number(lambda, "lambda")
  .Call("update_theta", X, B, weights, lambda, PACKAGE = "prexa")
}
