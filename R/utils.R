# Argument checks shared by the R front ends.  Each raises an error that names
# the argument; the native routines check again whatever could make them read
# or write out of bounds.

stop_arg <- function(...) stop(..., call. = FALSE)

# A numeric matrix as doubles (integer and logical matrices are converted);
# with finite = TRUE, NA, NaN and Inf are rejected.  A data frame of numeric
# (or logical) columns and a Matrix object, sparse or dense, are converted to
# a dense matrix first, with their names: the solvers work on dense columns.
as_data_matrix <- function(X, arg = "X", min_rows = 1L, finite = FALSE) {
  X <- dense_data(X, arg)
  if (finite) check_finite(X, arg)
  if (nrow(X) < min_rows)
    stop_arg(sprintf("'%s' must have at least %d row%s", arg, min_rows,
                     if (min_rows == 1L) "" else "s"))
  # a double matrix is passed on as it is: storage.mode<- would copy it
  if (!is.double(X)) storage.mode(X) <- "double"
  X
}

# X as a base numeric or logical matrix: a matrix as it is, a data frame or a
# Matrix object converted (the size checked before a sparse one is made
# dense); anything else is an error that says what is accepted.
dense_data <- function(X, arg) {
  accepted <- "a numeric matrix, a data frame of numeric columns or a Matrix object"
  if (is.matrix(X)) {
    if (!(is.numeric(X) || is.logical(X)))
      stop_arg(sprintf("'%s' must be %s, not a %s matrix", arg, accepted, typeof(X)))
  } else if (!is.data.frame(X) && !(isS4(X) && methods::is(X, "Matrix"))) {
    stop_arg(sprintf("'%s' must be %s, not %s", arg, accepted, describe_class(X)))
  }
  if (as.double(nrow(X)) * ncol(X) > .Machine$integer.max)
    stop_arg(sprintf("'%s' is too large: n * p must stay below 2^31", arg))
  if (is.data.frame(X)) return(data_frame_matrix(X, arg))
  if (isS4(X)) X <- as.matrix(X)
  X
}

# The columns of a data frame as a matrix; columns that are not numbers
# (factors, characters, dates, lists) are named in the error.
data_frame_matrix <- function(X, arg) {
  numeric_column <- vapply(X, function(x) (is.numeric(x) || is.logical(x)) && is.null(dim(x)),
                           NA)
  if (!all(numeric_column)) {
    bad <- which(!numeric_column)
    kinds <- vapply(X[bad], function(x) class(x)[[1]], "")
    shown <- sprintf("'%s' (%s)", names(X)[bad], kinds)
    if (length(shown) > 10L) shown <- c(shown[1:10], sprintf("and %d more", length(bad) - 10L))
    stop_arg(sprintf(paste("'%s' is a data frame with %d column%s that %s not numeric: %s;",
                           "drop %s or convert %s to numbers"),
                     arg, length(bad), if (length(bad) > 1L) "s" else "",
                     if (length(bad) > 1L) "are" else "is", paste(shown, collapse = ", "),
                     if (length(bad) > 1L) "them" else "it", if (length(bad) > 1L) "them" else "it"))
  }
  M <- as.matrix(X)
  if (ncol(X) == 0L) M <- matrix(numeric(0), nrow(X), 0L)
  M
}

describe_class <- function(x) {
  what <- class(x)[[1]]
  sprintf("%s %s", if (grepl("^[aeiou]", what, ignore.case = TRUE)) "an" else "a", what)
}

# An optional matrix with the shape of X (NULL stays NULL).
as_matching_matrix <- function(M, X, arg, finite = FALSE) {
  if (is.null(M)) return(NULL)
  if (!is.matrix(M) || !(is.numeric(M) || is.logical(M)))
    stop_arg(sprintf("'%s' must be NULL or a numeric matrix", arg))
  if (finite) check_finite(M, arg)
  if (!identical(dim(M), dim(X)))
    stop_arg(sprintf("'%s' must have the dimensions of 'X' (%d x %d)", arg,
                     nrow(X), ncol(X)))
  if (!is.double(M)) storage.mode(M) <- "double"
  M
}

# A numeric vector of a given length, as doubles.  A matrix is accepted only
# when it is a single row or column.
as_numeric_vector <- function(x, len, arg, finite = FALSE) {
  d <- dim(x)
  if (!(is.numeric(x) || is.logical(x)) || !is.null(d) && (length(d) > 2 || min(d) > 1))
    stop_arg(sprintf("'%s' must be a numeric vector", arg))
  if (length(x) != len)
    stop_arg(sprintf("'%s' must have length %d, not %d", arg, len, length(x)))
  if (finite) check_finite(x, arg)
  as.double(x)
}

# (natively: is.finite() would allocate a logical copy of x)
check_finite <- function(x, arg) {
  if (!.Call("prexa_all_finite", x, PACKAGE = "prexa"))
    stop_arg(sprintf("'%s' must not contain NA, NaN or infinite values", arg))
}

