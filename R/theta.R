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
  if (anyNA(weights) || any(!is.finite(weights) | weights <= 0))
    stop_arg("'weights' must be positive and finite")
  lambda <- as_number(lambda, "lambda", lower = 0, open_lower = TRUE)
  if (!is.finite(lambda^2))
    stop_arg("'lambda' is too large: its square overflows")
  q <- weights * lambda
  if (any(!is.finite(q) | q <= 0))
    stop_arg("'weights' times 'lambda' must stay positive and finite (the product under- or overflows)")
  .Call("update_theta", X, B, weights, lambda, PACKAGE = "prexa")
}
