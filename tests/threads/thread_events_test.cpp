// Event hooks: the exact events each thread reports through blocking
// sections, yields, ticks, creation and end, registration and a second
// domain; registration and removal while threads run; what the registry
// refuses.
#include "thread_events.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "support/threads_support.hpp"
#include "threads.h"
#include "vorn/host.hpp"

namespace {

using vorn_test::on_foreign_thread;
using vorn_test::own_id;
using vorn_test::spawn;

// --- a recorder on the public interface ---------------------------------------

std::mutex events_mutex;
std::vector<vorn_thread_event_info> events;  // under events_mutex

void record(const vorn_thread_event_info* info, void*) {
  std::lock_guard<std::mutex> guard(events_mutex);
  events.push_back(*info);
}

std::vector<vorn_thread_event_info> events_of(int64_t id) {
  std::lock_guard<std::mutex> guard(events_mutex);
  std::vector<vorn_thread_event_info> found;
  for (const auto& e : events)
    if (e.thread_id == id) found.push_back(e);
  return found;
}

const char* event_name(unsigned e) {
  switch (e) {
    case VORN_THREAD_STARTED:
      return "started";
    case VORN_THREAD_READY:
      return "ready";
    case VORN_THREAD_RESUMED:
      return "resumed";
    case VORN_THREAD_SUSPENDED:
      return "suspended";
    case VORN_THREAD_EXITED:
      return "exited";
    case VORN_THREAD_STALLED:
      return "stalled";
    default:
      return "?";
  }
}

const char* cause_name(vorn_thread_event_cause c) {
  switch (c) {
    case VORN_THREAD_CAUSE_NONE:
      return "";
    case VORN_THREAD_CAUSE_START:
      return "/start";
    case VORN_THREAD_CAUSE_BLOCKING:
      return "/blocking";
    case VORN_THREAD_CAUSE_YIELD:
      return "/yield";
    case VORN_THREAD_CAUSE_END:
      return "/end";
    case VORN_THREAD_CAUSE_PROMPT:
      return "/prompt";
  }
  return "/?";
}

// A thread's events as "started ready/start resumed/start ...", with every
// run of hand-overs by yield written once as "yield*": how often the tick
// comes between two steps depends on the machine's load.
std::string sequence_of(int64_t id, int domain) {
  std::vector<std::string> words;
  for (const auto& e : events_of(id)) {
    if (e.domain_id != domain) words.push_back("(domain " + std::to_string(e.domain_id) + ")");
    std::string w = std::string(event_name(e.event)) + cause_name(e.cause);
    words.push_back(w);
    size_t n = words.size();
    if (n >= 3 && words[n - 3] == "suspended/yield" && words[n - 2] == "ready/yield" &&
        words[n - 1] == "resumed/yield") {
      words.resize(n - 3);
      if (words.empty() || words.back() != "yield*") words.push_back("yield*");
    }
  }
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

class ThreadEvents : public testing::Test {
 protected:
  void SetUp() override {
    vorn_test::start_runtime();
    vorn_thread_initialize(Val_unit);
  }
  void TearDown() override { vorn_thread_cleanup(Val_unit); }
};

// --- the sequence of every kind of hand-over ------------------------------------

constexpr const char* begins = "started ready/start resumed/start";
constexpr const char* ends = "suspended/end exited";

struct scenario {
  const char* name;
  // Runs with the hook registered; returns the id of the thread watched, and
  // the domain it must report.
  std::pair<int64_t, int> (*run)();
  std::string expected;
};

std::pair<int64_t, int> blocking_section() {
  std::atomic<intnat> id{-1};
  vorn::Frame<1> t;
  t[0] = spawn([&] {
    id = own_id();
    vorn::BlockingSection outside;
  });
  vorn_thread_join(t[0]);
  return {id.load(), 0};
}

std::pair<int64_t, int> yield() {
  std::atomic<intnat> id{-1};
  vorn::Frame<1> t;
  t[0] = spawn([&] {
    id = own_id();
    vorn_thread_yield(Val_unit);
  });
  // Queued for the lock before the main thread yields to it; the main thread
  // is then queued when the new thread yields back.
  EXPECT_TRUE(vorn_test::wait_until([] { return vorn_test::masterlock_of(0).waiters > 0; }));
  vorn_thread_yield(Val_unit);
  vorn_thread_join(t[0]);
  return {id.load(), 0};
}

std::pair<int64_t, int> tick() {
  std::atomic<intnat> id{-1};
  std::atomic<bool> running{false}, stop{false};
  vorn::Frame<1> t;
  t[0] = spawn([&] {
    id = own_id();
    running = true;
    // Polls, never yields: only the tick makes it give the domain up.
    while (!stop.load()) vorn_poll();
  });
  {
    vorn::BlockingSection outside;
    EXPECT_TRUE(vorn_test::wait_until([&] { return running.load(); }));
  }
  // Back only through a tick's hand-over.
  stop = true;
  vorn_thread_join(t[0]);
  return {id.load(), 0};
}

std::pair<int64_t, int> create_and_end() {
  std::atomic<intnat> id{-1};
  vorn::Frame<1> t;
  t[0] = spawn([&] { id = own_id(); });
  vorn_thread_join(t[0]);
  return {id.load(), 0};
}

std::pair<int64_t, int> foreign() {
  std::atomic<intnat> id{-1};
  vorn::BlockingSection outside;
  on_foreign_thread([&] {
    if (vorn_c_thread_register() != 1) return;
    vorn_leave_blocking_section();
    id = own_id();
    vorn_gc_collect();
    vorn_enter_blocking_section();
    vorn_c_thread_unregister();
  });
  return {id.load(), 0};
}

// The first thread of a second domain: it begins with the domain, joins a
// thread of its own and ends with the domain's stop.
std::pair<int64_t, int> second_domain() {
  static std::atomic<intnat> id{-1};
  value answer = vorn_domain_join(vorn_domain_spawn(vorn::closure([](value) {
    id = own_id();
    vorn::Frame<1> t;
    t[0] = spawn([] {});
    vorn_thread_join(t[0]);
    return Val_long(vorn_state->id);
  })));
  return {id.load(), static_cast<int>(Long_val(answer))};
}

void PrintTo(const scenario& s, std::ostream* os) { *os << s.name; }

const scenario scenarios[] = {
    {"BlockingSection", blocking_section,
     std::string(begins) + " suspended/blocking ready/blocking resumed/blocking " + ends},
    {"Yield", yield, std::string(begins) + " yield* " + ends},
    {"Tick", tick, std::string(begins) + " yield* " + ends},
    {"CreateAndEnd", create_and_end, std::string(begins) + " " + ends},
    {"Foreign", foreign,
     std::string(begins) +
         " suspended/blocking ready/blocking resumed/blocking suspended/blocking ready/blocking "
         "resumed/blocking " +
         ends},
    {"SecondDomain", second_domain,
     std::string(begins) + " suspended/blocking ready/blocking resumed/blocking " + ends},
};

class EventSequence : public ThreadEvents, public testing::WithParamInterface<scenario> {};

TEST_P(EventSequence, EachThreadReportsItsExactSequence) {
  int handle = vorn_thread_event_hook_add(VORN_THREAD_EVENTS_ALL, record, nullptr);
  ASSERT_GT(handle, 0);
  auto [id, domain] = GetParam().run();
  ASSERT_GE(id, 0);
  EXPECT_EQ(sequence_of(id, domain), GetParam().expected);
  // Timestamps never go back along a thread's events.
  uint64_t last = 0;
  for (const auto& e : events_of(id)) {
    EXPECT_GE(e.timestamp_ns, last);
    last = e.timestamp_ns;
  }
  EXPECT_EQ(vorn_thread_event_hook_remove(handle), 1);
}

INSTANTIATE_TEST_SUITE_P(HandOvers, EventSequence, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<scenario>& info) { return info.param.name; });

TEST_F(ThreadEvents, AHookSeesOnlyTheEventsItChose) {
  int handle = vorn_thread_event_hook_add(VORN_THREAD_STARTED | VORN_THREAD_EXITED, record, nullptr);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(thread_events_watched(), unsigned{VORN_THREAD_STARTED | VORN_THREAD_EXITED});
  auto [id, domain] = blocking_section();
  EXPECT_EQ(sequence_of(id, domain), "started exited");
  EXPECT_EQ(vorn_thread_event_hook_remove(handle), 1);
}

// A yield reports SUSPENDED and READY together: a hook that chose either
// alone sees it.
TEST_F(ThreadEvents, AHookForOneOfAYieldsTwoEventsSeesIt) {
  const std::pair<unsigned, const char*> cases[] = {{VORN_THREAD_READY, "ready/yield"},
                                                    {VORN_THREAD_SUSPENDED, "suspended/yield"}};
  for (const auto& [event, seen] : cases) {
    int handle = vorn_thread_event_hook_add(event, record, nullptr);
    ASSERT_GT(handle, 0);
    auto [id, domain] = yield();
    EXPECT_NE(sequence_of(id, domain).find(seen), std::string::npos) << sequence_of(id, domain);
    EXPECT_EQ(vorn_thread_event_hook_remove(handle), 1);
  }
}

// --- registration and removal while threads run -----------------------------------

struct watched_hook {
  std::atomic<bool> removed{false};
  std::atomic<long> calls{0};
  std::atomic<long> late{0};  // calls that began after removal returned
};

void count_call(const vorn_thread_event_info*, void* data) {
  auto* w = static_cast<watched_hook*>(data);
  if (w->removed.load(std::memory_order_seq_cst)) w->late++;
  w->calls++;
  // A call that lasts a little, so that removals meet calls under way.
  for (int i = 0; i < 200; i++) asm volatile("" ::: "memory");
  if (w->removed.load(std::memory_order_seq_cst)) w->late++;
}

TEST_F(ThreadEvents, NoCallAfterRemovalReturnsWhileThreadsHandOver) {
  constexpr int workers = 3;
  constexpr int rounds = 300;
  std::atomic<bool> stop{false};
  vorn::Frame<workers> threads;
  for (int i = 0; i < workers; i++) {
    threads[i] = spawn([&] {
      while (!stop.load()) vorn_thread_yield(Val_unit);
    });
  }
  std::vector<watched_hook> hooks(rounds);
  {
    vorn::BlockingSection outside;
    // Added and removed from a thread the library does not know, two at a
    // time so that places are shared and reused.
    on_foreign_thread([&] {
      for (int r = 0; r + 1 < rounds; r += 2) {
        int a = vorn_thread_event_hook_add(VORN_THREAD_EVENTS_ALL, count_call, &hooks[r]);
        int b = vorn_thread_event_hook_add(VORN_THREAD_SUSPENDED, count_call, &hooks[r + 1]);
        ASSERT_GT(a, 0);
        ASSERT_GT(b, 0);
        vorn_test::wait_until([&] { return hooks[r].calls.load() > 2; }, std::chrono::milliseconds(2000));
        ASSERT_EQ(vorn_thread_event_hook_remove(a), 1);
        hooks[r].removed = true;
        ASSERT_EQ(vorn_thread_event_hook_remove(b), 1);
        hooks[r + 1].removed = true;
      }
    });
    stop = true;
  }
  for (int i = 0; i < workers; i++) vorn_thread_join(threads[i]);
  long calls = 0;
  for (const auto& w : hooks) {
    EXPECT_EQ(w.late.load(), 0);
    calls += w.calls.load();
  }
  EXPECT_GT(calls, rounds);
  EXPECT_EQ(thread_events_watched(), 0u);
}

// A call of the hook that the test holds up: removal, made meanwhile from
// another thread, returns only after the call has ended.
struct held_call {
  std::atomic<int64_t> thread_id{-1};  // the thread whose call is held
  std::atomic<bool> in_call{false}, release{false}, removal_returned{false};
  std::atomic<int> order{0};
  int call_ended = 0, removal_ended = 0;  // positions in `order`
};

void hold_call(const vorn_thread_event_info* info, void* data) {
  auto* h = static_cast<held_call*>(data);
  if (info->thread_id != h->thread_id.load()) return;
  h->in_call = true;
  vorn_test::wait_until([h] { return h->release.load(); });
  h->call_ended = ++h->order;
}

// Removes the hook from another thread while its call is held, and lets the
// call go once a removal that did not wait would have returned.
void remove_while_held(held_call& h, int handle) {
  std::thread remover([&] {
    EXPECT_EQ(vorn_thread_event_hook_remove(handle), 1);
    h.removal_ended = ++h.order;
    h.removal_returned = true;
  });
  // The removal has begun; one that does not wait returns at once.
  EXPECT_TRUE(vorn_test::wait_until([] { return thread_events_watched() == 0; }));
  EXPECT_FALSE(
      vorn_test::wait_until([&] { return h.removal_returned.load(); }, std::chrono::milliseconds(200)))
      << "removal returned while a call of the hook was under way";
  h.release = true;
  remover.join();
}

TEST_F(ThreadEvents, RemovalWaitsForACallUnderWay) {
  held_call h;
  int handle = vorn_thread_event_hook_add(VORN_THREAD_SUSPENDED, hold_call, &h);
  ASSERT_GT(handle, 0);
  vorn::Frame<1> t;
  t[0] = spawn([&] {
    h.thread_id = own_id();
    vorn::BlockingSection outside;
  });
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([&] { return h.in_call.load(); }));
    remove_while_held(h, handle);
  }
  vorn_thread_join(t[0]);
  EXPECT_EQ(h.call_ended, 1);
  EXPECT_EQ(h.removal_ended, 2);
}

