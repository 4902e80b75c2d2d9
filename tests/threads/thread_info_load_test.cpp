// The thread module's timed join, liveness, thread list, kernel thread ids and
// tick interval, over the library loaded as a real program loads it.
#include <pthread.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/support.hpp"
#include "vorn/host.hpp"
#include "vorn/thread.h"
#include "vorn/thread_events.h"
#include "vorn/thread_info.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using vorn_test::raised_text;

// A thread that waits outside the domain until its gate opens, after doing
// `first` inside it.
struct gate {
  std::atomic<bool> open{false};
};

value held_thread(gate& g, std::function<void()> first = {}) {
  return vorn::thread::create(vorn::closure([&g, first](value) {
    if (first) first();
    vorn::BlockingSection outside;
    vorn_test::wait_until([&] { return g.open.load(); });
    return Val_unit;
  }));
}

// Opens the gate and joins the thread, then checks that it has ended.
void release_and_join(gate& g, value descr) {
  vorn::Frame<1> d;
  d[0] = descr;
  g.open.store(true);
  vorn::thread::join(d[0]);
  EXPECT_FALSE(vorn::thread::is_alive(d[0]));
}

std::vector<long> ids_of(value list) {
  std::vector<long> ids;
  for (; Is_cons(list); list = Tail_val(list)) ids.push_back(vorn::thread::id(Head_val(list)));
  EXPECT_EQ(list, Val_emptylist);
  return ids;
}

double seconds_since(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// Sets (or, with null, unsets) the tick-interval variable.  The runtime's and
// the tick's threads never read the environment.
void set_interval_variable(const char* text) {
  if (text == nullptr)
    unsetenv("VORN_TICK_INTERVAL_US");  // NOLINT(concurrency-mt-unsafe)
  else
    setenv("VORN_TICK_INTERVAL_US", text, 1);  // NOLINT(concurrency-mt-unsafe)
}

template <typename Primitive = vorn_primitive>
Primitive primitive(const char* name) {
  return reinterpret_cast<Primitive>(vorn_find_primitive(name));
}

class ThreadInfo : public testing::Test {
 protected:
  void SetUp() override {
    vorn_runtime_config config{};
    config.gc_torture = gc_torture();
    vorn_test::start_runtime(&config);
    set_interval_variable(nullptr);
    vorn::thread::load(VORN_THREADS_LIBRARY);
  }
  void TearDown() override { vorn::thread::cleanup(); }
  virtual unsigned long gc_torture() { return 0; }
};

// --- timed join -------------------------------------------------------------------

TEST_F(ThreadInfo, TimedJoinReturnsWhenTheThreadEndsDuringTheWait) {
  std::atomic<bool> joiner_waits{false};
  vorn::Frame<1> d;
  // The flag is set while the caller holds the domain, so the thread sees it
  // only once the timed join has let the domain go.
  d[0] = vorn::thread::create(vorn::closure([&](value) {
    while (!joiner_waits.load()) vorn::thread::yield();
    return Val_unit;
  }));
  joiner_waits.store(true);
  // A limit beyond any clock's range is as good as none.
  EXPECT_TRUE(vorn::thread::join(d[0], 1e300));
  EXPECT_FALSE(vorn::thread::is_alive(d[0]));
}

TEST_F(ThreadInfo, TimedJoinTimesOutOnAThreadThatGoesOnAndIsRightOnceItHasEnded) {
  gate g;
  vorn::Frame<1> d;
  d[0] = held_thread(g);
  auto start = steady_clock::now();
  EXPECT_FALSE(vorn::thread::join(d[0], 0.2));
  EXPECT_GE(seconds_since(start), 0.2);
  EXPECT_FALSE(vorn::thread::join(d[0], 0.0));
  // A fraction that rounds to a whole second: the deadline's nanoseconds
  // carry into its seconds, or the wait would refuse it.
  EXPECT_FALSE(vorn::thread::join(d[0], 0.9999999999));
  EXPECT_TRUE(vorn::thread::is_alive(d[0]));
  release_and_join(g, d[0]);
  // Ended: no wait at all, whatever the limit; an integer limit is seconds.
  EXPECT_TRUE(vorn::thread::join(d[0], 0.0));
  EXPECT_EQ(primitive<value (*)(value, value)>("vorn_thread_join_timeout")(d[0], Val_long(0)), Val_true);
}

// The domain's hand-overs seen by the event hooks: SUSPENDED events, each a
// thread giving the master lock up.
struct suspensions {
  std::atomic<int> count{0};
  static void record(const vorn_thread_event_info*, void* data) {
    static_cast<suspensions*>(data)->count.fetch_add(1);
  }
};

// A join with nothing to wait for (a limit of 0, or a thread that has ended)
// keeps the domain: beside a thread that waits to compute, the caller gives
// the master lock up not once, and the other thread never gets to run.
TEST_F(ThreadInfo, TimedJoinWithNothingToWaitForKeepsTheDomain) {
  auto hook_add = primitive<int (*)(unsigned, vorn_thread_event_hook, void*)>("vorn_thread_event_hook_add");
  auto hook_remove = primitive<int (*)(int)>("vorn_thread_event_hook_remove");
  std::atomic<bool> ran{false}, stop{false};
  vorn::Frame<2> d;
  d[0] = vorn::thread::create(vorn::closure([&](value) {
    ran.store(true);
    while (!stop.load()) vorn_poll();
    return Val_unit;
  }));
  d[1] = vorn::thread::create(vorn::closure([](value) { return Val_unit; }));
  // Neither thread runs before the caller lets the domain go.
  suspensions seen;
  int handle = hook_add(VORN_THREAD_SUSPENDED, suspensions::record, &seen);
  ASSERT_GT(handle, 0);
  for (int i = 0; i < 20; i++) EXPECT_FALSE(vorn::thread::join(d[0], 0.0));
  int suspended_while_computing = seen.count.load();
  bool ran_meanwhile = ran.load();
  ASSERT_EQ(hook_remove(handle), 1);
  EXPECT_EQ(suspended_while_computing, 0);
  EXPECT_FALSE(ran_meanwhile);

  // Once a thread has ended, a join returns at once whatever its limit.
  vorn::thread::join(d[1]);
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([&] { return ran.load(); }));
  }
  seen.count.store(0);
  handle = hook_add(VORN_THREAD_SUSPENDED, suspensions::record, &seen);
  ASSERT_GT(handle, 0);
  for (double limit : {0.0, 1.0, 1e300}) EXPECT_TRUE(vorn::thread::join(d[1], limit));
  int suspended_for_ended = seen.count.load();
  ASSERT_EQ(hook_remove(handle), 1);
  EXPECT_EQ(suspended_for_ended, 0);
  stop.store(true);
  vorn::thread::join(d[0]);
}

