// Switching threads in a domain: blocking sections hand the domain to another
// thread, each thread's context comes back intact across many hand-overs
// while the collector moves everything, yields without a waiter cost
// nothing, and the external-interrupt hook yields once per request and never
// on the service thread.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>

#include "support/support.hpp"
#include "support/threads_support.hpp"
#include "threads.h"
#include "vorn/host.hpp"

namespace {

// Calls that the thread tracing makes into the runtime; see below.
thread_local bool tracing = false;
std::atomic<int> pending_signal_checks{0};
std::atomic<int> domain_lock_releases{0};
std::atomic<int> service_thread_self_checks{0};
// The active record of domain 0 when a tracing thread last wrote the domain
// state's last exception through the runtime.
vorn_thread_t active_at_last_exn_write = nullptr;

}  // namespace

// The library's calls bind to these definitions in the executable, which
// count and forward to the runtime's own.
extern "C" {

int vorn_check_pending_signals(void) {
  static auto next = vorn_test::next_definition<int (*)(void)>("vorn_check_pending_signals");
  if (tracing) pending_signal_checks.fetch_add(1);
  return next();
}

void vorn_release_domain_lock(void) {
  static auto next = vorn_test::next_definition<void (*)(void)>("vorn_release_domain_lock");
  if (tracing) domain_lock_releases.fetch_add(1);
  next();
}

void vorn_modify_generational_global_root(value* root, value newval) {
  static auto next = vorn_test::next_definition<void (*)(value*, value)>("vorn_modify_generational_global_root");
  if (tracing && root == &vorn_state->backtrace_last_exn) active_at_last_exn_write = thread_table[0].active_thread;
  next(root, newval);
}

int vorn_bt_is_self(void) {
  static auto next = vorn_test::next_definition<int (*)(void)>("vorn_bt_is_self");
  int self = next();
  if (self != 0) service_thread_self_checks.fetch_add(1);
  return self;
}

}  // extern "C"

namespace {

using vorn_test::own_record;
using vorn_test::spawn;

uintnat domain0_waiters() { return st_masterlock_waiters(&thread_table[0].thread_lock); }

void start(unsigned long gc_torture = 0) {
  vorn_runtime_config config{};
  config.gc_torture = gc_torture;
  vorn_test::start_runtime(&config);
  vorn_thread_initialize(Val_unit);
}

// The twelve context fields of a domain state.
auto context_of(const vorn_domain_state* d) {
  return std::make_tuple(d->current_stack, d->c_stack, d->gc_regs, d->gc_regs_buckets, d->exn_handler,
                         d->local_roots, d->backtrace_pos, d->backtrace_buffer, d->backtrace_last_exn,
                         d->trap_sp_off, d->trap_barrier_off, d->external_raise);
}

class SwitchingTest : public testing::Test {
 protected:
  void TearDown() override {
    if (threads_initialized.load()) vorn_thread_cleanup(Val_unit);
  }
};

// --- blocking sections -----------------------------------------------------------

TEST_F(SwitchingTest, BlockingSectionLetsAnotherThreadRunHostCode) {
  start();
  std::atomic<bool> ran{false};
  vorn::Frame<1> descr;
  descr[0] = spawn([&] {
    vorn::Frame<1> block;
    block[0] = vorn_alloc(1, 0);
    ran.store(true);
  });
  // While the main thread holds the domain, the new thread waits for it.
  ASSERT_TRUE(vorn_test::wait_until([] { return domain0_waiters() == 1; }));
  EXPECT_FALSE(ran.load());
  {
    vorn::BlockingSection outside;
    EXPECT_TRUE(vorn_test::wait_until([&] { return ran.load(); }));
  }
  // Back with the main thread's own context and as the active thread.
  EXPECT_EQ(thread_table[0].active_thread, own_record());
  vorn_thread_join(descr[0]);
}

// Host code reads the blocking call's errno after the section, also when
// coming back means waiting for the master lock (and the domain lock's
// futex) behind another thread.
TEST_F(SwitchingTest, LeavingABlockingSectionKeepsTheBlockingCallsErrno) {
  start();
  std::atomic<bool> called{false};
  std::atomic<bool> come_back{false};
  std::atomic<int> errno_after{0};
  vorn::Frame<1> descr;
  descr[0] = spawn([&] {
    vorn_enter_blocking_section();
    char byte;
    EXPECT_EQ(read(-1, &byte, 1), -1);
    called.store(true);
    while (!come_back.load()) sched_yield();
    vorn_leave_blocking_section();
    errno_after.store(errno);
  });
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([&] { return called.load(); }));
  }
  // The main thread holds the domain again: the other thread's way back waits.
  come_back.store(true);
  ASSERT_TRUE(vorn_test::wait_until([] { return domain0_waiters() == 1; }));
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([&] { return errno_after.load() != 0; }));
  }
  EXPECT_EQ(errno_after.load(), EBADF);
  vorn_thread_join(descr[0]);
}