// A hook removed while an earlier place's hook runs for the same event is
// not called after its removal returned, though the dispatch had already
// found it wanted.
TEST_F(ThreadEvents, AHookRemovedWhileAnEarlierOneRunsIsNotCalled) {
  held_call h;
  int first = vorn_thread_event_hook_add(VORN_THREAD_SUSPENDED, hold_call, &h);
  ASSERT_GT(first, 0);
  struct late_calls {
    std::atomic<int64_t> thread_id{-1};
    std::atomic<bool> removed{false};
    std::atomic<int> after_removal{0};
  } late;
  int second = vorn_thread_event_hook_add(
      VORN_THREAD_SUSPENDED,
      [](const vorn_thread_event_info* info, void* data) {
        auto* l = static_cast<late_calls*>(data);
        if (info->thread_id == l->thread_id.load() && l->removed.load()) l->after_removal++;
      },
      &late);
  ASSERT_GT(second, 0);
  vorn::Frame<1> t;
  t[0] = spawn([&] {
    h.thread_id = own_id();
    late.thread_id = own_id();
    vorn::BlockingSection outside;
  });
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([&] { return h.in_call.load(); }));
    // The second hook's call is not under way: its removal returns at once.
    EXPECT_EQ(vorn_thread_event_hook_remove(second), 1);
    late.removed = true;
    h.release = true;
  }
  vorn_thread_join(t[0]);
  EXPECT_EQ(late.after_removal.load(), 0);
  EXPECT_EQ(vorn_thread_event_hook_remove(first), 1);
}

