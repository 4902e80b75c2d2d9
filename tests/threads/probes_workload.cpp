// A known workload for the static probes' test, run in a process of its own
// while bpftrace counts the probes: threads that yield, block and end, a
// stall, and a fork with a thread blocked in the kernel.  An event hook counts
// the same events; the process prints its counts, and the fork child its own,
// one line each:
//   counts PID started N ready N resumed N suspended N exited N stalled N prompt N
// It starts once it reads a line on its standard input, after "ready PID".
// It loads the module at the path of its argument, VORN_THREADS_LIBRARY
// without one.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "vorn/host.hpp"
#include "vorn/thread.h"
#include "vorn/thread_events.h"

namespace {

constexpr int kinds = 6;  // STARTED .. STALLED, by bit
std::atomic<long> seen[kinds];
std::atomic<long> prompt_handovers{0};

void count(const vorn_thread_event_info* info, void*) {
  for (int k = 0; k < kinds; k++)
    if (info->event == (1u << k)) seen[k]++;
  if (info->event == VORN_THREAD_SUSPENDED && info->cause == VORN_THREAD_CAUSE_PROMPT) prompt_handovers++;
}

struct counts {
  long of[kinds + 1];
};

counts now() {
  counts c{};
  for (int k = 0; k < kinds; k++) c.of[k] = seen[k].load();
  c.of[kinds] = prompt_handovers.load();
  return c;
}

void print(const counts& c, const counts& before) {
  static const char* names[] = {"started", "ready", "resumed", "suspended", "exited", "stalled", "prompt"};
  std::printf("counts %d", static_cast<int>(getpid()));
  for (int k = 0; k <= kinds; k++) std::printf(" %s %ld", names[k], c.of[k] - before.of[k]);
  std::printf("\n");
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
  find<decltype(&vorn_thread_event_hook_add)>("vorn_thread_event_hook_add")(VORN_THREAD_EVENTS_ALL, count, nullptr);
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

  if (!with_fork) {
    print(now(), counts{});
    _exit(0);
  }
  // The reader is in its blocking section, the only other thread: nothing
  // happens between the snapshot and the fork.
  t[0] = vorn::thread::create(vorn::closure(read_feed));
  while (!reading) vorn::thread::yield();
  counts at_fork = now();
  pid_t child = vorn_fork();
  if (child == 0) {
    print(now(), at_fork);
    _exit(0);
  }
  (void)write(feed[1], "x", 1);
  vorn::thread::join(t[0]);
  int status = 0;
  waitpid(child, &status, 0);
  print(now(), counts{});
  _exit(0);
}
