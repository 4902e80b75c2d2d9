// The tick thread's sleep.
//
// Periods.  A tick thread's periods follow one another end to start: each
// ends at an absolute deadline, its start plus the tick interval, and the
// next starts at that deadline, so the time taken to wake up and to post a
// request does not lengthen the period.  A thread that wakes more than half
// an interval late (a loaded machine, a stopped process) starts the next
// period at the present instead: missed ticks are dropped, not made up by a
// burst of requests, and no two requests come less than half an interval
// apart.
//
// Waking.  The sleep is a wait on `wake` to the deadline, and a stop request
// and a new interval both broadcast it: a tick thread told to stop ends at
// once rather than at the end of its sleep, and a sleeping one measures the
// period in progress against a new interval as soon as it is set (ticking at
// once when that is already over).  A broadcast wakes the tick threads of
// every domain; those with nothing new go back to the same deadline.
//
// `sleep_lock` guards no data, only the wait: a sleeper tests its stop word
// and reads the interval under it before it waits, and a waker broadcasts
// under it after its store, so no wake-up falls between the test and the
// wait.  It is the innermost lock of the library: its holders take no other
// lock and call nothing that waits, so the master-lock holder, which takes it
// to wake the tick thread it is about to join, closes no cycle.
#include "tick_sleep.h"

#include <pthread.h>

#include "st_pthreads.h"
#include "thread_info_internal.h"
#include "vorn/runtime.h"

namespace {

st_timeout half_of(st_timeout t) {
  return st_timeout{t.tv_sec / 2, (t.tv_sec % 2) * (st_nanoseconds_per_second / 2) + t.tv_nsec / 2};
}

pthread_mutex_t sleep_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wake = PTHREAD_COND_INITIALIZER;  // broadcast under sleep_lock

}  // namespace

extern "C" {

void tick_schedule_start(tick_schedule* s) { s->period_start = st_clock_now(); }

void tick_sleep(tick_schedule* s, const atomic_uintnat* stop) {
  st_timeout interval, end, now;
  {
    st_mutex_guard guard(&sleep_lock);
    for (;;) {
      interval = thread_info_tick_interval();
      end = st_timeout_add(s->period_start, interval);
      now = st_clock_now();
      if (!st_timeout_before(now, end) || stop->load(std::memory_order_acquire) != 0) break;
      // Nothing cancels a tick thread, and its result does not matter: the
      // loop looks at the clock again.
      pthread_cond_clockwait(&wake, &sleep_lock, CLOCK_MONOTONIC, &end);
    }
  }
  s->period_start = st_timeout_before(st_timeout_add(end, half_of(interval)), now) ? now : end;
}

void tick_sleep_wake(void) {
  st_mutex_guard guard(&sleep_lock);
  pthread_cond_broadcast(&wake);
}

void tick_sleep_after_fork(void) {
  vorn_mutex_reinit_in_child(&sleep_lock);
  vorn_cond_reinit_in_child(&wake);
}

}  // extern "C"
