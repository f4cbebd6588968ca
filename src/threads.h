// The thread team of every parallel routine, and what keeps the teams safe
// across fork() (src/threads.cpp).
#ifndef PREXA_THREADS_H
#define PREXA_THREADS_H

#include "prexa.h"

// The team for a routine's work: `threads` as the caller asks (0: prexa
// chooses, one thread per 10^7 multiply-adds of `work`, never more than
// OpenMP's default, which honours OMP_NUM_THREADS), never more than the
// processors this process may run on, OMP_THREAD_LIMIT, or `parts` (the
// pieces the routine's work can be shared in); one thread in a child forked
// after prexa was loaded, and inside a parallel region.  Every parallel
// region takes its num_threads from here.
int team_size(int threads, double work, double parts);

// The caller's thread count read from a .Call argument: a whole number,
// 0 or more (raises an R error naming `arg` otherwise; R thread only).
int read_threads(SEXP threads_, const char *arg);

// Whether a team should stop: thread 0, R's own thread, looks for a user
// interrupt (R thread only may) and tells the others through *stop, which
// every thread reads.  Call it between pieces of work, in the region.
bool team_interrupted(int *stop);

// Registers the fork handlers (once, from the package's init routine).
void register_fork_handlers();

#endif  // PREXA_THREADS_H
