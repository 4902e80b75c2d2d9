// Whole-program figures of the thread library, one per invocation:
//
//   vorn_bench_driver io_wakeup   [--quick]   wake-up latency of a reader under a compute-bound thread
//   vorn_bench_driver fairness    [--quick]   share of eight compute-bound threads of one domain
//   vorn_bench_driver scaling     [--quick]   D domains computing, and allocating, against one
//   vorn_bench_driver idle        [--quick]   CPU and wake-ups of a process with one parked thread
//   vorn_bench_driver many        [--quick]   thousands of parked threads: creation, memory, collection
//   vorn_bench_driver many_raw    [--quick]   the same parked threads as bare POSIX threads
//   vorn_bench_driver convoy CPUS [--quick]   round trips to an echo process beside compute threads
//   vorn_bench_driver convoy_raw CPUS [--quick]   the same on bare POSIX threads
//   vorn_bench_driver reqresp     [--quick]   a paced client's response times beside compute threads
//   vorn_bench_driver reqresp_raw [--quick]   the same on bare POSIX threads
//   vorn_bench_driver starvation  [--quick]   held shares of a thread looping on blocking sections
//                                             beside two compute threads
//   vorn_bench_driver chain       [--quick]   two compute threads beside many threads looping on
//                                             short blocking calls, the prompt-resume policy off and on
//
// CPUS names the pinned CPU set in the figures' names ("1", "4").  The
// library's cases report under the impl of the scheduling the process runs
// with: "ours" (the defaults), "ours_tick5" (VORN_TICK_INTERVAL_US=5000) or
// "ours_prompt" (VORN_PROMPT_RESUME=1); a library without the prompt-resume
// policy gives "ours_prompt" lines marked "unavailable" instead of figures.
//
// Each prints JSON objects, one a line, with the keys "figure", "impl" and
// "value" (or "samples"), which scripts/bench gathers from every repetition.
// A figure that is a ratio (scaling) is taken within one run, so that both
// sides of it saw the same machine.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vorn/thread_events.h"
#include "vorn/thread_info.h"

