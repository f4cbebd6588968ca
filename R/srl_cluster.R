# srL_B on a 'parallel' cluster: the columns are cut into blocks, handed out
# to the workers as they finish, solved there by the native column solver and
# gathered into exactly the result of the single-process call.
#
# One call goes through these steps:
#   1. every worker is asked for its prexa version (by a function that does
#      not need prexa, so a worker without it answers too);
#   2. X, Theta, the penalty and the seeds of the columns' visiting orders go
#      to every worker once; the worker keeps them under a key of this call,
#      with what its column solves share;
#   3. blocks of columns go out, two to every worker and then one more to
#      each worker that sends one back, until all are solved;
#   4. the workers drop the call's data (also on error and interrupt).
# Every answer is read from the worker it was expected from, so an error or a
# lost connection is reported with the worker and the block.

srl_on_cluster <- function(X, Theta, lambda, selector, random, threads,
                           cluster, block_size) {
  check_cluster(cluster)
  p <- ncol(X)
  block_size <- if (is.null(block_size)) default_block_size(p, length(cluster))
                else as_whole_number(block_size, "block_size", lower = 1L)
  blocks <- cluster_blocks(p, block_size)

  run <- new_cluster_run(cluster, p)
  # on every way out: wait for the answers still due, then free the workers
  on.exit({
    drain_workers(run)
    release_workers(run)
  })
  solved <- tryCatch({
    check_in_step(run)
    check_worker_versions(run)
    # the uniforms the single-process call would draw, in column order
    seeds <- if (selector == 0L && random %in% 1:2) stats::runif(p) else NULL
    load_workers(run, X, Theta, lambda, selector, random, threads, seeds)
    solve_blocks(run, blocks)
  }, interrupt = function(e) stop_interrupted())

  B <- matrix(NA_real_, p, p)
  t <- rep(NA_real_, p)
  failed <- FALSE
  for (b in seq_along(blocks)) {
    cols <- blocks[[b]]
    B[, cols] <- solved[[b]]$B
    t[cols] <- solved[[b]]$t
    failed <- failed || any(solved[[b]]$failed)
  }
  list(B = B, status = if (failed) 1L else 0L, t = t)
}

check_cluster <- function(cluster) {
  if (!inherits(cluster, "cluster") || length(cluster) < 1L)
    stop_arg("'cluster' must be NULL or a cluster of the 'parallel' package ",
             "(for example from parallel::makePSOCKcluster) with at least one worker")
}

# About four blocks per worker: enough for the faster workers to take more of
# them, few enough that the round trips stay cheap.
default_block_size <- function(p, workers) max(1L, as.integer(ceiling(p / (4 * workers))))

# Consecutive blocks of `size` columns (one-based), the last one shorter.
cluster_blocks <- function(p, size) {
  if (p == 0L) return(list())
  starts <- seq.int(1L, p, by = size)
  lapply(starts, function(s) seq.int(s, min(p, s + size - 1L)))
}

# ---------------------------------------------------------------------------
# Talking to the workers.  parallel's own node-level send and receive are used
# (they are what clusterApplyLB is built on) so that every answer can be
# matched to its worker.

parallel_internal <- function(name) get(name, envir = asNamespace("parallel"))

# The state of one call: which workers hold its data, how many answers each
# owes, the blocks each has been given (in order), which can no longer be
# talked to and which an interrupt left out of step.
new_cluster_run <- function(cluster, p) {
  run <- new.env(parent = emptyenv())
  run$cluster <- cluster
  run$p <- p
  run$key <- new_call_key()
  run$names <- vapply(seq_along(cluster), function(w) worker_name(cluster, w), "")
  run$loaded <- logical(length(cluster))
  run$pending <- integer(length(cluster))   # answers due
  run$blocks <- rep(list(integer()), length(cluster))  # blocks sent, in order
  run$broken <- logical(length(cluster))
  run$out_of_step <- logical(length(cluster))
  run
}

