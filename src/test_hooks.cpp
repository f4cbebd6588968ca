// The test-only switches and counts (see test_hooks.h).
#include "test_hooks.h"

#include <atomic>

namespace {

// Process-wide atomics let solver threads add their counts and read the switches without a lock;
// each value is atomic by itself, not the pair.
std::atomic<int> column_slots{0}, kernel_limit{-1};
std::atomic<long long> given_up{0}, alone{0};

}  // namespace

TestSwitches test_switches() {
  TestSwitches s;
  s.column_slots = column_slots.load(std::memory_order_relaxed);
  s.kernel_limit = kernel_limit.load(std::memory_order_relaxed);
  return s;
}

// Each exchange stores the new value and yields the old one, so passing the result back restores
// the earlier switches.
TestSwitches set_test_switches(const TestSwitches &switches) {
  TestSwitches before;
  before.column_slots = column_slots.exchange(switches.column_slots);
  before.kernel_limit = kernel_limit.exchange(switches.kernel_limit);
  return before;
}

// A zero count skips its atomic write, sparing threads needless contention.
void add_waiting_counts(const WaitingCounts &counts) {
  if (counts.given_up) given_up.fetch_add(counts.given_up, std::memory_order_relaxed);
  if (counts.alone) alone.fetch_add(counts.alone, std::memory_order_relaxed);
}

WaitingCounts waiting_counts() {
  WaitingCounts c;
  c.given_up = given_up.load();
  c.alone = alone.load();
  return c;
}
