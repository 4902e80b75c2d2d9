// A program that loads the thread library globally and happens to define
// routines with the names of the library's internal ones: the library goes on
// calling its own, since its module exports only its interface.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "support/support.hpp"
#include "vorn/host.hpp"
#include "vorn/thread.h"

namespace {

[[noreturn]] void bound_to_the_program(const char* name) {
  (void)fprintf(stderr, "the thread library called the program's %s\n", name);
  (void)fflush(stderr);
  abort();
}

}  // namespace

// The program's own routines, exported from the executable like every symbol
// of these tests.  One for each unit of the library, on the paths a tick, a
// hand-over, a creation and a join take.
extern "C" {
void thread_yield(void) { bound_to_the_program("thread_yield"); }
void save_runtime_state(void) { bound_to_the_program("save_runtime_state"); }
void restore_runtime_state(void*) { bound_to_the_program("restore_runtime_state"); }
void thread_lock_acquire(int) { bound_to_the_program("thread_lock_acquire"); }
int create_tick_thread(void) { bound_to_the_program("create_tick_thread"); }
void st_masterlock_acquire(void*) { bound_to_the_program("st_masterlock_acquire"); }
void st_thread_yield(void*) { bound_to_the_program("st_thread_yield"); }
int st_event_wait(void*) { bound_to_the_program("st_event_wait"); }
void st_msleep(const struct timespec*) { bound_to_the_program("st_msleep"); }
}

namespace {

TEST(SymbolClashLoad, TheLibraryKeepsToItsOwnInternalRoutines) {
  vorn_test::start_runtime();
  vorn::thread::load(VORN_THREADS_LIBRARY);
  std::atomic<bool> ran{false};
  vorn::Frame<1> thread;
  thread[0] = vorn::thread::create(vorn::closure([&ran](value) {
    ran.store(true);
    return Val_unit;
  }));
  // This thread never yields by itself: only a tick hands the domain over.
  EXPECT_TRUE(vorn_test::wait_until_polling([&] { return ran.load(); }));
  vorn::thread::join(thread[0]);
  vorn::thread::yield();
  EXPECT_EQ(vorn::thread::id(vorn::thread::self()), 0);
  vorn::thread::cleanup();
}

}  // namespace
