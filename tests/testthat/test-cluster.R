# srL_B on a local socket cluster: the same result as on one process, and
# clear errors when a worker cannot serve.

# A local socket cluster whose workers use the libraries of this session
# (where the tests' prexa is installed); skips when none can be started.
start_cluster <- function(workers = 2L) {
  cl <- tryCatch(parallel::makePSOCKcluster(workers),
                 error = function(e) skip(paste("no local socket cluster:", conditionMessage(e))))
  parallel::clusterCall(cl, ".libPaths", .libPaths())
  cl
}

# Also closes the connections of workers that are gone.
stop_cluster <- function(cl) {
  try(parallel::stopCluster(cl), silent = TRUE)
  for (node in cl) try(close(node$con), silent = TRUE)
}

cluster_data <- function(seed, n = 40, p = 14) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  for (k in 2:p) X[, k] <- X[, k] + 0.5 * X[, k - 1]
  Theta <- matrix(0, n, p)
  Theta[c(3, 11), ] <- rnorm(2 * p, sd = 4)
  list(X = X, Theta = Theta)
}

# The fit and the generator's state after it, from the same seed.
fit_from_seed <- function(...) {
  set.seed(7)
  fit <- srL_B(...)
  list(fit = fit, seed = .Random.seed)
}

test_that("a cluster gives the single-process result bit for bit", {
  cl <- start_cluster(2L)
  on.exit(stop_cluster(cl))
  d <- cluster_data(1)
  runs <- list(list(solver = "cd", random = 0L), list(solver = "cd", random = 1L),
               list(solver = "cd", random = 2L), list(solver = "scs", random = 0L))
  for (run in runs) for (Theta in list(NULL, d$Theta)) {
    lambda <- if (run$solver == "cd") 4 else 0.8
    single <- fit_from_seed(d$X, Theta, lambda, solver = run$solver,
                            random = run$random, threads = 2)
    # every block size from one column to more than p, on one and two workers
    for (size in list(NULL, 1L, 5L, 100L)) for (workers in 1:2) {
      info <- sprintf("%s random %d, Theta %s, block size %s, %d workers", run$solver,
                      run$random, !is.null(Theta), format(size %||% "default"), workers)
      # threads apply per worker; the result does not depend on them
      spread <- fit_from_seed(d$X, Theta, lambda, solver = run$solver,
                              random = run$random, threads = workers,
                              cluster = cl[seq_len(workers)], block_size = size)
      expect_identical(spread$fit, single$fit, info = info)
      expect_identical(spread$seed, single$seed, info = info)
    }
  }
  # failed columns (p > n, a small penalty) are reported as on one process
  wide <- d$X[1:8, ]
  tight <- fit_from_seed(wide, NULL, 0.5, solver = "cd", threads = 1)
  expect_identical(tight$fit$status, 1L)
  expect_identical(fit_from_seed(wide, NULL, 0.5, solver = "cd", threads = 1,
                                 cluster = cl, block_size = 3L), tight)
})

test_that("cluster and block_size are checked", {
  X <- cluster_data(2)$X
  expect_error(srL_B(X, lambda = 1, cluster = "localhost"), "'cluster'")
  expect_error(srL_B(X, lambda = 1, cluster = structure(list(), class = "cluster")), "'cluster'")
  cl <- start_cluster(1L)
  on.exit(stop_cluster(cl))
  for (size in list(0, -1, 2.5, NA, "a", 1:2))
    expect_error(srL_B(X, lambda = 1, cluster = cl, block_size = size), "'block_size'")
})

# A fake installed prexa: a bare DESCRIPTION, which gives a version but no
# package that loads.
stub_library <- function(version) {
  lib <- tempfile("prexa-stub-")
  dir.create(file.path(lib, "prexa"), recursive = TRUE)
  writeLines(c("Package: prexa", paste("Version:", version), "Title: Stub",
               "License: GPL-3"), file.path(lib, "prexa", "DESCRIPTION"))
  lib
}

test_that("a worker without a usable prexa of this version is named", {
  X <- cluster_data(3)$X
  here <- as.character(packageVersion("prexa"))
  cases <- list(list(lib = stub_library("0.0.1"), error = "worker 2 .*has prexa 0.0.1"),
                list(lib = stub_library(here), error = "worker 2 .*cannot load prexa"))
  if (!nzchar(system.file(package = "prexa", lib.loc = c(.Library.site, .Library))))
    cases <- c(cases, list(list(lib = character(), error = "worker 2 .*has no prexa installed")))
  for (cs in cases) {
    cl <- start_cluster(2L)
    parallel::clusterCall(cl[2], ".libPaths", cs$lib)
    set.seed(1)
    before <- .Random.seed
    expect_error(srL_B(X, lambda = 4, random = 1L, cluster = cl), cs$error)
    # nothing was drawn: the workers are checked first
    expect_identical(.Random.seed, before)
    stop_cluster(cl)
  }
})

