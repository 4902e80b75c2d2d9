// The prompt-resume policy: a thread back from a short blocking call beside
// compute threads gets its domain back within a small fraction of a tick, the
// hand-over goes to it and not to a waiting compute thread, a thread that
// loops on blocking calls keeps to its share, and the setting holds across a
// switch at run time, a fork and foreign threads.
#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"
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

void set_policy(bool on) { vorn_thread_set_prompt_resume(Val_bool(on)); }

void pause_for(std::chrono::nanoseconds d) {
  timespec ts{static_cast<time_t>(d.count() / 1000000000), static_cast<long>(d.count() % 1000000000)};
  nanosleep(&ts, nullptr);
}

// Threads of the calling domain that each repeat `step` until stopped.
template <int most>
class looping_threads {
 public:
  looping_threads(int count, void (*step)()) : count_(count) {
    for (int i = 0; i < count; i++) {
      descrs_[static_cast<size_t>(i)] = spawn([this, step] {
        {
          std::lock_guard<std::mutex> guard(ids_mutex_);
          ids_.push_back(own_id());
        }
        running_++;
        while (!stop_.load(std::memory_order_relaxed)) step();
      });
    }
    vorn::BlockingSection outside;
    EXPECT_TRUE(vorn_test::wait_until([&] { return running_.load() == count; }));
  }
  looping_threads(const looping_threads&) = delete;
  looping_threads& operator=(const looping_threads&) = delete;
  ~looping_threads() { stop(); }

  void stop() {
    stop_ = true;
    for (int i = 0; i < count_; i++) vorn_thread_join(descrs_[static_cast<size_t>(i)]);
    count_ = 0;
  }
  std::vector<intnat> ids() {
    std::lock_guard<std::mutex> guard(ids_mutex_);
    return ids_;
  }

 private:
  vorn::Frame<most> descrs_;  // roots: a collection may move them
  int count_;
  std::mutex ids_mutex_;
  std::vector<intnat> ids_;
  std::atomic<int> running_{0};
  std::atomic<bool> stop_{false};
};

// Threads that compute and poll.
class compute_threads : public looping_threads<4> {
 public:
  explicit compute_threads(int count)
      : looping_threads(count, [] {
          auto until = clock_type::now() + 20us;
          while (clock_type::now() < until) {
          }
          vorn_poll();
        }) {}
};

// A thread outside every domain that answers each byte written to the
// request pipe with a byte on the reply pipe, after a pause, until the
// request pipe closes.  The pause is the remote side's work: longer than a
// waiting thread takes to wake, so that a compute thread takes the domain
// while the caller waits for the reply (a reply within a wake-up would let
// the caller take the domain back before any waiter, with or without the
// policy).
class echo {
 public:
  echo() {
    EXPECT_EQ(pipe(request_), 0);
    EXPECT_EQ(pipe(reply_), 0);
    thread_ = std::thread([this] {
      char byte;
      while (read(request_[0], &byte, 1) == 1) {
        pause_for(300us);
        if (write(reply_[1], &byte, 1) != 1) break;
      }
    });
  }
  echo(const echo&) = delete;
  echo& operator=(const echo&) = delete;
  ~echo() {
    close(request_[1]);
    thread_.join();
    close(request_[0]);
    close(reply_[0]);
    close(reply_[1]);
  }

  // One round trip from a thread that holds its domain: the write and the
  // read each in a blocking section.  Whether the byte came back.
  bool round_trip() {
    char byte = 'x';
    ssize_t n;
    {
      vorn::BlockingSection outside;
      n = write(request_[1], &byte, 1);
    }
    if (n != 1) return false;
    {
      vorn::BlockingSection outside;
      n = read(reply_[0], &byte, 1);
    }
    return n == 1;
  }

  // `count` round trips; their time.
  std::chrono::nanoseconds round_trips(int count) {
    auto start = clock_type::now();
    for (int i = 0; i < count; i++) EXPECT_TRUE(round_trip());
    return clock_type::now() - start;
  }

 private:
  int request_[2] = {-1, -1};
  int reply_[2] = {-1, -1};
  std::thread thread_;
};

class PromptResume : public testing::Test {
 protected:
  void SetUp() override {
    vorn_test::start_runtime();
    vorn_thread_initialize(Val_unit);
  }
  void TearDown() override {
    set_policy(false);
    vorn_thread_set_tick_interval(Val_long(VORN_TICK_INTERVAL_DEFAULT_US));
    vorn_thread_cleanup(Val_unit);
  }
};