TEST_F(ThreadInfo, TimedJoinRefusesBadTimeoutsAndItsOwnThread) {
  struct bad {
    double seconds;
    const char* shown;
  };
  const bad cases[] = {{-1.0, "-1"},
                       {-1e-9, "-1e-09"},
                       {std::numeric_limits<double>::quiet_NaN(), "nan"},
                       {std::numeric_limits<double>::infinity(), "inf"},
                       {-std::numeric_limits<double>::infinity(), "-inf"}};
  vorn::Frame<2> f;
  gate g;
  f[0] = held_thread(g);
  for (const bad& c : cases) {
    EXPECT_EQ(raised_text([&] { vorn::thread::join(f[0], c.seconds); }),
              std::string("Invalid_argument(\"vorn_thread_join_timeout: a timeout of ") + c.shown +
                  " seconds is invalid; it must be finite and not negative\")");
  }
  f[1] = vorn_copy_string("1.0");
  EXPECT_EQ(raised_text([&] { primitive<value (*)(value, value)>("vorn_thread_join_timeout")(f[0], f[1]); }),
            "Invalid_argument(\"vorn_thread_join_timeout: the timeout is not a number of seconds\")");
  EXPECT_EQ(raised_text([] { vorn::thread::join(vorn::thread::self(), 1.0); }),
            "Sys_error(\"Thread.join: Resource deadlock avoided\")");
  EXPECT_TRUE(vorn::thread::is_alive(f[0]));
  release_and_join(g, f[0]);
}

