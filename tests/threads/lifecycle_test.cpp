// Creating, running and ending threads: preemption by the tick thread, a
// thread blocked in the kernel, each creation failure and what it leaves
// behind, the descriptor's closure field, the domain of a created thread, and
// threads whose closure returns or raises.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/support.hpp"
#include "support/threads_support.hpp"
#include "threads.h"
#include "vorn/host.hpp"

namespace {

// What the library freed of the threads' register buckets and backtrace
// buffers, recorded by the definitions below.
std::mutex freed_mutex;
std::vector<const void*> freed;  // under freed_mutex

void note_freed(const void* p) {
  if (p == nullptr) return;
  std::lock_guard<std::mutex> guard(freed_mutex);
  freed.push_back(p);
}

bool was_freed(const void* p) {
  std::lock_guard<std::mutex> guard(freed_mutex);
  return std::find(freed.begin(), freed.end(), p) != freed.end();
}

}  // namespace

extern "C" void vorn_free_gc_regs_buckets(value* buckets) {
  static auto next = vorn_test::next_definition<void (*)(value*)>("vorn_free_gc_regs_buckets");
  note_freed(buckets);
  next(buckets);
}

extern "C" void vorn_free_backtrace_buffer(backtrace_slot* buffer) {
  static auto next = vorn_test::next_definition<void (*)(backtrace_slot*)>("vorn_free_backtrace_buffer");
  note_freed(buffer);
  next(buffer);
}

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using vorn_test::formatted;
using vorn_test::masterlock_of;
using vorn_test::masterlock_view;
using vorn_test::own_record;
using vorn_test::ring;
using vorn_test::start_thread;
using vorn_test::status_triggered;

// What a call raised, formatted; empty when it returned.
std::string raised_by(const std::function<void()>& call) {
  try {
    call();
  } catch (const vorn_exception& e) {
    vorn_posix_fault_clear();
    vorn_fault_clear();
    return formatted(e.exn());
  }
  return "";
}

class Lifecycle : public testing::Test {
 protected:
  void SetUp() override {
    vorn_test::start_runtime();
    vorn_thread_initialize(Val_unit);
  }
  void TearDown() override {
    vorn_posix_fault_clear();
    vorn_fault_clear();
    vorn_thread_cleanup(Val_unit);
  }
  vorn_thread_table& entry(int domain = 0) { return thread_table[domain]; }
};

// --- preemption -------------------------------------------------------------

// Two threads that never yield or block, and only poll.  A thread that finds,
// after a poll, that the other one ran meanwhile was preempted at that poll:
// nothing in its code hands the domain over.
struct turn_taking {
  std::atomic<int> last_runner{-1};
  std::atomic<int> between_polls{0};  // threads running host code; never above 1
  std::atomic<int> overlaps{0};
  std::atomic<int> not_the_active_thread{0};
  std::atomic<int> preempted[2] = {0, 0};
  std::atomic<long> iterations[2] = {0, 0};
};

value compute_and_poll(turn_taking& t, int me) {
  vorn_thread_t own = own_record();
  auto deadline = steady_clock::now() + 10s;
  while ((t.preempted[0].load() < 4 || t.preempted[1].load() < 4) && steady_clock::now() < deadline) {
    if (t.between_polls.fetch_add(1) != 0) t.overlaps++;
    if (thread_table[vorn_state->id].active_thread != own) t.not_the_active_thread++;
    t.iterations[me]++;
    t.last_runner.store(me);
    t.between_polls.fetch_sub(1);
    vorn_poll();
    if (t.last_runner.load() != me) t.preempted[me]++;
  }
  return Val_unit;
}

TEST_F(Lifecycle, ComputeBoundThreadsThatOnlyPollArePreemptedByTheTick) {
  turn_taking t;
  vorn::Frame<2> descr;
  descr[0] = start_thread([&](value) { return compute_and_poll(t, 0); });
  descr[1] = start_thread([&](value) { return compute_and_poll(t, 1); });
  vorn_thread_join(descr[0]);
  vorn_thread_join(descr[1]);
  EXPECT_GE(t.preempted[0].load(), 4);
  EXPECT_GE(t.preempted[1].load(), 4);
  EXPECT_GT(t.iterations[0].load(), 0);
  EXPECT_GT(t.iterations[1].load(), 0);
  EXPECT_EQ(t.overlaps.load(), 0);
  EXPECT_EQ(t.not_the_active_thread.load(), 0);
}

