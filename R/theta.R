update_theta <- function(X, B, weights, lambda) {
  X <- as_data_matrix(X, finite = TRUE)
  p <- ncol(X)
  if (p < 1L) stop_arg("'X' must have at least one column")
  if (is_sparse_matrix(B)) {
    # from the nonzeros of B: n nnz(B) products instead of n p^2
    B <- as_csc_matrix(B, "B")
    if (!identical(B$dim, c(p, p)))
      stop_arg(sprintf("'B' must be a %d x %d matrix (p x p, p = ncol(X))", p, p))
    check_sparse_slots(B, "B")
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

# The slots of a square sparse matrix (from as_csc_matrix) agree: column
# starts from 0 up to the number of entries, one row index in range per
# entry, rows increasing within each column.  An invalid dgCMatrix (made by
# slot assignment) can break any of these; the error names the matrix.
check_sparse_slots <- function(S, arg) {
  p <- S$dim[[2]]
  nnz <- length(S$x)
  starts_ok <- length(S$p) == p + 1L && !anyNA(S$p) && S$p[[1]] == 0L &&
    all(diff(S$p) >= 0L) && S$p[[p + 1L]] == nnz
  rows_ok <- length(S$i) == nnz && !anyNA(S$i) && all(S$i >= 0L & S$i < S$dim[[1]])
  if (!starts_ok || !rows_ok)
    stop_arg(sprintf(paste("'%s' is an invalid sparse matrix: its slots p, i and x disagree",
                           "(see validObject(%s))"), arg, arg))
  column <- rep.int(seq_len(p), diff(S$p))
  disordered <- which(diff(column) == 0L & diff(S$i) <= 0L)
  if (length(disordered))
    stop_arg(sprintf(paste("'%s' is an invalid sparse matrix: column %d repeats a row index or",
                           "lists its rows out of order (see validObject(%s))"),
                     arg, column[[disordered[[1]]]], arg))
}
