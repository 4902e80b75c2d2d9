// The stall report and the contention figures: a thread that keeps its domain
// without polling while another waits is reported once, one that polls never;
// on a scripted hand-over whose holds and waits are known, the figures agree.
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "st_clock.h"
#include "support/threads_support.hpp"
#include "threads.h"
#include "vorn/host.hpp"
#include "vorn/thread_events.h"
#include "vorn/thread_info.h"

namespace {

using namespace std::chrono_literals;
using vorn_test::own_id;
using vorn_test::spawn;
using clock_type = std::chrono::steady_clock;

// Spins in C, without a poll point, for `d`.
void spin_without_polling(std::chrono::nanoseconds d) {
  auto until = clock_type::now() + d;
  while (clock_type::now() < until) {
  }
}

std::mutex stalls_mutex;
std::vector<vorn_thread_event_info> stalls;  // under stalls_mutex

void record_stall(const vorn_thread_event_info* info, void*) {
  std::lock_guard<std::mutex> guard(stalls_mutex);
  stalls.push_back(*info);
}

size_t stall_count() {
  std::lock_guard<std::mutex> guard(stalls_mutex);
  return stalls.size();
}

class StallReport : public testing::Test {
 protected:
  void SetUp() override {
    vorn_test::start_runtime();
    vorn_thread_initialize(Val_unit);
    {
      std::lock_guard<std::mutex> guard(stalls_mutex);
      stalls.clear();  // a test's reports are its own, in one process too
    }
    handle_ = vorn_thread_event_hook_add(VORN_THREAD_STALLED, record_stall, nullptr);
    ASSERT_GT(handle_, 0);
  }
  void TearDown() override {
    vorn_thread_event_hook_remove(handle_);
    vorn_thread_stall_report(0, 0);
    vorn_thread_cleanup(Val_unit);
  }
  int handle_ = 0;
};

constexpr unsigned stall_ticks = 3;

TEST_F(StallReport, ASpinningHolderIsReportedOnceWithItsId) {
  ASSERT_EQ(vorn_thread_stall_report(stall_ticks, 1), 1);
  std::atomic<intnat> id{-1};
  std::atomic<bool> spinning{false};
  vorn::Frame<1> t;
  t[0] = spawn([&] {
    id = own_id();
    spinning = true;
    // Half a second at least, and on past the report long enough to show
    // that it comes only once (a loaded machine may tick late).
    auto start = clock_type::now();
    while (clock_type::now() - start < 500ms || (stall_count() == 0 && clock_type::now() - start < 10s))
      spin_without_polling(1ms);
    spin_without_polling(300ms);
  });
  testing::internal::CaptureStderr();
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([&] { return spinning.load(); }));
  }
  // Waited for the lock all through the spin.
  vorn_thread_join(t[0]);
  std::string err = testing::internal::GetCapturedStderr();
  std::lock_guard<std::mutex> guard(stalls_mutex);
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0].thread_id, id.load());
  EXPECT_EQ(stalls[0].domain_id, 0);
  EXPECT_GE(stalls[0].held_ns, (stall_ticks - 1) * 50000000ull);
  EXPECT_EQ(stalls[0].waiters, 1u);
  std::string line = "vorn: thread " + std::to_string(id.load()) + " of domain 0 has held the domain for ";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
  EXPECT_NE(err.find(" ms without reaching a poll point; 1 thread(s) waiting\n"), std::string::npos) << err;
}

TEST_F(StallReport, HoldersThatPollAreNeverReported) {
  ASSERT_EQ(vorn_thread_stall_report(stall_ticks, 0), 1);
  // Two threads that poll while they spin: each waits for the other in turn.
  std::atomic<int> done{0};
  vorn::Frame<2> t;
  for (int i = 0; i < 2; i++) {
    t[i] = spawn([&] {
      auto until = clock_type::now() + 500ms;
      while (clock_type::now() < until) vorn_poll();
      done++;
    });
  }
  vorn_thread_join(t[0]);
  vorn_thread_join(t[1]);
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(stall_count(), 0u);
}

TEST_F(StallReport, SwitchedOffReportsNothing) {
  ASSERT_EQ(vorn_thread_stall_report(stall_ticks, 0), 1);
  ASSERT_EQ(vorn_thread_stall_report(0, 0), 1);
  std::atomic<bool> spinning{false};
  vorn::Frame<1> t;
  t[0] = spawn([&] {
    spinning = true;
    spin_without_polling(400ms);
  });
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([&] { return spinning.load(); }));
  }
  vorn_thread_join(t[0]);
  EXPECT_EQ(stall_count(), 0u);
}

// --- the stall report tick by tick ---------------------------------------------------

// Ticks driven one at a time.  While `driving`, domain 0's tick thread stops
// in its call of vorn_interrupt_self, which comes after the tick's stall
// check and its new request, until the test lets that tick go; the next
// tick's check has been made once the tick thread stops there again.
struct tick_driver {
  std::mutex mutex;
  std::condition_variable changed;
  bool driving = false;  // under mutex
  unsigned arrived = 0;  // under mutex: ticks whose check is done
  unsigned granted = 0;  // under mutex: ticks let go
};
tick_driver driver;