TEST_F(Lifecycle, ThreadBlockedInTheKernelDoesNotHoldTheDomain) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<bool> reader_blocking{false}, reader_done{false}, written{false};
  std::atomic<long> progress_while_blocked{0};
  std::atomic<char> got{0};
  vorn::Frame<2> descr;
  descr[0] = start_thread([&](value) {
    char c = 0;
    ssize_t n;
    reader_blocking.store(true);
    {
      vorn::BlockingSection outside;
      n = read(fds[0], &c, 1);
    }
    if (n == 1) got.store(c);
    reader_done.store(true);
    return Val_unit;
  });
  descr[1] = start_thread([&](value) {
    auto deadline = steady_clock::now() + 10s;
    // Runs only while the reader is out of the domain; then hands over to the
    // woken reader at a tick.
    while (!reader_done.load() && steady_clock::now() < deadline) {
      vorn_poll();
      if (reader_blocking.load() && !written.load() && ++progress_while_blocked == 1000) {
        written.store(true);
        EXPECT_EQ(write(fds[1], "x", 1), 1);
      }
    }
    return Val_unit;
  });
  // Should the reader keep the domain, nobody else could write: this wakes
  // it with another byte so that the test fails instead of hanging.
  std::thread watchdog([&] {
    if (!vorn_test::wait_until([&] { return reader_done.load(); }, 10s) && !written.exchange(true)) {
      EXPECT_EQ(write(fds[1], "w", 1), 1);
    }
  });
  vorn_thread_join(descr[0]);
  vorn_thread_join(descr[1]);
  watchdog.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(got.load(), 'x');
  EXPECT_EQ(progress_while_blocked.load(), 1000);
}

// --- creation failures ------------------------------------------------------

struct creation_fault {
  const char* name;
  bool posix;  // an interposed POSIX call, or one of the runtime's switches
  int which;   // vorn_posix_call or vorn_fault
  unsigned skip;
  const char* raised;
  int tick_thread_running;  // afterwards
  uintnat ids_used;         // by the failed call
};

void PrintTo(const creation_fault& c, std::ostream* os) { *os << c.name; }

constexpr const char* kCreateAgain = "Sys_error(\"Thread.create: Resource temporarily unavailable\")";

// The first creation in the domain: its first pthread_create and its first
// allocation are the tick thread's.
const creation_fault creation_faults[] = {
    {"TickThread", true, POSIX_PTHREAD_CREATE, 0, kCreateAgain, 0, 0},
    {"OsThread", true, POSIX_PTHREAD_CREATE, 1, kCreateAgain, 1, 1},
    {"Record", false, VORN_FAULT_STAT_ALLOC_NOEXC, 1, "Out_of_memory", 1, 0},
    {"Stack", false, VORN_FAULT_MAIN_STACK, 0, "Out_of_memory", 1, 0},
    {"Profiler", false, VORN_FAULT_MEMPROF_THREAD, 0, "Out_of_memory", 1, 0},
    {"StatusEvent", false, VORN_FAULT_STAT_ALLOC_NOEXC, 2, "Out_of_memory", 1, 0},
    {"StatusMutex", true, POSIX_MUTEX_INIT, 0, kCreateAgain, 1, 0},
    {"StatusCondition", true, POSIX_COND_INIT, 0, kCreateAgain, 1, 0},
};

class LifecycleCreationFault : public Lifecycle, public testing::WithParamInterface<creation_fault> {};