double ms_of(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// --- the convoy ------------------------------------------------------------------

struct convoy_case {
  int compute;
  bool one_cpu;  // the whole workload, and the policy's view of the machine, on one CPU
};

class PromptResumeConvoy : public PromptResume, public testing::WithParamInterface<convoy_case> {};

// The domain's first thread makes round trips to an echo thread beside
// compute threads.  Off, each blocking section waits for a tick of the
// holder (10 ms here, to keep the test short) or several; on, for a minimum
// slice.  Compared a round trip to a round trip: fewer are made off, enough
// that their mean is not one lucky phase of the tick (beside one compute
// thread a wait for the tick is anything from nothing to a whole interval).
// On one CPU nobody spins: each new holder is asked for the returning thread
// instead, and the domain is taken over from a sleeper at each hand-off.
TEST_P(PromptResumeConvoy, RoundTripsBesideComputeThreadsTakeAFractionOfTheTimeWithThePolicyOn) {
  constexpr int trips_off = 40;
  constexpr int trips_on = 200;
  const convoy_case& c = GetParam();
  vorn_test::cpus_scope pinned(c.one_cpu ? 1 : 0);
  vorn_thread_set_tick_interval(Val_long(10000));
  echo peer;
  compute_threads compute(c.compute);
  auto off = peer.round_trips(trips_off) / trips_off;
  set_policy(true);
  auto on = peer.round_trips(trips_on) / trips_on;
  set_policy(false);
  std::printf("round trip beside %d compute thread(s)%s, 10 ms tick: off %.3f ms, on %.3f ms\n", c.compute,
              c.one_cpu ? " on one CPU" : "", ms_of(off), ms_of(on));
  EXPECT_LT(on * 3, off) << "a round trip: off " << ms_of(off) << " ms, on " << ms_of(on) << " ms";
}

INSTANTIATE_TEST_SUITE_P(ComputeThreads, PromptResumeConvoy,
                         testing::Values(convoy_case{1, false}, convoy_case{4, false}, convoy_case{4, true}),
                         [](const testing::TestParamInfo<convoy_case>& info) {
                           return std::to_string(info.param.compute) + (info.param.one_cpu ? "OnOneCPU" : "");
                         });

// --- who gets the domain -----------------------------------------------------------

std::mutex events_mutex;
std::vector<vorn_thread_event_info> events;  // under events_mutex

void record_event(const vorn_thread_event_info* info, void*) {
  std::lock_guard<std::mutex> guard(events_mutex);
  events.push_back(*info);
}

// Three compute threads wait for the domain while one holds it; each yield
// made at the returning thread's request hands the domain to that thread,
// never to one of the waiting compute threads.
TEST_F(PromptResume, TheHandOverGoesToTheReturningThreadWithSeveralComputeThreadsWaiting) {
  constexpr int sections = 40;
  compute_threads compute(3);
  int handle = vorn_thread_event_hook_add(VORN_THREAD_READY | VORN_THREAD_RESUMED | VORN_THREAD_SUSPENDED,
                                          record_event, nullptr);
  ASSERT_GT(handle, 0);
  set_policy(true);
  for (int i = 0; i < sections; i++) {
    vorn::BlockingSection outside;
    pause_for(1ms);
  }
  set_policy(false);
  vorn_thread_event_hook_remove(handle);
  compute.stop();

  int64_t me = own_id();
  std::lock_guard<std::mutex> guard(events_mutex);
  int prompt_yields = 0;
  std::vector<uint64_t> waits;
  uint64_t ready_at = 0;
  for (size_t i = 0; i < events.size(); i++) {
    const vorn_thread_event_info& e = events[i];
    if (e.thread_id == me && e.event == VORN_THREAD_READY) ready_at = e.timestamp_ns;
    if (e.thread_id == me && e.event == VORN_THREAD_RESUMED) waits.push_back(e.timestamp_ns - ready_at);
    if (e.event != VORN_THREAD_SUSPENDED || e.cause != VORN_THREAD_CAUSE_PROMPT) continue;
    prompt_yields++;
    EXPECT_NE(e.thread_id, me);
    auto next = std::find_if(events.begin() + static_cast<long>(i) + 1, events.end(),
                             [](const vorn_thread_event_info& f) { return f.event == VORN_THREAD_RESUMED; });
    ASSERT_NE(next, events.end());
    EXPECT_EQ(next->thread_id, me) << "a yield at the returning thread's request went to thread "
                                   << next->thread_id;
    EXPECT_EQ(next->cause, VORN_THREAD_CAUSE_BLOCKING);
  }
  // Nearly every section ended with the domain held by a compute thread.
  EXPECT_GE(prompt_yields, sections / 2);
  ASSERT_EQ(waits.size(), static_cast<size_t>(sections));
  std::sort(waits.begin(), waits.end());
  // Waiting for ticks, the median would be one or more 50 ms ticks.
  EXPECT_LT(waits[waits.size() / 2], 10000000u);
}

// --- a hand-off to a thread that has not woken yet ----------------------------------

// A thread stopped in a signal handler while it waits for the domain: it
// stays asleep, as far as the lock can tell, for as long as the test keeps
// it there.
sem_t sleeper_release;
std::atomic<bool> sleeper_held{false};

void hold_sleeper(int) {
  sleeper_held.store(true);
  while (sem_wait(&sleeper_release) != 0) {
  }
}

class PromptResumeTakeOver : public PromptResume, public testing::WithParamInterface<bool> {};

// A thread in turn is handed the domain while it sleeps; the main thread,
// back from a blocking section before it wakes, takes the hand-off over on a
// loan from it.  Handed the domain back at the loan's end and still asleep,
// the sleeper keeps it this time where it could run beside the returning
// thread (a thread that returning threads took every such hand-off from
// would never run); with one CPU, where it runs only once they block, it is
// taken over again.
TEST_P(PromptResumeTakeOver, AHandOffToASleeperIsTakenOverOnceInItsWaitOrAtEachWithOneCPU) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer runs a signal's handler only at the next call it intercepts, "
                  "once the sleeper has woken";
#endif
  bool one_cpu = GetParam();
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  if (!one_cpu && CPU_COUNT(&cpus) < 2) GTEST_SKIP() << "needs two CPUs";
  {
    // The policy reads the CPUs it may use as it is switched on.
    vorn_test::cpus_scope pinned(one_cpu ? 1 : 0);
    set_policy(true);
  }
  vorn_thread_set_tick_interval(Val_long(VORN_TICK_INTERVAL_MAX_US));  // no tick ends the loan
  ASSERT_EQ(sem_init(&sleeper_release, 0, 0), 0);
  sleeper_held = false;
  struct sigaction action {};
  action.sa_handler = hold_sleeper;
  sigemptyset(&action.sa_mask);
  const int hold = SIGRTMIN + 3;
  ASSERT_EQ(sigaction(hold, &action, nullptr), 0);

  std::atomic<int> sleeper_ran{0};
  vorn::Frame<1> t;
  t[0] = spawn([&] { sleeper_ran++; });
  vorn_thread_t self = vorn_test::own_record();
  // The sleeper waits in turn, its kernel id known from before it waits.
  ASSERT_TRUE(vorn_test::wait_until([&] { return vorn_test::masterlock_of(0).waiters == 1; }));
  pid_t sleeper = __atomic_load_n(&self->next->native_id, __ATOMIC_ACQUIRE);
  ASSERT_NE(sleeper, 0);
  ASSERT_EQ(syscall(SYS_tgkill, getpid(), sleeper, hold), 0);
  ASSERT_TRUE(vorn_test::wait_until([] { return sleeper_held.load(); }));

  // Handed its turn asleep, taken over.
  vorn_enter_blocking_section();
  vorn_leave_blocking_section();
  EXPECT_EQ(sleeper_ran.load(), 0);
  // Handed the domain back at the loan's end, asleep still.
  vorn_enter_blocking_section();
  std::thread releaser([&] {
    // Once the main thread waits for the domain, or it has taken it over.
    vorn_test::wait_until([] { return prompt_resume_returning(0) == 1; }, std::chrono::seconds(2));
    sem_post(&sleeper_release);
  });
  vorn_leave_blocking_section();
  if (one_cpu) {
    EXPECT_EQ(sleeper_ran.load(), 0) << "with one CPU the hand-off back is taken over again";
  } else {
    EXPECT_EQ(sleeper_ran.load(), 1) << "the hand-off back was taken over a second time in one wait";
  }
  {
    vorn::BlockingSection outside;
    releaser.join();
  }
  vorn_thread_join(t[0]);
  EXPECT_EQ(sleeper_ran.load(), 1);
  signal(hold, SIG_DFL);
  sem_destroy(&sleeper_release);
}

