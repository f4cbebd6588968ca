# Time and peak memory of srL_B and robust_graph() on many variables, beside
# the neighbourhood selection of 'huge' (its mb path) and huge.tiger.
#
#   Rscript bench/scale.R [max_d] [time_cap_seconds] [peer_time_cap_seconds]
#
# n = 300 rows, columns with neighbour dependence (X_j = W_j + 0.5 W_{j+1},
# circularly), d = 2000, 4000, 8000, 20,000 and 50,000 up to max_d (default
# 50000; `Rscript bench/scale.R 4000` is a quick run).  Every run is its own
# child process under /usr/bin/time -v, which gives its peak resident memory
# (the child's VmHWM where /usr/bin/time is missing), with the time cap
# (default 600 s) enforced by timeout.  A run whose dense p x p matrices would
# not fit in the memory available is skipped with a message.  Then:
# robust_graph() at p = 200 on one thread against huge's mb path (their F1
# scores, then their times: 15 calls of each in turn in one process, the
# medians), and both routes of srL_B forced at d = 8000 (15 calls of each in
# turn, the medians) when the installed prexa can force them.
# With PREXA_BENCH_MODE=genome only the genome-scale table is run: the
# same calls at d = 20,000, 50,000 and 100,000 (PREXA_BENCH_GENOME_D) in one
# process on PREXA_BENCH_THREADS threads, and on a local socket cluster of
# PREXA_BENCH_WORKERS workers (default 3) of PREXA_BENCH_WORKER_THREADS
# threads each (default 5), robust_graph(cluster = ): per phase its seconds
# and the largest resident set of any one process of the caller and of each
# worker (each with its forks), sampled every 0.2 s, with every process's
# own peak (VmHWM) over the run, whether both routes give the same edge set
# and precision matrix, and huge's mb path at the smallest d.
# PREXA_BENCH_GENOME_ROUTES ("one,cluster") may leave either route out.
# With PREXA_BENCH_MODE=inference only the inference table is run: per d,
# robust_graph(), graph_edges(fit, fdr = 0.1, type = "list") and
# precision(fit) in one child, each phase's seconds and the peak PSS of the
# child's process tree in it (the pair statistics fork workers, which a
# single process's peak would leave out), beside the same calls on the build
# in PREXA_BENCH_BASELIB (the package before the tiled statistics) up to
# PREXA_BENCH_BASE_MAX (default 8000; its dense p x p matrices took 23.9 GB
# at d = 20,000).  The default mode runs every table.  PREXA_BENCH_MIN_D
# leaves out the sizes below it.
# Environment: PREXA_BENCH_THREADS (default 15), PREXA_BENCH_PEERLIB (the
# library for 'huge', default a temporary one),
# PREXA_BENCH_TIGER_MAX (the largest d for huge.tiger, default 2000: it took
# 211 s there on 15 threads).
# Accuracy: the F1 score of each graph (OR rule for robust_graph's selected
# level; huge's path at its best level, an oracle choice) against the pairs
# of neighbours, the dependence the data are built from.

args <- commandArgs(trailingOnly = TRUE)
max_d <- if (length(args) >= 1L) as.numeric(args[[1]]) else 50000
time_cap <- if (length(args) >= 2L) as.numeric(args[[2]]) else 600
# the peers' own cap (default the same): huge's path at d = 20,000 runs
# past ten minutes, where prexa's runs at d = 50,000 need more
peer_cap <- if (length(args) >= 3L) as.numeric(args[[3]]) else time_cap
threads <- as.integer(Sys.getenv("PREXA_BENCH_THREADS", "15"))
tiger_max <- as.numeric(Sys.getenv("PREXA_BENCH_TIGER_MAX", "2000"))
mode <- Sys.getenv("PREXA_BENCH_MODE", "all")
base_lib <- Sys.getenv("PREXA_BENCH_BASELIB", "")
base_max <- as.numeric(Sys.getenv("PREXA_BENCH_BASE_MAX", "8000"))
n <- 300L
sizes <- c(2000, 4000, 8000, 20000, 50000)
sizes <- sizes[sizes <= max_d & sizes >= as.numeric(Sys.getenv("PREXA_BENCH_MIN_D", "0"))]
prexa_lib <- dirname(find.package("prexa"))