namespace {

using json = nlohmann::json;
using vorn_bench::start_runtime;

bool quick = false;

std::string scheduling_impl();
void emit_unavailable(const std::string& figure);
template <typename Section>
double crew_rate_alone();

void emit(const std::string& figure, const std::string& impl, double value) {
  std::printf("%s\n", json{{"figure", figure}, {"impl", impl}, {"value", value}}.dump().c_str());
  std::fflush(stdout);
}

void emit_samples(const std::string& figure, const std::string& impl, const std::vector<double>& samples) {
  std::printf("%s\n", json{{"figure", figure}, {"impl", impl}, {"samples", samples}}.dump().c_str());
  std::fflush(stdout);
}

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleep_seconds(double s) {
  timespec ts{static_cast<time_t>(s),
              static_cast<long>((s - static_cast<double>(static_cast<time_t>(s))) * 1e9)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Integer mixing, `rounds` rounds of 64 steps; `at_loop_head` runs after
// each round with the running value.
template <typename F>
uint64_t mix(uint64_t rounds, F at_loop_head) {
  uint64_t x = 88172645463325252ULL;
  for (uint64_t i = 0; i < rounds; i++) {
    for (int j = 0; j < 64; j++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
    at_loop_head(x);
  }
  return x;
}

// A unit of compute-bound host work: the mixing with a poll every round, as
// host code polls at loop heads.
uint64_t compute(uint64_t rounds) {
  return mix(rounds, [](uint64_t&) { vorn_poll(); });
}

// Descriptors kept alive across allocations in a host array held by a
// global root.
struct descriptor_array {
  vorn::GlobalRoot array;
  explicit descriptor_array(size_t n) : array(vorn_alloc(n, 0)) {}
  void set(size_t i, value v) { vorn_modify(&Field(array.get(), i), v); }
  value get(size_t i) { return Field(array.get(), i); }
};

// --- I/O wake-up ----------------------------------------------------------------

// A separate process writes the monotonic time into the pipe `fd` after a
// random quiet of 10 to 30 ms, each time once the reader has said on `ready`
// that it waits in its read: each sample is then one wake-up from a read
// that has been waiting, never a sample found already there by a reader
// that was still waiting for its domain.
pid_t start_writer(int fd, int ready, int samples) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  std::uniform_real_distribution<double> gap(0.010, 0.030);
  for (int i = 0; i < samples; i++) {
    char c;
    if (read(ready, &c, 1) != 1) _exit(1);
    sleep_seconds(gap(rng));
    double t = now_seconds();
    if (write(fd, &t, sizeof t) != static_cast<ssize_t>(sizeof t)) _exit(1);
  }
  // The reader's last word, before the read that finds the pipe closed.
  char c;
  if (read(ready, &c, 1) != 1) _exit(1);
  _exit(0);
}

void io_wakeup() {
  int samples = quick ? 10 : 50;
  int fds[2], ready[2];
  if (pipe(fds) != 0 || pipe(ready) != 0) std::abort();
  // Forked before the runtime starts any thread.
  pid_t writer = start_writer(fds[1], ready[0], samples);
  close(fds[1]);
  close(ready[0]);
  start_runtime();
  std::string impl = scheduling_impl();
  if (impl.empty()) {
    emit_unavailable("io_wakeup");
    return;
  }
  static std::vector<double> latency, read_delay;
  static std::atomic<bool> done{false};
  static int read_fd, ready_fd;
  read_fd = fds[0];
  ready_fd = ready[1];
  latency.reserve(samples);
  read_delay.reserve(samples);
  vorn::Frame<1> reader;
  reader[0] = vorn_thread_new(vorn::closure([](value) {
    for (int i = 0;; i++) {
      double written = 0;
      double returned = 0;
      ssize_t n;
      {
        vorn::BlockingSection section;
        if (write(ready_fd, "r", 1) != 1) std::abort();
        n = read(read_fd, &written, sizeof written);
        returned = now_seconds();
      }
      if (n != static_cast<ssize_t>(sizeof written)) break;
      // Back in host code: the domain is this thread's again.
      double running = now_seconds();
      latency.push_back((running - written) * 1e3);
      read_delay.push_back((returned - written) * 1e3);
    }
    done.store(true, std::memory_order_release);
    return Val_unit;
  }));
  // The compute-bound thread: it only polls, and yields only when a tick asks.
  uint64_t sink = 0;
  while (!done.load(std::memory_order_acquire)) sink += compute(1000);
  vorn_thread_join(reader[0]);
  waitpid(writer, nullptr, 0);
  close(ready[1]);
  emit_samples("io_wakeup", impl, latency);
  // How much of each sample the kernel took to return from read, the rest
  // being the wait for the domain.
  emit_samples("io_wakeup_read", impl, read_delay);
  if (sink == 42) std::puts("");
}

// --- fairness --------------------------------------------------------------------

void fairness() {
  constexpr int kThreads = 8;
  double seconds = quick ? 0.3 : 3.0;
  start_runtime();
  static std::atomic<bool> stop{false};
  static uint64_t work[kThreads];
  // Turns: how often each thread got the domain, counted by the thread that
  // finds another one ran last.  Only the master-lock holder touches them.
  static int last_runner = -1;
  static double turns[kThreads];
  descriptor_array threads(kThreads);
  for (int i = 0; i < kThreads; i++) {
    threads.set(i, vorn_thread_new(vorn::closure([i](value) {
                  uint64_t n = 0;
                  while (!stop.load(std::memory_order_relaxed)) {
                    compute(16);
                    if (last_runner != i) {
                      last_runner = i;
                      turns[i]++;
                    }
                    n++;
                  }
                  work[i] = n;
                  return Val_unit;
                })));
  }
  {
    vorn::BlockingSection section;
    sleep_seconds(seconds);
    stop.store(true, std::memory_order_relaxed);
  }
  for (int i = 0; i < kThreads; i++) vorn_thread_join(threads.get(i));
  auto jain = [](const double* x, int n) {
    double sum = 0, squares = 0;
    for (int k = 0; k < n; k++) {
      sum += x[k];
      squares += x[k] * x[k];
    }
    return sum * sum / (n * squares);
  };
  double shares[kThreads];
  for (int i = 0; i < kThreads; i++) shares[i] = static_cast<double>(work[i]);
  emit("fairness", "ours", jain(shares, kThreads));
  // The same index over the turns alone: whether the hand-over goes round,
  // apart from how much a turn got done on a machine shared with others.
  emit("fairness_turns", "ours", jain(turns, kThreads));
}

// --- scaling -----------------------------------------------------------------------

// Runs `d` domains, each doing the same work, and returns the wall time.
double run_domains(int d, bool allocating, uint64_t work) {
  std::vector<vorn_domain_handle*> handles;
  double start = now_seconds();
  for (int i = 0; i < d; i++) {
    handles.push_back(vorn_domain_spawn(vorn::closure([allocating, work](value) {
      if (allocating) {
        for (uint64_t k = 0; k < work; k++) {
          value block = vorn_alloc(4, 0);
          Field(block, 0) = Val_long(static_cast<intnat>(k));
        }
      } else {
        compute(work);
      }
      return Val_unit;
    })));
  }
  for (vorn_domain_handle* h : handles) vorn_domain_join(h);
  return now_seconds() - start;
}

// The same compute work on bare POSIX threads, without the runtime: what the
// machine (and whoever else runs on it) allows.
uint64_t compute_raw(uint64_t rounds) {
  return mix(rounds, [](uint64_t& x) { asm volatile("" : "+r"(x)); });
}

double run_raw_threads(int d, uint64_t work) {
  std::vector<pthread_t> threads(d);
  static uint64_t each;
  each = work;
  double start = now_seconds();
  for (pthread_t& t : threads)
    pthread_create(
        &t, nullptr, [](void*) -> void* { return reinterpret_cast<void*>(compute_raw(each)); }, nullptr);
  for (pthread_t t : threads) pthread_join(t, nullptr);
  return now_seconds() - start;
}

// How much of `kind` of work takes about `seconds` on one domain of this
// machine, measured in the main thread.
uint64_t calibrate(bool allocating, double seconds) {
  uint64_t work = 1000;
  for (;;) {
    double t = now_seconds();
    if (allocating) {
      for (uint64_t k = 0; k < work; k++) vorn_alloc(4, 0);
    } else {
      compute(work);
    }
    double took = now_seconds() - t;
    if (took > 0.02) return static_cast<uint64_t>(static_cast<double>(work) * seconds / took);
    work *= 4;
  }
}

void scaling() {
  start_runtime();
  int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  double seconds = quick ? 0.02 : 0.25;
  for (bool allocating : {false, true}) {
    uint64_t work = calibrate(allocating, seconds);
    run_domains(1, allocating, work / 10);  // warm-up: threads, heap, caches
    double one = run_domains(1, allocating, work);
    double raw_one = allocating ? 0 : run_raw_threads(1, work);
    for (int d : {2, 4, 8}) {
      if (d > cpus) break;
      std::string figure =
          std::string(allocating ? "scaling_alloc_" : "scaling_compute_") + std::to_string(d);
      emit(figure, "ours", one / run_domains(d, allocating, work));
      if (!allocating) emit(figure, "raw", raw_one / run_raw_threads(d, work));
    }
  }
}

// --- idle cost ------------------------------------------------------------------------

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Context switches of every thread of the process, from /proc: each is a
// wake-up of a sleeping thread or a preemption.
long process_context_switches() {
  long total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string path = std::string("/proc/self/task/") + e->d_name + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      long n;
      if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
          std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1)
        total += n;
    }
    std::fclose(f);
  }
  closedir(dir);
  return total;
}

