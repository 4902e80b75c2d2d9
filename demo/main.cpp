// The demo: several threads share domain 0 under the master lock, preempted
// by the tick thread while the collector moves their values; a thread blocked
// in the kernel leaves the domain to the others; an uncaught exception is
// reported; a second domain runs threads of its own and stops; a foreign
// thread attaches; and a fork goes on in the child with the forking thread
// alone.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "vorn/host.hpp"
#include "vorn/thread.h"
#include "vorn/vorn.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int compute_threads = 3;
constexpr auto compute_time = std::chrono::milliseconds(400);

// Which compute thread ran last; changes only under the master lock.
std::atomic<int> last_runner{-1};

struct compute_result {
  std::atomic<long> rounds{0};
  std::atomic<long> slices{0};  // times the thread found another had run
  std::atomic<bool> intact{false};
};
std::array<compute_result, compute_threads> results;

// Builds a list of 0..n-1 on the heap, polling as it goes, and checks it.
// The list lives only in a stack frame, so every collection moves it.
bool build_and_check(int self, long n) {
  vorn::Frame<1> list;
  for (long i = 0; i < n; i++) {
    list[0] = vorn_alloc_3(0, Val_long(i), list[0], Val_unit);
    if (last_runner.exchange(self, std::memory_order_relaxed) != self) results[self].slices++;
    vorn_poll();
  }
  long expected = n - 1;
  for (value cell = list[0]; cell != Val_unit; cell = Field(cell, 1), expected--) {
    if (Long_val(Field(cell, 0)) != expected) return false;
  }
  return expected == -1;
}

value compute(int self) {
  bool intact = true;
  auto deadline = clock_type::now() + compute_time;
  while (clock_type::now() < deadline) {
    intact = build_and_check(self, 2000) && intact;
    results[self].rounds++;
  }
  results[self].intact = intact;
  return Val_unit;
}

value blocking_reader(int fd, std::atomic<long>& others_rounds_seen) {
  char byte = 0;
  ssize_t got;
  {
    vorn::BlockingSection outside;
    got = read(fd, &byte, 1);
  }
  long seen = 0;
  for (auto& r : results) seen += r.rounds;
  others_rounds_seen = seen;
  return Val_long(got == 1 ? byte : -1);
}

void part(const char* title) {
  std::printf("\n== %s\n", title);
  std::fflush(stdout);
}

}  // namespace

int main() {
  vorn_runtime_init(nullptr);
  vorn::thread::load(VORN_THREADS_LIBRARY);
  std::printf("vorn demo: the main thread is thread %ld of domain %d\n",
              static_cast<long>(vorn::thread::id(vorn::thread::self())), vorn_state->id);

  part("preemption: compute threads that only poll, never yield");
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) vorn_fatal_error("demo: pipe failed");
  std::atomic<long> rounds_while_blocked{0};
  vorn::Frame<compute_threads + 1> threads;
  for (int i = 0; i < compute_threads; i++) {
    threads[i] = vorn::thread::create(vorn::closure([i](value) { return compute(i); }));
  }
  threads[compute_threads] = vorn::thread::create(
      vorn::closure([&](value) { return blocking_reader(pipe_fds[0], rounds_while_blocked); }));
  for (int i = 0; i < compute_threads; i++) vorn::thread::join(threads[i]);
  if (write(pipe_fds[1], "x", 1) != 1) vorn_fatal_error("demo: write failed");
  vorn::thread::join(threads[compute_threads]);
  for (int i = 0; i < compute_threads; i++) {
    std::printf("thread %ld: %ld rounds in %ld time slices, values %s\n",
                static_cast<long>(vorn::thread::id(threads[i])), results[i].rounds.load(),
                results[i].slices.load(), results[i].intact ? "intact" : "CORRUPTED");
  }
  std::printf("the reader blocked in read(2) while the others ran %ld rounds\n", rounds_while_blocked.load());
  std::printf("collections so far: %lu\n", static_cast<unsigned long>(vorn_gc_count()));

  part("an uncaught exception ends its thread and is reported");
  value failing = vorn::thread::create(vorn::closure([](value) -> value { vorn_failwith("boom"); }));
  vorn::thread::join(failing);

  part("a second domain with threads of its own");
  vorn_domain_handle* domain = vorn_domain_spawn(vorn::closure([](value) {
    vorn::Frame<2> inner;
    std::atomic<int> done{0};
    for (int i = 0; i < 2; i++) {
      inner[i] = vorn::thread::create(vorn::closure([&done](value) {
        vorn::Frame<1> keep;
        for (int k = 0; k < 1000; k++) keep[0] = vorn_alloc_3(0, Val_long(k), keep[0], Val_unit);
        done++;
        return Val_unit;
      }));
    }
    for (int i = 0; i < 2; i++) vorn::thread::join(inner[i]);
    return Val_long(done.load() + 100 * vorn_state->id);
  }));
  value answer = vorn_domain_join(domain);
  std::printf("domain 1 ran %ld threads and stopped\n", Long_val(answer) % 100);

  part("a foreign thread attaches to domain 0");
  using register_fn = int (*)();
  auto reg = reinterpret_cast<register_fn>(vorn_find_primitive("vorn_c_thread_register"));
  auto unreg = reinterpret_cast<register_fn>(vorn_find_primitive("vorn_c_thread_unregister"));
  long foreign_id = -1;
  {
    vorn::BlockingSection outside;
    std::thread foreign([&] {
      if (reg() != 1) return;
      vorn_leave_blocking_section();
      foreign_id = static_cast<long>(vorn::thread::id(vorn::thread::self()));
      vorn_gc_collect();
      vorn_enter_blocking_section();
      unreg();
    });
    foreign.join();
  }
  std::printf("foreign thread registered as thread %ld, collected, and left\n", foreign_id);

  part("fork: the child goes on with the forking thread alone");
  std::fflush(stdout);
  int pid = vorn_fork();
  if (pid == 0) {
    value child_thread = vorn::thread::create(vorn::closure([](value) { return Val_unit; }));
    std::printf("child: created thread %ld\n", static_cast<long>(vorn::thread::id(child_thread)));
    vorn::thread::join(child_thread);
    vorn::thread::cleanup();
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  {
    vorn::BlockingSection outside;
    waitpid(pid, &status, 0);
  }
  std::printf("child exited with status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);

  vorn::thread::cleanup();
  std::printf("\ndone: %lu collections\n", static_cast<unsigned long>(vorn_gc_count()));
  return 0;
}
