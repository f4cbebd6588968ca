# srL_B (coordinate descent) on one process against a local socket cluster.
#
#   Rscript bench/cluster.R [d values ...]      (default: 2000 4000)
#
# For n = 200 and each d, times srL_B on one process with all the cores as
# threads, and on local clusters of 2 and 4 workers whose threads add up to
# the cores (cores %/% workers each).  Prints the time of the first call on a
# new cluster (its workers load prexa then) and the median of three more, the
# speed-up of that median over one process, whether the result is identical
# to the one-process result, and the bytes shipped: the serialize() sizes of
# the messages sent to the workers (the data once per worker, two column
# numbers per block) and of the blocks that come back.  The time of starting
# the cluster is printed apart, and so is that of the preparation every
# worker makes once per call (on the on-demand route the workers take: no
# X'X).  Every cluster is run twice: as
# makePSOCKcluster makes it, and with its sockets set to TCP no-delay.
# Then times the answer to an interrupt (see interrupt_figures below).
# Environment: PREXA_BENCH_WORKERS="2 4" chooses the cluster sizes.
suppressMessages(library(prexa))

args <- commandArgs(trailingOnly = TRUE)
d_values <- if (length(args)) as.integer(args) else c(2000L, 4000L)
worker_counts <- as.integer(strsplit(Sys.getenv("PREXA_BENCH_WORKERS", "2 4"), " +")[[1]])
n <- 200L
cores <- parallel::detectCores()

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

# What one call sends and receives, measured as parallel does: serialize() of
# each message's arguments and of each block's answer.
traffic <- function(X, fit, workers, block_size, lambda, threads) {
  p <- ncol(X)
  blocks <- prexa:::cluster_blocks(p, block_size)
  load <- list("load", "srL_B-key", X, NULL, lambda, 0L, 0L, threads, Inf)
  sent <- workers * length(serialize(load, NULL)) +
    sum(vapply(seq_along(blocks), function(b)
      length(serialize(list(list(block = b, first = min(blocks[[b]]), last = max(blocks[[b]]),
                                 seeds = NULL), "srL_B-key"), NULL)), 0))
  received <- sum(vapply(blocks, function(cols)
    length(serialize(list(B = fit$B[, cols, drop = FALSE], failed = logical(length(cols)),
                          t = fit$t[cols]), NULL)), 0))
  c(sent = sent, received = received)
}

mb <- function(bytes) sprintf("%.1f MB", bytes / 1e6)

# A local socket cluster; with no_delay its sockets, at both ends, send small
# writes at once (TCP_NODELAY) instead of waiting for the acknowledgement of
# the previous one, which the other end may hold back for up to 40 ms.
make_cluster <- function(workers, no_delay) {
  if (!no_delay) return(parallel::makePSOCKcluster(workers))
  old <- options(socketOptions = "no-delay")
  on.exit(options(old))
  parallel::makePSOCKcluster(workers, rscript_args = c(
    "-e", shQuote("options(socketOptions = 'no-delay')")))
}

cat(sprintf("n = %d; %d cores detected; R %s, prexa %s\n\n", n, cores,
            getRversion(), packageVersion("prexa")))
cat(sprintf("%6s  %-12s %8s %6s %7s %7s %9s %9s  %-10s %10s %10s\n", "d", "run", "workers",
            "thr/w", "blocks", "first", "seconds", "speed-up", "identical", "sent", "received"))