here <- grep("^--file=", commandArgs(FALSE), value = TRUE)
source(file.path(if (length(here)) dirname(sub("^--file=", "", here[[1]])) else "bench", "peers.R"))
have_huge <- use_peers("huge")
peer_lib <- peer_library()

# ---- the child processes ---------------------------------------------------
# Each child builds the data from the seed, runs one task, prints one line
# "RESULT seconds edges f1 extra" and its VmHWM.
child_code <- '
args <- commandArgs(trailingOnly = TRUE)
task <- args[[1]]; p <- as.integer(args[[2]]); n <- as.integer(args[[3]])
threads <- as.integer(args[[4]]); repeats <- as.integer(args[[5]])
.libPaths(c(args[[6]], args[[7]], .libPaths()))
set.seed(p)
W <- matrix(rnorm(n * p), n, p)
X <- W + 0.5 * W[, c(2:p, 1)]
rm(W)
neighbours <- function(pairs) {
  gap <- abs(pairs[, 1] - pairs[, 2])
  gap == 1 | gap == p - 1
}
f1 <- function(pairs) {
  tp <- sum(neighbours(pairs))
  if (!tp) return(0)
  2 * tp / (nrow(pairs) + p)
}
# pairs (upper triangle) of a symmetric adjacency, dense or sparse
pairs_of <- function(A) {
  A <- methods::as(A, "TsparseMatrix")
  keep <- A@i < A@j & A@x != 0
  cbind(A@i[keep] + 1L, A@j[keep] + 1L)
}
run <- function() switch(task,
  srl = {
    library(prexa)
    fit <- srL_B(X, NULL, 1.1 * qnorm(1 - 0.05 / (2 * p)) * sqrt(n), threads = threads,
                 sparse = TRUE)
    list(edges = (Matrix::nnzero(fit$B) - p), f1 = NA)
  },
  rg = {
    library(prexa)
    fit <- robust_graph(X, threads = threads, progress = FALSE)
    e <- graph_edges(fit, "or", type = "list")
    pairs <- cbind(as.integer(e$from), as.integer(e$to))  # X has no column names
    list(edges = nrow(e), f1 = f1(pairs))
  },
  infer = , infer_cluster = {
    library(prexa)
    options(prexa.threads = threads)  # the team of the pair statistics
    # on a local socket cluster of PREXA_BENCH_WORKERS workers, `threads`
    # each; their process ids go to the file the sampler reads
    cl <- NULL
    if (task == "infer_cluster") {
      cl <- parallel::makePSOCKcluster(as.integer(Sys.getenv("PREXA_BENCH_WORKERS", "3")))
      parallel::clusterCall(cl, ".libPaths", .libPaths())
      pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
      writeLines(as.character(pids), Sys.getenv("PREXA_BENCH_PIDFILE"))
    }
    # the fit, the false-discovery edge set and the refitted precision matrix
    # in turn, each phase stamped on the clock the memory sampler reads
    stamp <- function(name, t0) cat(sprintf("PHASE %s %.3f %.3f\\n", name, t0,
                                            as.numeric(Sys.time())))
    t0 <- as.numeric(Sys.time())
    # (a build without the cluster route is called without the argument)
    fit <- if (is.null(cl)) robust_graph(X, threads = threads, progress = FALSE) else
      robust_graph(X, threads = threads, progress = FALSE, cluster = cl)
    stamp("fit", t0)
    t0 <- as.numeric(Sys.time())
    e <- graph_edges(fit, fdr = 0.1, type = "list")
    stamp("fdr", t0)
    t0 <- as.numeric(Sys.time())
    # a graph whose biconnected parts are too large for the dense refit is
    # reported, and the other phases kept
    Omega <- tryCatch(precision(fit), error = function(e) {
      cat(sprintf("PRECISION_FAILED %s\\n", conditionMessage(e)))
      NULL
    })
    stamp("precision", t0)
    if (!is.null(cl)) {
      # each worker\'s own peak resident memory
      hwm <- unlist(parallel::clusterCall(cl, function() as.numeric(gsub("[^0-9]", "",
        grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)))))
      cat(sprintf("WORKERS %s\\n", paste(hwm, collapse = " ")))
      parallel::stopCluster(cl)
    }
    pairs <- cbind(as.integer(e$from), as.integer(e$to))
    # a checksum of the edge set and of the precision matrix, to compare routes
    cat(sprintf("CHECK %.17g %.17g\\n", sum(as.numeric(pairs[, 1]) * p + pairs[, 2]),
                if (is.null(Omega)) NA else sum(abs(methods::as(Omega, "CsparseMatrix")@x))))
    list(edges = nrow(e), f1 = f1(pairs))
  },
  mb = , tiger = {
    suppressMessages(library(huge))
    fit <- if (task == "mb") huge(X, method = "mb", verbose = FALSE) else
      huge.tiger(X, verbose = FALSE)
    scores <- vapply(fit$path, function(A) f1(pairs_of(A)), 0)
    best <- which.max(scores)
    list(edges = sum(fit$path[[best]] != 0) / 2, f1 = scores[[best]])
  },
  route = {
    library(prexa)
    lambda <- 1.1 * qnorm(1 - 0.05 / (2 * p)) * sqrt(n)
    # fifteen calls of each route in turn, after one of each (a call takes
    # a fraction of a second, and its time varies by half from call to
    # call); the medians
    solve <- function(budget) {
      options(prexa.gram_budget = budget)
      t0 <- proc.time()[["elapsed"]]
      fit <- srL_B(X, NULL, lambda, threads = threads, sparse = TRUE)
      list(B = fit$B, seconds = proc.time()[["elapsed"]] - t0)
    }
    invisible(solve(Inf)); invisible(solve(0))
    runs <- lapply(1:15, function(r) list(gram = solve(Inf), large = solve(0)))
    seconds <- function(route) stats::median(vapply(runs, function(r) r[[route]]$seconds, 0))
    cat(sprintf("ROUTES %.6g %.6g %.3g\\n", seconds("gram") / p, seconds("large") / p,
                max(vapply(runs, function(r) max(abs(r$gram$B - r$large$B)), 0))))
    list(edges = NA, f1 = NA)
  })
