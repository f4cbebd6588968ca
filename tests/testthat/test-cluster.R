# srL_B on a local socket cluster: the same result as on one process, clear
# errors when a worker cannot serve, and never a result from the answers of
# an earlier call.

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
                              random = run$random, threads = worker_threads(workers, workers),
                              cluster = cl[seq_len(workers)], block_size = size)
      expect_identical(spread$fit, single$fit, info = info)
      expect_identical(spread$seed, single$seed, info = info)
    }
  }
  # B as the single process's sparse matrix, assembled from the blocks' nonzeros
  for (Theta in list(NULL, d$Theta)) {
    single <- fit_from_seed(d$X, Theta, 4, random = 2L, threads = 2, sparse = TRUE)
    for (size in list(NULL, 1L, 7L)) {
      spread <- fit_from_seed(d$X, Theta, 4, random = 2L, threads = worker_threads(2, 2),
                              cluster = cl, block_size = size, sparse = TRUE)
      expect_identical(spread, single, info = format(size %||% "default"))
    }
  }
  # failed columns (p > n, a small penalty) are reported as on one process
  wide <- d$X[1:8, ]
  expect_warning(tight <- fit_from_seed(wide, NULL, 0.5, solver = "cd", threads = 1),
                 "did not all converge")
  expect_identical(tight$fit$status, 1L)
  expect_warning(on_cluster <- fit_from_seed(wide, NULL, 0.5, solver = "cd", threads = 1,
                                             cluster = cl, block_size = 3L),
                 "did not all converge")
  expect_identical(on_cluster, tight)
})

test_that("cluster and block_size are checked", {
  X <- cluster_data(2)$X
  expect_error(srL_B(X, lambda = 1, cluster = "localhost"), "'cluster'")
  expect_error(srL_B(X, lambda = 1, cluster = structure(list(), class = "cluster")), "'cluster'")
  # a node parallel cannot talk to (as snow's MPI nodes without snow) is named
  other <- structure(list(structure(list(host = "n1"), class = "MPInode")),
                     class = c("spawnedMPIcluster", "cluster"))
  expect_error(srL_B(X, lambda = 1, cluster = other),
               "srL_B: worker 1 \\(host n1\\) cannot be reached")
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
    # nothing was drawn: the seeds are drawn once every worker holds the data
    expect_identical(.Random.seed, before)
    stop_cluster(cl)
  }
})

# The number of calls whose data each worker of `nodes` holds.
calls_held <- function(nodes)
  unlist(parallel::clusterEvalQ(nodes, length(ls(prexa:::worker_calls))))

test_that("a worker that fails, dies or is stopped is named", {
  d <- cluster_data(4)
  single <- srL_B(d$X, lambda = 4, threads = 1)
  cl <- start_cluster(2L)
  on.exit(stop_cluster(cl))
  # worker 2 cannot store the data of a call: worker 1 drops its copy, and
  # answers the next call
  parallel::clusterEvalQ(cl[2], lockEnvironment(prexa:::worker_calls))
  expect_error(srL_B(d$X, lambda = 4, threads = 1, cluster = cl),
               "worker 2 \\(host localhost\\) could not take the data")
  expect_identical(calls_held(cl[1]), 0L)
  expect_identical(srL_B(d$X, lambda = 4, threads = 1, cluster = cl[1]), single)

  # worker 2 stopped before the call: named, found before anything was sent
  # to worker 1, which stays in step
  stop_cluster(cl[2])
  expect_error(srL_B(d$X, lambda = 4, threads = 1, cluster = cl),
               "srL_B: worker 2 \\(host localhost\\) cannot be reached: .*stopCluster")
  expect_identical(srL_B(d$X, lambda = 4, threads = 1, cluster = cl[1]), single)

  # worker 2 dies in the middle of its first block while worker 1 is still
  # on its own: worker 2 is named, and worker 1, left with an answer unread,
  # refuses the next call instead of answering it with that one
  cl[2] <- start_cluster(1L)
  replace_worker_block(cl[1], quote({ Sys.sleep(0.5); srl_worker_block_original(...) }))
  replace_worker_block(cl[2], quote(tools::pskill(Sys.getpid(), tools::SIGKILL)))
  expect_error(srL_B(d$X, lambda = 4, threads = 1, cluster = cl, block_size = 2L),
               "srL_B: worker 2 \\(host localhost\\) cannot be reached")
  expect_error(srL_B(d$X, lambda = 4, threads = 1, cluster = cl[1]),
               "'cluster' is out of step: worker 1 \\(host localhost\\) answered for an earlier call")

  # a stopped cluster
  parallel::stopCluster(cl[1])
  expect_error(srL_B(d$X, lambda = 4, threads = 1, cluster = cl),
               "srL_B: worker 1 \\(host localhost\\) cannot be reached: .*stopCluster")
})

test_that("a failed block is named, its data dropped and the cluster left in step", {
  d <- cluster_data(5, p = 16)
  cl <- start_cluster(2L)
  on.exit(stop_cluster(cl))
  single <- srL_B(d$X, lambda = 4, threads = 1)
  # worker 2 fails its blocks (the first it gets is block 2); both are slow,
  # so that each gets blocks
  replace_worker_block(cl, quote({
    Sys.sleep(0.3)
    if (Sys.getenv("PREXA_TEST_FAIL") == "yes") stop("spoilt block")
    srl_worker_block_original(...)
  }))
  parallel::clusterCall(cl[2], Sys.setenv, PREXA_TEST_FAIL = "yes")
  expect_error(srL_B(d$X, lambda = 4, threads = 1, cluster = cl, block_size = 2L),
               "worker 2 \\(host localhost\\), block 2 \\(columns 3 to 4\\) failed: spoilt block")
  # the cluster is in step for parallel's own calls, and the data are gone
  expect_identical(calls_held(cl), c(0L, 0L))
  parallel::clusterCall(cl[2], Sys.setenv, PREXA_TEST_FAIL = "no")
  expect_identical(srL_B(d$X, lambda = 4, threads = 1, cluster = cl, block_size = 2L), single)
})