TEST_P(LifecycleCreationFault, RaisesAndLeavesTheDomainAsItWas) {
  const creation_fault& fault = GetParam();
  std::atomic<int> runs{0};
  vorn::Frame<2> f;
  f[0] = vorn::closure([&](value) {
    runs++;
    return Val_unit;
  });
  vorn_thread_t creator = entry().active_thread;
  stack_info* creator_stack = vorn_state->current_stack;
  uintnat next_id = thread_next_id.load();
  sigset_t mask_before, mask_after;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);

  vorn__roots_block* roots = vorn_state->local_roots;

  if (fault.posix)
    vorn_posix_fault_inject(static_cast<vorn_posix_call>(fault.which), fault.skip, 1, EAGAIN);
  else
    vorn_fault_inject(static_cast<vorn_fault>(fault.which), fault.skip, 1);
  EXPECT_EQ(raised_by([&] { vorn_thread_new(f[0]); }), fault.raised);
  // Caught outside any callback: the roots of the failed calls are off the
  // chain, and a collection walks no dead frame.
  EXPECT_EQ(vorn_state->local_roots, roots);
  vorn_gc_collect();
  unsigned hits = fault.posix ? vorn_posix_fault_hits(static_cast<vorn_posix_call>(fault.which))
                              : vorn_fault_hits(static_cast<vorn_fault>(fault.which));
  EXPECT_EQ(hits, 1u);

  EXPECT_EQ(ring(0), std::vector<vorn_thread_t>{creator});
  EXPECT_EQ(own_record(), creator);
  EXPECT_EQ(vorn_state->current_stack, creator_stack);
  EXPECT_EQ(thread_next_id.load(), next_id + fault.ids_used);
  EXPECT_EQ(entry().tick_thread_running, fault.tick_thread_running);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
  for (int signo = 1; signo < NSIG; signo++)
    EXPECT_EQ(sigismember(&mask_after, signo), sigismember(&mask_before, signo)) << "signal " << signo;

  // Nothing is left that stands in the way of the next creation.
  f[1] = vorn_thread_new(f[0]);
  EXPECT_EQ(Long_val(Field(f[1], 0)), static_cast<intnat>(next_id + fault.ids_used));
  vorn_thread_join(f[1]);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ring(0), std::vector<vorn_thread_t>{creator});
}

INSTANTIATE_TEST_SUITE_P(Failing, LifecycleCreationFault, testing::ValuesIn(creation_faults),
                         [](const testing::TestParamInfo<creation_fault>& info) { return info.param.name; });

using LifecycleDeathTest = Lifecycle;

TEST_F(LifecycleDeathTest, DebuggerInUseEndsTheProgramBeforeAnythingIsCreated) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vorn::Frame<1> f;
  f[0] = vorn::closure([](value) { return Val_unit; });
  EXPECT_EXIT(
      {
        vorn_debugger_in_use = 1;
        // A tick thread or record attempted first would fail on these and
        // end the program otherwise.
        vorn_posix_fault_inject(POSIX_PTHREAD_CREATE, 0, 100, EAGAIN);
        vorn_fault_inject(VORN_FAULT_STAT_ALLOC_NOEXC, 0, 100);
        vorn_thread_new(f[0]);
      },
      testing::ExitedWithCode(2), "^Fatal error: queltdebug does not support multithreaded programs\n$");
}

// --- start --------------------------------------------------------------------

TEST_F(Lifecycle, DescriptorHoldsTheClosureOnlyUntilTheThreadRuns) {
  std::atomic<bool> ran{false}, field_was_unit{false};
  vorn::Frame<2> f;
  f[0] = vorn::closure([&](value) {
    field_was_unit.store(Field(vorn_thread_self(Val_unit), 1) == Val_unit);
    ran.store(true);
    return Val_unit;
  });
  uintnat id = thread_next_id.load();
  f[1] = vorn_thread_new(f[0]);
  EXPECT_EQ(Field(f[1], 1), f[0]);
  EXPECT_EQ(Long_val(Field(f[1], 0)), static_cast<intnat>(id));
  // Linked right after its creator, naming the descriptor.
  vorn_thread_t creator = entry().active_thread;
  ASSERT_EQ(ring(0).size(), 2u);
  EXPECT_EQ(creator->next->descr, f[1]);
  EXPECT_EQ(creator->next->domain_id, 0);
  // Everything moves; the descriptor of the waiting thread is a root.
  vorn_gc_collect();
  EXPECT_EQ(Field(f[1], 1), f[0]);
  EXPECT_EQ(creator->next->descr, f[1]);
  // The creator still holds the domain.
  EXPECT_FALSE(ran.load());
  vorn_thread_join(f[1]);
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(field_was_unit.load());
  EXPECT_EQ(Field(f[1], 1), Val_unit);
}