# robust_graph and huge\'s mb path at p = 200 on one thread, in turn in this
# one process: a call takes under a tenth of a second, and separate
# processes land on cores whose speed differs by up to a half on a shared
# machine.  Two calls of each to warm up, then the median of 15 each.
small <- function() {
  library(prexa)
  suppressMessages(library(huge))
  calls <- list(rg = function() {
    fit <- robust_graph(X, threads = 1L, progress = FALSE)
    graph_edges(fit, "or", type = "list")
  }, mb = function() huge(X, method = "mb", verbose = FALSE))
  seconds <- function(f) {
    t0 <- proc.time()[["elapsed"]]
    f()
    proc.time()[["elapsed"]] - t0
  }
  for (r in 1:2) for (f in calls) f()
  times <- replicate(15L, vapply(calls, seconds, 0))
  cat(sprintf("SMALL %.6g %.6g\n", stats::median(times["rg", ]), stats::median(times["mb", ])))
  list(edges = NA, f1 = NA)
}
times <- numeric(repeats)
for (r in seq_len(repeats)) {
  t0 <- proc.time()[["elapsed"]]
  out <- if (task == "small") small() else run()
  times[r] <- proc.time()[["elapsed"]] - t0
}
hwm <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
cat(sprintf("RESULT %.4f %s %s\\n", stats::median(times), format(out$edges), format(out$f1)))
cat(sprintf("HWM %s\\n", gsub("[^0-9]", "", hwm)))
'
child_file <- tempfile("scale-child-", fileext = ".R")
writeLines(child_code, child_file)
gnu_time <- file.exists("/usr/bin/time")
rscript <- file.path(R.home("bin"), "Rscript")

