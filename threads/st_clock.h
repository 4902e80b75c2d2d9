// Deadlines on the monotonic clock, for the waits that end at one: the timed
// join's and the tick thread's; clocks read in nanoseconds; and the ticks
// that the contention figures add up.  A change of the wall-clock time
// neither shortens nor stretches any of them.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <string_view>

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

// --- the contention figures' clock -------------------------------------------------
//
// The figures add up durations between events, three readings for each
// blocking section, and so read a clock of their own: ticks, converted to
// nanoseconds only when the figures are read out.  On x86-64, where the
// kernel itself keeps time with the CPU's time-stamp counter and the CPU
// says the counter is invariant (one rate in every power state, on every
// core), a tick is a count of that counter, read with one instruction;
// otherwise it is a nanosecond of CLOCK_MONOTONIC.  st_ticks_start chooses
// once, at the first switch-on of the figures; the counter's rate is then
// measured against CLOCK_MONOTONIC from that moment until the first
// conversion (at least st_ticks_calibration_ns apart), and kept for the
// process.  `VORN_CONTENTION_CLOCK=monotonic` in the environment keeps the
// figures on CLOCK_MONOTONIC.

enum class st_ticks_source : uint8_t { monotonic, tsc };

// What the choice depends on, as read from this machine by st_ticks_facts_here.
struct st_ticks_facts {
  bool x86_64 = false;         // built for it: the counter can be read at all
  bool invariant_tsc = false;  // CPUID 0x80000007, EDX bit 8
  bool constant_tsc = false;   // the kernel's flags for the counter, /proc/cpuinfo
  bool nonstop_tsc = false;
  std::string_view clocksource;  // the kernel's current clock source, "tsc" for the counter
  std::string_view wanted;       // VORN_CONTENTION_CLOCK, or empty
};

// The source of ticks for `facts`: the counter only where all of the above
// say it keeps time as the kernel does and nobody asked for CLOCK_MONOTONIC.
st_ticks_source st_ticks_choose(const st_ticks_facts& facts);

// Ticks are the counter's; false before st_ticks_start and on CLOCK_MONOTONIC.
// Written once, before the figures' events are first watched, by a release
// store that their event paths' acquire load of what is watched reads after.
extern std::atomic<bool> st_ticks_on_tsc;

#if defined(__x86_64__)
inline uint64_t st_tsc_read() {
  uint32_t lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi)::"memory");
  return (uint64_t{hi} << 32) | lo;
}
// RDTSCP reads the counter once every instruction before it has executed and
// its loads are done: not before a lock taken just before it is held.
inline uint64_t st_tsc_read_ordered() {
  uint32_t lo, hi, cpu;
  asm volatile("rdtscp" : "=a"(lo), "=d"(hi), "=c"(cpu)::"memory");
  (void)cpu;
  return (uint64_t{hi} << 32) | lo;
}
#endif

// A reading of the figures' clock.  Any reading comes before every store
// that follows it is seen by another thread (the counter is read before the
// instruction retires, a store is made visible after it does): a reading
// taken before a lock is given up is taken while it is still held.
inline uint64_t st_ticks() {
#if defined(__x86_64__)
  if (st_ticks_on_tsc.load(std::memory_order_relaxed)) return st_tsc_read();
#endif
  return st_clock_ns(CLOCK_MONOTONIC);
}

// A reading taken after everything before it: after a lock just taken is held.
inline uint64_t st_ticks_ordered() {
#if defined(__x86_64__)
  if (st_ticks_on_tsc.load(std::memory_order_relaxed)) return st_tsc_read_ordered();
#endif
  return st_clock_ns(CLOCK_MONOTONIC);
}

// The shortest span over which the counter's rate is measured: two readings
// of each clock side by side differ by some tens of nanoseconds, a few parts
// in a hundred thousand of this.
constexpr uint64_t st_ticks_calibration_ns = 2000000;

// This machine's facts, read from the CPU, the kernel and the environment.
// The strings it points to are its own, kept for the process.
st_ticks_facts st_ticks_facts_here();

// Chooses the source and takes the first reading of the calibration, once;
// later calls do nothing.
void st_ticks_start();

// Nanoseconds per tick, times 2^32: fixed at the first call, which may wait
// for the calibration's shortest span to pass since st_ticks_start.
uint64_t st_ticks_rate();

// `ticks` in nanoseconds at `rate` (nanoseconds per tick times 2^32), in
// 128 bits: exact to the nanosecond below, for any count of a 64-bit clock.
inline uint64_t st_ticks_scale(uint64_t ticks, uint64_t rate) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(ticks) * rate) >> 32);
}

// The rate of a clock that counted `ticks` while CLOCK_MONOTONIC counted
// `ns`, rounded to the nearest; 2^32 (one nanosecond) for no ticks.
inline uint64_t st_ticks_rate_of(uint64_t ns, uint64_t ticks) {
  if (ticks == 0) return uint64_t{1} << 32;
  unsigned __int128 scaled = static_cast<unsigned __int128>(ns) << 32;
  return static_cast<uint64_t>((scaled + ticks / 2) / ticks);
}

inline uint64_t st_ticks_to_ns(uint64_t ticks) { return st_ticks_scale(ticks, st_ticks_rate()); }

// In a fork child: the calibration's mutex made afresh.
void st_ticks_after_fork();
