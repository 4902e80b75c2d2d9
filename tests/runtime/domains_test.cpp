// Domains: start-up, spawn and join, ids, hooks, the domain lock.
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "support/support.hpp"
#include "vorn/host.hpp"

namespace {

using vorn_test::formatted;

// Joins and returns the text of what the domain raised, or "" if it returned.
std::string join_expecting_exception(vorn_domain_handle* h) {
  // The value join gives back is dropped, so a domain that returned normally shows up in a
  // caller's comparison as an empty text.
  try {
    vorn_domain_join(h);
  } catch (const vorn_exception& e) {
    return formatted(e.exn());
  }
  return "";
}

// A domain that reports its id and then waits, polling, until released.
struct parked_domain {
  // Stays -1 until the closure runs in the new domain, so a test can tell "spawned" from
  // "running".
  std::atomic<int> id{-1};
  std::atomic<bool> release{false};
  vorn_domain_handle* handle = nullptr;

  void spawn() {
    // The closure keeps a pointer to this object, which must therefore outlive the domain: call
    // finish() before it goes out of scope.
    handle = vorn_domain_spawn(vorn::closure([this](value) {
      id.store(vorn_state->id);
      EXPECT_TRUE(vorn_test::wait_until_polling([this] { return release.load(); }));
      // Ten times the id, so that the joiner can tell whose result it got: domain 1 gives
      // Val_int(10), domain 2 gives Val_int(20).
      return Val_int(vorn_state->id * 10);
    }));
  }
  value finish() {
    // Released before the join, which waits for a closure that is itself waiting for this flag.
    release.store(true);
    return vorn_domain_join(handle);
  }
};

TEST(DomainsTest, StartUpFillsDefaultsAndMakesCallerDomainZero) {
  // Set before start-up, which is expected to carry the 7 into gc_torture.
  setenv("VORN_GC_TORTURE", "7", 1);  // NOLINT(concurrency-mt-unsafe)
  // Only max_domains is filled in. The checks below expect defaults for the rest: a heap of 4 MiB,
  // at most 1 GiB, and a first stack of 16384 words.
  vorn_runtime_config config{};
  config.max_domains = 5;
  vorn_test::start_runtime(&config);
  ASSERT_NE(vorn_params, nullptr);
  EXPECT_EQ(vorn_params->max_domains, 5u);
  EXPECT_EQ(vorn_params->heap_size, size_t{4} << 20);
  EXPECT_EQ(vorn_params->max_heap_size, size_t{1} << 30);
  EXPECT_EQ(vorn_params->init_stack_wsize, 16384u);
  EXPECT_EQ(vorn_params->gc_torture, 7u);
  ASSERT_NE(vorn_state, nullptr);
  EXPECT_EQ(vorn_state->id, 0);
  EXPECT_EQ(vorn_domain_state_of(0), vorn_state);
  // With max_domains at 5 the ids run from 0 to 4, so 5 is the first one out of range.
  EXPECT_EQ(vorn_domain_state_of(5), nullptr);
  EXPECT_EQ(vorn_num_domains_running.load(), 1);
  EXPECT_TRUE(vorn_domain_alone());
  EXPECT_FALSE(vorn_bt_is_in_blocking_section());
  // The thread that starts the runtime comes out of start-up holding the lock of domain 0. Tests
  // that want other threads to take it must give it back first.
  EXPECT_NE(vorn_state->internal->lock_holder.load(), nullptr);
}

TEST(DomainsTest, StartingTwiceIsFatal) {
  // In this style the child process runs the test binary again from the start instead of going on
  // from a bare fork, which matters once the runtime has threads. The child thus makes its own
  // first start before the fatal one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vorn_test::start_runtime();
  EXPECT_EXIT(vorn_runtime_init(nullptr), testing::ExitedWithCode(2),
              "vorn_runtime_init: the runtime is already");
}

TEST(DomainsTest, IdsAreTheLowestFreeAndReusedAfterJoin) {
  vorn_test::start_runtime();
  parked_domain a, b, c;
  a.spawn();
  b.spawn();
  EXPECT_EQ(vorn_domain_handle_id(a.handle), 1);
  EXPECT_EQ(vorn_domain_handle_id(b.handle), 2);
  EXPECT_EQ(vorn_num_domains_running.load(), 3);
  EXPECT_FALSE(vorn_domain_alone());
  // The handle knows its id as soon as spawn returns, but these fields are written by the closures
  // in their own threads, hence the wait.
  ASSERT_TRUE(vorn_test::wait_until_polling([&] { return a.id.load() == 1 && b.id.load() == 2; }));
  EXPECT_EQ(a.finish(), Val_int(10));
  EXPECT_EQ(vorn_num_domains_running.load(), 2);
  // Joining a freed id 1 while b still holds 2, so the next domain gets 1 and not 3.
  c.spawn();
  EXPECT_EQ(vorn_domain_handle_id(c.handle), 1);
  EXPECT_EQ(c.finish(), Val_int(10));
  EXPECT_EQ(b.finish(), Val_int(20));
  EXPECT_EQ(vorn_num_domains_running.load(), 1);
}

TEST(DomainsTest, ResultsSurviveCollectionsWhileAwaitingJoin) {
  vorn_test::start_runtime();
  vorn_domain_handle* h =
      vorn_domain_spawn(vorn::closure([](value) { return vorn_copy_string("from a domain"); }));
  // The domain has left before the collections: its result lives in the handle.
  ASSERT_TRUE(vorn_test::wait_until_polling([] { return vorn_domain_alone() != 0; }));
  // Nothing in this thread refers to the string yet, so only the handle can keep it alive through
  // these collections.
  for (int i = 0; i < 3; i++) vorn_gc_collect();
  value res = vorn_domain_join(h);
  EXPECT_EQ(std::string(String_val(res)), "from a domain");
}

TEST(DomainsTest, ExceptionOfTheClosureIsRaisedByJoin) {
  vorn_test::start_runtime();
  // The return type is spelled out because a lambda that only raises would be deduced to return
  // void.
  vorn_domain_handle* h = vorn_domain_spawn(vorn::closure([](value) -> value { vorn_failwith("boom"); }));
  EXPECT_EQ(join_expecting_exception(h), "Failure(\"boom\")");
  EXPECT_EQ(vorn_num_domains_running.load(), 1);
}

TEST(DomainsTest, SpawnBeyondTheMaximumFails) {
  vorn_runtime_config config{};
  // Domain 0 counts towards the maximum, so 2 leaves room for a single spawn.
  config.max_domains = 2;
  vorn_test::start_runtime(&config);
  parked_domain a;
  a.spawn();
  std::string error;
  try {
    vorn_domain_spawn(vorn::closure([](value) { return Val_unit; }));
  } catch (const vorn_exception& e) {
    error = formatted(e.exn());
  }
  EXPECT_EQ(error, "Failure(\"Domain.spawn: maximum number of domains reached\")");
  // The refused spawn did not change the count: domain 0 and a are still the two running.
  EXPECT_EQ(vorn_num_domains_running.load(), 2);
  EXPECT_EQ(a.finish(), Val_int(10));
}

// The service thread is created first, then the domain's own thread; either
// failing is reported and leaves no trace: the id and the count are free again.
class SpawnFailureTest : public testing::TestWithParam<unsigned> {};

TEST_P(SpawnFailureTest, ThreadCreationFailureIsReportedAndUndone) {
  vorn_test::start_runtime();
  // Armed after start-up so that threads created there are not counted. Parameter 0 fails the
  // first creation of the spawn; parameter 1 lets the first succeed and fails the second.
  vorn_posix_fault_inject(POSIX_PTHREAD_CREATE, GetParam(), 1, EAGAIN);
  std::string error;
  try {
    vorn_domain_spawn(vorn::closure([](value) { return Val_unit; }));
  } catch (const vorn_exception& e) {
    error = formatted(e.exn());
  }
  // Cleared before the spawn below, which needs both of its threads.
  vorn_posix_fault_clear();
  EXPECT_EQ(vorn_posix_fault_hits(POSIX_PTHREAD_CREATE), 1u);
  EXPECT_EQ(error, "Sys_error(\"Domain.spawn: Resource temporarily unavailable\")");
  EXPECT_EQ(vorn_num_domains_running.load(), 1);
  parked_domain a;
  a.spawn();
  EXPECT_EQ(vorn_domain_handle_id(a.handle), 1);
  EXPECT_EQ(a.finish(), Val_int(10));
}

INSTANTIATE_TEST_SUITE_P(ServiceOrDomainThread, SpawnFailureTest, testing::Values(0u, 1u));

// Filled in by the spawned domain's thread and read by the test after the join. The join orders
// those accesses, which is what the plain pthread_t fields rely on.
struct hook_record {
  std::atomic<int> initialize_domain{-1};
  std::atomic<int> stop_domain{-1};
  std::atomic<int> order{0};  // 1 initialize, 2 closure, 3 stop
  std::atomic<bool> out_of_order{false};
  std::atomic<intnat> running_at_stop{0};
  pthread_t initialize_thread{};
  pthread_t stop_thread{};
  pthread_t closure_thread{};
};
hook_record hooks;

// Moves on even after a mismatch, so the flag is what remembers an error. In order, the steps go 0
// to 1, 1 to 2, 2 to 3; a closure running first would find 0 instead of 1 and set out_of_order.
void advance(int expected_before) {
  if (hooks.order.load() != expected_before) hooks.out_of_order.store(true);
  hooks.order.store(expected_before + 1);
}

// A give-back by a thread that does not hold the lock is fatal, so this proves
// the hook runs holding it.
void prove_lock_held() {
  vorn_release_domain_lock();
  vorn_acquire_domain_lock();
}

TEST(DomainsTest, HooksRunInTheDomainsThreadHoldingItsLock) {
  vorn_test::start_runtime();
  // The hooks are plain function pointers, so these lambdas can capture nothing and must report
  // through the global record.
  vorn_domain_initialize_hook = [] {
    prove_lock_held();
    advance(0);
    hooks.initialize_domain.store(vorn_state->id);
    hooks.initialize_thread = pthread_self();
  };
  vorn_domain_stop_hook = [] {
    prove_lock_held();
    advance(2);
    hooks.stop_domain.store(vorn_state->id);
    hooks.stop_thread = pthread_self();
    hooks.running_at_stop.store(vorn_num_domains_running.load());
  };
  vorn_domain_handle* h = vorn_domain_spawn(vorn::closure([](value) {
    advance(1);
    hooks.closure_thread = pthread_self();
    return Val_unit;
  }));
  vorn_domain_join(h);
  vorn_domain_initialize_hook = nullptr;
  vorn_domain_stop_hook = nullptr;
  EXPECT_EQ(hooks.order.load(), 3);
  EXPECT_FALSE(hooks.out_of_order.load());
  EXPECT_EQ(hooks.initialize_domain.load(), 1);
  EXPECT_EQ(hooks.stop_domain.load(), 1);
  EXPECT_TRUE(pthread_equal(hooks.initialize_thread, hooks.closure_thread));
  EXPECT_TRUE(pthread_equal(hooks.stop_thread, hooks.closure_thread));
  EXPECT_FALSE(pthread_equal(hooks.closure_thread, pthread_self()));
  // Still counted while its stop hook runs.
  EXPECT_EQ(hooks.running_at_stop.load(), 2);
}

TEST(DomainsTest, AnInitializeHookThatRaisesEndsTheDomainWithItsException) {
  vorn_test::start_runtime();
  // Static because the stop hook cannot capture; a local would be out of its reach.
  static std::atomic<bool> closure_ran{false};
  static std::atomic<bool> stop_ran{false};
  vorn_domain_initialize_hook = [] { vorn_failwith("no thread table"); };
  vorn_domain_stop_hook = [] { stop_ran.store(true); };
  vorn_domain_handle* h = vorn_domain_spawn(vorn::closure([](value) {
    closure_ran.store(true);
    return Val_unit;
  }));
  EXPECT_EQ(join_expecting_exception(h), "Failure(\"no thread table\")");
  vorn_domain_initialize_hook = nullptr;
  vorn_domain_stop_hook = nullptr;
  EXPECT_FALSE(closure_ran.load());
  EXPECT_FALSE(stop_ran.load());
}

// Overlap is looked for in two ways: a count of the threads inside, and a plain counter that would
// lose increments if two holders updated it at once. Four threads of 20000 rounds must add up to
// 80000.
TEST(DomainsTest, DomainLockExcludesUnderContention) {
  vorn_test::start_runtime();
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  long counter = 0;  // only the lock holder
  // The workers need this lock to finish, so keeping it here would block the joins below for good.
  vorn_release_domain_lock();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      vorn_init_domain_self(0);
      for (int i = 0; i < kRounds; i++) {
        vorn_acquire_domain_lock();
        // fetch_add returns the count before this thread entered; anything but 0 means another was
        // inside.
        if (inside.fetch_add(1) != 0) overlap.store(true);
        counter++;
        inside.fetch_sub(1);
        vorn_release_domain_lock();
      }
    });
  }
  for (auto& t : threads) t.join();
  vorn_acquire_domain_lock();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  // Held by this thread again, with no mark left over from the contention.
  EXPECT_EQ(vorn_state->internal->lock_word.load(), 1);
}