# One of a set of strings; the error names the argument.
as_choice <- function(x, choices, arg) {
  if (identical(x, choices)) return(choices[[1]])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !(x %in% choices))
    stop_arg(sprintf("'%s' must be one of %s", arg,
                     paste(sprintf('"%s"', choices), collapse = ", ")))
  x
}

# One number; `lower` is inclusive unless open_lower.
as_number <- function(x, arg, lower = -Inf, open_lower = FALSE, finite = TRUE) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x))
    stop_arg(sprintf("'%s' must be a single number", arg))
  if (finite && !is.finite(x))
    stop_arg(sprintf("'%s' must be finite", arg))
  if (x < lower || (open_lower && x == lower))
    stop_arg(sprintf("'%s' must be %s %s", arg,
                     if (open_lower) "greater than" else "at least", format(lower)))
  as.double(x)
}

# A share strictly between 0 and 1.
as_share <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !(x > 0 && x < 1))
    stop_arg(sprintf("'%s' must be a single number between 0 and 1", arg))
  as.double(x)
}

# One whole number, as an integer.
as_whole_number <- function(x, arg, lower = -.Machine$integer.max) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != round(x) ||
      abs(x) > .Machine$integer.max)
    stop_arg(sprintf("'%s' must be a single whole number", arg))
  if (x < lower)
    stop_arg(sprintf("'%s' must be at least %d", arg, as.integer(lower)))
  as.integer(x)
}

# A one-based column index, returned zero-based for the native layer, which
# checks its range.
as_column_index <- function(j, arg = "j") {
  as_whole_number(j, arg, lower = 1L - .Machine$integer.max) - 1L
}

# Warns when a solver's status says that a solve did not converge: the
# numbers it returned are then not the optimum.  `unconverged` maps the
# statuses that say so to what they mean; with `solved` given, every other
# status says so too, and `otherwise` what it means.
warn_unconverged <- function(fun, status, unconverged, solved = NULL,
                             otherwise = NULL) {
  what <- unname(unconverged[as.character(status)])
  if (is.na(what) && !is.null(solved) && !(status %in% solved)) what <- otherwise
  if (length(status) == 1L && !is.na(what))
    warning(sprintf("%s: %s (status %d)", fun, what, status), call. = FALSE)
}

cd_unconverged <- c("-1" = paste("coordinate descent used up its sweep budget before",
                                 "its stopping test was met; the coefficients are not",
                                 "certified optimal"))

cone_unconverged <- c(
  "2" = "the cone solver ran out of iterations before the solution met its tolerance (inaccurate)",
  "0" = "the cone solver did not finish",
  "-3" = "the cone solver could not decide the program (indeterminate)",
  "-4" = "the cone solver failed",
  "-6" = "the cone solver ran out of iterations on an uncertain unboundedness certificate",
  "-7" = "the cone solver ran out of iterations on an uncertain infeasibility certificate")

# Whether x is a sparse matrix of the Matrix package.
is_sparse_matrix <- function(x) {
  isS4(x) && methods::is(x, "sparseMatrix")
}

# A matrix or a Matrix as a Matrix dgCMatrix (general, double, compressed
# sparse columns; a dense one loses its exact zeros), never through a dense
# copy of a sparse one.
as_dgc <- function(M, what) {
  if (!requireNamespace("Matrix", quietly = TRUE))
    stop_arg(sprintf("%s needs the Matrix package", what))
  methods::as(methods::as(methods::as(M, "CsparseMatrix"), "generalMatrix"), "dMatrix")
}

# The p x k dgCMatrix of compressed-column slots list(p, i, x) (zero-based
# rows, ascending in each column) made natively, k = length(p) - 1.
dgc_from_slots <- function(slots, rows, what) {
  B <- empty_dgc(what)
  # the slots are valid by construction: set as attributes, they skip the
  # checks of new("dgCMatrix", ...) and of @<-, which would cost as much as
  # a small solve
  attr(B, "Dim") <- c(as.integer(rows), length(slots$p) - 1L)
  attr(B, "p") <- slots$p
  attr(B, "i") <- slots$i
  attr(B, "x") <- slots$x
  B
}

# An empty dgCMatrix, made once per session.
empty_dgc <- local({
  made <- NULL
  function(what) {
    if (is.null(made)) {
      if (!requireNamespace("Matrix", quietly = TRUE))
        stop_arg(sprintf("%s needs the Matrix package", what))
      made <<- methods::new("dgCMatrix")
    }
    made
  }
})

# A sparse Matrix in compressed sparse columns: its slots x, i (zero-based),
# p and its dims.
as_csc_matrix <- function(M, arg) {
  M <- as_dgc(M, sprintf("a sparse '%s'", arg))
  list(x = as.double(M@x), i = as.integer(M@i), p = as.integer(M@p), dim = M@Dim)
}