# The proportional set size (PSS) of a process tree, sampled every 0.1 s
# while a command runs: the memory of the forked workers of the pair
# statistics is counted once with what they share with their parent.  Lines
# "epoch-seconds kB" go to the log.
sampler_file <- tempfile("scale-sampler-", fileext = ".sh")
writeLines(c(
  'log=$1; shift',
  '"$@" &',
  'pid=$!',
  'tree() { echo $1; for c in $(pgrep -P $1); do tree $c; done; }',
  'while kill -0 $pid 2>/dev/null; do',
  '  kb=0',
  '  for q in $(tree $pid); do',
  '    v=$(awk \'/^Pss:/{print $2}\' /proc/$q/smaps_rollup 2>/dev/null)',
  '    kb=$((kb + ${v:-0}))',
  '  done',
  '  echo "$(date +%s.%N) $kb" >> "$log"',
  '  sleep 0.1',
  'done',
  'wait $pid'), sampler_file)

# The genome table's sampler: every 0.2 s, the largest resident set (RSS)
# of any one process of the child's tree (the caller and its forks), the
# largest of each cluster worker's tree (their process ids, one a line, in
# the file the child writes), and the PSS of them all (what they take of
# the machine, shared pages counted once).  Lines "epoch-seconds caller-kB
# total-kB worker-kB ...".
process_sampler_file <- tempfile("scale-process-sampler-", fileext = ".sh")
writeLines(c(
  'log=$1; pidfile=$2; shift 2',
  '"$@" &',
  'pid=$!',
  'tree() { echo $1; for c in $(pgrep -P $1); do tree $c; done; }',
  '# the largest RSS and the summed PSS (kB) of a process tree',
  'usage() { for q in $(tree $1); do',
  '    awk \'/^Rss:/{r=$2} /^Pss:/{p=$2} END{print r+0, p+0}\' /proc/$q/smaps_rollup 2>/dev/null',
  '  done | awk \'{if ($1 > m) m = $1; s += $2} END{print m+0, s+0}\'; }',
  'while kill -0 $pid 2>/dev/null; do',
  '  read m total <<< "$(usage $pid)"',
  '  workers=""',
  '  if [ -s "$pidfile" ]; then for w in $(cat "$pidfile"); do',
  '    read wm ws <<< "$(usage $w)"; total=$((total + ws)); workers="$workers $wm"',
  '  done; fi',
  '  echo "$(date +%s.%N) $m $total$workers" >> "$log"',
  '  sleep 0.2',
  'done',
  'wait $pid'), process_sampler_file)