void idle() {
  int windows = 5;
  double window = quick ? 0.2 : 2.0;
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  start_runtime();
  static int park_fd;
  park_fd = fds[0];
  // One thread parked in a blocking section; the main thread waits in one too.
  vorn::Frame<1> parked;
  parked[0] = vorn_thread_new(vorn::closure([](value) {
    char c;
    vorn::BlockingSection section;
    while (read(park_fd, &c, 1) < 0 && errno == EINTR) {
    }
    return Val_unit;
  }));
  vorn_thread_yield(Val_unit);  // let it start and park
  {
    vorn::BlockingSection section;
    sleep_seconds(0.1);
    for (int w = 0; w < windows; w++) {
      // The reading of /proc stays outside the CPU window; the main
      // thread's own wake-up at the end of the window is counted.
      long csw = process_context_switches();
      double cpu = process_cpu_seconds();
      double t = now_seconds();
      sleep_seconds(window);
      double cpu_used = process_cpu_seconds() - cpu;
      double wall = now_seconds() - t;
      long switches = process_context_switches() - csw;
      emit("idle_cpu", "ours", 100.0 * cpu_used / wall);
      emit("idle_wakeups", "ours", static_cast<double>(switches) / wall);
    }
    if (write(fds[1], "x", 1) != 1) std::abort();
  }
  vorn_thread_join(parked[0]);
}

// --- many parked threads ------------------------------------------------------------------

// The threads of this process, from /proc.
int process_threads() {
  FILE* f = std::fopen("/proc/self/status", "r");
  int n = 0;
  if (f == nullptr) return 0;
  char line[256];
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  std::fclose(f);
  return n;
}

// A joined thread of the library has triggered its status but may still be
// on its way out of the OS; the memory figure after the joins waits, up to
// a deadline, until the thread count is back to `threads`.
void wait_threads_gone(int threads) {
  double deadline = now_seconds() + 10;
  while (process_threads() > threads && now_seconds() < deadline) sched_yield();
}

double resident_kib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// The parked threads wait for `released`; the creator waits for `parked`.
// Each side has its own condition variable, so that a thread parking wakes
// only the creator, not every thread parked before it.
struct park_gate {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t parked_changed = PTHREAD_COND_INITIALIZER;
  pthread_cond_t release = PTHREAD_COND_INITIALIZER;
  int parked = 0;         // under `lock`
  int awaited = 0;        // under `lock`: the count the creator waits for
  bool released = false;  // under `lock`
};

park_gate gate;

void park() {
  pthread_mutex_lock(&gate.lock);
  if (++gate.parked == gate.awaited) pthread_cond_signal(&gate.parked_changed);
  while (!gate.released) pthread_cond_wait(&gate.release, &gate.lock);
  pthread_mutex_unlock(&gate.lock);
}

void wait_parked(int n) {
  pthread_mutex_lock(&gate.lock);
  gate.awaited = n;
  while (gate.parked < n) pthread_cond_wait(&gate.parked_changed, &gate.lock);
  pthread_mutex_unlock(&gate.lock);
}

void release_all() {
  pthread_mutex_lock(&gate.lock);
  gate.released = true;
  pthread_cond_broadcast(&gate.release);
  pthread_mutex_unlock(&gate.lock);
}

// The shortest of several full collections: the least disturbed by the
// other work of a shared machine.
double collection_seconds() {
  std::vector<double> t;
  for (int i = 0; i < 15; i++) {
    double s = now_seconds();
    vorn_gc_collect();
    t.push_back(now_seconds() - s);
  }
  return *std::min_element(t.begin(), t.end());
}