TEST_F(Lifecycle, ThreadCreatedInADomainRunsInThatDomain) {
  std::atomic<int> creator_domain{-1}, thread_domain{-1}, record_domain{-1};
  std::atomic<bool> active_in_its_domain{false}, tick_thread_in_its_domain{false};
  vorn::Frame<1> f;
  f[0] = vorn::closure([&](value) {
    creator_domain.store(vorn_state->id);
    vorn::Frame<1> descr;
    descr[0] = start_thread([&](value) {
      thread_domain.store(vorn_state->id);
      record_domain.store(own_record()->domain_id);
      active_in_its_domain.store(thread_table[vorn_state->id].active_thread == own_record());
      return Val_unit;
    });
    tick_thread_in_its_domain.store(thread_table[vorn_state->id].tick_thread_running == 1);
    vorn_thread_join(descr[0]);
    return Val_unit;
  });
  vorn_domain_join(vorn_domain_spawn(f[0]));
  int k = creator_domain.load();
  EXPECT_NE(k, 0);
  EXPECT_EQ(thread_domain.load(), k);
  EXPECT_EQ(record_domain.load(), k);
  EXPECT_TRUE(active_in_its_domain.load());
  EXPECT_TRUE(tick_thread_in_its_domain.load());
  // Domain 0 saw none of it.
  EXPECT_EQ(ring(0).size(), 1u);
  EXPECT_EQ(entry().tick_thread_running, 0);
}

// --- ending -----------------------------------------------------------------

struct ending {
  const char* name;
  bool raises;
  unsigned long gc_torture;
};

void PrintTo(const ending& e, std::ostream* os) { *os << e.name; }

class LifecycleEnding : public Lifecycle, public testing::WithParamInterface<ending> {
 protected:
  void SetUp() override {
    vorn_runtime_config config{};
    config.gc_torture = GetParam().gc_torture;
    vorn_test::start_runtime(&config);
    vorn_thread_initialize(Val_unit);
  }
};

constexpr int kWorkers = 3;
constexpr intnat kCells = 300;

// Each worker builds a list through collections, checks it, then ends as the
// case says; one more thread of the domain waits for the first worker.
TEST_P(LifecycleEnding, EndsTheThreadAndWakesItsJoiners) {
  const bool raises = GetParam().raises;
  std::atomic<int> intact{0};
  std::atomic<bool> joined_first{false}, first_status_set{false};
  vorn::Frame<kWorkers + 2> descr;
  for (int i = 0; i < kWorkers; i++) {
    descr[i] = start_thread([&](value) {
      vorn::Frame<1> list;
      for (intnat n = 0; n < kCells; n++) {
        value cell = vorn_alloc(2, 0);
        Field(cell, 0) = Val_long(n);
        Field(cell, 1) = list[0];
        list[0] = cell;
        // Interleaved, so that collections run while the others' lists lie
        // on their saved stacks.
        if (n % 50 == 0) vorn_thread_yield(Val_unit);
      }
      intnat expected = kCells - 1;
      for (value cell = list[0]; Is_block(cell); cell = Field(cell, 1), expected--)
        if (Long_val(Field(cell, 0)) != expected) break;
      if (expected == -1) intact++;
      if (raises) vorn_failwith("boom");
      return Val_unit;
    });
  }
  descr[kWorkers] = descr[0];
  descr[kWorkers + 1] = start_thread([&](value) {
    vorn::Frame<1> first;
    // The first worker's descriptor, read through the creator's frame while
    // this thread holds the domain.
    first[0] = descr[kWorkers];
    vorn_thread_join(first[0]);
    first_status_set.store(status_triggered(first[0]));
    joined_first.store(true);
    return Val_unit;
  });

  uintnat collections = vorn_gc_count();
  testing::internal::CaptureStderr();
  for (int i = 0; i < kWorkers + 2; i++) vorn_thread_join(descr[i]);
  std::string printed = testing::internal::GetCapturedStderr();
  if (GetParam().gc_torture != 0) {
    EXPECT_GE(vorn_gc_count() - collections, static_cast<uintnat>(kWorkers * kCells / 5));
  }

  EXPECT_EQ(intact.load(), kWorkers);
  EXPECT_TRUE(joined_first.load());
  EXPECT_TRUE(first_status_set.load());
  // Reporting is the thread module's business, not the library's.
  EXPECT_EQ(printed, "");
  for (int i = 0; i < kWorkers + 2; i++) EXPECT_TRUE(status_triggered(descr[i])) << "thread " << i;
  // Every record is gone and the lock came back to this thread with nobody
  // waiting for it.
  EXPECT_EQ(ring(0), std::vector<vorn_thread_t>{own_record()});
  masterlock_view lock = masterlock_of(0);
  EXPECT_TRUE(lock.busy);
  EXPECT_EQ(lock.waiters, 0u);
  // A status once set stays set.
  vorn_thread_join(descr[0]);
}

