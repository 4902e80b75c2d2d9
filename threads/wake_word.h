// A wake-up word: what the master lock's waiters sleep on, in place of a
// condition variable.
//
// Why not pthread_cond_t.  The lock's hand-over signals one waiter of many,
// and the waiters wait again at once when they lose the race; under that
// load the C library's condition variable (glibc 2.25 and later, before the
// fix of its bug 25847) can lose a signal: every waiter stays asleep on a
// group that the signal never reached, and the domain freezes with its
// lock free.  A word that counts the wake-ups, which a waiter reads under
// the lock's mutex and sleeps on with one futex call, cannot lose one: a
// wake-up made after the read changes the word, so the sleep does not begin.
//
// The protocol is a condition variable's: wake_word_wait is called with the
// mutex held, gives it up while it sleeps and takes it back before it
// returns, possibly without a wake-up (a signal, a stale word), so callers
// test their condition in a loop.  wake_word_wake_one is called with the
// same mutex held and wakes one sleeper, if any; with none it costs a load
// and a branch, as a release with nobody waiting must.  None is a
// cancellation point.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

extern "C" {

struct wake_word {
  // Wake-ups so far, modulo 2^32: bumped under the mutex, read under it by
  // a waiter before it sleeps.  The futex word, hence atomic (relaxed: the
  // mutex and the futex calls order it).
  std::atomic<uint32_t> wakes;
  // Under the mutex: threads between their read of `wakes` and their return
  // from the sleep.  A wake-up with none has nobody to reach: a waiter that
  // comes later reads the word afresh.
  uint32_t sleepers;
};

void wake_word_init(wake_word* w);
// Under `mutex`: sleeps until a wake-up after this call, or spuriously.
void wake_word_wait(wake_word* w, pthread_mutex_t* mutex);
// The same, ending too at the CLOCK_MONOTONIC time `deadline_ns`.
void wake_word_wait_until(wake_word* w, pthread_mutex_t* mutex, uint64_t deadline_ns);
// Under the mutex the waiters use: wakes one of them.
void wake_word_wake_one(wake_word* w);
// The same in two halves, so that the woken thread does not run into the
// mutex still held: under the mutex, counts a wake-up and returns whether
// anyone sleeps; once the mutex is let go, wake_word_wake wakes one sleeper
// when it returned true.  A waiter that reads the word after the count does
// not sleep; one that read it before is woken, or finds the word moved on.
bool wake_word_post(wake_word* w);
void wake_word_wake(wake_word* w);
// Under `mutex`: wake_word_wait, first waking one sleeper, once the mutex
// is let go, for a wake-up that wake_word_post counted (`wake_owed`).
void wake_word_wake_and_wait(wake_word* w, pthread_mutex_t* mutex, bool wake_owed);

}  // extern "C"