void many() {
  int small = quick ? 100 : 1000;
  int large = quick ? 200 : 10000;
  start_runtime();
  descriptor_array threads(large);
  vorn::Frame<1> body;
  body[0] = vorn::closure([](value) {
    vorn::BlockingSection section;
    park();
    return Val_unit;
  });
  // One thread made and joined first, so that the tick thread and the
  // allocator's first arenas are in the starting figure.
  // The count to come back to: the threads before, and the tick thread.
  int threads_at_start = process_threads() + 1;
  threads.set(0, vorn_thread_new(vorn::closure([](value) { return Val_unit; })));
  vorn_thread_join(threads.get(0));
  wait_threads_gone(threads_at_start);
  double empty_gc = collection_seconds();
  double rss_start = resident_kib();
  // Created in batches; after each the creator waits in a blocking section
  // until the batch has started and parked.
  constexpr int kBatch = 64;
  auto create = [&](int from, int to) {
    for (int i = from; i < to; i += kBatch) {
      int end = std::min(to, i + kBatch);
      for (int k = i; k < end; k++) threads.set(k, vorn_thread_new(body[0]));
      vorn::BlockingSection section;
      wait_parked(end);
    }
  };
  double t = now_seconds();
  create(0, small);
  double small_time = now_seconds() - t;
  double rss_small = resident_kib();
  double small_gc = collection_seconds();
  t = now_seconds();
  create(small, large);
  double large_time = now_seconds() - t;
  double rss_parked = resident_kib();
  double large_gc = collection_seconds();
  emit("many_create_rate", "ours", large / (small_time + large_time));
  emit("many_rss_per_thread", "ours", (rss_parked - rss_start) / large);
  emit("many_rss_per_thread_small", "ours", (rss_small - rss_start) / small);
  double per_small = (small_gc - empty_gc) / small * 1e6;
  double per_large = (large_gc - empty_gc) / large * 1e6;
  emit("many_gc_small", "ours", per_small);
  emit("many_gc_large", "ours", per_large);
  emit("many_gc_flatness", "ours", per_large / per_small);
  emit("many_gc_empty_us", "ours", empty_gc * 1e6);
  emit("many_gc_small_us", "ours", small_gc * 1e6);
  emit("many_gc_large_us", "ours", large_gc * 1e6);
  t = now_seconds();
  {
    vorn::BlockingSection section;
    release_all();
  }
  for (int i = 0; i < large; i++) vorn_thread_join(threads.get(i));
  emit("many_release_join_ms", "ours", (now_seconds() - t) * 1e3);
  wait_threads_gone(threads_at_start);
  // The descriptors go, and with them the status blocks, whose finalizers
  // free the threads' events: the heap back to what the start figure saw,
  // which came after collections too.
  for (int i = 0; i < large; i++) threads.set(i, Val_unit);
  collection_seconds();
  double rss_joined = resident_kib();
  emit("many_rss_after_join", "ours", 100.0 * rss_joined / rss_start);
  // The absolute figures behind the ratios, for whoever looks at the samples.
  emit("many_rss_start_kib", "ours", rss_start);
  emit("many_rss_parked_kib", "ours", rss_parked);
  emit("many_rss_joined_kib", "ours", rss_joined);
}

void* raw_park(void*) {
  park();
  return nullptr;
}

void many_raw() {
  int small = quick ? 100 : 1000;
  int large = quick ? 200 : 10000;
  std::vector<pthread_t> threads(large);
  // As for the library: one thread made and joined before the start figure.
  pthread_create(&threads[0], nullptr, raw_park, nullptr);
  wait_parked(1);
  release_all();
  pthread_join(threads[0], nullptr);
  gate.parked = 0;
  gate.released = false;
  double rss_start = resident_kib();
  double t = now_seconds();
  auto create = [&](int from, int to) {
    for (int i = from; i < to; i++) {
      if (pthread_create(&threads[i], nullptr, raw_park, nullptr) != 0) std::abort();
    }
    wait_parked(to);
  };
  create(0, small);
  double rss_small = resident_kib();
  create(small, large);
  double elapsed = now_seconds() - t;
  double rss_parked = resident_kib();
  emit("many_create_rate", "raw", large / elapsed);
  emit("many_rss_per_thread", "raw", (rss_parked - rss_start) / large);
  emit("many_rss_per_thread_small", "raw", (rss_small - rss_start) / small);
  t = now_seconds();
  release_all();
  for (pthread_t th : threads) pthread_join(th, nullptr);
  emit("many_release_join_ms", "raw", (now_seconds() - t) * 1e3);
  double rss_joined = resident_kib();
  emit("many_rss_after_join", "raw", 100.0 * rss_joined / rss_start);
  emit("many_rss_start_kib", "raw", rss_start);
  emit("many_rss_parked_kib", "raw", rss_parked);
  emit("many_rss_joined_kib", "raw", rss_joined);
}

// --- convoy, request/response, starvation ---------------------------------------------------

// The scheduling this process runs with, as the impl its figures report
// under; empty when the environment asks for the prompt-resume policy and
// the library lacks it.
std::string scheduling_impl() {
  const char* prompt = std::getenv("VORN_PROMPT_RESUME");  // NOLINT(concurrency-mt-unsafe)
  if (prompt != nullptr && std::strcmp(prompt, "1") == 0) {
    auto get = reinterpret_cast<value (*)(value)>(vorn_find_primitive("vorn_thread_get_prompt_resume"));
    if (get == nullptr || !Bool_val(get(Val_unit))) return "";
    return "ours_prompt";
  }
  intnat us = Long_val(vorn_thread_get_tick_interval(Val_unit));
  if (us == VORN_TICK_INTERVAL_DEFAULT_US) return "ours";
  return "ours_tick" + std::to_string(us / 1000);
}

