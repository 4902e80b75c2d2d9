// A known workload for the static probes' test, run in a process of its own
// while bpftrace prints every probe with its arguments: threads that yield,
// block and end, a stall, a foreign thread, prompt hand-overs to a returning
// thread while another thread waits in turn for the tick, and a fork with a
// thread blocked in the kernel.  An event hook records the same events; the
// process prints them at its end, and the fork child its own since the fork,
// one line each:
//   event PID EVENT CAUSE DOMAIN THREAD TIMESTAMP HELD WAITERS
// (EVENT the vorn_thread_event bit, the rest the hook's info as it is).
// It starts once it reads a line on its standard input, after "ready PID".
// It loads the module at the path of its argument, VORN_THREADS_LIBRARY
// without one.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "vorn/host.hpp"
#include "vorn/systhreads.h"
#include "vorn/thread.h"
#include "vorn/thread_events.h"

namespace {

// Every event, copied by the hook into the next free slot: no lock, so that
// the fork child finds none held by a vanished thread.
constexpr size_t capacity = 1 << 18;
vorn_thread_event_info recorded[capacity];
std::atomic<size_t> next_slot{0};

void record(const vorn_thread_event_info* info, void*) {
  size_t slot = next_slot.fetch_add(1);
  if (slot < capacity) recorded[slot] = *info;
}

void print_since(size_t first) {
  size_t end = std::min(next_slot.load(), capacity);
  if (next_slot.load() > capacity) std::printf("overflow %zu\n", next_slot.load() - capacity);
  int pid = static_cast<int>(getpid());
  for (size_t i = first; i < end; i++) {
    const vorn_thread_event_info& e = recorded[i];
    std::printf("event %d %u %d %d %lld %llu %llu %llu\n", pid, static_cast<unsigned>(e.event),
                static_cast<int>(e.cause), e.domain_id, static_cast<long long>(e.thread_id),
                static_cast<unsigned long long>(e.timestamp_ns), static_cast<unsigned long long>(e.held_ns),
                static_cast<unsigned long long>(e.waiters));
  }
  std::fflush(stdout);
}

template <typename F>
F find(const char* name) {
  void* p = vorn_find_primitive(name);
  if (p == nullptr) {
    std::fprintf(stderr, "probes_workload: the thread library has no %s\n", name);
    _exit(1);
  }
  return reinterpret_cast<F>(p);
}

value yield_and_block(value) {
  for (int i = 0; i < 50; i++) {
    vorn::thread::yield();
    vorn::BlockingSection section;
  }
  return Val_unit;
}

// Holds the domain for a while without reaching a poll point.
value spin(value) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  while (std::chrono::steady_clock::now() < until) {
  }
  return Val_unit;
}

value wait_outside(value) {
  vorn::BlockingSection section;
  usleep(20000);
  return Val_unit;
}

// A foreign thread: registers, runs host code between blocking sections,
// unregisters.
void foreign_rounds() {
  if (find<decltype(&vorn_c_thread_register)>("vorn_c_thread_register")() != 1) {
    std::fprintf(stderr, "probes_workload: the foreign thread could not register\n");
    _exit(1);
  }
  for (int i = 0; i < 20; i++) {
    vorn_leave_blocking_section();
    vorn_poll();
    vorn_enter_blocking_section();
  }
  find<decltype(&vorn_c_thread_unregister)>("vorn_c_thread_unregister")();
}

// Under the prompt-resume policy: two compute threads take turns at the
// tick, and a thread that comes back from short blocking sections is lent
// the domain by the one that holds it while the other waits in turn.
std::atomic<bool> returning_done{false};

value compute(value) {
  while (!returning_done) vorn_poll();
  return Val_unit;
}

value returning(value) {
  for (int i = 0; i < 200; i++) {
    {
      vorn::BlockingSection section;
      usleep(100);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) vorn_poll();
  }
  returning_done = true;
  return Val_unit;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool with_fork = false;  // ThreadSanitizer cannot follow a fork of a multithreaded process
#else
constexpr bool with_fork = true;
#endif

int feed[2];
std::atomic<bool> reading{false};

value read_feed(value) {
  vorn::BlockingSection section;
  reading = true;
  char c;
  (void)read(feed[0], &c, 1);
  return Val_unit;
}

}  // namespace

int main(int argc, char** argv) {
  vorn_runtime_init(nullptr);
  vorn::thread::load(argc > 1 ? argv[1] : VORN_THREADS_LIBRARY);
  vorn::thread::set_tick_interval(2000);
  vorn::thread::set_prompt_resume(true);
  find<decltype(&vorn_thread_event_hook_add)>("vorn_thread_event_hook_add")(VORN_THREAD_EVENTS_ALL, record, nullptr);
  find<decltype(&vorn_thread_stall_report)>("vorn_thread_stall_report")(3, 0);
  if (pipe(feed) != 0) return 1;
  std::printf("ready %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  char go[16];
  if (std::fgets(go, sizeof go, stdin) == nullptr) return 1;

  vorn::Frame<4> t;
  for (int i = 0; i < 3; i++) t[i] = vorn::thread::create(vorn::closure(yield_and_block));
  for (int i = 0; i < 3; i++) vorn::thread::join(t[i]);
  t[0] = vorn::thread::create(vorn::closure(spin));
  t[1] = vorn::thread::create(vorn::closure(wait_outside));
  vorn::thread::join(t[0]);
  vorn::thread::join(t[1]);

  {
    vorn::BlockingSection section;
    std::thread outsider(foreign_rounds);
    outsider.join();
  }
  t[0] = vorn::thread::create(vorn::closure(compute));
  t[1] = vorn::thread::create(vorn::closure(compute));
  t[2] = vorn::thread::create(vorn::closure(returning));
  for (int i = 2; i >= 0; i--) vorn::thread::join(t[i]);

  if (!with_fork) {
    print_since(0);
    _exit(0);
  }
  // The reader is in its blocking section, the only other thread: nothing
  // happens between the snapshot and the fork.
  t[0] = vorn::thread::create(vorn::closure(read_feed));
  while (!reading) vorn::thread::yield();
  size_t at_fork = next_slot.load();
  pid_t child = vorn_fork();
  if (child == 0) {
    print_since(at_fork);
    _exit(0);
  }
  (void)write(feed[1], "x", 1);
  vorn::thread::join(t[0]);
  int status = 0;
  waitpid(child, &status, 0);
  print_since(0);
  _exit(0);
}
