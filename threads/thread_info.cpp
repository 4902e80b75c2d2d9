// Thread information for the host's thread module: a join with a time limit,
// liveness, the list of a domain's threads, the kernel's thread ids, and the
// tick interval.
//
// What is read where.  Liveness and the timed join look only at the thread's
// status event, under the event's own mutex, so they work on the descriptor
// of a thread of any domain.  The list and the kernel id walk the calling
// domain's ring, which only the holder of that domain's master lock may do:
// the caller, since it runs host code.
//
// A record's `native_id` is written once by its own thread, with a release
// store, and read with acquire loads by the lock holder.  A created thread
// writes it before it waits for the master lock, so a lock holder that waits
// to learn the id of a thread that has not run yet waits for nothing it holds.
//
// The tick interval is one process-wide word of microseconds, read by every
// tick thread under its sleep's mutex before each wait, and a new value wakes
// them (tick_sleep); it orders nothing else, so relaxed accesses do.
#include "vorn/thread_info.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "st_clock.h"
#include "thread_info_internal.h"
#include "tick_sleep.h"
#include "vorn/host.hpp"

namespace {

std::atomic<intnat> tick_interval_us{VORN_TICK_INTERVAL_DEFAULT_US};

constexpr const char* tick_interval_variable = "VORN_TICK_INTERVAL_US";

// Longer waits are the same as this one in practice, and the deadline stays
// far inside time_t.
constexpr double longest_wait_seconds = 1e9;

vorn_thread_table& current_entry() { return thread_table[vorn_state->id]; }

[[noreturn]] void invalid_argument(const std::string& text) { vorn_invalid_argument(text.c_str()); }

// The table exists only once the library is initialized.
void check_initialized(const char* primitive) {
  if (!threads_initialized.load(std::memory_order_acquire))
    vorn_failwith((std::string(primitive) + ": the thread library is not initialized").c_str());
}

bool ended(value descr, const char* operation) {
  bool triggered = false;
  vorn_check_error(st_event_is_triggered(threadstatus_event(Field(descr, 2)), &triggered), operation);
  return triggered;
}

// The seconds of a timed join: a tagged integer or a boxed float.
double timeout_seconds(value v) {
  double seconds;
  if (Is_long(v))
    seconds = static_cast<double>(Long_val(v));
  else if (Is_double(v))
    seconds = Double_val(v);
  else
    invalid_argument("vorn_thread_join_timeout: the timeout is not a number of seconds");
  if (!std::isfinite(seconds) || seconds < 0) {
    char text[160];
    (void)snprintf(text, sizeof text,
                   "vorn_thread_join_timeout: a timeout of %g seconds is invalid; it must be finite and not "
                   "negative",
                   seconds);
    invalid_argument(text);
  }
  return seconds;
}

st_timeout deadline_after(double seconds) {
  seconds = std::min(seconds, longest_wait_seconds);
  double whole = std::floor(seconds);
  // The fraction may round to a whole second (0.9999999999), which the sum
  // carries like any other.
  st_timeout wait{static_cast<time_t>(whole), std::lround((seconds - whole) * 1e9)};
  return st_timeout_add(st_clock_now(), wait);
}

// The record of `descr` in the calling domain's ring, or null.
vorn_thread_t record_in_ring(value descr) {
  vorn_thread_t first = current_entry().active_thread;
  if (first == nullptr) return nullptr;
  vorn_thread_t th = first;
  do {
    if (th->descr == descr) return th;
    th = th->next;
  } while (th != first);
  return nullptr;
}

bool tick_interval_in_bounds(long long us) {
  return us >= VORN_TICK_INTERVAL_MIN_US && us <= VORN_TICK_INTERVAL_MAX_US;
}

std::string tick_interval_bounds() {
  return "a whole number of microseconds from " + std::to_string(VORN_TICK_INTERVAL_MIN_US) + " to " +
         std::to_string(VORN_TICK_INTERVAL_MAX_US);
}

}  // namespace