bool on_tick_thread() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return strcmp(name, "vorn-tick-0") == 0;
}

// The tick thread's next tick: true once its check is done, within a
// deadline.
bool one_tick() {
  std::unique_lock<std::mutex> lock(driver.mutex);
  unsigned target = driver.arrived + 1;
  driver.granted = driver.arrived;
  driver.changed.notify_all();
  return driver.changed.wait_for(lock, 10s, [&] { return driver.arrived >= target; });
}

// Spins in C, without a poll point, until `stop` (or a deadline that keeps a
// failed test from hanging).
void spin_until(const std::atomic<bool>& stop) {
  auto until = clock_type::now() + 20s;
  while (!stop.load() && clock_type::now() < until) {
  }
}

}  // namespace

extern "C" void vorn_interrupt_self(void) {
  static auto next = vorn_test::next_definition<void (*)(void)>("vorn_interrupt_self");
  if (on_tick_thread()) {
    std::unique_lock<std::mutex> lock(driver.mutex);
    if (driver.driving) {
      unsigned mine = ++driver.arrived;
      driver.changed.notify_all();
      driver.changed.wait(lock, [&] { return !driver.driving || driver.granted >= mine; });
    }
  }
  next();
}

namespace {

// A holder and a thread that comes to wait for it on cue.  The waiter starts
// first and parks in a blocking section; the holder then takes the domain
// and spins without a poll point.
class StallTicks : public StallReport {
 protected:
  void SetUp() override {
    StallReport::SetUp();
    vorn_thread_set_tick_interval(Val_long(VORN_TICK_INTERVAL_MIN_US));
    std::lock_guard<std::mutex> lock(driver.mutex);
    driver.driving = true;
    driver.arrived = 0;
    driver.granted = 0;
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(driver.mutex);
      driver.driving = false;
      driver.changed.notify_all();
    }
    vorn_thread_set_tick_interval(Val_long(VORN_TICK_INTERVAL_DEFAULT_US));
    StallReport::TearDown();
  }

  // Starts the waiter (parked until come_to_wait) and then the holder, which
  // runs `holding` once it has the domain; returns in a blocking section's
  // place, with the holder running and the first tick done.
  void start(std::function<void()> holding) {
    ASSERT_EQ(vorn_thread_stall_report(stall_ticks, 0), 1);
    waiter_ = std::make_unique<vorn::GlobalRoot>();
    holder_ = std::make_unique<vorn::GlobalRoot>();
    waiter_->set(spawn([this] {
      {
        vorn::BlockingSection outside;
        parked_ = true;
        vorn_test::wait_until([this] { return come_to_wait_.load(); });
      }
      // Holds the domain now: once the waiter of a hand-over, it holds it in turn.
      waiter_holds_ = true;
      spin_until(stop_);
    }));
    {
      vorn::BlockingSection outside;
      ASSERT_TRUE(vorn_test::wait_until([this] { return parked_.load(); }));
    }
    holder_->set(spawn([this, holding] {
      holder_id_ = own_id();
      holding();
    }));
  }
  // The waiter comes to wait for the domain.
  void come_to_wait() {
    come_to_wait_ = true;
    ASSERT_TRUE(vorn_test::wait_until([] { return vorn_test::masterlock_of(0).waiters > 0; }));
  }
  // Once the test has let both threads go (stop_), from inside a blocking section.
  void finish() {
    vorn_thread_join(waiter_->get());
    vorn_thread_join(holder_->get());
  }

  std::unique_ptr<vorn::GlobalRoot> waiter_, holder_;  // descriptors; made once the runtime runs
  std::atomic<bool> parked_{false}, come_to_wait_{false}, waiter_holds_{false}, stop_{false};
  std::atomic<bool> holding_{false};
  std::atomic<intnat> holder_id_{-1};
};

// The holder spins from its start to the end.
void spin(std::atomic<bool>& holding, const std::atomic<bool>& stop) {
  holding = true;
  spin_until(stop);
}

TEST_F(StallTicks, ReportedOnTheTickThatMakesTheThresholdNotBefore) {
  start([this] { spin(holding_, stop_); });
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([this] { return holding_.load(); }));
    // Nobody waits yet: this tick only leaves its request, unconsumed.
    EXPECT_TRUE(one_tick());
    come_to_wait();
    for (unsigned tick = 1; tick < stall_ticks; tick++) EXPECT_TRUE(one_tick());
    EXPECT_EQ(stall_count(), 0u) << "reported before " << stall_ticks << " missed ticks";
    EXPECT_TRUE(one_tick());
    EXPECT_EQ(stall_count(), 1u) << "not reported on the tick that made " << stall_ticks;
    for (unsigned tick = 0; tick < stall_ticks; tick++) EXPECT_TRUE(one_tick());
    EXPECT_EQ(stall_count(), 1u) << "reported more than once";
    stop_ = true;
  }
  finish();
  std::lock_guard<std::mutex> guard(stalls_mutex);
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0].thread_id, holder_id_.load());
  EXPECT_EQ(stalls[0].waiters, 1u);
}

