// The thread library's hot paths: what a tick costs a running thread when
// nobody waits for the master lock (the yield and the interrupt hook), an
// uncontended blocking section through the library's hooks, a hand-over of
// the domain between two threads, and a root scan of a domain with a hundred
// thread records.
//
// The benchmark thread is domain 0's main thread: it holds the master lock
// throughout, except inside the blocking sections and hand-overs measured.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "bench_support.hpp"

namespace {

using vorn_bench::master_lock;
using vorn_bench::start_runtime;

// A tick's yield with nobody waiting: one load of the waiter count, no lock.
void BM_ThreadYieldNoWaiter(benchmark::State& state) {
  start_runtime();
  for (auto _ : state) thread_yield();
}
BENCHMARK(BM_ThreadYieldNoWaiter);

// The interrupt hook when the interrupt was not a tick: the service-thread
// test and a failing compare-and-swap.
void BM_InterruptHookNoRequest(benchmark::State& state) {
  start_runtime();
  vorn_state->requested_external_interrupt.store(0, std::memory_order_relaxed);
  for (auto _ : state) vorn_thread_interrupt_hook();
}
BENCHMARK(BM_InterruptHookNoRequest);

// A tick consumed with nobody waiting: the tick thread's store of the
// request (included), the compare-and-swap that takes it, and the yield that
// finds no waiter.
void BM_InterruptHookRequestNoWaiter(benchmark::State& state) {
  start_runtime();
  for (auto _ : state) {
    vorn_state->requested_external_interrupt.store(1, std::memory_order_release);
    vorn_thread_interrupt_hook();
  }
}
BENCHMARK(BM_InterruptHookRequestNoWaiter);

// Leaving the domain and coming back with nobody else in it, as the runtime
// does around a blocking call: pending actions checked, context saved, master
// lock and domain lock released (the domain goes idle, so the service thread
// is told), then both taken back and the context restored.
void BM_BlockingSectionRoundTrip(benchmark::State& state) {
  start_runtime();
  for (auto _ : state) {
    vorn_enter_blocking_section();
    vorn_leave_blocking_section();
  }
}
BENCHMARK(BM_BlockingSectionRoundTrip);

// Two threads of one domain that do nothing but yield to each other: each
// yield of the benchmark thread is two hand-overs (to the partner and back),
// each a condition-variable wake-up of the other OS thread.  Real time, since
// the benchmark thread sleeps while the partner runs.
void BM_YieldHandOver(benchmark::State& state) {
  start_runtime();
  vorn::Frame<1> partner;
  partner[0] = vorn_bench::start_yield_partner();
  for (auto _ : state) vorn_thread_yield(Val_unit);
  state.counters["per_handover"] = benchmark::Counter(
      static_cast<double>(2 * state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  vorn_bench::stop_yield_partner(partner[0]);
  vorn_thread_cleanup(Val_unit);
}
BENCHMARK(BM_YieldHandOver)->UseRealTime();

void count_root(void* data, value, volatile value*) { ++*static_cast<uintnat*>(data); }

// One collection's visit of a domain with 100 records: the running thread
// and 99 that wait, each with a descriptor.  Their stacks are empty, so the
// time is the library's walk of the ring and its calls into the runtime, not
// the runtime's scan of stack slots.
void BM_ScanRootsRingOf100(benchmark::State& state) {
  start_runtime();
  constexpr int kRecords = 100;
  std::vector<vorn_thread_t> waiting;
  for (int i = 1; i < kRecords; i++) {
    vorn_thread_t th = thread_alloc_and_add();
    if (th == nullptr) {
      state.SkipWithError("no memory for a thread record");
      break;
    }
    waiting.push_back(th);
    // In the ring already, so the collector updates the field if the
    // allocation collects.
    th->descr = vorn_thread_new_descriptor(Val_unit);
  }
  uintnat roots = 0;
  for (auto _ : state) {
    vorn_thread_scan_roots(count_root, static_cast<scanning_action_flags>(0), &roots, vorn_state);
  }
  benchmark::DoNotOptimize(roots);
  state.counters["per_record"] =
      benchmark::Counter(static_cast<double>(kRecords * state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  for (vorn_thread_t th : waiting) vorn_thread_remove_and_free(th);
}
BENCHMARK(BM_ScanRootsRingOf100);

}  // namespace

BENCHMARK_MAIN();
