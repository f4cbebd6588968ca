# srL_B on a 'parallel' socket cluster, the calling side: the columns are cut
# into blocks, handed out to the workers as they finish, solved there by the
# native column solver (srl_worker.R) and gathered into exactly the result of
# the single-process call.
#
# One call goes through these steps:
#   1. every worker is asked for its prexa version (by a function that does
#      not need prexa, so a worker without it answers too); answers of an
#      earlier call that was abandoned are read and dropped on the way;
#   2. X, Theta, the penalty and the seeds of the columns' visiting orders go
#      to every worker once; the worker keeps them under a key of this call,
#      with what its column solves share;
#   3. blocks of columns go out, two to every worker and then one more to
#      each worker that sends one back, until all are solved;
#   4. the workers drop the call's data.
# After an error the answers still due are waited for, so that the cluster is
# in step again for any later call.  An interrupt abandons the call at once:
# the workers finish the blocks they hold and drop the data, and the next
# srL_B call on the cluster reads their answers away (step 1) before it
# starts; parallel's own calls, made before it, would read them as theirs.
#
# The messages.  parallel exports only calls that wait for every answer, and
# an interrupt inside one of them leaves the worker's answer unread, ahead of
# the next call's.  So the calls are sent and read here, over each node's
# socket ($con, as parallel's own nodes hold it), in the form parallel's
# worker loop reads and writes: list(type = "EXEC", data = list(fun, args,
# return, tag)) out, list(type = "VALUE", value, success, time, tag) back.
# Every call carries a tag naming this call and its step, so an answer is
# matched to what was asked and any other answer is recognised as stale.
# Messages are written and read whole (interrupts wait until the message is
# through), so a stream is never cut; between messages the waiting is
# interruptible.

srl_on_cluster <- function(X, Theta, lambda, selector, random, threads,
                           cluster, block_size, sparse) {
  p <- ncol(X)
  # the arguments' values are checked natively, here rather than on a worker
  .Call("prexa_srl_check", X, Theta, lambda, selector, random, threads, PACKAGE = "prexa")
  run <- new_cluster_run(cluster, p)
  # block_size is checked by srL_B; NULL means the default
  if (is.null(block_size)) block_size <- default_block_size(p, length(cluster))
  blocks <- cluster_blocks(p, block_size)

  outcome <- "error"
  on.exit(if (outcome != "done") end_call(run, wait = outcome == "error"))
  solved <- tryCatch({
    check_worker_versions(run)
    # the uniforms the single-process call would draw, in column order
    seeds <- if (selector == 0L && random %in% 1:2) stats::runif(p) else NULL
    load_workers(run, X, Theta, lambda, selector, random, threads, seeds, gram_budget())
    solved <- solve_blocks(run, blocks)
    release_workers(run)
    solved
  }, interrupt = function(e) {
    outcome <<- "interrupt"
    stop_interrupted()
  })
  outcome <- "done"
  gather_blocks(blocks, solved, p, sparse)
}

# The blocks' columns (their nonzeros, as compressed-column slots) as one B:
# the slots of the sparse p x p matrix, or the dense matrix.
gather_blocks <- function(blocks, solved, p, sparse) {
  t <- rep(NA_real_, p)
  failed <- FALSE
  counts <- integer(p)
  for (b in seq_along(blocks)) {
    cols <- blocks[[b]]
    counts[cols] <- diff(solved[[b]]$B$p)
    t[cols] <- solved[[b]]$t
    failed <- failed || any(solved[[b]]$failed)
  }
  # the blocks are consecutive and in column order
  slots <- list(p = c(0L, cumsum(counts)),
                i = unlist(lapply(solved, function(s) s$B$i), use.names = FALSE),
                x = unlist(lapply(solved, function(s) s$B$x), use.names = FALSE))
  if (is.null(slots$i)) slots$i <- integer(0)
  if (is.null(slots$x)) slots$x <- numeric(0)
  B <- if (sparse) slots else dense_from_slots(slots, p)
  list(B = B, status = if (failed) 1L else 0L, t = t)
}

