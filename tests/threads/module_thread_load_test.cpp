// The thread module over the library loaded as a real program loads it: the
// report of a thread killed by an exception, preemption of threads that never
// yield, creation errors as host exceptions, and foreign threads that use the
// module.
#include <errno.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "support/module_fixture.hpp"
#include "support/support.hpp"
#include "vorn/host.hpp"
#include "vorn/thread.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

using vorn_test::formatted;

// Builds a list of `cells` cells, checks it and ends with whatever `then` returns or raises. The
// allocations and yields give collections and other threads the chance to disturb the list, and a
// raising `then` unwinds while `list` is still a live root. With zero cells both loops are skipped
// and `then` runs at once.
value build_list_then(intnat cells, const std::function<value()>& then) {
  vorn::Frame<1> list;
  for (intnat n = 0; n < cells; n++) {
    // Allocates before `list[0]` is read: the allocation may move the list, and only the rooted
    // slot is updated. The new cell needs no root of its own, since nothing allocates until it is
    // stored there.
    value cell = vorn_alloc(2, 0);
    Field(cell, 0) = Val_long(n);
    Field(cell, 1) = list[0];
    list[0] = cell;
    if (n % 50 == 0) vorn::thread::yield();
  }
  // Cells were pushed at the front, so the values count down: 300 cells read 299 to 0 and leave
  // `expected` at -1. The walk allocates nothing, so the bare `cell` pointer stays valid.
  intnat expected = cells - 1;
  for (value cell = list[0]; Is_block(cell); cell = Field(cell, 1), expected--)
    if (Long_val(Field(cell, 0)) != expected) vorn_failwith("list damaged");
  if (expected != -1) vorn_failwith("list cut short");
  return then();
}

using Module = vorn_test::LoadedModule;

// --- the uncaught-exception report ------------------------------------------------

struct report_case {
  const char* name;
  bool backtrace;
  unsigned long gc_torture;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const report_case& c, std::ostream* os) { *os << c.name; }

class ModuleReport : public Module, public testing::WithParamInterface<report_case> {
 protected:
  unsigned long gc_torture() override { return GetParam().gc_torture; }
};

TEST_P(ModuleReport, ThreadKilledByAnExceptionIsReportedAndEndsCleanly) {
  vorn_state->backtrace_active = GetParam().backtrace ? 1 : 0;
  std::atomic<bool> other_ran{false};
  vorn::Frame<3> descr;
  descr[0] = vorn::thread::create(
      vorn::closure([](value) { return build_list_then(300, []() -> value { vorn_failwith("boom"); }); }));
  // Runs after the killed thread has reported and gone.
  descr[1] = vorn::thread::create(vorn::closure([&](value) {
    // The closure's own root for the descriptor, held across the join, during which collections
    // may move it.
    vorn::Frame<1> killed;
    killed[0] = descr[0];
    vorn::thread::join(killed[0]);
    other_ran.store(true);
    return Val_unit;
  }));
  intnat id = vorn::thread::id(descr[0]);

  testing::internal::CaptureStderr();
  vorn::thread::join(descr[0]);
  vorn::thread::join(descr[1]);
  std::string printed = testing::internal::GetCapturedStderr();

  const std::string line =
      "Thread " + std::to_string(id) + " killed on uncaught exception Failure(\"boom\")\n";
  // With a backtrace only the first line is compared exactly, and the search starts after it, so
  // the trace has to follow the report. Without one, any extra output fails the test.
  if (GetParam().backtrace) {
    ASSERT_EQ(printed.substr(0, line.size()), line);
    EXPECT_NE(printed.find("Raised by primitive", line.size()), std::string::npos) << printed;
  } else {
    EXPECT_EQ(printed, line);
  }
  EXPECT_TRUE(other_ran.load());
  EXPECT_EQ(vorn::thread::id(vorn::thread::self()), 0);
}

INSTANTIATE_TEST_SUITE_P(Report, ModuleReport,
                         testing::Values(report_case{"OneLine", false, 0},
                                         report_case{"WithBacktrace", true, 0},
                                         report_case{"UnderCollectionTorture", false, 5}),
                         [](const testing::TestParamInfo<report_case>& info) { return info.param.name; });

// --- preemption ---------------------------------------------------------------------

