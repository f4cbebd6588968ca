// Switches and counts that exist for the tests only.  The test entries
// (src/test_entries.cpp) set and read them on R's thread between calls; the
// computations read a switch where they set up a piece of work (a thread's
// cache, a panel of products) and add their counts once per thread and call,
// never inside a solve.
#ifndef PREXA_TEST_HOOKS_H
#define PREXA_TEST_HOOKS_H

struct TestSwitches {
  int column_slots = 0;   // single columns of each thread's cache of X'X on
                          // the on-demand route (0: the default, see
                          // src/gram_store.cpp)
  int kernel_limit = -1;  // the best kernel the Gram products may take (0
                          // baseline, 1 AVX2, 2 AVX-512; -1: the processor's)
};
// The switches in force.
TestSwitches test_switches();
// Sets the switches from the next call on; returns those set before.
TestSwitches set_test_switches(const TestSwitches &switches);

// The on-demand route's solves that waited for columns of X'X (see
// src/srl_team.cpp), counted since the process started.
struct WaitingCounts {
  long long given_up = 0;  // solves given up to wait for a column
  long long alone = 0;     // solves that formed the columns they lacked
};
void add_waiting_counts(const WaitingCounts &counts);
WaitingCounts waiting_counts();

#endif  // PREXA_TEST_HOOKS_H