void emit_unavailable(const std::string& figure) {
  std::printf("%s\n",
              json{{"figure", figure}, {"impl", "ours_prompt"}, {"unavailable", true}}.dump().c_str());
  std::fflush(stdout);
}

void write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void read_all(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Where the work of the server's requests goes, so that it is not optimized out.
std::atomic<uint64_t> work_sink{0};

// Up to four compute-bound threads of the caller's domain, each counting the
// units of work it did (compute(16), a poll every round).
constexpr int kMaxCompute = 4;
std::atomic<bool> crew_stop{false};
std::atomic<int> crew_running{0};
std::atomic<uint64_t> crew_work[kMaxCompute];

uint64_t crew_total() {
  uint64_t total = 0;
  for (auto& w : crew_work) total += w.load(std::memory_order_relaxed);
  return total;
}

// Each thread yields once on its way in, so that the next one starts at once
// rather than at a tick; returns once all n run.
void start_crew(descriptor_array& threads, int n) {
  crew_stop.store(false, std::memory_order_relaxed);
  crew_running.store(0, std::memory_order_relaxed);
  for (auto& w : crew_work) w.store(0, std::memory_order_relaxed);
  for (int i = 0; i < n; i++) {
    threads.set(static_cast<size_t>(i), vorn_thread_new(vorn::closure([i](value) {
                  crew_running.fetch_add(1, std::memory_order_release);
                  vorn_thread_yield(Val_unit);
                  std::atomic<uint64_t>& work = crew_work[i];
                  while (!crew_stop.load(std::memory_order_relaxed)) {
                    work_sink.store(compute(16), std::memory_order_relaxed);
                    work.store(work.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                  }
                  return Val_unit;
                })));
  }
  while (crew_running.load(std::memory_order_acquire) < n) vorn_thread_yield(Val_unit);
}

void stop_crew(descriptor_array& threads, int n) {
  crew_stop.store(true, std::memory_order_relaxed);
  for (int i = 0; i < n; i++) vorn_thread_join(threads.get(static_cast<size_t>(i)));
}

// The same crew as bare POSIX threads.
std::vector<pthread_t> start_raw_crew(int n) {
  crew_stop.store(false, std::memory_order_relaxed);
  for (auto& w : crew_work) w.store(0, std::memory_order_relaxed);
  std::vector<pthread_t> threads(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    auto body = [](void* arg) -> void* {
      std::atomic<uint64_t>& work = crew_work[reinterpret_cast<intptr_t>(arg)];
      while (!crew_stop.load(std::memory_order_relaxed)) {
        work_sink.store(compute_raw(16), std::memory_order_relaxed);
        work.store(work.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      }
      return nullptr;
    };
    if (pthread_create(&threads[static_cast<size_t>(i)], nullptr, body,
                       reinterpret_cast<void*>(intptr_t{i})) != 0)
      std::abort();
  }
  return threads;
}

void stop_raw_crew(std::vector<pthread_t>& threads) {
  crew_stop.store(true, std::memory_order_relaxed);
  for (pthread_t t : threads) pthread_join(t, nullptr);
}

// What a system call of the bare-thread baseline is wrapped in: nothing.
struct no_section {};

// The echo process, forked before the runtime starts any thread: it answers
// each byte on `fd` with the same byte until the socket closes.
pid_t start_echo(int fd, int other_end) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  close(other_end);
  char c;
  while (read(fd, &c, 1) == 1) {
    if (write(fd, &c, 1) != 1) break;
  }
  _exit(0);
}

// One round trip of a byte to the echo process, the write and the read each
// in a section of their own.
template <typename Section>
void round_trip(int fd) {
  char c = 'x';
  ssize_t n;
  {
    [[maybe_unused]] Section section;
    n = write(fd, &c, 1);
  }
  if (n != 1) std::abort();
  {
    [[maybe_unused]] Section section;
    n = read(fd, &c, 1);
  }
  if (n != 1) std::abort();
}

// Milliseconds a round trip, over at least `seconds` and at least
// `min_trips` trips, after one trip of warm-up.
template <typename Section>
double ms_per_round_trip(int fd, double seconds) {
  if (quick) seconds = 0.02;
  int min_trips = quick ? 2 : 5;
  round_trip<Section>(fd);
  int trips = 0;
  double start = now_seconds(), elapsed = 0;
  do {
    round_trip<Section>(fd);
    trips++;
    elapsed = now_seconds() - start;
  } while (elapsed < seconds || trips < min_trips);
  return elapsed * 1e3 / trips;
}

std::string convoy_figure(int compute_threads, const std::string& cpus) {
  return "convoy_" + std::to_string(compute_threads) + "_" + cpus;
}

// Jain's index of the compute threads' work since `before`: 1 when they all
// did the same.
double crew_jain(int n, const uint64_t* before) {
  double sum = 0, squares = 0;
  for (int i = 0; i < n; i++) {
    double w = static_cast<double>(crew_work[i].load(std::memory_order_relaxed) - before[i]);
    sum += w;
    squares += w * w;
  }
  return squares == 0 ? 1 : sum * sum / (n * squares);
}

void convoy(const std::string& cpus) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  pid_t echo = start_echo(sv[1], sv[0]);
  close(sv[1]);
  start_runtime();
  std::string impl = scheduling_impl();
  for (int n : {1, 4}) {
    std::string figure = convoy_figure(n, cpus);
    if (impl.empty()) {
      emit_unavailable(figure);
      continue;
    }
    descriptor_array threads(kMaxCompute);
    start_crew(threads, n);
    double alone = crew_rate_alone<vorn::BlockingSection>();
    uint64_t before[kMaxCompute];
    for (int i = 0; i < kMaxCompute; i++) before[i] = crew_work[i].load(std::memory_order_relaxed);
    uint64_t work = crew_total();
    double start = now_seconds();
    // Beside several compute threads, forty ticks: the Jain index then
    // measures how the turns go round, not how ten of them divide among four.
    double ms = ms_per_round_trip<vorn::BlockingSection>(sv[0], n > 1 ? 2.0 : 0.5);
    double rate = static_cast<double>(crew_total() - work) / (now_seconds() - start);
    double jain = crew_jain(n, before);
    stop_crew(threads, n);
    emit(figure, impl, ms);
    // What the compute threads kept of their rate meanwhile, and how evenly.
    emit("convoy_rate_" + std::to_string(n) + "_" + cpus, impl, rate / alone);
    if (n > 1) emit("convoy_jain_" + std::to_string(n) + "_" + cpus, impl, jain);
  }
  close(sv[0]);
  waitpid(echo, nullptr, 0);
}

void convoy_raw(const std::string& cpus) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  pid_t echo = start_echo(sv[1], sv[0]);
  close(sv[1]);
  for (int n : {1, 4}) {
    std::vector<pthread_t> threads = start_raw_crew(n);
    double ms = ms_per_round_trip<no_section>(sv[0], n > 1 ? 2.0 : 0.5);
    stop_raw_crew(threads);
    emit(convoy_figure(n, cpus), "raw", ms);
  }
  close(sv[0]);
  waitpid(echo, nullptr, 0);
}

