// The tick thread: one per domain however many threads it has, stopped and
// joined by cleanup and by the departure of the domain's last thread, blind to
// every signal, leaving its creator's signal mask alone, and serving only its
// own domain.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/support.hpp"
#include "support/threads_support.hpp"
#include "threads.h"
#include "tick_sleep.h"
#include "vorn/host.hpp"
#include "vorn/thread_info.h"

namespace {

// --- what the kernel says about the process's threads ----------------------

using vorn_test::no_tick_task;
using vorn_test::start_thread;
using vorn_test::tasks_named;

size_t task_count() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): a stream of its own
    if (entry->d_name[0] != '.') n++;
  }
  closedir(dir);
  return n;
}

// The tick thread of `domain` once it has named itself; 0 if none shows up.
pid_t tick_task(int domain) {
  const std::string name = vorn_test::tick_task_name(domain);
  pid_t tid = 0;
  vorn_test::wait_until([&] {
    std::vector<pid_t> found = tasks_named(name);
    if (found.size() != 1) return false;
    tid = found[0];
    return true;
  });
  return tid;
}

// The mask of blocked signals the kernel keeps for thread `tid`.
unsigned long long blocked_signals(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

// The CPU time thread `tid` has used, user and system, as the kernel counts
// it (in clock ticks of 10 ms or less).
std::chrono::milliseconds cpu_time(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The fields after the name, which is in parentheses and may hold any:
  // utime and stime are the 12th and 13th of them.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 11; i++) fields >> field;
  long long user = 0, system = 0;
  fields >> user >> system;
  return std::chrono::milliseconds((user + system) * 1000 / sysconf(_SC_CLK_TCK));
}

// --- interrupt requests, as the runtime sees them ----------------------------

struct interrupt_request {
  pid_t tid;
  vorn_domain_state* domain;
  std::chrono::steady_clock::time_point at;
};
std::mutex requests_mutex;
std::vector<interrupt_request> requests;  // under requests_mutex
std::atomic<bool> recording_requests{false};

std::vector<interrupt_request> requests_from(pid_t tid) {
  std::lock_guard<std::mutex> guard(requests_mutex);
  std::vector<interrupt_request> found;
  for (const interrupt_request& r : requests)
    if (r.tid == tid) found.push_back(r);
  return found;
}

// --- host threads ---------------------------------------------------------------

value returns_unit(value) { return Val_unit; }

class Tick : public testing::Test {
 protected:
  void SetUp() override {
    vorn_test::start_runtime();
    vorn_thread_initialize(Val_unit);
  }
  void TearDown() override {
    recording_requests.store(false, std::memory_order_release);
    vorn_posix_fault_clear();
    vorn_thread_cleanup(Val_unit);
    vorn_thread_set_tick_interval(Val_long(VORN_TICK_INTERVAL_DEFAULT_US));
  }
  vorn_thread_table& entry(int domain = 0) { return thread_table[domain]; }
};

// The sleeps the calling thread has made.
thread_local int sleeps = 0;

}  // namespace

extern "C" int nanosleep(const struct timespec* duration, struct timespec* remaining) {
  using fn = int (*)(const struct timespec*, struct timespec*);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "nanosleep"));
  sleeps++;
  return real(duration, remaining);
}

// Every tick request the library makes goes through here while a test records.
extern "C" void vorn_interrupt_self(void) {
  using fn = void (*)(void);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "vorn_interrupt_self"));
  if (recording_requests.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(requests_mutex);
    requests.push_back({gettid(), vorn_state, std::chrono::steady_clock::now()});
  }
  real();
}

