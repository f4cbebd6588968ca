# The worker side of srL_B on a cluster: what runs on each worker.  The
# calling side (srl_cluster.R) sends these functions by name; every call's
# data is kept under a key of that call.

worker_calls <- new.env(parent = emptyenv())

# The functions sent to the workers are made in the global environment, so
# that sending them does not make the worker load prexa (the version probe
# must run where prexa is missing), and they are small.

# Run on a worker: its prexa version (NA when not installed), the error from
# loading the namespace (NA when it loads), and its process id.
version_probe <- function() eval(quote(function() {
  version <- tryCatch(as.character(utils::packageVersion("prexa")),
                      error = function(e) NA_character_)
  error <- NA_character_
  if (!is.na(version))
    error <- tryCatch({ loadNamespace("prexa"); NA_character_ },
                      error = function(e) conditionMessage(e))
  list(version = version, error = error, pid = Sys.getpid())
}), globalenv())

# Runs the prexa function `name` on a worker.
on_worker <- function() eval(quote(function(name, ...)
  get(name, envir = asNamespace("prexa"))(...)), globalenv())

# Keeps the data of a call, with what its column solves share (computed once
# per call, not per block), and the seeds of all its columns (or NULL).  The
# data of earlier calls go first: a call that was interrupted or failed
# leaves its data behind, and a worker serves one call at a time.
srl_worker_load <- function(key, X, Theta, lambda, selector, random, threads, seeds,
                            budget) {
  rm(list = ls(worker_calls, all.names = TRUE), envir = worker_calls)
  shared <- .Call("prexa_srl_prepare", X, Theta, lambda, selector, threads, budget,
                  PACKAGE = "prexa")
  assign(key, list(X = X, Theta = Theta, lambda = lambda, selector = selector,
                   random = random, threads = threads, seeds = seeds, shared = shared),
         envir = worker_calls)
  TRUE
}

# Solves the columns first to last (one-based); their B as the slots of a
# sparse matrix.  An interrupt on the worker
# (a Ctrl-C in a terminal reaches the local workers too) ends the block with
# an error, so that the worker answers and the caller hears of it.  A block
# that fails ends the call, so it also drops the call's data: the blocks of
# the call still queued on the worker then end at once.
srl_worker_block <- function(key, first, last) {
  call <- get0(key, envir = worker_calls, inherits = FALSE)
  if (is.null(call)) stop("the data of this call is not on the worker")
  cols <- seq.int(first, last)
  seeds <- if (is.null(call$seeds)) NULL else call$seeds[cols]
  solved <- FALSE
  on.exit(if (!solved) srl_worker_release(key))
  value <- tryCatch(
    .Call("prexa_srl_columns", call$X, call$Theta, call$lambda, call$selector,
          call$random, call$threads, cols - 1L, seeds, call$shared, TRUE,
          PACKAGE = "prexa"),
    interrupt = function(e) stop("interrupted on the worker"))
  solved <- TRUE
  value
}

srl_worker_release <- function(key) {
  if (exists(key, envir = worker_calls, inherits = FALSE))
    rm(list = key, envir = worker_calls)
  TRUE
}
