// Stopping a domain: while other domains run, a stopping domain waits for all
// its other threads, marks its last thread ended, and leaves its entry fit for
// the next domain with its id; the last domain running stops at once.
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/support.hpp"
#include "support/threads_support.hpp"
#include "threads.h"
#include "vorn/host.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using vorn_test::formatted;
using vorn_test::masterlock_busy;
using vorn_test::own_record;
using vorn_test::ring;
using vorn_test::start_thread;
using vorn_test::status_triggered;

// What the stop hook left, seen by the stopping thread as the hook returns.
struct stop_outcome {
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  std::atomic<int> others_ended{-1};
  std::atomic<bool> active_thread_null{false};
  std::atomic<int> tick_thread_running{-1};
  std::atomic<uintnat> tick_thread_stop{99};
  std::atomic<bool> key_null{false};
};
stop_outcome outcome;
std::atomic<int> others_ended{0};

void observed_stop_hook(void) {
  outcome.entered.store(true);
  vorn_thread_domain_stop_hook();
  vorn_thread_table& entry = thread_table[vorn_state->id];
  outcome.others_ended.store(others_ended.load());
  outcome.active_thread_null.store(entry.active_thread == nullptr);
  outcome.tick_thread_running.store(entry.tick_thread_running);
  outcome.tick_thread_stop.store(entry.tick_thread_stop.load());
  outcome.key_null.store(st_tls_get(vorn_thread_key) == nullptr);
  outcome.returned.store(true);
}

class Stop : public testing::Test {
 protected:
  void SetUp() override {
    vorn_test::start_runtime();
    vorn_thread_initialize(Val_unit);
  }
  void TearDown() override {
    vorn_posix_fault_clear();
    vorn_thread_cleanup(Val_unit);
  }
};

constexpr int kOthers = 3;

TEST_F(Stop, WaitsForAllOtherThreadsThenResetsTheEntry) {
  vorn_domain_stop_hook = observed_stop_hook;
  std::atomic<int> started{0};
  std::atomic<bool> closure_returned{false}, release{false};
  std::atomic<int> id{-1};
  vorn::Frame<1> body;
  body[0] = vorn::closure([&](value) {
    id.store(vorn_state->id);
    // Threads that run until released, long after the closure returned.
    for (int i = 0; i < kOthers; i++) {
      start_thread([&](value) {
        started++;
        auto deadline = steady_clock::now() + 10s;
        while (!release.load() && steady_clock::now() < deadline) vorn_poll();
        others_ended++;
        return Val_unit;
      });
    }
    closure_returned.store(true);
    return Val_unit;
  });
  vorn_domain_handle* handle = vorn_domain_spawn(body[0]);
  ASSERT_TRUE(vorn_test::wait_until_polling(
      [&] { return closure_returned.load() && outcome.entered.load() && started.load() == kOthers; }));
  // The stop hook waits while its other threads run.
  EXPECT_FALSE(outcome.returned.load());
  release.store(true);
  vorn_domain_join(handle);

  EXPECT_TRUE(outcome.returned.load());
  EXPECT_EQ(outcome.others_ended.load(), kOthers);
  EXPECT_TRUE(outcome.active_thread_null.load());
  EXPECT_EQ(outcome.tick_thread_running.load(), 0);
  EXPECT_EQ(outcome.tick_thread_stop.load(), 0u);
  EXPECT_TRUE(outcome.key_null.load());
  EXPECT_TRUE(vorn_test::no_tick_task(id.load()));
}

// A thread of another domain waiting for the stopping domain's last thread
// wakes when the domain stops.
TEST_F(Stop, DomainAloneInItsRingJoinsNothingAndWakesItsJoiners) {
  vorn_domain_stop_hook = observed_stop_hook;
  vorn::GlobalRoot stopping_thread;
  std::atomic<bool> published{false};
  std::atomic<int> id{-1};
  vorn::Frame<1> body;
  body[0] = vorn::closure([&](value) {
    id.store(vorn_state->id);
    stopping_thread.set(vorn_thread_self(Val_unit));
    published.store(true, std::memory_order_release);
    // Ends only once domain 0's thread waits in its join, out of its domain.
    EXPECT_TRUE(vorn_test::wait_until_polling([] { return !masterlock_busy(0); }));
    return Val_unit;
  });
  vorn_domain_handle* handle = vorn_domain_spawn(body[0]);
  ASSERT_TRUE(vorn_test::wait_until_polling([&] { return published.load(std::memory_order_acquire); }));
  vorn_thread_join(stopping_thread.get());
  EXPECT_TRUE(status_triggered(stopping_thread.get()));
  vorn_domain_join(handle);
  EXPECT_EQ(outcome.others_ended.load(), 0);
  EXPECT_TRUE(outcome.active_thread_null.load());
  EXPECT_EQ(outcome.tick_thread_running.load(), 0);
  EXPECT_TRUE(outcome.key_null.load());
  EXPECT_EQ(ring(id.load()).size(), 0u);
}

