# Malformed calls of the native entries, made through raw .Call as any user
# can: wrong argument counts, types, lengths and shapes must give an R error
# that names the argument, never a crash; no entry may write into the
# caller's objects; repeated calls, failing or not, must not leak.

# The fixture, as code so that child processes can build it too.  Every array
# has more than 16 elements (R pools smaller vectors, where overruns go
# unseen by valgrind and ASan).
hostile_fixture <- quote({
  set.seed(101)
  n <- 24L; p <- 18L
  X <- matrix(rnorm(n * p), n, p)
  Theta <- matrix(rnorm(n * p, sd = 0.1), n, p)
  y <- drop(X[, 1:3] %*% c(1, -1, 0.5)) + rnorm(n, sd = 0.1)
  S <- matrix(as.double(abs(row(diag(p)) - col(diag(p))) <= 2), p, p)
  B <- diag(p); B[2, 1] <- -0.5
  w <- seq(0.5, 2, length.out = p)
  Bnz <- which(B != 0)
  Bx <- B[Bnz]; Bi <- as.integer((Bnz - 1L) %% p); Bp <- c(0L, cumsum(as.integer(colSums(B != 0))))
  lambda <- 1.2
  prog <- .Call("prexa_sqrt_lasso_program", X, y, lambda, -1L, NULL, PACKAGE = "prexa")
  nnz <- prog$Ap[length(prog$Ap)]
  Ax <- prog$Ax[seq_len(nnz)]; Ai <- prog$Ai[seq_len(nnz)]; Ap <- prog$Ap
  b <- prog$b; cc <- prog$c
  m <- length(b); nv <- length(cc)
  f <- prog$f; l <- prog$l; q <- prog$q; qsize <- length(q)
  # well-formed arguments of every registered entry
  good <- list(
    cd_sqR_Lasso = list(X, y, lambda, 2L),
    scs_sqR_Lasso = list(X, y, lambda),
    scs_SOCP_solve = list(Ax, Ai, Ap, m, nv, b, cc, f, l, q, qsize, -1, -1, -1L,
                          -1, -1, -1, 0L, -1L, -1L),
    moderate_B = list(X, Theta),
    selective_OLS_B = list(X, S),
    srL_B = list(X, Theta, lambda, 0L, 2L, 2L),
    largestLambda = list(X),
    update_theta = list(X, B, w, lambda),
    prexa_update_theta_sparse = list(X, Bx, Bi, Bp, w, lambda),
    prexa_cd_column = list(X, Theta, lambda, 0L, 1L),
    prexa_sample = list(30L),
    prexa_sqrt_lasso_program = list(X, y, lambda, -1L, NULL),
    prexa_scs_column = list(X, Theta, lambda, 2L),
    prexa_moderate_B = list(X, Theta),
    prexa_selective_OLS_B = list(X, S),
    prexa_largestLambda = list(X),
    prexa_moderate_B_per_column = list(X, Theta),
    prexa_largestLambda_per_column = list(X),
    prexa_srl_fit = list(X, Theta, lambda, 0L, 0L, 2L, 0, NULL, TRUE),
    prexa_srl_check = list(X, Theta, lambda, 0L, 0L, 2L),
    prexa_srl_prepare = list(X, Theta, lambda, 0L, 2L, Inf),
    prexa_srl_columns = list(X, Theta, lambda, 0L, 2L, 2L, c(3L, 0L, 5L),
                             c(0.25, 0.5, 0.75),
                             .Call("prexa_srl_prepare", X, Theta, lambda, 0L, 1L, Inf,
                                   PACKAGE = "prexa"), FALSE),
    prexa_srl_release = list(.Call("prexa_srl_prepare", X, Theta, lambda, 0L, 1L, Inf,
                                   PACKAGE = "prexa")),
    prexa_srl_products = list(.Call("prexa_srl_prepare", X, Theta, lambda, 0L, 1L, Inf,
                                    PACKAGE = "prexa")),
    prexa_heap_in_use = list(),
    prexa_waiting_solves = list(0L),
    prexa_gram_kernel = list(-1L),
    prexa_team_size = list(2L, 1e9, 40),
    prexa_all_finite = list(X),
    prexa_refit_rss = list(X, Bp, Bi, Bx, Bp, Bi, Bx, w, 2L),
    prexa_residual_norms = list(X, Bp, Bi, Bx, Theta, 2L),
    prexa_row_distances = list(X, Bp, Bi, Bx, w),
    prexa_residuals = list(X, Bp, Bi, Bx, 2L),
    prexa_column_skewness = list(X),
    prexa_graph_counts = list(Bp, Bi, Bx, p),
    prexa_column_largest = list(X),
    prexa_column_scaling = list(X, w, rep(c(TRUE, FALSE), n / 2)),
    prexa_scale_columns = list(X, w, w, w),
    prexa_robust_columns = list(X),
    prexa_pull_cells = list(X, w, w, 3),
    prexa_robust_distances = list(X, w, w),
    prexa_cell_scores = list(X, X, Theta, w, w, 3, 0.6744897501960817))
  call_entry <- function(entry, args) do.call(.Call, c(list(entry), args, PACKAGE = "prexa"))
})

