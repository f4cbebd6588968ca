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

# The functions sent to the workers are made in the global environment, so
# that sending them does not make the worker load prexa (the version probe
# must run where prexa is missing: a function of prexa's namespace could not
# even be read there), and they are small.

# Run on a worker: the answer to `what` ("probe") with its prexa version (NA
# when not installed) and its process id.  The namespace is not loaded here:
# the probe runs on one worker at a time, the load step on all at once.
version_probe <- function() eval(quote(function(what, key) {
  version <- tryCatch(as.character(utils::packageVersion("prexa")),
                      error = function(e) NA_character_)
  list(key = key, what = what, pid = Sys.getpid(), ok = TRUE,
       value = list(version = version))
}), globalenv())

# Run on a worker: the answer of srl_worker_answer, or the failure to load
# prexa's namespace as an answer.
worker_step <- function() eval(quote(function(what, key, ...) {
  ns <- tryCatch(asNamespace("prexa"), error = function(e) e)
  if (inherits(ns, "error"))
    return(list(key = key, what = what, pid = Sys.getpid(), ok = FALSE,
                value = paste("cannot load prexa:", conditionMessage(ns))))
  get("srl_worker_answer", envir = ns)(key, what, ...)
}), globalenv())

# Does `what` ("load", "release", or a block: list(block, first, last,
# seeds)) for the call `key` and answers list(key, what, pid, ok, value),
# `what` being the step or the block's number and value the error message
# when ok is FALSE.  An interrupt on the worker (a Ctrl-C
# in a terminal reaches the local workers too) is answered as a failure:
# parallel's worker would otherwise send no answer at all.
srl_worker_answer <- function(key, what, ...) {
  block <- is.list(what)
  answer <- function(ok, value) list(key = key, what = if (block) what$block else what,
                                     pid = Sys.getpid(), ok = ok, value = value)
  tryCatch(
    answer(TRUE, if (block) srl_worker_block(key, what$first, what$last, what$seeds)
                 else switch(what, load = srl_worker_load(key, ...),
                             release = srl_worker_release(key))),
    error = function(e) answer(FALSE, conditionMessage(e)),
    interrupt = function(e) answer(FALSE, "interrupted on the worker"))
}

# Keeps the data of a call, with what its column solves share (computed once
# per call, not per block).  The
# data of earlier calls go first: a call that was interrupted leaves its data
# behind, and a worker serves one call at a time.
srl_worker_load <- function(key, X, Theta, lambda, selector, random, threads, budget) {
  rm(list = ls(worker_calls, all.names = TRUE), envir = worker_calls)
  shared <- .Call("prexa_srl_prepare", X, Theta, lambda, selector, threads, budget,
                  PACKAGE = "prexa")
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

srl_worker_release <- function(key) {
  if (exists(key, envir = worker_calls, inherits = FALSE))
    rm(list = key, envir = worker_calls)
  TRUE
}