test_that("a worker that fails or is lost ends the call with its name; the others stay usable", {
  d <- cluster_data(4)
  single <- srL_B(d$X, lambda = 4, threads = 1)
  cl <- start_cluster(2L)
  on.exit(stop_cluster(cl))
  # worker 2 cannot store the data of a call
  parallel::clusterEvalQ(cl[2], lockEnvironment(prexa:::worker_calls))
  expect_error(srL_B(d$X, lambda = 4, threads = 1, cluster = cl),
               "worker 2 .*could not take the data")
  # worker 1 has been cleaned up and is still in step
  expect_identical(srL_B(d$X, lambda = 4, threads = 1, cluster = cl[1]), single)
  expect_identical(parallel::clusterEvalQ(cl[1], length(ls(prexa:::worker_calls)))[[1]], 0L)

  pid <- parallel::clusterCall(cl[2], Sys.getpid)[[1]]
  tools::pskill(pid)
  Sys.sleep(0.5)
  expect_error(srL_B(d$X, lambda = 4, threads = 1, cluster = cl),
               "srL_B: (lost contact with|could not send to) worker 2")
  expect_identical(srL_B(d$X, lambda = 4, threads = 1, cluster = cl[1]), single)
})

test_that("a failed block is named; the blocks still running are waited for", {
  d <- cluster_data(5, p = 16)
  cl <- start_cluster(2L)
  on.exit(stop_cluster(cl))
  # the steps of a call, with the data on worker 2 spoilt after loading
  run <- prexa:::new_cluster_run(cl, 16L)
  prexa:::load_workers(run, d$X, NULL, 4, 0L, 0L, 1L, NULL)
  parallel::clusterEvalQ(cl[2], {
    calls <- prexa:::worker_calls
    key <- ls(calls)
    spoilt <- calls[[key]]
    spoilt$shared <- list(99L)
    assign(key, spoilt, envir = calls)
  })
  expect_error(prexa:::solve_blocks(run, prexa:::cluster_blocks(16L, 4L)),
               "worker 2 \\(host [^)]*\\), block 2 \\(columns 5 to 8\\) failed: .*'shared'")
  # the blocks still out (worker 1's, worker 2's next) are read before the
  # data go
  prexa:::drain_workers(run)
  expect_identical(run$pending, c(0L, 0L))
  prexa:::release_workers(run)
  expect_identical(unlist(parallel::clusterEvalQ(cl, length(ls(prexa:::worker_calls)))), c(0L, 0L))
  expect_identical(srL_B(d$X, lambda = 4, threads = 1, cluster = cl),
                   srL_B(d$X, lambda = 4, threads = 1))
})

test_that("an interrupt stops the call and leaves the cluster in step or refused", {
  skip_on_cran()
  setup <- c(
    "cl <- parallel::makePSOCKcluster(2)",
    "invisible(parallel::clusterCall(cl, '.libPaths', .libPaths()))",
    "set.seed(1); X <- matrix(rnorm(100 * 300), 100, 300)",
    "small <- X[, 1:12]",
    "fit_small <- function(...) srL_B(small, lambda = 1, solver = 'scs', threads = 1, ...)",
    "invisible(fit_small(cluster = cl))",
    "warned <- FALSE")
  code <- paste(
    "withCallingHandlers(",
    "  srL_B(X, lambda = 1, solver = 'scs', threads = 1, cluster = cl, block_size = 5),",
    "  warning = function(w) { warned <<- grepl('out of step', conditionMessage(w)); invokeRestart('muffleWarning') })")
  report <- paste(
    "c(r, warned,",
    "  tryCatch(if (identical(fit_small(cluster = cl), fit_small())) 'in step' else 'different',",
    "           error = function(e) conditionMessage(e)),",
    "  if (warned) NA else sum(unlist(parallel::clusterEvalQ(cl, length(ls(prexa:::worker_calls))))))")
  answer <- interrupt_child(code, setup, report, delay = 1)
  skip_if(identical(answer, "not started"), "the child did not start its cluster")
  expect_identical(answer[1], "srL_B: interrupted by the user")
  if (identical(answer[2], "FALSE")) {
    # the usual case: the blocks under way were waited for, the data dropped
    expect_identical(answer[3:4], c("in step", "0"))
  } else {
    # the interrupt cut an answer in half: the call said so, and the worker
    # is refused from then on instead of being read out of step
    expect_identical(answer[2], "TRUE")
    expect_match(answer[3], "srL_B: worker [12] .*out of step")
  }
})
