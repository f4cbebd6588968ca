// The one rule that sizes every thread team of prexa, and the fork handler
// that keeps a forked child from waiting for ever on a thread pool it does
// not have.
//
// GNU OpenMP keeps its worker threads in a pool between parallel regions;
// fork() copies only the thread that calls it, so a child whose parent ran
// a team holds a pool of threads that do not exist, and its first team
// waits for them for ever.  A team of one thread never touches the pool, so
// a child forked after prexa was loaded runs every region on one thread.
// Every routine computes the same bits on any team, so the child's results
// are those of the parent.  omp_set_num_threads is never called: it would
// change the teams of every other package in the process.
#include "prexa.h"
#include "threads.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#if defined(_OPENMP) && !defined(_WIN32)
#include <pthread.h>
#define PREXA_FORK_HANDLERS 1
#endif

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {

// Below this many multiply-adds a second thread costs more in waking and
// waiting than it saves; the team prexa chooses grows by one thread per such
// stretch of work.
constexpr double kWorkPerThread = 1e7;

// Set in a forked child (and never cleared there).
std::atomic<bool> in_forked_child{false};

#ifdef PREXA_FORK_HANDLERS
void after_fork_in_child() { in_forked_child.store(true, std::memory_order_relaxed); }
#endif

}  // namespace

int team_size(int threads, double work, double parts) {
#ifdef _OPENMP
  if (in_forked_child.load(std::memory_order_relaxed)) return 1;
  // a call made from inside a team (R code run by an event handler while
  // R's thread polls for interrupts) runs on its caller's thread alone
  if (omp_in_parallel()) return 1;
  double want = threads;
  if (threads <= 0) {
    const double by_work = work > 0 ? std::ceil(work / kWorkPerThread) : 1;  // NaN: 1
    want = std::min((double)omp_get_max_threads(), by_work);
  }
  const double machine = std::min(omp_get_num_procs(), omp_get_thread_limit());
  const double bound = std::min(machine, std::isnan(parts) ? 1.0 : parts);
  return (int)std::max(1.0, std::min(want, bound));
#else
  (void)threads;
  (void)work;
  (void)parts;
  return 1;
#endif
}

int read_threads(SEXP threads_, const char *arg) {
  const int threads = int_scalar(threads_, arg);
  if (threads == NA_INTEGER || threads < 0)
    arg_error(arg, "must be a whole number, at least 0 (0: prexa chooses)");
  return threads;
}

bool team_interrupted(int *stop) {
#ifdef _OPENMP
  if (omp_get_thread_num() == 0 && interrupt_pending()) {
#pragma omp atomic write
    *stop = 1;
  }
  int value;
#pragma omp atomic read
  value = *stop;
  return value != 0;
#else
  if (interrupt_pending()) *stop = 1;
  return *stop != 0;
#endif
}

void register_fork_handlers() {
#ifdef PREXA_FORK_HANDLERS
  // glibc removes the handler when the library is unloaded
  static bool registered = false;
  if (!registered) registered = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
#endif
}
