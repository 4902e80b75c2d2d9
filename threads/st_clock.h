// Deadlines on the monotonic clock, for the waits that end at one: the timed
// join's and the tick thread's; and clocks read in nanoseconds.  A change of the wall-clock time neither
// shortens nor stretches them.
#pragma once

#include <stdint.h>
#include <time.h>

#include "st_posix.h"

constexpr long st_nanoseconds_per_second = 1000000000;

// The monotonic clock's time now.
inline st_timeout st_clock_now() {
  st_timeout now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// `t` moved on by `d`.  `t`'s nanoseconds are below a second, and `d`'s at
// most a whole one (a fraction rounded up), so the sum carries at most one
// second and comes out below a second again, as a wait to it requires.
inline st_timeout st_timeout_add(st_timeout t, st_timeout d) {
  st_timeout sum;
  sum.tv_sec = t.tv_sec + d.tv_sec;
  sum.tv_nsec = t.tv_nsec + d.tv_nsec;
  if (sum.tv_nsec >= st_nanoseconds_per_second) {
    sum.tv_sec++;
    sum.tv_nsec -= st_nanoseconds_per_second;
  }
  return sum;
}

// `t` in nanoseconds.
inline uint64_t st_timeout_ns(const st_timeout& t) {
  return static_cast<uint64_t>(t.tv_sec) * st_nanoseconds_per_second + static_cast<uint64_t>(t.tv_nsec);
}

// The time of `clock` now, in nanoseconds.
inline uint64_t st_clock_ns(clockid_t clock) {
  st_timeout now;
  clock_gettime(clock, &now);
  return st_timeout_ns(now);
}

inline bool st_timeout_before(const st_timeout& a, const st_timeout& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}
