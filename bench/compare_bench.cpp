// The library's micro figures side by side with the raw platform doing the
// same work: a hand-over of a domain between two threads by yield and by a
// blocking wake against the bare mutex-and-condition ping-pong, a blocking
// section against an uncontended mutex (and against its own locks and atomic
// operations alone), and creating and joining a thread
// against pthread_create and pthread_join.
//
// Every benchmark is named "<figure>/<ours|raw>".  scripts/bench runs one per
// process (the runtime starts once per process), pinned to one CPU or to
// four, and interleaves the two sides.  Two counters go with each result:
// `ops_per_iter`, the hand-overs (or calls) in one iteration, and
// `csw_per_op`, the context switches of the whole process per operation,
// counted by the kernel (getrusage), so that a hand-over that sleeps once more
// than the raw pattern shows it.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>

#include "bench_support.hpp"

namespace {

using vorn_bench::start_runtime;

long context_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Sets the two counters at the end of a benchmark run that began with
// `csw_before` context switches.
void report(benchmark::State& state, long csw_before, double ops_per_iter) {
  double ops = ops_per_iter * static_cast<double>(state.iterations());
  state.counters["ops_per_iter"] = ops_per_iter;
  state.counters["csw_per_op"] = ops > 0 ? static_cast<double>(context_switches() - csw_before) / ops : 0;
}

// --- the raw ping-pong: two threads hand a turn over -------------------------

// Two threads take turns: each sets the turn to the other, signals and waits
// for the turn to come back.  `enter`/`leave` wrap the wait; for the raw
// pattern they do nothing, for the library's blocking wake they are the
// runtime's blocking section, so that the signal is sent while the domain is
// held and the wait happens outside it.
struct ping_pong {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t turn_changed = PTHREAD_COND_INITIALIZER;
  int turn = 0;       // under `lock`
  bool stop = false;  // under `lock`
};

ping_pong pp;

// Waits until the turn is `me`'s; returns false once the ping-pong stops.
template <bool InDomain>
bool wait_turn(int me) {
  if constexpr (InDomain) vorn_enter_blocking_section();
  pthread_mutex_lock(&pp.lock);
  while (pp.turn != me && !pp.stop) pthread_cond_wait(&pp.turn_changed, &pp.lock);
  bool stop = pp.stop;
  pthread_mutex_unlock(&pp.lock);
  if constexpr (InDomain) vorn_leave_blocking_section();
  return !stop;
}

template <bool InDomain>
bool pass_turn(int me) {
  pthread_mutex_lock(&pp.lock);
  pp.turn = 1 - me;
  pthread_cond_signal(&pp.turn_changed);
  pthread_mutex_unlock(&pp.lock);
  return wait_turn<InDomain>(me);
}

// The second player: waits for its first turn, then passes the turn back
// until the ping-pong stops.
template <bool InDomain>
void play_partner() {
  if (!wait_turn<InDomain>(1)) return;
  while (pass_turn<InDomain>(1)) {
  }
}

void stop_ping_pong() {
  pthread_mutex_lock(&pp.lock);
  pp.stop = true;
  pthread_cond_broadcast(&pp.turn_changed);
  pthread_mutex_unlock(&pp.lock);
}

void reset_ping_pong() {
  pthread_mutex_lock(&pp.lock);
  pp.turn = 0;
  pp.stop = false;
  pthread_mutex_unlock(&pp.lock);
}

void* raw_partner(void*) {
  play_partner<false>();
  return nullptr;
}

// One iteration is a round trip: two hand-overs.
void raw_handover(benchmark::State& state) {
  reset_ping_pong();
  pthread_t partner;
  pthread_create(&partner, nullptr, raw_partner, nullptr);
  long csw = context_switches();
  for (auto _ : state) pass_turn<false>(0);
  report(state, csw, 2);
  stop_ping_pong();
  pthread_join(partner, nullptr);
}

// --- the library's hand-overs ---------------------------------------------------

// Two threads of one domain that only yield to each other: one iteration is
// two hand-overs, each a wake-up of the other OS thread.
void ours_yield_handover(benchmark::State& state) {
  start_runtime();
  vorn::Frame<1> partner;
  partner[0] = vorn_bench::start_yield_partner();
  long csw = context_switches();
  for (auto _ : state) vorn_thread_yield(Val_unit);
  report(state, csw, 2);
  vorn_bench::stop_yield_partner(partner[0]);
  vorn_thread_cleanup(Val_unit);
}

// The condition-variable pattern between two threads of one domain: each
// signals while it holds the domain, then waits inside a blocking section.
void ours_wake_handover(benchmark::State& state) {
  start_runtime();
  reset_ping_pong();
  vorn::Frame<1> partner;
  partner[0] = vorn_thread_new(vorn::closure([](value) {
    play_partner<true>();
    return Val_unit;
  }));
  // Let the partner start and park in its wait, so the first signal finds it.
  vorn_bench::await_master_lock_waiter();
  vorn_thread_yield(Val_unit);
  long csw = context_switches();
  for (auto _ : state) pass_turn<true>(0);
  report(state, csw, 2);
  stop_ping_pong();
  vorn_thread_join(partner[0]);
  vorn_thread_cleanup(Val_unit);
}

// --- blocking section against a mutex ---------------------------------------------

void ours_blocking_section(benchmark::State& state) {
  start_runtime();
  long csw = context_switches();
  for (auto _ : state) {
    vorn_enter_blocking_section();
    vorn_leave_blocking_section();
  }
  report(state, csw, 1);
}

void raw_mutex(benchmark::State& state) {
  static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  long csw = context_switches();
  for (auto _ : state) {
    pthread_mutex_lock(&lock);
    benchmark::ClobberMemory();
    pthread_mutex_unlock(&lock);
  }
  report(state, csw, 1);
}

// The atomic operations of a blocking section's enter and leave with nobody
// else in the domain, in their order and on words of the same kinds, without
// the calls and the saving around them: what the hand-over protocol costs on
// its own.  Going idle: the domain lock given back in answering mode (one
// exchange, and the poll word looked at after it), then the master lock's
// word freed (one compare-and-swap); coming back: the master lock's word
// taken, then the domain lock (one compare-and-swap each).
void floor_blocking_section(benchmark::State& state) {
  static std::atomic<uint32_t> busy{1};
  static std::atomic<int> domain_lock{1}, poll_word{0};
  long csw = context_switches();
  for (auto _ : state) {
    if (domain_lock.exchange(4, std::memory_order_seq_cst) == 2) benchmark::DoNotOptimize(busy);  // release
    if (poll_word.load(std::memory_order_seq_cst) != 0) benchmark::DoNotOptimize(busy);
    uint32_t held = 1;
    busy.compare_exchange_strong(held, 0, std::memory_order_release, std::memory_order_relaxed);
    benchmark::ClobberMemory();
    uint32_t free = 0;  // acquire
    busy.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
    int idle = 4;
    domain_lock.compare_exchange_strong(idle, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  report(state, csw, 1);
}

// --- create and join -------------------------------------------------------------

void ours_create_join(benchmark::State& state) {
  start_runtime();
  vorn::Frame<2> frame;
  frame[0] = vorn::closure([](value) { return Val_unit; });
  long csw = context_switches();
  for (auto _ : state) {
    frame[1] = vorn_thread_new(frame[0]);
    vorn_thread_join(frame[1]);
  }
  report(state, csw, 1);
  vorn_thread_cleanup(Val_unit);
}

void* empty_start(void*) { return nullptr; }

void raw_create_join(benchmark::State& state) {
  long csw = context_switches();
  for (auto _ : state) {
    pthread_t thr;
    if (pthread_create(&thr, nullptr, empty_start, nullptr) != 0) {
      state.SkipWithError("pthread_create failed");
      break;
    }
    pthread_join(thr, nullptr);
  }
  report(state, csw, 1);
}

// Real time throughout: the benchmark thread sleeps while the other side runs.
const int registered = [] {
  benchmark::RegisterBenchmark("handover_yield/ours", ours_yield_handover)->UseRealTime();
  benchmark::RegisterBenchmark("handover_yield/raw", raw_handover)->UseRealTime();
  benchmark::RegisterBenchmark("handover_wake/ours", ours_wake_handover)->UseRealTime();
  benchmark::RegisterBenchmark("handover_wake/raw", raw_handover)->UseRealTime();
  benchmark::RegisterBenchmark("blocking_section/ours", ours_blocking_section)->UseRealTime();
  benchmark::RegisterBenchmark("blocking_section/raw", raw_mutex)->UseRealTime();
  benchmark::RegisterBenchmark("blocking_section_floor/ours", floor_blocking_section)->UseRealTime();
  benchmark::RegisterBenchmark("create_join/ours", ours_create_join)->UseRealTime();
  benchmark::RegisterBenchmark("create_join/raw", raw_create_join)->UseRealTime();
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
