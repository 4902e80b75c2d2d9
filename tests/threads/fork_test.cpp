// The child of a fork goes on with the forking thread alone in its domain: the
// other records are freed, the master lock, the domain lock and every open
// channel's mutex are made afresh (held by the forking thread where a holder is
// needed), the parent's tick thread is forgotten, and the vanished threads
// count as ended, whatever they were doing when the fork came.
//
// ThreadSanitizer cannot follow a fork of a multithreaded process reliably (it
// may hang or report false races in the child), and every process here has at
// least the domain's service thread: the cases are skipped under it and run in
// the plain and AddressSanitizer builds.
//
// A child runs no test assertions and never returns into the test runner: it
// reports each failed check as a bit of its exit status, which the parent
// decodes.  The parent waits for it with a deadline and kills it when it has
// not exited by then, so a hang in the child fails instead of hanging.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "support/threads_support.hpp"
#include "threads.h"
#include "vorn/host.hpp"
#include "vorn/thread_events.h"

using namespace std::chrono_literals;

namespace {

// --- calls into the runtime, recorded while a test arms the log ----------------

// The runtime functions whose calls tell what the fork hook did, and in which
// order: a record is freed with its stack, the domain lock is reset and taken,
// a channel's mutex is remade.
enum class runtime_fn { free_stack, reset_domain_lock, acquire_domain_lock, plat_mutex_reinit };

struct runtime_call {
  runtime_fn fn;
  const void* arg;
  bool operator==(const runtime_call&) const = default;
};

// The calls made while the log is armed, in order.  Armed in the parent just
// before the fork and read in the child, which inherits it.  While the forking
// thread holds the master lock no other thread of the parent makes any of
// these calls: the others wait for the master lock or stay outside the domain.
struct call_log {
  static constexpr size_t kMax = 64;
  std::atomic<bool> armed{false};
  std::atomic<size_t> count{0};
  runtime_call calls_[kMax] = {};

  void record(runtime_fn fn, const void* arg) {
    if (!armed.load(std::memory_order_acquire)) return;
    size_t i = count.fetch_add(1, std::memory_order_relaxed);
    if (i < kMax) calls_[i] = {fn, arg};
  }
  void arm() {
    count.store(0, std::memory_order_relaxed);
    armed.store(true, std::memory_order_release);
  }
  void disarm() { armed.store(false, std::memory_order_release); }
  std::vector<runtime_call> calls() const {
    size_t n = std::min(count.load(std::memory_order_relaxed), kMax);
    return std::vector<runtime_call>(calls_, calls_ + n);
  }
  // Whether the log begins with `expected`: later calls are the child's own.
  bool starts_with(const std::vector<runtime_call>& expected) const {
    std::vector<runtime_call> got = calls();
    return got.size() >= expected.size() && std::equal(expected.begin(), expected.end(), got.begin());
  }
};

call_log runtime_calls;

// The fork hook's calls, as a child must find them at the head of the log:
// the other records freed along the ring, the domain lock reset and taken,
// then every open channel's mutex remade in list order.
std::vector<runtime_call> hook_calls(const std::vector<const void*>& freed_stacks) {
  std::vector<runtime_call> calls;
  for (const void* stack : freed_stacks) calls.push_back({runtime_fn::free_stack, stack});
  calls.push_back({runtime_fn::reset_domain_lock, nullptr});
  calls.push_back({runtime_fn::acquire_domain_lock, nullptr});
  for (vorn_channel* c = vorn_all_opened_channels; c != nullptr; c = c->next)
    calls.push_back({runtime_fn::plat_mutex_reinit, &c->mutex});
  return calls;
}

using vorn_test::next_definition;

// Looked up before any test runs: a lookup in a fork child could wait for a
// loader lock that a vanished thread held.
const auto real_free_stack = next_definition<void (*)(stack_info*)>("vorn_free_stack");
const auto real_reset_domain_lock = next_definition<void (*)()>("vorn_reset_domain_lock");
const auto real_acquire_domain_lock = next_definition<void (*)()>("vorn_acquire_domain_lock");
const auto real_plat_mutex_reinit = next_definition<void (*)(vorn_plat_mutex*)>("vorn_plat_mutex_reinit");

}  // namespace

extern "C" void vorn_free_stack(stack_info* stack) {
  runtime_calls.record(runtime_fn::free_stack, stack);
  real_free_stack(stack);
}

extern "C" void vorn_reset_domain_lock(void) {
  runtime_calls.record(runtime_fn::reset_domain_lock, nullptr);
  real_reset_domain_lock();
}

extern "C" void vorn_acquire_domain_lock(void) {
  runtime_calls.record(runtime_fn::acquire_domain_lock, nullptr);
  real_acquire_domain_lock();
}

extern "C" void vorn_plat_mutex_reinit(vorn_plat_mutex* m) {
  runtime_calls.record(runtime_fn::plat_mutex_reinit, m);
  real_plat_mutex_reinit(m);
}

