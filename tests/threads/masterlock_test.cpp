// The master lock: mutual exclusion under contention, on several CPUs and on
// one, the notifications it sends the runtime at each hand-over, the waiter
// count through a yield, when a release yields the CPU to the thread it woke,
// and the failures of its creation.
//
// The notifications and the yields are observed by interposing the runtime's
// functions and sched_yield in this executable: the library's calls bind to
// the definitions below, which record the call on threads that trace and
// forward to the next definition.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal.h"
#include "support/support.hpp"
#include "support/threads_support.hpp"
#include "threads.h"
#include "vorn/thread_info.h"

namespace {

struct call {
  int thread;        // the number the calling thread traces under
  std::string what;  // "exit_quelt", "is_in_blocking_section=1", ...
  uintnat waiters;   // domain 0's waiter count when the call was made
  bool operator==(const call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const call& c) {
  return os << "{" << c.thread << ", " << c.what << ", waiters " << c.waiters << "}";
}

std::mutex calls_mutex;
std::vector<call> calls;  // under calls_mutex

// The number the calling thread records its calls under; -1 for none.  The
// runtime's service thread never traces.
thread_local int tracing = -1;

void record(const std::string& what) {
  if (tracing < 0) return;
  uintnat waiters = st_masterlock_waiters(&thread_table[0].thread_lock);
  std::lock_guard<std::mutex> guard(calls_mutex);
  calls.push_back(call{tracing, what, waiters});
}

std::vector<call> recorded() {
  std::lock_guard<std::mutex> guard(calls_mutex);
  return calls;
}

std::vector<std::string> recorded_by(int thread) {
  std::vector<std::string> names;
  for (const call& c : recorded()) {
    if (c.thread == thread) names.push_back(c.what);
  }
  return names;
}

}  // namespace

extern "C" {

int vorn_bt_is_in_blocking_section(void) {
  static auto next = vorn_test::next_definition<int (*)(void)>("vorn_bt_is_in_blocking_section");
  int answer = next();
  record("is_in_blocking_section=" + std::to_string(answer));
  return answer;
}

void vorn_bt_enter_quelt(void) {
  static auto next = vorn_test::next_definition<void (*)(void)>("vorn_bt_enter_quelt");
  record("enter_quelt");
  next();
}

void vorn_bt_exit_quelt(void) {
  static auto next = vorn_test::next_definition<void (*)(void)>("vorn_bt_exit_quelt");
  record("exit_quelt");
  next();
}

void vorn_acquire_domain_lock(void) {
  static auto next = vorn_test::next_definition<void (*)(void)>("vorn_acquire_domain_lock");
  record("acquire_domain_lock");
  next();
}

void vorn_release_domain_lock(void) {
  static auto next = vorn_test::next_definition<void (*)(void)>("vorn_release_domain_lock");
  record("release_domain_lock");
  next();
}

void vorn_bt_release_idle(void) {
  static auto next = vorn_test::next_definition<void (*)(void)>("vorn_bt_release_idle");
  record("release_idle");
  next();
}

void vorn_bt_acquire(void) {
  static auto next = vorn_test::next_definition<void (*)(void)>("vorn_bt_acquire");
  record("acquire");
  next();
}

int sched_yield(void) {
  static auto next = vorn_test::next_definition<int (*)(void)>("sched_yield");
  record("sched_yield");
  return next();
}

}  // extern "C"

namespace {

st_masterlock& lock0() { return thread_table[0].thread_lock; }

bool waiters_reach(uintnat n) {
  return vorn_test::wait_until([n] { return st_masterlock_waiters(&lock0()) == n; });
}

// An OS thread of domain 0 that takes the master lock once, tracing under
// `trace_as` when that is not -1, and gives it back at once.
class Acquirer {
 public:
  explicit Acquirer(int trace_as = -1)
      : thread_([this, trace_as] {
          vorn_init_domain_self(0);
          tracing = trace_as;
          thread_lock_acquire(0);
          waiters_seen_.store(st_masterlock_waiters(&lock0()));
          thread_lock_release(0);
          tracing = -1;
        }) {}
  void finish() { thread_.join(); }
  uintnat waiters_seen() const { return waiters_seen_.load(); }

