scs_sqR_Lasso <- function(X, y, lambda) {
  X <- as_data_matrix(X, finite = TRUE)
  y <- as_numeric_vector(y, nrow(X), "y", finite = TRUE)
  lambda <- as_number(lambda, "lambda", finite = FALSE)
  fit <- .Call("scs_sqR_Lasso", X, y, lambda, PACKAGE = "prexa")
  warn_unconverged("scs_sqR_Lasso", fit$status, cone_unconverged, solved = 1L,
                   otherwise = "the cone solver did not solve the program")
  fit
}

scs_SOCP_solve <- function(A, b, c, cone = list(f = 0L, l = 0L, q = integer(0)),
                           alpha = 1.8, rho_x = 0.001, max_iters = 2500L,
                           scale = 5, eps = 0.001, cg_rate = 2, verbose = 1L,
                           normalize = 1L, warm_start = 0L) {
  A <- as_csc(A)
  # the values of b, c, the cone sizes and the settings are checked natively
  b <- as_numeric_vector(b, A$m, "b")
  c <- as_numeric_vector(c, A$n, "c")
  cone <- as_cone(cone)
  # -1 is passed on as is: the native routine replaces it by the default
  fit <- .Call("scs_SOCP_solve", A$x, A$i, A$p, A$m, A$n, b, c,
        cone$f, cone$l, cone$q, length(cone$q),
        as_number(alpha, "alpha"), as_number(rho_x, "rho_x"),
        as_setting_int(max_iters, "max_iters"),
        as_number(scale, "scale"), as_number(eps, "eps"),
        as_number(cg_rate, "cg_rate"),
        as_setting_int(verbose, "verbose"),
        as_setting_int(normalize, "normalize"),
        as_setting_int(warm_start, "warm_start"),
        PACKAGE = "prexa")
  # infeasible (-2) and unbounded (-1) are answers; these are not
  warn_unconverged("scs_SOCP_solve", fit$status, cone_unconverged)
  fit
}

# The constraint matrix in compressed sparse columns: a dgCMatrix, read
# through its slots, or a numeric matrix, whose exact zeros are dropped.
# Other sparse Matrix classes (diagonal, triangular, symmetric, pattern,
# triplet, row-compressed) are converted to a dgCMatrix, never through a
# dense matrix; dense Matrix classes become base matrices.
as_csc <- function(A) {
  if (isS4(A) && !inherits(A, "dgCMatrix")) {
    if (!inherits(A, "Matrix") || !requireNamespace("Matrix", quietly = TRUE))
      stop_arg("'A' must be a numeric matrix or a dgCMatrix")
    A <- if (methods::is(A, "sparseMatrix")) as_dgc(A, "a sparse 'A'") else as.matrix(A)
  }
  if (inherits(A, "dgCMatrix")) {
    d <- A@Dim
    csc <- list(x = as.double(A@x), i = as.integer(A@i), p = as.integer(A@p),
                m = d[1], n = d[2])
  } else if (is.matrix(A) && (is.numeric(A) || is.logical(A))) {
    d <- dim(A)
    if (as.double(d[1]) * d[2] > .Machine$integer.max)
      stop_arg("'A' is too large: its number of elements must stay below 2^31")
    stored <- which(A != 0 | is.na(A))
    col <- (stored - 1L) %/% d[1]
    csc <- list(x = as.double(A[stored]), i = as.integer((stored - 1L) %% d[1]),
                p = c(0L, cumsum(tabulate(col + 1L, d[2]))), m = d[1], n = d[2])
  } else {
    stop_arg("'A' must be a numeric matrix or a dgCMatrix")
  }
  if (csc$m < 1L || csc$n < 1L)
    stop_arg("'A' must have at least one row and one column")
  if (!all(is.finite(csc$x)))
    stop_arg("'A' must hold finite values")
  csc$m <- as.integer(csc$m)
  csc$n <- as.integer(csc$n)
  csc$p <- as.integer(csc$p)
  csc
}

# Cone sizes f (zero rows), l (nonnegative rows) and q (second-order cones),
# as integers; that they account for every row of A is checked natively.
as_cone <- function(cone) {
  if (!is.list(cone))
    stop_arg("'cone' must be a list with elements f, l and q")
  unknown <- setdiff(names(cone), c("f", "l", "q"))
  if (length(unknown) || (length(cone) && is.null(names(cone))))
    stop_arg(sprintf("'cone' may only have elements f, l and q%s",
                     if (length(unknown)) sprintf(" (not %s)",
                       paste(unknown, collapse = ", ")) else ""))
  count <- function(x, arg) {
    if (is.null(x)) return(0L)
    as_whole_number(x, arg, lower = 0L)
  }
  f <- count(cone$f, "cone$f")
  l <- count(cone$l, "cone$l")
  q <- cone$q
  if (is.null(q)) q <- integer(0)
  if (!is.numeric(q) || anyNA(q) || any(q != round(q)) || any(q < 1) ||
      any(q > .Machine$integer.max))
    stop_arg("'cone$q' must be a vector of positive whole numbers")
  q <- as.integer(q)
  list(f = f, l = l, q = q)
}

# An integer setting (logical accepted), -1 standing for the default.
as_setting_int <- function(x, arg) {
  if (is.logical(x) && length(x) == 1L && !is.na(x)) x <- as.integer(x)
  as_whole_number(x, arg)
}
