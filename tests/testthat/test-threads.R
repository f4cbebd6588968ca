# The thread teams: one rule for every routine, forked children that run
# (on one thread) instead of waiting for ever, and never more threads than
# the processors the process may use.

# Runs lines of R code in a fresh R process (prexa loaded) with environment
# variables `env` ("NAME=value"), under `prefix` (a command and its
# arguments, such as taskset), killed after `limit` seconds so that a hang
# fails the test.  Returns list(status, output).
run_child_with <- function(code, env = character(), prefix = character(), limit = 120) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(child_header(), code), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  command <- if (length(prefix)) prefix[[1]] else rscript
  args <- c(prefix[-1], if (length(prefix)) rscript, "--vanilla", shQuote(script))
  out <- suppressWarnings(system2(command, args, stdout = TRUE, stderr = TRUE, env = env,
                                  timeout = limit))
  list(status = attr(out, "status") %||% 0L, output = paste(out, collapse = "\n"))
}

# The numbers a child printed after "RESULT:".
child_numbers <- function(res) {
  line <- regmatches(res$output, regexpr("RESULT:[^\n]*", res$output))
  if (!length(line)) return(numeric())
  scan(text = sub("RESULT:", "", line), quiet = TRUE)
}

has_taskset <- function() {
  nzchar(Sys.which("taskset")) && parallel::detectCores() >= 2 &&
    system2("taskset", c("-c", "0,1", "true"), stdout = FALSE, stderr = FALSE) == 0
}

test_that("one rule sizes every team: the request, the work, the parts, the machine", {
  # (threads, work in multiply-adds, parts, environment): the team, from the
  # processors `procs` the child may use and OpenMP's default `omp`
  cases <- list(
    list(0, 5e6, 100, "", function(procs, omp) 1),
    list(0, 2.5e7, 100, "", function(procs, omp) min(3, procs)),
    list(0, 1e12, 100, "", function(procs, omp) min(omp, 100)),
    list(0, 1e12, 100, "OMP_NUM_THREADS=2", function(procs, omp) min(2, procs)),
    list(0, 1e12, 100, "OMP_NUM_THREADS=3,2", function(procs, omp) min(3, procs)),
    list(0, 1e12, 100, "OMP_THREAD_LIMIT=2", function(procs, omp) min(2, procs)),
    list(12, 1, 100, "", function(procs, omp) min(12, procs)),
    list(12, 1e12, 5, "", function(procs, omp) min(5, procs)),
    list(12, 1e12, 100, "OMP_THREAD_LIMIT=2", function(procs, omp) min(2, procs)),
    list(12, 1e12, 100, "OMP_NUM_THREADS=1", function(procs, omp) min(12, procs)),
    list(.Machine$integer.max, 1e12, 1e9, "", function(procs, omp) procs),
    list(4, 1e12, 0, "", function(procs, omp) 1),
    list(1, 1e12, 100, "", function(procs, omp) 1))
  team_of <- function(threads, work, parts)
    sprintf(".Call('prexa_team_size', %dL, %s, %s, PACKAGE = 'prexa')", threads, work, parts)
  for (env in unique(vapply(cases, `[[`, "", 4))) {
    here <- Filter(function(k) k[[4]] == env, cases)
    calls <- vapply(here, function(k) team_of(k[[1]], k[[2]], k[[3]]), "")
    res <- run_child_with(c(
      "procs <- length(parallel::mcaffinity())",
      "omp <- .Call('prexa_team_size', 0L, Inf, 1e9, PACKAGE = 'prexa')",
      sprintf("cat('RESULT:', procs, omp, %s, '\\n')", paste(calls, collapse = ", "))),
      env = if (nzchar(env)) env else character())
    got <- child_numbers(res)
    expect_length(got, length(here) + 2L)
    procs <- got[[1]]
    omp <- got[[2]]
    expected <- vapply(here, function(k) k[[5]](procs, omp), 0)
    expect_equal(got[-(1:2)], expected, info = paste(env, res$output))
  }
  # and in a forked child, one thread whatever the request
  res <- run_child_with(c(
    "team <- function() .Call('prexa_team_size', 8L, 1e12, 100, PACKAGE = 'prexa')",
    "inside <- parallel::mclapply(1:2, function(i) team(), mc.cores = 2)",
    "cat('RESULT:', min(2, length(parallel::mcaffinity())), unlist(inside), '\\n')"))
  got <- child_numbers(res)
  expect_equal(got, c(got[[1]], 1, 1), info = res$output)
  expect_gte(got[[1]], 1)
})

