# srL_B on a 'parallel' cluster, the calling side: the columns are cut into
# blocks, handed out to the workers as they finish, solved there by the
# native column solver (srl_worker.R) and gathered into exactly the result of
# the single-process call.  Only parallel's exported calls are used.
#
# One call goes through these steps:
#   1. every worker, one at a time, is asked for its prexa version
#      (clusterCall; the function sent does not need prexa, so a worker
#      without it answers too), so that a worker that cannot be reached is
#      found before anything is sent to the others;
#   2. X, Theta and the penalty go to every worker (clusterCall); the worker
#      keeps them under a key of this call, with what its column solves
#      share, and drops the data of any earlier call;
#   3. the blocks, with the seeds of their columns' visiting orders, are
#      handed out by clusterApplyLB: one to every worker, and the next one to
#      whichever worker sends one back;
#   4. the workers drop the call's data (clusterCall).
#
# Every answer names the call's key and what it answers (the step, or the
# block), and a failure on a worker comes back as such an answer, never as
# an error.  Each of parallel's calls sends one message to a worker and reads
# one answer, so a call that is interrupted while it waits (ours, or one of
# parallel's own) leaves its answers unread, and every later call reads the
# answers of the one before: the cluster is out of step, and no exported
# call can bring it back.  An answer that is not of this call and step, or
# an error that parallel raises for a worker (ours never raise), therefore
# ends the call with an error that says so, and no result is built from it.
# A failed block does not put the cluster out of step (parallel reads every
# answer before it returns): the data are dropped and the error names the
# worker and the block.  An interrupt on this process is answered at once;
# the cluster may then be out of step, and the next srL_B call on it says so.

srl_on_cluster <- function(X, Theta, lambda, selector, random, threads,
                           cluster, block_size, sparse) {
  p <- ncol(X)
  # the arguments' values are checked natively, here rather than on a worker
  .Call("prexa_srl_check", X, Theta, lambda, selector, random, threads, PACKAGE = "prexa")
  run <- new_cluster_run(cluster, p)
  # block_size is checked by srL_B; NULL means the default
  if (is.null(block_size)) block_size <- default_block_size(p, length(cluster))
  blocks <- cluster_blocks(p, block_size)
  solved <- tryCatch({
    check_worker_versions(run)
    solve_on_workers(run, blocks, X, Theta, lambda, selector, random, threads)
  }, interrupt = function(e) stop_interrupted())
  gather_blocks(blocks, solved, p, sparse)
}

