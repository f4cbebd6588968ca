# Helpers of the cluster tests.

# A local socket cluster whose workers use the libraries of this session
# (where the tests' prexa is installed); skips when none can be started.
start_cluster <- function(workers = 2L) {
  cl <- tryCatch(parallel::makePSOCKcluster(workers),
                 error = function(e) skip(paste("no local socket cluster:", conditionMessage(e))))
  parallel::clusterCall(cl, ".libPaths", .libPaths())
  cl
}

# Threads for each of `workers` workers: as asked, but on CRAN, where the
# tests run at most two threads at once, two shared among the workers.
worker_threads <- function(threads, workers)
  if (on_cran()) min(threads, max(1L, 2L %/% workers)) else threads

# Also closes the connections of workers that are gone.
stop_cluster <- function(cl) {
  try(parallel::stopCluster(cl), silent = TRUE)
  for (node in cl) try(close(node$con), silent = TRUE)
}

# Makes srl_worker_block on the given workers run `body` (an expression,
# evaluated on the worker in place of the block; it may call the real one as
# srl_worker_block_original(...)).
replace_worker_block <- function(cl, body) {
  f <- eval(call("function", as.pairlist(alist(... = )), body), globalenv())
  parallel::clusterCall(cl, function(f) {
    ns <- asNamespace("prexa")
    if (!exists("srl_worker_block_original", globalenv()))
      assign("srl_worker_block_original", get("srl_worker_block", ns), globalenv())
    unlockBinding("srl_worker_block", ns)
    assign("srl_worker_block", f, envir = ns)
    lockBinding("srl_worker_block", ns)
    NULL
  }, f)
  invisible(cl)
}
