// The runtime's fast paths, each of which the thread library takes at every
// hand-over or tick: an uncontended domain lock take and give-back, a poll
// with nothing pending, the service-thread notifications, and an interrupt
// of a running (not answering) domain.  None takes a global lock.
#include <benchmark/benchmark.h>

#include "vorn/vorn.h"

namespace {

void start() {
  static bool started = false;
  if (started) return;
  started = true;
  vorn_runtime_init(nullptr);
}

void BM_DomainLockTakeRelease(benchmark::State& state) {
  start();
  vorn_release_domain_lock();
  for (auto _ : state) {
    vorn_acquire_domain_lock();
    vorn_release_domain_lock();
  }
  vorn_acquire_domain_lock();
}
BENCHMARK(BM_DomainLockTakeRelease);

void BM_PollNothingPending(benchmark::State& state) {
  start();
  for (auto _ : state) vorn_poll();
}
BENCHMARK(BM_PollNothingPending);

void BM_EnterQuelt(benchmark::State& state) {
  start();
  for (auto _ : state) vorn_bt_enter_quelt();
}
BENCHMARK(BM_EnterQuelt);

// With the poll word clear, leaving the quelt wakes nobody.
void BM_ExitQuelt(benchmark::State& state) {
  start();
  for (auto _ : state) vorn_bt_exit_quelt();
  vorn_bt_enter_quelt();
}
BENCHMARK(BM_ExitQuelt);

void BM_IsInBlockingSection(benchmark::State& state) {
  start();
  for (auto _ : state) benchmark::DoNotOptimize(vorn_bt_is_in_blocking_section());
}
BENCHMARK(BM_IsInBlockingSection);

// The tick thread's request to a domain whose thread runs: a store and a load.
void BM_InterruptRunningDomain(benchmark::State& state) {
  start();
  for (auto _ : state) vorn_interrupt_self();
  vorn_poll();
}
BENCHMARK(BM_InterruptRunningDomain);

// A whole idle period with the default hooks: out of answering mode, lock
// given back, taken again.
void BM_BlockingSectionRoundTrip(benchmark::State& state) {
  start();
  for (auto _ : state) {
    vorn_enter_blocking_section();
    vorn_leave_blocking_section();
  }
}
BENCHMARK(BM_BlockingSectionRoundTrip);

}  // namespace

BENCHMARK_MAIN();
