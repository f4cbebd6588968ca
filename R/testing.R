# R doors to the native entries that exist for the tests only (see
# src/test_entries.cpp): internal, not exported.

# The random visiting order of one sweep (zero-based), drawn from R's
# generator; internal, for the tests.
sample_order <- function(n) {
  .Call("prexa_sample", as_whole_number(n, "n", lower = 0L), PACKAGE = "prexa")
}

# The square-root Lasso cone program as built natively (internal, for the
# tests).  j = NULL regresses y on all columns; otherwise column j (less
# Theta's) enters negated and is regressed on the other columns.  Ax and Ai
# come back at their allocated length; the stored entries are the first
# Ap[length(Ap)] of them.
sqrt_lasso_program <- function(X, y = NULL, lambda, j = NULL, Theta = NULL) {
  X <- as_data_matrix(X)
  lambda <- as_number(lambda, "lambda", finite = FALSE)
  if (is.null(j)) {
    y <- as_numeric_vector(y, nrow(X), "y")
    j <- -1L
  } else {
    j <- as_column_index(j)
    Theta <- as_matching_matrix(Theta, X, "Theta")
  }
  .Call("prexa_sqrt_lasso_program", X, y, lambda, j, Theta,
        PACKAGE = "prexa")
}

# The column-wise cone solve (internal, for the tests): the p - 1 negated
# coefficients of column j (less Theta's) on the other columns.
scs_column <- function(X, Theta = NULL, lambda, j) {
  X <- as_data_matrix(X)
  Theta <- as_matching_matrix(Theta, X, "Theta")
  lambda <- as_number(lambda, "lambda", finite = FALSE)
  j <- as_column_index(j)
  .Call("prexa_scs_column", X, Theta, lambda, j, PACKAGE = "prexa")
}