// The domain state must not go on naming the stack of a thread that has
// ended: the next record's context takes its place at once, before anyone
// takes the domain.
TEST_F(Lifecycle, EndingThreadLeavesTheDomainStateToTheNextRecord) {
  std::atomic<bool> waiter_outside{false}, release{false}, ended{false};
  vorn::Frame<2> descr;
  descr[0] = start_thread([&](value) {
    vorn::BlockingSection outside;
    waiter_outside.store(true);
    vorn_test::wait_until([&] { return release.load(); });
    return Val_unit;
  });
  // Linked between this thread and the waiter; ends once the waiter is out.
  descr[1] = start_thread([&](value) {
    vorn_test::wait_until_polling([&] { return waiter_outside.load(); });
    ended.store(true);
    return Val_unit;
  });
  vorn_thread_t main = own_record();
  vorn_thread_t waiter = main->next->next;
  {
    vorn::BlockingSection outside;
    st_masterlock& m = entry().thread_lock;
    bool idle = false;
    // Read under the lock's mutex while nobody holds the domain.
    auto locked = [&](const std::function<void()>& fn) {
      m.lock.lock();
      idle = !st_masterlock_held(&m);
      if (idle) fn();
      m.lock.unlock();
    };
    ASSERT_TRUE(vorn_test::wait_until([&] {
      bool gone = false;
      locked([&] { gone = ended.load() && ring(0).size() == 2; });
      return gone;
    }));
    locked([&] {
      EXPECT_EQ(entry().active_thread, waiter);
      EXPECT_EQ(ring(0), (std::vector<vorn_thread_t>{waiter, main}));
      EXPECT_EQ(vorn_state->current_stack, waiter->current_stack);
      EXPECT_EQ(vorn_state->local_roots, waiter->local_roots);
    });
    EXPECT_TRUE(idle);
    release.store(true);
  }
  vorn_thread_join(descr[0]);
  vorn_thread_join(descr[1]);
}

// --- ended by pthread_exit or cancellation -------------------------------------

enum class system_end { exit_in_host_code, cancel_in_read, cancel_in_scoped_read, cancel_in_join };

struct ended_by {
  const char* name;
  system_end how;
};

void PrintTo(const ended_by& e, std::ostream* os) { *os << e.name; }

class LifecycleEndedBySystem : public Lifecycle, public testing::WithParamInterface<ended_by> {};

// A thread ended by the system, holding the domain or outside it in a blocking
// section, leaves like one whose closure returned: its status is set, its
// record freed, and the domain goes on, a joiner of the same domain included.
TEST_P(LifecycleEndedBySystem, LeavesTheDomainAsAReturnWould) {
  const system_end how = GetParam().how;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  vorn::GlobalRoot never_triggered(vorn_thread_new_descriptor(Val_unit));
  vorn::GlobalRoot victim;
  std::atomic<pthread_t> victim_thread{};
  std::atomic<bool> in_place{false}, went_on{false}, joined{false};
  // Not on the victim's stack: AddressSanitizer keeps the poison of the red
  // zones of frames that a cancellation unwinds.
  char c;
  victim.set(vorn_test::spawn([&] {
    victim_thread.store(pthread_self());
    switch (how) {
      case system_end::exit_in_host_code:
        pthread_exit(nullptr);
      case system_end::cancel_in_read:
        vorn_enter_blocking_section();
        in_place.store(true);
        (void)read(fds[0], &c, 1);
        vorn_leave_blocking_section();
        break;
      case system_end::cancel_in_scoped_read: {
        vorn::BlockingSection outside;
        in_place.store(true);
        (void)read(fds[0], &c, 1);
        break;
      }
      case system_end::cancel_in_join:
        in_place.store(true);
        vorn_thread_join(never_triggered.get());
        break;
    }
    went_on.store(true);
  }));
  vorn::Frame<1> joiner;
  joiner[0] = vorn_test::spawn([&] {
    vorn_thread_join(victim.get());
    joined.store(true);
  });
  {
    vorn::BlockingSection outside;
    if (how != system_end::exit_in_host_code) {
      ASSERT_TRUE(vorn_test::wait_until([&] { return in_place.load(); }));
      ASSERT_EQ(pthread_cancel(victim_thread.load()), 0);
    }
    // Coming back would wait for ever for a master lock left to a dead thread.
    if (!vorn_test::wait_until([&] { return joined.load(); }, 10s)) {
      ADD_FAILURE() << "the joiner never returned";
      std::abort();
    }
  }
  vorn_thread_join(victim.get());
  vorn_thread_join(joiner[0]);
  EXPECT_FALSE(went_on.load());
  EXPECT_TRUE(status_triggered(victim.get()));
  EXPECT_EQ(ring(0), std::vector<vorn_thread_t>{own_record()});
  masterlock_view lock = masterlock_of(0);
  EXPECT_TRUE(lock.busy);
  EXPECT_EQ(lock.waiters, 0u);
  // The domain goes on: collections, a new thread, and the status the
  // cancelled joiner waited on, whose mutex it gave back.
  vorn_gc_collect();
  std::atomic<bool> ran{false};
  vorn::Frame<1> next;
  next[0] = vorn_test::spawn([&] { ran.store(true); });
  vorn_thread_join(next[0]);
  EXPECT_TRUE(ran.load());
  vorn_threadstatus_terminate(Field(never_triggered.get(), 2));
  vorn_thread_join(never_triggered.get());
  close(fds[0]);
  close(fds[1]);
}