// The request/response client, forked before the runtime starts any thread.
// On each byte from `go` it runs a session of `seconds`: a request of one
// byte on `fd` every millisecond (at once when the previous answer came
// late), each answer timed from the request, then 'e' for the end of the
// session and, on `results`, the count and the response times in
// milliseconds.  It ends when `go` closes.
pid_t start_client(int fd, int go, int results, double seconds, const std::vector<int>& other_ends) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (int other : other_ends) close(other);
  char c;
  while (read(go, &c, 1) == 1) {
    std::vector<double> times;
    double start = now_seconds(), next = start;
    while (next - start < seconds) {
      double sent = now_seconds();
      if (sent < next) {
        sleep_seconds(next - sent);
        sent = now_seconds();
      }
      char request = 'q';
      if (write(fd, &request, 1) != 1 || read(fd, &request, 1) != 1) _exit(1);
      double answered = now_seconds();
      times.push_back((answered - sent) * 1e3);
      next = std::max(next + 0.001, answered);
    }
    write_all(fd, "e", 1);
    uint32_t n = static_cast<uint32_t>(times.size());
    write_all(results, &n, sizeof n);
    write_all(results, times.data(), n * sizeof(double));
  }
  _exit(0);
}

// Answers the requests on `fd` until the end of the session: each read in a
// section, a few microseconds of work, the answer written in a section.
template <typename Section, typename Work>
void serve(int fd, Work work) {
  for (;;) {
    char c;
    ssize_t n;
    {
      [[maybe_unused]] Section section;
      n = read(fd, &c, 1);
    }
    if (n != 1) std::abort();
    if (c == 'e') return;
    work();
    {
      [[maybe_unused]] Section section;
      n = write(fd, &c, 1);
    }
    if (n != 1) std::abort();
  }
}

std::vector<double> read_response_times(int results) {
  uint32_t n = 0;
  read_all(results, &n, sizeof n);
  std::vector<double> times(n);
  read_all(results, times.data(), n * sizeof(double));
  return times;
}

// The descriptors of a request/response run: the server's end of the socket,
// the client's go pipe and its results pipe, and the client.
struct client_link {
  int server = -1, go = -1, results = -1;
  pid_t client = -1;
};

double reqresp_alone_seconds() { return quick ? 0.05 : 0.3; }

client_link start_reqresp_client() {
  int sv[2], go[2], results[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || pipe(go) != 0 || pipe(results) != 0) std::abort();
  client_link link;
  link.client = start_client(sv[1], go[0], results[1], quick ? 0.1 : 1.0, {sv[0], go[1], results[0]});
  close(sv[1]);
  close(go[0]);
  close(results[1]);
  link.server = sv[0];
  link.go = go[1];
  link.results = results[0];
  return link;
}

void stop_reqresp_client(const client_link& link) {
  close(link.go);
  close(link.server);
  close(link.results);
  waitpid(link.client, nullptr, 0);
}

