# Shared test helpers.

# Runs a native-backed call with gctorture on when PREXA_GCTORTURE=1, to
# expose protection errors; otherwise just evaluates it.
native <- function(expr) {
  if (identical(Sys.getenv("PREXA_GCTORTURE"), "1")) {
    gctorture(TRUE)
    on.exit(gctorture(FALSE))
  }
  expr
}

# Evaluates `code` (a string of R code) in a fresh R process with prexa loaded
# from the library the tests use, so that a crash fails a test instead of
# killing the run.  Returns list(status, output).
run_in_child <- function(code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  libs <- deparse(.libPaths())
  writeLines(c(sprintf(".libPaths(%s)", paste(libs, collapse = "")),
               "suppressMessages(library(prexa))", code), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE))
  list(status = attr(out, "status") %||% 0L, output = paste(out, collapse = "\n"))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Expects `code` to fail with an R error matching `pattern` in a child process
# (and not to crash it).
expect_child_error <- function(code, pattern) {
  res <- run_in_child(sprintf("r <- tryCatch({%s; 'no error'}, error = function(e) conditionMessage(e)); cat('RESULT:', r, '\\n')", code))
  expect_equal(res$status, 0L, info = res$output)
  expect_match(res$output, paste0("RESULT: .*", pattern), info = res$output)
}

# The same for a named vector of calls: each must fail with an error that
# names the argument its name gives.
expect_child_arg_errors <- function(calls) {
  for (k in seq_along(calls))
    expect_child_error(calls[[k]], sprintf("'%s'", names(calls)[k]))
}

# Subgradient conditions of the square-root Lasso
#   minimise ||y - X b||_2 + sum_k pen_k |b_k|
# at b: X_k'r / ||r|| = pen_k sign(b_k) on the support, |X_k'r| / ||r|| <= pen_k
# off it.  Returns the largest violation.
sqrt_lasso_kkt <- function(X, y, b, pen) {
  r <- drop(y - X %*% b)
  g <- drop(crossprod(X, r)) / sqrt(sum(r^2))
  pen <- rep_len(pen, ncol(X))
  on <- b != 0
  max(0, abs(g[on] - pen[on] * sign(b[on])), abs(g[!on]) - pen[!on])
}

# Relative duality gap of the square-root Lasso
#   minimise ||y - X b||_2 + sum_k pen_k |b_k|
# at b.  Its dual is: maximise y'u subject to ||u||_2 <= 1 and
# |X_k'u| <= pen_k; the residual direction r / ||r||, shrunk until it is
# feasible, gives a dual point, and by weak duality the gap bounds how far b
# is from optimal.  (The sign conditions of sqrt_lasso_kkt() are too sharp for
# a solution to 1e-3: coefficients that are 0 at the optimum come out as tiny
# numbers.)  Meaningful while the residual is not 0.
sqrt_lasso_gap <- function(X, y, b, pen) {
  r <- drop(y - X %*% b)
  primal <- sqrt(sum(r^2)) + sum(pen * abs(b))
  u <- r / sqrt(sum(r^2))
  u <- u / max(1, abs(drop(crossprod(X, u))) / pen)
  (primal - sum(y * u)) / primal
}

# Runs `code` in a child R process, sends it an interrupt `delay` seconds
# after it has started it (after the lines of R code in `setup` have run),
# and returns what the child printed: the lines of `report`, an R expression
# of the code's outcome `r` (its error message, or "finished"); "not
# started" when the child never got to the code.
interrupt_child <- function(code, setup = character(), report = "r", delay = 2,
                            wait = 60) {
  dir <- tempfile("prexa-int-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  pid_file <- file.path(dir, "pid")
  out_file <- file.path(dir, "out")
  script <- file.path(dir, "run.R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressMessages(library(prexa))",
               setup,
               sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
               sprintf("r <- tryCatch({%s; 'finished'}, error = function(e) conditionMessage(e))", code),
               sprintf("writeLines(as.character(%s), %s)", report, deparse(out_file))), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  waited <- 0
  while (!file.exists(pid_file) && waited < wait) { Sys.sleep(0.1); waited <- waited + 0.1 }
  if (!file.exists(pid_file)) return("not started")
  Sys.sleep(delay)  # let it get well into the computation
  tools::pskill(as.integer(readLines(pid_file)), tools::SIGINT)
  waited <- 0
  while (!file.exists(out_file) && waited < wait) { Sys.sleep(0.1); waited <- waited + 0.1 }
  if (file.exists(out_file)) readLines(out_file) else "no answer"
}

# X with every cell pulled to within `bound` MADs (scaled to the standard
# deviation) of its column's median.
winsorized <- function(X, bound = 3) {
  center <- apply(X, 2, median)
  spread <- apply(X, 2, mad)
  lower <- rep(center - bound * spread, each = nrow(X))
  upper <- rep(center + bound * spread, each = nrow(X))
  matrix(pmin(pmax(X, lower), upper), nrow(X))
}

# The cells a robust_graph() fit was given: the columns mapped by the
# weights fit$margins to their normal scores (about their medians and MADs),
# pulled in to `bound`, with the values of fit$cell_values in the cells the
# cell stage changed.
fitted_cells <- function(X, fit, bound = fit$winsorize) {
  for (j in which(fit$margins > 0)) {
    x <- X[, j]
    w <- fit$margins[[j]]
    scores <- qnorm(rank(x) / (length(x) + 1))
    X[, j] <- median(x) + mad(x) * (w * scores + (1 - w) * (x - median(x)) / mad(x))
  }
  W <- winsorized(X, bound)
  W[cbind(fit$cell_values$row, fit$cell_values$column)] <- fit$cell_values$value
  W
}