# One task in a child: seconds, peak memory in GB, edges, F1 and the lines it
# printed; NA when it failed or ran past the time cap.  With `sample`, the
# child runs under the PSS sampler, and `tree_gb` holds the peak of its
# process tree per phase it printed (PHASE name start end).
run_child <- function(task, p, threads, repeats = 1L, lib = prexa_lib, sample = FALSE) {
  cmd <- c(if (gnu_time) c("/usr/bin/time", "-v"), rscript, "--vanilla", child_file, task, p, n,
           threads, repeats, peer_lib, lib)
  cap <- if (task %in% c("mb", "tiger")) peer_cap else time_cap
  log <- tempfile("scale-pss-")
  cmd <- c(cap, cmd)
  out <- suppressWarnings(if (sample) system2("bash", c(sampler_file, log, "timeout", cmd),
                                              stdout = TRUE, stderr = TRUE) else
    system2("timeout", cmd, stdout = TRUE, stderr = TRUE))
  result <- grep("^RESULT", out, value = TRUE)
  if (!length(result)) {
    status <- attr(out, "status")
    message(sprintf("  %s at d = %d: %s", task, p, if (identical(status, 124L))
      sprintf("stopped at the time cap of %g s", cap) else
        paste("failed:", paste(utils::tail(grep("RESULT|HWM|^\t", out, invert = TRUE, value = TRUE), 3),
                               collapse = " | "))))
    return(list(seconds = NA, gb = NA, edges = NA, f1 = NA, lines = out))
  }
  fields <- strsplit(result, " ")[[1]]
  kb <- if (gnu_time) as.numeric(sub(".*: *", "", grep("Maximum resident set size", out,
                                                         value = TRUE))) else
    as.numeric(sub("^HWM ", "", grep("^HWM", out, value = TRUE)))
  list(seconds = as.numeric(fields[[2]]), gb = kb / 2^20, edges = suppressWarnings(as.numeric(fields[[3]])),
       f1 = suppressWarnings(as.numeric(fields[[4]])), lines = out,
       phases = if (sample) phase_peaks(out, log))
}

# Seconds and the peak PSS of the process tree (GB) of each phase a child
# printed.
phase_peaks <- function(out, log) {
  lines <- grep("^PHASE", out, value = TRUE)
  if (!length(lines) || !file.exists(log)) return(NULL)
  samples <- utils::read.table(log, col.names = c("time", "kb"))
  do.call(rbind, lapply(strsplit(lines, " "), function(f) {
    from <- as.numeric(f[[3]])
    to <- as.numeric(f[[4]])
    inside <- samples$kb[samples$time >= from & samples$time <= to]
    data.frame(phase = f[[2]], seconds = to - from,
               tree_gb = if (length(inside)) max(inside) / 2^20 else NA_real_)
  }))
}