TEST_F(Stop, NextDomainWithTheIdGetsAFreshEntryAndTheSameMasterLockMutex) {
  auto run_domain = [](std::function<value(value)> fn, int* id) {
    vorn::Frame<1> body;
    body[0] = vorn::closure(std::move(fn));
    vorn_domain_handle* handle = vorn_domain_spawn(body[0]);
    *id = vorn_domain_handle_id(handle);
    return vorn_domain_join(handle);
  };
  int first = -1, second = -1, third = -1;
  // The first leaves its tick thread running and a thread in its ring when
  // its closure returns.
  run_domain(
      [](value) {
        start_thread([](value) { return Val_unit; });
        return Val_unit;
      },
      &first);

  // The stop left the flag at 0 already; set, it shows that the next
  // domain's start resets it rather than relying on that.
  thread_table[first].tick_thread_stop.store(1);

  uintnat next_id = thread_next_id.load();
  std::atomic<bool> fresh_ring{false}, fresh_id{false}, lock_made{false}, created_and_joined{false};
  std::atomic<int> tick_thread_running{-1};
  std::atomic<uintnat> tick_thread_stop{99};
  run_domain(
      [&](value) {
        vorn_thread_table& entry = thread_table[vorn_state->id];
        vorn_thread_t main = entry.active_thread;
        fresh_ring.store(main != nullptr && main == own_record() && main->next == main && main->prev == main);
        fresh_id.store(main != nullptr && Long_val(Field(main->descr, 0)) == static_cast<intnat>(next_id));
        lock_made.store(entry.thread_lock.init && masterlock_busy(vorn_state->id));
        tick_thread_running.store(entry.tick_thread_running);
        tick_thread_stop.store(entry.tick_thread_stop.load());
        vorn::Frame<1> descr;
        descr[0] = start_thread([](value) { return Val_unit; });
        vorn_thread_join(descr[0]);
        created_and_joined.store(true);
        return Val_unit;
      },
      &second);
  EXPECT_EQ(second, first);
  EXPECT_TRUE(fresh_ring.load());
  EXPECT_TRUE(fresh_id.load());
  EXPECT_TRUE(lock_made.load());
  EXPECT_EQ(tick_thread_running.load(), 0);
  EXPECT_EQ(tick_thread_stop.load(), 0u);
  EXPECT_TRUE(created_and_joined.load());

  // The master lock keeps the mutex it has: with mutex creation failing, the
  // domain's start fails only where its first descriptor makes its event.
  vorn_posix_fault_inject(POSIX_MUTEX_INIT, 0, 1, EAGAIN);
  std::string raised;
  try {
    run_domain([](value) { return Val_unit; }, &third);
  } catch (const vorn_exception& e) {
    raised = formatted(e.exn());
  }
  EXPECT_EQ(third, first);
  EXPECT_EQ(vorn_posix_fault_hits(POSIX_MUTEX_INIT), 1u);
  EXPECT_EQ(raised, "Sys_error(\"Thread.create: Resource temporarily unavailable\")");
}

// The last domain running leaves with the process: nothing to wait for.
TEST_F(Stop, WithOneDomainRunningReturnsAtOnce) {
  vorn::Frame<1> descr;
  descr[0] = start_thread([](value) { return Val_unit; });
  vorn_thread_t main = own_record();
  vorn_thread_t other = main->next;
  ASSERT_NE(other, main);

  vorn_thread_domain_stop_hook();
  EXPECT_EQ(ring(0), (std::vector<vorn_thread_t>{main, other}));
  EXPECT_EQ(thread_table[0].active_thread, main);
  EXPECT_EQ(own_record(), main);
  EXPECT_EQ(thread_table[0].tick_thread_running, 1);
  EXPECT_FALSE(status_triggered(main->descr));
  EXPECT_FALSE(status_triggered(descr[0]));

  vorn_thread_join(descr[0]);
  EXPECT_EQ(ring(0), std::vector<vorn_thread_t>{main});
}

}  // namespace