// Work units a second that the crew does while the caller waits `seconds`.
template <typename Section>
double crew_rate_alone() {
  [[maybe_unused]] Section section;
  uint64_t work = crew_total();
  double start = now_seconds();
  sleep_seconds(reqresp_alone_seconds());
  return static_cast<double>(crew_total() - work) / (now_seconds() - start);
}

// Serves a session of the client; the response times, and the crew's work
// rate meanwhile over `alone`.
template <typename Section, typename Work>
std::pair<std::vector<double>, double> serve_session(const client_link& link, double alone, Work work) {
  write_all(link.go, "g", 1);
  uint64_t before = crew_total();
  double start = now_seconds();
  serve<Section>(link.server, work);
  double rate = static_cast<double>(crew_total() - before) / (now_seconds() - start);
  [[maybe_unused]] Section section;
  return {read_response_times(link.results), rate / alone};
}

void reqresp() {
  client_link link = start_reqresp_client();
  start_runtime();
  std::string impl = scheduling_impl();
  for (int n : {1, 4}) {
    std::string figure = "reqresp_" + std::to_string(n), rate = "reqresp_rate_" + std::to_string(n);
    if (impl.empty()) {
      emit_unavailable(figure);
      emit_unavailable(rate);
      continue;
    }
    descriptor_array threads(kMaxCompute);
    start_crew(threads, n);
    double alone = crew_rate_alone<vorn::BlockingSection>();
    auto [times, kept] = serve_session<vorn::BlockingSection>(
        link, alone, [] { work_sink.store(compute(64), std::memory_order_relaxed); });
    stop_crew(threads, n);
    emit_samples(figure, impl, times);
    emit(rate, impl, kept);
  }
  stop_reqresp_client(link);
}

void reqresp_raw() {
  client_link link = start_reqresp_client();
  for (int n : {1, 4}) {
    std::vector<pthread_t> threads = start_raw_crew(n);
    double alone = crew_rate_alone<no_section>();
    auto [times, kept] = serve_session<no_section>(
        link, alone, [] { work_sink.store(compute_raw(64), std::memory_order_relaxed); });
    stop_raw_crew(threads);
    emit_samples("reqresp_" + std::to_string(n), "raw", times);
    emit("reqresp_rate_" + std::to_string(n), "raw", kept);
  }
  stop_reqresp_client(link);
}

// A thread that loops on blocking sections around nothing beside two compute
// threads: the share of the time each held the domain, from the contention
// figures, over `seconds` after a warm-up of a tenth of that.
std::atomic<bool> looping{false};
std::atomic<bool> looper_started{false};

void starvation() {
  double seconds = quick ? 0.1 : 1.0;
  start_runtime();
  std::string impl = scheduling_impl();
  if (impl.empty()) {
    for (const char* figure : {"starvation_looper", "starvation_compute_min", "starvation_compute_max"})
      emit_unavailable(figure);
    return;
  }
  descriptor_array threads(3);
  start_crew(threads, 2);
  looping.store(true, std::memory_order_relaxed);
  threads.set(2, vorn_thread_new(vorn::closure([](value) {
                looper_started.store(true, std::memory_order_release);
                while (looping.load(std::memory_order_relaxed)) {
                  vorn_enter_blocking_section();
                  vorn_leave_blocking_section();
                }
                return Val_unit;
              })));
  while (!looper_started.load(std::memory_order_acquire)) vorn_thread_yield(Val_unit);
  int64_t ids[3];
  for (size_t i = 0; i < 3; i++) ids[i] = Long_val(vorn_thread_id(threads.get(i)));
  if (vorn_thread_contention_enable(vorn_state->id) != 1) std::abort();
  // Held time of each of the three threads, and the domain's wall time.
  auto held = [](const int64_t* which, double* out) {
    vorn_domain_contention domain{};
    vorn_thread_contention figures[16];
    long count = vorn_thread_contention_read(vorn_state->id, &domain, figures, 16);
    for (size_t i = 0; i < 3; i++) {
      out[i] = 0;
      for (long k = 0; k < std::min(count, 16L); k++)
        if (figures[k].thread_id == which[i]) out[i] = static_cast<double>(figures[k].held_ns);
    }
    return static_cast<double>(domain.wall_ns);
  };
  double before[3], after[3], wall_before, wall_after;
  {
    vorn::BlockingSection section;
    sleep_seconds(seconds / 10);
    wall_before = held(ids, before);
    sleep_seconds(seconds);
    wall_after = held(ids, after);
  }
  looping.store(false, std::memory_order_relaxed);
  stop_crew(threads, 2);
  vorn_thread_join(threads.get(2));
  vorn_thread_contention_disable(vorn_state->id);
  double wall = wall_after - wall_before, share[3];
  for (size_t i = 0; i < 3; i++) share[i] = (after[i] - before[i]) / wall;
  emit("starvation_looper", impl, share[2]);
  emit("starvation_compute_min", impl, std::min(share[0], share[1]));
  emit("starvation_compute_max", impl, std::max(share[0], share[1]));
}