# Argument names and kinds of every entry, in order.  The kind selects the
# malformed values tried in place of the argument.
entry_args <- list(
  cd_sqR_Lasso = c(X = "data", y = "n_vector", lambda = "real", random = "int"),
  scs_sqR_Lasso = c(X = "data", y = "n_vector", lambda = "real"),
  scs_SOCP_solve = c(Ax = "nnz_real", Ai = "nnz_int", Ap = "starts", m = "int",
                     n = "int", b = "m_vector", c = "nv_vector", f = "int",
                     l = "int", q = "cones", qsize = "int", alpha = "real",
                     rho_x = "real", max_iters = "int", scale = "real",
                     eps = "real", cg_rate = "real", verbose = "int",
                     normalize = "int", warm_start = "int"),
  moderate_B = c(X = "data", Theta = "n_by_p"),
  selective_OLS_B = c(X = "data", S = "p_by_p"),
  srL_B = c(X = "data", Theta = "n_by_p", lambda = "real", selector = "int",
            random = "int", threads = "int"),
  largestLambda = c(X = "data"),
  update_theta = c(X = "data", B = "p_by_p", weights = "p_vector", lambda = "real"),
  prexa_update_theta_sparse = c(X = "data", Bx = "nnz_real", Bi = "nnz_int", Bp = "starts",
                                weights = "p_vector", lambda = "real"),
  prexa_cd_column = c(X = "data", Theta = "n_by_p", lambda = "real", j = "int",
                      random = "int"),
  prexa_sample = c(n = "int"),
  # with j = -1, y is read and Theta is not
  prexa_sqrt_lasso_program = c(X = "data", y = "n_vector", lambda = "real",
                               j = "int", Theta = "unread"),
  prexa_scs_column = c(X = "data", Theta = "n_by_p", lambda = "real", j = "int"),
  prexa_moderate_B = c(X = "data", Theta = "n_by_p"),
  prexa_selective_OLS_B = c(X = "data", S = "p_by_p"),
  prexa_largestLambda = c(X = "data"),
  prexa_moderate_B_per_column = c(X = "data", Theta = "n_by_p"),
  prexa_largestLambda_per_column = c(X = "data"),
  prexa_srl_fit = c(X = "data", Theta = "n_by_p", lambda = "real", selector = "int",
                    random = "int", threads = "int", budget = "real", shared = "unread",
                    sparse = "unread"),
  prexa_srl_check = c(X = "data", Theta = "n_by_p", lambda = "real", selector = "int",
                      random = "int", threads = "int"),
  prexa_srl_prepare = c(X = "data", Theta = "n_by_p", lambda = "real",
                        selector = "int", threads = "int", budget = "real"),
  prexa_srl_columns = c(X = "data", Theta = "n_by_p", lambda = "real", selector = "int",
                        random = "int", threads = "int", columns = "unread",
                        seeds = "unread", shared = "unread", sparse = "unread"),
  prexa_srl_release = c(shared = "unread"),
  prexa_srl_products = c(shared = "unread"),
  prexa_heap_in_use = character(0),
  prexa_waiting_solves = c(slots = "int"),
  prexa_gram_kernel = c(kernel = "int"),
  prexa_team_size = c(threads = "int", work = "real", parts = "real"),
  prexa_all_finite = c(x = "numeric"),
  prexa_refit_rss = c(Z = "data", Bp = "starts", Bi = "nnz_int", Bx = "nnz_real",
                      prev_Bp = "starts", prev_Bi = "nnz_int", prev_Bx = "nnz_real",
                      prev_rss = "p_vector", threads = "int"),
  prexa_residual_norms = c(Y = "data", Bp = "starts", Bi = "nnz_int", Bx = "nnz_real",
                           Theta = "n_by_p", threads = "int"),
  prexa_row_distances = c(Z = "data", Bp = "starts", Bi = "nnz_int", Bx = "nnz_real",
                          weights = "p_vector"),
  prexa_residuals = c(Z = "data", Bp = "starts", Bi = "nnz_int", Bx = "nnz_real", threads = "int"),
  prexa_column_skewness = c(X = "data"),
  prexa_graph_counts = c(Bp = "starts", Bi = "nnz_int", Bx = "nnz_real", p = "int"),
  prexa_column_largest = c(X = "data"),
  prexa_column_scaling = c(X = "data", unit = "p_vector", use = "n_vector"),
  prexa_scale_columns = c(X = "data", center = "p_vector", scale = "p_vector",
                          unit = "p_vector"),
  prexa_robust_columns = c(X = "data"),
  prexa_pull_cells = c(X = "data", center = "p_vector", spread = "p_vector", bound = "real"),
  prexa_robust_distances = c(X = "data", center = "p_vector", spread = "p_vector"),
  prexa_cell_scores = c(Z = "data", cleaned = "n_by_p", R = "n_by_p", scale = "p_vector",
                        spread = "p_vector", threshold = "real", quartile = "real")
)

