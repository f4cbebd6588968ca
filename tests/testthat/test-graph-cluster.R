# robust_graph() and its inference on a local cluster: the single-process
# results bit for bit, the work really on the workers, clear errors.

# A chain with two shifted rows and a few gross cells: the outlier loop
# flags rows, the cell stage moves cells, and the path has several levels.
graph_cluster_data <- function(seed, n = 60, p = 30) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  for (k in 2:p) X[, k] <- X[, k] + 0.6 * X[, k - 1]
  X[c(4, 9), ] <- X[c(4, 9), ] + 6
  X[cbind(c(2, 20, 33), c(5, 17, 28))] <- c(15, -12, 20)
  X
}

# What a fit's results are, leaving out its clock and the cluster itself.
fit_results <- function(fit) {
  fit$path$seconds <- NULL
  fit[setdiff(names(fit), c("seconds", "call", "cluster", "cluster_threads"))]
}

# The inference of a fit, on tiles of 8 columns (many tiles to hand out).
fit_inference_results <- function(fit) {
  old <- options(prexa.pair_tile = 8L)
  on.exit(options(old))
  list(p = pvalues(fit), below = pvalues(fit, below = 0.01),
       fdr = graph_edges(fit, fdr = 0.1, type = "list"),
       liu = graph_edges(fit, fdr = 0.1, fdr_method = "liu", type = "list"),
       precision = precision(fit, type = "desparsified", sparse = FALSE))
}

test_that("robust_graph on a cluster gives the single-process fit and inference bit for bit", {
  cl <- start_cluster(2L)
  on.exit(stop_cluster(cl))
  X <- graph_cluster_data(1)
  for (refit in c("trim", "clean")) {
    single <- robust_graph(X, refit = refit, threads = 2, progress = FALSE)
    spread <- robust_graph(X, refit = refit, threads = worker_threads(2, 2), progress = FALSE,
                           cluster = cl)
    expect_true(length(single$flagged) > 0, info = refit)
    expect_true(nrow(single$path) > 3, info = refit)
    expect_identical(fit_results(spread), fit_results(single), info = refit)
    expect_identical(fit_inference_results(spread), fit_inference_results(single), info = refit)
  }
  # a forked cluster, one worker, and a fit whose cluster has been stopped
  # (its inference then runs here)
  if (.Platform$OS.type != "windows") {
    forked <- parallel::makeForkCluster(2L)
    spread <- robust_graph(X, threads = 1, progress = FALSE, cluster = forked)
    expect_identical(fit_inference_results(spread), fit_inference_results(single <-
      robust_graph(X, threads = 1, progress = FALSE)))
    parallel::stopCluster(forked)
    expect_identical(fit_inference_results(spread), fit_inference_results(single))
    expect_identical(fit_results(spread), fit_results(single))
  }
  one <- robust_graph(X, threads = 1, progress = FALSE, cluster = cl[1])
  expect_identical(fit_results(one), fit_results(robust_graph(X, threads = 1, progress = FALSE)))
  # the on-demand route of the column solves (X'X of 30 columns takes 7200
  # bytes), its store of panels shared out among the workers: two panels of
  # 8 columns on one process, one on each worker
  old <- options(prexa.gram_budget = 5000)
  on.exit(options(old), add = TRUE)
  single <- robust_graph(X, threads = 2, progress = FALSE)
  spread <- robust_graph(X, threads = worker_threads(2, 2), progress = FALSE, cluster = cl)
  expect_identical(fit_results(spread), fit_results(single))
})

test_that("a worker's store of panels is given in bytes, at least 0", {
  X <- graph_cluster_data(4)
  shared <- .Call("prexa_srl_prepare", X, NULL, 8, 0L, 1L, 0, PACKAGE = "prexa")
  expect_length(shared, 1L)  # the on-demand route's
  solve <- function(store) {
    shared[[2L]] <- store
    .Call("prexa_srl_columns", X, NULL, 8, 0L, 0L, 1L, 0:29, NULL, shared, TRUE,
          PACKAGE = "prexa")
  }
  # no store, a store of every panel, and the single call: the same columns
  expect_identical(solve(0), solve(Inf))
  whole <- .Call("prexa_srl_fit", X, NULL, 8, 0L, 0L, 1L, 0, NULL, TRUE, PACKAGE = "prexa")
  expect_identical(solve(1e4)$B, whole$B)
  for (bad in list(-1, NA_real_, c(1, 2), "1"))
    expect_error(solve(bad), "'shared'")
})

# Makes the named function of prexa fail on the workers of `cl`.
fail_on_workers <- function(cl, name) {
  parallel::clusterCall(cl, function(name) {
    ns <- asNamespace("prexa")
    unlockBinding(name, ns)
    assign(name, function(...) stop("broken on purpose"), envir = ns)
    lockBinding(name, ns)
    NULL
  }, name)
}

test_that("the refits and the tiles run on the workers, and a failure there is named", {
  X <- graph_cluster_data(2)
  cl <- start_cluster(2L)
  on.exit(stop_cluster(cl))
  fit <- robust_graph(X, threads = 1, progress = FALSE, cluster = cl)
  fail_on_workers(cl, "worker_tiles")
  expect_error(pvalues(fit), "the pair statistics: worker [12].*tiles.*broken on purpose")
  expect_error(graph_edges(fit, fdr = 0.1), "broken on purpose")
  # the cluster stays in step: the fit itself still runs on it
  fail_on_workers(cl, "worker_refits")
  expect_error(robust_graph(X, threads = 1, progress = FALSE, cluster = cl),
               "robust_graph: worker [12].*refit.*broken on purpose")
  # and once stopped, the fit's inference runs on this process
  stop_cluster(cl)
  expect_identical(pvalues(fit), pvalues(robust_graph(X, threads = 1, progress = FALSE)))
})

test_that("a bad cluster gets a clear error naming it", {
  X <- graph_cluster_data(3)[1:30, 1:8]
  for (bad in list("localhost", 2L, list(), structure(list(), class = "cluster")))
    expect_error(robust_graph(X, cluster = bad, progress = FALSE), "'cluster' must be NULL")
  cl <- start_cluster(1L)
  stop_cluster(cl)
  expect_error(robust_graph(X, cluster = cl, progress = FALSE),
               "robust_graph: worker 1 \\(host localhost\\) cannot be reached")
})
