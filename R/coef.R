# Least-squares coefficient matrices and the largest penalty level.  The
# internal entries return the routine's own result together with the number of
# regressions whose Gram matrix was singular, which become warnings here.

moderate_B <- function(X, Theta = NULL) {
  X <- as_data_matrix(X, finite = TRUE)
  Theta <- as_matching_matrix(Theta, X, "Theta", finite = TRUE)
  res <- .Call("prexa_moderate_B", X, Theta, PACKAGE = "prexa")
  warn_singular("moderate_B", res$singular, "their coefficients in B and their t are NaN")
  res$result
}

selective_OLS_B <- function(X, S) {
  X <- as_data_matrix(X, finite = TRUE)
  S <- as_support_matrix(S, ncol(X))
  res <- .Call("prexa_selective_OLS_B", X, S, PACKAGE = "prexa")
  warn_singular("selective_OLS_B", res$singular, "their coefficients in B are NaN")
  res$result
}

largestLambda <- function(X) {
  X <- as_data_matrix(X, finite = TRUE)
  res <- .Call("prexa_largestLambda", X, PACKAGE = "prexa")
  causes <- c(
    if (res$singular > 0L)
      sprintf("the Gram matrix is singular in %d regression%s", res$singular,
              if (res$singular == 1L) "" else "s"),
    if (res$exact_fit > 0L)
      sprintf("%d column%s reproduced exactly by the others (residual sum of squares 0)",
              res$exact_fit, if (res$exact_fit == 1L) " is" else "s are"))
  if (length(causes))
    warning(sprintf("largestLambda: %s; the result is NaN",
                    paste(causes, collapse = " and ")), call. = FALSE)
  res$result
}

warn_singular <- function(fun, count, consequence) {
  if (count > 0L)
    warning(sprintf("%s: the Gram matrix is singular in %d regression%s; %s",
                    fun, count, if (count == 1L) "" else "s", consequence),
            call. = FALSE)
}

# The support matrix: p x p, numeric, integer or logical, as doubles.
as_support_matrix <- function(S, p) {
  if (!is.matrix(S) || !(is.numeric(S) || is.logical(S)))
    stop_arg("'S' must be a numeric or logical matrix")
  if (!identical(dim(S), c(p, p)))
    stop_arg(sprintf("'S' must be a %d x %d matrix (p x p, p = ncol(X)), not %d x %d",
                     p, p, nrow(S), ncol(S)))
  storage.mode(S) <- "double"
  S
}