for (d in d_values) {
  set.seed(d)
  X <- matrix(rnorm(n * d), n, d)
  X <- X + 0.5 * X[, c(2:d, 1)]     # some dependence between neighbours
  lambda <- 1.1 * qnorm(1 - 0.05 / (2 * d)) * sqrt(n)
  single_sec <- elapsed(single <- srL_B(X, NULL, lambda, solver = "cd", threads = cores))
  cat(sprintf("%6d  %-12s %8s %6d %7s %7s %9.2f %9.2f  %-10s %10s %10s\n", d, "one process",
              "-", cores, "-", "-", single_sec, 1, "-", "-", "-"))
  # what every worker computes once per call before its first block, on its
  # own threads
  prepare_sec <- elapsed(.Call("prexa_srl_prepare", X, NULL, lambda, 0L, 1L, 0,
                               PACKAGE = "prexa"))
  cat(sprintf("%6s  (a worker's preparation for the call takes %.2f s here on one thread)\n",
              "", prepare_sec))
  for (workers in worker_counts) for (no_delay in c(FALSE, TRUE)) {
    start_sec <- elapsed(cl <- make_cluster(workers, no_delay))
    parallel::clusterCall(cl, ".libPaths", .libPaths())
    threads <- max(1L, cores %/% workers)
    block_size <- prexa:::default_block_size(d, workers)
    on_cluster <- function() srL_B(X, NULL, lambda, solver = "cd", threads = threads,
                                   cluster = cl)
    first_sec <- elapsed(fit <- on_cluster())
    again <- list()
    sec <- median(vapply(1:3, function(k) elapsed(again[[k]] <<- on_cluster()), 0))
    parallel::stopCluster(cl)
    bytes <- traffic(X, fit, workers, block_size, lambda, threads)
    cat(sprintf("%6d  %-12s %8d %6d %7d %7.2f %9.2f %9.2f  %-10s %10s %10s\n", d,
                if (no_delay) "no-delay" else "cluster",
                workers, threads, length(prexa:::cluster_blocks(d, block_size)), first_sec,
                sec, single_sec / sec, all(vapply(c(list(fit), again), identical, NA, single)),
                mb(bytes[["sent"]]), mb(bytes[["received"]])))
    cat(sprintf("%6s  (starting the %d workers took %.2f s, not counted)\n", "",
                workers, start_sec))
  }
}

# ---------------------------------------------------------------------------
# An interrupt: seconds from SIGINT to the answer, on one process and on a
# cluster of 2 workers with blocks of 250 columns that take long (a small
# penalty, p > n), and how long the next cluster call (12 columns) then
# takes, and how it ends: the cluster is out of step, and that call finds
# out from the first stale answer, once the abandoned block has ended.  Each
# run is a child R process, interrupted 2 s after the call began.
interrupt_figures <- function(on_cluster) {
  dir <- tempfile("prexa-bench-int-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  file <- function(name) deparse(file.path(dir, name))
  script <- file.path(dir, "run.R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressMessages(library(prexa))",
    "set.seed(1); X <- matrix(rnorm(60 * 500), 60, 500)",
    if (on_cluster) c("cl <- parallel::makePSOCKcluster(2)",
                      "invisible(parallel::clusterCall(cl, '.libPaths', .libPaths()))"),
    sprintf("writeLines(as.character(Sys.getpid()), %s)", file("pid")),
    sprintf("r <- tryCatch(srL_B(X, lambda = 1, threads = %s), error = function(e) conditionMessage(e))",
            if (on_cluster) "1, cluster = cl, block_size = 250" else "2"),
    sprintf("answer <- as.numeric(Sys.time()) - as.numeric(readLines(%s))", file("sent")),
    if (on_cluster) c("t1 <- Sys.time()",
                      paste("next_r <- tryCatch({ srL_B(X[, 1:12], lambda = 1, cluster = cl);",
                            "'finished' }, error = function(e) conditionMessage(e))"),
                      "next_sec <- as.numeric(Sys.time() - t1, units = 'secs')")
    else c("next_sec <- NA", "next_r <- '-'"),
    sprintf("writeLines(as.character(c(answer, next_sec, r, next_r)), %s)", file("out"))), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  pid_file <- file.path(dir, "pid")
  out_file <- file.path(dir, "out")
  for (i in 1:600) if (!file.exists(pid_file)) Sys.sleep(0.1)
  Sys.sleep(2)
  writeLines(format(as.numeric(Sys.time()), digits = 15), file.path(dir, "sent"))
  tools::pskill(as.integer(readLines(pid_file)), tools::SIGINT)
  for (i in 1:3000) if (!file.exists(out_file)) Sys.sleep(0.1)
  if (!file.exists(out_file)) return(c(NA, NA, "no answer", "-"))
  readLines(out_file)
}

cat("\nInterrupts (n = 60, d = 500, lambda = 1; 2 workers, blocks of 250 columns)\n")
cat(sprintf("%-12s %11s %14s  %s\n", "run", "answer (s)", "next call (s)", "message; next call"))
for (on_cluster in c(FALSE, TRUE)) {
  f <- interrupt_figures(on_cluster)
  cat(sprintf("%-12s %11.2f %14s  %s; %s\n", if (on_cluster) "cluster" else "one process",
              as.numeric(f[1]), if (on_cluster) sprintf("%.2f", as.numeric(f[2])) else "-",
              f[3], f[4]))
}