namespace {

TEST_F(Tick, OnePerDomainHoweverManyThreads) {
  EXPECT_EQ(entry().tick_thread_running, 0);
  EXPECT_TRUE(tasks_named("vorn-tick-0").empty());
  vorn::Frame<8> descr;
  size_t before = task_count();
  for (int i = 0; i < 4; i++) descr[i] = start_thread(returns_unit);
  // The new threads wait for the master lock this thread holds, so none has
  // ended yet: four of them and one tick thread.
  EXPECT_EQ(task_count(), before + 5);
  EXPECT_EQ(entry().tick_thread_running, 1);
  pthread_t first_tick = entry().tick_thread_id;
  pid_t tick = tick_task(0);
  EXPECT_NE(tick, 0);

  before = task_count();
  for (int i = 4; i < 8; i++) descr[i] = start_thread(returns_unit);
  EXPECT_EQ(task_count(), before + 4);
  EXPECT_TRUE(pthread_equal(entry().tick_thread_id, first_tick));
  EXPECT_EQ(tasks_named("vorn-tick-0"), std::vector<pid_t>{tick});

  for (int i = 0; i < 8; i++) vorn_thread_join(descr[i]);
  // The main thread remains, so the tick thread runs on.
  EXPECT_EQ(entry().tick_thread_running, 1);
  EXPECT_EQ(tasks_named("vorn-tick-0"), std::vector<pid_t>{tick});
}

// Two compute-bound threads for a second: the tick thread asks them to yield
// about twenty times, never sooner than half its interval after the last
// request (a request that came late is followed by one on time).  Between
// requests it sleeps: a tick thread whose timed wait returned at once would
// post on time all the same, spinning a core away.
TEST_F(Tick, AsksForAYieldEveryFiftyMilliseconds) {
  using namespace std::chrono_literals;
  std::atomic<bool> stop{false};
  std::atomic<long> handovers{0};
  std::atomic<int> last_runner{-1};
  auto compute = [&](int me) {
    return [&, me](value) {
      while (!stop.load()) {
        if (last_runner.exchange(me) != me) handovers++;
        vorn_poll();
      }
      return Val_unit;
    };
  };
  vorn::Frame<2> descr;
  descr[0] = start_thread(compute(0));
  descr[1] = start_thread(compute(1));
  pid_t tick = tick_task(0);
  ASSERT_NE(tick, 0);
  std::chrono::milliseconds tick_cpu_before = cpu_time(tick);
  auto start = std::chrono::steady_clock::now();
  recording_requests.store(true, std::memory_order_release);
  {
    vorn::BlockingSection outside;
    vorn_test::wait_until([&] { return std::chrono::steady_clock::now() - start >= 1s; }, 2s);
    recording_requests.store(false, std::memory_order_release);
    stop.store(true);
  }
  // About a millisecond in all for twenty wake-ups; a spinning tick thread
  // takes most of a core even on a crowded machine.
  EXPECT_LT(cpu_time(tick) - tick_cpu_before, 150ms);
  vorn_thread_join(descr[0]);
  vorn_thread_join(descr[1]);
  std::vector<interrupt_request> made = requests_from(tick);
  EXPECT_GE(made.size(), 10u);
  EXPECT_LE(made.size(), 30u);
  std::chrono::steady_clock::duration shortest_gap = 1h;
  for (size_t i = 1; i < made.size(); i++) shortest_gap = std::min(shortest_gap, made[i].at - made[i - 1].at);
  EXPECT_GE(shortest_gap, 25ms);
  // The threads took turns at those requests, and only then.
  EXPECT_GE(handovers.load(), 5);
  EXPECT_LE(handovers.load(), static_cast<long>(made.size()) + 2);
}

// A tick thread told to stop before its first tick ends without sleeping and
// without a request.
TEST_F(Tick, StoppedBeforeItsFirstTickItEndsAtOnce) {
  atomic_uintnat stop{1};
  auto* args = static_cast<vorn_thread_tick_args*>(vorn_stat_alloc_noexc(sizeof(vorn_thread_tick_args)));
  ASSERT_NE(args, nullptr);
  *args = vorn_thread_tick_args{0, &stop};
  recording_requests.store(true, std::memory_order_release);
  pid_t tid = 0;
  int slept = -1;
  std::thread tick([&] {
    tid = gettid();
    vorn_thread_tick(args);
    slept = sleeps;
  });
  tick.join();
  recording_requests.store(false, std::memory_order_release);
  EXPECT_EQ(slept, 0);
  EXPECT_TRUE(requests_from(tid).empty());
}

// A tick thread asleep for a long interval: stopping it ends the sleep, and a
// new interval measures the period in progress at once.
class TickAsleep : public Tick {
 protected:
  void SetUp() override {
    Tick::SetUp();
    vorn_thread_set_tick_interval(Val_long(VORN_TICK_INTERVAL_MAX_US));
    {
      vorn::Frame<1> thread;
      thread[0] = start_thread(returns_unit);
      vorn_thread_join(thread[0]);
    }
    tick_ = tick_task(0);
    ASSERT_NE(tick_, 0);
    ASSERT_TRUE(vorn_test::wait_until([&] { return vorn_test::task_asleep(tick_); }));
  }
  pid_t tick_ = 0;
};

TEST_F(TickAsleep, CleanupEndsItsSleepAtOnce) {
  using namespace std::chrono_literals;
  auto start = std::chrono::steady_clock::now();
  vorn_thread_cleanup(Val_unit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(entry().tick_thread_running, 0);
  EXPECT_TRUE(no_tick_task(0));
}

TEST_F(TickAsleep, ANewIntervalTakesEffectInTheSleepInProgress) {
  using namespace std::chrono_literals;
  recording_requests.store(true, std::memory_order_release);
  vorn_thread_set_tick_interval(Val_long(20000));
  // The thread has slept longer than 20 ms or nearly: its first request comes
  // at once or within the new interval, and the next ones follow at it.
  EXPECT_TRUE(vorn_test::wait_until([&] { return !requests_from(tick_).empty(); }, 1000ms));
  EXPECT_TRUE(vorn_test::wait_until([&] { return requests_from(tick_).size() >= 3; }, 1000ms));
}

// Deadlines: nanoseconds below a second plus at most a whole one (a fraction
// rounded up) carry into the seconds and stay below a second.
TEST(StClock, AddingCarriesIntoTheSeconds) {
  struct sum {
    st_timeout t, d, expected;
  };
  const sum cases[] = {
      {{5, 0}, {0, 999000000}, {5, 999000000}},          {{5, 1000000}, {0, 999000000}, {6, 0}},
      {{5, 999999999}, {0, 999000000}, {6, 998999999}},  {{5, 999999999}, {0, 1}, {6, 0}},
      {{5, 999999999}, {0, 1000000000}, {6, 999999999}}, {{5, 0}, {0, 1000000000}, {6, 0}},
      {{5, 500000000}, {2, 400000000}, {7, 900000000}},
  };
  for (const sum& c : cases) {
    st_timeout got = st_timeout_add(c.t, c.d);
    EXPECT_EQ(got.tv_sec, c.expected.tv_sec) << c.t.tv_sec << "." << c.t.tv_nsec << " + " << c.d.tv_nsec;
    EXPECT_EQ(got.tv_nsec, c.expected.tv_nsec) << c.t.tv_sec << "." << c.t.tv_nsec << " + " << c.d.tv_nsec;
  }
  EXPECT_TRUE(st_timeout_before({5, 999999999}, {6, 0}));
  EXPECT_FALSE(st_timeout_before({6, 0}, {6, 0}));
  EXPECT_FALSE(st_timeout_before({6, 1}, {5, 999999999}));
}

// The tick's periods, each the interval long, end to start: the time taken
// to wake up does not add to them, and missed periods are not made up.
TEST_F(Tick, PeriodsFollowEndToStartAndAnOversleepStartsAfresh) {
  constexpr long interval_ns = 200 * 1000000L;
  vorn_thread_set_tick_interval(Val_long(interval_ns / 1000));
  auto ns = [](const st_timeout& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  auto at = [](int64_t n) { return st_timeout{static_cast<time_t>(n / 1000000000), n % 1000000000}; };
  atomic_uintnat stop{0};
  int64_t now = ns(st_clock_now());

  // Begun half an interval ago: it ends at its start plus the interval, not
  // sooner, and the next period begins exactly there.
  tick_schedule s{at(now - interval_ns / 2)};
  tick_sleep(&s, &stop);
  EXPECT_GE(ns(st_clock_now()), now + interval_ns / 2);
  EXPECT_EQ(ns(s.period_start), now + interval_ns / 2);

  // Over a little while ago (a wake-up a tenth of an interval late): the
  // next period still begins where this one ended.
  now = ns(st_clock_now());
  s.period_start = at(now - interval_ns - interval_ns / 10);
  tick_sleep(&s, &stop);
  EXPECT_EQ(ns(s.period_start), now - interval_ns / 10);

  // Begun ten seconds ago, or over more than half an interval ago: over at
  // once, and the next period begins now rather than in the past, so no
  // burst of requests follows.
  for (int64_t ago : {10 * 1000000000L, interval_ns + interval_ns * 6 / 10}) {
    int64_t before = ns(st_clock_now());
    s.period_start = at(before - ago);
    tick_sleep(&s, &stop);
    int64_t rebased = ns(s.period_start);
    EXPECT_GE(rebased, before) << ago;
    tick_sleep(&s, &stop);
    EXPECT_GE(ns(st_clock_now()), rebased + interval_ns) << ago;
    EXPECT_EQ(ns(s.period_start), rebased + interval_ns) << ago;
  }
}

TEST_F(Tick, CleanupStopsAndJoinsItAndTheNextCreationStartsAnother) {
  vorn::Frame<2> descr;
  descr[0] = start_thread(returns_unit);
  ASSERT_EQ(entry().tick_thread_running, 1);
  ASSERT_NE(tick_task(0), 0);

  EXPECT_EQ(vorn_thread_cleanup(Val_unit), Val_unit);
  EXPECT_EQ(entry().tick_thread_running, 0);
  EXPECT_EQ(entry().tick_thread_stop.load(), 0u);
  EXPECT_TRUE(no_tick_task(0));
  // Without a tick thread there is nothing to stop.
  EXPECT_EQ(vorn_thread_cleanup(Val_unit), Val_unit);
  EXPECT_EQ(entry().tick_thread_running, 0);
  EXPECT_EQ(entry().tick_thread_stop.load(), 0u);
  vorn_thread_join(descr[0]);
  EXPECT_TRUE(tasks_named("vorn-tick-0").empty());

  descr[1] = start_thread(returns_unit);
  EXPECT_EQ(entry().tick_thread_running, 1);
  EXPECT_NE(tick_task(0), 0);
  vorn_thread_join(descr[1]);
}

// With a tick thread running, the departure of the domain's last record is
// the domain going quiet: its tick thread goes with it.
TEST_F(Tick, DepartureOfTheLastThreadStopsIt) {
  {
    vorn::Frame<1> descr;
    descr[0] = start_thread(returns_unit);
    vorn_thread_join(descr[0]);
  }
  ASSERT_EQ(entry().active_thread->next, entry().active_thread);
  ASSERT_EQ(entry().tick_thread_running, 1);
  ASSERT_NE(tick_task(0), 0);

  // This thread leaves the runtime for good, its stack with it.
  thread_detach_from_runtime();
  EXPECT_EQ(entry().active_thread, nullptr);
  EXPECT_EQ(entry().tick_thread_running, 0);
  EXPECT_EQ(entry().tick_thread_stop.load(), 0u);
  EXPECT_EQ(st_tls_get(vorn_thread_key), nullptr);
  EXPECT_TRUE(no_tick_task(0));
}

TEST_F(Tick, BlocksEverySignalAndNoProcessSignalLandsOnIt) {
  static std::atomic<int> slots{0};
  static std::atomic<int> delivered{0};
  static std::atomic<pid_t> receivers[100];
  struct sigaction action = {};
  action.sa_handler = [](int) {
    int slot = slots.fetch_add(1, std::memory_order_relaxed);
    if (slot < 100) receivers[slot].store(gettid(), std::memory_order_relaxed);
    delivered.fetch_add(1, std::memory_order_release);
  };
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

  // Created while this thread takes SIGUSR1, so that a tick thread that
  // merely inherited its creator's mask would take it too.
  vorn::Frame<1> descr;
  descr[0] = start_thread(returns_unit);
  pid_t tick = tick_task(0);
  ASSERT_NE(tick, 0);

  unsigned long long blocked = blocked_signals(tick);
  for (int signo = 1; signo < 64; signo++) {
    // The kernel never blocks these; the C library keeps 32 up to SIGRTMIN.
    if (signo == SIGKILL || signo == SIGSTOP || (signo >= 32 && signo < SIGRTMIN)) continue;
    EXPECT_TRUE(blocked & (1ull << (signo - 1))) << "signal " << signo << " reaches the tick thread";
  }

  // One willing receiver; this thread steps aside so that the kernel picks
  // among the others.
  std::atomic<bool> done{false};
  std::atomic<pid_t> receiver_tid{0};
  std::thread receiver([&] {
    receiver_tid.store(gettid());
    vorn_test::wait_until([&] { return done.load(); });
  });
  ASSERT_TRUE(vorn_test::wait_until([&] { return receiver_tid.load() != 0; }));
  sigset_t usr1, saved;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &saved);
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    // One at a time: a signal sent while the last is pending would merge.
    ASSERT_TRUE(vorn_test::wait_until([&] { return delivered.load(std::memory_order_acquire) == i + 1; }));
  }
  for (int i = 0; i < 100; i++) EXPECT_NE(receivers[i].load(), tick) << "signal " << i;
  done.store(true);
  receiver.join();
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  vorn_thread_join(descr[0]);
}

// The creator blocks every signal only for the moment of the creation.
struct mask_case {
  const char* name;
  bool creation_fails;
};

void PrintTo(const mask_case& c, std::ostream* os) { *os << c.name; }

class TickCreatorMask : public Tick, public testing::WithParamInterface<mask_case> {};

TEST_P(TickCreatorMask, IsTheSameAfterTheCreation) {
  sigset_t mine, saved, after;
  sigemptyset(&mine);
  sigaddset(&mine, SIGUSR2);
  sigaddset(&mine, SIGWINCH);
  pthread_sigmask(SIG_SETMASK, &mine, &saved);
  if (GetParam().creation_fails) vorn_posix_fault_inject(POSIX_PTHREAD_CREATE, 0, 1, EAGAIN);

  st_retcode rc = create_tick_thread();
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  for (int signo = 1; signo < NSIG; signo++)
    EXPECT_EQ(sigismember(&after, signo), sigismember(&mine, signo)) << "signal " << signo;

  if (GetParam().creation_fails) {
    EXPECT_EQ(rc, EAGAIN);
    EXPECT_EQ(vorn_posix_fault_hits(POSIX_PTHREAD_CREATE), 1u);
    EXPECT_EQ(entry().tick_thread_running, 0);
    // Nothing was left behind that blocks a later attempt.
    EXPECT_EQ(create_tick_thread(), 0);
  } else {
    EXPECT_EQ(rc, 0);
  }
  EXPECT_EQ(entry().tick_thread_running, 1);
  pthread_t tick = entry().tick_thread_id;
  // A second call finds it running and starts nothing.
  EXPECT_EQ(create_tick_thread(), 0);
  EXPECT_TRUE(pthread_equal(entry().tick_thread_id, tick));
  pid_t tid = tick_task(0);
  EXPECT_NE(tid, 0);
  EXPECT_EQ(tasks_named("vorn-tick-0"), std::vector<pid_t>{tid});
}

INSTANTIATE_TEST_SUITE_P(Creation, TickCreatorMask,
                         testing::Values(mask_case{"Succeeds", false}, mask_case{"Fails", true}),
                         [](const testing::TestParamInfo<mask_case>& info) { return info.param.name; });

// Each domain's tick thread posts only to its own domain, and stopping one
// leaves the other running.
TEST_F(Tick, TicksOfTwoDomainsAreIndependent) {
  recording_requests.store(true, std::memory_order_release);
  vorn::Frame<1> descr;
  descr[0] = start_thread(returns_unit);

  std::atomic<bool> other_ready{false}, other_stop{false}, other_cleaned{false};
  std::atomic<int> other_id{-1};
  vorn::Frame<1> other_domain;
  other_domain[0] = vorn::closure([&](value) {
    vorn::Frame<1> own;
    own[0] = start_thread(returns_unit);
    other_id.store(vorn_state->id);
    other_ready.store(true);
    EXPECT_TRUE(vorn_test::wait_until_polling([&] { return other_stop.load(); }));
    vorn_thread_cleanup(Val_unit);
    EXPECT_EQ(thread_table[vorn_state->id].tick_thread_running, 0);
    other_cleaned.store(true);
    vorn_thread_join(own[0]);
    return Val_unit;
  });
  vorn_domain_handle* handle = vorn_domain_spawn(other_domain[0]);
  ASSERT_TRUE(vorn_test::wait_until_polling([&] { return other_ready.load(); }));
  int other = other_id.load();
  ASSERT_NE(other, 0);
  EXPECT_EQ(entry(other).tick_thread_running, 1);

  pid_t mine = tick_task(0);
  pid_t theirs = tick_task(other);
  ASSERT_NE(mine, 0);
  ASSERT_NE(theirs, 0);
  EXPECT_NE(mine, theirs);
  // Both post; each to its own domain.
  EXPECT_TRUE(vorn_test::wait_until_polling([&] { return requests_from(theirs).size() >= 3; }));
  EXPECT_TRUE(vorn_test::wait_until_polling([&] { return requests_from(mine).size() >= 3; }));

  other_stop.store(true);
  ASSERT_TRUE(vorn_test::wait_until_polling([&] { return other_cleaned.load(); }));
  EXPECT_TRUE(no_tick_task(other));
  size_t mine_so_far = requests_from(mine).size();
  EXPECT_TRUE(vorn_test::wait_until_polling([&] { return requests_from(mine).size() >= mine_so_far + 3; }));
  EXPECT_EQ(entry().tick_thread_running, 1);
  EXPECT_EQ(tasks_named("vorn-tick-0"), std::vector<pid_t>{mine});
  recording_requests.store(false, std::memory_order_release);

  for (const interrupt_request& r : requests_from(mine)) EXPECT_EQ(r.domain, vorn_domain_state_of(0));
  for (const interrupt_request& r : requests_from(theirs)) EXPECT_EQ(r.domain, vorn_domain_state_of(other));
  vorn_domain_join(handle);
  vorn_thread_join(descr[0]);
}

}  // namespace
