update_theta <- function(X, B, weights, lambda) {
  X <- as_data_matrix(X, finite = TRUE)
  p <- ncol(X)
  if (p < 1L) stop_arg("'X' must have at least one column")
  if (!is.matrix(B) || !(is.numeric(B) || is.logical(B)))
    stop_arg("'B' must be a numeric matrix")
  if (!identical(dim(B), c(p, p)))
    stop_arg(sprintf("'B' must be a %d x %d matrix (p x p, p = ncol(X))", p, p))
  check_finite(B, "B")
  storage.mode(B) <- "double"
  weights <- as_numeric_vector(weights, p, "weights")
  # the values of weights and lambda are checked natively, once
  lambda <- as_number(lambda, "lambda")
  .Call("update_theta", X, B, weights, lambda, PACKAGE = "prexa")
}