# Malformed values by kind, as code in which V stands for the well-formed
# argument: other types, one element short or over, other shapes.
malformed <- list(
  data = c("as.vector(V)", "V > 0", "matrix(as.integer(V), n, p)",
           "array(V, c(dim(V), 1))", "'a'", "list(V)", "NULL"),
  n_vector = c("V[-1]", "c(V, 0)", "as.integer(V)", "NULL", "as.character(V)"),
  p_vector = c("V[-1]", "c(V, 1)", "as.integer(V)", "NULL"),
  n_by_p = c("V[-1]", "c(V, 0)", "t(V)", "V[, -1]", "V[-1, ]",
             "matrix(1L, n, p)", "V > 0"),
  p_by_p = c("V[-1]", "c(V, 0)", "V[, -1]", "V[-1, ]", "as.vector(V)[1:17]",
             "matrix(1L, p, p)", "V > 0", "NULL"),
  real = c("c(V, V)", "numeric(0)", "as.integer(V)", "'1'", "NULL"),
  int = c("c(V, V)", "integer(0)", "as.double(V)", "'0'", "NULL"),
  nnz_real = c("V[-1]", "as.integer(V)", "NULL"),
  nnz_int = c("V[-1]", "as.double(V)", "NULL"),
  starts = c("V[-1]", "c(V, V[length(V)])", "as.double(V)", "NULL"),
  m_vector = c("V[-1]", "c(V, 0)", "as.integer(V)"),
  nv_vector = c("V[-1]", "c(V, 0)", "as.integer(V)"),
  cones = c("V[-1]", "c(V, 1L)", "as.double(V)"),
  numeric = c("'a'", "list(V)", "NULL", "as.complex(V)"),
  unread = character(0)
)

# Runs the calls (code strings) one after the other in a child R process set
# up with the fixture; returns each call's error message, "no error" when it
# returned, or NA when the child never reached it (it crashed before).
child_messages <- function(calls) {
  lines <- vapply(seq_along(calls), function(k) paste0(
    "cat('CASE ", k, ": ', gsub('\\n', ' ', tryCatch({", calls[[k]],
    "; 'no error'}, error = function(e) conditionMessage(e))), '\\n', sep = '')"),
    character(1))
  res <- run_in_child(c(deparse(hostile_fixture, width.cutoff = 500L), lines))
  out <- strsplit(res$output, "\n", fixed = TRUE)[[1]]
  msgs <- rep(NA_character_, length(calls))
  for (k in seq_along(calls)) {
    hit <- grep(paste0("^CASE ", k, ": "), out, value = TRUE)
    if (length(hit)) msgs[k] <- sub("^CASE [0-9]+: ", "", hit[1])
  }
  list(status = res$status, output = res$output, messages = msgs)
}

expect_messages <- function(res, calls, patterns) {
  expect_equal(res$status, 0L, info = res$output)
  for (k in seq_along(calls))
    expect_match(res$messages[k], patterns[k], info = calls[[k]])
}