// Three threads asleep on the lock at once: the one woken by the give-back
// must take the lock marked contended, or its own give-back wakes nobody
// and the other two sleep on.
TEST(DomainsTest, EverySleeperOnTheLockIsWokenInTurn) {
  vorn_test::start_runtime();
  constexpr int kSleepers = 3;
  // 0 stands for a thread that has not published its id yet.
  std::atomic<pid_t> tids[kSleepers] = {};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSleepers; t++) {
    threads.emplace_back([&, t] {
      vorn_init_domain_self(0);
      tids[t].store(static_cast<pid_t>(syscall(SYS_gettid)));
      vorn_acquire_domain_lock();
      done.fetch_add(1);
      vorn_release_domain_lock();
    });
  }
  std::atomic<int>* word = &vorn_state->internal->lock_word;
  // This thread still holds the lock, so no sleeper can get through. Sleeping alone would not
  // prove where a thread waits, so the lock word must be marked contended too; the mask drops bits
  // beyond the lock state.
  bool all_asleep = vorn_test::wait_until([&] {
    for (auto& tid : tids)
      if (tid.load() == 0 || !vorn_test::task_asleep(tid.load())) return false;
    return (word->load() & domain_lock_state) == domain_lock_contended;
  });
  // Not an ASSERT: returning early would destroy threads not yet joined, which terminates the
  // process.
  EXPECT_TRUE(all_asleep) << "the threads did not all sleep on the lock";
  // The only give-back made here. Each sleeper's own give-back has to wake the next one.
  vorn_release_domain_lock();
  EXPECT_TRUE(vorn_test::wait_until([&] { return done.load() == kSleepers; }, std::chrono::seconds(5)))
      << done.load() << " of " << kSleepers << " sleepers took the lock";
  // Left asleep, they are woken by hand so that the test ends.
  while (done.load() != kSleepers) {
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, kSleepers, nullptr, nullptr, 0);
    std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  vorn_acquire_domain_lock();
}