namespace {

// --- the child's report and the parent's wait -------------------------------------

// One check of a child, as a bit of its exit status.
struct check {
  unsigned bit;
  const char* what;
};

// The check a child is running, in memory it shares with the parent, so that
// the parent can name the check a killed child hung in; kReported once the
// child's status is the mask of its failed checks, to tell that status from a
// fatal error's (2) or a sanitizer's report (1).
constexpr unsigned kReported = ~0u;
std::atomic<unsigned>* map_progress_word() {
  void* p =
      mmap(nullptr, sizeof(std::atomic<unsigned>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : new (p) std::atomic<unsigned>(0);
}
std::atomic<unsigned>* const child_progress = map_progress_word();

class child_report {
 public:
  // Runs one check in the child; an exception counts as a failure.  Returns
  // whether it passed, so that a child can stop before a step that would hang
  // on what the failed check found (the parent would only see a hang).
  template <typename F>
  bool run(unsigned bit, F&& f) {
    child_progress->store(bit, std::memory_order_relaxed);
    bool ok = false;
    try {
      ok = f();
    } catch (...) {
    }
    if (!ok) failed_ |= bit;
    return ok;
  }
  [[noreturn]] void exit() const {
    child_progress->store(kReported, std::memory_order_relaxed);
    _exit(static_cast<int>(failed_));
  }

 private:
  unsigned failed_ = 0;
};

// Forks with the call log armed, and disarms it again in the parent: the
// child's log holds only the child's calls.
pid_t fork_logged() {
  child_progress->store(0, std::memory_order_relaxed);
  runtime_calls.arm();
  pid_t pid = vorn_fork();
  if (pid != 0) runtime_calls.disarm();
  return pid;
}

// "" for a child that exited 0; otherwise how it ended, its failed checks named.
std::string describe(int status, const std::vector<check>& checks) {
  if (status == -1) {
    std::string hung = "the child did not exit in time and was killed (a hang)";
    unsigned at = child_progress->load(std::memory_order_relaxed);
    if (at == 0) hung += ", before its first check";
    for (const check& c : checks) {
      if (c.bit == at) hung += std::string(", in [") + c.what + "]";
    }
    return hung;
  }
  if (WIFSIGNALED(status)) return "the child died of signal " + std::to_string(WTERMSIG(status));
  int code = WEXITSTATUS(status);
  if (code == 0) return "";
  if (child_progress->load(std::memory_order_relaxed) != kReported)
    return "the child exited with status " + std::to_string(code) +
           " before its checks were done (2 is a fatal error, 1 a sanitizer report; see its standard error)";
  std::string failed = "the child's checks failed:";
  for (const check& c : checks) {
    if ((code & c.bit) != 0) failed += std::string(" [") + c.what + "]";
  }
  return failed;
}

using vorn_test::read_all;
using vorn_test::wait_child;

// A condition that one thread raises and others wait for, with a deadline.
// Threads of a domain wait for it only outside the domain.
class flag {
 public:
  void raise() {
    {
      std::lock_guard<std::mutex> g(m_);
      up_ = true;
    }
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, limit, [this] { return up_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool up_ = false;
};

vorn_thread_table& domain0() { return thread_table[0]; }

using vorn_test::status_event;

// The master lock as the child's only thread must find it: made afresh
// (its mutex free even if someone held the inherited one), held, no waiters.
bool master_lock_remade() {
  st_masterlock& m = domain0().thread_lock;
  if (!m.init || st_masterlock_waiters(&m) != 0) return false;
  if (!m.lock.try_lock()) return false;
  bool held = st_masterlock_busy(&m);
  m.lock.unlock();
  return held;
}

// Leaving the domain and coming back must not block: nobody else wants the
// master lock, and the lock is free while outside.
bool blocking_section_round_trip(vorn_thread_t self) {
  vorn_enter_blocking_section();
  bool released = !vorn_test::masterlock_busy(0);
  vorn_leave_blocking_section();
  return released && vorn_test::masterlock_busy(0) && domain0().active_thread == self;
}

// --- a domain busy in every way a fork can find it ---------------------------------

// Threads of domain 0 in each state a fork can catch: two that run host code
// (allocate, poll, yield) and so wait for the master lock while the forking
// thread holds it, one blocked in a read, one holding a channel's mutex in a
// blocking section.  Beside them a thread outside the runtime holds the first
// poller's status event's mutex, as a joiner or the ending thread may at the
// moment of a fork.
struct busy_domain {
  static constexpr int kPollers = 2;
  static constexpr int kThreads = kPollers + 2;

  vorn::Frame<kThreads> descr;  // the pollers, the reader, the holder
  int reader_pipe[2] = {-1, -1};
  int channel_pipe[2] = {-1, -1};
  vorn_channel* channel = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<long> polls[kPollers] = {};
  std::atomic<bool> reader_got_byte{false};
  flag reader_in_read, holder_has_channel, release_holder;
  flag event_held, release_event;
  std::thread event_holder;
  bool started = false;
  bool finished = false;

  value poll_loop(int i) {
    while (!stop.load(std::memory_order_acquire)) {
      vorn_alloc(2, 0);
      vorn_poll();
      vorn_thread_yield(Val_unit);
      polls[i].fetch_add(1, std::memory_order_relaxed);
    }
    return Val_unit;
  }

  value read_byte() {
    char byte = 0;
    ssize_t n;
    {
      vorn::BlockingSection outside;
      reader_in_read.raise();
      n = read(reader_pipe[0], &byte, 1);
    }
    reader_got_byte.store(n == 1 && byte == 'x');
    return Val_unit;
  }

  value hold_channel() {
    vorn_channel_lock(channel);
    {
      vorn::BlockingSection outside;
      holder_has_channel.raise();
      release_holder.wait(20s);
    }
    vorn_channel_unlock(channel);
    return Val_unit;
  }

  // Starts the threads and waits until each is where the fork must find it.
  bool start() {
    if (pipe(reader_pipe) != 0 || pipe(channel_pipe) != 0) return false;
    channel = vorn_open_descriptor_out(channel_pipe[1]);
    for (int i = 0; i < kPollers; i++) {
      descr[i] = vorn_thread_new(vorn::closure([this, i](value) { return poll_loop(i); }));
    }
    descr[kPollers] = vorn_thread_new(vorn::closure([this](value) { return read_byte(); }));
    descr[kPollers + 1] = vorn_thread_new(vorn::closure([this](value) { return hold_channel(); }));
    started = true;
    st_event event = status_event(descr[0]);
    event_holder = std::thread([this, event] {
      pthread_mutex_lock(&event->lock);
      event_held.raise();
      release_event.wait(20s);
      pthread_mutex_unlock(&event->lock);
    });
    vorn::BlockingSection outside;
    return reader_in_read.wait(10s) && holder_has_channel.wait(10s) && event_held.wait(10s) &&
           vorn_test::wait_until([this] {
             return polls[0].load(std::memory_order_relaxed) > 0 &&
                    polls[1].load(std::memory_order_relaxed) > 0;
           });
  }

  // Lets every thread end and joins it.
  void finish() {
    if (finished) return;
    finished = true;
    release_event.raise();
    if (event_holder.joinable()) event_holder.join();
    stop.store(true, std::memory_order_release);
    release_holder.raise();
    if (!started) return;
    char x = 'x';
    EXPECT_EQ(write(reader_pipe[1], &x, 1), 1);
    for (int i = 0; i < kThreads; i++) vorn_thread_join(descr[i]);
  }

  ~busy_domain() {
    finish();
    for (int fd : {reader_pipe[0], reader_pipe[1], channel_pipe[0], channel_pipe[1]}) {
      if (fd >= 0) close(fd);
    }
  }
};

// What the child of a busy domain must find, taken in the parent just before
// the fork, while the forking thread holds the master lock.
struct fork_snapshot {
  vorn_thread_t self;
  size_t vanished;                       // records besides the forking thread's
  std::vector<runtime_call> hook_calls;  // what the fork hook must do, in order
  intnat last_id;
};

fork_snapshot snapshot(busy_domain& d) {
  fork_snapshot s;
  s.self = domain0().active_thread;
  std::vector<const void*> stacks;
  for (vorn_thread_t th = s.self->next; th != s.self; th = th->next) stacks.push_back(th->current_stack);
  s.vanished = stacks.size();
  s.hook_calls = hook_calls(stacks);
  s.last_id = 0;
  for (int i = 0; i < busy_domain::kThreads; i++)
    s.last_id = std::max(s.last_id, Long_val(Field(d.descr[i], 0)));
  return s;
}

constexpr unsigned kRing = 1u << 0;
constexpr unsigned kHookCalls = 1u << 1;
constexpr unsigned kLock = 1u << 2;
constexpr unsigned kTick = 1u << 3;
constexpr unsigned kBlocking = 1u << 4;
constexpr unsigned kChannel = 1u << 5;
constexpr unsigned kNewThread = 1u << 6;
constexpr unsigned kVanishedJoins = 1u << 7;

const std::vector<check> busy_checks = {
    {kRing, "the ring is the forking thread's record alone, and it is the active thread"},
    {kHookCalls,
     "the other records freed along the ring, the domain lock reset and taken, the channel remade"},
    {kLock, "the master lock is made afresh: init, busy, no waiters, its mutex free"},
    {kTick, "the parent's tick thread is forgotten: running 0, stop 0"},
    {kBlocking, "a blocking section is entered and left without blocking"},
    {kChannel, "the channel held at the fork takes a write and a flush"},
    {kNewThread, "a new thread gets the next id, runs and is joined; cleanup stops its tick thread"},
    {kVanishedJoins, "joins on the vanished threads' descriptors return"},
};

std::atomic<bool> child_thread_ran{false};

[[noreturn]] void busy_child(busy_domain& d, const fork_snapshot& s, bool cleanup) {
  child_report r;
  vorn_thread_table& entry = domain0();
  r.run(kRing, [&] {
    return entry.active_thread == s.self && st_tls_get(vorn_thread_key) == s.self && s.self->next == s.self &&
           s.self->prev == s.self;
  });
  r.run(kHookCalls, [&] { return runtime_calls.starts_with(s.hook_calls); });
  if (!r.run(kLock, master_lock_remade)) r.exit();
  bool tick_forgotten = r.run(kTick, [&] {
    return entry.tick_thread_running == 0 && entry.tick_thread_stop.load(std::memory_order_acquire) == 0;
  });
  r.run(kBlocking, [&] { return blocking_section_round_trip(s.self); });
  r.run(kChannel, [&] {
    if (!vorn_plat_mutex_try_lock(&d.channel->mutex)) return false;
    vorn_plat_mutex_unlock(&d.channel->mutex);
    vorn_channel_write(d.channel, "from the child\n", 15);
    vorn_channel_flush(d.channel);
    return true;
  });
  r.run(kNewThread, [&] {
    vorn::Frame<1> t;
    t[0] = vorn_thread_new(vorn::closure([](value) {
      child_thread_ran.store(true);
      return Val_unit;
    }));
    bool numbered = Long_val(Field(t[0], 0)) == s.last_id + 1;
    bool ticking = entry.tick_thread_running == 1;
    vorn_thread_join(t[0]);
    return numbered && ticking && child_thread_ran.load() && entry.active_thread == s.self &&
           s.self->next == s.self;
  });
  r.run(kVanishedJoins, [&] {
    for (int i = 0; i < busy_domain::kThreads; i++) {
      // Looked at first, so that an event left waiting or locked fails the
      // check instead of hanging the join.
      st_event e = status_event(d.descr[i]);
      if (pthread_mutex_trylock(&e->lock) != 0) return false;
      bool ended = e->status;
      pthread_mutex_unlock(&e->lock);
      if (!ended) return false;
      vorn_thread_join(d.descr[i]);
    }
    return true;
  });
  // Would wait forever for the parent's tick thread if its fields had been
  // kept.
  if (cleanup && tick_forgotten) {
    r.run(kNewThread, [&] {
      vorn_thread_cleanup(Val_unit);
      return entry.tick_thread_running == 0;
    });
  }
  r.exit();
}

TEST(ForkChild, GoesOnAloneFromADomainWhoseThreadsRunBlockAndHoldAChannel) {
  SKIP_FORK_UNDER_TSAN();
  vorn_test::start_runtime();
  vorn_thread_initialize(Val_unit);
  busy_domain d;
  ASSERT_TRUE(d.start());
  // The forking thread holds the master lock; the pollers queue for it.
  ASSERT_TRUE(vorn_test::wait_until(
      [] { return st_masterlock_waiters(&domain0().thread_lock) == busy_domain::kPollers; }));
  ASSERT_EQ(domain0().tick_thread_running, 1);
  fork_snapshot s = snapshot(d);
  ASSERT_EQ(s.vanished, static_cast<size_t>(busy_domain::kThreads));
  long polls_at_fork[busy_domain::kPollers];
  for (int i = 0; i < busy_domain::kPollers; i++) polls_at_fork[i] = d.polls[i].load();

  pid_t pid = fork_logged();
  if (pid == 0) busy_child(d, s, true);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(describe(wait_child(pid), busy_checks), "");

  // The parent's threads were not disturbed: the pollers go on, then all end.
  bool polled;
  {
    vorn::BlockingSection outside;
    polled = vorn_test::wait_until(
        [&] { return d.polls[0].load() > polls_at_fork[0] && d.polls[1].load() > polls_at_fork[1]; });
  }
  EXPECT_TRUE(polled);
  EXPECT_TRUE(runtime_calls.calls().empty()) << "the parent ran the fork hook";
  d.finish();
  EXPECT_TRUE(d.reader_got_byte.load());
  EXPECT_EQ(domain0().active_thread, s.self);
  EXPECT_EQ(s.self->next, s.self);
  vorn_thread_cleanup(Val_unit);

  // The channel, released by its holder, takes the parent's write after the
  // child's.
  vorn_channel_write(d.channel, "from the parent\n", 16);
  vorn_close_channel(d.channel);
  close(d.channel_pipe[1]);
  d.channel_pipe[1] = -1;
  EXPECT_EQ(read_all(d.channel_pipe[0]), "from the child\nfrom the parent\n");
}

TEST(ForkChild, RepeatedForksWhileTheParentsThreadsRunNeverDeadlock) {
  SKIP_FORK_UNDER_TSAN();
  vorn_test::start_runtime();
  vorn_thread_initialize(Val_unit);
  busy_domain d;
  ASSERT_TRUE(d.start());
  constexpr int kMaxForks = 50;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  int forks = 0;
  std::string failure;
  long polls_before = d.polls[0].load() + d.polls[1].load();
  // Each fork finds the pollers somewhere else in their hand-over: waiting on
  // the master lock, inside its mutex, or just woken.
  while (forks < kMaxForks && std::chrono::steady_clock::now() < deadline) {
    fork_snapshot s = snapshot(d);
    pid_t pid = fork_logged();
    if (pid == 0) busy_child(d, s, false);
    ASSERT_GT(pid, 0);
    forks++;
    failure = describe(wait_child(pid), busy_checks);
    if (!failure.empty()) break;
    vorn_thread_yield(Val_unit);
  }
  EXPECT_EQ(failure, "") << "at fork " << forks;
  EXPECT_GT(d.polls[0].load() + d.polls[1].load(), polls_before);
  d.finish();
  EXPECT_TRUE(d.reader_got_byte.load());
  vorn_thread_cleanup(Val_unit);

  vorn_close_channel(d.channel);
  close(d.channel_pipe[1]);
  d.channel_pipe[1] = -1;
  std::string expected;
  for (int i = 0; i < forks; i++) expected += "from the child\n";
  EXPECT_EQ(read_all(d.channel_pipe[0]), expected);
}

// --- the forking thread alone ---------------------------------------------------------

constexpr unsigned kKept = 1u << 0;
constexpr unsigned kAloneHookCalls = 1u << 1;
constexpr unsigned kAloneLock = 1u << 2;
constexpr unsigned kChannelsFree = 1u << 3;
constexpr unsigned kAloneBlocking = 1u << 4;
constexpr unsigned kWrites = 1u << 5;

const std::vector<check> alone_checks = {
    {kKept, "the record is kept as a ring of one and is the active thread"},
    {kAloneHookCalls, "nothing freed, the domain lock reset and taken, every channel remade in list order"},
    {kAloneLock, "the master lock is made afresh: init, busy, no waiters, its mutex free"},
    {kChannelsFree, "every channel's mutex is free"},
    {kAloneBlocking, "a blocking section is entered and left without blocking"},
    {kWrites, "every channel takes a write and a flush"},
};

std::string channel_line(size_t i) { return "channel " + std::to_string(i) + "\n"; }

[[noreturn]] void alone_child(vorn_thread_t self, const std::vector<vorn_channel*>& channels,
                              const std::vector<runtime_call>& expected_calls) {
  child_report r;
  r.run(kKept, [&] {
    return domain0().active_thread == self && st_tls_get(vorn_thread_key) == self && self->next == self &&
           self->prev == self && Long_val(Field(self->descr, 0)) == 0;
  });
  r.run(kAloneHookCalls, [&] { return runtime_calls.starts_with(expected_calls); });
  if (!r.run(kAloneLock, master_lock_remade)) r.exit();
  bool remade = r.run(kChannelsFree, [&] {
    for (vorn_channel* c : channels) {
      if (!vorn_plat_mutex_try_lock(&c->mutex)) return false;
      vorn_plat_mutex_unlock(&c->mutex);
    }
    return true;
  });
  r.run(kAloneBlocking, [&] { return blocking_section_round_trip(self); });
  if (remade) {
    r.run(kWrites, [&] {
      for (size_t i = 0; i < channels.size(); i++) {
        std::string line = channel_line(i);
        vorn_channel_write(channels[i], line.data(), line.size());
        vorn_channel_flush(channels[i]);
      }
      return true;
    });
  }
  r.exit();
}

// The parameter is the number of open channels.
class ForkAlone : public ::testing::TestWithParam<int> {};

TEST_P(ForkAlone, KeepsTheRecordAndRemakesTheLocksThatAnotherThreadHeld) {
  SKIP_FORK_UNDER_TSAN();
  vorn_test::start_runtime();
  vorn_thread_initialize(Val_unit);
  ASSERT_EQ(vorn_all_opened_channels, nullptr);
  int channel_pipe[2];
  ASSERT_EQ(pipe(channel_pipe), 0);
  std::vector<vorn_channel*> channels;
  for (int i = 0; i < GetParam(); i++) channels.push_back(vorn_open_descriptor_out(channel_pipe[1]));
  std::vector<runtime_call> expected_calls = hook_calls({});
  vorn_thread_t self = domain0().active_thread;
  ASSERT_EQ(self->next, self);

  // A thread outside the runtime holds the master lock's mutex and every
  // channel's mutex across the fork.  The forking thread holds the master
  // lock itself and must not touch its mutex until the holder lets go.
  st_masterlock& m = domain0().thread_lock;
  flag held, release;
  std::thread holder([&] {
    m.lock.lock();
    for (vorn_channel* c : channels) vorn_plat_mutex_lock(&c->mutex);
    held.raise();
    release.wait(20s);
    for (vorn_channel* c : channels) vorn_plat_mutex_unlock(&c->mutex);
    m.lock.unlock();
  });
  bool was_held = held.wait(10s);
  pid_t pid = -1;
  if (was_held) {
    pid = fork_logged();
    if (pid == 0) alone_child(self, channels, expected_calls);
  }
  release.raise();
  holder.join();
  ASSERT_TRUE(was_held);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(describe(wait_child(pid), alone_checks), "");
  EXPECT_TRUE(runtime_calls.calls().empty()) << "the parent ran the fork hook";

  std::string expected;
  for (size_t i = 0; i < channels.size(); i++) expected += channel_line(i);
  for (vorn_channel* c : channels) vorn_close_channel(c);
  close(channel_pipe[1]);
  EXPECT_EQ(read_all(channel_pipe[0]), expected);
  close(channel_pipe[0]);
}

INSTANTIATE_TEST_SUITE_P(Channels, ForkAlone, ::testing::Values(0, 1, 3));

// --- a forking thread that another thread was joining --------------------------------

// Whether the task `tid` of this process sleeps (state S in its stat line).
bool task_sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t end_of_name = line.rfind(')');
  return end_of_name != std::string::npos && line.compare(end_of_name + 1, 3, " S ") == 0;
}

const std::vector<check> joined_checks = {{1, "collections once the joined forking thread had ended"}};

// The main thread waits in a join on thread T when T forks.  In the child the
// main thread is gone, but it was a waiter on T's status; there T ends and,
// its descriptor unreachable, a collection finalizes that status, which must
// not wait for the vanished waiter.
TEST(ForkChild, AForkingThreadThatWasJoinedEndsAndIsFinalizedInTheChild) {
  SKIP_FORK_UNDER_TSAN();
  vorn_test::start_runtime();
  vorn_thread_initialize(Val_unit);
  const pid_t main_tid = gettid();
  std::atomic<bool> joining{false};
  std::atomic<pid_t> child{-1};
  vorn::Frame<1> forker;
  forker[0] = vorn_test::spawn([&] {
    // Once it has given the domain away inside the join, the main thread can
    // sleep only on the status it waits for.
    bool waiting;
    {
      vorn::BlockingSection outside;
      waiting = vorn_test::wait_until([&] { return joining.load() && task_sleeping(main_tid); }, 10s);
    }
    if (!waiting) return;
    pid_t pid = fork_logged();
    if (pid != 0) {
      child.store(pid);
      return;
    }
    // The child's only thread makes one that collects once this one has
    // ended and left its descriptor to the collector.
    vorn_test::spawn([] {
      child_report report;
      report.run(1, [] {
        for (int i = 0; i < 3; i++) vorn_gc_collect();
        return true;
      });
      report.exit();
    });
  });
  joining.store(true);
  vorn_thread_join(forker[0]);
  ASSERT_GT(child.load(), 0) << "the forking thread never saw the main thread waiting in its join";
  EXPECT_EQ(describe(wait_child(child.load()), joined_checks), "");
  vorn_thread_cleanup(Val_unit);
}

// --- the status of a thread that ended before the fork ------------------------------

// How a thread outside the runtime uses an ended thread's status when the fork
// comes, as a joiner may: between locking its mutex and looking at it, or
// counted as a waiter on its condition variable.
enum class status_use { mutex_held, waiting };

void PrintTo(status_use use, std::ostream* os) {
  *os << (use == status_use::mutex_held ? "mutex held" : "waiting");
}

const std::vector<check> ended_status_checks = {
    {1, "a join on the descriptor of the thread that ended before the fork returns"},
    {2, "the status, once unreachable, is finalized"},
};

class ForkEndedThreadStatus : public ::testing::TestWithParam<status_use> {};

// The thread's record is gone before the fork, so the fork repair cannot find
// its status through the ring; the child must still be able to use it.
TEST_P(ForkEndedThreadStatus, IsJoinedAndFinalizedInTheChild) {
  SKIP_FORK_UNDER_TSAN();
  vorn_test::start_runtime();
  vorn_thread_initialize(Val_unit);
  vorn::GlobalRoot ended(vorn_test::spawn([] {}));
  vorn_thread_join(ended.get());
  ASSERT_EQ(domain0().active_thread->next, domain0().active_thread);
  st_event e = status_event(ended.get());
  flag in_use, release;
  bool released = false;  // under e->lock
  std::thread user([&] {
    pthread_mutex_lock(&e->lock);
    in_use.raise();
    if (GetParam() == status_use::mutex_held) {
      release.wait(20s);
    } else {
      while (!released) pthread_cond_wait(&e->triggered, &e->lock);
    }
    pthread_mutex_unlock(&e->lock);
  });
  bool in_place = in_use.wait(10s);
  // Taken only once the user waits, having given the mutex back.
  if (in_place && GetParam() == status_use::waiting) {
    pthread_mutex_lock(&e->lock);
    pthread_mutex_unlock(&e->lock);
  }
  pid_t pid = -1;
  if (in_place) {
    pid = fork_logged();
    if (pid == 0) {
      child_report r;
      if (r.run(1, [&] { return vorn_thread_join(ended.get()) == Val_unit; })) {
        r.run(2, [&] {
          uintnat finalized = vorn_gc_finalized_count();
          ended.set(Val_unit);
          vorn_gc_collect();
          return vorn_gc_finalized_count() > finalized;
        });
      }
      r.exit();
    }
  }
  release.raise();
  pthread_mutex_lock(&e->lock);
  released = true;
  pthread_mutex_unlock(&e->lock);
  pthread_cond_broadcast(&e->triggered);
  user.join();
  ASSERT_TRUE(in_place);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(describe(wait_child(pid), ended_status_checks), "");
  EXPECT_EQ(vorn_thread_join(ended.get()), Val_unit);
}

INSTANTIATE_TEST_SUITE_P(UsedAtTheFork, ForkEndedThreadStatus,
                         ::testing::Values(status_use::mutex_held, status_use::waiting),
                         [](const ::testing::TestParamInfo<status_use>& info) {
                           return info.param == status_use::mutex_held ? "MutexHeld" : "WaiterCounted";
                         });

// --- the threads that vanish, for the event hooks and the contention figures ----------

// The ids of the EXITED events seen, in memory the child inherits.
struct exit_log {
  static constexpr size_t kMax = 16;
  std::atomic<size_t> count{0};
  std::atomic<int64_t> ids[kMax] = {};
  bool has(int64_t id) const {
    size_t n = std::min(count.load(), kMax);
    for (size_t i = 0; i < n; i++)
      if (ids[i].load() == id) return true;
    return false;
  }
};
exit_log exits;

void log_exit(const vorn_thread_event_info* info, void*) {
  size_t i = exits.count.fetch_add(1);
  if (i < exit_log::kMax) exits.ids[i].store(info->thread_id);
}

constexpr unsigned kVanishedExited = 1u << 0;
constexpr unsigned kFiguresEnded = 1u << 1;
constexpr unsigned kWaitKept = 1u << 2;
constexpr unsigned kWaitStopped = 1u << 3;
constexpr unsigned kSurvivorGoesOn = 1u << 4;
constexpr unsigned kEndedBeforeUnchanged = 1u << 5;

const std::vector<check> vanished_checks = {
    {kVanishedExited,
     "the hook saw an EXITED for each vanished thread, none for the forking thread or the one that had "
     "ended"},
    {kFiguresEnded, "the figures show each vanished thread ended and the forking thread not"},
    {kWaitKept, "the vanished waiter's wait in progress at the fork counts"},
    {kWaitStopped, "the vanished waiter's waiting time no longer grows"},
    {kSurvivorGoesOn, "the forking thread's figures go on: a blocking section is counted"},
    {kEndedBeforeUnchanged,
     "the thread that ended before the fork is listed once, ended, its figures unchanged"},
};

// The figures of every thread of domain 0 that has its own.
std::vector<vorn_thread_contention> all_figures() {
  std::vector<vorn_thread_contention> all(16);
  long n = vorn_thread_contention_read(0, nullptr, all.data(), all.size());
  all.resize(static_cast<size_t>(std::clamp(n, 0L, static_cast<long>(all.size()))));
  return all;
}

// The figures of `id` in domain 0, or a thread id of -2 when it has none.
vorn_thread_contention figures_of(int64_t id) {
  for (const vorn_thread_contention& f : all_figures())
    if (f.thread_id == id) return f;
  vorn_thread_contention none{};
  none.thread_id = -2;
  return none;
}

// One thread waits for the master lock at the fork, one is in a blocking
// section; both vanish, and the child must read them as ended, counting what
// they were doing up to the fork.  A third ended and was joined before: for
// the child it has ended once, as for the parent.
TEST(ForkChild, VanishedThreadsEndForTheHooksAndTheContentionFigures) {
  SKIP_FORK_UNDER_TSAN();
  vorn_test::start_runtime();
  vorn_thread_initialize(Val_unit);
  ASSERT_EQ(vorn_thread_contention_enable(0), 1);
  int handle = vorn_thread_event_hook_add(VORN_THREAD_EXITED, log_exit, nullptr);
  ASSERT_GT(handle, 0);
  vorn::Frame<1> ended_descr;
  ended_descr[0] = vorn_test::spawn([] {});
  vorn_thread_join(ended_descr[0]);
  const int64_t ended = Long_val(Field(ended_descr[0], 0));
  const vorn_thread_contention ended_figures = figures_of(ended);
  ASSERT_EQ(ended_figures.exited, 1);
  flag outside, release;
  vorn::Frame<2> t;
  t[0] = vorn_test::spawn([&] {
    vorn::BlockingSection section;
    outside.raise();
    release.wait(20s);
  });
  {
    vorn::BlockingSection section;
    ASSERT_TRUE(outside.wait(10s));
  }
  t[1] = vorn_test::spawn([] {});
  ASSERT_TRUE(vorn_test::wait_until([] { return st_masterlock_waiters(&domain0().thread_lock) == 1; }));
  const int64_t blocked = Long_val(Field(t[0], 0));
  const int64_t waiting = Long_val(Field(t[1], 0));
  const int64_t self = vorn_test::own_id();
  exits.count.store(0);
  const uint64_t waited_before_fork = figures_of(waiting).waiting_ns;

  pid_t pid = fork_logged();
  if (pid == 0) {
    child_report r;
    r.run(kVanishedExited,
          [&] { return exits.has(blocked) && exits.has(waiting) && !exits.has(self) && !exits.has(ended); });
    r.run(kFiguresEnded, [&] {
      return figures_of(blocked).exited == 1 && figures_of(waiting).exited == 1 &&
             figures_of(self).exited == 0;
    });
    r.run(kWaitKept, [&] { return figures_of(waiting).waiting_ns >= waited_before_fork; });
    r.run(kEndedBeforeUnchanged, [&] {
      std::vector<vorn_thread_contention> all = all_figures();
      auto listed =
          std::count_if(all.begin(), all.end(), [&](const auto& f) { return f.thread_id == ended; });
      vorn_thread_contention now = figures_of(ended);
      return listed == 1 && now.exited == 1 && now.held_ns == ended_figures.held_ns &&
             now.waiting_ns == ended_figures.waiting_ns && now.handovers == ended_figures.handovers &&
             now.blocking_sections == ended_figures.blocking_sections;
    });
    r.run(kWaitStopped, [&] {
      uint64_t before = figures_of(waiting).waiting_ns;
      auto until = std::chrono::steady_clock::now() + 20ms;
      while (std::chrono::steady_clock::now() < until) {
      }
      return figures_of(waiting).waiting_ns == before;
    });
    r.run(kSurvivorGoesOn, [&] {
      uint64_t before = figures_of(self).handovers;
      vorn_enter_blocking_section();
      vorn_leave_blocking_section();
      return figures_of(self).handovers == before + 1;
    });
    r.exit();
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(describe(wait_child(pid), vanished_checks), "");
  release.raise();
  vorn_thread_join(t[0]);
  vorn_thread_join(t[1]);
  // In the parent both ended as threads do.
  EXPECT_TRUE(exits.has(blocked) && exits.has(waiting));
  EXPECT_EQ(vorn_thread_event_hook_remove(handle), 1);
  EXPECT_EQ(vorn_thread_contention_disable(0), 1);
  vorn_thread_cleanup(Val_unit);
}

// --- a master lock that cannot be made afresh -------------------------------------------

vorn_posix_call failing_call;

// Stands in for the library's fork hook: the master lock's new mutex is the
// first one the library makes in the child.
void reinitialize_with_failure() {
  vorn_posix_fault_inject(failing_call, 0, 1, EAGAIN);
  vorn_thread_reinitialize();
}

class ForkMasterLockFailure : public ::testing::TestWithParam<vorn_posix_call> {};

TEST_P(ForkMasterLockFailure, EndsTheChildWithTheReason) {
  SKIP_FORK_UNDER_TSAN();
  vorn_test::start_runtime();
  vorn_thread_initialize(Val_unit);
  failing_call = GetParam();
  vorn_atfork_hook = reinitialize_with_failure;
  // The child's standard error goes to a pipe; the parent's is put back at
  // once.
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  int saved_stderr = dup(STDERR_FILENO);
  ASSERT_GE(saved_stderr, 0);
  ASSERT_EQ(dup2(err_pipe[1], STDERR_FILENO), STDERR_FILENO);
  pid_t pid = vorn_fork();
  if (pid == 0) _exit(0);  // reached only if the child survived the failure
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(err_pipe[1]);
  vorn_atfork_hook = vorn_thread_reinitialize;
  ASSERT_GT(pid, 0);
  int status = wait_child(pid);
  ASSERT_NE(status, -1) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status)) << describe(status, {});
  EXPECT_EQ(WEXITSTATUS(status), 2) << "a fatal error's exit status";
  EXPECT_EQ(read_all(err_pipe[0]), "Fatal error: Unix.fork: failed to reinitialize master lock\n");
  close(err_pipe[0]);
  // The parent's master lock is its own and still works.
  EXPECT_TRUE(blocking_section_round_trip(domain0().active_thread));
}

// The lock's one POSIX object; its hand-overs need no condition variable.
INSTANTIATE_TEST_SUITE_P(NewLockCalls, ForkMasterLockFailure, ::testing::Values(POSIX_MUTEX_INIT),
                         [](const ::testing::TestParamInfo<vorn_posix_call>&) { return "Mutex"; });

}  // namespace
