# The main job (inst/scripts/main-job.R) as a user runs it: the picture goes
# to the file named on its command line, by default into the current
# directory, under a name the repository keeps out of commits and tarballs.

run_main_job <- function(args = character(), dir = tempfile("prexa-job-")) {
  dir.create(dir)
  old <- setwd(dir)
  on.exit(setwd(old))
  script <- system.file("scripts", "main-job.R", package = "prexa")
  env <- sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), args),
                                  stdout = TRUE, stderr = TRUE, env = env))
  list(status = attr(out, "status") %||% 0L, output = out, dir = dir)
}

is_png <- function(file) {
  file.exists(file) &&
    identical(readBin(file, "raw", 8L), as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
}

test_that("the main job writes its picture where its command line says", {
  skip_on_cran()
  named <- run_main_job("picture.png")
  expect_equal(named$status, 0L, info = paste(named$output, collapse = "\n"))
  expect_true(is_png(file.path(named$dir, "picture.png")))
  expect_false(file.exists(file.path(named$dir, "prexa-graph.png")))
  expect_match(named$output, "wrote picture.png", all = FALSE, fixed = TRUE)
  by_default <- run_main_job()
  expect_equal(by_default$status, 0L)
  expect_true(is_png(file.path(by_default$dir, "prexa-graph.png")))
})

test_that("the default picture stays out of the tarball and of git", {
  # only in the source tree: the built package has neither file
  root <- normalizePath(file.path(testthat::test_path(), "..", ".."), mustWork = FALSE)
  buildignore <- file.path(root, ".Rbuildignore")
  gitignore <- file.path(root, ".gitignore")
  skip_if_not(file.exists(buildignore) && file.exists(gitignore), "not in the source tree")
  patterns <- readLines(buildignore)
  expect_true(any(vapply(patterns, grepl, TRUE, x = "prexa-graph.png", perl = TRUE)))
  expect_true("prexa-graph.png" %in% trimws(readLines(gitignore)))
})
