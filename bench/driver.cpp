// Whole-program figures of the thread library, one per invocation:
//
//   vorn_bench_driver io_wakeup   [--quick]   wake-up latency of a reader under a compute-bound thread
//   vorn_bench_driver fairness    [--quick]   share of eight compute-bound threads of one domain
//   vorn_bench_driver scaling     [--quick]   D domains computing, and allocating, against one
//   vorn_bench_driver idle        [--quick]   CPU and wake-ups of a process with one parked thread
//   vorn_bench_driver many        [--quick]   thousands of parked threads: creation, memory, collection
//   vorn_bench_driver many_raw    [--quick]   the same parked threads as bare POSIX threads
//
// Each prints JSON objects, one a line, with the keys "figure", "impl" and
// "value" (or "samples"), which scripts/bench gathers from every repetition.
// A figure that is a ratio (scaling) is taken within one run, so that both
// sides of it saw the same machine.
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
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

namespace {

using json = nlohmann::json;
using vorn_bench::start_runtime;

bool quick = false;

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

// A separate process writes the monotonic time into the pipe at random
// intervals of 10 to 30 ms; CLOCK_MONOTONIC is the same clock in both.  It
// starts once it reads a byte from `go`: the reader is waiting by then, so
// that the first sample does not include the reader's own start.
pid_t start_writer(int fd, int go, int samples) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  char c;
  if (read(go, &c, 1) != 1) _exit(1);
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  std::uniform_real_distribution<double> gap(0.010, 0.030);
  for (int i = 0; i < samples; i++) {
    sleep_seconds(gap(rng));
    double t = now_seconds();
    if (write(fd, &t, sizeof t) != static_cast<ssize_t>(sizeof t)) _exit(1);
  }
  _exit(0);
}

void io_wakeup() {
  int samples = quick ? 10 : 50;
  int fds[2], go[2];
  if (pipe(fds) != 0 || pipe(go) != 0) std::abort();
  // Forked before the runtime starts any thread.
  pid_t writer = start_writer(fds[1], go[0], samples);
  close(fds[1]);
  close(go[0]);
  start_runtime();
  static std::vector<double> latency, read_delay;
  static std::atomic<bool> done{false};
  static std::atomic<bool> reading{false};
  static int read_fd;
  read_fd = fds[0];
  latency.reserve(samples);
  read_delay.reserve(samples);
  vorn::Frame<1> reader;
  reader[0] = vorn_thread_new(vorn::closure([](value) {
    for (;;) {
      double written = 0;
      double returned = 0;
      ssize_t n;
      {
        vorn::BlockingSection section;
        reading.store(true, std::memory_order_release);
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
  while (!reading.load(std::memory_order_acquire)) vorn_thread_yield(Val_unit);
  if (write(go[1], "g", 1) != 1) std::abort();
  close(go[1]);
  // The compute-bound thread: it only polls, and yields only when a tick asks.
  uint64_t sink = 0;
  while (!done.load(std::memory_order_acquire)) sink += compute(1000);
  vorn_thread_join(reader[0]);
  waitpid(writer, nullptr, 0);
  emit_samples("io_wakeup", "ours", latency);
  // How much of each sample the kernel took to return from read, the rest
  // being the wait for the domain.
  emit_samples("io_wakeup_read", "ours", read_delay);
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
  double small_gc = collection_seconds();
  t = now_seconds();
  create(small, large);
  double large_time = now_seconds() - t;
  double rss_parked = resident_kib();
  double large_gc = collection_seconds();
  emit("many_create_rate", "ours", large / (small_time + large_time));
  emit("many_rss_per_thread", "ours", (rss_parked - rss_start) / large);
  double per_small = (small_gc - empty_gc) / small * 1e6;
  double per_large = (large_gc - empty_gc) / large * 1e6;
  emit("many_gc_small", "ours", per_small);
  emit("many_gc_large", "ours", per_large);
  emit("many_gc_flatness", "ours", per_large / per_small);
  emit("many_gc_empty_us", "ours", empty_gc * 1e6);
  emit("many_gc_small_us", "ours", small_gc * 1e6);
  emit("many_gc_large_us", "ours", large_gc * 1e6);
  {
    vorn::BlockingSection section;
    release_all();
  }
  for (int i = 0; i < large; i++) vorn_thread_join(threads.get(i));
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
  for (int i = 0; i < large; i++) {
    if (pthread_create(&threads[i], nullptr, raw_park, nullptr) != 0) std::abort();
  }
  wait_parked(large);
  double elapsed = now_seconds() - t;
  double rss_parked = resident_kib();
  emit("many_create_rate", "raw", large / elapsed);
  emit("many_rss_per_thread", "raw", (rss_parked - rss_start) / large);
  release_all();
  for (pthread_t th : threads) pthread_join(th, nullptr);
  double rss_joined = resident_kib();
  emit("many_rss_after_join", "raw", 100.0 * rss_joined / rss_start);
  emit("many_rss_start_kib", "raw", rss_start);
  emit("many_rss_parked_kib", "raw", rss_parked);
  emit("many_rss_joined_kib", "raw", rss_joined);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: vorn_bench_driver io_wakeup|fairness|scaling|idle|many|many_raw [--quick]\n");
    return 2;
  }
  std::string figure = argv[1];
  for (int i = 2; i < argc; i++) quick = quick || std::strcmp(argv[i], "--quick") == 0;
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