constexpr int kRounds = 300;
constexpr intnat kScale = 1000000;

// One thread's part in the hand-over test.  It keeps a list on its own host
// stack and a block in a local root, and at every round calls a step closure
// (so that a callback's context check runs across a hand-over) that
// allocates a cell and hands the domain over: by a blocking section or a
// yield.  True when the list, the block and the label are intact at the end.
bool hand_over_and_check(int who) {
  vorn::Frame<2> frame;  // [0] the list, [1] the step closure
  value label = vorn_copy_string(("thread-" + std::to_string(who)).c_str());
  vorn::Roots roots(label);
  frame[1] = vorn::closure([who](value round) {
    vorn::Frame<1> cell;
    cell[0] = vorn_alloc(2, 0);
    Field(cell[0], 0) = Val_long(who * kScale + Long_val(round));
    if (Long_val(round) % 2 == 0) {
      vorn::BlockingSection outside;
      sched_yield();
    } else {
      vorn_thread_yield(Val_unit);
    }
    return cell[0];
  });
  for (intnat round = 0; round < kRounds; round++) {
    value cell = vorn_callback_exn(frame[1], Val_long(round));
    if (Is_exception_result(cell)) return false;
    Field(cell, 1) = frame[0];
    frame[0] = cell;
    if (round % 3 == 0) {
      vorn::BlockingSection outside;
    }
  }
  intnat expected = kRounds - 1;
  for (value cell = frame[0]; Is_block(cell); cell = Field(cell, 1), expected--) {
    if (Field(cell, 0) != Val_long(who * kScale + expected)) return false;
  }
  return expected == -1 && std::string(String_val(label)) == "thread-" + std::to_string(who);
}

// The callbacks' context checks are fatal: a context left to the wrong thread
// ends the process.
TEST_F(SwitchingTest, EachThreadKeepsItsContextAcrossHandOversWhileTheCollectorMovesEverything) {
  start(7);
  constexpr int kThreads = 3;
  std::atomic<int> intact{0};
  vorn::Frame<kThreads> descr;
  for (int who = 1; who <= kThreads; who++) {
    descr[who - 1] = spawn([&intact, who] {
      if (hand_over_and_check(who)) intact.fetch_add(1);
    });
  }
  uintnat collections = vorn_gc_count();
  EXPECT_TRUE(hand_over_and_check(0));
  for (int i = 0; i < kThreads; i++) vorn_thread_join(descr[i]);
  EXPECT_EQ(intact.load(), kThreads);
  EXPECT_GT(vorn_gc_count(), collections + 100);
  EXPECT_EQ(thread_table[0].active_thread, own_record());
  EXPECT_EQ(own_record()->next, own_record());
}

// --- yield -----------------------------------------------------------------------

TEST_F(SwitchingTest, YieldWithoutWaiterTouchesNothing) {
  start();
  vorn_thread_t self = own_record();
  // The main record was never saved, so a save or a restore would show.
  auto context = context_of(vorn_state);
  vorn_thread_struct record;
  std::memcpy(&record, self, sizeof record);
  ASSERT_EQ(domain0_waiters(), 0u);

  tracing = true;
  thread_yield();
  tracing = false;
  EXPECT_EQ(pending_signal_checks.load(), 0);
  EXPECT_EQ(domain_lock_releases.load(), 0);
  EXPECT_EQ(context_of(vorn_state), context);
  EXPECT_EQ(std::memcmp(&record, self, sizeof record), 0);
  EXPECT_EQ(thread_table[0].active_thread, self);

  // The primitive runs pending actions first, and then yields no more.
  EXPECT_EQ(vorn_thread_yield(Val_unit), Val_unit);
  EXPECT_EQ(context_of(vorn_state), context);
  EXPECT_EQ(std::memcmp(&record, self, sizeof record), 0);
}

std::atomic<int> signals_handled{0};

value count_signal(value) {
  signals_handled.fetch_add(1);
  return Val_unit;
}

// The yield primitive first runs the actions pending at the call, even when
// no thread waits and nothing else happens.
TEST_F(SwitchingTest, YieldRunsPendingActionsFirst) {
  start();
  vorn::Frame<1> handler;
  handler[0] = vorn::closure(count_signal);
  vorn_install_signal_handler(SIGUSR1, handler[0]);
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_EQ(signals_handled.load(), 0);
  ASSERT_EQ(domain0_waiters(), 0u);
  vorn_thread_yield(Val_unit);
  EXPECT_EQ(signals_handled.load(), 1);
  vorn_install_signal_handler(SIGUSR1, Val_unit);
}