// A thread asleep in vorn_bt_acquire while the holder goes idle (answering
// mode on as the lock is given back) takes the lock out of answering mode:
// it runs host code, and the service thread must not answer for it.
TEST(DomainsTest, ASleeperTakesTheLockOutOfAnsweringModeWhenTheHolderWentIdle) {
  vorn_test::start_runtime();
  std::atomic<pid_t> tid{0};
  std::atomic<bool> took{false};
  std::atomic<int> answering_after{-1};
  std::thread sleeper([&] {
    vorn_init_domain_self(0);
    tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    vorn_bt_acquire();
    // Read before the give-back, while the lock is still this thread's.
    answering_after.store(vorn_bt_is_in_blocking_section());
    took.store(true);
    vorn_release_domain_lock();
  });
  std::atomic<int>* word = &vorn_state->internal->lock_word;
  EXPECT_TRUE(vorn_test::wait_until([&] {
    return tid.load() != 0 && vorn_test::task_asleep(tid.load()) &&
           (word->load() & domain_lock_state) == domain_lock_contended;
  })) << "the thread did not sleep on the lock";
  vorn_bt_release_idle();
  EXPECT_TRUE(vorn_test::wait_until([&] { return took.load(); }, std::chrono::seconds(5)));
  sleeper.join();
  // A sleeper that never got the lock leaves -1 here, which fails as well.
  EXPECT_EQ(answering_after.load(), 0) << "the lock was taken in answering mode";
  vorn_bt_acquire();
}

TEST(DomainsTest, ReleasingALockNotHeldIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vorn_test::start_runtime();
  // The main thread holds the lock at this point and the foreign thread is merely bound to the
  // domain, so the check is about who holds the lock, not whether it is held.
  EXPECT_EXIT(
      {
        vorn_test::on_foreign_thread([] {
          vorn_init_domain_self(0);
          vorn_release_domain_lock();
        });
      },
      testing::ExitedWithCode(2), "vorn_release_domain_lock: domain lock not held");
}

TEST(DomainsTest, ResetFreesTheLockWhoeverHeldIt) {
  vorn_test::start_runtime();
  // Called with the lock still held by this thread, which never gives it back. The foreign thread
  // below can take it only because of the reset.
  vorn_reset_domain_lock();
  EXPECT_EQ(vorn_state->internal->lock_word.load(), 0);
  vorn_test::on_foreign_thread([] {
    vorn_init_domain_self(0);
    vorn_acquire_domain_lock();
    vorn_release_domain_lock();
  });
  vorn_acquire_domain_lock();
}

}  // namespace