// A thread that computes with nobody waiting keeps nobody from running; its
// ticks do not count towards a report once somebody comes to wait.
TEST_F(StallTicks, ALoneHolderIsNotReported) {
  start([this] { spin(holding_, stop_); });
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([this] { return holding_.load(); }));
    for (unsigned tick = 0; tick < 2 * stall_ticks + 1; tick++) EXPECT_TRUE(one_tick());
    EXPECT_EQ(stall_count(), 0u) << "a holder with nobody waiting reported";
    come_to_wait();
    for (unsigned tick = 1; tick < stall_ticks; tick++) EXPECT_TRUE(one_tick());
    EXPECT_EQ(stall_count(), 0u) << "ticks without a waiter counted";
    EXPECT_TRUE(one_tick());
    EXPECT_EQ(stall_count(), 1u);
    stop_ = true;
  }
  finish();
}

// The holder hands the domain to the waiter without a poll point, a tick short
// of its report, and waits for it back: the new holder's count starts at 0.
TEST_F(StallTicks, AHandOverStartsTheCountAgain) {
  std::atomic<bool> hand_over{false};
  start([this, &hand_over] {
    holding_ = true;
    spin_until(hand_over);
    vorn_enter_blocking_section_no_pending();
    // Taken back at once, the domain might never have changed hands.
    vorn_test::wait_until([this] { return waiter_holds_.load(); });
    vorn_leave_blocking_section();
  });
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([this] { return holding_.load(); }));
    EXPECT_TRUE(one_tick());
    come_to_wait();
    for (unsigned tick = 1; tick < stall_ticks; tick++) EXPECT_TRUE(one_tick());
    EXPECT_EQ(stall_count(), 0u);
    hand_over = true;
    // The waiter holds, and the first holder waits for it.
    ASSERT_TRUE(vorn_test::wait_until(
        [this] { return waiter_holds_.load() && vorn_test::masterlock_of(0).waiters > 0; }));
    for (unsigned tick = 1; tick < stall_ticks; tick++) EXPECT_TRUE(one_tick());
    EXPECT_EQ(stall_count(), 0u) << "the first holder's missed ticks carried over to the next";
    EXPECT_TRUE(one_tick());
    EXPECT_EQ(stall_count(), 1u);
    stop_ = true;
  }
  intnat first_holder = holder_id_.load();
  finish();
  std::lock_guard<std::mutex> guard(stalls_mutex);
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_NE(stalls[0].thread_id, first_holder);
}

// The holder consumes the tick's request (what the external-interrupt hook
// does at a poll point) before anybody waits: the next tick finds it
// consumed and counts no missed tick.
TEST_F(StallTicks, AConsumedRequestIsNoMissedTick) {
  std::atomic<bool> poll_now{false}, polled{false};
  start([this, &poll_now, &polled] {
    holding_ = true;
    spin_until(poll_now);
    vorn_thread_interrupt_hook();
    polled = true;
    spin_until(stop_);
  });
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([this] { return holding_.load(); }));
    EXPECT_TRUE(one_tick());
    poll_now = true;
    ASSERT_TRUE(vorn_test::wait_until([&] { return polled.load(); }));
    EXPECT_EQ(vorn_domain_state_of(0)->requested_external_interrupt.load(), 0u);
    come_to_wait();
    for (unsigned tick = 0; tick < stall_ticks; tick++) EXPECT_TRUE(one_tick());
    EXPECT_EQ(stall_count(), 0u) << "the tick that found the request consumed counted as missed";
    EXPECT_TRUE(one_tick());
    EXPECT_EQ(stall_count(), 1u);
    stop_ = true;
  }
  finish();
}

// --- contention figures -------------------------------------------------------------

class Contention : public testing::Test {
 protected:
  void SetUp() override {
    vorn_test::start_runtime();
    vorn_thread_initialize(Val_unit);
  }
  void TearDown() override {
    vorn_thread_contention_disable(0);
    vorn_thread_contention_keep_ended(0, 4096);
    vorn_thread_cleanup(Val_unit);
  }
};

constexpr uint64_t ms = 1000000;
// One tick, and what a loaded machine adds to a wake-up.
constexpr uint64_t slack = 60 * ms;

const vorn_thread_contention* figures_of(const std::vector<vorn_thread_contention>& all, int64_t id) {
  for (const auto& f : all)
    if (f.thread_id == id) return &f;
  return nullptr;
}