// --- what the registry refuses ------------------------------------------------------

std::atomic<int> removal_inside_callback{-1};
std::atomic<int> handle_to_remove{0};

void remove_from_inside(const vorn_thread_event_info*, void*) {
  removal_inside_callback = vorn_thread_event_hook_remove(handle_to_remove.load());
}

TEST_F(ThreadEvents, TheRegistryRefusesWhatItCannotDo) {
  EXPECT_EQ(vorn_thread_event_hook_add(0, record, nullptr), 0);
  EXPECT_EQ(vorn_thread_event_hook_add(VORN_THREAD_STARTED, nullptr, nullptr), 0);
  EXPECT_EQ(vorn_thread_event_hook_remove(0), 0);
  EXPECT_EQ(vorn_thread_event_hook_remove(12345), 0);

  // Sixteen places; a removed one is taken again, and its old handle is dead.
  std::vector<int> handles;
  for (int i = 0; i < 16; i++)
    handles.push_back(vorn_thread_event_hook_add(VORN_THREAD_EXITED, record, nullptr));
  for (int h : handles) EXPECT_GT(h, 0);
  EXPECT_EQ(vorn_thread_event_hook_add(VORN_THREAD_EXITED, record, nullptr), 0);
  EXPECT_EQ(vorn_thread_event_hook_remove(handles[3]), 1);
  EXPECT_EQ(vorn_thread_event_hook_remove(handles[3]), 0);
  int again = vorn_thread_event_hook_add(VORN_THREAD_EXITED, record, nullptr);
  EXPECT_GT(again, 0);
  EXPECT_NE(again, handles[3]);
  EXPECT_EQ(vorn_thread_event_hook_remove(handles[3]), 0);
  handles[3] = again;
  for (int h : handles) EXPECT_EQ(vorn_thread_event_hook_remove(h), 1);

  // Removal from inside a callback would wait for itself: refused.
  int handle = vorn_thread_event_hook_add(VORN_THREAD_SUSPENDED, remove_from_inside, nullptr);
  handle_to_remove = handle;
  vorn_thread_join(spawn([] {}));
  EXPECT_EQ(removal_inside_callback.load(), 0);
  EXPECT_EQ(vorn_thread_event_hook_remove(handle), 1);
}