test_that("an interrupt on a worker ends its blocks of the call", {
  skip_on_os("windows")
  set.seed(6)
  X <- matrix(rnorm(60 * 300), 60, 300)   # p > n, a small penalty: slow columns
  cl <- start_cluster(2L)
  on.exit(stop_cluster(cl))
  started <- tempfile()
  # worker 2 says when its first block begins, and is interrupted 0.5 s
  # later; it keeps the errors of its blocks
  replace_worker_block(cl[2], bquote({
    file.create(.(started))
    tryCatch(srl_worker_block_original(...), error = function(e) {
      assign("block_errors", c(get0("block_errors", globalenv()), conditionMessage(e)),
             globalenv())
      stop(e)
    })
  }))
  pid <- parallel::clusterCall(cl[2], Sys.getpid)[[1]]
  system(sprintf("(while [ ! -f %s ]; do sleep 0.1; done; sleep 0.5; kill -INT %d)",
                 shQuote(started), pid), wait = FALSE)
  expect_error(srL_B(X, lambda = 1, threads = 1, cluster = cl, block_size = 30L),
               "worker 2 \\(host localhost\\), block 2 \\(columns 31 to 60\\) failed: .*interrupted")
  # the blocks it was given next found the data gone instead of being solved;
  # the cluster is in step and usable
  errors <- parallel::clusterEvalQ(cl[2], block_errors)[[1]]
  expect_identical(errors[1], "srL_B: interrupted by the user")
  expect_gt(length(errors), 1L)
  expect_true(all(errors[-1] == "the data of this call is not on the worker"))
  expect_identical(calls_held(cl), c(0L, 0L))
  small <- X[, 1:12]
  expect_identical(srL_B(small, lambda = 1, threads = 1, cluster = cl),
                   srL_B(small, lambda = 1, threads = 1))
})

test_that("after an interrupt the cluster refuses srL_B instead of answering wrongly", {
  skip_on_cran()
  skip_on_os("windows")
  # the first block on each worker waits 5 s before it solves; the cluster
  # is interrupted 2 s into a call of srL_B, or of parallel itself
  setup <- c(
    "cl <- parallel::makePSOCKcluster(2)",
    "invisible(parallel::clusterCall(cl, '.libPaths', .libPaths()))",
    "invisible(parallel::clusterCall(cl, function() {",
    "  ns <- asNamespace('prexa'); solve <- get('srl_worker_block', ns)",
    "  slow <- function(...) {",
    "    if (!exists('.slow_done', globalenv())) {",
    "      assign('.slow_done', TRUE, globalenv()); Sys.sleep(5) }",
    "    solve(...) }",
    "  unlockBinding('srl_worker_block', ns); assign('srl_worker_block', slow, envir = ns)",
    "  NULL }))",
    "set.seed(1); X <- matrix(rnorm(60 * 500), 60, 500)",
    "small <- X[, 1:12]",
    "fit_small <- function(...) srL_B(small, lambda = 1, threads = 1, random = 1L, ...)")
  report <- paste(
    "c(as.numeric(Sys.time() - t0, units = 'secs'), r,",
    "  tryCatch({ fit_small(cluster = cl); 'no error' }, error = function(e) conditionMessage(e)),",
    "  { fresh <- parallel::makePSOCKcluster(2);",
    "    invisible(parallel::clusterCall(fresh, '.libPaths', .libPaths()));",
    "    set.seed(3); a <- fit_small(cluster = fresh); set.seed(3);",
    "    if (identical(a, fit_small())) 'same' else 'different' })")
  calls <- list(
    srL_B = c(code = "srL_B(X, lambda = 35, threads = 1, cluster = cl, block_size = 250)",
              r = "srL_B: interrupted by the user"),
    parallel = c(code = paste("tryCatch(parallel::clusterCall(cl, function() { Sys.sleep(5); 1 }),",
                              "interrupt = function(e) stop('interrupted'))"),
                 r = "interrupted"))
  # each in a child of its own, at once
  answers <- interrupt_children(lapply(calls, function(call)
    list(code = paste("t0 <- Sys.time();", call[["code"]]), setup = setup)), report, delay = 2)
  for (k in names(calls)) {
    answer <- answers[[k]]
    skip_if(identical(answer, "not started"), "the child did not start its cluster")
    expect_length(answer, 4L)
    # answered at once, not after the 5 s of the slow blocks
    expect_lt(as.numeric(answer[1]), 4.5, label = k)
    expect_identical(answer[2], calls[[k]][["r"]], info = k)
    expect_match(answer[3], paste("srL_B: 'cluster' is out of step: worker 1 .*answered for",
                                  "an earlier call that was interrupted .*; stop it with",
                                  "parallel::stopCluster\\(\\) and make a new cluster"),
                 info = k)
    expect_identical(answer[4], "same", info = k)
  }
})