// A signal that arrived while the domain was handed over, and whose poll word
// was consumed without its handler running (as the service thread does when it
// answers for the domain), runs at the yielding thread's next poll.
TEST_F(SwitchingTest, SignalThatArrivedDuringAHandOverRunsAtTheNextPoll) {
  start();
  vorn::Frame<2> f;
  f[0] = vorn::closure(count_signal);
  vorn_install_signal_handler(SIGUSR1, f[0]);
  f[1] = spawn([] {
    EXPECT_EQ(raise(SIGUSR1), 0);
    vorn_state->interrupt_pending.store(0);
    vorn_state->action_pending.store(0);
  });
  // No tick requests from here on: only the hand-over can mark the action.
  vorn_thread_cleanup(Val_unit);
  ASSERT_TRUE(vorn_test::wait_until([] { return domain0_waiters() == 1; }));
  thread_yield();
  EXPECT_EQ(own_record()->next, own_record()) << "the other thread ran and ended";
  EXPECT_EQ(signals_handled.load(), 0);
  vorn_poll();
  EXPECT_EQ(signals_handled.load(), 1);
  vorn_install_signal_handler(SIGUSR1, Val_unit);
  vorn_thread_join(f[1]);
}

// A restore makes its record the active one before it writes the domain
// state: the root scanner must never take a half-loaded context for another
// record's.
TEST_F(SwitchingTest, RestoreNamesTheActiveRecordBeforeItWritesTheDomainState) {
  start();
  vorn_thread_t self = own_record();
  save_runtime_state();
  vorn_thread_t other = thread_alloc_and_add();
  ASSERT_NE(other, nullptr);
  thread_table[0].active_thread = other;
  tracing = true;
  restore_runtime_state(self);
  tracing = false;
  EXPECT_EQ(active_at_last_exn_write, self);
  EXPECT_EQ(thread_table[0].active_thread, self);
  vorn_thread_remove_and_free(other);
}

TEST_F(SwitchingTest, BacktracePositionSurvivesSaveAndRestoreWhole) {
  start();
  vorn_thread_t self = own_record();
  intnat original = vorn_state->backtrace_pos;
  // The record keeps the domain state's whole word, bits above 32 included.
  const intnat cases[] = {0, 1, -1, INT32_MAX, INT32_MIN, (intnat{1} << 32) + 5, (intnat{1} << 33) - 7};
  for (intnat position : cases) {
    SCOPED_TRACE(position);
    vorn_state->backtrace_pos = position;
    save_runtime_state();
    vorn_state->backtrace_pos = 42;
    restore_runtime_state(self);
    EXPECT_EQ(vorn_state->backtrace_pos, position);
  }
  vorn_state->backtrace_pos = original;
}

// --- the external-interrupt hook ---------------------------------------------------

TEST_F(SwitchingTest, InterruptHookConsumesARequestOnceAndYieldsOnce) {
  start();
  std::atomic<int> ran{0};
  vorn::Frame<1> descr;
  descr[0] = spawn([&] { ran.fetch_add(1); });
  // The test alone makes the requests.
  vorn_thread_cleanup(Val_unit);
  vorn_state->requested_external_interrupt.store(0);
  ASSERT_TRUE(vorn_test::wait_until([] { return domain0_waiters() == 1; }));

  tracing = true;
  vorn_thread_interrupt_hook();
  tracing = false;
  EXPECT_EQ(vorn_state->requested_external_interrupt.load(), 0u);
  EXPECT_EQ(domain_lock_releases.load(), 0);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(domain0_waiters(), 1u);

  vorn_state->requested_external_interrupt.store(1);
  tracing = true;
  vorn_thread_interrupt_hook();
  tracing = false;
  EXPECT_EQ(vorn_state->requested_external_interrupt.load(), 0u);
  EXPECT_EQ(domain_lock_releases.load(), 1);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(thread_table[0].active_thread, own_record());
  vorn_thread_join(descr[0]);
}

TEST_F(SwitchingTest, InterruptHookOnTheServiceThreadLeavesTheRequest) {
  start();
  ASSERT_EQ(vorn_state->requested_external_interrupt.load(), 0u);
  {
    // The domain is idle: its service thread answers the interrupt and runs
    // the hook, holding the domain lock until the hook has returned.
    vorn::BlockingSection outside;
    vorn_state->requested_external_interrupt.store(1);
    vorn_interrupt_self();
    EXPECT_TRUE(vorn_test::wait_until([] { return service_thread_self_checks.load() > 0; }));
  }
  EXPECT_EQ(vorn_state->requested_external_interrupt.load(), 1u);
  EXPECT_EQ(thread_table[0].active_thread, own_record());
  vorn_state->requested_external_interrupt.store(0);
}

}  // namespace