available_gb <- function() {
  line <- grep("^MemAvailable", readLines("/proc/meminfo"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 2^20
}

# Rough peak of each task in GB (the memory guard, not a measurement):
# prexa's X'X within its default budget of 4 GiB, else that budget's store
# of panels and the threads' caches, with copies of the data; huge's dense
# p x p covariance and path work, tiger's as well.
estimate_gb <- function(task, p) {
  square <- 8 * p^2 / 2^30
  data <- 12 * 8 * n * p / 2^30
  products <- if (square <= 4) square else 4 + threads * 1024 * p / 2^30
  switch(task, srl = , rg = products + data, mb = 3 * square, tiger = 3 * square,
         # the fit, the pieces of the pair statistics and the workers' tiles;
         # the build before them: its dense p x p matrices (23.9 GB at
         # d = 20,000)
         infer = products + data + 1, infer_base = max(products + data, 8 * square))
}

fits_in_memory <- function(task, p) {
  need <- estimate_gb(task, p)
  if (task == "infer_base" && p > base_max) {
    message(sprintf("  the baseline's inference at d = %d skipped: above PREXA_BENCH_BASE_MAX = %g",
                    p, base_max))
    return(FALSE)
  }
  ok <- need < 0.6 * available_gb()
  if (!ok) message(sprintf("  %s at d = %d skipped: about %.1f GB needed, %.1f GB available",
                           task, p, need, available_gb()))
  ok
}

fmt <- function(x, digits = 2) if (is.na(x)) "-" else formatC(x, format = "f", digits = digits)

cat(sprintf("n = %d, %d threads, time cap %g s (peers %g s); prexa %s; huge %s\n\n", n, threads,
            time_cap, peer_cap,
            utils::packageVersion("prexa"),
            if (have_huge) as.character(utils::packageVersion("huge")) else "not available"))
# ---- fit, false-discovery edge set and precision matrix ----------------------
# Each phase of the infer task: seconds and the peak PSS of the process tree
# (GB), then the fit's peak resident memory (GNU time) and the edges' F1.
infer_row <- function(p, label, r) {
  ph <- r$phases
  get <- function(name, what) if (is.null(ph) || !any(ph$phase == name)) NA else
    ph[ph$phase == name, what][[1]]
  cat(sprintf("%7d  %-8s %8s %8s | %8s %8s | %8s %8s | %8s %8s %6s\n", p, label,
              fmt(get("fit", "seconds")), fmt(get("fit", "tree_gb")),
              fmt(get("fdr", "seconds")), fmt(get("fdr", "tree_gb")),
              fmt(get("precision", "seconds")), fmt(get("precision", "tree_gb")),
              fmt(r$gb), fmt(r$edges, 0), fmt(r$f1)))
}
if (mode == "inference") {
  cat(paste("robust_graph(X), graph_edges(fit, fdr = 0.1, type = \"list\"), precision(fit):",
            "seconds and peak GB (PSS of the process tree) of each\n"))
  cat(sprintf("%7s  %-8s %8s %8s | %8s %8s | %8s %8s | %8s %8s %6s\n", "d", "build", "fit s",
              "fit GB", "fdr s", "fdr GB", "prec s", "prec GB", "RSS GB", "edges", "F1"))
  for (p in sizes) {
    r <- if (fits_in_memory("infer", p)) run_child("infer", p, threads, sample = TRUE) else
      list(gb = NA, edges = NA, f1 = NA)
    infer_row(p, "prexa", r)
    if (nzchar(base_lib)) {
      b <- if (fits_in_memory("infer_base", p))
        run_child("infer", p, threads, lib = base_lib, sample = TRUE) else
          list(gb = NA, edges = NA, f1 = NA)
      infer_row(p, "baseline", b)
      if (!is.null(r$phases) && !is.null(b$phases)) {
        ratio <- function(name) {
          x <- r$phases[r$phases$phase == name, ]
          y <- b$phases[b$phases$phase == name, ]
          sprintf("%s time %s, memory %s", name, fmt(x$seconds / y$seconds),
                  fmt(x$tree_gb / y$tree_gb))
        }
        cat(sprintf("%7d  prexa / baseline: %s\n", p,
                    paste(vapply(c("fdr", "precision"), ratio, ""), collapse = "; ")))
      }
    }
  }
  quit(save = "no")
}

# ---- genome scale: one process and a local cluster --------------------------
# The infer task in one process (`threads` threads) and on a local socket
# cluster of PREXA_BENCH_WORKERS workers (default 3) with `threads` each
# (PREXA_BENCH_WORKER_THREADS, default 5), at PREXA_BENCH_GENOME_D (default
# 20000, 50000, 100000): per phase its seconds, the largest resident set
# of any one process of the caller (with its forks) and of each worker
# (with its forks), and the PSS of them all.
run_genome <- function(task, p, threads) {
  log <- tempfile("scale-genome-")
  pidfile <- tempfile("scale-pids-")
  cmd <- c(time_cap, if (gnu_time) c("/usr/bin/time", "-v"), rscript, "--vanilla", child_file,
           task, p, n, threads, 1L, peer_lib, prexa_lib)
  Sys.setenv(PREXA_BENCH_PIDFILE = pidfile)
  out <- suppressWarnings(system2("bash", c(process_sampler_file, log, pidfile, "timeout", cmd),
                                  stdout = TRUE, stderr = TRUE))
  if (!length(grep("^RESULT", out))) {
    status <- attr(out, "status")
    why <- grep("Error|error|Killed|Command terminated", out, value = TRUE)
    message(sprintf("  %s at d = %d failed: %s", task, p, if (identical(status, 124L))
      sprintf("stopped at the time cap of %g s", time_cap) else
        paste(utils::tail(if (length(why)) why else out, 3), collapse = " | ")))
    return(NULL)
  }
  width <- max(utils::count.fields(log))
  samples <- as.matrix(utils::read.table(log, fill = TRUE, col.names = paste0("V", seq_len(width))))
  field <- function(tag) strsplit(grep(paste0("^", tag), out, value = TRUE), " ")[[1]][-1]
  caller_hwm <- as.numeric(sub(".*: *", "", grep("Maximum resident set size", out, value = TRUE)))
  worker_hwm <- if (length(grep("^WORKERS", out))) as.numeric(field("WORKERS")) else numeric(0)
  phases <- do.call(rbind, lapply(strsplit(grep("^PHASE", out, value = TRUE), " "), function(f) {
    inside <- samples[samples[, 1] >= as.numeric(f[[3]]) & samples[, 1] <= as.numeric(f[[4]]), ,
                      drop = FALSE]
    peak <- function(k) if (nrow(inside) && ncol(inside) >= k) max(inside[, k], na.rm = TRUE) / 2^20
      else NA_real_
    data.frame(phase = f[[2]], seconds = as.numeric(f[[4]]) - as.numeric(f[[3]]),
               caller = peak(2), total = peak(3),
               workers = I(list(vapply(seq_along(worker_hwm), function(w) peak(3 + w), 0))))
  }))
  result <- as.numeric(field("RESULT"))
  list(phases = phases, caller_hwm = caller_hwm / 2^20, worker_hwm = worker_hwm / 2^20,
       edges = result[[2]], f1 = result[[3]], check = field("CHECK"))
}

genome_row <- function(p, label, r) {
  for (k in seq_len(nrow(r$phases))) {
    ph <- r$phases[k, ]
    w <- ph$workers[[1]]
    cat(sprintf("%7d  %-14s %-9s %8s %9s %-17s %9s\n", p, label, ph$phase, fmt(ph$seconds),
                fmt(ph$caller), if (length(w)) paste(vapply(w, fmt, ""), collapse = " ") else "-",
                fmt(ph$total)))
  }
  cat(sprintf("%7d  %-14s %-9s %8s %9s %-17s %9s   edges %s, F1 %s\n", p, label, "all",
              fmt(sum(r$phases$seconds)), fmt(r$caller_hwm),
              if (length(r$worker_hwm)) paste(vapply(r$worker_hwm, fmt, ""), collapse = " ") else "-",
              "", fmt(r$edges, 0), fmt(r$f1)))
}

if (mode == "genome") {
  genome_d <- as.numeric(strsplit(Sys.getenv("PREXA_BENCH_GENOME_D", "20000,50000,100000"),
                                  ",")[[1]])
  workers <- as.integer(Sys.getenv("PREXA_BENCH_WORKERS", "3"))
  worker_threads <- as.integer(Sys.getenv("PREXA_BENCH_WORKER_THREADS", "5"))
  Sys.setenv(PREXA_BENCH_WORKERS = workers)
  cat(paste("robust_graph(X), graph_edges(fit, fdr = 0.1, type = \"list\"), precision(fit):",
            "seconds and peak GB per phase: the largest resident set of one process of the",
            "caller (with its forks) and of each worker, and the PSS of all; \"all\": the total",
            "time and each process's own peak (VmHWM)\n"))
  cat(sprintf("%7s  %-14s %-9s %8s %9s %-17s %9s\n", "d", "route", "phase", "seconds",
              "caller GB", "workers GB", "all PSS GB"))
  routes <- strsplit(Sys.getenv("PREXA_BENCH_GENOME_ROUTES", "one,cluster"), ",")[[1]]
  for (p in genome_d) {
    one <- if ("one" %in% routes) run_genome("infer", p, threads)
    if (!is.null(one)) genome_row(p, sprintf("1 x %d", threads), one)
    spread <- if ("cluster" %in% routes) run_genome("infer_cluster", p, worker_threads)
    if (!is.null(spread)) genome_row(p, sprintf("%d x %d", workers, worker_threads), spread)
    if (!is.null(one) && !is.null(spread))
      cat(sprintf("%7d  same FDR edge set and precision matrix on both routes: %s\n", p,
                  if (identical(one$check, spread$check)) "yes" else "NO"))
  }
  if (have_huge && fits_in_memory("mb", min(genome_d))) {
    p <- min(genome_d)
    r <- run_child("mb", p, threads)
    cat(sprintf("%7d  huge mb path (%d threads): %s\n", p, threads, if (is.na(r$seconds))
      sprintf("past the cap of %g s", peer_cap) else
        sprintf("%s s, %s GB, F1 %s", fmt(r$seconds), fmt(r$gb), fmt(r$f1))))
  }
  quit(save = "no")
}

tasks <- c(srl = "srL_B(sparse = TRUE)", rg = "robust_graph", mb = "huge mb path",
           tiger = "huge.tiger")
if (!have_huge) tasks <- tasks[c("srl", "rg")]
results <- list()
cat(sprintf("%7s  %-22s %9s %8s %8s %6s\n", "d", "routine", "seconds", "peak GB", "edges", "F1"))
for (p in sizes) {
  for (task in names(tasks)) {
    skip <- task == "tiger" && p > tiger_max
    if (skip) message(sprintf("  huge.tiger at d = %d skipped: above PREXA_BENCH_TIGER_MAX = %g",
                              p, tiger_max))
    r <- if (!skip && fits_in_memory(task, p)) run_child(task, p, threads) else
      list(seconds = NA, gb = NA, edges = NA, f1 = NA)
    results[[paste(task, p)]] <- r
    cat(sprintf("%7d  %-22s %9s %8s %8s %6s\n", p, tasks[[task]], fmt(r$seconds), fmt(r$gb),
                fmt(r$edges, 0), fmt(r$f1)))
  }
  if (have_huge) {
    rg <- results[[paste("rg", p)]]
    mb <- results[[paste("mb", p)]]
    cat(sprintf("%7d  robust_graph / huge mb: time %s, peak memory %s\n", p,
                fmt(rg$seconds / mb$seconds), fmt(rg$gb / mb$gb)))
  }
}

cat("\np = 200, n = 300, one thread\n")
small_rg <- run_child("rg", 200, 1L)
cat(sprintf("  robust_graph  F1 %s\n", fmt(small_rg$f1)))
if (have_huge) {
  small_mb <- run_child("mb", 200, 1L)
  cat(sprintf("  huge mb path  F1 %s (best level)\n", fmt(small_mb$f1)))
  both <- run_child("small", 200, 1L)
  line <- grep("^SMALL", both$lines, value = TRUE)
  if (length(line)) {
    v <- as.numeric(strsplit(line, " ")[[1]][-1])
    cat(sprintf(paste("  in turn in one process, median of 15 calls each: robust_graph %.3f s,",
                      "huge mb path %.3f s, ratio %.2f\n"), v[1], v[2], v[1] / v[2]))
  }
}

# Both routes of srL_B at d = 8000: forced through the option that sets the
# memory budget of the Gram route, where the installed prexa has one.
cat("\nsrL_B routes at d = 8000\n")
forcing <- local({
  ns <- asNamespace("prexa")
  code <- unlist(lapply(ls(ns), function(f) if (is.function(ns[[f]])) deparse(ns[[f]])))
  any(grepl("prexa.gram_budget", code, fixed = TRUE))
})
if (!forcing) {
  cat("  not available: this prexa has no option prexa.gram_budget to force a route\n")
} else if (fits_in_memory("srl", 8000)) {
  r <- run_child("route", 8000, threads)
  line <- grep("^ROUTES", r$lines, value = TRUE)
  if (length(line)) {
    v <- as.numeric(strsplit(line, " ")[[1]][-1])
    cat(sprintf("  Gram route %.3g ms per column, large-p route %.3g ms per column (ratio %.2f);",
                1e3 * v[1], 1e3 * v[2], v[2] / v[1]))
    cat(sprintf(" largest difference of their B %.3g\n", v[3]))
  }
}
