// The thread library loaded as a real program loads it: through the runtime's
// loader and the thread module, with threads that allocate, collect and poll
// while they take turns in one domain.
#include <atomic>

#include "support/support.hpp"
#include "vorn/host.hpp"
#include "vorn/thread.h"

namespace {

constexpr intnat kCells = 3000;

std::atomic<int> lists_intact{0};

// Builds a list of kCells integers on this thread's own stack frame,
// collecting now and then, and checks it afterwards: a thread whose saved
// stack the collector did not see while another thread ran would find
// poisoned cells.
value build_and_check_list(value) {
  vorn::Frame<1> list;
  for (intnat i = 0; i < kCells; i++) {
    value cell = vorn_alloc(2, 0);
    Field(cell, 0) = Val_long(i);
    Field(cell, 1) = list[0];
    list[0] = cell;
    if (i % 1000 == 999) vorn_gc_collect();
    vorn_poll();
  }
  intnat expected = kCells - 1;
  bool intact = true;
  for (value cell = list[0]; Is_block(cell); cell = Field(cell, 1), expected--) {
    if (Long_val(Field(cell, 0)) != expected) intact = false;
  }
  if (intact && expected == -1) lists_intact.fetch_add(1, std::memory_order_relaxed);
  return Val_unit;
}

TEST(SmokeLoad, TwoThreadsAllocateTakeTurnsAndJoin) {
  vorn_test::start_runtime();
  vorn::thread::load(VORN_THREADS_LIBRARY);
  vorn::Frame<3> descr;
  descr[0] = vorn::thread::self();
  descr[1] = vorn::thread::create(vorn::closure(build_and_check_list));
  descr[2] = vorn::thread::create(vorn::closure(build_and_check_list));
  EXPECT_EQ(vorn::thread::id(descr[0]), 0);
  EXPECT_EQ(vorn::thread::id(descr[1]), 1);
  EXPECT_EQ(vorn::thread::id(descr[2]), 2);
  vorn::thread::join(descr[1]);
  vorn::thread::join(descr[2]);
  EXPECT_EQ(lists_intact.load(std::memory_order_relaxed), 2);
  // The main thread still runs as thread 0 after the others have gone.
  EXPECT_EQ(vorn::thread::id(vorn::thread::self()), 0);
  vorn::thread::cleanup();
}

}  // namespace