 private:
  std::atomic<uintnat> waiters_seen_{~uintnat{0}};
  std::thread thread_;
};

class MasterLockTest : public testing::Test {
 protected:
  void SetUp() override {
    vorn_test::start_runtime();
    vorn_thread_initialize(Val_unit);
  }
};

int usable_cpus() {
  cpu_set_t all;
  return sched_getaffinity(0, sizeof all, &all) == 0 ? CPU_COUNT(&all) : 1;
}

size_t yields_by(int thread) {
  std::vector<std::string> names = recorded_by(thread);
  return static_cast<size_t>(std::count(names.begin(), names.end(), "sched_yield"));
}

// --- notifications at each hand-over ------------------------------------------

enum class operation { release, acquire, yield };

struct sequence_case {
  const char* name;
  operation op;
  bool waiter;           // a thread is blocked in acquire beforehand
  std::vector<std::string> expected;
};

void PrintTo(const sequence_case& c, std::ostream* os) { *os << c.name; }

class MasterLockSequence : public MasterLockTest, public testing::WithParamInterface<sequence_case> {};

TEST_P(MasterLockSequence, NotifiesTheRuntimeInOrder) {
  const sequence_case& c = GetParam();
  std::optional<Acquirer> waiter;
  if (c.waiter) {
    waiter.emplace();
    ASSERT_TRUE(waiters_reach(1));
  }
  // The main thread holds the lock since initialization; an acquire needs it
  // free first.  The release gives the domain to the service thread.
  if (c.op == operation::acquire) thread_lock_release(0);

  tracing = 0;
  switch (c.op) {
    case operation::release:
      thread_lock_release(0);
      break;
    case operation::acquire:
      thread_lock_acquire(0);
      break;
    case operation::yield:
      st_thread_yield(&lock0());
      break;
  }
  tracing = -1;
  EXPECT_EQ(recorded_by(0), c.expected);

  if (waiter) waiter->finish();
  if (c.op == operation::release) thread_lock_acquire(0);
  // Whatever happened, the main thread holds the lock again, alone, and the
  // domain is out of answering mode.
  EXPECT_TRUE(vorn_test::masterlock_of(0).busy);
  EXPECT_EQ(st_masterlock_waiters(&lock0()), 0u);
  int word = vorn_state->internal->lock_word.load();
  EXPECT_NE(word & domain_lock_state, domain_lock_free);
  EXPECT_EQ(word & domain_lock_answering, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MasterLockSequence,
    testing::Values(
        // Entering answering mode as the lock goes back is one call.
        sequence_case{"ReleaseWithoutWaiterLetsTheDomainGoIdle", operation::release, false, {"release_idle"}},
        sequence_case{
            "ReleaseWithWaiterHandsOverDirectly", operation::release, true, {"release_domain_lock"}},
        // Leaving answering mode and taking the lock is one call.
        sequence_case{"AcquireOfAnIdleDomainStopsTheServiceThread", operation::acquire, false, {"acquire"}},
        sequence_case{"YieldWithoutWaiterDoesNothing", operation::yield, false, {}},
        sequence_case{"YieldWithWaiterGivesTheDomainLockBackAndTakesItAgain",
                      operation::yield,
                      true,
                      {"release_domain_lock", "acquire_domain_lock"}}),
    [](const testing::TestParamInfo<sequence_case>& info) { return std::string(info.param.name); });

// --- waiters through a yield ---------------------------------------------------

TEST_F(MasterLockTest, YieldCountsTheYielderAsAWaiterUntilItHasTheLockBack) {
  Acquirer waiter(1);
  ASSERT_TRUE(waiters_reach(1));
  tracing = 0;
  st_thread_yield(&lock0());
  tracing = -1;
  waiter.finish();
  // The yielder counts itself before it gives the domain lock back (2); the
  // woken acquirer leaves the count (1), sees the yielder waiting and so hands
  // the lock back without letting the domain go idle; the yielder takes it
  // and leaves the count (0).
  std::vector<call> expected = {
      {0, "release_domain_lock", 2},
      {1, "acquire", 1},
      {1, "release_domain_lock", 1},
      {0, "acquire_domain_lock", 0},
  };
  EXPECT_EQ(recorded(), expected);
  EXPECT_EQ(waiter.waiters_seen(), 1u);
  EXPECT_EQ(st_masterlock_waiters(&lock0()), 0u);
  EXPECT_TRUE(vorn_test::masterlock_of(0).busy);
}

// --- hand-overs that the C library cannot lose --------------------------------

// The C library's condition variable can lose a signal when one of several
// waiters is signalled over and over (glibc bug 25847): every waiter of the
// lock then sleeps with the lock free, and the domain freezes.  Here every
// pthread_cond_signal of the process wakes nobody while three threads take
// the lock, yield it to each other and release it: each hand-over must
// still reach a waiter.  A lost hand-over cannot be undone, so the process
// ends with the failure.
TEST_F(MasterLockTest, HandOversDoNotRestOnTheCLibrarysConditionVariable) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 200;
  std::atomic<int> done{0};
  thread_lock_release(0);
  vorn_posix_drop_cond_signals(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      vorn_init_domain_self(0);
      for (int r = 0; r < kRounds; r++) {
        thread_lock_acquire(0);
        st_thread_yield(&lock0());
        st_thread_yield(&lock0());
        thread_lock_release(0);
      }
      done.fetch_add(1);
    });
  }
  bool finished = vorn_test::wait_until([&] { return done.load() == kThreads; });
  vorn_posix_drop_cond_signals(false);
  if (!finished) {
    ADD_FAILURE() << "a hand-over was lost: " << done.load() << " of " << kThreads << " threads finished, "
                  << st_masterlock_waiters(&lock0()) << " waiting";
    std::fflush(stdout);
    std::_Exit(1);
  }
  for (std::thread& th : threads) th.join();
  thread_lock_acquire(0);
  EXPECT_EQ(st_masterlock_waiters(&lock0()), 0u);
}