// The main thread waits for the lock while a worker holds it for 300 ms; the
// worker then sleeps 200 ms in a blocking section while the main thread joins
// it, so the domain is idle for those 200 ms.
TEST_F(Contention, FiguresOfAScriptedHandOverAgreeWithTheScript) {
  ASSERT_EQ(vorn_thread_contention_enable(0), 1);
  intnat main_id = own_id();
  std::atomic<intnat> worker_id{-1};
  std::atomic<bool> holding{false};
  vorn::Frame<1> t;
  t[0] = spawn([&] {
    worker_id = own_id();
    holding = true;
    spin_without_polling(300ms);
    vorn::BlockingSection outside;
    timespec pause = {0, 200000000};
    nanosleep(&pause, nullptr);
  });
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([&] { return holding.load(); }));
  }
  vorn_thread_join(t[0]);

  vorn_domain_contention domain{};
  std::vector<vorn_thread_contention> threads(1);
  long n = vorn_thread_contention_read(0, &domain, threads.data(), threads.size());
  ASSERT_EQ(n, 2);  // more than the room given: counted, not written
  threads.resize(static_cast<size_t>(n));
  ASSERT_EQ(vorn_thread_contention_read(0, &domain, threads.data(), threads.size()), 2);
  const vorn_thread_contention* main_f = figures_of(threads, main_id);
  const vorn_thread_contention* worker_f = figures_of(threads, worker_id.load());
  ASSERT_NE(main_f, nullptr);
  ASSERT_NE(worker_f, nullptr);

  EXPECT_GE(worker_f->held_ns, 300 * ms);
  EXPECT_LE(worker_f->held_ns, 300 * ms + slack);
  EXPECT_EQ(worker_f->handovers, 2u);  // at its start and after its sleep
  EXPECT_EQ(worker_f->exited, 1);
  EXPECT_EQ(worker_f->blocking_sections, 1u);
  EXPECT_LE(worker_f->wait_after_blocking_max_ns, slack);

  // The main thread left its blocking section while the worker spun.
  EXPECT_GE(main_f->waiting_ns, 300 * ms - slack);
  EXPECT_LE(main_f->waiting_ns, 300 * ms + slack);
  EXPECT_GE(main_f->blocking_sections, 2u);  // the wait for the spin, the join
  EXPECT_GE(main_f->wait_after_blocking_max_ns, 300 * ms - slack);
  EXPECT_LE(main_f->wait_after_blocking_max_ns, 300 * ms + slack);
  EXPECT_LE(main_f->wait_after_blocking_median_ns, main_f->wait_after_blocking_p99_ns);
  EXPECT_LE(main_f->wait_after_blocking_p99_ns, main_f->wait_after_blocking_max_ns);
  EXPECT_EQ(main_f->exited, 0);

  // The shares add up: the threads' holds are the domain's, and with the
  // 200 ms of idleness they make the domain's time.
  EXPECT_EQ(main_f->held_ns + worker_f->held_ns, domain.held_ns);
  EXPECT_NEAR(main_f->held_share + worker_f->held_share, domain.held_share, 1e-9);
  EXPECT_LE(domain.held_ns, domain.wall_ns);
  EXPECT_GE(domain.wall_ns - domain.held_ns, 200 * ms);
  EXPECT_LE(domain.wall_ns - domain.held_ns, 200 * ms + slack);
  EXPECT_EQ(domain.thread_count, 2u);
}

// Waits after blocking sections of known lengths: each of 20 sections ends
// while another thread holds the lock for a set time, the i-th for i ms.
TEST_F(Contention, WaitDistributionAfterBlockingSections) {
  ASSERT_EQ(vorn_thread_contention_enable(0), 1);
  constexpr int sections = 20;
  std::atomic<intnat> waiter_id{-1};
  std::atomic<int> phase{0};  // the waiter's section i is open while phase == 2i+1
  vorn::Frame<1> waiter;
  waiter[0] = spawn([&] {
    waiter_id = own_id();
    for (int i = 0; i < sections; i++) {
      vorn::BlockingSection outside;
      phase = 2 * i + 1;
      vorn_test::wait_until([&] { return phase.load() == 2 * i + 2; });
    }
  });
  for (int i = 0; i < sections; i++) {
    {
      vorn::BlockingSection outside;
      ASSERT_TRUE(vorn_test::wait_until([&] { return phase.load() == 2 * i + 1; }));
    }
    // Holding: the waiter leaves its section now and waits i ms.
    phase = 2 * i + 2;
    ASSERT_TRUE(vorn_test::wait_until([] { return vorn_test::masterlock_of(0).waiters > 0; }));
    spin_without_polling(std::chrono::milliseconds(i));
  }
  vorn_thread_join(waiter[0]);
  std::vector<vorn_thread_contention> threads(4);
  long n = vorn_thread_contention_read(0, nullptr, threads.data(), threads.size());
  ASSERT_EQ(n, 2);
  const vorn_thread_contention* f = figures_of(threads, waiter_id.load());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->blocking_sections, static_cast<uint64_t>(sections));
  // The waits are about 0..19 ms, each a little longer than its spin; the
  // quantiles are a histogram bucket's value, within 3 % of the wait.
  EXPECT_GE(f->wait_after_blocking_median_ns, 9 * ms * 97 / 100);
  EXPECT_LE(f->wait_after_blocking_median_ns, 10 * ms + slack);
  EXPECT_GE(f->wait_after_blocking_max_ns, 19 * ms);
  EXPECT_GE(f->wait_after_blocking_p99_ns, 18 * ms * 97 / 100);
  EXPECT_LE(f->wait_after_blocking_p99_ns, f->wait_after_blocking_max_ns);
}