test_that("forked children run after a threaded call and give the parent's results", {
  # without the fork handler a forked child's first team waits for ever for
  # the parent's pool: the time limit turns that into a failure
  parents <- unique(test_threads(c(2, 4)))
  children <- unique(test_threads(c(1, 2, 4)))
  res <- run_child_with(c(
    "library(parallel)",
    "set.seed(1); n <- 120; p <- 80",
    "X <- matrix(rnorm(n * p), n, p); X[, -1] <- X[, -1] + 0.5 * X[, -p]",
    "one <- srL_B(X, lambda = 3 * sqrt(n), threads = 1)",
    "g <- robust_graph(X[, 1:30], threads = 1)",
    "same <- function(a, b) { a$seconds <- b$seconds <- a$call <- b$call <- NULL;",
    "  a$path$seconds <- b$path$seconds <- NULL; identical(a, b) }",
    "ok <- c()",
    sprintf("for (parent in %s) for (child in %s) {", deparse(parents), deparse(children)),
    "  a <- srL_B(X, lambda = 3 * sqrt(n), threads = parent)",
    "  kids <- mclapply(1:2, function(i) srL_B(X, lambda = 3 * sqrt(n), threads = child),",
    "                   mc.cores = 2)",
    "  b <- robust_graph(X[, 1:30], threads = parent)",
    "  graphs <- mclapply(1:2, function(i) robust_graph(X[, 1:30], threads = child),",
    "                     mc.cores = 2)",
    "  ok <- c(ok, identical(a, one), vapply(kids, identical, TRUE, one),",
    "          same(b, g), vapply(graphs, same, TRUE, g))",
    "}",
    "cat('RESULT:', as.integer(ok), '\\n')"), limit = 240)
  expect_equal(res$status, 0L, info = res$output)
  got <- child_numbers(res)
  expect_length(got, length(parents) * length(children) * 6L)
  expect_true(all(got == 1), info = res$output)
})

test_that("on two processors no routine runs more than two threads", {
  skip_if_not(has_taskset(), "taskset cannot limit this process to two processors")
  # the threads of the process counted after each call: GNU OpenMP keeps a
  # team's threads for the next region, so the count holds the largest team
  # started so far
  res <- run_child_with(c(
    "tasks <- function() length(list.files('/proc/self/task'))",
    "before <- tasks(); counts <- c()",
    "set.seed(2); X <- matrix(rnorm(60 * 900), 60, 900)",
    "B <- Matrix::sparseMatrix(i = c(1:900, 2:900), j = c(1:900, 1:899),",
    "                          x = c(rep(1, 900), rep(-0.3, 899)))",
    "for (threads in c(0L, 12L, 1000L)) {",
    "  invisible(srL_B(X[, 1:200], lambda = 2 * sqrt(60), threads = threads))",
    "  counts <- c(counts, tasks())",
    "  invisible(prexa:::refit_rss(X, B, threads))",
    "  counts <- c(counts, tasks())",
    "  invisible(prexa:::sparse_residual_norms(list(Y = X), B, threads))",
    "  counts <- c(counts, tasks())",
    "  invisible(.Call('prexa_srl_prepare', X, NULL, 1, 0L, threads, Inf, PACKAGE = 'prexa'))",
    "  counts <- c(counts, tasks())",
    "  invisible(robust_graph(X[, 1:40], threads = threads))",
    "  counts <- c(counts, tasks())",
    "}",
    "cat('RESULT:', before, counts, '\\n')"), prefix = c("taskset", "-c", "0,1"))
  expect_equal(res$status, 0L, info = res$output)
  got <- child_numbers(res)
  expect_length(got, 1L + 15L)
  # R's own thread and at most one more
  expect_lte(max(got[-1]), got[[1]] + 1, label = paste(got, collapse = " "))
})

test_that("bad thread and progress options are reported as the options", {
  X <- matrix(rnorm(40 * 6), 40, 6)
  old <- options(prexa.threads = -2)
  on.exit(options(old))
  expect_error(srL_B(X, lambda = 1), "option 'prexa.threads'")
  expect_error(robust_graph(X), "option 'prexa.threads'")
  # an argument given is named as the argument, whatever the option
  expect_error(srL_B(X, lambda = 1, threads = "a"), "^'threads'")
  options(prexa.threads = 1L, prexa.progress = "yes")
  expect_error(robust_graph(X), "option 'prexa.progress'")
  expect_error(robust_graph(X, progress = NA), "^'progress'")
})
