// Threads the library did not create: registering with domain 0, running host
// code between blocking sections, unregistering, being joined, and every way
// a registration can be refused or fail.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/support.hpp"
#include "support/threads_support.hpp"
#include "threads.h"
#include "vorn/host.hpp"

namespace {

using namespace std::chrono_literals;
using vorn_test::masterlock_busy;
using vorn_test::masterlock_of;
using vorn_test::masterlock_view;
using vorn_test::on_foreign_thread;
using vorn_test::own_record;
using vorn_test::ring;
using vorn_test::status_triggered;

// Host work that needs a correct context: a list built through collections
// and a callback.  True if both came out right.
bool host_work(intnat cells) {
  vorn::Frame<1> list;
  for (intnat n = 0; n < cells; n++) {
    value cell = vorn_alloc(2, 0);
    Field(cell, 0) = Val_long(n);
    Field(cell, 1) = list[0];
    list[0] = cell;
  }
  vorn_gc_collect();
  intnat expected = cells - 1;
  for (value cell = list[0]; Is_block(cell); cell = Field(cell, 1), expected--)
    if (Long_val(Field(cell, 0)) != expected) return false;
  value doubled =
      vorn_callback(vorn::closure([](value v) { return Val_long(2 * Long_val(v)); }), Val_long(21));
  return expected == -1 && doubled == Val_long(42);
}

class Foreign : public testing::Test {
 protected:
  void SetUp() override {
    vorn_runtime_config config{};
    config.gc_torture = gc_torture();
    vorn_test::start_runtime(&config);
    vorn_thread_initialize(Val_unit);
  }
  void TearDown() override {
    vorn_posix_fault_clear();
    vorn_fault_clear();
    vorn_thread_cleanup(Val_unit);
  }
  virtual unsigned long gc_torture() { return 0; }
};

// --- registered threads at work -------------------------------------------------

class ForeignConcurrent : public Foreign, public testing::WithParamInterface<unsigned long> {
 protected:
  unsigned long gc_torture() override { return GetParam(); }
};

constexpr int kForeignThreads = 4;
constexpr int kRounds = 3;

TEST_P(ForeignConcurrent, RegisterWorkAndUnregisterAgainAndAgain) {
  std::mutex ids_mutex;
  std::multiset<intnat> ids;  // under ids_mutex
  std::atomic<int> failures{0};
  {
    // Out of the domain, so that the foreign threads can take it.
    vorn::BlockingSection outside;
    std::vector<std::thread> threads;
    for (int t = 0; t < kForeignThreads; t++) {
      threads.emplace_back([&] {
        for (int round = 0; round < kRounds; round++) {
          if (vorn_c_thread_register() != 1) failures++;
          vorn_leave_blocking_section();
          vorn_thread_t own = own_record();
          if (own == nullptr || thread_table[0].active_thread != own) failures++;
          intnat id = Long_val(vorn_thread_id(vorn_thread_self(Val_unit)));
          if (!host_work(200)) failures++;
          vorn_enter_blocking_section();
          if (vorn_c_thread_unregister() != 1) failures++;
          if (own_record() != nullptr) failures++;
          std::lock_guard<std::mutex> guard(ids_mutex);
          ids.insert(id);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // A fresh id at every registration; none is the main thread's.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kForeignThreads * kRounds));
  EXPECT_EQ(std::set<intnat>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(ids.count(0), 0u);
  EXPECT_EQ(ring(0), std::vector<vorn_thread_t>{own_record()});
  EXPECT_TRUE(host_work(100));
}

INSTANTIATE_TEST_SUITE_P(Collections, ForeignConcurrent, testing::Values(0ul, 3ul),
                         [](const testing::TestParamInfo<unsigned long>& info) {
                           return info.param == 0 ? std::string("Normal") : std::string("Torture");
                         });

TEST_F(Foreign, HostCodeJoinsAForeignThreadUntilItUnregisters) {
  vorn::GlobalRoot descr;
  std::atomic<bool> published{false}, joining{false}, unregistering{false}, unregistered{false};
  std::thread foreign([&] {
    EXPECT_EQ(vorn_c_thread_register(), 1);
    vorn_leave_blocking_section();
    descr.set(vorn_thread_self(Val_unit));
    published.store(true, std::memory_order_release);
    vorn_enter_blocking_section();
    // Until the main thread waits in its join, out of the domain.
    EXPECT_TRUE(vorn_test::wait_until([&] { return joining.load() && !masterlock_busy(0); }));
    unregistering.store(true);
    EXPECT_EQ(vorn_c_thread_unregister(), 1);
    unregistered.store(true);
  });
  {
    // Registration needs the domain, and nothing would preempt this thread:
    // the tick thread comes with the registration.
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([&] { return published.load(std::memory_order_acquire); }));
  }
  joining.store(true);
  vorn_thread_join(descr.get());
  EXPECT_TRUE(unregistering.load());
  foreign.join();
  EXPECT_TRUE(unregistered.load());
  EXPECT_EQ(ring(0), std::vector<vorn_thread_t>{own_record()});
  // The foreign thread left after this one had run: what it freed was its
  // own, not this thread's stack.
  EXPECT_TRUE(host_work(100));
}

// A thread that registers and unregisters more often than the system has
// thread-specific keys (PTHREAD_KEYS_MAX): registration uses none up, and
// the last one is refused no more than the first.
TEST_F(Foreign, RegisteringMoreOftenThanTheSystemHasThreadKeys) {
  constexpr int kRegistrations = PTHREAD_KEYS_MAX + 64;
  int registered = 0, unregistered = 0;
  {
    vorn::BlockingSection outside;
    on_foreign_thread([&] {
      for (int i = 0; i < kRegistrations; i++) {
        if (vorn_c_thread_register() != 1) break;
        registered++;
        if (vorn_c_thread_unregister() == 1) unregistered++;
      }
    });
  }
  EXPECT_EQ(registered, kRegistrations);
  EXPECT_EQ(unregistered, kRegistrations);
  EXPECT_EQ(ring(0), std::vector<vorn_thread_t>{own_record()});
}

// --- refusals -------------------------------------------------------------------------

TEST_F(Foreign, RegisteringTwiceKeepsTheRecordAndTheId) {
  vorn::BlockingSection outside;
  on_foreign_thread([] {
    ASSERT_EQ(vorn_c_thread_register(), 1);
    vorn_thread_t own = own_record();
    EXPECT_EQ(vorn_c_thread_register(), 0);
    EXPECT_EQ(own_record(), own);
    vorn_leave_blocking_section();
    EXPECT_EQ(vorn_thread_self(Val_unit), own->descr);
    EXPECT_EQ(Long_val(Field(own->descr, 0)), static_cast<intnat>(thread_next_id.load() - 1));
    vorn_enter_blocking_section();
    EXPECT_EQ(vorn_c_thread_unregister(), 1);
    EXPECT_EQ(vorn_c_thread_unregister(), 0);
  });
}

TEST_F(Foreign, UnregisteringWithoutRegisteringDoesNothing) {
  vorn::BlockingSection outside;
  on_foreign_thread([] {
    EXPECT_EQ(vorn_c_thread_unregister(), 0);
    EXPECT_EQ(vorn_state, nullptr);
  });
  EXPECT_FALSE(masterlock_busy(0));
}

TEST_F(Foreign, ThreadsWithARecordAreRefused) {
  vorn_thread_t main = own_record();
  uintnat next_id = thread_next_id.load();
  EXPECT_EQ(vorn_c_thread_register(), 0);
  EXPECT_EQ(own_record(), main);
  EXPECT_EQ(thread_table[0].active_thread, main);
  std::atomic<int> created_thread_got{-1};
  vorn::Frame<2> f;
  f[0] = vorn::closure([&](value) {
    created_thread_got.store(vorn_c_thread_register());
    return Val_unit;
  });
  f[1] = vorn_thread_new(f[0]);
  vorn_thread_join(f[1]);
  EXPECT_EQ(created_thread_got.load(), 0);
  EXPECT_EQ(thread_next_id.load(), next_id + 1);
  EXPECT_EQ(ring(0), std::vector<vorn_thread_t>{main});
}

// Only a thread that registered is unregistered.  Any other thread with a
// record keeps it, running host code or outside the domain, and goes on.
TEST_F(Foreign, ThreadsThatDidNotRegisterAreNotUnregistered) {
  vorn_thread_t main = own_record();
  EXPECT_EQ(vorn_c_thread_unregister(), 0);
  {
    vorn::BlockingSection outside;
    EXPECT_EQ(vorn_c_thread_unregister(), 0);
  }
  EXPECT_EQ(own_record(), main);
  EXPECT_TRUE(host_work(100));

  std::atomic<int> created_inside{-1}, created_outside{-1}, other_main{-1};
  std::atomic<bool> created_worked{false}, other_worked{false};
  vorn::Frame<1> created;
  created[0] = vorn_test::spawn([&] {
    created_inside.store(vorn_c_thread_unregister());
    {
      vorn::BlockingSection outside;
      created_outside.store(vorn_c_thread_unregister());
    }
    created_worked.store(host_work(100));
  });
  vorn_thread_join(created[0]);
  vorn_domain_join(vorn_domain_spawn(vorn::closure([&](value) {
    other_main.store(vorn_c_thread_unregister());
    other_worked.store(host_work(100));
    return Val_unit;
  })));
  EXPECT_EQ(created_inside.load(), 0);
  EXPECT_EQ(created_outside.load(), 0);
  EXPECT_TRUE(created_worked.load());
  EXPECT_EQ(other_main.load(), 0);
  EXPECT_TRUE(other_worked.load());
  EXPECT_EQ(ring(0), std::vector<vorn_thread_t>{main});
  EXPECT_TRUE(host_work(100));
}

TEST_F(Foreign, FirstRegistrationStartsTheTickThreadLaterOnesNoOther) {
  ASSERT_EQ(thread_table[0].tick_thread_running, 0);
  vorn::BlockingSection outside;
  std::atomic<bool> stay{true}, first_registered{false};
  std::thread first([&] {
    EXPECT_EQ(vorn_c_thread_register(), 1);
    first_registered.store(true);
    vorn_test::wait_until([&] { return !stay.load(); });
    EXPECT_EQ(vorn_c_thread_unregister(), 1);
  });
  ASSERT_TRUE(vorn_test::wait_until([&] { return first_registered.load(); }));
  EXPECT_EQ(thread_table[0].tick_thread_running, 1);
  pthread_t tick = thread_table[0].tick_thread_id;
  on_foreign_thread([&] {
    EXPECT_EQ(vorn_c_thread_register(), 1);
    EXPECT_EQ(vorn_c_thread_unregister(), 1);
  });
  EXPECT_TRUE(pthread_equal(thread_table[0].tick_thread_id, tick));
  EXPECT_TRUE(
      vorn_test::wait_until([] { return vorn_test::tasks_named(vorn_test::tick_task_name(0)).size() == 1; }));
  stay.store(false);
  first.join();
  // The main thread's record remains, and so does the tick thread.
  EXPECT_EQ(thread_table[0].tick_thread_running, 1);
}

// --- failures -------------------------------------------------------------------------

struct registration_fault {
  const char* name;
  bool posix;
  int which;  // vorn_posix_call or vorn_fault
  unsigned skip;
  bool tick_thread_first;  // the tick thread runs before the registration
};

void PrintTo(const registration_fault& f, std::ostream* os) { *os << f.name; }

// With the tick thread running, the record is the registration's first
// allocation and the status event its second.
const registration_fault registration_faults[] = {
    {"TickThread", true, POSIX_PTHREAD_CREATE, 0, false},
    {"Record", false, VORN_FAULT_STAT_ALLOC_NOEXC, 0, true},
    {"Stack", false, VORN_FAULT_MAIN_STACK, 0, true},
    {"Profiler", false, VORN_FAULT_MEMPROF_THREAD, 0, true},
    {"StatusEvent", false, VORN_FAULT_STAT_ALLOC_NOEXC, 1, true},
    {"StatusMutex", true, POSIX_MUTEX_INIT, 0, true},
    {"StatusCondition", true, POSIX_COND_INIT, 0, true},
    // The key whose destructor unregisters a thread that ends registered,
    // made by the process's first registration.
    {"ExitKey", true, POSIX_KEY_CREATE, 0, true},
};

class ForeignFault : public Foreign, public testing::WithParamInterface<registration_fault> {};

TEST_P(ForeignFault, ReturnsZeroAndUndoesEverything) {
  const registration_fault& fault = GetParam();
  if (fault.tick_thread_first) {
    ASSERT_EQ(create_tick_thread(), 0);
  }
  vorn_thread_t main = own_record();
  stack_info* main_stack = vorn_state->current_stack;
  uintnat next_id = thread_next_id.load();
  {
    vorn::BlockingSection outside;
    on_foreign_thread([&] {
      // Armed here: the thread's own creation must not fail.
      if (fault.posix)
        vorn_posix_fault_inject(static_cast<vorn_posix_call>(fault.which), fault.skip, 1, EAGAIN);
      else
        vorn_fault_inject(static_cast<vorn_fault>(fault.which), fault.skip, 1);
      // An exception escaping here would end the process.
      EXPECT_EQ(vorn_c_thread_register(), 0);
      EXPECT_EQ(own_record(), nullptr);
      EXPECT_EQ(vorn_c_thread_unregister(), 0);
    });
    unsigned hits = fault.posix ? vorn_posix_fault_hits(static_cast<vorn_posix_call>(fault.which))
                                : vorn_fault_hits(static_cast<vorn_fault>(fault.which));
    EXPECT_EQ(hits, 1u);
    vorn_posix_fault_clear();
    vorn_fault_clear();
    // Released: leaving the blocking section would wait forever otherwise.
    if (masterlock_busy(0)) {
      ADD_FAILURE() << "the failed registration kept domain 0's master lock";
      std::abort();
    }
    EXPECT_EQ(ring(0), std::vector<vorn_thread_t>{main});
  }
  EXPECT_EQ(own_record(), main);
  EXPECT_EQ(thread_table[0].active_thread, main);
  EXPECT_EQ(vorn_state->current_stack, main_stack);
  EXPECT_EQ(thread_next_id.load(), next_id);
  EXPECT_EQ(thread_table[0].tick_thread_running, fault.tick_thread_first ? 1 : 0);
  EXPECT_TRUE(host_work(100));
  // The next registration goes through.
  vorn::BlockingSection outside;
  on_foreign_thread([] {
    EXPECT_EQ(vorn_c_thread_register(), 1);
    EXPECT_EQ(vorn_c_thread_unregister(), 1);
  });
}

INSTANTIATE_TEST_SUITE_P(Failing, ForeignFault, testing::ValuesIn(registration_faults),
                         [](const testing::TestParamInfo<registration_fault>& info) {
                           return info.param.name;
                         });

// --- threads that end registered ----------------------------------------------------

enum class foreign_end { return_from_host_code, return_outside, cancel_in_host_code, cancel_outside };

struct ended_registered {
  const char* name;
  foreign_end how;
};

void PrintTo(const ended_registered& e, std::ostream* os) { *os << e.name; }

const ended_registered registered_ends[] = {
    {"ReturnFromHostCode", foreign_end::return_from_host_code},
    {"ReturnInsideABlockingSection", foreign_end::return_outside},
    {"CancelledInHostCode", foreign_end::cancel_in_host_code},
    {"CancelledInsideABlockingSection", foreign_end::cancel_outside},
};

// What the test and the foreign thread share; not on the foreign thread's
// stack, whose frames a cancellation unwinds (AddressSanitizer keeps their
// red zones' poison).
struct ending_thread {
  foreign_end how;
  vorn::GlobalRoot descr;
  int fds[2] = {-1, -1};
  char byte = 0;
  std::atomic<bool> published{false}, go{false}, in_place{false}, went_on{false};
};

// A plain POSIX thread: the platform's own start routine, which a
// cancellation unwinds, and no frame of the library's on its stack.
void* ending_thread_main(void* arg) {
  ending_thread& t = *static_cast<ending_thread*>(arg);
  if (vorn_c_thread_register() != 1) return nullptr;
  vorn_leave_blocking_section();
  t.descr.set(vorn_thread_self(Val_unit));
  t.published.store(true);
  vorn_enter_blocking_section();
  vorn_test::wait_until([&] { return t.go.load(); });
  bool in_host_code =
      t.how == foreign_end::return_from_host_code || t.how == foreign_end::cancel_in_host_code;
  if (in_host_code) {
    vorn_leave_blocking_section();
    if (!host_work(100)) return nullptr;
  }
  if (t.how == foreign_end::return_from_host_code || t.how == foreign_end::return_outside) return nullptr;
  t.in_place.store(true);
  // A cancellation point, holding the domain or outside it.
  (void)read(t.fds[0], &t.byte, 1);
  t.went_on.store(true);
  return nullptr;
}

class ForeignEndedRegistered : public Foreign, public testing::WithParamInterface<ended_registered> {};

// A registered foreign thread that ends without unregistering, running host
// code or inside a blocking section, leaves domain 0 as an unregistration
// would: its record is gone, its joiners wake, and the master lock, if it held
// it, is given back.
TEST_P(ForeignEndedRegistered, IsUnregisteredByItsEnd) {
  ending_thread t;
  t.how = GetParam().how;
  ASSERT_EQ(pipe(t.fds), 0);
  vorn_thread_t main = own_record();
  pthread_t victim;
  {
    vorn::BlockingSection outside;
    ASSERT_EQ(pthread_create(&victim, nullptr, ending_thread_main, &t), 0);
    ASSERT_TRUE(vorn_test::wait_until([&] { return t.published.load(); }));
  }
  ASSERT_EQ(ring(0).size(), 2u);
  // Another thread of domain 0, waiting for the foreign thread's end.
  std::atomic<bool> joined{false};
  vorn::Frame<1> joiner;
  joiner[0] = vorn_test::spawn([&] {
    vorn_thread_join(t.descr.get());
    joined.store(true);
  });
  {
    vorn::BlockingSection outside;
    t.go.store(true);
    if (t.how == foreign_end::cancel_in_host_code || t.how == foreign_end::cancel_outside) {
      ASSERT_TRUE(vorn_test::wait_until([&] { return t.in_place.load(); }));
      ASSERT_EQ(pthread_cancel(victim), 0);
    }
    // An end that waited for a master lock it holds itself would never come.
    timespec limit;
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 10;
    if (pthread_timedjoin_np(victim, nullptr, &limit) != 0) {
      ADD_FAILURE() << "the foreign thread never ended";
      std::abort();
    }
    // Coming back would wait for ever for a master lock left to a dead thread.
    if (!vorn_test::wait_until([&] { return joined.load(); }, 10s)) {
      ADD_FAILURE() << "domain 0's other thread never returned from its join";
      std::abort();
    }
  }
  vorn_thread_join(joiner[0]);
  EXPECT_FALSE(t.went_on.load());
  EXPECT_TRUE(status_triggered(t.descr.get()));
  EXPECT_EQ(ring(0), std::vector<vorn_thread_t>{main});
  EXPECT_EQ(thread_table[0].active_thread, main);
  masterlock_view lock = masterlock_of(0);
  EXPECT_TRUE(lock.busy);
  EXPECT_EQ(lock.waiters, 0u);
  EXPECT_TRUE(host_work(100));
  // Domain 0 goes on: a new thread runs, and a new registration succeeds.
  std::atomic<bool> ran{false};
  vorn_thread_join(vorn_test::spawn([&] { ran.store(true); }));
  EXPECT_TRUE(ran.load());
  vorn::BlockingSection outside;
  on_foreign_thread([] {
    EXPECT_EQ(vorn_c_thread_register(), 1);
    EXPECT_EQ(vorn_c_thread_unregister(), 1);
  });
  close(t.fds[0]);
  close(t.fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Ends, ForeignEndedRegistered, testing::ValuesIn(registered_ends),
                         [](const testing::TestParamInfo<ended_registered>& info) {
                           return info.param.name;
                         });

// Domain 0 without any record: the main thread has left the runtime for good.
// A foreign thread then starts a ring of its own, and its departure takes the
// tick thread with it.
TEST_F(Foreign, RegistrationIntoAnEmptyDomainAndTheLastDeparture) {
  thread_detach_from_runtime();
  ASSERT_EQ(thread_table[0].active_thread, nullptr);
  on_foreign_thread([] {
    for (int round = 0; round < 2; round++) {
      ASSERT_EQ(vorn_c_thread_register(), 1);
      vorn_thread_t own = own_record();
      EXPECT_EQ(own->next, own);
      EXPECT_EQ(own->prev, own);
      EXPECT_EQ(thread_table[0].tick_thread_running, 1);
      vorn_leave_blocking_section();
      EXPECT_EQ(thread_table[0].active_thread, own);
      EXPECT_TRUE(host_work(200));
      vorn_enter_blocking_section();
      EXPECT_EQ(vorn_c_thread_unregister(), 1);
      EXPECT_EQ(thread_table[0].active_thread, nullptr);
      EXPECT_EQ(thread_table[0].tick_thread_running, 0);
      EXPECT_TRUE(vorn_test::wait_until(
          [] { return vorn_test::tasks_named(vorn_test::tick_task_name(0)).size() == 0; }));
    }
  });
}

// Whether a domain state names no thread's context: what a domain without a
// record must show.
bool names_no_context(const vorn_domain_state* d) {
  return d->current_stack == nullptr && d->local_roots == nullptr && d->c_stack == nullptr &&
         d->gc_regs == nullptr && d->gc_regs_buckets == nullptr && d->backtrace_buffer == nullptr &&
         d->exn_handler == nullptr && d->external_raise == nullptr && d->backtrace_last_exn == Val_unit;
}

// Each time domain 0's last record leaves (the main thread, then a foreign
// thread), another domain collects while domain 0 is idle without a thread:
// domain 0's state, which the collector scans, names nothing that was freed.
TEST_F(Foreign, AnotherDomainCollectsWhileDomainZeroHasNoRecord) {
  vorn_domain_state* d0 = vorn_state;
  std::atomic<int> left{0}, collected{0};
  vorn_domain_handle* other = vorn_domain_spawn(vorn::closure([&](value) {
    for (int round = 1; round <= 2; round++) {
      if (!vorn_test::wait_until_polling([&] { return left.load() >= round; })) break;
      vorn::Frame<1> kept;
      kept[0] = vorn_copy_string("kept");
      for (int i = 0; i < 3; i++) vorn_gc_collect();
      if (std::string(String_val(kept[0])) == "kept") collected.store(round);
    }
    return Val_unit;
  }));
  thread_detach_from_runtime();
  EXPECT_TRUE(names_no_context(d0));
  left.store(1);
  EXPECT_TRUE(vorn_test::wait_until([&] { return collected.load() >= 1; }));

  ASSERT_EQ(vorn_c_thread_register(), 1);
  vorn_leave_blocking_section();
  EXPECT_TRUE(host_work(100));
  vorn_enter_blocking_section();
  ASSERT_EQ(vorn_c_thread_unregister(), 1);
  EXPECT_TRUE(names_no_context(d0));
  left.store(2);
  EXPECT_TRUE(vorn_test::wait_until([&] { return collected.load() >= 2; }));

  ASSERT_EQ(vorn_c_thread_register(), 1);
  vorn_leave_blocking_section();
  vorn_domain_join(other);
  EXPECT_TRUE(host_work(100));
}

TEST(ForeignUninitialized, RegisteringBeforeInitializationReturnsZeroAndBindsNothing) {
  vorn_test::start_runtime();
  on_foreign_thread([] {
    EXPECT_EQ(vorn_c_thread_register(), 0);
    EXPECT_EQ(vorn_state, nullptr);
  });
  // Initialization still finds domain 0 as it was, its lock uncontended.
  vorn_thread_initialize(Val_unit);
  EXPECT_TRUE(masterlock_busy(0));
  EXPECT_EQ(ring(0).size(), 1u);
}

}  // namespace
