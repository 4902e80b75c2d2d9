// The threading layer over POSIX threads: the per-domain master lock, one-shot
// events, thread-specific keys, OS thread creation and joining, and naming.
#pragma once

#include <pthread.h>

#include <atomic>

#include "st_event_registry.h"
#include "st_posix.h"
#include "thread_safety.h"
#include "vorn/values.h"
#include "wake_word.h"

extern "C" {

// Result of a threading-layer operation: 0, or the POSIX error number of the
// call that failed (ENOMEM when the runtime's allocator had no memory).
typedef int st_retcode;

typedef pthread_t st_thread_id;
typedef pthread_key_t st_tlskey;

// --- master lock ------------------------------------------------------------

// A thread waiting to be handed the master lock directly, on its own stack
// from the moment it joins the lock's list until it has the lock.
struct st_handoff_waiter {
  st_handoff_waiter* prev;  // under `lock`: the list's links
  st_handoff_waiter* next;
  // Set under `lock` by the hand-off (release store); a spinning waiter
  // reads it without `lock` (acquire loads).
  std::atomic<bool> handed;
  bool handed_asleep;  // under `lock`: the hand-off found the thread asleep
  wake_word wake;      // slept on with `lock`
  // The policy's marks, under `lock`: what the thread waits for, whether it
  // sleeps until the lock changes hands, whether a hand-off to it was taken
  // over, and the end of the slice it last spun past.  The lock never reads
  // them.
  uint8_t kind;
  bool planning;
  bool taken_from;
  uint64_t spun_for;
};

// The bits of the master lock's word `busy`: the lock is held; the word is
// guarded, so that only a thread holding `lock` changes it.
constexpr uint32_t ST_MASTERLOCK_HELD = 1;
constexpr uint32_t ST_MASTERLOCK_GUARDED = 2;

// The lock a thread holds while it runs host code in a domain.  Holding it goes
// with holding the runtime's domain lock of the same domain; the master lock
// is always taken before the domain lock, and the domain lock changes hands
// only while the master lock is held.
struct st_masterlock {
  bool init;      // `lock` exists; cleared only in a fork child
  st_mutex lock;  // guards the waiting protocol, and `busy` while guarded
  // Whether some thread holds the master lock (ST_MASTERLOCK_HELD), and
  // whether the word is guarded (ST_MASTERLOCK_GUARDED).  Unguarded, it is
  // taken and given back with one compare-and-swap each, without `lock`;
  // guarded, it changes only under `lock` (st_pthreads.cpp).
  std::atomic<uint32_t> busy;
  // Threads waiting for the lock, on `is_free` (a yielding thread included)
  // or in the list.  Changed only under `lock` (relaxed atomic increments
  // and decrements: `lock` orders them); read exactly under `lock`, and
  // once without it as a hint.
  atomic_uintnat waiters;
  // Woken at each hand-over; waited on with `lock`.  A wake-up word, not a
  // condition variable: the C library's can lose the signal (wake_word.h).
  wake_word is_free VORN_GUARDED_BY(lock);
  // Holds begun under `lock` so far, modulo 2^32: bumped each time the lock
  // changes hands there (a take of a free lock without `lock` leaves it).
  uint32_t holds VORN_GUARDED_BY(lock);
  // A thread began waiting on `is_free` in st_masterlock_acquire during the
  // present hold: on one CPU, a thread that ran while the holder was off the
  // CPU.
  bool waited_in_hold VORN_GUARDED_BY(lock);
  // The initializing thread may run on one CPU only, read when the lock is
  // made; the threads it creates inherit its CPUs.
  bool one_cpu;
  // Threads waiting to be handed the lock, oldest first.  Only the
  // prompt-resume policy puts threads here.
  st_handoff_waiter* first VORN_GUARDED_BY(lock);
  st_handoff_waiter* last VORN_GUARDED_BY(lock);
  // A thread handed the lock asleep that has not taken it yet, where the
  // policy lets another take the hand-off over meanwhile; or null.
  st_handoff_waiter* handed_to VORN_GUARDED_BY(lock);
};

int st_masterlock_init(st_masterlock* m);
// Whether some thread holds the lock, read without `lock`: for tests and
// tools.
inline bool st_masterlock_busy(const st_masterlock* m) {
  return (m->busy.load(std::memory_order_acquire) & ST_MASTERLOCK_HELD) != 0;
}
// Under `lock`: guards the word, and says whether the lock is held.  The
// answer holds until `lock` is let go.
bool st_masterlock_held(st_masterlock* m) VORN_REQUIRES(m->lock);
void st_masterlock_acquire(st_masterlock* m) VORN_EXCLUDES(m->lock);
void st_masterlock_release(st_masterlock* m) VORN_EXCLUDES(m->lock);
uintnat st_masterlock_waiters(st_masterlock* m);
// Hands the lock to a waiting thread, if one waits, and returns once the
// caller holds it again.
void st_thread_yield(st_masterlock* m) VORN_EXCLUDES(m->lock);
// Takes the lock if it is free, as st_masterlock_acquire does, and returns
// true; returns false at once, having changed nothing, if it is held.
bool st_masterlock_try_acquire(st_masterlock* m) VORN_EXCLUDES(m->lock);

// The hand-off, for the prompt-resume policy, which chooses the thread.
// All under `lock`.
//
// Puts `w` in the list, last (or first), counted among the waiters; the
// lock must be held.
void st_masterlock_enlist(st_masterlock* m, st_handoff_waiter* w, bool first) VORN_REQUIRES(m->lock);
// By the holder: hands the lock to `w`, which leaves the list.  `busy` stays
// set, so that nobody else takes the lock meanwhile; the domain lock is
// given back, for `w` to take.  With `may_take_over`, a hand-off that finds
// `w` asleep may be taken over until `w` has woken.
void st_masterlock_hand_off(st_masterlock* m, st_handoff_waiter* w, bool may_take_over) VORN_REQUIRES(m->lock);
// By `w`, once handed the lock: leaves the waiters' count and takes the
// domain lock, as an acquisition does, or as a yield does.
void st_masterlock_take_hand_off(st_masterlock* m, st_handoff_waiter* w, bool yielding) VORN_REQUIRES(m->lock);
// By a thread not in the list: takes over the hand-off to `handed_to`, who
// has not woken yet and goes back to the head of the list, and takes the
// domain lock.  Returns that thread.
st_handoff_waiter* st_masterlock_take_over(st_masterlock* m) VORN_REQUIRES(m->lock);
// Takes the lock, found free.
void st_masterlock_take_free(st_masterlock* m) VORN_REQUIRES(m->lock);
// By the holder: frees the lock for the threads on `is_free`, as a release
// does, or as a yield does (the yielder is counted among the waiters).
void st_masterlock_free(st_masterlock* m, bool yielding) VORN_REQUIRES(m->lock);
// Moves `w` to the end of the list.
void st_masterlock_move_last(st_masterlock* m, st_handoff_waiter* w) VORN_REQUIRES(m->lock);
// By a yielder whose yield freed the lock or handed it on: waits on
// `is_free`, counted among the waiters, until it finds the lock free, and
// takes it with the domain lock.
void st_masterlock_yield_outside(st_masterlock* m) VORN_REQUIRES(m->lock);
// Sleeps until `w` is handed the lock, woken, or at the CLOCK_MONOTONIC time
// `deadline_ns` (0: none); returns with `lock` held.
void st_masterlock_sleep(st_masterlock* m, st_handoff_waiter* w, uint64_t deadline_ns) VORN_REQUIRES(m->lock);
// Wakes `w` if it sleeps, without handing it anything.
void st_masterlock_wake(st_handoff_waiter* w);
// Without `lock`: spins until `w` is handed the lock or the CLOCK_MONOTONIC
// time `until_ns`, and once handed it, until the hand-off has let go of
// `lock`.  Nothing when `until_ns` has passed.
void st_masterlock_spin(st_masterlock* m, st_handoff_waiter* w, uint64_t until_ns) VORN_EXCLUDES(m->lock);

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