extern "C" {

// --- for the rest of the library --------------------------------------------

void thread_info_started(vorn_thread_t th) {
  std::atomic_ref<pid_t> id(th->native_id);
  id.store(gettid(), std::memory_order_release);
  id.notify_all();
}

void thread_info_read_environment(void) {
  // Initialization runs while one domain runs, and the library never changes
  // the environment.
  const char* text = getenv(tick_interval_variable);  // NOLINT(concurrency-mt-unsafe)
  if (text == nullptr || *text == '\0') return;
  // Decimal digits and nothing else: strtoll alone would also take leading
  // space and a sign.
  bool digits_only = text[strspn(text, "0123456789")] == '\0';
  errno = 0;
  long long us = digits_only ? strtoll(text, nullptr, 10) : 0;
  if (!digits_only || errno != 0 || !tick_interval_in_bounds(us))
    invalid_argument(std::string(tick_interval_variable) + "='" + text + "': the tick interval must be " +
                     tick_interval_bounds() + ", written in decimal digits alone");
  tick_interval_us.store(static_cast<intnat>(us), std::memory_order_relaxed);
}

st_timeout thread_info_tick_interval(void) {
  intnat us = tick_interval_us.load(std::memory_order_relaxed);
  return st_timeout{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
}

// --- primitives -----------------------------------------------------------------

value vorn_thread_join_timeout(value descr, value seconds) {
  check_descriptor(descr, "vorn_thread_join_timeout: not a thread descriptor");
  double limit = timeout_seconds(seconds);
  check_initialized("vorn_thread_join_timeout");
  // As join: only the caller's own end could trigger its status.
  if (descr == current_entry().active_thread->descr) vorn_check_error(EDEADLK, "Thread.join");
  // Nothing to wait for: a look under the status's mutex, as liveness takes,
  // keeps the domain.  A blocking section would hand it to a computing
  // thread, to come back only at that thread's next tick.
  if (ended(descr, "Thread.join")) return Val_true;
  if (limit == 0) return Val_false;
  st_timeout deadline = deadline_after(limit);
  // Rooted for the wait: the status block's finalizer destroys the event, and
  // the caller's descriptor may be the last reference once the thread is gone.
  value status = Field(descr, 2);
  vorn::Roots roots(status);
  st_event e = threadstatus_event(status);
  bool triggered = false;
  int rc;
  {
    // Left on every way out: cancelled in the wait, the thread ends as one
    // cancelled in host code does, holding its domain.
    vorn::BlockingSection section;
    rc = st_event_timedwait(e, &deadline, &triggered);
  }
  vorn_check_error(rc, "Thread.join");
  return Val_bool(triggered);
}

value vorn_thread_is_alive(value descr) {
  check_descriptor(descr, "vorn_thread_is_alive: not a thread descriptor");
  return Val_bool(!ended(descr, "Thread.is_alive"));
}

value vorn_thread_list(value) {
  check_initialized("vorn_thread_list");
  // Built from the end of the ring back to the caller.  An allocation may
  // collect, which moves the descriptors (the records' fields are roots, read
  // afresh each time) but never switches threads, so the ring stays as it is.
  vorn_thread_t first = current_entry().active_thread;
  value list = Val_emptylist;
  vorn_thread_t th = first;
  do {
    th = th->prev;
    // A record gets its descriptor under the master lock right after it is
    // linked; the check only keeps a half-made one out of the list.
    if (th->descr != Val_unit) list = vorn_alloc_cons(th->descr, list);
  } while (th != first);
  return list;
}

value vorn_thread_native_id(value descr) {
  check_descriptor(descr, "vorn_thread_native_id: not a thread descriptor");
  check_initialized("vorn_thread_native_id");
  vorn_thread_t th = record_in_ring(descr);
  if (th == nullptr) {
    // The lock holder sees every thread of its domain either in the ring or
    // ended: a thread leaves the ring under the lock, just after its status.
    if (ended(descr, "Thread.native_id")) vorn_check_error(ESRCH, "Thread.native_id");
    vorn_invalid_argument("vorn_thread_native_id: the thread belongs to another domain");
  }
  std::atomic_ref<pid_t> id(th->native_id);
  // A thread just created may not have run yet; it records its id first
  // thing, without waiting for anything.
  id.wait(0, std::memory_order_acquire);
  return Val_long(id.load(std::memory_order_acquire));
}

value vorn_thread_set_tick_interval(value microseconds) {
  if (!Is_long(microseconds))
    invalid_argument("vorn_thread_set_tick_interval: the interval is not an integer number of microseconds");
  intnat us = Long_val(microseconds);
  if (!tick_interval_in_bounds(us))
    invalid_argument("vorn_thread_set_tick_interval: " + std::to_string(us) +
                     " microseconds is out of bounds; the interval must be " + tick_interval_bounds());
  tick_interval_us.store(us, std::memory_order_relaxed);
  tick_sleep_wake();  // the periods in progress are measured against it at once
  return Val_unit;
}

value vorn_thread_get_tick_interval(value) {
  return Val_long(tick_interval_us.load(std::memory_order_relaxed));
}

}  // extern "C"