// Two compute threads beside `n` threads that loop on blocking calls of
// `call_us` microseconds (0: a section around nothing), with the
// prompt-resume policy off and on in turn, in one process: the share of the
// wall time that the domain was held (the compute threads always wait, so
// every gap is the hand-overs'), and the compute threads' work rate under
// the policy against their rate without it.
std::atomic<bool> returners_stop{false};
std::atomic<int> returners_running{0};

double domain_held_ns(double* wall) {
  vorn_domain_contention domain{};
  vorn_thread_contention figures[1];
  vorn_thread_contention_read(vorn_state->id, &domain, figures, 1);
  *wall = static_cast<double>(domain.wall_ns);
  return static_cast<double>(domain.held_ns);
}

void chain() {
  start_runtime();
  if (vorn_find_primitive("vorn_thread_set_prompt_resume") == nullptr) {
    for (const char* figure : {"chain_held_8_0", "chain_held_8_50", "chain_held_32_0", "chain_held_32_50",
                               "chain_rate_8_0", "chain_rate_8_50", "chain_rate_32_0", "chain_rate_32_50"})
      emit_unavailable(figure);
    return;
  }
  double seconds = quick ? 0.05 : 0.4;
  if (vorn_thread_contention_enable(vorn_state->id) != 1) std::abort();
  for (int n : {8, 32}) {
    for (int call_us : {0, 50}) {
      descriptor_array threads(static_cast<size_t>(2 + n));
      start_crew(threads, 2);
      returners_stop.store(false, std::memory_order_relaxed);
      returners_running.store(0, std::memory_order_relaxed);
      for (int i = 0; i < n; i++) {
        threads.set(static_cast<size_t>(2 + i), vorn_thread_new(vorn::closure([call_us](value) {
                      returners_running.fetch_add(1, std::memory_order_release);
                      while (!returners_stop.load(std::memory_order_relaxed)) {
                        vorn::BlockingSection section;
                        if (call_us > 0) sleep_seconds(call_us * 1e-6);
                      }
                      return Val_unit;
                    })));
      }
      while (returners_running.load(std::memory_order_acquire) < n) vorn_thread_yield(Val_unit);
      // Off, on, off, on: each side's rate and held share over its two
      // phases, so that neither side always runs first.
      double rate[2] = {0, 0}, held[2] = {0, 0}, wall[2] = {0, 0};
      for (int phase = 0; phase < 4; phase++) {
        int on = phase % 2;
        vorn_thread_set_prompt_resume(Val_bool(on));
        vorn::BlockingSection section;
        sleep_seconds(seconds / 10);
        double wall_before = 0, wall_after = 0;
        double held_before = domain_held_ns(&wall_before);
        uint64_t work = crew_total();
        double start = now_seconds();
        sleep_seconds(seconds);
        rate[on] += static_cast<double>(crew_total() - work) / (now_seconds() - start);
        held[on] += domain_held_ns(&wall_after) - held_before;
        wall[on] += wall_after - wall_before;
      }
      vorn_thread_set_prompt_resume(Val_false);
      returners_stop.store(true, std::memory_order_relaxed);
      for (int i = 0; i < n; i++) vorn_thread_join(threads.get(static_cast<size_t>(2 + i)));
      stop_crew(threads, 2);
      std::string suffix = std::to_string(n) + "_" + std::to_string(call_us);
      emit("chain_held_" + suffix, "ours", held[0] / wall[0]);
      emit("chain_held_" + suffix, "ours_prompt", held[1] / wall[1]);
      emit("chain_rate_" + suffix, "ours_prompt", rate[1] / rate[0]);
    }
  }
  vorn_thread_contention_disable(vorn_state->id);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: vorn_bench_driver io_wakeup|fairness|scaling|idle|many|many_raw|reqresp|reqresp_raw|"
                 "starvation|chain [--quick]\n"
                 "       vorn_bench_driver convoy|convoy_raw CPUS [--quick]\n");
    return 2;
  }
  std::string figure = argv[1];
  // The CPU set's name, for the figures that carry it.
  std::string cpus = "4";
  for (int i = 2; i < argc; i++) {
    if (std::strcmp(argv[i], "--quick") == 0)
      quick = true;
    else
      cpus = argv[i];
  }
  try {
    if (figure == "io_wakeup")
      io_wakeup();
    else if (figure == "fairness")
      fairness();
    else if (figure == "scaling")
      scaling();
    else if (figure == "idle")
      idle();
    else if (figure == "many")
      many();
    else if (figure == "many_raw")
      many_raw();
    else if (figure == "convoy")
      convoy(cpus);
    else if (figure == "convoy_raw")
      convoy_raw(cpus);
    else if (figure == "reqresp")
      reqresp();
    else if (figure == "reqresp_raw")
      reqresp_raw();
    else if (figure == "starvation")
      starvation();
    else if (figure == "chain")
      chain();
    else {
      std::fprintf(stderr, "vorn_bench_driver: unknown figure %s\n", figure.c_str());
      return 2;
    }
  } catch (const vorn_exception& e) {
    char* msg = vorn_format_exception(e.exn());
    std::fprintf(stderr, "vorn_bench_driver %s: the runtime raised %s\n", figure.c_str(), msg);
    vorn_stat_free(msg);
    return 1;
  }
  return 0;
}