test_that("the registered entries and their argument counts are the ones expected", {
  routines <- getDLLRegisteredRoutines("prexa")$.Call
  counts <- vapply(routines, function(r) r$numParameters, integer(1))
  names(counts) <- vapply(routines, function(r) r$name, character(1))
  expected <- vapply(entry_args, length, integer(1))
  expect_identical(counts[order(names(counts))], expected[order(names(expected))])
  # and nothing else can be called by name
  for (name in c("thetaNorm2", "cone_solve_checked", "sample"))
    expect_error(.Call(name, 1, PACKAGE = "prexa"), "not available for .Call", info = name)
})

test_that("every entry refuses too few and too many arguments with an R error", {
  calls <- patterns <- character(0)
  for (entry in names(entry_args)) {
    k <- length(entry_args[[entry]])
    counts <- if (k > 0L) c(k - 1L, k + 1L) else k + 1L
    calls <- c(calls, sprintf("call_entry('%s', rep(list(1), %d))", entry, counts))
    patterns <- c(patterns,
                  sprintf("Incorrect number of arguments \\(%d\\), expecting %d for '%s'",
                          counts, k, entry))
  }
  res <- child_messages(calls)
  expect_messages(res, calls, patterns)
})

test_that("malformed arguments to every entry give errors that name them", {
  # all entries in one child process: a crash leaves the calls after it
  # without a message, and the first of them names the call
  calls <- patterns <- character(0)
  for (entry in names(entry_args)) {
    args <- entry_args[[entry]]
    # the well-formed call first: the errors below come from the one bad argument
    calls <- c(calls, sprintf("invisible(call_entry('%s', good[['%s']]))", entry, entry))
    patterns <- c(patterns, "^no error$")
    for (k in seq_along(args)) {
      values <- gsub("V", sprintf("good[['%s']][[%d]]", entry, k),
                     malformed[[args[[k]]]], fixed = TRUE)
      calls <- c(calls, sprintf("a <- good[['%s']]; a[%d] <- list(%s); call_entry('%s', a)",
                                entry, k, values, entry))
      patterns <- c(patterns, rep(sprintf("'%s'", names(args)[k]), length(values)))
    }
  }
  res <- child_messages(calls)
  expect_messages(res, calls, patterns)
})

test_that("data of other sizes than the matrix they go with are refused", {
  # lengths that agree with a wrong reading of the shapes
  calls <- c(
    "call_entry('cd_sqR_Lasso', list(X[-1, ], y, lambda, 0L))",
    "call_entry('scs_sqR_Lasso', list(X[, -1], y[-1], lambda))",
    "call_entry('moderate_B', list(X, matrix(Theta, p, n)))",
    "call_entry('srL_B', list(X, t(Theta), lambda, 1L, 0L, 1L))",
    "call_entry('srL_B', list(X, structure(Theta, dim = c(n, p, 1L)), lambda, 0L, 0L, 1L))",
    "call_entry('update_theta', list(X, B[, -1], w[-1], lambda))",
    "call_entry('update_theta', list(t(X), B, w, lambda))",
    "call_entry('selective_OLS_B', list(X[, -1], S))",
    "call_entry('prexa_scs_column', list(X, Theta, lambda, p))",
    "call_entry('prexa_cd_column', list(X, Theta, lambda, -1L, 0L))",
    "a <- good$scs_SOCP_solve; a[[11]] <- qsize + 1L; call_entry('scs_SOCP_solve', a)",
    "a <- good$scs_SOCP_solve; a[[4]] <- m + 1L; call_entry('scs_SOCP_solve', a)",
    "a <- good$scs_SOCP_solve; a[[5]] <- nv - 1L; call_entry('scs_SOCP_solve', a)")
  patterns <- c("'y' must have 23 elements", "'y' must have 24 elements",
                "'Theta' must be a 24 x 18 matrix", "'Theta' must be a 24 x 18 matrix",
                "'Theta' must be a 24 x 18 matrix", "'B' must be a 18 x 18 matrix",
                "'B' must be a 24 x 24 matrix", "'S' must be a 17 x 17 matrix",
                "'j' must name a column", "'j' must name a column", "'q' must have 2 elements",
                "'b' must have ",
                "'Ap' must have ")
  res <- child_messages(calls)
  expect_messages(res, calls, patterns)
})