// --- the word's fast paths -------------------------------------------------------

// Threads take the lock and give it back as fast as they can, each through
// the word while nobody waits and through the mutex while someone does, now
// and then yielding, while the prompt-resume policy stays off or is switched
// on and off under them.  A waiter that arrives as a holder gives back
// without the mutex and is not seen would sleep with the lock free: the
// domain freezes, and the threads never finish.
class MasterLockFastPath : public MasterLockTest, public testing::WithParamInterface<bool> {};

TEST_P(MasterLockFastPath, AWaiterArrivingAsTheHolderGivesBackIsNeverLost) {
  const bool switch_policy = GetParam();
  constexpr int kThreads = 3;
  constexpr int kRounds = 100000;
  long counter = 0;  // only the master-lock holder
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  std::atomic<long> rounds{0};
  std::atomic<bool> stop_switching{false};

  // Holders are preempted in the middle of their give-backs and waiters
  // arrive in between, as on a small machine.
  vorn_test::cpus_scope two_cpus(2);
  thread_lock_release(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      vorn_init_domain_self(0);
      for (int r = 0; r < kRounds; r++) {
        thread_lock_acquire(0);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        counter++;
        inside.fetch_sub(1);
        rounds.fetch_add(1, std::memory_order_relaxed);
        if ((r + t) % 64 == 0) st_thread_yield(&lock0());
        thread_lock_release(0);
        // A little work of varying length outside, so that the threads
        // arrive at every point of each other's give-backs.
        for (int i = (r * 7 + t * 13) % 97; i > 0; i--) __builtin_ia32_pause();
      }
      done.fetch_add(1);
    });
  }
  std::thread switcher;
  if (switch_policy) {
    switcher = std::thread([&] {
      for (bool on = true; !stop_switching.load(); on = !on) {
        vorn_thread_set_prompt_resume(Val_bool(on));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      vorn_thread_set_prompt_resume(Val_false);
    });
  }
  // Finished, or stuck: no round completed for ten seconds.
  auto last_change = std::chrono::steady_clock::now();
  long last_rounds = -1;
  vorn_test::wait_until(
      [&] {
        long now_rounds = rounds.load();
        if (now_rounds != last_rounds) {
          last_rounds = now_rounds;
          last_change = std::chrono::steady_clock::now();
        }
        return done.load() == kThreads || std::chrono::steady_clock::now() - last_change > std::chrono::seconds(10);
      },
      std::chrono::minutes(10));
  bool finished = done.load() == kThreads;
  stop_switching.store(true);
  if (!finished) {
    ADD_FAILURE() << "a waiter was lost: " << done.load() << " of " << kThreads << " threads finished, "
                  << st_masterlock_waiters(&lock0()) << " waiting, word " << lock0().busy.load();
    std::fflush(stdout);
    std::_Exit(1);
  }
  for (std::thread& th : threads) th.join();
  if (switcher.joinable()) switcher.join();
  thread_lock_acquire(0);

  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(st_masterlock_waiters(&lock0()), 0u);
  // Held by this thread alone: the word is back to its unguarded state, so
  // the next give-back is the fast one.
  EXPECT_EQ(lock0().busy.load(), ST_MASTERLOCK_HELD);
  EXPECT_EQ(vorn_state->internal->lock_word.load() & domain_lock_answering, 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, MasterLockFastPath, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "PolicySwitched" : "PolicyOff");
                         });

