// Signals: recorded by the C-level handler, run by host code at a poll of a
// thread that holds its domain lock; alternate signal stacks.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal.h"
#include "support/support.hpp"
#include "vorn/host.hpp"

namespace {

struct handler_log {
  std::vector<int> signals;  // only the domain lock holder of domain 0
  pthread_t thread{};
  bool on_service_thread = false;
};
handler_log host_log;

value logging_handler() {
  return vorn::closure([](value signo) {
    host_log.signals.push_back(Int_val(signo));
    host_log.thread = pthread_self();
    host_log.on_service_thread = vorn_bt_is_self() != 0;
    return Val_unit;
  });
}

class SignalsTest : public testing::Test {
 protected:
  void SetUp() override {
    vorn_test::start_runtime();
    vorn_install_signal_handler(SIGUSR1, logging_handler());
  }
};

TEST_F(SignalsTest, RecordedAtOnceAndHandledAtThePoll) {
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_NE(vorn_check_pending_signals(), 0);
  EXPECT_EQ(vorn_state->interrupt_pending.load(), 1u);
  EXPECT_EQ(vorn_state->action_pending.load(), 1u);
  EXPECT_TRUE(host_log.signals.empty());
  vorn_poll();
  EXPECT_EQ(host_log.signals, std::vector<int>{SIGUSR1});
  EXPECT_TRUE(pthread_equal(host_log.thread, pthread_self()));
  EXPECT_EQ(vorn_check_pending_signals(), 0);
  vorn_poll();
  EXPECT_EQ(host_log.signals.size(), 1u);
}

TEST_F(SignalsTest, HandlersRunOnTheWayIntoABlockingSection) {
  ASSERT_EQ(raise(SIGUSR1), 0);
  vorn_enter_blocking_section();
  size_t seen_inside = host_log.signals.size();
  vorn_leave_blocking_section();
  EXPECT_EQ(seen_inside, 1u);
}

// A signal that arrives while the domain is idle is not handled by its service
// thread: the thread that leaves the blocking section runs it at its next poll.
TEST_F(SignalsTest, ArrivingWhileIdleRunsInTheThreadThatComesBack) {
  // Wake the service thread too, so that it would run handlers if it could.
  vorn_state->requested_external_interrupt.store(0);
  vorn_enter_blocking_section();
  pthread_t self = pthread_self();
  // Delivered to a thread bound to no domain, which records it for all.
  int raised = -1;
  vorn_test::on_foreign_thread([&raised] {
    raised = raise(SIGUSR1);
    vorn_init_domain_self(0);
    vorn_interrupt_self();
  });
  ASSERT_EQ(raised, 0);
  ASSERT_NE(vorn_check_pending_signals(), 0);
  size_t seen_idle = host_log.signals.size();
  vorn_leave_blocking_section();
  EXPECT_EQ(seen_idle, 0u);
  EXPECT_EQ(vorn_state->action_pending.load(), 1u);
  vorn_poll();
  EXPECT_EQ(host_log.signals, std::vector<int>{SIGUSR1});
  EXPECT_TRUE(pthread_equal(host_log.thread, self));
  EXPECT_FALSE(host_log.on_service_thread);
}

TEST_F(SignalsTest, EveryRunningDomainIsAskedToPoll) {
  std::atomic<bool> release{false};
  vorn_domain_handle* h = vorn_domain_spawn(vorn::closure([&release](value) {
    EXPECT_TRUE(vorn_test::wait_until([&release] { return release.load(); }));
    return Val_unit;
  }));
  vorn_domain_state* d1 = vorn_domain_state_of(1);
  ASSERT_TRUE(vorn_test::wait_until([d1] { return d1->internal->running.load() != 0; }));
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_EQ(d1->action_pending.load(), 1u);
  EXPECT_EQ(d1->interrupt_pending.load(), 1u);
  release.store(true);
  vorn_domain_join(h);
}

// A handler that raises: the exception comes out of the poll, and a signal
// still recorded behind it is run at a later poll.
TEST_F(SignalsTest, ARaisingHandlerLeavesTheOthersForLater) {
  vorn_install_signal_handler(SIGUSR1,
                              vorn::closure([](value) -> value { vorn_failwith("handler failed"); }));
  vorn_install_signal_handler(SIGUSR2, logging_handler());
  ASSERT_EQ(raise(SIGUSR2), 0);
  ASSERT_EQ(raise(SIGUSR1), 0);
  std::string error;
  try {
    vorn_poll();
  } catch (const vorn_exception& e) {
    char* text = vorn_format_exception(e.exn());
    error = text;
    vorn_stat_free(text);
  }
  EXPECT_EQ(error, "Failure(\"handler failed\")");
  EXPECT_TRUE(host_log.signals.empty());
  EXPECT_NE(vorn_check_pending_signals(), 0);
  vorn_poll();
  EXPECT_EQ(host_log.signals, std::vector<int>{SIGUSR2});
}

TEST_F(SignalsTest, HandlerSurvivesCollections) {
  for (int i = 0; i < 3; i++) vorn_gc_collect();
  ASSERT_EQ(raise(SIGUSR1), 0);
  vorn_poll();
  EXPECT_EQ(host_log.signals, std::vector<int>{SIGUSR1});
}

TEST_F(SignalsTest, UnitRestoresTheDefaultDisposition) {
  struct sigaction current = {};
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &current), 0);
  EXPECT_NE(current.sa_handler, SIG_DFL);
  EXPECT_TRUE(current.sa_flags & SA_ONSTACK);
  vorn_install_signal_handler(SIGUSR1, Val_unit);
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST(SignalStackTest, InstalledForTheCallerAndDisabledWhenFreed) {
  void* stack = vorn_init_signal_stack();
  ASSERT_NE(stack, nullptr);
  stack_t ss = {};
  ASSERT_EQ(sigaltstack(nullptr, &ss), 0);
  EXPECT_EQ(ss.ss_sp, stack);
  EXPECT_GE(ss.ss_size, size_t{65536});
  EXPECT_EQ(ss.ss_flags & SS_DISABLE, 0);
  vorn_free_signal_stack(stack);
  ASSERT_EQ(sigaltstack(nullptr, &ss), 0);
  EXPECT_NE(ss.ss_flags & SS_DISABLE, 0);
  vorn_free_signal_stack(nullptr);
}

// A stack that is no longer the installed one is freed without touching the
// one in place.
TEST(SignalStackTest, FreeingAStackNotInstalledLeavesTheInstalledOneInPlace) {
  void* replaced = vorn_init_signal_stack();
  void* installed = vorn_init_signal_stack();
  ASSERT_NE(replaced, nullptr);
  ASSERT_NE(installed, nullptr);
  vorn_free_signal_stack(replaced);
  stack_t ss = {};
  ASSERT_EQ(sigaltstack(nullptr, &ss), 0);
  EXPECT_EQ(ss.ss_sp, installed);
  EXPECT_EQ(ss.ss_flags & SS_DISABLE, 0);
  vorn_free_signal_stack(installed);
}

}  // namespace
