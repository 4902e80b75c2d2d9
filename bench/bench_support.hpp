// What the thread library's benchmark programs share: starting the runtime
// with the library in domain 0, and the partner of a hand-over by yield.
#pragma once

#include <atomic>

#include "threads.h"
#include "vorn/host.hpp"

namespace vorn_bench {

// Starts the runtime and the thread library once per process; the calling
// thread becomes domain 0's main thread, holding its master lock.
inline void start_runtime() {
  static bool started = false;
  if (started) return;
  started = true;
  vorn_runtime_init(nullptr);
  vorn_thread_initialize(Val_unit);
}

inline st_masterlock& master_lock() { return thread_table[vorn_state->id].thread_lock; }

// Spins until a thread of the caller's domain waits for its master lock, so
// that the caller's next yield finds somebody to hand over to.
inline void await_master_lock_waiter() {
  while (st_masterlock_waiters(&master_lock()) == 0) {
  }
}

// Set to end the thread that start_yield_partner made.
inline std::atomic<bool> yield_partner_stop{false};

// A thread of the caller's domain that does nothing but yield until
// stop_yield_partner; returns its descriptor once it waits for the master
// lock, so that the caller's first yield already hands over.
inline value start_yield_partner() {
  yield_partner_stop.store(false, std::memory_order_relaxed);
  value partner = vorn_thread_new(vorn::closure([](value) {
    while (!yield_partner_stop.load(std::memory_order_acquire)) vorn_thread_yield(Val_unit);
    return Val_unit;
  }));
  await_master_lock_waiter();
  return partner;
}

// Ends the thread that start_yield_partner made and joins it.
inline void stop_yield_partner(value partner) {
  yield_partner_stop.store(true, std::memory_order_release);
  vorn_thread_join(partner);
}

}  // namespace vorn_bench