// Threads that only compute and poll take turns, handed over at their polls
// by the domain's one tick thread.
TEST_F(Module, ComputeBoundThreadsTakeTurnsWithoutYielding) {
  std::atomic<int> last_runner{-1};
  std::atomic<int> preempted[3] = {0, 0, 0};
  auto spin = [&](int me) {
    // `me` is captured by value because `spin` has returned by the time the thread runs. The
    // counters are captured by reference and outlive the threads, which are joined below.
    return vorn::closure([&, me](value) {
      auto deadline = steady_clock::now() + 10s;
      auto all_preempted = [&] {
        for (auto& p : preempted)
          if (p.load() < 3) return false;
        return true;
      };
      // A thread that has its three preemptions keeps spinning until the others have theirs, so
      // they still have someone to switch to. The deadline ends the loop if switches never come.
      while (!all_preempted() && steady_clock::now() < deadline) {
        last_runner.store(me);
        vorn_poll();
        // A different number after the poll means another thread ran in between: thread 0 stores
        // 0, thread 1 takes over and stores 1, and thread 0 resumes, reads 1 and counts one
        // preemption.
        if (last_runner.load() != me) preempted[me]++;
      }
      return Val_unit;
    });
  };
  vorn::Frame<3> descr;
  for (int i = 0; i < 3; i++) descr[i] = vorn::thread::create(spin(i));
  EXPECT_TRUE(vorn_test::wait_until([] { return vorn_test::tasks_named("vorn-tick-0").size() == 1; }));
  for (int i = 0; i < 3; i++) vorn::thread::join(descr[i]);
  for (int i = 0; i < 3; i++) EXPECT_GE(preempted[i].load(), 3) << "thread " << i;
  // The tick thread outlasts the threads it served and goes only after `cleanup`, whose effect on
  // the task list is waited for.
  EXPECT_EQ(vorn_test::tasks_named("vorn-tick-0").size(), 1u);
  vorn::thread::cleanup();
  EXPECT_TRUE(vorn_test::wait_until([] { return vorn_test::tasks_named("vorn-tick-0").empty(); }));
}

// --- errors -------------------------------------------------------------------------

TEST_F(Module, CreationFailureIsAHostException) {
  vorn::Frame<2> f;
  f[0] = vorn::closure([](value) { return Val_unit; });
  vorn_posix_fault_inject(POSIX_PTHREAD_CREATE, 0, 1, EAGAIN);
  // Stays empty if `create` does not raise, which fails the comparison below.
  std::string raised;
  try {
    vorn::thread::create(f[0]);
  } catch (const vorn_exception& e) {
    raised = formatted(e.exn());
  }
  EXPECT_EQ(raised, "Sys_error(\"Thread.create: Resource temporarily unavailable\")");
  // The same closure now starts a thread, so the failed creation left the module usable.
  f[1] = vorn::thread::create(f[0]);
  vorn::thread::join(f[1]);
}

// --- foreign threads ----------------------------------------------------------------

class ModuleForeign : public Module {
 protected:
  unsigned long gc_torture() override { return 5; }
};

// Foreign threads that create and join threads of their own through the
// module, one of which dies of an exception, under constant collection.
TEST_F(ModuleForeign, ForeignThreadsCreateAndJoinThreads) {
  using c_call = int (*)(void);
  auto register_thread = reinterpret_cast<c_call>(vorn_find_primitive("vorn_c_thread_register"));
  auto unregister_thread = reinterpret_cast<c_call>(vorn_find_primitive("vorn_c_thread_unregister"));
  ASSERT_NE(register_thread, nullptr);
  ASSERT_NE(unregister_thread, nullptr);
  std::atomic<int> done{0}, failures{0};
  testing::internal::CaptureStderr();
  {
    // The main thread gives up the domain while it waits; holding it through the joins would keep
    // the foreign threads from ever entering.
    vorn::BlockingSection outside;
    std::thread foreign[2];
    for (std::thread& thread : foreign) {
      thread = std::thread([&] {
        if (register_thread() != 1) failures++;
        // Registration alone does not enter the domain: this call does, and must come before any
        // allocation or root. The exit mirrors it, leaving the domain before unregistering.
        vorn_leave_blocking_section();
        {
          // Popped before the thread leaves: the frame lives on its stack.
          vorn::Frame<2> descr;
          descr[0] = vorn::thread::create(
              vorn::closure([](value) { return build_list_then(200, [] { return Val_unit; }); }));
          descr[1] = vorn::thread::create(vorn::closure([](value) -> value { vorn_failwith("boom"); }));
          vorn::thread::join(descr[0]);
          vorn::thread::join(descr[1]);
          // Id 0 belongs to the main thread, so a foreign thread must have another.
          if (vorn::thread::id(vorn::thread::self()) == 0) failures++;
        }
        vorn_enter_blocking_section();
        if (unregister_thread() != 1) failures++;
        done++;
      });
    }
    for (std::thread& thread : foreign) thread.join();
  }
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(failures.load(), 0);
  // One report line for each killed thread.
  size_t lines = 0;
  // Matches only the text after the id, so the ids need not be known. `at++` steps past the start
  // of each match: one found at 9 resumes the search at 10.
  for (size_t at = 0;
       (at = printed.find("killed on uncaught exception Failure(\"boom\")\n", at)) != std::string::npos; at++)
    lines++;
  EXPECT_EQ(lines, 2u) << printed;
}

}  // namespace