TEST_F(Contention, SwitchingOnAndOff) {
  EXPECT_EQ(vorn_thread_contention_read(0, nullptr, nullptr, 0), -1);
  EXPECT_EQ(vorn_thread_contention_enable(-1), 0);
  EXPECT_EQ(vorn_thread_contention_enable(static_cast<int>(vorn_params->max_domains)), 0);
  EXPECT_EQ(vorn_thread_contention_disable(0), 0);
  ASSERT_EQ(vorn_thread_contention_enable(0), 1);
  vorn_thread_join(spawn([] {}));
  EXPECT_EQ(vorn_thread_contention_read(0, nullptr, nullptr, 0), 2);
  // Off drops the figures; on again starts afresh.
  EXPECT_EQ(vorn_thread_contention_disable(0), 1);
  EXPECT_EQ(vorn_thread_contention_read(0, nullptr, nullptr, 0), -1);
  ASSERT_EQ(vorn_thread_contention_enable(0), 1);
  EXPECT_EQ(vorn_thread_contention_read(0, nullptr, nullptr, 0), 0);
  vorn_thread_join(spawn([] {}));
  EXPECT_EQ(vorn_thread_contention_read(0, nullptr, nullptr, 0), 2);
}

// The figures of every thread of `domain` with figures of its own (none
// while off), and the domain's into *domain when not null.
std::vector<vorn_thread_contention> read_threads(int domain, vorn_domain_contention* totals = nullptr) {
  std::vector<vorn_thread_contention> threads;
  for (;;) {
    long n = vorn_thread_contention_read(domain, totals, threads.data(), threads.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) <= threads.size()) {
      threads.resize(static_cast<size_t>(n));
      return threads;
    }
    threads.resize(static_cast<size_t>(n));
  }
}

// A thread that waits for the lock when the figures are switched on waits,
// for them, from the switch: its first event is its RESUMED.
TEST_F(Contention, AThreadAlreadyWaitingAtTheSwitchWaitsFromTheSwitch) {
  std::atomic<intnat> id{-1};
  vorn::Frame<1> t;
  t[0] = spawn([&] { id = own_id(); });
  ASSERT_TRUE(vorn_test::wait_until([] { return vorn_test::masterlock_of(0).waiters > 0; }));
  ASSERT_EQ(vorn_thread_contention_enable(0), 1);
  spin_without_polling(50ms);
  vorn_thread_join(t[0]);
  std::vector<vorn_thread_contention> threads = read_threads(0);
  ASSERT_EQ(threads.size(), 2u);
  const vorn_thread_contention* f = figures_of(threads, id.load());
  ASSERT_NE(f, nullptr);
  EXPECT_GE(f->waiting_ns, 50 * ms);
  EXPECT_LE(f->waiting_ns, 50 * ms + slack);
  EXPECT_EQ(f->handovers, 1u);
  EXPECT_EQ(f->exited, 1);
}

// The reading thread held the lock before the switch, gave it up once and
// holds it again at the read: both holds are its own, up to the read.
TEST_F(Contention, TheReadersOwnHoldsCountUpToTheRead) {
  intnat self = own_id();
  ASSERT_EQ(vorn_thread_contention_enable(0), 1);
  spin_without_polling(40ms);
  { vorn::BlockingSection outside; }
  spin_without_polling(40ms);
  vorn_domain_contention domain{};
  std::vector<vorn_thread_contention> threads = read_threads(0, &domain);
  ASSERT_EQ(threads.size(), 1u);
  const vorn_thread_contention* f = figures_of(threads, self);
  ASSERT_NE(f, nullptr);
  EXPECT_GE(f->held_ns, 80 * ms);
  EXPECT_LE(f->held_ns, domain.wall_ns);
  EXPECT_EQ(f->handovers, 1u);
  EXPECT_EQ(f->exited, 0);
  EXPECT_EQ(domain.held_ns, f->held_ns);
  EXPECT_GT(domain.held_share, 0.5);
}

}  // namespace

// The kernel's membarrier, counted, and refused on demand.
std::atomic<bool> refuse_membarrier{false};
std::atomic<unsigned> membarriers{0};

