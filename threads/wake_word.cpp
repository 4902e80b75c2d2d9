#include "wake_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

uint32_t* futex_addr(wake_word* w) { return reinterpret_cast<uint32_t*>(&w->wakes); }

}  // namespace

extern "C" {

void wake_word_init(wake_word* w) {
  w->wakes.store(0, std::memory_order_relaxed);
  w->sleepers = 0;
}

void wake_word_wait(wake_word* w, pthread_mutex_t* mutex) { wake_word_wake_and_wait(w, mutex, false); }

void wake_word_wake_and_wait(wake_word* w, pthread_mutex_t* mutex, bool wake_owed) {
  // Read under the mutex: a wake-up that the caller's condition waits for
  // comes under it too, after this read, and changes the word first.
  uint32_t seen = w->wakes.load(std::memory_order_relaxed);
  w->sleepers++;
  pthread_mutex_unlock(mutex);
  // This thread is not in the kernel's wait yet: the wake-up goes to one
  // that is.
  if (wake_owed) wake_word_wake(w);
  // Returns at once when the word has moved on; an interruption by a signal
  // returns too.  Either way the caller looks at its condition again.
  syscall(SYS_futex, futex_addr(w), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  pthread_mutex_lock(mutex);
  w->sleepers--;
}

void wake_word_wait_until(wake_word* w, pthread_mutex_t* mutex, uint64_t deadline_ns) {
  uint32_t seen = w->wakes.load(std::memory_order_relaxed);
  w->sleepers++;
  pthread_mutex_unlock(mutex);
  // The bitset wait takes an absolute time on the monotonic clock.
  timespec deadline{static_cast<time_t>(deadline_ns / 1000000000), static_cast<long>(deadline_ns % 1000000000)};
  syscall(SYS_futex, futex_addr(w), FUTEX_WAIT_BITSET_PRIVATE, seen, &deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
  pthread_mutex_lock(mutex);
  w->sleepers--;
}

void wake_word_wake_one(wake_word* w) {
  if (wake_word_post(w)) wake_word_wake(w);
}

bool wake_word_post(wake_word* w) {
  if (w->sleepers == 0) return false;
  w->wakes.store(w->wakes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return true;
}

void wake_word_wake(wake_word* w) { syscall(SYS_futex, futex_addr(w), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // extern "C"