INSTANTIATE_TEST_SUITE_P(CPUs, PromptResumeTakeOver, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("OneCPU") : std::string("Several");
                         });

// --- loans --------------------------------------------------------------------------

// The recorded events, under events_mutex; and a recording of the holders
// only, for the tests that follow hand-overs.
void clear_events() {
  std::lock_guard<std::mutex> guard(events_mutex);
  events.clear();
}

bool in(const std::vector<intnat>& ids, int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Threads that loop on blocking sections around nothing.
class returning_threads : public looping_threads<8> {
 public:
  explicit returning_threads(int count) : looping_threads(count, [] { vorn::BlockingSection outside; }) {}
};

// Two compute threads beside eight threads that loop on empty blocking
// sections, with no tick to rotate them: every loan a compute thread makes
// ends with the domain back with that lender, not with the other compute
// thread, and the returning threads do not pass it among themselves: a
// second one holds it only by taking over the hand-back while the lender
// sleeps, once in the lender's wait.
TEST_F(PromptResume, ALoanEndsWithItsLender) {
  set_policy(true);
  compute_threads compute(2);
  returning_threads returners(8);
  // No tick comes while the loans are watched: a tick would end one.
  vorn_thread_set_tick_interval(Val_long(VORN_TICK_INTERVAL_MAX_US));
  clear_events();
  int handle = vorn_thread_event_hook_add(VORN_THREAD_RESUMED | VORN_THREAD_SUSPENDED, record_event, nullptr);
  ASSERT_GT(handle, 0);
  {
    vorn::BlockingSection outside;
    pause_for(500ms);
  }
  set_policy(false);
  vorn_thread_event_hook_remove(handle);
  vorn_thread_set_tick_interval(Val_long(VORN_TICK_INTERVAL_DEFAULT_US));
  std::vector<intnat> lenders = compute.ids();
  std::vector<intnat> returner_ids = returners.ids();
  returners.stop();
  compute.stop();

  std::lock_guard<std::mutex> guard(events_mutex);
  int loans = 0, back_with_lender = 0, passes = 0, longest = 0;
  for (size_t i = 0; i < events.size(); i++) {
    const vorn_thread_event_info& e = events[i];
    if (e.event != VORN_THREAD_SUSPENDED || e.cause != VORN_THREAD_CAUSE_PROMPT || !in(lenders, e.thread_id))
      continue;
    int held_by_returners = 0;
    size_t k = i + 1;
    for (; k < events.size(); k++) {
      const vorn_thread_event_info& f = events[k];
      if (f.event != VORN_THREAD_RESUMED) continue;
      if (in(returner_ids, f.thread_id))
        held_by_returners++;
      else if (in(lenders, f.thread_id))
        break;  // (this thread, back from its pause at the end, is neither)
    }
    if (k == events.size()) break;  // the recording ended during this loan
    loans++;
    passes += held_by_returners;
    longest = std::max(longest, held_by_returners);
    if (events[k].thread_id == e.thread_id) back_with_lender++;
  }
  std::printf("%d loans, %.2f returning threads a loan, at most %d; %d back with the lender\n", loans,
              loans ? static_cast<double>(passes) / loans : 0.0, longest, back_with_lender);
  ASSERT_GE(loans, 10);
  EXPECT_EQ(back_with_lender, loans);
  EXPECT_LE(longest, 2) << "returning threads in one loan";
}

// Beside many threads that return from blocking sections at once, the loans'
// hand-overs take a small part of the time: the domain is held nearly all
// the time while the compute threads wait for it.  A slice shorter than what
// hand-overs cost there leaves it idle for half the time or more.
TEST_F(PromptResume, ManyReturningThreadsLeaveTheDomainHeldNearlyAllTheTime) {
  set_policy(true);
  compute_threads compute(2);
  returning_threads returners(8);
  ASSERT_EQ(vorn_thread_contention_enable(vorn_state->id), 1);
  double held = 0;
  {
    vorn::BlockingSection outside;
    pause_for(100ms);  // the hand-over figures settle
    vorn_thread_contention_disable(vorn_state->id);
    vorn_thread_contention_enable(vorn_state->id);
    pause_for(500ms);
  }
  vorn_domain_contention domain{};
  vorn_thread_contention_read(vorn_state->id, &domain, nullptr, 0);
  held = domain.held_share;
  vorn_thread_contention_disable(vorn_state->id);
  set_policy(false);
  returners.stop();
  compute.stop();
  std::printf("domain held %.3f of the time\n", held);
  EXPECT_GE(held, 0.6);
}

// A tick that comes while a returning thread holds the domain on a loan
// ends the lender's turn too: the domain goes to the thread that has waited
// longest (the other compute thread), and the lender waits its turn.
TEST_F(PromptResume, ATickDuringALoanGoesToTheLongestWaiter) {
  vorn_thread_set_tick_interval(Val_long(10000));
  set_policy(true);  // first: the compute threads wait in the policy's queue
  compute_threads compute(2);
  clear_events();
  int handle = vorn_thread_event_hook_add(VORN_THREAD_RESUMED | VORN_THREAD_SUSPENDED, record_event, nullptr);
  ASSERT_GT(handle, 0);
  int64_t me = own_id();
  bool lent = false;
  for (int attempt = 0; attempt < 20 && !lent; attempt++) {
    clear_events();
    {
      vorn::BlockingSection outside;
      pause_for(2ms);
    }
    {
      std::lock_guard<std::mutex> guard(events_mutex);
      lent = !events.empty() && events.back().thread_id == me && events.back().event == VORN_THREAD_RESUMED &&
             events.size() >= 2 && events[events.size() - 2].cause == VORN_THREAD_CAUSE_PROMPT;
    }
    if (!lent) continue;
    // On the loan: past a few ticks without a poll, then a poll.
    auto until = clock_type::now() + 50ms;
    while (clock_type::now() < until) {
    }
    vorn_poll();
  }
  vorn_thread_event_hook_remove(handle);
  set_policy(false);
  std::vector<intnat> ids = compute.ids();
  compute.stop();
  ASSERT_TRUE(lent) << "no section ended with a loan";
  std::lock_guard<std::mutex> guard(events_mutex);
  // The lender is the compute thread that lent the domain to this thread.
  auto me_back = std::find_if(events.begin(), events.end(), [&](const vorn_thread_event_info& e) {
    return e.thread_id == me && e.event == VORN_THREAD_RESUMED;
  });
  ASSERT_NE(me_back, events.begin());
  int64_t lender = (me_back - 1)->thread_id;
  ASSERT_TRUE(in(ids, lender));
  auto next = std::find_if(me_back + 1, events.end(), [&](const vorn_thread_event_info& e) {
    return e.event == VORN_THREAD_RESUMED && in(ids, e.thread_id);
  });
  ASSERT_NE(next, events.end());
  EXPECT_NE(next->thread_id, lender) << "the lender got the domain back although a tick came during the loan";
}

// A returning thread that ends while it holds the domain on a loan gives it
// back to its lender (or passes it on within the loan, to the joiner coming
// back), never to the other compute thread; and a fork made on a loan leaves
// a child whose only thread holds its domain and can make threads of its own.
TEST_F(PromptResume, AThreadThatEndsOnALoanGivesTheDomainBackToItsLender) {
  set_policy(true);
  compute_threads compute(2);
  clear_events();
  int handle = vorn_thread_event_hook_add(VORN_THREAD_RESUMED | VORN_THREAD_SUSPENDED | VORN_THREAD_EXITED,
                                          record_event, nullptr);
  ASSERT_GT(handle, 0);
  for (int i = 0; i < 10; i++) {
    vorn::Frame<1> t;
    t[0] = spawn([&] {
      vorn::BlockingSection outside;
      pause_for(1ms);
    });
    vorn_thread_join(t[0]);
  }
  vorn_thread_event_hook_remove(handle);
  set_policy(false);
  std::vector<intnat> ids = compute.ids();
  compute.stop();
  std::lock_guard<std::mutex> guard(events_mutex);
  int checked = 0;
  for (size_t i = 0; i < events.size(); i++) {
    if (events[i].event != VORN_THREAD_EXITED) continue;
    // Ended on a loan: a compute thread lent it the domain last.
    auto resumed = std::find_if(events.rbegin() + static_cast<long>(events.size() - i), events.rend(),
                                [&](const vorn_thread_event_info& e) {
                                  return e.thread_id == events[i].thread_id && e.event == VORN_THREAD_RESUMED;
                                });
    if (resumed == events.rend() || resumed + 1 == events.rend() ||
        (resumed + 1)->cause != VORN_THREAD_CAUSE_PROMPT || !in(ids, (resumed + 1)->thread_id))
      continue;
    int64_t lender = (resumed + 1)->thread_id;
    auto next = std::find_if(events.begin() + static_cast<long>(i) + 1, events.end(),
                             [&](const vorn_thread_event_info& e) {
                               return e.event == VORN_THREAD_RESUMED && in(ids, e.thread_id);
                             });
    ASSERT_NE(next, events.end());
    EXPECT_EQ(next->thread_id, lender) << "the domain went to the other compute thread, not to the lender";
    checked++;
  }
  EXPECT_GE(checked, 1) << "no thread ended on a loan";
}

// A returning thread that computes (polling) past its loan's end gives the
// domain back to the lender then, not at its next blocking section: the
// lender wakes at the loan's end and asks for it.  No tick comes meanwhile
// (the slice's ceiling is 2 ms at this interval; the work lasts 30 ms).
TEST_F(PromptResume, WorkPastALoansEndGivesTheDomainBackToTheLender) {
  set_policy(true);
  compute_threads compute(1);
  vorn_thread_set_tick_interval(Val_long(100000));
  clear_events();
  int handle = vorn_thread_event_hook_add(VORN_THREAD_RESUMED, record_event, nullptr);
  ASSERT_GT(handle, 0);
  int64_t me = own_id();
  for (int i = 0; i < 10; i++) {
    {
      vorn::BlockingSection outside;
      pause_for(1ms);
    }
    auto until = clock_type::now() + 30ms;
    while (clock_type::now() < until) vorn_poll();
  }
  vorn_thread_event_hook_remove(handle);
  set_policy(false);
  std::vector<intnat> ids = compute.ids();
  compute.stop();
  std::lock_guard<std::mutex> guard(events_mutex);
  // After each of this thread's returns, the compute thread holds the
  // domain again long before this thread's 30 ms of work end.
  int returns = 0, given_back = 0;
  for (size_t i = 0; i < events.size(); i++) {
    if (events[i].thread_id != me || events[i].cause != VORN_THREAD_CAUSE_BLOCKING) continue;
    returns++;
    for (size_t k = i + 1; k < events.size(); k++) {
      if (!in(ids, events[k].thread_id)) continue;
      if (events[k].timestamp_ns - events[i].timestamp_ns < 15000000) given_back++;
      break;
    }
  }
  ASSERT_GE(returns, 5);
  EXPECT_GE(given_back, returns - 1) << given_back << " of " << returns
                                     << " loans came back before the work ended";
}

TEST_F(PromptResume, AForkOnALoanLeavesAChildThatRuns) {
  SKIP_FORK_UNDER_TSAN();
  compute_threads compute(1);
  set_policy(true);
  {
    vorn::BlockingSection outside;
    pause_for(2ms);
  }
  // Back on a loan, most likely, with the compute thread waiting as lender.
  pid_t pid = vorn_fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    std::atomic<int> ran{0};
    vorn::Frame<2> t;
    for (int i = 0; i < 2; i++)
      t[static_cast<size_t>(i)] = spawn([&] {
        for (int k = 0; k < 20; k++) {
          vorn::BlockingSection outside;
          pause_for(100us);
        }
        ran++;
      });
    vorn_gc_collect();
    vorn_thread_join(t[0]);
    vorn_thread_join(t[1]);
    _exit(ran.load() == 2 ? 0 : 1);
  }
  set_policy(false);
  compute.stop();
  int status = vorn_test::wait_child(pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// In a fork child, whose threads' clocks start again, a thread back from a
// short blocking call beside a compute thread still gets its domain within
// a small fraction of a tick, as it did in the parent before the fork.
TEST_F(PromptResume, AForkChildsReturningThreadsKeepTheirPriority) {
  SKIP_FORK_UNDER_TSAN();
  set_policy(true);
  auto median_wait = [] {
    compute_threads compute(1);
    std::vector<clock_type::duration> waits;
    for (int i = 0; i < 30; i++) {
      clock_type::time_point back;
      {
        vorn::BlockingSection outside;
        pause_for(300us);
        back = clock_type::now();
      }
      waits.push_back(clock_type::now() - back);
    }
    std::sort(waits.begin(), waits.end());
    return waits[waits.size() / 2];
  };
  auto before = median_wait();
  pid_t pid = vorn_fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) _exit(median_wait() < 10ms ? 0 : 1);
  int status = vorn_test::wait_child(pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's returns waited for ticks (the parent's median: "
                                    << ms_of(before) << " ms)";
  EXPECT_LT(before, 10ms);
}

// --- shares --------------------------------------------------------------------------

struct looper_case {
  const char* name;
  std::chrono::microseconds work;  // computed, polling, between two blocking calls
  int compute;                     // compute threads beside it
  double most;                     // the looper's greatest held share
  double least_each;               // each compute thread's least held share
};

void PrintTo(const looper_case& c, std::ostream* os) { *os << c.name; }

class PromptResumeShares : public PromptResume, public testing::WithParamInterface<looper_case> {};

// A thread that loops on blocking calls beside compute threads, for a
// second: it holds the domain no more than its share, each compute thread
// keeps its own, and the looper still gets the domain back promptly after
// its sections (waiting for ticks, it would make a few dozen a second).
TEST_P(PromptResumeShares, ALoopingThreadKeepsToItsShareBesideComputeThreads) {
  const looper_case& c = GetParam();
  ASSERT_EQ(vorn_thread_contention_enable(0), 1);
  set_policy(true);
  std::atomic<bool> stop{false};
  std::atomic<intnat> looper_id{-1};
  std::atomic<long> sections{0};
  std::chrono::microseconds work = c.work;
  compute_threads compute(c.compute);
  vorn::Frame<1> looper;
  looper[0] = spawn([&] {
    looper_id = own_id();
    while (!stop.load(std::memory_order_relaxed)) {
      auto until = clock_type::now() + work;
      while (clock_type::now() < until) vorn_poll();
      vorn::BlockingSection outside;  // around nothing
      sections.fetch_add(1, std::memory_order_relaxed);
    }
  });
  {
    vorn::BlockingSection outside;
    pause_for(1s);
  }
  std::vector<vorn_thread_contention> figures(8);
  vorn_domain_contention domain{};
  long n = vorn_thread_contention_read(0, &domain, figures.data(), figures.size());
  stop = true;
  vorn_thread_join(looper[0]);
  compute.stop();
  ASSERT_GE(n, c.compute + 2);
  figures.resize(static_cast<size_t>(n));
  auto share_of = [&](intnat id) {
    for (const auto& f : figures)
      if (f.thread_id == id) return f.held_share;
    ADD_FAILURE() << "no figures for thread " << id;
    return 0.0;
  };
  double looper_share = share_of(looper_id.load());
  std::vector<intnat> ids = compute.ids();
  ASSERT_EQ(ids.size(), static_cast<size_t>(c.compute));
  std::printf("%s: looper %.3f, %ld sections;", c.name, looper_share, sections.load());
  for (intnat id : ids) std::printf(" compute %.3f", share_of(id));
  std::printf("\n");
  EXPECT_LE(looper_share, c.most);
  for (intnat id : ids) EXPECT_GE(share_of(id), c.least_each);
  if (c.work < 1ms) {
    EXPECT_GE(sections.load(), 500) << "the looper waited for ticks";
  }
  vorn_thread_contention_disable(0);
}

INSTANTIATE_TEST_SUITE_P(Loops, PromptResumeShares,
                         testing::Values(looper_case{"EmptySections", 0us, 2, 0.34, 0.18},
                                         looper_case{"WorkBetween", 1000us, 2, 0.40, 0.20},
                                         looper_case{"LongWorkBesideOne", 5000us, 1, 0.60, 0.35}),
                         [](const testing::TestParamInfo<looper_case>& info) { return info.param.name; });

// A thread that makes round trips for seconds beside a compute thread gets
// its last second at the speed of its first: the policy's figures decay,
// they do not pile up against it.
TEST_F(PromptResume, RoundTripsKeepTheirSpeedForSeconds) {
  echo peer;
  compute_threads compute(1);
  set_policy(true);
  std::vector<int> per_second;
  for (int second = 0; second < 3; second++) {
    int trips = 0;
    auto until = clock_type::now() + 1s;
    while (clock_type::now() < until) {
      EXPECT_TRUE(peer.round_trip());
      trips++;
    }
    per_second.push_back(trips);
  }
  std::printf("round trips a second: %d, %d, %d\n", per_second[0], per_second[1], per_second[2]);
  // Waiting for ticks, a second holds about ten.
  EXPECT_GE(per_second[0], 100);
  EXPECT_GE(per_second[2] * 2, per_second[0]);
}

// The holder's slice follows what lending costs: a returning thread waits
// about that slice, far from its ceiling (a fiftieth of the tick interval,
// 4 ms at 200 ms), which a figure stuck high would make it wait each time.
TEST_F(PromptResume, AReturningThreadWaitsForASliceFarBelowItsCeiling) {
  vorn_thread_set_tick_interval(Val_long(200000));
  echo peer;
  compute_threads compute(1);
  set_policy(true);
  clear_events();
  int handle = vorn_thread_event_hook_add(VORN_THREAD_READY | VORN_THREAD_RESUMED, record_event, nullptr);
  ASSERT_GT(handle, 0);
  peer.round_trips(200);
  vorn_thread_event_hook_remove(handle);
  set_policy(false);
  compute.stop();
  int64_t me = own_id();
  std::vector<uint64_t> waits;
  uint64_t ready_at = 0;
  std::lock_guard<std::mutex> guard(events_mutex);
  for (const vorn_thread_event_info& e : events) {
    if (e.thread_id != me) continue;
    if (e.event == VORN_THREAD_READY) ready_at = e.timestamp_ns;
    if (e.event == VORN_THREAD_RESUMED && ready_at != 0) waits.push_back(e.timestamp_ns - ready_at);
  }
  ASSERT_GE(waits.size(), 300u);
  std::sort(waits.begin(), waits.end());
  uint64_t median = waits[waits.size() / 2];
  std::printf("median wait after a blocking section: %.3f ms\n", static_cast<double>(median) / 1e6);
  EXPECT_LT(median, 1500000u);
}

// --- the setting ---------------------------------------------------------------------

// Switched on and off while threads compute and another returns from
// blocking sections: every section ends, and no prompt waiter is left.
TEST_F(PromptResume, SwitchingAtRunTimeWhileThreadsComputeLosesNoThread) {
  vorn_thread_set_tick_interval(Val_long(2000));
  compute_threads compute(2);
  std::atomic<bool> stop{false};
  std::atomic<int> sections{0};
  vorn::Frame<1> returner;
  returner[0] = spawn([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      vorn::BlockingSection outside;
      pause_for(100us);
      sections++;
    }
  });
  for (int i = 0; i < 40; i++) {
    bool on = i % 2 == 0;
    set_policy(on);
    EXPECT_EQ(vorn_thread_get_prompt_resume(Val_unit), Val_bool(on));
    vorn::BlockingSection outside;
    pause_for(5ms);
  }
  set_policy(false);
  stop = true;
  vorn_thread_join(returner[0]);
  compute.stop();
  EXPECT_GT(sections.load(), 0);
  vorn_test::masterlock_view view = vorn_test::masterlock_of(0);
  EXPECT_EQ(view.waiters, 0u);
  EXPECT_EQ(prompt_resume_returning(0), 0u);
}

TEST_F(PromptResume, TheSetterTakesOnlyABoolean) {
  EXPECT_EQ(vorn_thread_get_prompt_resume(Val_unit), Val_false);
  for (value bad : {Val_long(2), Val_long(-1)}) {
    EXPECT_EQ(vorn_test::raised_text([&] { vorn_thread_set_prompt_resume(bad); }),
              "Invalid_argument(\"vorn_thread_set_prompt_resume: the argument is not a boolean\")");
  }
  EXPECT_EQ(vorn_thread_get_prompt_resume(Val_unit), Val_false);
  set_policy(true);
  EXPECT_EQ(vorn_thread_get_prompt_resume(Val_unit), Val_true);
}

// A foreign thread makes round trips beside a compute thread of domain 0.
TEST_F(PromptResume, AForeignThreadBenefits) {
  constexpr int trips = 50;
  echo peer;
  compute_threads compute(1);
  set_policy(true);
  std::chrono::nanoseconds took{};
  {
    vorn::BlockingSection outside;
    vorn_test::on_foreign_thread([&] {
      ASSERT_EQ(vorn_c_thread_register(), 1);
      vorn_leave_blocking_section();
      took = peer.round_trips(trips);
      vorn_enter_blocking_section();
      EXPECT_EQ(vorn_c_thread_unregister(), 1);
    });
  }
  // Waiting for ticks, each round trip would take one or two 50 ms ticks.
  EXPECT_LT(took / trips, 10ms) << ms_of(took) / trips << " ms a round trip";
}

// A fork child keeps the setting, and its threads make use of it.
TEST_F(PromptResume, AForkChildKeepsTheSetting) {
  SKIP_FORK_UNDER_TSAN();
  set_policy(true);
  pid_t pid = vorn_fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    int code = vorn_thread_get_prompt_resume(Val_unit) == Val_true ? 0 : 1;
    {
      compute_threads compute(1);
      auto start = clock_type::now();
      for (int i = 0; i < 20; i++) {
        vorn::BlockingSection outside;
        pause_for(100us);
      }
      // Waiting for ticks, this would take about a second.
      if (clock_type::now() - start > 400ms) code |= 2;
    }
    _exit(code);
  }
  int status = vorn_test::wait_child(pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the setting was lost; 2: the sections waited for ticks";
}

// A holder that never polls cannot be asked to yield: the stall report still
// names it, with the returning thread counted as waiting.
TEST_F(PromptResume, TheStallReportStillNamesAHolderThatNeverPolls) {
  std::atomic<int> stalled{0};
  int handle = vorn_thread_event_hook_add(
      VORN_THREAD_STALLED,
      [](const vorn_thread_event_info*, void* data) { ++*static_cast<std::atomic<int>*>(data); }, &stalled);
  ASSERT_GT(handle, 0);
  ASSERT_EQ(vorn_thread_stall_report(3, 0), 1);
  set_policy(true);
  std::atomic<bool> spinning{false};
  vorn::Frame<1> t;
  t[0] = spawn([&] {
    spinning = true;
    auto start = clock_type::now();
    while (stalled.load() == 0 && clock_type::now() - start < 10s) {
    }
  });
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([&] { return spinning.load(); }));
  }
  // Back from the section while the spinner holds the domain: a prompt
  // waiter until the spin ends.
  vorn_thread_join(t[0]);
  vorn_thread_stall_report(0, 0);
  vorn_thread_event_hook_remove(handle);
  EXPECT_EQ(stalled.load(), 1);
}

