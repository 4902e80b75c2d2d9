// Descriptors, status events and join: joins of ended threads, several
// joiners, self-join, the status comparison, and descriptors whose event
// cannot be made.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>

#include "support/support.hpp"
#include "support/threads_support.hpp"
#include "threads.h"
#include "vorn/host.hpp"

namespace {

using vorn_test::raised_text;
using vorn_test::spawn;

class JoinTest : public testing::Test {
 protected:
  void SetUp() override {
    vorn_test::start_runtime();
    vorn_thread_initialize(Val_unit);
  }
  // The tick thread must not outlive the test's threads into the exit.
  void TearDown() override { vorn_thread_cleanup(Val_unit); }
};

TEST_F(JoinTest, JoiningAnEndedThreadReturnsAtOnce) {
  vorn::Frame<2> descr;
  // A status already triggered: a join that waited on the condition variable
  // without looking at it would never return.
  descr[0] = vorn_thread_new_descriptor(Val_unit);
  vorn_threadstatus_terminate(Field(descr[0], 2));
  EXPECT_EQ(vorn_thread_join(descr[0]), Val_unit);
  EXPECT_EQ(vorn_thread_join(descr[0]), Val_unit);

  // A real thread, joined while it may run and again once it has gone.
  std::atomic<int> runs{0};
  descr[1] = spawn([&] { runs.fetch_add(1); });
  EXPECT_EQ(vorn_thread_join(descr[1]), Val_unit);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(vorn_thread_join(descr[1]), Val_unit);
  // The main thread runs on as the only thread, and as itself.
  EXPECT_EQ(thread_table[0].active_thread->next, thread_table[0].active_thread);
  EXPECT_EQ(vorn_thread_id(vorn_thread_self(Val_unit)), Val_int(0));
}

TEST_F(JoinTest, TwoJoinersOfOneDescriptorBothReturn) {
  vorn::GlobalRoot target(vorn_thread_new_descriptor(Val_unit));
  std::atomic<int> joining{0};
  std::atomic<int> joined{0};
  auto joiner = [&] {
    joining.fetch_add(1);
    vorn_thread_join(target.get());
    joined.fetch_add(1);
  };
  vorn::Frame<2> descr;
  descr[0] = spawn(joiner);
  descr[1] = spawn(joiner);
  {
    // Both joiners started and nobody holds the lock: both are inside the
    // blocking section of their join.
    vorn::BlockingSection outside;
    EXPECT_TRUE(vorn_test::wait_until([&] { return joining.load() == 2 && !vorn_test::masterlock_busy(0); }));
  }
  EXPECT_EQ(joined.load(), 0);
  vorn_threadstatus_terminate(Field(target.get(), 2));
  {
    vorn::BlockingSection outside;
    EXPECT_TRUE(vorn_test::wait_until([&] { return joined.load() == 2; }));
  }
  vorn_thread_join(descr[0]);
  vorn_thread_join(descr[1]);
}

// A joiner woken while the status is not set waits again.
TEST_F(JoinTest, JoinWaitsAgainAfterASpuriousWakeUp) {
  std::atomic<bool> release{false}, joined{false}, ended_when_joined{false};
  vorn::GlobalRoot target(spawn([&] {
    vorn::BlockingSection outside;
    vorn_test::wait_until([&] { return release.load(); });
  }));
  vorn_posix_spurious_wakeups(&vorn_test::status_event(target.get())->triggered, 1);
  vorn::Frame<1> joiner;
  joiner[0] = spawn([&] {
    vorn_thread_join(target.get());
    ended_when_joined.store(vorn_test::status_triggered(target.get()));
    joined.store(true);
  });
  {
    vorn::BlockingSection outside;
    // Woken at its first wait, the joiner either returned or waits again.
    EXPECT_TRUE(vorn_test::wait_until([&] { return joined.load() || vorn_posix_cond_waits() >= 2; }));
    EXPECT_FALSE(joined.load());
    release.store(true);
  }
  vorn_thread_join(joiner[0]);
  vorn_thread_join(target.get());
  EXPECT_TRUE(joined.load());
  EXPECT_TRUE(ended_when_joined.load());
}

TEST_F(JoinTest, JoiningItselfRaisesInsteadOfHanging) {
  const std::string deadlock = "Sys_error(\"Thread.join: Resource deadlock avoided\")";
  EXPECT_EQ(raised_text([] { vorn_thread_join(vorn_thread_self(Val_unit)); }), deadlock);

  // Any thread, not only the domain's first one.
  std::string in_thread;
  vorn::Frame<1> descr;
  descr[0] = spawn([&] { in_thread = raised_text([] { vorn_thread_join(vorn_thread_self(Val_unit)); }); });
  vorn_thread_join(descr[0]);
  EXPECT_EQ(in_thread, deadlock);
}

TEST_F(JoinTest, StatusesCompareByTheirEvents) {
  vorn::Frame<2> status;
  status[0] = vorn_threadstatus_new();
  status[1] = vorn_threadstatus_new();
  ASSERT_EQ(Custom_ops_val(status[0]), &vorn_threadstatus_ops);
  auto event = [](value s) {
    return reinterpret_cast<uintptr_t>(*static_cast<st_event*>(Data_custom_val(s)));
  };
  int first = event(status[0]) < event(status[1]) ? -1 : 1;

  EXPECT_EQ(vorn_threadstatus_compare(status[0], status[0]), 0);
  EXPECT_EQ(vorn_threadstatus_compare(status[0], status[1]), first);
  EXPECT_EQ(vorn_threadstatus_compare(status[1], status[0]), -first);
  // A collection moves the blocks, not the events.
  vorn_gc_collect();
  EXPECT_EQ(vorn_threadstatus_compare(status[0], status[1]), first);
}

// Values the program could pass by mistake: none is read as a descriptor.
TEST_F(JoinTest, JoinAndIdOfAValueThatIsNotADescriptorRaise) {
  vorn::Frame<6> v;
  v[0] = Val_int(7);
  v[1] = Val_unit;
  v[2] = vorn_copy_string("not a thread");
  v[3] = vorn_alloc_3(0, Val_int(1), Val_int(2), Val_int(3));
  v[4] = vorn::closure([](value) { return Val_unit; });
  // The right shape, but the last field is a custom block of another kind.
  v[5] = vorn_alloc_3(0, Val_int(0), Val_unit, Env_val(v[4]));
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(raised_text([&] { vorn_thread_join(v[i]); }),
              "Invalid_argument(\"vorn_thread_join: not a thread descriptor\")");
    EXPECT_EQ(raised_text([&] { vorn_thread_id(v[i]); }),
              "Invalid_argument(\"vorn_thread_id: not a thread descriptor\")");
  }
  // Descriptors still pass.
  EXPECT_EQ(vorn_thread_id(vorn_thread_self(Val_unit)), Val_int(0));
  vorn::Frame<1> descr;
  descr[0] = spawn([] {});
  EXPECT_EQ(vorn_thread_join(descr[0]), Val_unit);
}

