// Test support that looks into the thread library: records, rings, status
// events and master locks.  Only for executables linked with the library's
// static form.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <utility>
#include <vector>

#include "threads.h"
#include "vorn/host.hpp"

namespace vorn_test {

// Starts a thread of the calling domain that runs the closure `body`; its descriptor.
inline value start_thread(std::function<value(value)> body) {
  vorn::Frame<1> clos;
  clos[0] = vorn::closure(std::move(body));
  return vorn_thread_new(clos[0]);
}

// Starts a thread of the calling domain that runs `body`; its descriptor.
inline value spawn(std::function<void()> body) {
  return vorn_thread_new(vorn::closure([body](value) {
    body();
    return Val_unit;
  }));
}

// The calling thread's record.
inline vorn_thread_t own_record() { return static_cast<vorn_thread_t>(st_tls_get(vorn_thread_key)); }

// The calling thread's id.
inline intnat own_id() { return Long_val(vorn_thread_id(vorn_thread_self(Val_unit))); }

// The ring of `domain` from its active thread, checking the back links.
inline std::vector<vorn_thread_t> ring(int domain) {
  std::vector<vorn_thread_t> records;
  vorn_thread_t active = thread_table[domain].active_thread;
  if (active == nullptr) return records;
  vorn_thread_t th = active;
  do {
    records.push_back(th);
    EXPECT_EQ(th->next->prev, th);
    th = th->next;
  } while (th != active && records.size() < 1000);
  return records;
}

// The status event of the thread descriptor `descr`.
inline st_event status_event(value descr) {
  return *static_cast<st_event*>(Data_custom_val(Field(descr, 2)));
}

// Whether the status event of the thread descriptor `descr` is triggered.
inline bool status_triggered(value descr) {
  st_event event = status_event(descr);
  pthread_mutex_lock(&event->lock);
  bool triggered = event->status;
  pthread_mutex_unlock(&event->lock);
  return triggered;
}

// A master lock's state, read under its mutex.
struct masterlock_view {
  bool busy;
  uintnat waiters;
};

// The state of the master lock of `domain`.
inline masterlock_view masterlock_of(int domain) {
  st_masterlock& m = thread_table[domain].thread_lock;
  m.lock.lock();
  masterlock_view view{st_masterlock_held(&m), m.waiters.load()};
  m.lock.unlock();
  return view;
}

// Whether a thread of `domain` holds its master lock.
inline bool masterlock_busy(int domain) { return masterlock_of(domain).busy; }

}  // namespace vorn_test
