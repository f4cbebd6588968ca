# robust_graph() and its inference on a 'parallel' cluster, the calling side.
# The column solves are srL_B's own cluster route (srl_cluster.R), one call
# per fit; the path's refits and the tiles of the pair statistics are tasks
# handed out to the workers by the same machinery (keyed steps and answers,
# worker_step()), on data kept there once per call: the path's rows for the
# refits, the estimate's m x p pieces for the tiles.  What the outlier loop
# sums over the columns (the rows' distances, the Theta update, the residual
# norms) is computed on the caller from the coefficients gathered.  Every
# task's answer is a function of its block alone, and the answers are put
# together in block order, so the results are those of one process.

# A session on `cluster` (NULL: none) for the function `who`: the workers'
# prexa checked once; graph_cluster_close() drops what it kept on them.
graph_cluster_open <- function(cluster, who) {
  if (is.null(cluster)) return(NULL)
  run <- new_cluster_run(cluster, NA_integer_, who)
  tryCatch(check_worker_versions(run), interrupt = function(e) stop_interrupted_in(who))
  run
}

graph_cluster_close <- function(run) {
  if (!is.null(run)) tryCatch(release_workers(run), error = function(e) NULL)
  invisible()
}

stop_interrupted_in <- function(who) stop_arg(sprintf("%s: interrupted by the user", who))

# Keeps `value` under `name` on every worker for the session.
graph_cluster_keep <- function(run, name, value) {
  answers <- tryCatch(call_every_worker(run, "keep", name, value),
                      interrupt = function(e) stop_interrupted_in(run$who))
  for (w in seq_along(answers))
    if (!answers[[w]]$ok)
      stop_answered(sprintf("%s: %s could not keep the data: %s", run$who, run$names[w],
                            answers[[w]]$value))
  invisible(TRUE)
}

# Hands out the tasks `jobs` (lists with their `task` and its arguments)
# with clusterApplyLB and returns their values in the order of `jobs`.
graph_cluster_tasks <- function(run, jobs) {
  for (b in seq_along(jobs)) jobs[[b]]$block <- b
  step <- worker_step()
  answers <- tryCatch(on_cluster(run, function()
    parallel::clusterApplyLB(run$cluster, jobs, step, run$key)),
    interrupt = function(e) stop_interrupted_in(run$who))
  if (length(answers) != length(jobs)) stop_out_of_step(run)
  for (b in seq_along(jobs)) expect_answer(run, answers[[b]], b)
  failed <- Filter(function(a) !a$ok, answers)
  if (length(failed))
    stop_answered(sprintf("%s: %s, task %d of %d (%s) failed: %s", run$who,
                          worker_of_id(run, failed[[1]]$worker), failed[[1]]$what, length(jobs),
                          jobs[[failed[[1]]$what]]$task, failed[[1]]$value))
  lapply(answers, `[[`, "value")
}

# ---- the path's refits -------------------------------------------------------

# refit_rss() of B on the rows kept on the workers (as "Z"), in blocks of
# columns; `previous` as there.
refit_on_cluster <- function(run, B, threads, previous) {
  p <- ncol(B)
  blocks <- cluster_blocks(p, default_block_size(p, length(run$cluster)))
  jobs <- lapply(blocks, function(cols) list(
    task = "refit", cols = cols, threads = threads, B = column_slots(B, cols),
    previous = if (!is.null(previous))
      list(B = column_slots(previous$B, cols), rss = previous$rss[cols])))
  values <- graph_cluster_tasks(run, jobs)
  rss <- numeric(p)
  for (b in seq_along(blocks)) {
    if (!is.double(values[[b]]) || length(values[[b]]) != length(blocks[[b]]))
      stop_answered(sprintf("%s: a worker sent a malformed answer to the refits", run$who))
    rss[blocks[[b]]] <- values[[b]]
  }
  rss
}

# The compressed-column slots of the columns `cols` (consecutive) of B.
column_slots <- function(B, cols) {
  first <- B@p[[cols[[1]]]]
  last <- B@p[[cols[[length(cols)]] + 1L]]
  at <- seq_len(last - first) + first
  list(p = B@p[c(cols, cols[[length(cols)]] + 1L)] - first, i = B@i[at], x = B@x[at])
}

# The p x p matrix with the block's columns `cols` (their slots) and no
# entries elsewhere.
block_matrix <- function(slots, cols, p) {
  counts <- integer(p)
  counts[cols] <- diff(slots$p)
  dgc_from_slots(list(p = c(0L, cumsum(counts)), i = slots$i, x = slots$x), p,
                 "the refits' block")
}

# On a worker: the refits of the block's columns.  A refit depends on its
# column's support (and the previous level's sum where that support is the
# same) alone, so the columns left empty change nothing.
worker_refits <- function(Z, what) {
  p <- ncol(Z)
  previous <- if (!is.null(what$previous)) {
    rss <- numeric(p)
    rss[what$cols] <- what$previous$rss
    list(B = block_matrix(what$previous$B, what$cols, p), rss = rss)
  }
  refit_rss(Z, block_matrix(what$B, what$cols, p), what$threads, previous)[what$cols]
}

# ---- the tiles of the pair statistics ------------------------------------------

# fold_tiles() with the tiles in runs handed out to the workers, each run
# folded there (on the worker's forked team of `threads`), the runs' answers
# folded here in their order.
tiles_on_cluster <- function(parts, tiles, visit, merge, start, args) {
  run <- graph_cluster_open(parts$cluster, "the pair statistics")
  on.exit(graph_cluster_close(run))
  threads <- parts$worker_threads
  parts$cluster <- parts$worker_threads <- NULL
  graph_cluster_keep(run, "parts", parts)
  runs <- min(length(tiles), max(4L * length(run$cluster),
                                 ceiling(length(tiles) / (tiles_per_fork * max(1L, threads)))))
  groups <- if (runs > 1L) split(seq_along(tiles), cut(seq_along(tiles), runs, labels = FALSE)) else
    list(seq_along(tiles))
  jobs <- lapply(groups, function(ids) list(task = "tiles", ids = ids, visit = visit,
                                            merge = merge, start = start, args = args,
                                            threads = threads, tile = pair_tile_size()))
  answers <- graph_cluster_tasks(run, unname(jobs))
  Reduce(get(merge), answers[-1L], answers[[1L]])
}

# On a worker: the fold of its run of tiles (of the caller's size), on a
# team of `threads` forks.
worker_tiles <- function(parts, what) {
  old <- options(prexa.threads = what$threads, prexa.pair_tile = what$tile)
  on.exit(options(old))
  fold_tiles(parts, what$visit, what$merge, what$start, what$args, ids = what$ids)
}

# The cluster a fit's inference runs on: the one it was fitted on, while
# its connections are open (none once stopped); fit_parts() gives each
# worker the fit's threads (cluster_threads).
inference_cluster <- function(object) {
  cl <- object$cluster
  if (is.null(cl)) return(NULL)
  open <- vapply(cl, function(node) isTRUE(tryCatch(isOpen(node$con), error = function(e) FALSE)),
                 TRUE)
  if (all(open)) cl else NULL
}