// A joiner that collects as soon as its join returns: the ended thread's
// record has left the ring by then, and nothing of it is scanned.
TEST_F(Lifecycle, JoinerThatCollectsAtOnceFindsTheEndedThreadGone) {
  for (int i = 0; i < 300; i++) {
    vorn::Frame<1> descr;
    descr[0] = vorn_test::spawn([] {
      vorn::Frame<1> kept;
      kept[0] = vorn_copy_string("on the ending thread's stack");
    });
    vorn_thread_join(descr[0]);
    vorn_gc_collect();
    ASSERT_EQ(ring(0), std::vector<vorn_thread_t>{own_record()}) << "round " << i;
  }
}

// A thread that ends takes with it the register bucket and backtrace buffer it
// was using, and leaves the domain state naming none of them: another domain
// collects while this domain is idle right after the thread ended.
TEST_F(Lifecycle, EndedThreadTakesItsContextAndTheIdleDomainIsCollected) {
  std::atomic<const void*> bucket{nullptr}, buffer{nullptr};
  std::atomic<bool> collect{false}, collected{false};
  vorn_domain_handle* other = vorn_domain_spawn(vorn::closure([&](value) {
    if (vorn_test::wait_until_polling([&] { return collect.load(); })) {
      for (int i = 0; i < 3; i++) vorn_gc_collect();
      collected.store(true);
    }
    return Val_unit;
  }));
  vorn::Frame<1> descr;
  descr[0] = vorn_test::spawn([&] {
    vorn_gc_regs();
    bucket.store(vorn_state->gc_regs_buckets);
    vorn_state->backtrace_active = 1;
    try {
      vorn_failwith("recorded");
    } catch (const vorn_exception&) {
    }
    vorn_state->backtrace_active = 0;
    buffer.store(vorn_state->backtrace_buffer);
  });
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([&] { return status_triggered(descr[0]) && !vorn_test::masterlock_busy(0); }));
    collect.store(true);
    EXPECT_TRUE(vorn_test::wait_until([&] { return collected.load(); }));
  }
  vorn_domain_join(other);
  vorn_thread_join(descr[0]);
  ASSERT_NE(bucket.load(), nullptr);
  ASSERT_NE(buffer.load(), nullptr);
  EXPECT_TRUE(was_freed(bucket.load()));
  EXPECT_TRUE(was_freed(buffer.load()));
  EXPECT_NE(vorn_state->gc_regs_buckets, bucket.load());
  EXPECT_NE(vorn_state->backtrace_buffer, buffer.load());
}

INSTANTIATE_TEST_SUITE_P(Ways, LifecycleEndedBySystem,
                         testing::Values(ended_by{"PthreadExitInHostCode", system_end::exit_in_host_code},
                                         ended_by{"CancelInReadInsideABlockingSection", system_end::cancel_in_read},
                                         ended_by{"CancelInReadInsideAScopedBlockingSection",
                                                  system_end::cancel_in_scoped_read},
                                         ended_by{"CancelInAJoin", system_end::cancel_in_join}),
                         [](const testing::TestParamInfo<ended_by>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Closure, LifecycleEnding,
                         testing::Values(ending{"Returns", false, 0}, ending{"Raises", true, 0},
                                         ending{"ReturnsUnderCollectionTorture", false, 5},
                                         ending{"RaisesUnderCollectionTorture", true, 5}),
                         [](const testing::TestParamInfo<ending>& info) { return info.param.name; });

}  // namespace