// A thread cancelled in a timed join leaves as a return would, and gives the
// status it waited on back to its other users.
TEST_F(ThreadInfo, AThreadCancelledInATimedJoinLeavesTheDomainAndTheStatus) {
  gate g;
  std::atomic<pthread_t> victim_thread{};
  std::atomic<bool> in_place{false}, went_on{false};
  vorn::Frame<2> d;
  d[0] = held_thread(g);
  d[1] = vorn::thread::create(vorn::closure([&](value) {
    victim_thread.store(pthread_self());
    vorn::Frame<1> awaited;
    awaited[0] = d[0];
    in_place.store(true);
    vorn::thread::join(awaited[0], 1e300);
    went_on.store(true);
    return Val_unit;
  }));
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([&] { return in_place.load(); }));
    ASSERT_EQ(pthread_cancel(victim_thread.load()), 0);
  }
  EXPECT_TRUE(vorn::thread::join(d[1], 20.0));
  EXPECT_FALSE(went_on.load());
  // The status's mutex is free: looking at it, and the trigger, do not hang.
  EXPECT_TRUE(vorn::thread::is_alive(d[0]));
  release_and_join(g, d[0]);
  EXPECT_EQ(ids_of(vorn::thread::list()), std::vector<long>{vorn::thread::id(vorn::thread::self())});
}

// --- values that are not descriptors --------------------------------------------------

TEST_F(ThreadInfo, EveryPrimitiveOnADescriptorRefusesOtherValues) {
  using call = std::function<void(value)>;
  const std::pair<const char*, call> primitives[] = {
      {"vorn_thread_join_timeout", [](value v) { vorn::thread::join(v, 1.0); }},
      {"vorn_thread_is_alive", [](value v) { vorn::thread::is_alive(v); }},
      {"vorn_thread_native_id", [](value v) { vorn::thread::native_id(v); }},
  };
  vorn::Frame<5> bad;
  bad[0] = Val_long(3);
  bad[1] = vorn_copy_string("not a thread");
  bad[2] = vorn::closure([](value) { return Val_unit; });
  // Shaped as a descriptor, but the status is another custom block (a
  // closure's environment) or no block at all.
  bad[3] = vorn_alloc_3(0, Val_long(1), Val_unit, Field(bad[2], 1));
  bad[4] = vorn_alloc_3(0, Val_long(1), Val_unit, Val_unit);
  for (const auto& [name, call_primitive] : primitives) {
    for (int i = 0; i < 5; i++) {
      const call& fn = call_primitive;
      EXPECT_EQ(raised_text([&] { fn(bad[i]); }),
                std::string("Invalid_argument(\"") + name + ": not a thread descriptor\")")
          << "value " << i;
    }
  }
}

// --- liveness -------------------------------------------------------------------------

TEST_F(ThreadInfo, AThreadIsAliveFromItsCreationUntilItEnds) {
  EXPECT_TRUE(vorn::thread::is_alive(vorn::thread::self()));
  std::atomic<bool> ran{false};
  gate g;
  vorn::Frame<1> d;
  d[0] = held_thread(g, [&] { ran.store(true); });
  // Not run yet: the caller has not let the domain go.
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(vorn::thread::is_alive(d[0]));
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([&] { return ran.load(); }));
  }
  EXPECT_TRUE(vorn::thread::is_alive(d[0]));
  release_and_join(g, d[0]);
}

// --- the list ---------------------------------------------------------------------------

class ThreadInfoList : public ThreadInfo, public testing::WithParamInterface<unsigned long> {
 protected:
  unsigned long gc_torture() override { return GetParam(); }
};