test_that("values and shapes that the sweep does not try are refused by name", {
  # each case: code run on data of its own (local to the case), and what its
  # error must say
  native_call <- function(entry, args, pattern)
    c(sprintf(".Call('%s', %s, PACKAGE = 'prexa')", entry, args), pattern)
  # a valid cone program: minimise sum(x) subject to x >= 0, 20 variables;
  # each case changes it before the call
  program <- 'n <- 20L; Ax <- rep(-1, n); Ai <- 0:(n - 1L); Ap <- 0:n; m <- n;
              b <- rep(0, n); cc <- rep(1, n); f <- 0L; l <- n; q <- integer(0); qsize <- 0L;
              mi <- -1L; alpha <- -1; eps <- -1; scale <- -1'
  solve <- '.Call("scs_SOCP_solve", Ax, Ai, Ap, m, n, b, cc, f, l, q, qsize, alpha,
                  -1, mi, scale, eps, -1, 0L, -1L, -1L, PACKAGE = "prexa")'
  program_cases <- c(
    "Ax" = "Ax <- c(Ax, 1)", "Ai" = "Ai <- c(Ai, 0L)", "q" = "q <- 3L",
    "eps" = "eps <- Inf", "eps" = "eps <- NaN", "alpha" = "alpha <- NaN",
    "scale" = "scale <- -Inf", "Ap" = "Ap[c(6, 7)] <- Ap[c(7, 6)]", "Ap" = "Ap[1] <- 1L",
    "Ax" = "Ap[n + 1L] <- 25L", "Ax" = "Ax[7] <- NaN", "Ai" = "Ai[3] <- -1L",
    "Ai" = "Ai[3] <- NA_integer_", "Ai" = "Ai[3] <- m",
    "Ai" = "Ap <- c(0L, 2L, 2:n); Ai[1:2] <- 1:0", "b" = "b[4] <- NaN", "c" = "cc[5] <- NaN",
    "m" = "m <- 0L", "n" = "n <- NA_integer_", "m" = "l <- 19L", "f" = "f <- -1L; l <- 21L",
    "q" = "qsize <- 1L", "q" = "q <- c(-2L, 2L); qsize <- 2L", "qsize" = "qsize <- NA_integer_",
    "max_iters" = "mi <- 0L")
  # the column-set entry on a prepared call of 12 columns
  columns <- function(cols, seeds = "NULL", shared = "sh", random = "0L")
    sprintf(paste('X <- matrix(rnorm(240), 20);',
                  'sh <- .Call("prexa_srl_prepare", X, NULL, 1, 0L, 1L, Inf, PACKAGE = "prexa");',
                  '.Call("prexa_srl_columns", X, NULL, 1, 0L, %s, 1L, %s, %s, %s, FALSE,',
                  'PACKAGE = "prexa")'), random, cols, seeds, shared)
  column_cases <- c(
    "columns" = columns("c(0L, 12L)"), "columns" = columns("c(1L, 1L)"),
    "columns" = columns("c(1L, NA)"), "columns" = columns("c(0, 1)"),
    "seeds" = columns("0:1", "0.5", random = "1L"),
    "seeds" = columns("0:1", "c(0.5, 1)", random = "2L"),
    "seeds" = columns("0:1", "c(0.5, NaN)", random = "2L"),
    "shared" = columns("0:1", shared = "1"), "shared" = columns("0:1", shared = "list(3L)"))
  # a sparse B of 5 columns for the refits and the row distances
  refit <- function(change, entry = "prexa_refit_rss", tail = "NULL, NULL, NULL, NULL, threads")
    sprintf(paste("Z <- matrix(rnorm(20 * 5), 20, 5);",
                  "S <- prexa:::as_dgc(diag(5) + 0.1 * (abs(row(diag(5)) - col(diag(5))) == 1), 'B');",
                  "Bp <- S@p; Bi <- S@i; Bx <- S@x; threads <- 1L; %s;",
                  ".Call('%s', Z, Bp, Bi, Bx, %s, PACKAGE = 'prexa')"), change, entry, tail)
  refit_cases <- c(
    "Bi" = refit("Bi[3] <- 5L"), "Bi" = refit("Bi[1] <- NA_integer_"),
    "Bp" = refit("Bp <- rev(Bp)"), "threads" = refit("threads <- -1L"),
    "threads" = refit("threads <- NA_integer_"),
    "Bi" = refit("Bi[3] <- 5L", "prexa_row_distances", "rep(1, 5)"))
  by_argument <- c(
    setNames(paste(program, program_cases, solve, sep = "; "), names(program_cases)),
    column_cases, refit_cases,
    "j" = '.Call("prexa_cd_column", matrix(rnorm(40), 20), NULL, 1, 2L, 0L, PACKAGE = "prexa")',
    "lambda" = '.Call("prexa_srl_prepare", matrix(rnorm(40), 20), NULL, -1, 0L, 1L, Inf, PACKAGE = "prexa")',
    "threads" = '.Call("srL_B", matrix(rnorm(60), 20), NULL, 1, 0L, 0L, -3L, PACKAGE = "prexa")')
  cases <- rbind(
    cbind(by_argument, sprintf("'%s'", names(by_argument))),
    native_call("moderate_B", "matrix(0, 0, 20), NULL", "'X' must have at least one row"),
    native_call("moderate_B", "matrix(0, 20, 0), NULL", "'X' must have at least one column"),
    native_call("moderate_B", "matrix(0, 1, 50000), NULL", "coefficient matrix of 'X' is too large"),
    native_call("selective_OLS_B", "matrix(0, 1, 50000), 0", "coefficient matrix of 'X' is too large"),
    native_call("largestLambda", "structure(rnorm(40), dim = 40L)", "two dimensions"),
    native_call("largestLambda", "matrix(0, 0, 30)", "at least one row"),
    native_call("largestLambda", "matrix(0, 1, 50000)", "coefficient matrix of 'X' is too large"),
    # p = 20, so that B (400) and the weights (20) exceed 16 doubles
    native_call("update_theta", "matrix(0, 0, 20), diag(20), rep(1, 20), 1",
                "'X' must have at least one row"),
    native_call("update_theta", "matrix(0, 20, 0), diag(20), rep(1, 20), 1",
                "'X' must have at least one column"))
  calls <- sprintf("local({%s})", cases[, 1])
  res <- child_messages(calls)
  expect_messages(res, calls, cases[, 2])
})

