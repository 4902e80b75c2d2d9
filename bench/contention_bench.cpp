// What the contention figures cost: an uncontended blocking section's round
// trip (three events for the accumulator: suspended, ready, resumed) with the
// figures off and on, after 0 and after 20,000 threads of the domain have
// come and gone; off with the three readings of the figures' clock that on
// needs at the least, and off with three CLOCK_MONOTONIC reads, what the
// figures' readings cost when their clock is CLOCK_MONOTONIC; and the
// accumulator's memory per ended thread.
// scripts/bench-contention runs it several times and prints the ratios.
//
// The benchmark thread is domain 0's main thread.  The ended threads are
// made and joined one at a time before the timing, outside it.  One thread
// is made and joined before anything is timed: a process whose domain has
// had a second thread pays more for a round trip, figures or not, and each
// pair (off, on) must be timed in the same state.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "bench_support.hpp"
#include "st_clock.h"
#include "vorn/thread_events.h"

namespace {

constexpr long kEnded = 20000;

void end_threads(long count) {
  for (long i = 0; i < count; i++) {
    vorn::Frame<1> t;
    t[0] = vorn_thread_new(vorn::closure([](value) { return Val_unit; }));
    vorn_thread_join(t[0]);
  }
}

void start() {
  static bool started = false;
  if (started) return;
  started = true;
  vorn_bench::start_runtime();
  end_threads(1);
}

// The ended-thread count the figures were switched on for; -1 while off.
// A benchmark function runs several times: the figures are made once.
long figures_for = -1;

void set_figures(long ended, bool on) {
  if (!on) {
    vorn_thread_contention_disable(0);
    figures_for = -1;
    return;
  }
  if (figures_for == ended) return;
  vorn_thread_contention_disable(0);
  vorn_thread_contention_enable(0);
  end_threads(ended);
  figures_for = ended;
}

// Arguments: the threads ended since the figures were switched on, and
// whether they are on (off: the baseline of the same state).
void BM_BlockingSectionRoundTripFigures(benchmark::State& state) {
  start();
  const long ended = state.range(0);
  const bool on = state.range(1) != 0;
  set_figures(ended, on);
  for (auto _ : state) {
    vorn_enter_blocking_section();
    vorn_leave_blocking_section();
  }
}
// In this order: each count's figures are made when first switched on, and
// switched off after.
BENCHMARK(BM_BlockingSectionRoundTripFigures)
    ->ArgNames({"ended", "figures"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({kEnded, 1})
    ->Args({kEnded, 0});

// The off round trip with the three readings of the figures' clock that they
// cannot do without, as the events take them (the one after the lock is
// taken ordered): what on costs at the least.
void BM_BlockingSectionRoundTripTickReads(benchmark::State& state) {
  start();
  set_figures(0, false);
  st_ticks_start();  // as the first switch-on chose it
  for (auto _ : state) {
    benchmark::DoNotOptimize(st_ticks());
    vorn_enter_blocking_section();
    benchmark::DoNotOptimize(st_ticks());
    vorn_leave_blocking_section();
    benchmark::DoNotOptimize(st_ticks_ordered());
  }
  state.SetLabel(st_ticks_on_tsc.load() ? "tsc" : "monotonic");
}
BENCHMARK(BM_BlockingSectionRoundTripTickReads);

// The same with three CLOCK_MONOTONIC reads, the hooks' clock: the least that
// on costs with the figures on CLOCK_MONOTONIC.
void BM_BlockingSectionRoundTripClockReads(benchmark::State& state) {
  start();
  set_figures(0, false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn_thread_event_clock());
    vorn_enter_blocking_section();
    benchmark::DoNotOptimize(vorn_thread_event_clock());
    vorn_leave_blocking_section();
    benchmark::DoNotOptimize(vorn_thread_event_clock());
  }
}
BENCHMARK(BM_BlockingSectionRoundTripClockReads);

size_t heap_in_use() { return mallinfo2().uordblks; }

// The accumulator's memory after 20,000 threads ended: what switching the
// figures off gives back, per ended thread (the last 4096 are kept in full).
void BM_FiguresMemoryPerEndedThread(benchmark::State& state) {
  start();
  set_figures(kEnded, true);
  size_t held = heap_in_use();
  set_figures(kEnded, false);
  size_t freed = held - heap_in_use();
  for (auto _ : state) benchmark::DoNotOptimize(freed);
  state.counters["bytes_per_ended_thread"] = static_cast<double>(freed) / static_cast<double>(kEnded);
}
BENCHMARK(BM_FiguresMemoryPerEndedThread)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
