// A loop of blocking sections that never polls between them, in a domain that
// has a tick thread (one thread has come and gone): the service thread sleeps
// through it though every tick posts a request, a waiting thread still gets
// the domain at the tick, and a collection that another domain starts is
// still answered for the domain while it is idle.  What the kernel says of
// the tick and service threads (/proc) is the evidence: the tick thread
// sleeps once a period, so its voluntary context switches count the ticks.
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "internal.h"
#include "support/support.hpp"
#include "support/threads_support.hpp"
#include "threads.h"
#include "vorn/host.hpp"
#include "vorn/thread_info.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// A tenth of the default: several ticks pass in a loop of a fraction of a
// second, and a loaded machine's late wake-up is still shorter than a tick.
constexpr intnat kTickUs = 10000;

// The kernel id of the one task named `name`, or 0.
pid_t task(const std::string& name) {
  pid_t tid = 0;
  vorn_test::wait_until([&] {
    std::vector<pid_t> found = vorn_test::tasks_named(name);
    if (found.size() != 1) return false;
    tid = found[0];
    return true;
  });
  return tid;
}

// The voluntary context switches of task `tid`: each is a sleep or a wait.
long voluntary_switches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// One section around nothing, with no poll before or after it.
void empty_section() {
  vorn_enter_blocking_section();
  vorn_leave_blocking_section();
}

class SectionLoop : public testing::Test {
 protected:
  void SetUp() override {
    vorn_test::start_runtime();
    vorn_thread_initialize(Val_unit);
    vorn_thread_set_tick_interval(Val_long(kTickUs));
    // One thread, come and gone: the domain keeps its tick thread.
    vorn::Frame<1> t;
    t[0] = vorn_test::spawn([] {});
    vorn_thread_join(t[0]);
    tick_ = task(vorn_test::tick_task_name(0));
    service_ = task("vorn-svc-0");
    ASSERT_NE(tick_, 0);
    ASSERT_NE(service_, 0);
  }
  void TearDown() override {
    vorn_thread_cleanup(Val_unit);
    vorn_thread_set_tick_interval(Val_long(VORN_TICK_INTERVAL_DEFAULT_US));
  }
  // Ticks since `from`, a reading of voluntary_switches(tick_).
  long ticks_since(long from) const { return voluntary_switches(tick_) - from; }

  pid_t tick_ = 0, service_ = 0;
};

// Every tick posts a request that the loop never polls for; the service
// thread may be woken by a tick that lands while the domain is idle, once,
// but not by the sections: entering one takes the request, and a request it
// declined is not put to it again at the next section.
TEST_F(SectionLoop, TheServiceThreadSleepsThroughIt) {
  constexpr long kTicks = 8;
  constexpr long kMinSections = 20000;
  const long tick_start = voluntary_switches(tick_);
  const long service_start = voluntary_switches(service_);
  long sections = 0;
  const auto deadline = clock_type::now() + 20s;
  while ((ticks_since(tick_start) < kTicks || sections < kMinSections) && clock_type::now() < deadline) {
    for (int i = 0; i < 1000; i++) empty_section();
    sections += 1000;
  }
  const long ticks = ticks_since(tick_start);
  const long woken = voluntary_switches(service_) - service_start;
  ASSERT_GE(ticks, kTicks) << "the loop did not last " << kTicks << " ticks";
  // A wake-up by a tick costs the service thread a wait or two (for the
  // domain lock, then for work); the sections none.
  EXPECT_LE(woken, 3 * ticks + 4) << sections << " sections over " << ticks << " ticks";
}

// The domain sits idle in one section for many ticks: the first tick that
// finds it idle wakes the service thread, which declines the request for the
// domain's next thread; the ticks after it find the request declined and
// leave the service thread asleep.  Each wake-up costs it a wait or two.
TEST_F(SectionLoop, AnIdleDomainsServiceThreadIsWokenOnceForManyTicks) {
  constexpr long kTicks = 20;
  const long tick_start = voluntary_switches(tick_);
  long service_start = 0;
  long woken = 0;
  long ticks = 0;
  {
    vorn::BlockingSection outside;
    service_start = voluntary_switches(service_);
    vorn_test::wait_until([&] { return ticks_since(tick_start) >= kTicks; });
    ticks = ticks_since(tick_start);
    woken = voluntary_switches(service_) - service_start;
  }
  ASSERT_GE(ticks, kTicks) << "the idle spell did not last " << kTicks << " ticks";
  EXPECT_LE(woken, 4) << "over " << ticks << " ticks of an idle domain";
}

// A thread waits for the domain while the loop runs (a new thread, before
// its first run).  Entering a section takes the tick's request and gives the
// domain away, which is the yield the request asks for: the waiter has the
// domain within a tick or two, and the loop goes on once it has ended.
TEST_F(SectionLoop, AWaiterGetsTheDomainAtTheTick) {
  std::atomic<bool> ran{false};
  vorn::Frame<1> t;
  t[0] = vorn_test::spawn([&] { ran = true; });
  ASSERT_TRUE(vorn_test::wait_until([] { return vorn_test::masterlock_of(0).waiters == 1; }));
  const long tick_start = voluntary_switches(tick_);
  const auto deadline = clock_type::now() + 20s;
  while (!ran.load() && clock_type::now() < deadline) empty_section();
  const long ticks = ticks_since(tick_start);
  EXPECT_TRUE(ran.load()) << "the waiter never got the domain, " << ticks << " ticks";
  // The tick that was under way when it came to wait, and the next.
  EXPECT_LE(ticks, 3);
  vorn_thread_join(t[0]);
}

// Another domain collects, over and over, while this one loops, then while
// it sits in one section with a declined request: each collection is
// answered for it, by its thread at a section's entry or by its service
// thread while it is idle, and none waits for a poll that never comes.
TEST_F(SectionLoop, CollectionsOfAnotherDomainAreAnswered) {
  constexpr int kCollections = 50;
  std::atomic<int> collected{0};
  std::atomic<bool> second_round{false};
  vorn_domain_handle* h = vorn_domain_spawn(vorn::closure([&](value) {
    for (int i = 0; i < kCollections; i++) {
      vorn_gc_collect();
      collected++;
    }
    while (!second_round.load()) {
      vorn::BlockingSection outside;
      vorn_test::wait_until([&] { return second_round.load(); });
    }
    for (int i = 0; i < kCollections; i++) {
      vorn_gc_collect();
      collected++;
    }
    return Val_unit;
  }));
  const auto deadline = clock_type::now() + 20s;
  while (collected.load() < kCollections && clock_type::now() < deadline) empty_section();
  EXPECT_EQ(collected.load(), kCollections) << "a collection waited for a poll during the loop";
  vorn_domain_internal* in = vorn_domain_state_of(0)->internal;
  bool all_answered = false, declined = false;
  {
    vorn::BlockingSection outside;
    // Idle, with the tick's request left for a thread of the domain.
    declined = vorn_test::wait_until([&] { return in->interrupt_declined.load() != 0; });
    second_round = true;
    all_answered = vorn_test::wait_until([&] { return collected.load() == 2 * kCollections; });
  }
  EXPECT_TRUE(declined) << "the service thread never declined a tick's request";
  EXPECT_TRUE(all_answered) << "collections answered for the idle domain: " << collected.load() - kCollections;
  vorn_domain_join(h);
}

}  // namespace
