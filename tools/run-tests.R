# Installs prexa from this source tree into a temporary library and runs its
# test suite.  Prints one line "N passed, N failed[, N skipped]" (counting
# test blocks) and exits with status 1 when a test fails or errors.
#
#   Rscript tools/run-tests.R            (from the package root)
#
# Environment: PREXA_TEST_LIB names a library where prexa is installed
# already (the tests then run against it, with a summary reporter: the
# reliability stages use this); PREXA_TEST_FILTER runs only the test files
# whose names match it; NOT_CRAN (default true) is testthat's.

args <- commandArgs(trailingOnly = TRUE)
root <- normalizePath(if (length(args)) args[[1]] else ".")
if (!file.exists(file.path(root, "DESCRIPTION")))
  stop("run this from the package root (or give its path)", call. = FALSE)
if (!requireNamespace("testthat", quietly = TRUE))
  stop("the tests need the 'testthat' package", call. = FALSE)

lib <- Sys.getenv("PREXA_TEST_LIB")
installed <- nzchar(lib)
if (!installed) {
  lib <- tempfile("prexa-lib-")
  dir.create(lib)
  build <- tempfile("prexa-src-")
  dir.create(build)
  # install from a copy, so that the build leaves the working tree clean
  file.copy(list.files(root, all.files = TRUE, no.. = TRUE, full.names = TRUE),
            build, recursive = TRUE)
  r <- file.path(R.home("bin"), "R")
  status <- system2(r, c("CMD", "INSTALL", "--preclean", "--no-test-load", "-l", shQuote(lib),
                         shQuote(build)))
  if (status != 0) {
    cat("0 passed, 1 failed\n")
    message("prexa did not install")
    quit(status = 1)
  }
}

.libPaths(c(lib, .libPaths()))
# run the slower behaviour tests too, and the larger thread teams, unless
# NOT_CRAN says otherwise (NOT_CRAN=false: the tests as R CMD check runs them)
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
filter <- Sys.getenv("PREXA_TEST_FILTER")
reporter <- if (installed) testthat::SummaryReporter$new(show_praise = FALSE) else
  testthat::ProgressReporter$new(show_praise = FALSE)
results <- testthat::test_dir(file.path(root, "tests", "testthat"),
                              filter = if (nzchar(filter)) filter else NULL,
                              package = "prexa", load_package = "installed",
                              reporter = reporter, stop_on_failure = FALSE)
df <- as.data.frame(results)
bad <- df$failed > 0 | df$error
skipped <- !bad & df$skipped > 0
line <- sprintf("%d passed, %d failed", sum(!bad & !skipped), sum(bad))
if (any(skipped)) line <- sprintf("%s, %d skipped", line, sum(skipped))
cat("\n", line, "\n", sep = "")
quit(status = if (any(bad)) 1 else 0)
