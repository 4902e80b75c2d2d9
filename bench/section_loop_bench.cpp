// A loop of blocking sections that never polls between them (enter, nothing,
// leave), as C code makes several blocking calls inside one call from host
// code, in the four states a process goes through: before any other thread
// was made, after one thread was made, ran and was joined (the domain has a
// tick thread from then on), after 20,000 threads came and went, and after a
// collection on top of that.  Beside each round trip, what the domain's
// service thread did meanwhile: its CPU time over the loop thread's, and its
// context switches per thousand round trips, read from the kernel's figures
// for its task.  In the first state and the last, also a collection that
// another domain starts while this one sits in a blocking section, which
// its service thread answers.  scripts/bench-section-loop runs it five times
// on one CPU and on four and prints the medians and the ratios to the first
// state.
//
// The states follow one another in one process, in registration order: a
// thread once made cannot be unmade.  Each benchmark runs for at least half
// a second, ten ticks of the default interval, so that every tick's request
// falls into the loop.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <atomic>
#include <fstream>
#include <string>

#include "bench_support.hpp"

namespace {

// The kernel id of this process's thread named `name`, or 0.
pid_t task_named(const std::string& name) {
  pid_t found = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): a stream of its own
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = std::stoi(entry->d_name);
  }
  closedir(dir);
  return found;
}

// What the kernel says of one task: CPU time (schedstat's first field, in
// nanoseconds) and context switches, voluntary and not.
struct task_figures {
  double cpu_ns;
  double switches;
};

task_figures figures_of(pid_t tid) {
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  task_figures f{0, 0};
  std::ifstream schedstat(dir + "/schedstat");
  schedstat >> f.cpu_ns;
  std::ifstream status(dir + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      f.switches += std::stod(line.substr(line.find(':') + 1));
  }
  return f;
}

void end_threads(long count) {
  for (long i = 0; i < count; i++) {
    vorn::Frame<1> t;
    t[0] = vorn_thread_new(vorn::closure([](value) { return Val_unit; }));
    vorn_thread_join(t[0]);
  }
}

// The state the process is in: threads ended so far, and whether a
// collection came after them.  Only moves forward.
long ended_so_far = 0;
bool collected = false;

void reach_state(long ended, bool collect) {
  if (ended > ended_so_far) {
    end_threads(ended - ended_so_far);
    ended_so_far = ended;
  }
  if (collect && !collected) {
    vorn_gc_collect();
    collected = true;
  }
}

// Arguments: the threads that came and went before the loop, and whether a
// collection followed them.
void BM_NonPollingSections(benchmark::State& state) {
  vorn_bench::start_runtime();
  reach_state(state.range(0), state.range(1) != 0);
  const pid_t service = task_named("vorn-svc-0");
  const pid_t self = gettid();
  const task_figures service_before = figures_of(service), self_before = figures_of(self);
  for (auto _ : state) {
    vorn_enter_blocking_section();
    vorn_leave_blocking_section();
  }
  const task_figures service_after = figures_of(service), self_after = figures_of(self);
  const double loop_cpu = self_after.cpu_ns - self_before.cpu_ns;
  state.counters["service_cpu_share"] = loop_cpu > 0 ? (service_after.cpu_ns - service_before.cpu_ns) / loop_cpu : 0;
  state.counters["service_switches_per_1000"] =
      1000.0 * (service_after.switches - service_before.switches) / static_cast<double>(state.iterations());
}

// A collection that another domain starts while this one sits in a blocking
// section, answered for it by its service thread: per collection, from the
// benchmark thread's request to the collector's answer (the heap holds
// almost nothing, so the collection is mostly the stop-the-world and the
// poisoning of the space it leaves).  Both sides wait in the kernel, never
// spin: on one CPU a spinning waiter would keep the CPU from the others.
std::atomic<long> collections_asked{0}, collections_done{0};
std::atomic<bool> collector_stop{false};

void BM_CollectionByAnotherDomainWhileIdle(benchmark::State& state) {
  vorn_bench::start_runtime();
  reach_state(state.range(0), state.range(1) != 0);
  collector_stop.store(false);
  collections_asked.store(0);
  collections_done.store(0);
  vorn_domain_handle* collector = vorn_domain_spawn(vorn::closure([](value) {
    long done = 0;
    for (;;) {
      {
        vorn::BlockingSection waiting;
        while (collections_asked.load(std::memory_order_acquire) == done &&
               !collector_stop.load(std::memory_order_acquire))
          collections_asked.wait(done, std::memory_order_acquire);
      }
      if (collector_stop.load(std::memory_order_acquire)) break;
      vorn_gc_collect();
      collections_done.store(++done, std::memory_order_release);
      collections_done.notify_one();
    }
    return Val_unit;
  }));
  {
    vorn::BlockingSection idle;
    long asked = 0;
    for (auto _ : state) {
      collections_asked.store(++asked, std::memory_order_release);
      collections_asked.notify_one();
      for (long done; (done = collections_done.load(std::memory_order_acquire)) != asked;)
        collections_done.wait(done, std::memory_order_acquire);
    }
    collector_stop.store(true, std::memory_order_release);
    collections_asked.fetch_add(1, std::memory_order_release);
    collections_asked.notify_one();
  }
  vorn_domain_join(collector);
}

// In this order: each state is reached from the one before.
BENCHMARK(BM_NonPollingSections)->ArgNames({"ended", "collected"})->Args({0, 0})->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_CollectionByAnotherDomainWhileIdle)->ArgNames({"ended", "collected"})->Args({0, 0})->UseRealTime();
BENCHMARK(BM_NonPollingSections)
    ->ArgNames({"ended", "collected"})
    ->Args({1, 0})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->MinTime(0.5)
    ->UseRealTime();
BENCHMARK(BM_CollectionByAnotherDomainWhileIdle)->ArgNames({"ended", "collected"})->Args({20000, 1})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