// --- mutual exclusion ----------------------------------------------------------

// The number of threads, and whether the process runs on one CPU, where a
// release yields to the thread it woke.
class MasterLockContention : public MasterLockTest,
                             public testing::WithParamInterface<std::tuple<int, bool>> {
 protected:
  void SetUp() override {
    if (std::get<1>(GetParam())) pinned_.emplace(1);
    MasterLockTest::SetUp();
  }
  std::optional<vorn_test::cpus_scope> pinned_;
};

TEST_P(MasterLockContention, OneHolderAtATime) {
  const int nthreads = std::get<0>(GetParam());
  ASSERT_EQ(lock0().one_cpu, std::get<1>(GetParam()) || usable_cpus() == 1);
  constexpr int rounds = 1000;
  constexpr int hand_over_every = 50;
  long counter = 0;             // only the master-lock holder
  long hand_overs = 0;          // only the master-lock holder
  std::atomic<int> holder{-1};  // stored by the master-lock holder
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> finished{0};

  thread_lock_release(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < nthreads; t++) {
    threads.emplace_back([&, t] {
      vorn_init_domain_self(0);
      auto others_done = [&] { return finished.load() == nthreads - 1; };
      for (int r = 0; r < rounds; r++) {
        thread_lock_acquire(0);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        if (holder.load() != t) hand_overs++;
        holder.store(t);
        // Read, give others the processor, write: a second holder would
        // lose updates.
        long seen = counter;
        if (r % 16 == 0) sched_yield();
        counter = seen + 1;
        // Now and then the holder waits until another thread waits for the
        // lock, and after its release until that thread has taken it: the
        // lock changes hands however the threads are scheduled.
        bool hand_over = r % hand_over_every == 0;
        if (hand_over) {
          EXPECT_TRUE(
              vorn_test::wait_until([&] { return st_masterlock_waiters(&lock0()) > 0 || others_done(); }));
        }
        inside.fetch_sub(1);
        thread_lock_release(0);
        if (hand_over) {
          EXPECT_TRUE(vorn_test::wait_until([&] { return holder.load() != t || others_done(); }));
        }
      }
      finished.fetch_add(1);
    });
  }
  for (std::thread& th : threads) th.join();
  thread_lock_acquire(0);

  EXPECT_EQ(counter, static_cast<long>(nthreads) * rounds);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GE(hand_overs, rounds / hand_over_every);
  EXPECT_EQ(st_masterlock_waiters(&lock0()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Threads, MasterLockContention,
                         testing::Combine(testing::Values(2, 5), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<int, bool>>& info) {
                           return std::to_string(std::get<0>(info.param)) + "Threads" +
                                  (std::get<1>(info.param) ? "OnOneCpu" : "");
                         });

// --- yielding to the woken thread ------------------------------------------------

enum class waiter_kind {
  none,
  came_in_hold,     // began waiting while the releaser held the lock
  older_than_hold,  // began waiting before the releaser took the lock
};

struct yield_case {
  const char* name;
  bool one_cpu;  // the process confined to one CPU before the lock is made
  waiter_kind waiter;
  size_t main_yields;    // by the main thread's release
  size_t waiter_yields;  // by the waiters' releases, together
};

void PrintTo(const yield_case& c, std::ostream* os) { *os << c.name; }

class MasterLockYield : public MasterLockTest, public testing::WithParamInterface<yield_case> {
 protected:
  void SetUp() override {
    if (GetParam().one_cpu)
      pinned_.emplace(1);
    else if (usable_cpus() < 2)
      GTEST_SKIP() << "needs two CPUs";
    MasterLockTest::SetUp();
  }
  std::optional<vorn_test::cpus_scope> pinned_;
};

// A waiter that takes the lock once and gives it back at once, tracing as
// `trace_as`.  It runs at the idle priority: on one CPU it does not run while
// the releaser can, so a release that wakes it finds it not yet holding the
// lock, however the kernel would otherwise have chosen.
class IdleWaiter {
 public:
  explicit IdleWaiter(int trace_as)
      : thread_([this, trace_as] {
          sched_param none{};
          pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
          tid_.store(gettid());
          vorn_init_domain_self(0);
          tracing = trace_as;
          thread_lock_acquire(0);
          thread_lock_release(0);
          tracing = -1;
        }) {}
  // Whether it sleeps for the lock, in the kernel.
  bool asleep() const { return tid_.load() != 0 && vorn_test::task_asleep(tid_.load()); }
  void finish() { thread_.join(); }

 private:
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

// On one CPU a release that wakes a thread which began waiting during the
// hold yields the CPU to it; it does not for a waiter older than the hold,
// with nobody to wake, or on several CPUs.
TEST_P(MasterLockYield, ReleaseYieldsToAWaiterThatCameDuringTheHold) {
  const yield_case& c = GetParam();
  ASSERT_EQ(lock0().one_cpu, c.one_cpu);
  std::vector<std::unique_ptr<IdleWaiter>> waiters;
  int count = c.waiter == waiter_kind::none ? 0 : c.waiter == waiter_kind::came_in_hold ? 1 : 2;
  for (int i = 0; i < count; i++) waiters.push_back(std::make_unique<IdleWaiter>(i + 1));
  // Asleep in the kernel, not between their count and their sleep: a waiter
  // that slept only after the release began would begin waiting anew.
  ASSERT_TRUE(vorn_test::wait_until([&] {
    return st_masterlock_waiters(&lock0()) == static_cast<uintnat>(count) &&
           std::all_of(waiters.begin(), waiters.end(), [](const auto& w) { return w->asleep(); });
  }));

  // With two waiters, the one the release wakes takes the lock while the
  // other has waited since before its hold, and gives it back to it.
  tracing = 0;
  thread_lock_release(0);
  tracing = -1;
  for (auto& w : waiters) w->finish();
  thread_lock_acquire(0);

  EXPECT_EQ(yields_by(0), c.main_yields);
  EXPECT_EQ(yields_by(1) + yields_by(2), c.waiter_yields);
  // The domain is given back before the yield.
  if (c.main_yields != 0) {
    EXPECT_EQ(recorded_by(0).back(), "sched_yield");
  }
  EXPECT_EQ(st_masterlock_waiters(&lock0()), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MasterLockYield,
    testing::Values(yield_case{"OneCpuWaiterCameDuringTheHold", true, waiter_kind::came_in_hold, 1, 0},
                    yield_case{"OneCpuWaiterOlderThanTheHold", true, waiter_kind::older_than_hold, 1, 0},
                    yield_case{"OneCpuNobodyWaits", true, waiter_kind::none, 0, 0},
                    yield_case{"SeveralCpusWaiterCameDuringTheHold", false, waiter_kind::came_in_hold, 0, 0},
                    yield_case{"SeveralCpusWaiterOlderThanTheHold", false, waiter_kind::older_than_hold, 0,
                               0}),
    [](const testing::TestParamInfo<yield_case>& info) { return std::string(info.param.name); });

// --- creation ------------------------------------------------------------------

// A lock of the test's own, shared with no thread, looked at without its
// mutex.
bool busy_of(const st_masterlock& m) { return st_masterlock_busy(&m); }
void set_busy(st_masterlock& m, bool busy) { m.busy.store(busy ? ST_MASTERLOCK_HELD : 0); }

TEST(MasterLockInit, FailedCreationLeavesItUninitializedAndTheNextCallMakesIt) {
  st_masterlock m{};
  m.waiters.store(7);

  // The mutex fails: nothing is made, nothing is marked.
  vorn_posix_object_counts objects = vorn_posix_objects();
  vorn_posix_fault_inject(POSIX_MUTEX_INIT, 0, 1, EAGAIN);
  EXPECT_EQ(st_masterlock_init(&m), EAGAIN);
  EXPECT_EQ(vorn_posix_fault_hits(POSIX_MUTEX_INIT), 1u);
  EXPECT_TRUE(vorn_posix_objects_given_back(objects));
  EXPECT_FALSE(m.init);
  EXPECT_FALSE(busy_of(m));
  EXPECT_EQ(m.waiters.load(), 7u);

  // The hand-over needs no condition variable, whose creation could fail.
  vorn_posix_fault_clear();
  vorn_posix_fault_inject(POSIX_COND_INIT, 0, 1, ENOMEM);
  EXPECT_EQ(st_masterlock_init(&m), 0);
  EXPECT_EQ(vorn_posix_fault_hits(POSIX_COND_INIT), 0u);
  vorn_posix_fault_clear();
  EXPECT_TRUE(m.init);
  EXPECT_TRUE(busy_of(m));
  EXPECT_EQ(m.waiters.load(), 0u);
  m.lock.lock();
  wake_word_wake_one(&m.is_free);
  m.lock.unlock();
}

TEST(MasterLockInit, InitializingAgainKeepsTheMutex) {
  st_masterlock m{};
  ASSERT_EQ(st_masterlock_init(&m), 0);
  set_busy(m, false);
  m.waiters.store(3);
  // Its creation, if attempted, would fail.
  vorn_posix_fault_inject(POSIX_MUTEX_INIT, 0, 1, EAGAIN);
  EXPECT_EQ(st_masterlock_init(&m), 0);
  EXPECT_EQ(vorn_posix_fault_hits(POSIX_MUTEX_INIT), 0u);
  vorn_posix_fault_clear();
  EXPECT_TRUE(m.init);
  EXPECT_TRUE(busy_of(m));
  EXPECT_EQ(m.waiters.load(), 0u);
}

}  // namespace

namespace {

// The wake-up word alone: a waker that takes the mutex the moment the waiter
// gives it up lands, round after round, between the waiter's read of the word
// and its sleep, where a wake-up that did not change the word would wake
// nobody and leave the waiter asleep for good.  Both ways of waking: under
// the mutex, and counted under it but made once it is let go, as a release
// makes it.
class WakeWord : public testing::TestWithParam<bool> {};

TEST_P(WakeWord, AWakeUpBetweenTheReadAndTheSleepIsNotLost) {
  const bool after_unlock = GetParam();
  constexpr int kRounds = 20000;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  wake_word word;
  wake_word_init(&word);
  bool posted = false;             // under mutex
  std::atomic<int> taken{0};
  std::thread waiter([&] {
    for (int r = 0; r < kRounds; r++) {
      pthread_mutex_lock(&mutex);
      while (!posted) wake_word_wait(&word, &mutex);
      posted = false;
      pthread_mutex_unlock(&mutex);
      taken.fetch_add(1);
    }
  });
  std::atomic<bool> stop{false};
  std::thread waker([&] {
    for (int r = 0; r < kRounds && !stop.load(); r++) {
      // Spins on the mutex until the waiter waits for this round: its read
      // of the word is done, its sleep perhaps not begun.
      for (;;) {
        if (stop.load()) return;
        if (pthread_mutex_trylock(&mutex) != 0) continue;
        if (!posted && word.sleepers > 0) break;
        pthread_mutex_unlock(&mutex);
      }
      posted = true;
      if (after_unlock) {
        bool wake = wake_word_post(&word);
        pthread_mutex_unlock(&mutex);
        if (wake) wake_word_wake(&word);
      } else {
        wake_word_wake_one(&word);
        pthread_mutex_unlock(&mutex);
      }
    }
  });
  bool finished = vorn_test::wait_until([&] { return taken.load() == kRounds; });
  stop.store(true);
  if (!finished) {
    ADD_FAILURE() << "the waiter slept through a wake-up after " << taken.load() << " rounds";
    std::fflush(stdout);
    std::_Exit(1);
  }
  waiter.join();
  waker.join();
}

INSTANTIATE_TEST_SUITE_P(Wakes, WakeWord, testing::Values(false, true), [](const testing::TestParamInfo<bool>& info) {
  return info.param ? std::string("AfterUnlock") : std::string("UnderTheMutex");
});

}  // namespace