# The dense p x p matrix of compressed-column slots.
dense_from_slots <- function(slots, p) {
  B <- matrix(0, p, p)
  column <- rep.int(seq_len(p) - 1L, diff(slots$p))
  B[slots$i + 1 + p * column] <- slots$x
  B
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

# The error that an interrupt becomes, as in the single-process call.
stop_interrupted <- function() stop_arg("srL_B: interrupted by the user")

# ---------------------------------------------------------------------------
# The state of one call: the workers' sockets, the answers each owes (their
# tags, in the order asked), which hold the call's data and which can no
# longer be talked to.

new_cluster_run <- function(cluster, p) {
  if (!inherits(cluster, "cluster") || length(cluster) < 1L)
    stop_arg("'cluster' must be NULL or a cluster of the 'parallel' package ",
             "(for example from parallel::makePSOCKcluster) with at least one worker")
  run <- new.env(parent = emptyenv())
  run$cluster <- cluster
  run$p <- p
  run$key <- new_call_key()
  run$names <- vapply(seq_along(cluster), function(w) worker_name(cluster, w), "")
  run$cons <- lapply(seq_along(cluster), function(w) worker_socket(run, w))
  run$due <- rep(list(list()), length(cluster))
  run$loaded <- logical(length(cluster))
  run$broken <- logical(length(cluster))
  run
}

call_counter <- new.env(parent = emptyenv())
call_counter$n <- 0

# A key that tells this call's data and answers from those of any other call
# sent to the same workers.  Not drawn from R's generator, which the call
# must not touch.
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

# The open socket of worker w, or an error naming the worker.
worker_socket <- function(run, w) {
  node <- run$cluster[[w]]
  con <- if (is.list(node)) node$con else NULL
  if (!inherits(con, "sockconn"))
    stop_arg(sprintf(paste0("'cluster': %s is not a socket node; srL_B runs on ",
                            "socket clusters (parallel::makePSOCKcluster or ",
                            "parallel::makeForkCluster)"), run$names[w]))
  if (!isTRUE(tryCatch(isOpen(con), error = function(e) FALSE)))
    stop_arg(sprintf(paste0("srL_B: %s cannot be reached: its connection is closed ",
                            "(was the cluster stopped with parallel::stopCluster?)"),
                     run$names[w]))
  con
}

# ---------------------------------------------------------------------------
# Sending and reading.

# Asks worker w to run `fun` (a function, or the name of a prexa function)
# on `args`; `what` names the step ("probe", "load", "release") or the block.
send_call <- function(run, w, fun, args, what) {
  if (is.character(fun)) {
    args <- c(list(fun), args)
    fun <- on_worker()
  }
  tag <- list(key = run$key, what = what)
  msg <- list(type = "EXEC", data = list(fun = fun, args = args, return = TRUE, tag = tag),
              tag = NULL)
  # parallel's fork nodes read native binary, its other socket nodes XDR
  xdr <- !inherits(run$cluster[[w]], "SOCK0node")
  sent <- suspendInterrupts(tryCatch({
    serialize(msg, run$cons[[w]], xdr = xdr)
    TRUE
  }, error = function(e) e))
  if (!isTRUE(sent)) {
    run$broken[w] <- TRUE
    stop_arg(sprintf("srL_B: could not send to %s: %s", run$names[w],
                     conditionMessage(sent)))
  }
  run$due[[w]] <- c(run$due[[w]], list(what))
  invisible(TRUE)
}

# Waits for the next answer of this call from any worker that owes one and
# returns list(worker, what, ok, value), value being the error message when
# the call failed there.  Answers of earlier calls are dropped.  A lost
# connection is an error naming the worker.
next_reply <- function(run) {
  repeat {
    owing <- which(lengths(run$due) > 0L & !run$broken)
    if (!length(owing)) stop("srL_B: internal error: no worker owes an answer")
    ready <- socketSelect(run$cons[owing], write = FALSE, timeout = 1)
    for (w in owing[ready]) {
      msg <- read_message(run, w)
      if (!is_answer_of(msg, run$key)) next   # left by an abandoned call
      if (!identical(msg$tag$what, run$due[[w]][[1]])) {
        run$broken[w] <- TRUE
        stop_arg(sprintf("srL_B: %s answered out of order", run$names[w]))
      }
      run$due[[w]] <- run$due[[w]][-1]
      value <- msg$value
      failed <- !isTRUE(msg$success) || inherits(value, "try-error")
      return(list(worker = w, what = msg$tag$what, ok = !failed,
                  value = if (failed) trimws(paste(as.character(value), collapse = " "))
                          else value))
    }
  }
}

read_message <- function(run, w) {
  msg <- suspendInterrupts(tryCatch(unserialize(run$cons[[w]]), error = function(e) e))
  if (inherits(msg, "error")) {
    run$broken[w] <- TRUE
    stop_arg(sprintf("srL_B: lost contact with %s: %s", run$names[w],
                     conditionMessage(msg)))
  }
  msg
}

is_answer_of <- function(msg, key) {
  is.list(msg) && identical(msg$type, "VALUE") && is.list(msg$tag) &&
    identical(msg$tag$key, key)
}

# Sends the same step to every worker and returns their answers, by worker
# (see next_reply).
call_every_worker <- function(run, fun, args_of, what,
                              workers = seq_along(run$cluster)) {
  for (w in workers) send_call(run, w, fun, args_of(w), what)
  answers <- vector("list", length(run$cluster))
  for (k in seq_along(workers)) {
    a <- next_reply(run)
    answers[[a$worker]] <- a
  }
  answers
}

# ---------------------------------------------------------------------------
# The steps of a call.

check_worker_versions <- function(run) {
  wanted <- as.character(utils::packageVersion("prexa"))
  answers <- call_every_worker(run, version_probe(), function(w) list(), "probe")
  for (w in seq_along(answers)) {
    a <- answers[[w]]
    if (!a$ok)
      stop_arg(sprintf("srL_B: %s could not report its prexa version: %s",
                       run$names[w], a$value))
    info <- a$value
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

load_workers <- function(run, X, Theta, lambda, selector, random, threads, seeds, budget) {
  args <- list(run$key, X, Theta, lambda, selector, random, threads, seeds, budget)
  run$loaded[] <- TRUE   # from here on a worker may hold the data
  answers <- call_every_worker(run, "srl_worker_load", function(w) args, "load")
  for (w in seq_along(answers))
    if (!answers[[w]]$ok)
      stop_arg(sprintf("srL_B: %s could not take the data: %s", run$names[w],
                       answers[[w]]$value))
}

# Hands the blocks out until all are solved: each worker is given two, and a
# new one whenever it sends one back, so that it never waits for the network
# between blocks while the faster workers still take more of them.  A failed
# block or a lost worker ends the call.
solve_blocks <- function(run, blocks, ahead = 2L) {
  solved <- vector("list", length(blocks))
  next_block <- 1L
  hand_out <- function(w) {
    if (next_block > length(blocks)) return(invisible())
    cols <- range(blocks[[next_block]])
    send_call(run, w, "srl_worker_block", list(run$key, cols[1], cols[2]), next_block)
    next_block <<- next_block + 1L
  }
  for (round in seq_len(ahead))
    for (w in seq_along(run$cluster)) hand_out(w)
  for (k in seq_along(blocks)) {
    a <- next_reply(run)
    b <- a$what
    cols <- range(blocks[[b]])
    where <- sprintf("%s, block %d (columns %d to %d)", run$names[a$worker], b,
                     cols[1], cols[2])
    if (!a$ok) stop_arg(sprintf("srL_B: %s failed: %s", where, a$value))
    if (!well_formed_block(a$value, run$p, length(blocks[[b]])))
      stop_arg(sprintf("srL_B: %s sent a malformed answer", where))
    solved[[b]] <- a$value
    hand_out(a$worker)
  }
  solved
}

# A block's answer: B's k columns as compressed-column slots of p rows.
well_formed_block <- function(value, p, k) {
  B <- if (is.list(value)) value$B
  slots <- is.list(B) && is.integer(B$p) && length(B$p) == k + 1L && B$p[1] == 0L &&
    !anyNA(B$p) && all(diff(B$p) >= 0L) && is.integer(B$i) && is.double(B$x) &&
    length(B$i) == B$p[k + 1L] && length(B$x) == length(B$i) &&
    !anyNA(B$i) && all(B$i >= 0L & B$i < p)
  slots && is.double(value$t) && length(value$t) == k &&
    is.logical(value$failed) && length(value$failed) == k
}

release_workers <- function(run) {
  workers <- which(run$loaded & !run$broken)
  call_every_worker(run, "srl_worker_release", function(w) list(run$key), "release",
                    workers)
  run$loaded[workers] <- FALSE
  invisible(TRUE)
}

# The end of a call that did not finish.  After an error: waits for the
# answers still due and has the data dropped, so that the workers are in
# step again.  After an interrupt, or when that waiting is interrupted or
# fails: asks every worker that may hold the data to drop them once it has
# finished the blocks it holds, and does not wait.
end_call <- function(run, wait) {
  settled <- wait && tryCatch({
    drain_answers(run)
    release_workers(run)
    TRUE
  }, error = function(e) FALSE, interrupt = function(e) FALSE)
  if (!settled) abandon_call(run)
}

# Reads and drops the answers still due from the workers that can be read.
drain_answers <- function(run) {
  while (any(lengths(run$due) > 0L & !run$broken))
    tryCatch(next_reply(run), error = function(e) NULL)
}

abandon_call <- function(run) {
  for (w in which(run$loaded & !run$broken))
    tryCatch(send_call(run, w, "srl_worker_release", list(run$key), "release"),
             error = function(e) NULL)
}
