// What the thread-information primitives cost the caller: liveness, a timed
// join of a thread that has ended, the list of a domain of a hundred threads,
// and the kernel id of the thread at the far end of that ring; and the period
// that the tick keeps at a short interval.
//
// The benchmark thread is domain 0's main thread; the other records are
// linked into its ring without OS threads behind them, each with a
// descriptor, as the root-scanning benchmark does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench_support.hpp"
#include "thread_info_internal.h"
#include "vorn/thread_info.h"

namespace {

using vorn_bench::start_runtime;

// A ring of `records` records, the benchmark thread's included; their
// descriptors are roots through the records.
class ring_of {
 public:
  explicit ring_of(int records) {
    for (int i = 1; i < records; i++) {
      vorn_thread_t th = thread_alloc_and_add();
      if (th == nullptr) return;
      added_.push_back(th);
      th->descr = vorn_thread_new_descriptor(Val_unit);
      thread_info_started(th);
    }
  }
  ring_of(const ring_of&) = delete;
  ring_of& operator=(const ring_of&) = delete;
  ~ring_of() {
    for (vorn_thread_t th : added_) vorn_thread_remove_and_free(th);
  }
  bool complete(int records) const { return static_cast<int>(added_.size()) == records - 1; }
  // The record linked first: the last one of the ring from the caller.
  vorn_thread_t farthest() const { return added_.front(); }

 private:
  std::vector<vorn_thread_t> added_;
};

void BM_IsAlive(benchmark::State& state) {
  start_runtime();
  value self = vorn_thread_self(Val_unit);
  for (auto _ : state) benchmark::DoNotOptimize(vorn_thread_is_alive(self));
}
BENCHMARK(BM_IsAlive);

// A thread that has ended: the checks and one look at the triggered status,
// keeping the domain.
void BM_JoinTimeoutEnded(benchmark::State& state) {
  start_runtime();
  vorn::Frame<2> f;
  f[0] = vorn_thread_new(vorn::closure([](value) { return Val_unit; }));
  vorn_thread_join(f[0]);
  f[1] = vorn_copy_double(1.0);
  for (auto _ : state) benchmark::DoNotOptimize(vorn_thread_join_timeout(f[0], f[1]));
  vorn_thread_cleanup(Val_unit);
}
BENCHMARK(BM_JoinTimeoutEnded);

constexpr int kRing = 100;

// One list of 100 descriptors: 100 cells allocated, with the collections
// they cause.
void BM_ListOf100(benchmark::State& state) {
  start_runtime();
  ring_of ring(kRing);
  if (!ring.complete(kRing)) state.SkipWithError("no memory for a thread record");
  for (auto _ : state) benchmark::DoNotOptimize(vorn_thread_list(Val_unit));
  state.counters["per_thread"] =
      benchmark::Counter(static_cast<double>(kRing * state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListOf100);

// The kernel id of the last record of a ring of 100: the whole walk.
void BM_NativeIdFarEndOf100(benchmark::State& state) {
  start_runtime();
  ring_of ring(kRing);
  if (!ring.complete(kRing)) state.SkipWithError("no memory for a thread record");
  vorn::Frame<1> descr;
  descr[0] = ring.farthest()->descr;
  for (auto _ : state) benchmark::DoNotOptimize(vorn_thread_native_id(descr[0]));
}
BENCHMARK(BM_NativeIdFarEndOf100);

// The tick's requests a second at an interval of range(0) microseconds over
// one second, and their ratio to the ideal of one each interval.  The
// benchmark thread holds the domain and takes each request as the interrupt
// hook does, by compare-and-swap, with nobody to yield to.
void BM_TickPeriod(benchmark::State& state) {
  using std::chrono::steady_clock;
  start_runtime();
  intnat us = state.range(0);
  vorn_thread_set_tick_interval(Val_long(us));
  if (create_tick_thread() != 0) state.SkipWithError("no tick thread");
  double requests = 0, seconds = 0;
  for (auto _ : state) {
    auto start = steady_clock::now();
    auto end = start + std::chrono::seconds(1);
    long taken = 0;
    steady_clock::time_point now;
    while ((now = steady_clock::now()) < end) {
      uintnat one = 1;
      if (vorn_state->requested_external_interrupt.compare_exchange_strong(one, 0)) taken++;
    }
    double elapsed = std::chrono::duration<double>(now - start).count();
    state.SetIterationTime(elapsed);
    requests += static_cast<double>(taken);
    seconds += elapsed;
  }
  vorn_thread_cleanup(Val_unit);
  vorn_thread_set_tick_interval(Val_long(VORN_TICK_INTERVAL_DEFAULT_US));
  state.counters["requests_per_s"] = requests / seconds;
  state.counters["of_ideal"] = requests / seconds * static_cast<double>(us) * 1e-6;
}
BENCHMARK(BM_TickPeriod)->Arg(1000)->Arg(5000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
