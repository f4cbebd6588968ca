# Helpers of the cluster tests.

# A local socket cluster whose workers use the libraries of this session
# (where the tests' prexa is installed); skips when none can be started.
start_cluster <- function(workers = 2L) {
  cl <- tryCatch(parallel::makePSOCKcluster(workers),
                 error = function(e) skip(paste("no local socket cluster:", conditionMessage(e))))
  parallel::clusterCall(cl, ".libPaths", .libPaths())
  cl
}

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

# Runs `code` in a child R process (after `setup`, which may use the path
# `started`), interrupts the child once the file `started` exists (written
# by a worker when its slow block begins), and returns the lines of
# `report` printed afterwards, the first being the seconds from the
# interrupt to the answer.  Only the child is signalled, not its workers.
# "not started" when the code never got going.
interrupt_cluster_child <- function(setup, code, report, wait = 120) {
  dir <- tempfile("prexa-clint-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  started <- file.path(dir, "started")
  pid_file <- file.path(dir, "pid")
  sent_file <- file.path(dir, "sent")
  out_file <- file.path(dir, "out")
  script <- file.path(dir, "run.R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressMessages(library(prexa))",
               sprintf("started <- %s", deparse(started)),
               setup,
               sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
               sprintf("r <- tryCatch({%s; 'finished'}, error = function(e) conditionMessage(e))", code),
               sprintf("answer_sec <- as.numeric(Sys.time()) - as.numeric(readLines(%s))",
                       deparse(sent_file)),
               sprintf("writeLines(as.character(c(answer_sec, %s)), %s)", report,
                       deparse(out_file))), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  waited <- 0
  while (!(file.exists(started) && file.exists(pid_file)) && waited < wait) {
    Sys.sleep(0.1)
    waited <- waited + 0.1
  }
  if (!file.exists(started)) return("not started")
  Sys.sleep(0.5)  # well into the slow block
  writeLines(format(as.numeric(Sys.time()), digits = 15), sent_file)
  tools::pskill(as.integer(readLines(pid_file)), tools::SIGINT)
  waited <- 0
  while (!file.exists(out_file) && waited < wait) { Sys.sleep(0.1); waited <- waited + 0.1 }
  if (file.exists(out_file)) readLines(out_file) else "no answer"
}