extern "C" long syscall(long number, ...) noexcept {
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& x : a) x = va_arg(args, long);
  va_end(args);
  if (number == SYS_membarrier) {
    membarriers++;
    if (refuse_membarrier.load()) {
      errno = ENOSYS;
      return -1;
    }
  }
  static auto next = vorn_test::next_definition<long (*)(long, ...)>("syscall");
  return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace {

// The figures' clock is the one this machine's facts choose, or
// CLOCK_MONOTONIC when the environment asks for it (the suite runs these
// cases both ways).
TEST_F(Contention, TheFiguresRunOnTheClockChosenForThisMachine) {
  ASSERT_EQ(vorn_thread_contention_enable(0), 1);
  const char* wanted = getenv("VORN_CONTENTION_CLOCK");
  bool monotonic = wanted != nullptr && std::string(wanted) == "monotonic";
  EXPECT_EQ(st_ticks_on_tsc.load(), !monotonic && st_ticks_choose(st_ticks_facts_here()) == st_ticks_source::tsc);
}

// Threads hand the domain over all the time while a thread outside the
// runtime reads the figures.  Each read is of one moment: the domain's holds
// are the sum of the threads' and within its wall time, no thread holds for
// longer than that, and from one read to the next no figure of a thread
// goes down.  No read waits for ever, and once the threads are done their
// counts are exact.
void reads_while_threads_hand_over() {
  ASSERT_EQ(vorn_thread_contention_enable(0), 1);
  constexpr int kThreads = 3;
  constexpr int kSections = 20000;
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::thread reader([&] {
    std::map<int64_t, vorn_thread_contention> last;
    std::vector<vorn_thread_contention> threads(2 * kThreads + 2);
    bool failed = false;
    while (!done.load() && !failed) {
      vorn_domain_contention domain{};
      long n = vorn_thread_contention_read(0, &domain, threads.data(), threads.size());
      ASSERT_GE(n, 0);  // none before the first event since the switch
      ASSERT_LE(static_cast<size_t>(n), threads.size());
      uint64_t held = 0;
      for (long i = 0; i < n; i++) {
        const vorn_thread_contention& f = threads[static_cast<size_t>(i)];
        held += f.held_ns;
        failed |= f.held_ns > domain.wall_ns || f.waiting_ns > domain.wall_ns;
        failed |= f.wait_after_blocking_median_ns > f.wait_after_blocking_p99_ns ||
                  f.wait_after_blocking_p99_ns > f.wait_after_blocking_max_ns;
        auto was = last.find(f.thread_id);
        if (was != last.end()) {
          const vorn_thread_contention& w = was->second;
          failed |= f.held_ns < w.held_ns || f.waiting_ns < w.waiting_ns || f.handovers < w.handovers ||
                    f.blocking_sections < w.blocking_sections ||
                    f.wait_after_blocking_max_ns < w.wait_after_blocking_max_ns;
          EXPECT_FALSE(failed) << "thread " << f.thread_id << ": held " << w.held_ns << " -> " << f.held_ns
                               << ", waiting " << w.waiting_ns << " -> " << f.waiting_ns << ", handovers "
                               << w.handovers << " -> " << f.handovers;
        }
        last[f.thread_id] = f;
      }
      EXPECT_EQ(held, domain.held_ns);
      EXPECT_LE(domain.held_ns, domain.wall_ns);
      failed |= held != domain.held_ns || domain.held_ns > domain.wall_ns;
      reads++;
    }
  });
  std::vector<intnat> ids(kThreads);
  vorn::Frame<kThreads> t;
  for (int i = 0; i < kThreads; i++) {
    t[i] = spawn([&ids, i] {
      ids[static_cast<size_t>(i)] = own_id();
      for (int k = 0; k < kSections; k++) {
        vorn::BlockingSection outside;
      }
    });
  }
  for (int i = 0; i < kThreads; i++) vorn_thread_join(t[i]);
  {
    vorn::BlockingSection outside;
    EXPECT_TRUE(vorn_test::wait_until([&] { return reads.load() >= 100; })) << reads.load() << " reads";
    done = true;
    reader.join();
  }
  std::vector<vorn_thread_contention> threads = read_threads(0);
  for (int i = 0; i < kThreads; i++) {
    const vorn_thread_contention* f = figures_of(threads, ids[static_cast<size_t>(i)]);
    ASSERT_NE(f, nullptr) << "thread " << i;
    EXPECT_EQ(f->handovers, kSections + 1u) << "thread " << i;  // its start, and after each section
    EXPECT_EQ(f->blocking_sections, static_cast<uint64_t>(kSections)) << "thread " << i;
    EXPECT_EQ(f->exited, 1) << "thread " << i;
  }
}

TEST_F(Contention, ReadsWhileThreadsHandOverAreEachOfOneMoment) {
  reads_while_threads_hand_over();
  // The query, the registration, and a barrier for each read.
  EXPECT_GT(membarriers.load(), 2u);
}

// A kernel that has no membarrier for the process: each event path makes
// its own fence, and the reads are as exact.
TEST_F(Contention, WithoutTheKernelsBarrierEachEventPathFencesItself) {
  refuse_membarrier = true;
  reads_while_threads_hand_over();
  EXPECT_EQ(membarriers.load(), 1u);  // the query, refused
}

// A second domain with one thread, which does a blocking section each time
// it is asked to.
struct sectioned_domain {
  std::atomic<int> id{-1};
  std::atomic<intnat> thread{-1};
  std::atomic<int> wanted{0};
  std::atomic<int> done{0};
  std::atomic<bool> release{false};
  vorn_domain_handle* handle = nullptr;

  void spawn() {
    handle = vorn_domain_spawn(vorn::closure([this](value) {
      thread = own_id();
      id = vorn_state->id;
      for (;;) {
        EXPECT_TRUE(
            vorn_test::wait_until_polling([this] { return release.load() || wanted.load() > done.load(); }));
        if (release.load()) break;
        { vorn::BlockingSection outside; }
        done++;
      }
      return Val_unit;
    }));
    ASSERT_TRUE(vorn_test::wait_until_polling([this] { return id.load() >= 0; }));
  }
  // Asks for `count` more sections and waits for them.
  bool sections(int count) {
    wanted += count;
    return vorn_test::wait_until_polling([&] { return done.load() == wanted.load(); });
  }
  ~sectioned_domain() {
    release = true;
    if (handle != nullptr) vorn_domain_join(handle);
  }
};

uint64_t handovers_of(int domain, int64_t id) {
  std::vector<vorn_thread_contention> threads = read_threads(domain);
  const vorn_thread_contention* f = figures_of(threads, id);
  return f == nullptr ? 0 : f->handovers;
}

// Each domain's figures go on while the other's are switched off, whichever
// is switched off first.
TEST_F(Contention, TwoDomainsAreSwitchedOnAndOffApart) {
  sectioned_domain other;
  other.spawn();
  const int d = other.id.load();
  ASSERT_NE(d, 0);
  ASSERT_EQ(vorn_thread_contention_enable(0), 1);
  ASSERT_EQ(vorn_thread_contention_enable(d), 1);
  ASSERT_TRUE(other.sections(3));
  EXPECT_EQ(handovers_of(d, other.thread.load()), 3u);
  // Domain 0's figures hold none of the other domain's threads.
  EXPECT_EQ(handovers_of(0, other.thread.load()), 0u);

  ASSERT_EQ(vorn_thread_contention_disable(0), 1);
  EXPECT_EQ(vorn_thread_contention_read(0, nullptr, nullptr, 0), -1);
  ASSERT_TRUE(other.sections(2));
  EXPECT_EQ(handovers_of(d, other.thread.load()), 5u);

  ASSERT_EQ(vorn_thread_contention_enable(0), 1);
  ASSERT_EQ(vorn_thread_contention_disable(d), 1);
  EXPECT_EQ(vorn_thread_contention_read(d, nullptr, nullptr, 0), -1);
  intnat self = own_id();
  for (int i = 0; i < 2; i++) {
    vorn::BlockingSection outside;
  }
  EXPECT_EQ(handovers_of(0, self), 2u);
}

// Ten threads end, and then there is room for fewer of them: the newest keep
// their figures, the oldest are folded into the domain's ended-threads total,
// which is their sum field by field, with the longest of their waits after a
// blocking section.  The first thread's wait is by far the longest, so that
// the folding of every later one must keep it.
TEST_F(Contention, EndedThreadsBeyondTheKeptNumberAreFoldedIntoOneTotal) {
  EXPECT_EQ(vorn_thread_contention_keep_ended(-1, 3), 0);
  EXPECT_EQ(vorn_thread_contention_keep_ended(static_cast<int>(vorn_params->max_domains), 3), 0);
  ASSERT_EQ(vorn_thread_contention_keep_ended(0, 10), 1);
  ASSERT_EQ(vorn_thread_contention_enable(0), 1);
  intnat self = own_id();
  std::vector<intnat> ids;
  for (int i = 0; i < 10; i++) {
    std::atomic<bool> outside{false}, leave{i != 0};
    vorn::Frame<1> t;
    // Each takes the lock twice: at its start and after its section.
    t[0] = spawn([&] {
      vorn::BlockingSection section;
      outside = true;
      vorn_test::wait_until([&] { return leave.load(); });
    });
    ids.push_back(Long_val(Field(t[0], 0)));
    if (i == 0) {
      // Its section ends while this thread holds the lock for 50 ms.
      {
        vorn::BlockingSection section;
        ASSERT_TRUE(vorn_test::wait_until([&] { return outside.load(); }));
      }
      leave = true;
      ASSERT_TRUE(vorn_test::wait_until([] { return vorn_test::masterlock_of(0).waiters > 0; }));
      spin_without_polling(50ms);
    }
    vorn_thread_join(t[0]);
  }
  std::vector<vorn_thread_contention> before_folding = read_threads(0);
  ASSERT_EQ(before_folding.size(), 11u);
  for (size_t i = 0; i < 10; i++) {
    const vorn_thread_contention* f = figures_of(before_folding, ids[i]);
    ASSERT_NE(f, nullptr) << "thread " << i;
    EXPECT_EQ(f->exited, 1) << "thread " << i;
    EXPECT_EQ(f->handovers, 2u) << "thread " << i;
    EXPECT_EQ(f->blocking_sections, 1u) << "thread " << i;
  }
  ASSERT_GE(figures_of(before_folding, ids[0])->wait_after_blocking_max_ns, 50 * ms);
  auto same = [](const vorn_thread_contention& a, const vorn_thread_contention& b) {
    return a.held_ns == b.held_ns && a.waiting_ns == b.waiting_ns && a.handovers == b.handovers &&
           a.blocking_sections == b.blocking_sections &&
           a.wait_after_blocking_median_ns == b.wait_after_blocking_median_ns &&
           a.wait_after_blocking_p99_ns == b.wait_after_blocking_p99_ns &&
           a.wait_after_blocking_max_ns == b.wait_after_blocking_max_ns;
  };
  struct step {
    size_t keep;
    size_t folded;
  };
  // Lowered, the limit folds at once; raised, it brings nothing back.
  for (step s : {step{3, 7}, step{1, 9}, step{5, 9}, step{0, 10}}) {
    SCOPED_TRACE(s.keep);
    ASSERT_EQ(vorn_thread_contention_keep_ended(0, s.keep), 1);
    size_t kept = 10 - s.folded;
    vorn_domain_contention domain{};
    std::vector<vorn_thread_contention> threads = read_threads(0, &domain);
    ASSERT_EQ(threads.size(), 1 + kept);
    ASSERT_NE(figures_of(threads, self), nullptr);
    uint64_t listed_held = 0;
    for (const auto& f : threads) listed_held += f.held_ns;
    vorn_thread_contention sum{};
    for (size_t i = 0; i < 10; i++) {
      const vorn_thread_contention* f = figures_of(threads, ids[i]);
      ASSERT_EQ(f != nullptr, i >= s.folded) << "thread " << i;
      const vorn_thread_contention& was = *figures_of(before_folding, ids[i]);
      if (f == nullptr) {
        sum.held_ns += was.held_ns;
        sum.waiting_ns += was.waiting_ns;
        sum.handovers += was.handovers;
        sum.blocking_sections += was.blocking_sections;
        sum.wait_after_blocking_max_ns =
            std::max(sum.wait_after_blocking_max_ns, was.wait_after_blocking_max_ns);
        continue;
      }
      EXPECT_TRUE(same(*f, was)) << "thread " << i;
    }
    EXPECT_EQ(domain.thread_count, 1 + kept);
    EXPECT_EQ(domain.ended_folded, s.folded);
    const vorn_thread_contention& total = domain.ended_total;
    EXPECT_EQ(total.thread_id, -1);
    EXPECT_EQ(total.exited, 1);
    EXPECT_EQ(total.held_ns, sum.held_ns);
    EXPECT_EQ(total.waiting_ns, sum.waiting_ns);
    EXPECT_EQ(total.handovers, sum.handovers);
    EXPECT_EQ(total.blocking_sections, sum.blocking_sections);
    EXPECT_EQ(total.wait_after_blocking_max_ns, sum.wait_after_blocking_max_ns);
    EXPECT_EQ(domain.held_ns, listed_held + total.held_ns);
  }
  // The limit stays across switching off and on; the folded total does not.
  ASSERT_EQ(vorn_thread_contention_disable(0), 1);
  ASSERT_EQ(vorn_thread_contention_enable(0), 1);
  vorn_thread_join(spawn([] {}));
  vorn_domain_contention domain{};
  EXPECT_EQ(vorn_thread_contention_read(0, &domain, nullptr, 0), 1);
  EXPECT_EQ(domain.ended_folded, 1u);
  EXPECT_EQ(domain.ended_total.handovers, 1u);
}

// The parameter is the step between the ids of the threads: 1, as threads
// made one after another get them, or a large power of two, ids that a
// multiplicative hash sends to one slot, so that every look-up probes past
// the others and every removal moves them.
class ContentionTable : public Contention, public testing::WithParamInterface<uintnat> {};

// Threads alive together, more than the first table holds, that end in an
// order of their own; after each end, every thread still alive takes the
// lock once more, so that each is looked for again among the others: each
// keeps its own figures, once.
TEST_P(ContentionTable, ManyThreadsAliveTogetherEndingInAnyOrderKeepTheirOwnFigures) {
  ASSERT_EQ(vorn_thread_contention_enable(0), 1);
  constexpr int kThreads = 48;
  std::atomic<int> outside{0};  // threads in their section for this round
  std::atomic<int> round{0};
  std::atomic<bool> release[kThreads] = {};
  vorn::Frame<kThreads> t;
  for (int i = 0; i < kThreads; i++) {
    thread_next_id.fetch_add(GetParam() - 1);
    t[i] = spawn([&, i] {
      for (int seen = 0;; seen++) {
        vorn::BlockingSection section;
        outside++;
        EXPECT_TRUE(vorn_test::wait_until([&] { return round.load() > seen || release[i].load(); }));
        if (release[i].load()) break;
      }
    });
  }
  auto all_outside = [&](int count) {
    vorn::BlockingSection section;
    return vorn_test::wait_until([&] { return outside.load() == count; });
  };
  ASSERT_TRUE(all_outside(kThreads));
  std::vector<uint64_t> sections(kThreads);
  for (int j = 0; j < kThreads; j++) {
    int i = (j * 7) % kThreads;  // 7 and 48 are coprime: each thread once
    release[i] = true;
    vorn_thread_join(t[i]);
    sections[static_cast<size_t>(i)] = static_cast<uint64_t>(j + 1);
    outside = 0;
    round++;
    ASSERT_TRUE(all_outside(kThreads - j - 1));
  }
  std::vector<vorn_thread_contention> threads = read_threads(0);
  ASSERT_EQ(threads.size(), static_cast<size_t>(kThreads + 1));
  for (int i = 0; i < kThreads; i++) {
    int64_t id = Long_val(Field(t[i], 0));
    const vorn_thread_contention* f = figures_of(threads, id);
    ASSERT_NE(f, nullptr) << "thread " << i;
    EXPECT_EQ(f->exited, 1) << "thread " << i;
    EXPECT_EQ(f->blocking_sections, sections[static_cast<size_t>(i)]) << "thread " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(IdSteps, ContentionTable, testing::Values(uintnat{1}, uintnat{1} << 30),
                         [](const testing::TestParamInfo<uintnat>& info) {
                           return info.param == 1 ? "Consecutive" : "Colliding";
                         });

}  // namespace