call_counter <- new.env(parent = emptyenv())
call_counter$n <- 0

# A key that tells this call's data from that of any other call sent to the
# same workers.  Not drawn from R's generator, which the call must not touch.
new_call_key <- function() {
  call_counter$n <- call_counter$n + 1
  sprintf("srL_B-%d-%.0f-%s", Sys.getpid(), call_counter$n,
          format(Sys.time(), "%Y%m%d%H%M%OS6"))
}

worker_name <- function(cluster, w) {
  host <- tryCatch(cluster[[w]]$host, error = function(e) NULL)
  if (is.character(host) && length(host) == 1L)
    sprintf("worker %d (host %s)", w, host)
  else sprintf("worker %d", w)
}

# The error that an interrupt becomes, as in the single-process call.
stop_interrupted <- function() stop_arg("srL_B: interrupted by the user")

# An interrupt that cuts a message in half (R lets it through even while a
# socket is read) leaves the worker's stream out of step for good: the worker
# is then marked, the call warns, and later calls refuse the worker instead
# of reading a broken stream.  Waiting for a message is safe to interrupt;
# the messages are read only once they have begun to arrive.
whole_message <- function(run, w, expr) {
  cut <- TRUE
  on.exit(if (cut) mark_out_of_step(run, w))
  value <- expr
  cut <- FALSE
  value
}

out_of_step_nodes <- new.env(parent = emptyenv())

# The identity of a socket node's connection (NULL for other nodes).
node_key <- function(node) {
  con <- socket_of(node)
  if (is.null(con)) return(NULL)
  paste(utils::capture.output(print(attr(con, "conn_id"))), summary(con)$description)
}

mark_out_of_step <- function(run, w) {
  run$out_of_step[w] <- TRUE
  key <- node_key(run$cluster[[w]])
  if (!is.null(key)) assign(key, TRUE, envir = out_of_step_nodes)
}

check_in_step <- function(run) {
  for (w in seq_along(run$cluster)) {
    key <- node_key(run$cluster[[w]])
    if (!is.null(key) && exists(key, envir = out_of_step_nodes, inherits = FALSE))
      stop_arg(sprintf(paste0("srL_B: %s is out of step since an earlier call was ",
                              "interrupted; stop the cluster (parallel::stopCluster) ",
                              "and start a new one"), run$names[w]))
  }
}

send_to_worker <- function(run, w, fun, args) {
  sent <- whole_message(run, w, tryCatch({
    parallel_internal("sendCall")(run$cluster[[w]], fun, args)
    TRUE
  }, error = function(e) e))
  if (!isTRUE(sent)) {
    run$broken[w] <- TRUE
    stop_arg(sprintf("srL_B: could not send to %s: %s", run$names[w],
                     conditionMessage(sent)))
  }
  run$pending[w] <- run$pending[w] + 1L
  invisible(TRUE)
}

# The answer of worker w: list(ok, value), value being the error message when
# the call failed there.  A lost connection is an error naming the worker.
receive_from_worker <- function(run, w) {
  con <- socket_of(run$cluster[[w]])
  if (!is.null(con))
    while (!socketSelect(list(con), write = FALSE)) NULL
  msg <- whole_message(run, w, tryCatch(parallel_internal("recvData")(run$cluster[[w]]),
                                        error = function(e) e))
  if (inherits(msg, "error")) {
    run$broken[w] <- TRUE
    stop_arg(sprintf("srL_B: lost contact with %s: %s", run$names[w],
                     conditionMessage(msg)))
  }
  run$pending[w] <- run$pending[w] - 1L
  value <- msg$value
  failed <- isFALSE(msg$success) || inherits(value, "try-error")
  list(ok = !failed, value = if (failed) trimws(as.character(value)) else value)
}

socket_of <- function(node) {
  if (is.list(node) && inherits(node$con, "sockconn")) node$con else NULL
}

