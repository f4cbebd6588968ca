# The worker side of srL_B on a cluster: what runs on each worker.  The
# calling side (srl_cluster.R) reaches it through parallel's clusterCall and
# clusterApplyLB only.  Every answer names the call (its key) and what it
# answers (a step or a block), and never is an error: a failure comes back
# as an answer too, so that the caller can tell its own answers from those
# of an earlier call that was interrupted, and name the block that failed.

worker_calls <- new.env(parent = emptyenv())

# What a block answers once its call's data are gone (an earlier block of the
# call failed on this worker and dropped them).
data_gone <- "the data of this call is not on the worker"

# The function sent to the workers is made in the global environment, so that
# sending it does not make the worker load prexa (the version probe must run
# where prexa is missing: a function of prexa's namespace could not even be
# read there), and it is small.

# Run on a worker: the answer to `what` for the call `key`, a list(key, what,
# worker, ok, value): `what` is the step ("probe", "load", "release") or the
# block's number, `worker` the worker's host and process id, and `value`
# the error message when ok is FALSE.  The probe answers the worker's prexa
# version (NA when not installed) and process id, without loading the
# namespace: it runs on one worker at a time, the load step on all at once.
worker_step <- function() eval(quote(function(what, key, ...) {
  answer <- function(ok, value)
    list(key = key, what = if (is.list(what)) what$block else what,
         worker = paste(Sys.info()[["nodename"]], Sys.getpid()), ok = ok, value = value)
  if (identical(what, "probe"))
    return(answer(TRUE, list(pid = Sys.getpid(), version = tryCatch(
      as.character(utils::packageVersion("prexa")), error = function(e) NA_character_))))
  ns <- tryCatch(asNamespace("prexa"), error = function(e) e)
  if (inherits(ns, "error"))
    return(answer(FALSE, paste("cannot load prexa:", conditionMessage(ns))))
  get("srl_worker_answer", envir = ns)(answer, key, what, ...)
}), globalenv())

# Does `what` ("load", "release", or a block: list(block, first, last,
# seeds)) for the call `key` and returns answer(ok, value).  An interrupt on
# the worker (a Ctrl-C in a terminal reaches the local workers too) is
# answered as a failure: parallel's worker would otherwise send no answer at
# all.
srl_worker_answer <- function(answer, key, what, ...) {
  tryCatch(
    answer(TRUE, if (is.list(what) && !is.null(what$task)) graph_worker_task(key, what)
                 else if (is.list(what)) srl_worker_block(key, what$first, what$last, what$seeds)
                 else switch(what, load = srl_worker_load(key, ...),
                             keep = graph_worker_keep(key, ...),
                             release = srl_worker_release(key))),
    error = function(e) answer(FALSE, conditionMessage(e)),
    interrupt = function(e) answer(FALSE, "interrupted on the worker"))
}

# Keeps the data of a call, with what its column solves share (computed once
# per call, not per block).  The
# data of earlier calls go first: a call that was interrupted leaves its data
# behind, and a worker serves one call at a time.
srl_worker_load <- function(key, X, Theta, lambda, selector, random, threads, budget,
                            store) {
  for (old in ls(worker_calls, all.names = TRUE)) srl_worker_release(old)
  shared <- .Call("prexa_srl_prepare", X, Theta, lambda, selector, threads, budget,
                  PACKAGE = "prexa")
  # off the Gram route: the bytes of this worker's store of panels
  if (length(shared) == 1L) shared[[2L]] <- as.double(store)
  assign(key, list(X = X, Theta = Theta, lambda = lambda, selector = selector,
                   random = random, threads = threads, shared = shared),
         envir = worker_calls)
  TRUE
}

# Solves the columns first to last (one-based), their visiting orders seeded
# by `seeds` (NULL when not random); their B as the slots of a sparse
# matrix.  A block that fails ends the call, so it also drops the call's
# data: the blocks of the call that this worker is given after it then end
# at once.
srl_worker_block <- function(key, first, last, seeds) {
  call <- get0(key, envir = worker_calls, inherits = FALSE)
  if (is.null(call)) stop(data_gone)
  cols <- seq.int(first, last)
  solved <- FALSE
  on.exit(if (!solved) srl_worker_release(key))
  value <- .Call("prexa_srl_columns", call$X, call$Theta, call$lambda, call$selector,
                 call$random, call$threads, cols - 1L, seeds, call$shared, TRUE,
                 PACKAGE = "prexa")
  solved <- TRUE
  value
}

# Drops a call's data; its X'X (gigabytes on the heap, which R's collector
# does not see) is freed at once, before the next call forms its own.
srl_worker_release <- function(key) {
  if (exists(key, envir = worker_calls, inherits = FALSE)) {
    .Call("prexa_srl_release", get(key, envir = worker_calls)$shared, PACKAGE = "prexa")
    rm(list = key, envir = worker_calls)
  }
  if (exists(key, envir = graph_calls, inherits = FALSE))
    rm(list = key, envir = graph_calls)
  TRUE
}

# ---------------------------------------------------------------------------
# The worker side of robust_graph() and its inference on a cluster
# (graph_cluster.R): the data a call keeps on every worker, by name, and the
# tasks it hands out, each a block of the work on those data.  These data
# live apart from srL_B's, so that the column solves of a call (srL_B calls
# of their own) leave them in place; a new call's data replace those of any
# earlier one.

graph_calls <- new.env(parent = emptyenv())

graph_worker_keep <- function(key, name, value) {
  if (!exists(key, envir = graph_calls, inherits = FALSE)) {
    rm(list = ls(graph_calls, all.names = TRUE), envir = graph_calls)
    assign(key, new.env(parent = emptyenv()), envir = graph_calls)
  }
  assign(name, value, envir = get(key, envir = graph_calls))
  TRUE
}

# A task: list(block, task, ...), its answer the task's value.
graph_worker_task <- function(key, what) {
  kept <- get0(key, envir = graph_calls, inherits = FALSE)
  if (is.null(kept)) stop(data_gone)
  switch(what$task,
         refit = worker_refits(kept$Z, what),
         tiles = worker_tiles(kept$parts, what),
         stop(sprintf("unknown task '%s'", format(what$task))))
}