// New threads are linked right after the caller, so the list of the caller
// shows the latest first.
TEST_P(ThreadInfoList, ListsTheDomainsThreadsFromTheCallerInRingOrder) {
  constexpr int kThreads = 12;
  long self_id = vorn::thread::id(vorn::thread::self());
  EXPECT_EQ(ids_of(vorn::thread::list()), std::vector<long>{self_id});

  gate gates[kThreads];
  vorn::Frame<kThreads + 2> d;
  std::vector<long> expected{self_id};
  for (int i = 0; i < kThreads; i++) {
    d[i] = held_thread(gates[i]);
    expected.insert(expected.begin() + 1, vorn::thread::id(d[i]));
  }
  d[kThreads] = vorn::thread::list();
  EXPECT_EQ(ids_of(d[kThreads]), expected);
  // The cells hold the descriptors themselves.
  EXPECT_EQ(Head_val(Tail_val(d[kThreads])), d[kThreads - 1]);

  // Ended threads leave the list.
  for (int i = 0; i < kThreads; i += 2) {
    release_and_join(gates[i], d[i]);
    std::erase(expected, vorn::thread::id(d[i]));
  }
  EXPECT_EQ(ids_of(vorn::thread::list()), expected);

  // From another thread: that thread first, then the ring onwards.
  std::vector<long> seen;
  d[kThreads + 1] = vorn::thread::create(vorn::closure([&](value) {
    seen = ids_of(vorn::thread::list());
    return Val_unit;
  }));
  long lister = vorn::thread::id(d[kThreads + 1]);
  vorn::thread::join(d[kThreads + 1]);
  std::vector<long> from_lister{lister};
  from_lister.insert(from_lister.end(), expected.begin() + 1, expected.end());
  from_lister.push_back(self_id);
  EXPECT_EQ(seen, from_lister);

  for (int i = 1; i < kThreads; i += 2) release_and_join(gates[i], d[i]);
  EXPECT_EQ(ids_of(vorn::thread::list()), std::vector<long>{self_id});
}

INSTANTIATE_TEST_SUITE_P(Collections, ThreadInfoList, testing::Values(0ul, 1ul),
                         [](const testing::TestParamInfo<unsigned long>& info) {
                           return info.param == 0 ? std::string("Plain")
                                                  : std::string("CollectingAtEveryAllocation");
                         });

// --- kernel thread ids --------------------------------------------------------------------

TEST_F(ThreadInfo, NativeIdIsTheKernelsIdOfTheThread) {
  EXPECT_EQ(vorn::thread::native_id(vorn::thread::self()), gettid());

  std::atomic<pid_t> own_tid{0};
  gate g;
  vorn::Frame<1> d;
  d[0] = held_thread(g, [&] {
    vorn::thread::set_name("info-worker");
    own_tid.store(gettid());
  });
  // Asked before the thread has run: the answer waits for it to start.
  long id = vorn::thread::native_id(d[0]);
  EXPECT_NE(id, gettid());
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([&] { return own_tid.load() != 0; }));
  }
  EXPECT_EQ(id, own_tid.load());
  EXPECT_EQ(vorn_test::tasks_named("info-worker"), std::vector<pid_t>{static_cast<pid_t>(id)});
  EXPECT_EQ(vorn::thread::native_id(d[0]), id);
  release_and_join(g, d[0]);
  EXPECT_EQ(raised_text([&] { vorn::thread::native_id(d[0]); }),
            "Sys_error(\"Thread.native_id: No such process\")");
}

TEST_F(ThreadInfo, NativeIdOfAForeignThreadAndInAnotherDomain) {
  using c_call = int (*)(void);
  auto register_thread = primitive<c_call>("vorn_c_thread_register");
  auto unregister_thread = primitive<c_call>("vorn_c_thread_unregister");
  long foreign_id = 0;
  pid_t foreign_tid = -1;
  {
    vorn::BlockingSection outside;
    vorn_test::on_foreign_thread([&] {
      if (register_thread() != 1) return;
      vorn_leave_blocking_section();
      foreign_id = vorn::thread::native_id(vorn::thread::self());
      foreign_tid = gettid();
      vorn_enter_blocking_section();
      unregister_thread();
    });
  }
  EXPECT_EQ(foreign_id, foreign_tid);

  // Domain 1 knows its own threads' ids, and whether domain 0's main thread
  // lives, but not its id: another domain's ring is not the caller's to read.
  vorn::GlobalRoot main_thread(vorn::thread::self());
  std::string raised;
  bool own_ok = false, other_alive = false;
  vorn::Frame<1> body;
  body[0] = vorn::closure([&](value) {
    own_ok = vorn::thread::native_id(vorn::thread::self()) == gettid();
    other_alive = vorn::thread::is_alive(main_thread.get());
    raised = raised_text([&] { vorn::thread::native_id(main_thread.get()); });
    return Val_unit;
  });
  vorn_domain_join(vorn_domain_spawn(body[0]));
  EXPECT_TRUE(own_ok);
  EXPECT_TRUE(other_alive);
  EXPECT_EQ(raised, "Invalid_argument(\"vorn_thread_native_id: the thread belongs to another domain\")");
}