// A join that raises, here from a signal handler run as it leaves the domain,
// takes its roots off: a collection after catching it walks no dead frame.
TEST_F(JoinTest, AJoinThatRaisesTakesItsRootsOff) {
  vorn::Frame<2> f;
  f[0] = vorn_thread_new_descriptor(Val_unit);
  f[1] = vorn::closure([](value) -> value { vorn_failwith("from a signal handler"); });
  vorn_install_signal_handler(SIGUSR1, f[1]);
  vorn__roots_block* roots = vorn_state->local_roots;
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_EQ(raised_text([&] { vorn_thread_join(f[0]); }), "Failure(\"from a signal handler\")");
  EXPECT_EQ(vorn_state->local_roots, roots);
  vorn_gc_collect();
  vorn_install_signal_handler(SIGUSR1, Val_unit);
  vorn_threadstatus_terminate(Field(f[0], 2));
  EXPECT_EQ(vorn_thread_join(f[0]), Val_unit);
}

struct event_failure {
  const char* name;
  void (*arm)();
  const char* raised;
};

void PrintTo(const event_failure& c, std::ostream* os) { *os << c.name; }

class JoinEventFailure : public JoinTest, public testing::WithParamInterface<event_failure> {};

// Under LeakSanitizer, an event left half made is reported at exit; its mutex
// or condition variable, which LeakSanitizer cannot see, is counted.
TEST_P(JoinEventFailure, RaisesBeforeAnIdIsTaken) {
  vorn::Frame<2> descr;
  descr[0] = vorn_thread_new_descriptor(Val_unit);
  intnat id = Long_val(vorn_thread_id(descr[0]));

  vorn_posix_object_counts objects = vorn_posix_objects();
  GetParam().arm();
  EXPECT_EQ(raised_text([] { vorn_thread_new_descriptor(Val_unit); }), GetParam().raised);
  EXPECT_TRUE(vorn_posix_objects_given_back(objects));
  vorn_fault_clear();
  vorn_posix_fault_clear();
  EXPECT_EQ(thread_next_id.load(), static_cast<uintnat>(id + 1));

  descr[1] = vorn_thread_new_descriptor(Val_unit);
  EXPECT_EQ(vorn_thread_id(descr[1]), Val_long(id + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, JoinEventFailure,
    testing::Values(event_failure{"NoMemory", [] { vorn_fault_inject(VORN_FAULT_STAT_ALLOC_NOEXC, 0, 1); },
                                  "Out_of_memory"},
                    event_failure{"Mutex", [] { vorn_posix_fault_inject(POSIX_MUTEX_INIT, 0, 1, EAGAIN); },
                                  "Sys_error(\"Thread.create: Resource temporarily unavailable\")"},
                    event_failure{"Condition", [] { vorn_posix_fault_inject(POSIX_COND_INIT, 0, 1, EAGAIN); },
                                  "Sys_error(\"Thread.create: Resource temporarily unavailable\")"}),
    [](const testing::TestParamInfo<event_failure>& info) { return std::string(info.param.name); });

}  // namespace