# A copy that shares no storage with the original (an external pointer,
# whose memory is the package's own, stays itself).
forced_copy <- function(v) {
  if (is.null(v) || typeof(v) == "externalptr") v else if (is.list(v)) lapply(v, forced_copy) else
    if (is.character(v)) paste0(v, "") else if (is.integer(v)) v + 0L else
      if (is.logical(v)) !(!v) else v + 0
}

test_that("no entry writes into the caller's own objects", {
  env <- new.env()
  eval(hostile_fixture, env)
  # raw .Call with the variables themselves: the R functions would pass
  # copies and hide a write
  calls <- alist(
    .Call("cd_sqR_Lasso", X, y, lambda, random, PACKAGE = "prexa"),
    .Call("scs_sqR_Lasso", X, y, lambda, PACKAGE = "prexa"),
    .Call("scs_SOCP_solve", Ax, Ai, Ap, m, nv, b, cc, f, l, q, qsize, alpha,
          rho_x, max_iters, scale, eps, cg_rate, verbose, normalize, warm_start,
          PACKAGE = "prexa"),
    .Call("moderate_B", X, Theta, PACKAGE = "prexa"),
    .Call("selective_OLS_B", X, S, PACKAGE = "prexa"),
    .Call("srL_B", X, Theta, lambda, cd, random, threads, PACKAGE = "prexa"),
    .Call("srL_B", X, Theta, lambda, scs, random, threads, PACKAGE = "prexa"),
    .Call("largestLambda", X, PACKAGE = "prexa"),
    .Call("update_theta", X, B, w, lambda, PACKAGE = "prexa"),
    .Call("prexa_update_theta_sparse", X, Bx, Bi, Bp, w, lambda, PACKAGE = "prexa"),
    .Call("prexa_cd_column", X, Theta, lambda, j, random, PACKAGE = "prexa"),
    .Call("prexa_sample", size, PACKAGE = "prexa"),
    .Call("prexa_sqrt_lasso_program", X, y, lambda, all_columns, Theta, PACKAGE = "prexa"),
    .Call("prexa_sqrt_lasso_program", X, y, lambda, j, Theta, PACKAGE = "prexa"),
    .Call("prexa_scs_column", X, Theta, lambda, j, PACKAGE = "prexa"),
    .Call("prexa_moderate_B", X, Theta, PACKAGE = "prexa"),
    .Call("prexa_selective_OLS_B", X, S, PACKAGE = "prexa"),
    .Call("prexa_largestLambda", X, PACKAGE = "prexa"),
    .Call("prexa_moderate_B_per_column", X, Theta, PACKAGE = "prexa"),
    .Call("prexa_largestLambda_per_column", X, PACKAGE = "prexa"),
    .Call("prexa_srl_fit", X, Theta, lambda, cd, random, threads, budget, shared, yes,
          PACKAGE = "prexa"),
    .Call("prexa_srl_check", X, Theta, lambda, cd, random, threads, PACKAGE = "prexa"),
    .Call("prexa_srl_prepare", X, Theta, lambda, cd, threads, budget, PACKAGE = "prexa"),
    .Call("prexa_srl_columns", X, Theta, lambda, cd, random, threads, columns, seeds,
          shared, yes, PACKAGE = "prexa"),
    .Call("prexa_srl_products", gram_shared, PACKAGE = "prexa"),
    .Call("prexa_srl_release", gram_shared, PACKAGE = "prexa"),
    .Call("prexa_heap_in_use", PACKAGE = "prexa"),
    .Call("prexa_waiting_solves", default_slots, PACKAGE = "prexa"),
    .Call("prexa_gram_kernel", default_kernel, PACKAGE = "prexa"),
    .Call("prexa_team_size", threads, lambda, lambda, PACKAGE = "prexa"),
    .Call("prexa_all_finite", X, PACKAGE = "prexa"),
    .Call("prexa_refit_rss", X, Bp, Bi, Bx, Bp, Bi, Bx, w, threads, PACKAGE = "prexa"),
    .Call("prexa_residual_norms", X, Bp, Bi, Bx, Theta, threads, PACKAGE = "prexa"),
    .Call("prexa_row_distances", X, Bp, Bi, Bx, w, PACKAGE = "prexa"),
    .Call("prexa_graph_counts", Bp, Bi, Bx, p, PACKAGE = "prexa"),
    .Call("prexa_column_largest", X, PACKAGE = "prexa"),
    .Call("prexa_column_scaling", X, w, use, PACKAGE = "prexa"),
    .Call("prexa_scale_columns", X, w, w, w, PACKAGE = "prexa"),
    .Call("prexa_robust_columns", X, PACKAGE = "prexa"),
    .Call("prexa_pull_cells", X, w, w, lambda, PACKAGE = "prexa"),
    .Call("prexa_robust_distances", X, w, w, PACKAGE = "prexa"),
    .Call("prexa_cell_scores", X, Theta, X, w, w, lambda, lambda, PACKAGE = "prexa"),
    .Call("prexa_residuals", X, Bp, Bi, Bx, threads, PACKAGE = "prexa"),
    .Call("prexa_column_skewness", X, PACKAGE = "prexa"))
  local({
    random <- 2L; cd <- 0L; scs <- 1L; threads <- test_threads(3L); j <- 1L; size <- 40L
    all_columns <- -1L; alpha <- -1; rho_x <- 0.01; max_iters <- 500L
    scale <- -1; eps <- 1e-4; cg_rate <- -1; verbose <- 0L; normalize <- 1L
    warm_start <- 0L; columns <- c(3L, 0L, 5L); seeds <- c(0.25, 0.5, 0.75)
    budget <- 0  # the on-demand route
    default_slots <- 0L
    default_kernel <- -1L
    use <- rep(c(TRUE, FALSE), n / 2)
    yes <- TRUE
    shared <- .Call("prexa_srl_prepare", X, Theta, lambda, 0L, 1L, budget, PACKAGE = "prexa")
    gram_shared <- .Call("prexa_srl_prepare", X, Theta, lambda, 0L, 1L, Inf, PACKAGE = "prexa")
  }, envir = env)
  called <- vapply(calls, function(cl) cl[[2]], character(1))
  expect_setequal(called, names(entry_args))
  for (cl in calls) {
    vars <- all.vars(cl)
    before <- lapply(mget(vars, envir = env), forced_copy)
    native(eval(cl, env))
    after <- mget(vars, envir = env)
    for (v in vars)
      expect_true(identical(after[[v]], before[[v]], num.eq = FALSE),
                  info = sprintf("%s: argument %s", called[match(list(cl), calls)], v))
  }
})