TEST_F(ThreadInfo, NativeIdInAForkChildIsTheChildsOwn) {
  SKIP_FORK_UNDER_TSAN();
  gate g;
  vorn::Frame<1> d;
  d[0] = held_thread(g);
  pid_t parent_tid = gettid();
  pid_t pid = vorn_fork();
  if (pid == 0) {
    long id = vorn::thread::native_id(vorn::thread::self());
    _exit(id == gettid() && id != parent_tid ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = vorn_test::wait_child(pid, 20s);
  EXPECT_NE(status, -1) << "the child hung";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  release_and_join(g, d[0]);
}

// --- the tick interval ----------------------------------------------------------------------

TEST_F(ThreadInfo, TickIntervalIsBoundedAndABadValueChangesNothing) {
  EXPECT_EQ(vorn::thread::tick_interval(), VORN_TICK_INTERVAL_DEFAULT_US);
  for (intnat us : {VORN_TICK_INTERVAL_MIN_US, VORN_TICK_INTERVAL_MAX_US, 20000}) {
    vorn::thread::set_tick_interval(us);
    EXPECT_EQ(vorn::thread::tick_interval(), us);
  }
  for (intnat us : {0, -1, VORN_TICK_INTERVAL_MIN_US - 1, VORN_TICK_INTERVAL_MAX_US + 1}) {
    EXPECT_EQ(raised_text([&] { vorn::thread::set_tick_interval(us); }),
              "Invalid_argument(\"vorn_thread_set_tick_interval: " + std::to_string(us) +
                  " microseconds is out of bounds; the interval must be a whole number of microseconds "
                  "from 1000 to 10000000\")");
  }
  vorn::Frame<1> text;
  text[0] = vorn_copy_string("20000");
  EXPECT_EQ(raised_text([&] { primitive("vorn_thread_set_tick_interval")(text[0]); }),
            "Invalid_argument(\"vorn_thread_set_tick_interval: the interval is not an integer number of "
            "microseconds\")");
  EXPECT_EQ(vorn::thread::tick_interval(), 20000);
}

// A program that set a long interval and exits does not wait out the tick
// thread's sleep: the module's exit handler stops it, and the stop wakes it.
TEST_F(ThreadInfo, AProgramThatSetALongIntervalExitsAtOnce) {
  SKIP_FORK_UNDER_TSAN();
  pid_t pid = vorn_fork();
  if (pid == 0) {
    vorn::thread::set_tick_interval(VORN_TICK_INTERVAL_MAX_US);
    vorn::Frame<1> d;
    d[0] = vorn::thread::create(vorn::closure([](value) { return Val_unit; }));
    vorn::thread::join(d[0]);
    if (!vorn_test::tick_task_asleep(0)) _exit(2);
    exit(0);  // NOLINT(concurrency-mt-unsafe): the exit handlers are the point
  }
  ASSERT_GT(pid, 0);
  auto start = steady_clock::now();
  int status = vorn_test::wait_child(pid, 20s);
  EXPECT_NE(status, -1) << "the child hung";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_LT(seconds_since(start), 2.0);
}

// Two threads that only compute and poll hand the domain to each other at
// every tick, and at no other time: the gaps between hand-overs are the tick
// interval.  The running tick thread takes a new interval up by itself.
TEST_F(ThreadInfo, TheTickIntervalSetsHowOftenComputingThreadsArePreempted) {
  constexpr int kMax = 64;
  constexpr int kGaps = 8;
  std::atomic<int> handovers{0};
  std::array<std::atomic<int64_t>, kMax> at{};  // steady-clock nanoseconds of each hand-over
  std::atomic<bool> stop{false};
  std::atomic<int> last_runner{-1};
  auto spinner = [&](int me) {
    return vorn::closure([&, me](value) {
      while (!stop.load()) {
        last_runner.store(me);
        vorn_poll();
        // Another thread ran meanwhile: this one was preempted and is back.
        if (last_runner.load() != me) {
          int n = handovers.fetch_add(1);
          if (n < kMax) at[n].store(steady_clock::now().time_since_epoch().count());
        }
      }
      return Val_unit;
    });
  };
  auto wait_for_handovers = [&](int n) {
    vorn::BlockingSection outside;
    return vorn_test::wait_until([&] { return handovers.load() >= n; });
  };
  // The mean gap, in seconds, from hand-over `first` over kGaps gaps.
  auto mean_gap = [&](int first) {
    return static_cast<double>(at[first + kGaps].load() - at[first].load()) * 1e-9 / kGaps;
  };

  vorn::Frame<2> d;
  d[0] = vorn::thread::create(spinner(0));
  d[1] = vorn::thread::create(spinner(1));
  // The first hand-over may come early: the tick thread started with the
  // first thread.
  ASSERT_TRUE(wait_for_handovers(1 + kGaps + 1));
  double default_gap = mean_gap(1);

  // A tenth of the default: the ratio keeps its margin when a busy machine
  // adds milliseconds of wake-up time to every gap.
  vorn::thread::set_tick_interval(5000);
  // The period under way ends at the new interval, and this thread's own
  // return to the domain is one more hand-over: skip what these disturb.
  int first = handovers.load() + 3;
  ASSERT_TRUE(wait_for_handovers(first + kGaps + 1));
  ASSERT_LT(first + kGaps, kMax);
  double short_gap = mean_gap(first);

  stop.store(true);
  vorn::thread::join(d[0]);
  vorn::thread::join(d[1]);
  EXPECT_GE(default_gap, 0.8 * 0.050);
  EXPECT_GE(short_gap, 0.8 * 0.005);
  EXPECT_GT(default_gap / short_gap, 2.5) << default_gap << " s against " << short_gap << " s";
}

// --- the environment, and a library not yet initialized -------------------------------------

class ThreadInfoEnvironment : public testing::Test {
 protected:
  void SetUp() override { vorn_test::start_runtime(); }
  void TearDown() override { set_interval_variable(nullptr); }
};

// A value of decimal digits in bounds sets the starting interval; an empty
// one is as none.  (One library load a process: a case each.)
struct accepted_interval {
  const char* name;
  const char* text;
  intnat us;
};

void PrintTo(const accepted_interval& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class ThreadInfoEnvironmentAccepted : public ThreadInfoEnvironment,
                                      public testing::WithParamInterface<accepted_interval> {};

TEST_P(ThreadInfoEnvironmentAccepted, TheVariableSetsTheStartingInterval) {
  set_interval_variable(GetParam().text);
  vorn::thread::load(VORN_THREADS_LIBRARY);
  EXPECT_EQ(vorn::thread::tick_interval(), GetParam().us);
  vorn::thread::cleanup();
}

INSTANTIATE_TEST_SUITE_P(Values, ThreadInfoEnvironmentAccepted,
                         testing::Values(accepted_interval{"Plain", "20000", 20000},
                                         accepted_interval{"Least", "1000", 1000},
                                         accepted_interval{"Greatest", "10000000", 10000000},
                                         accepted_interval{"LeadingZeros", "0005000", 5000},
                                         accepted_interval{"Empty", "", VORN_TICK_INTERVAL_DEFAULT_US}),
                         [](const testing::TestParamInfo<accepted_interval>& info) {
                           return info.param.name;
                         });

TEST_F(ThreadInfoEnvironment, ABadValueFailsInitializationUntilItIsMended) {
  for (const char* text : {" 5000", "+5000", "5000 ", "5000\n", "abc", "999", "10000001", "5000us", "-5000",
                           "0x1388", "5e3", "99999999999999999999"}) {
    set_interval_variable(text);
    EXPECT_EQ(raised_text([] { vorn::thread::load(VORN_THREADS_LIBRARY); }),
              std::string("Invalid_argument(\"VORN_TICK_INTERVAL_US='") + text +
                  "': the tick interval must be a whole number of microseconds from 1000 to 10000000, "
                  "written in decimal digits alone\")");
  }
  set_interval_variable(nullptr);
  vorn::thread::load(VORN_THREADS_LIBRARY);
  EXPECT_EQ(vorn::thread::tick_interval(), VORN_TICK_INTERVAL_DEFAULT_US);
  EXPECT_EQ(vorn::thread::id(vorn::thread::self()), 0);
  vorn::thread::cleanup();
}

TEST_F(ThreadInfoEnvironment, TheListIsRefusedBeforeInitialization) {
  vorn_load_library(VORN_THREADS_LIBRARY);
  EXPECT_EQ(raised_text([] { primitive("vorn_thread_list")(Val_unit); }),
            "Failure(\"vorn_thread_list: the thread library is not initialized\")");
}

}  // namespace
