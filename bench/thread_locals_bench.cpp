// What a thread-local host value costs beside a plain C++ thread_local
// variable: vorn::thread::local_get and local_set from domain 0's main
// thread, with 1 or 1000 keys in use (the key read is the last one made, at
// the far end of the thread's block) and with 1 or 1000 threads alive, each
// holding a value for every key and parked outside the domain.
//
// The module is loaded as a program loads it.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "vorn/host.hpp"
#include "vorn/thread.h"

namespace {

thread_local value plain_value = Val_unit;

void start_runtime() {
  static bool started = false;
  if (started) return;
  started = true;
  vorn_runtime_init(nullptr);
  vorn::thread::load(VORN_THREADS_LIBRARY);
}

// `keys` keys, each with a value in the calling thread, and `threads` - 1
// other threads that set every key and wait outside the domain until the
// object goes.
class locals_in_use {
 public:
  locals_in_use(int keys, int threads) {
    for (int k = 0; k < keys; k++)
      keys_.push_back(std::make_unique<vorn::GlobalRoot>(vorn::thread::local_new()));
    set_all();
    descrs_.resize(static_cast<size_t>(threads > 1 ? threads - 1 : 0));
    for (auto& descr : descrs_) {
      descr = std::make_unique<vorn::GlobalRoot>(vorn::thread::create(vorn::closure([this](value) {
        set_all();
        vorn::BlockingSection outside;
        std::unique_lock<std::mutex> lock(mutex_);
        parked_++;
        changed_.notify_all();
        changed_.wait(lock, [this] { return stop_; });
        return Val_unit;
      })));
    }
    vorn::BlockingSection outside;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return parked_ == descrs_.size(); });
  }
  locals_in_use(const locals_in_use&) = delete;
  locals_in_use& operator=(const locals_in_use&) = delete;
  ~locals_in_use() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& descr : descrs_) vorn::thread::join(descr->get());
  }
  value last_key() const { return keys_.back()->get(); }

 private:
  void set_all() {
    for (auto& key : keys_) vorn::thread::local_set(key->get(), Val_long(7));
  }
  std::vector<std::unique_ptr<vorn::GlobalRoot>> keys_;
  std::vector<std::unique_ptr<vorn::GlobalRoot>> descrs_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t parked_ = 0;  // under mutex_
  bool stop_ = false;  // under mutex_
};

void BM_PlainThreadLocalGet(benchmark::State& state) {
  for (auto _ : state) {
    value v = plain_value;
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_PlainThreadLocalGet);

void BM_PlainThreadLocalSet(benchmark::State& state) {
  value v = Val_long(7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    plain_value = v;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainThreadLocalSet);

void BM_LocalGet(benchmark::State& state) {
  start_runtime();
  locals_in_use locals(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  value key = locals.last_key();  // nothing below allocates
  for (auto _ : state) benchmark::DoNotOptimize(vorn::thread::local_get(key));
}
BENCHMARK(BM_LocalGet)->ArgNames({"keys", "threads"})->ArgsProduct({{1, 1000}, {1, 1000}});

void BM_LocalSet(benchmark::State& state) {
  start_runtime();
  locals_in_use locals(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  value key = locals.last_key();
  value v = Val_long(8);
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    vorn::thread::local_set(key, v);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LocalSet)->ArgNames({"keys", "threads"})->ArgsProduct({{1, 1000}, {1, 1000}});

}  // namespace

BENCHMARK_MAIN();