# Steps 2 to 4.  After a failure that every worker has answered (the cluster
# is in step) the data are dropped before the error is raised.
solve_on_workers <- function(run, blocks, X, Theta, lambda, selector, random, threads) {
  solved <- tryCatch({
    # the workers take the on-demand route (B has the Gram route's bits),
    # its store of panels the budget shared out among them: together they
    # hold what one process would, where each would otherwise form all of
    # X'X within the budget
    load_workers(run, X, Theta, lambda, selector, random, threads, 0,
                 gram_budget() / length(run$cluster))
    # the uniforms the single-process call would draw, in column order
    seeds <- if (selector == 0L && random %in% 1:2) stats::runif(run$p) else NULL
    solve_blocks(run, blocks, seeds)
  }, srl_answered_failure = function(e) {
    tryCatch(release_workers(run), error = function(r) NULL)
    stop(e)
  })
  release_workers(run)
  solved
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
# The state of one call (`who`: the function that names its errors): the cluster, the call's key, the workers' names and
# their hosts and process ids as they answer them (from step 1, to name the
# worker of a block).

new_cluster_run <- function(cluster, p, who = "srL_B") {
  check_cluster(cluster)
  run <- new.env(parent = emptyenv())
  run$who <- who
  run$cluster <- cluster
  run$p <- p
  run$key <- new_call_key()
  run$names <- vapply(seq_along(cluster), function(w) worker_name(cluster, w), "")
  run$ids <- rep(NA_character_, length(cluster))
  run
}

check_cluster <- function(cluster) {
  if (!inherits(cluster, "cluster") || length(cluster) < 1L)
    stop_arg("'cluster' must be NULL or a cluster of the 'parallel' package ",
             "(for example from parallel::makePSOCKcluster) with at least one worker")
  invisible(cluster)
}

call_counter <- new.env(parent = emptyenv())
call_counter$n <- 0

# A key that tells this call's data and answers from those of any other call
# sent to the same workers.  Not drawn from R's generator, which the call
# must not touch.
new_call_key <- function() {
  call_counter$n <- call_counter$n + 1
  sprintf("prexa-%d-%.0f-%s", Sys.getpid(), call_counter$n,
          format(Sys.time(), "%Y%m%d%H%M%OS6"))
}

# "worker w", with its host where the node records one.
worker_name <- function(cluster, w) {
  host <- tryCatch(cluster[[w]]$host, error = function(e) NULL)
  if (is.character(host) && length(host) == 1L)
    sprintf("worker %d (host %s)", w, host)
  else sprintf("worker %d", w)
}

# The worker that answers as `id`, by name.
worker_of_id <- function(run, id) {
  w <- match(id, run$ids)
  if (is.na(w)) sprintf("the worker of host and process %s", format(id)) else run$names[w]
}

# ---------------------------------------------------------------------------
# Calling the workers.

# Runs `call` (a function that makes one of parallel's calls on the cluster
# or on the workers `workers`) and returns its value.  What parallel raises
# becomes srL_B's error: a worker's error cannot be an answer of this call,
# so the cluster is out of step; any other error is a worker that cannot be
# reached.
on_cluster <- function(run, call, workers = NULL) {
  tryCatch(call(), error = function(e) {
    if (is_worker_error(e)) stop_out_of_step(run, workers)
    stop_unreachable(run, e, workers)
  })
}

# parallel's error for a worker that answered with an error (not translated).
is_worker_error <- function(e)
  grepl("^(one node produced an error|[0-9]+ nodes produced errors)", conditionMessage(e))

stop_out_of_step <- function(run, workers = NULL) {
  who <- if (length(workers) == 1L) run$names[workers] else "a worker"
  stop_arg(sprintf(paste0("%s: 'cluster' is out of step: %s answered for an earlier ",
                          "call that was interrupted (or lost a worker); stop it with ",
                          "parallel::stopCluster() and make a new cluster"), run$who, who))
}

# Names the first of `workers` (all when NULL) that cannot be reached, each
# asked for its process id alone.
stop_unreachable <- function(run, e, workers = NULL) {
  if (is.null(workers)) workers <- seq_along(run$cluster)
  lost <- Find(function(w) !reachable(run$cluster[w]), workers)
  who <- if (is.null(lost)) "the cluster" else run$names[lost]
  stop_arg(sprintf(paste0("%s: %s cannot be reached: %s (was the cluster stopped ",
                          "with parallel::stopCluster, or has the worker ended?)"),
                   run$who, who, trimws(conditionMessage(e))))
}

# Does the one worker of `node` answer?  Any answer counts, stale or not.
reachable <- function(node)
  tryCatch({
    parallel::clusterCall(node, Sys.getpid)
    TRUE
  }, error = is_worker_error)

# Stops unless `answer` is this call's answer to `what`; `worker` is the
# worker it came from, where known.
expect_answer <- function(run, answer, what, worker = NULL) {
  ours <- is.list(answer) && identical(answer$key, run$key) &&
    identical(answer$what, what) && is.logical(answer$ok) && length(answer$ok) == 1L
  if (!ours) stop_out_of_step(run, worker)
}

# An error after which every worker has answered: the cluster is in step.
stop_answered <- function(message)
  stop(structure(class = c("srl_answered_failure", "error", "condition"),
                 list(message = message, call = NULL)))

# ---------------------------------------------------------------------------
# The steps of a call.

check_worker_versions <- function(run) {
  wanted <- as.character(utils::packageVersion("prexa"))
  step <- worker_step()
  for (w in seq_along(run$cluster)) {
    answer <- on_cluster(run, function()
      parallel::clusterCall(run$cluster[w], step, "probe", run$key), w)[[1]]
    expect_answer(run, answer, "probe", w)
    run$ids[w] <- answer$worker
    name <- sprintf("%s (pid %s)", run$names[w], answer$value$pid)
    version <- answer$value$version
    if (is.na(version))
      stop_arg(sprintf("%s: %s has no prexa installed; every worker needs prexa %s",
                       run$who, name, wanted))
    if (version != wanted)
      stop_arg(sprintf("%s: %s has prexa %s, this session %s; every worker needs the same version",
                       run$who, name, version, wanted))
  }
}

# Sends the same step to every worker and returns their answers, by worker,
# each checked to be this call's.
call_every_worker <- function(run, what, ...) {
  step <- worker_step()
  answers <- on_cluster(run, function()
    parallel::clusterCall(run$cluster, step, what, run$key, ...))
  for (w in seq_along(answers)) expect_answer(run, answers[[w]], what, w)
  answers
}

load_workers <- function(run, X, Theta, lambda, selector, random, threads, budget, store) {
  answers <- call_every_worker(run, "load", X, Theta, lambda, selector, random, threads,
                               budget, store)
  for (w in seq_along(answers))
    if (!answers[[w]]$ok)
      stop_answered(sprintf("%s: %s could not take the data: %s", run$who, run$names[w],
                            answers[[w]]$value))
}

# Hands the blocks out with clusterApplyLB and returns their answers' values,
# in block order.  A failed block ends the call, named by the first block
# that failed of itself (not for its call's data having been dropped).
solve_blocks <- function(run, blocks, seeds) {
  jobs <- lapply(seq_along(blocks), function(b) {
    cols <- blocks[[b]]
    list(block = b, first = cols[1], last = cols[length(cols)],
         seeds = if (!is.null(seeds)) seeds[cols])
  })
  step <- worker_step()
  answers <- on_cluster(run, function()
    parallel::clusterApplyLB(run$cluster, jobs, step, run$key))
  if (length(answers) != length(blocks)) stop_out_of_step(run)
  for (b in seq_along(blocks)) expect_answer(run, answers[[b]], b)
  failed <- Filter(function(a) !a$ok, answers)
  if (length(failed)) {
    first <- Find(function(a) !identical(a$value, data_gone), failed)
    if (is.null(first)) first <- failed[[1]]
    stop_answered(sprintf("%s: %s failed: %s", run$who, where_block(run, first, blocks),
                          first$value))
  }
  for (a in answers)
    if (!well_formed_block(a$value, run$p, length(blocks[[a$what]])))
      stop_answered(sprintf("%s: %s sent a malformed answer", run$who,
                           where_block(run, a, blocks)))
  lapply(answers, `[[`, "value")
}

# "worker w, block b (columns i to j)" for the answer of block b.
where_block <- function(run, answer, blocks) {
  cols <- range(blocks[[answer$what]])
  sprintf("%s, block %d (columns %d to %d)", worker_of_id(run, answer$worker), answer$what,
          cols[1], cols[2])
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

# A worker that fails to drop the data keeps them only until the next call
# loads its own, so a failed answer here is not an error.
release_workers <- function(run) {
  call_every_worker(run, "release")
  invisible(TRUE)
}