// --- fork ---------------------------------------------------------------------------

std::atomic<bool> hold_callback{false};
std::atomic<bool> callback_held{false};

// Keeps a new thread inside the hook, before its first wait for the lock,
// while the flag says so.
void stay_inside(const vorn_thread_event_info* info, void*) {
  if (info->cause != VORN_THREAD_CAUSE_START || !hold_callback.load()) return;
  callback_held = true;
  while (hold_callback.load()) sched_yield();
}

// The child's checks, one bit each in its exit status.
enum : int { removal_returned = 1, figures_counted = 2 };

TEST_F(ThreadEvents, AForkChildRemovesAHookThatAVanishedThreadWasRunning) {
  SKIP_FORK_UNDER_TSAN();
  ASSERT_EQ(vorn_thread_contention_enable(0), 1);
  int handle = vorn_thread_event_hook_add(VORN_THREAD_READY, stay_inside, nullptr);
  ASSERT_GT(handle, 0);
  hold_callback = true;
  vorn::Frame<1> t;
  t[0] = spawn([] {});
  // The new thread is inside the hook, before it waits for the lock.
  ASSERT_TRUE(vorn_test::wait_until([] { return callback_held.load(); }));
  pid_t pid = vorn_fork();
  if (pid == 0) {
    int failed = 0;
    // The call under way belonged to a thread that is gone: nothing to wait for.
    if (vorn_thread_event_hook_remove(handle) != 1) failed |= removal_returned;
    hold_callback = false;
    vorn_thread_join(spawn([] {}));
    if (vorn_thread_contention_read(0, nullptr, nullptr, 0) < 2) failed |= figures_counted;
    _exit(failed);
  }
  ASSERT_GT(pid, 0);
  int status = vorn_test::wait_child(pid, std::chrono::seconds(10));
  EXPECT_NE(status, -1) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status) & removal_returned, 0);
  EXPECT_EQ(WEXITSTATUS(status) & figures_counted, 0);
  hold_callback = false;
  vorn_thread_join(t[0]);
  EXPECT_EQ(vorn_thread_event_hook_remove(handle), 1);
  vorn_thread_contention_disable(0);
}

}  // namespace
