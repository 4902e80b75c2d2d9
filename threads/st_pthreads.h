// The threading layer over POSIX threads: the per-domain master lock, one-shot
// events, thread-specific keys, OS thread creation and joining, and naming.
#pragma once

#include <pthread.h>

#include <atomic>

#include "handover_queue.h"
#include "st_event_registry.h"
#include "st_posix.h"
#include "vorn/values.h"
#include "wake_word.h"

extern "C" {

// Result of a threading-layer operation: 0, or the POSIX error number of the
// call that failed (ENOMEM when the runtime's allocator had no memory).
typedef int st_retcode;

typedef pthread_t st_thread_id;
typedef pthread_key_t st_tlskey;

// --- master lock ------------------------------------------------------------

// The lock a thread holds while it runs host code in a domain.  Holding it goes
// with holding the runtime's domain lock of the same domain; `lock` is always
// taken before the domain lock, and the domain lock changes hands only while
// `lock` is held.
struct st_masterlock {
  bool init;             // `lock` exists; cleared only in a fork child
  pthread_mutex_t lock;  // guards `busy` and the waiting protocol
  bool busy;             // under `lock`: some thread holds the master lock
  // Threads waiting for the lock: on `is_free` (a yielding thread included),
  // in `queue` or as its lender.  Changed only under `lock` (relaxed atomic
  // increments and decrements: `lock` orders them); read exactly under
  // `lock`, and once without it as a hint.
  atomic_uintnat waiters;
  // Woken at each hand-over; waited on with `lock`.  A wake-up word, not a
  // condition variable: the C library's can lose the signal (wake_word.h).
  wake_word is_free;
  // The prompt-resume policy's queue and loan (handover_queue.h): under
  // `lock` but for the fields it marks.
  handover_queue queue;
};

// The prompt-resume policy is on: threads that find the lock held wait in
// its queue.  Relaxed; set by the policy's unit.
extern std::atomic<bool> st_masterlock_queueing;

int st_masterlock_init(st_masterlock* m);
void st_masterlock_acquire(st_masterlock* m);
void st_masterlock_release(st_masterlock* m);
uintnat st_masterlock_waiters(st_masterlock* m);
// Hands the lock to a waiting thread, if one waits, and returns once the
// caller holds it again.  Under the policy, or while its queue holds
// threads, the queue chooses the thread (handover_queue.h).
void st_thread_yield(st_masterlock* m);
// Returning threads waiting in the queue; relaxed.
uintnat st_masterlock_prompt_waiters(st_masterlock* m);

// Takes the lock if it is free, as st_masterlock_acquire does, and returns
// true; returns false at once, having changed nothing, if it is held.
bool st_masterlock_try_acquire(st_masterlock* m);
// Waits for the lock as a returning thread, in the queue's `prompt` list.
// Once queued, calls ask(ask_arg), without `lock`, to make the holder yield.
// When it is the oldest there, it naps and spins around the end of the
// holder's slice as handover_wait says.  A lock found free is taken at once,
// without asking.  Returns whether the thread was awake (spinning) when the
// lock was granted to it, true too for a lock found free.
bool st_masterlock_acquire_prompt(st_masterlock* m, void (*ask)(void*), void* ask_arg);
// By the holder, before it yields: what the yield is for.
void st_masterlock_set_next_yield(st_masterlock* m, handover_kind kind);
// By the holder: its next yield lends the lock to a returning thread.
bool st_masterlock_next_yield_lends(st_masterlock* m);
// By the tick thread, before each request.
void st_masterlock_note_tick(st_masterlock* m);

// Notifications to the runtime's domain service thread, defined by the stubs
// unit: made under the master lock's `lock`, around taking and giving back the
// domain lock.
void st_bt_lock_acquire(void);
void st_bt_lock_release(bool other_threads_waiting);

// --- events -------------------------------------------------------------------

// A one-shot event: `status` goes from false to true once, and every waiter
// wakes.
struct st_event_struct {
  pthread_mutex_t lock;      // guards `status`
  bool status;               // under `lock`: triggered
  pthread_cond_t triggered;  // broadcast after `status` became true
  // Links of the registry of live events, under the registry's own mutex.
  st_event_registry_link registry;
};
typedef st_event_struct* st_event;

int st_event_create(st_event* res);
int st_event_trigger(st_event e);
int st_event_wait(st_event e);
// Waits until `e` is triggered or the CLOCK_MONOTONIC time `deadline` has
// passed.  Sets *triggered and returns 0, or returns the code of the first
// call that failed.
int st_event_timedwait(st_event e, const st_timeout* deadline, bool* triggered);
// Looks, under the event's mutex, whether `e` has been triggered.  Sets
// *triggered and returns 0, or returns the code of the call that failed.
int st_event_is_triggered(st_event e, bool* triggered);
int st_event_destroy(st_event e);
// In the child of a fork: makes the event's mutex and condition variable
// afresh in place, with the given status.  The inherited ones are never
// touched: a thread that held the mutex, or waited on the condition variable
// (which would make destroying it wait forever), does not exist in the child.
// 0, or the error of the call that failed, leaving the event unusable.
int st_event_reinit(st_event e, bool status);
// In the child of a fork, whose only thread calls it: marks `e` triggered
// without its mutex, which a vanished thread may hold; the mutex is made
// afresh by st_event_reinit_all_in_child afterwards.
void st_event_trigger_in_child(st_event e);
// In the child of a fork: st_event_reinit on every live event, each keeping
// its status.  0, or the error of the first call that failed.
int st_event_reinit_all_in_child(void);

// --- thread-specific keys -----------------------------------------------------

int st_tls_newkey(st_tlskey* key);
void* st_tls_get(st_tlskey key);
void st_tls_set(st_tlskey key, void* data);

// --- OS threads ---------------------------------------------------------------

// Creates a thread running fn(arg): joinable with its handle in *res, or
// detached when res is null.
st_retcode st_thread_create(st_thread_id* res, void* (*fn)(void*), void* arg);
void st_thread_join(st_thread_id thr);

// The kernel keeps at most this many bytes of a thread's name.
constexpr size_t st_thread_name_max = 15;

// Names the calling thread.  A name longer than st_thread_name_max bytes is
// cut at the last UTF-8 character boundary that fits, since the platform
// refuses over-long names outright.
st_retcode st_thread_set_name(const char* name);

}  // extern "C"

// Holds a mutex for the scope.
class st_mutex_guard {
 public:
  explicit st_mutex_guard(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  st_mutex_guard(const st_mutex_guard&) = delete;
  st_mutex_guard& operator=(const st_mutex_guard&) = delete;
  ~st_mutex_guard() { pthread_mutex_unlock(m_); }

 private:
  pthread_mutex_t* m_;
};

// Holds off cancellation for the scope, and restores the thread's state on
// the way out.  A cancellation requested meanwhile is acted on at the
// thread's next cancellation point after it.
class st_no_cancellation_scope {
 public:
  st_no_cancellation_scope() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &saved_); }
  st_no_cancellation_scope(const st_no_cancellation_scope&) = delete;
  st_no_cancellation_scope& operator=(const st_no_cancellation_scope&) = delete;
  ~st_no_cancellation_scope() { pthread_setcancelstate(saved_, nullptr); }

 private:
  int saved_ = 0;
};