// --- the environment -----------------------------------------------------------------

void set_variable(const char* text) {
  if (text == nullptr)
    unsetenv("VORN_PROMPT_RESUME");  // NOLINT(concurrency-mt-unsafe)
  else
    setenv("VORN_PROMPT_RESUME", text, 1);  // NOLINT(concurrency-mt-unsafe)
}

class PromptResumeEnvironment : public testing::Test {
 protected:
  void SetUp() override { vorn_test::start_runtime(); }
  void TearDown() override {
    set_variable(nullptr);
    vorn_thread_cleanup(Val_unit);
  }
};

TEST_F(PromptResumeEnvironment, AnythingButZeroOrOneIsRefusedAndOneSwitchesItOn) {
  for (const char* text : {"yes", "2", " 1", "1 ", "01", "on"}) {
    set_variable(text);
    EXPECT_EQ(vorn_test::raised_text([] { vorn_thread_initialize(Val_unit); }),
              std::string("Invalid_argument(\"VORN_PROMPT_RESUME=") + text +
                  ": the prompt-resume policy must be 1 (on) or 0 (off)\")");
  }
  set_variable("1");
  vorn_thread_initialize(Val_unit);
  EXPECT_EQ(vorn_thread_get_prompt_resume(Val_unit), Val_true);
}

TEST_F(PromptResumeEnvironment, ZeroLeavesItOff) {
  set_variable("0");
  vorn_thread_initialize(Val_unit);
  EXPECT_EQ(vorn_thread_get_prompt_resume(Val_unit), Val_false);
}

}  // namespace