# Child code for the leak measurement: each round calls one entry many
# times, with a gc() every 10 calls, and reports by how much the bytes in use
# on the process heap grew over the measured calls, in MB (measured: within
# 0.01).  The counts make a call that kept its main working arrays grow
# the heap by 2 MB or more.
leak_rounds <- quote({
  heap <- function() .Call("prexa_heap_in_use", PACKAGE = "prexa") / 2^20
  set.seed(7)
  n <- 150L; p <- 40L
  X <- matrix(rnorm(n * p), n, p)
  Theta <- matrix(rnorm(n * p, sd = 0.1), n, p)
  y <- rnorm(n); S <- matrix(1, p, p); B <- diag(p); w <- rep(1, p)
  # B with every coefficient, in compressed columns: refits of p - 1 columns
  Bp <- p * (0:p); Bi <- rep(0:(p - 1), p); Bx <- as.vector(0.1 + diag(p))
  far <- rbind(matrix(1, n - 1, p), c(1e120, rep(1, p - 1)))
  Xs <- X[1:60, 1:12]
  nat <- function(...) .Call(..., PACKAGE = "prexa")
  prog <- nat("prexa_sqrt_lasso_program", X, y, 1, -1L, NULL)
  nz <- prog$Ap[length(prog$Ap)]
  with_bad_seed <- function(expr) {
    assign(".Random.seed", c(10403L, 1L), envir = globalenv())
    on.exit(set.seed(1))
    try(expr, silent = TRUE)
  }
  rounds <- list(
    cd = function() nat("cd_sqR_Lasso", X, y, 2, 2L),
    cd_column = function() nat("prexa_cd_column", X, Theta, 20, 3L, 1L),
    cd_bad_seed = function() with_bad_seed(nat("cd_sqR_Lasso", X, y, 2, 2L)),
    scs = function() nat("scs_sqR_Lasso", X, y, 0.8),
    scs_column = function() nat("prexa_scs_column", X, Theta, 0.8, 3L),
    socp = function() nat("scs_SOCP_solve", prog$Ax[1:nz], prog$Ai[1:nz], prog$Ap,
                          length(prog$b), length(prog$c), prog$b, prog$c, prog$f,
                          prog$l, prog$q, 1L, -1, -1, 200L, -1, -1, -1, 0L, -1L, -1L),
    moderate = function() nat("moderate_B", X, Theta),
    selective = function() nat("selective_OLS_B", X, S),
    lambda = function() nat("largestLambda", X),
    srl_cd = function() nat("srL_B", X, Theta, 0.8, 0L, 2L, 3L),
    srl_scs = function() nat("srL_B", Xs, NULL, 0.8, 1L, 0L, 2L),
    srl_bad_seed = function() with_bad_seed(nat("srL_B", X, Theta, 0.8, 0L, 2L, 3L)),
    theta = function() nat("update_theta", X, B, w, 1),
    theta_error = function() try(nat("update_theta", far, B, w, 1), silent = TRUE),
    refits = function() nat("prexa_refit_rss", X, Bp, Bi, Bx, NULL, NULL, NULL, NULL, 2L),
    refits_error = function() try(nat("prexa_refit_rss", X, Bp, Bi, Bx, Bp, Bi, Bx, w[-1], 2L),
                                  silent = TRUE),
    distances = function() nat("prexa_row_distances", X, Bp, Bi, Bx, w))
  calls <- c(cd = 1000, cd_column = 600, cd_bad_seed = 1000, scs = 100,
             scs_column = 100, socp = 100, moderate = 60, selective = 60,
             lambda = 60, srl_cd = 40, srl_scs = 60, srl_bad_seed = 200,
             theta = 100, theta_error = 100, refits = 200, refits_error = 200,
             distances = 1000)
  repeat_calls <- function(f, k) for (i in seq_len(k)) { f(); if (i %% 10 == 0) gc(full = FALSE) }
  for (r in names(rounds)) {
    repeat_calls(rounds[[r]], calls[[r]] / 4)  # warm-up
    gc(); m0 <- heap()
    repeat_calls(rounds[[r]], calls[[r]])
    gc(); m1 <- heap()
    cat(sprintf("GROWTH %s %.3f\n", r, m1 - m0))
  }
})

test_that("repeated calls, successful and failing, do not leak memory", {
  skip_on_cran()
  skip_if(is.na(.Call("prexa_heap_in_use", PACKAGE = "prexa")),
          "the C library does not report heap use")
  # AddressSanitizer's allocator keeps no such count (and it looks for leaks
  # itself)
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "heap use is not counted under AddressSanitizer")
  res <- run_in_child(deparse(leak_rounds, width.cutoff = 500L))
  expect_equal(res$status, 0L, info = res$output)
  lines <- regmatches(res$output, gregexpr("GROWTH [a-z_]+ -?[0-9.]+", res$output))[[1]]
  expect_length(lines, 17L)
  for (line in lines)
    expect_lt(as.numeric(strsplit(line, " ")[[1]][3]), 1, label = line)
})