# Waits for the first worker with blocks to answer; returns its number.
# Socket workers are watched together; other kinds of node are read in turn.
wait_for_any <- function(run) {
  busy <- which(lengths(run$blocks) > 0L)
  cons <- lapply(run$cluster[busy], socket_of)
  if (any(vapply(cons, is.null, NA))) return(busy[[1]])
  repeat {
    ready <- socketSelect(cons, write = FALSE)
    if (any(ready)) return(busy[[which(ready)[1]]])
  }
}

# Sends the same call to every worker and collects the answers in order;
# returns the list of answers (see receive_from_worker).
call_every_worker <- function(run, fun, args_of) {
  workers <- seq_along(run$cluster)
  for (w in workers) send_to_worker(run, w, fun, args_of(w))
  lapply(workers, function(w) receive_from_worker(run, w))
}

# ---------------------------------------------------------------------------
# The steps of a call, on the calling side.

check_worker_versions <- function(run) {
  wanted <- as.character(utils::packageVersion("prexa"))
  answers <- call_every_worker(run, version_probe(), function(w) list())
  for (w in seq_along(answers)) {
    a <- answers[[w]]
    if (!a$ok)
      stop_arg(sprintf("srL_B: %s could not report its prexa version: %s",
                       run$names[w], a$value))
    info <- a$value
    if (!is.list(info) || !is.character(info$version) || length(info$version) != 1L)
      stop_arg(out_of_step_message(run, w))
    name <- sprintf("%s (pid %s)", run$names[w], info$pid)
    if (is.na(info$version))
      stop_arg(sprintf("srL_B: %s has no prexa installed; every worker needs prexa %s",
                       name, wanted))
    if (info$version != wanted)
      stop_arg(sprintf("srL_B: %s has prexa %s, this session %s; every worker needs the same version",
                       name, info$version, wanted))
    if (!is.na(info$error))
      stop_arg(sprintf("srL_B: %s cannot load prexa: %s", name, info$error))
  }
}

# The functions sent to the workers are made here, in the global environment:
# sending them does not make the worker load prexa (the probe must run where
# prexa is missing), and they are small.  (Messages of more than about 4 KB
# take a 40 ms pause on the socket, from the way parallel writes them.)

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

load_workers <- function(run, X, Theta, lambda, selector, random, threads, seeds) {
  args <- list("srl_worker_load", run$key, X, Theta, lambda, selector, random,
               threads, seeds)
  workers <- seq_along(run$cluster)
  for (w in workers) {
    send_to_worker(run, w, on_worker(), args)
    run$loaded[w] <- TRUE   # from here on the worker may hold the data
  }
  for (w in workers) {
    a <- receive_from_worker(run, w)
    if (!a$ok)
      stop_arg(sprintf("srL_B: %s could not take the data: %s", run$names[w], a$value))
    if (!isTRUE(a$value)) stop_arg(out_of_step_message(run, w))
  }
}

# Hands the blocks out until all are solved: each worker is given two, and a
# new one whenever it sends one back, so that it never waits for the network
# between blocks while the faster workers still take more of them.  A failed
# block or a lost worker ends the call (the blocks still out are waited for
# on the way out, so that the workers stay in step with the cluster).
solve_blocks <- function(run, blocks, ahead = 2L) {
  solved <- vector("list", length(blocks))
  next_block <- 1L
  hand_out <- function(w) {
    b <- next_block
    next_block <<- next_block + 1L
    cols <- range(blocks[[b]])
    send_to_worker(run, w, on_worker(), list("srl_worker_block", run$key, cols[1], cols[2]))
    run$blocks[[w]] <- c(run$blocks[[w]], b)
  }
  for (round in seq_len(ahead))
    for (w in seq_along(run$cluster))
      if (next_block <= length(blocks)) hand_out(w)
  while (any(lengths(run$blocks) > 0L)) {
    w <- wait_for_any(run)
    a <- receive_from_worker(run, w)
    b <- run$blocks[[w]][1]
    run$blocks[[w]] <- run$blocks[[w]][-1]
    cols <- range(blocks[[b]])
    where <- sprintf("%s, block %d (columns %d to %d)", run$names[w], b, cols[1], cols[2])
    if (!a$ok) stop_arg(sprintf("srL_B: %s failed: %s", where, a$value))
    if (!well_formed_block(a$value, run$p, length(blocks[[b]])))
      stop_arg(sprintf("srL_B: %s sent a malformed answer", where))
    solved[[b]] <- a$value
    if (next_block <= length(blocks)) hand_out(w)
  }
  solved
}

