# The thread team of the square-root Lasso regressions when the caller leaves
# the choice to prexa (threads = 0), the one meaning of 0 in every function.
#
# The team is sized to the work: about one thread per 10^7 multiply-adds of
# the Gram matrix (n p^2), and at least 10 columns per thread.  A larger team
# only waits at its barriers on small problems, and on a busy machine much
# longer than it computes.  It is never larger than OpenMP's default: the
# first count of OMP_NUM_THREADS when that is set; otherwise the native layer
# caps every count at the processors available (and OMP_THREAD_LIMIT).
auto_team <- function(n, p) {
  by_work <- ceiling(as.double(n) * p * p / 1e7)
  by_columns <- floor(p / 10)
  team <- max(1, min(by_work, by_columns))
  omp <- omp_default_threads()
  if (!is.na(omp)) team <- min(team, omp)
  as.integer(team)
}

# The first entry of OMP_NUM_THREADS ("4" or "4,2" for nested teams), NA when
# it is unset or not a positive whole number (OpenMP then ignores it too).
omp_default_threads <- function() {
  first <- strsplit(Sys.getenv("OMP_NUM_THREADS"), ",", fixed = TRUE)[[1]][1]
  count <- suppressWarnings(as.integer(trimws(first)))
  if (length(count) != 1L || is.na(count) || count < 1L) NA_integer_ else count
}

# A thread count from the caller: 0 becomes the team above, a positive count
# is kept (the native layer caps it at the processors), negative is an error.
resolve_threads <- function(threads, n, p) {
  threads <- as_whole_number(threads, "threads", lower = 0L)
  if (threads == 0L) auto_team(n, p) else threads
}
