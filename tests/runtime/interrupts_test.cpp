// Interrupts and the external-interrupt hook, at the running thread's polls
// and in the service thread of an idle domain; blocking sections and errno.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "internal.h"
#include "support/support.hpp"
#include "vorn/host.hpp"

namespace {

using std::chrono::milliseconds;

// What the test's external-interrupt hook saw at its last call.
std::atomic<int> hook_calls{0};
std::atomic<bool> hook_on_service_thread{false};
pthread_t hook_thread;
char hook_thread_name[16];

// Like the thread library's hook, consumes the request: one call per request.
void counting_hook() {
  uintnat one = 1;
  if (!vorn_state->requested_external_interrupt.compare_exchange_strong(one, 0)) return;
  hook_thread = pthread_self();
  hook_on_service_thread.store(vorn_bt_is_self() != 0);
  pthread_getname_np(pthread_self(), hook_thread_name, sizeof hook_thread_name);
  hook_calls.fetch_add(1);
}

// The thread library's tick thread in miniature: bound to domain 0, holding
// no lock, it requests an interrupt.
void tick_from_another_thread() {
  vorn_test::on_foreign_thread([] {
    vorn_init_domain_self(0);
    vorn_state->requested_external_interrupt.store(1, std::memory_order_release);
    vorn_interrupt_self();
  });
}

class InterruptsTest : public testing::Test {
 protected:
  void SetUp() override {
    vorn_test::start_runtime();
    vorn_domain_external_interrupt_hook = counting_hook;
  }
  void TearDown() override { vorn_domain_external_interrupt_hook = nullptr; }
};

TEST_F(InterruptsTest, RequestReachesTheRunningThreadAtItsPoll) {
  tick_from_another_thread();
  EXPECT_EQ(vorn_state->interrupt_pending.load(), 1u);
  EXPECT_EQ(hook_calls.load(), 0);
  vorn_poll();
  EXPECT_EQ(hook_calls.load(), 1);
  EXPECT_TRUE(pthread_equal(hook_thread, pthread_self()));
  EXPECT_FALSE(hook_on_service_thread.load());
  EXPECT_EQ(vorn_state->interrupt_pending.load(), 0u);
  EXPECT_EQ(vorn_state->requested_external_interrupt.load(), 0u);
  vorn_poll();
  EXPECT_EQ(hook_calls.load(), 1);
}

TEST_F(InterruptsTest, ServiceThreadCallsTheHookWhileTheDomainIsIdle) {
  vorn_enter_blocking_section();
  EXPECT_TRUE(vorn_bt_is_in_blocking_section());
  tick_from_another_thread();
  bool called = vorn_test::wait_until([] { return hook_calls.load() == 1; });
  vorn_leave_blocking_section();
  ASSERT_TRUE(called);
  EXPECT_TRUE(hook_on_service_thread.load());
  EXPECT_STREQ(hook_thread_name, "vorn-svc-0");
  EXPECT_FALSE(pthread_equal(hook_thread, pthread_self()));
  EXPECT_FALSE(vorn_bt_is_in_blocking_section());
  EXPECT_FALSE(vorn_bt_is_self());
}

// Released without entering answering mode (a hand-over within the domain),
// the domain is left alone by its service thread.
TEST_F(InterruptsTest, ServiceThreadLeavesADomainNotInAnsweringMode) {
  vorn_release_domain_lock();
  tick_from_another_thread();
  bool untouched = !vorn_test::wait_until([] { return hook_calls.load() != 0; }, milliseconds(200));
  vorn_acquire_domain_lock();
  EXPECT_TRUE(untouched);
  vorn_poll();
  EXPECT_EQ(hook_calls.load(), 1);
  EXPECT_FALSE(hook_on_service_thread.load());
}

// A hook that leaves the request for a thread of the domain, as the thread
// library's does on the service thread.
std::atomic<int> declining_calls{0};
void declining_hook() { declining_calls.fetch_add(1); }

// A request the hook declined is not answered again at every interrupt (a
// tick every 50 ms would wake the service thread for nothing); once a
// running thread has taken the poll word, the next idle period answers
// again.
TEST_F(InterruptsTest, DeclinedRequestIsAnsweredAgainOnlyAfterAPoll) {
  vorn_domain_external_interrupt_hook = declining_hook;
  vorn_enter_blocking_section();
  tick_from_another_thread();
  bool first = vorn_test::wait_until([] { return declining_calls.load() == 1; });
  for (int i = 0; i < 3; i++) tick_from_another_thread();
  bool quiet = !vorn_test::wait_until([] { return declining_calls.load() != 1; }, milliseconds(200));
  vorn_leave_blocking_section();
  EXPECT_TRUE(first);
  EXPECT_TRUE(quiet);
  EXPECT_EQ(vorn_state->requested_external_interrupt.load(), 1u);
  // The poll word that the unanswered ticks set is taken here, so that the
  // next idle period starts with nothing pending and only its tick wakes it.
  vorn_poll();
  ASSERT_EQ(declining_calls.load(), 2);
  vorn_enter_blocking_section();
  tick_from_another_thread();
  bool again = vorn_test::wait_until([] { return declining_calls.load() == 3; });
  vorn_leave_blocking_section();
  EXPECT_TRUE(again);
}

// The domain, idle, had a tick's request put to its service thread, whose
// hook declined it; the request is still in the poll word.
bool have_a_declined_request() {
  vorn_domain_external_interrupt_hook = declining_hook;
  vorn_enter_blocking_section();
  tick_from_another_thread();
  bool declined = vorn_test::wait_until([] { return declining_calls.load() == 1; });
  vorn_leave_blocking_section();
  return declined && vorn_state->interrupt_pending.load() == 1;
}

// A declined request stays declined over idle periods until a running
// thread takes the poll word: a thread that comes back and leaves again
// without polling (a loop of blocking sections) does not put it to the
// service thread again, neither when it goes idle nor at the next tick.
// Entering a blocking section is such a poll: it takes the poll word and
// the request (without the hook, as the section gives the domain away), and
// the next tick wakes the service thread again.
TEST_F(InterruptsTest, DeclinedRequestStaysDeclinedUntilThePollWordIsTaken) {
  ASSERT_TRUE(have_a_declined_request());
  vorn_enter_blocking_section_no_pending();  // goes idle without a poll
  tick_from_another_thread();
  bool quiet = !vorn_test::wait_until([] { return declining_calls.load() != 1; }, milliseconds(200));
  vorn_leave_blocking_section();
  EXPECT_TRUE(quiet) << "a declined request was put to the service thread again";
  vorn_enter_blocking_section();
  EXPECT_EQ(vorn_state->interrupt_pending.load(), 0u);
  EXPECT_EQ(vorn_state->requested_external_interrupt.load(), 0u);
  tick_from_another_thread();
  bool again = vorn_test::wait_until([] { return declining_calls.load() == 2; });
  vorn_leave_blocking_section();
  EXPECT_TRUE(again);
}

// A request pending when a blocking section is entered is taken there, and
// neither the hook nor the service thread sees it.  (The variant that runs
// no pending actions is no poll point: see the pending interrupt answered
// as the domain goes idle, below.)
TEST_F(InterruptsTest, EnteringABlockingSectionTakesThePendingRequest) {
  tick_from_another_thread();
  vorn_enter_blocking_section();
  uintnat pending = vorn_state->interrupt_pending.load();
  uintnat requested = vorn_state->requested_external_interrupt.load();
  bool quiet = !vorn_test::wait_until([] { return hook_calls.load() != 0; }, milliseconds(200));
  vorn_leave_blocking_section();
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(requested, 0u);
  EXPECT_TRUE(quiet) << "the request was answered again by the service thread";
  EXPECT_EQ(hook_calls.load(), 0);
}

// Collections that another domain starts while this one has a declined
// request in its poll word (which no longer wakes the service thread) are
// answered all the same: the first, started while this domain still runs,
// as it goes idle; the others by the service thread while it is idle.
TEST_F(InterruptsTest, StopTheWorldIsAnsweredBesideADeclinedRequest) {
  ASSERT_TRUE(have_a_declined_request());
  constexpr int kCollections = 20;
  std::atomic<int> collections{0};
  vorn_domain_handle* h = vorn_domain_spawn(vorn::closure([&collections](value) {
    for (int i = 0; i < kCollections; i++) {
      vorn_gc_collect();
      collections.fetch_add(1);
    }
    return Val_unit;
  }));
  // The first collection asks this domain while it runs, and its service
  // thread, told while not answering, leaves it to the domain going idle.
  bool asked = vorn_test::wait_until([] { return vorn_state->internal->stw_request.load() != 0; });
  vorn_enter_blocking_section_no_pending();  // idle without a poll: the request stays declined
  bool answered = vorn_test::wait_until([&collections] { return collections.load() == kCollections; });
  vorn_leave_blocking_section();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(answered) << "collections answered: " << collections.load();
  vorn_domain_join(h);
}

// The thread that comes back after a declined request finds it at its first
// poll, though the service thread consumed the poll word when it answered.
// One tick, one answer: nothing else sets the poll word again.
TEST_F(InterruptsTest, DeclinedRequestIsFoundAtTheNextPoll) {
  vorn_domain_external_interrupt_hook = declining_hook;
  ASSERT_EQ(vorn_state->interrupt_pending.load(), 0u);
  vorn_enter_blocking_section();
  tick_from_another_thread();
  bool declined = vorn_test::wait_until([] { return declining_calls.load() == 1; });
  vorn_leave_blocking_section();
  ASSERT_TRUE(declined);
  vorn_poll();
  EXPECT_EQ(declining_calls.load(), 2);
}

// An interrupt that arrived before the domain went idle is taken up by the
// service thread as soon as the domain enters answering mode.
TEST_F(InterruptsTest, PendingInterruptIsAnsweredWhenTheDomainGoesIdle) {
  tick_from_another_thread();
  vorn_enter_blocking_section_no_pending();
  bool called = vorn_test::wait_until([] { return hook_calls.load() == 1; });
  vorn_leave_blocking_section();
  EXPECT_TRUE(called);
  EXPECT_TRUE(hook_on_service_thread.load());
}

TEST_F(InterruptsTest, InterruptingAnotherDomain) {
  std::atomic<bool> release{false};
  vorn_domain_handle* h = vorn_domain_spawn(vorn::closure([&release](value) {
    EXPECT_TRUE(vorn_test::wait_until_polling([&release] { return release.load(); }));
    return Val_unit;
  }));
  vorn_domain_state* d = vorn_domain_state_of(1);
  d->requested_external_interrupt.store(1);
  vorn_interrupt_domain(d);
  EXPECT_TRUE(vorn_test::wait_until_polling([] { return hook_calls.load() == 1; }));
  EXPECT_FALSE(hook_on_service_thread.load());
  EXPECT_FALSE(pthread_equal(hook_thread, pthread_self()));
  release.store(true);
  vorn_domain_join(h);
}

// The hooks the thread library installs replace the default ones; leaving
// must give back errno as it found it whatever the hook does to it.
void (*default_leave)(void);
void clobbering_leave() {
  errno = EIO;
  default_leave();
}

TEST(BlockingSectionTest, LeavingPreservesErrno) {
  vorn_test::start_runtime();
  default_leave = vorn_leave_blocking_section_hook;
  vorn_leave_blocking_section_hook = clobbering_leave;
  vorn_enter_blocking_section();
  errno = ETIMEDOUT;
  vorn_leave_blocking_section();
  int seen = errno;
  vorn_leave_blocking_section_hook = default_leave;
  EXPECT_EQ(seen, ETIMEDOUT);
}

TEST(BlockingSectionTest, DefaultHooksGiveTheLockBackAndTakeItAgain) {
  vorn_test::start_runtime();
  vorn_domain_internal* in = vorn_state->internal;
  vorn_enter_blocking_section();
  int word_inside = in->lock_word.load();
  vorn_leave_blocking_section();
  EXPECT_EQ(word_inside, domain_lock_free | domain_lock_answering);
  EXPECT_EQ(in->lock_word.load(), domain_lock_held);
}

}  // namespace