out_of_step_message <- function(run, w)
  sprintf(paste0("srL_B: %s answered out of step (an earlier call may have been ",
                 "interrupted); stop the cluster (parallel::stopCluster) and start a new one"),
          run$names[w])

well_formed_block <- function(value, p, k) {
  is.list(value) && is.double(value$B) && identical(dim(value$B), as.integer(c(p, k))) &&
    is.double(value$t) && length(value$t) == k &&
    is.logical(value$failed) && length(value$failed) == k
}

# Waits for the answers still due and discards them.  A worker that cannot be
# read any more is marked broken; a further interrupt stops the waiting.
drain_workers <- function(run) {
  repeat {
    due <- which(run$pending > 0L & !run$broken & !run$out_of_step)
    if (!length(due)) break
    again <- tryCatch({
      receive_from_worker(run, due[1])
      FALSE
    }, error = function(e) FALSE, interrupt = function(e) TRUE)
    if (again) break
  }
}

# Drops the call's data on every worker that holds it and can be reached.
# A worker that still owes an answer (a further interrupt stopped the
# waiting) or is out of step cannot be asked: what it sends next would be
# read as the reply.
release_workers <- function(run) {
  stuck <- !run$broken & (run$pending > 0L | run$out_of_step)
  reachable <- which(run$loaded & !run$broken & !stuck)
  if (length(reachable))
    tryCatch(parallel::clusterCall(run$cluster[reachable], on_worker(),
                                   "srl_worker_release", run$key),
             error = function(e) NULL)
  if (any(stuck)) {
    for (w in which(stuck)) mark_out_of_step(run, w)
    warning(sprintf(paste0("srL_B: the interrupt left %s out of step with this session; ",
                           "stop the cluster (parallel::stopCluster) and start a new one"),
                    paste(run$names[stuck], collapse = ", ")),
            call. = FALSE)
  }
}

# ---------------------------------------------------------------------------
# The worker side: the data of each call, under its key.

worker_calls <- new.env(parent = emptyenv())

# Keeps the data of a call, with what its column solves share (computed once
# per call, not per block), and the seeds of all its columns (or NULL).
srl_worker_load <- function(key, X, Theta, lambda, selector, random, threads, seeds) {
  shared <- .Call("prexa_srl_prepare", X, Theta, lambda, selector, threads,
                  PACKAGE = "prexa")
  assign(key, list(X = X, Theta = Theta, lambda = lambda, selector = selector,
                   random = random, threads = threads, seeds = seeds, shared = shared),
         envir = worker_calls)
  TRUE
}

# Solves the columns first to last (one-based).  An interrupt on the worker
# becomes an error, so that the caller hears of it.
srl_worker_block <- function(key, first, last) {
  call <- get0(key, envir = worker_calls, inherits = FALSE)
  if (is.null(call)) stop("the data of this call is not on the worker")
  cols <- seq.int(first, last)
  seeds <- if (is.null(call$seeds)) NULL else call$seeds[cols]
  tryCatch(
    .Call("prexa_srl_columns", call$X, call$Theta, call$lambda, call$selector,
          call$random, call$threads, cols - 1L, seeds, call$shared, PACKAGE = "prexa"),
    interrupt = function(e) stop("interrupted on the worker"))
}

srl_worker_release <- function(key) {
  if (exists(key, envir = worker_calls, inherits = FALSE))
    rm(list = key, envir = worker_calls)
  TRUE
}
