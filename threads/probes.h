// Static probes (USDT, provider `vorn`) on the hand-over paths: what the
// event hooks report, for a tracer (bpftrace, perf, SystemTap) attached to a
// running process that registered no hook.
//
// Each probe has a semaphore, a counter in the module's data that a tracer
// raises while it is attached to the probe.  A call site reads it and
// branches past the probe while it is zero: with nobody attached a probe
// costs one load and a branch that is not taken.  Only a raised semaphore
// reaches the out-of-line half in probes.cpp, which looks up the record,
// reads the clock and fires the probe; that half holds each probe's only
// site, so a probe has one note in the module with its arguments.
//
// Probes and arguments (docs/observability.md says more):
//   thread_start    domain, thread                     the thread's STARTED
//   wait            domain, thread, cause              READY: begins to wait for the domain
//   acquire         domain, thread, cause, wait_ns     RESUMED, with the wait since `wait`
//   release         domain, thread, cause              SUSPENDED
//   thread_end      domain, thread                     EXITED
//   stall           domain, thread, held_ns, waiters   STALLED
//   tick            domain, missed, waiters            the tick thread's request
//   prompt_handover domain, thread, prompt_waiters     a yield at a returning thread's request
//   fork_repair     domain, thread, vanished           the fork child's repair, done
//
// `wait_ns` is 0 when the wait began while no tracer was attached (a wait
// measured by the clock is never 0).  Built without
// <sys/sdt.h>, or with VORN_PROBES off, every call below is nothing.
#pragma once

#include <stdint.h>

#include <atomic>

#include "threads.h"
#include "vorn/thread_events.h"

extern "C" {

// The hand-over paths' watch word: one load tells a blocking section's
// enter or leave that nothing watches it.  Its 16-bit parts, from the low
// end, are the semaphores of `release`, `wait` and `acquire` (a tracer
// raises them in place: the probes' notes name these addresses) and the
// hooks' and the figures' events (thread_events_watched(), whose events
// all fit in 16 bits).  The library changes only the last part, by
// compare-and-swap, so that a tracer's write to a semaphore meanwhile is
// never undone; the call sites load the word atomically and decode the
// parts from what they loaded.
extern __attribute__((visibility("hidden"))) std::atomic<uint64_t> vorn_watch_word;

}  // extern "C"

constexpr uint64_t watch_release = 0xffffull;
constexpr uint64_t watch_wait = 0xffffull << 16;
constexpr uint64_t watch_acquire = 0xffffull << 32;
constexpr int watch_events_shift = 48;
constexpr uint64_t watch_event(unsigned events) { return static_cast<uint64_t>(events) << watch_events_shift; }

inline uint64_t watch_word_load() { return vorn_watch_word.load(std::memory_order_relaxed); }

#if defined(VORN_PROBES) && VORN_PROBES
extern "C" {
// Raised by a tracer; read, never written, by the library.  Those of
// `release`, `wait` and `acquire` are parts of the watch word.
extern __attribute__((visibility("hidden"))) unsigned short vorn_thread_start_semaphore,
    vorn_thread_end_semaphore, vorn_stall_semaphore, vorn_tick_semaphore, vorn_prompt_handover_semaphore,
    vorn_fork_repair_semaphore;
}
// A tracer writes the semaphore from outside (the kernel or /proc/PID/mem):
// a volatile read, so that each pass sees its current value.
#define VORN_PROBE_ATTACHED(name) \
  __builtin_expect(*static_cast<volatile unsigned short*>(&vorn_##name##_semaphore) != 0, 0)
// The same for a semaphore of the watch word, from a loaded value.
#define VORN_PROBE_WATCHED(word, part) __builtin_expect(((word) & (part)) != 0, 0)
#else
#define VORN_PROBE_WATCHED(word, part) false
#define VORN_PROBE_ATTACHED(name) false
#endif

extern "C" {

// The out-of-line halves.  A null record means the calling thread's own.
void probe_fire_thread_start(vorn_thread_t th) noexcept;
uint64_t probe_fire_wait(vorn_thread_t th, enum vorn_thread_event_cause cause) noexcept;
void probe_fire_acquire(vorn_thread_t th, enum vorn_thread_event_cause cause, uint64_t waited_from) noexcept;
void probe_fire_release(vorn_thread_t th, enum vorn_thread_event_cause cause) noexcept;
void probe_fire_thread_end(vorn_thread_t th) noexcept;
void probe_fire_stall(const struct vorn_thread_event_info* info) noexcept;
void probe_fire_tick(int domain_id, struct vorn_domain_state* domain_state) noexcept;
void probe_fire_prompt_handover(void) noexcept;
void probe_fire_fork_repair(uintnat vanished) noexcept;

}  // extern "C"

inline void probe_thread_start(vorn_thread_t th) {
  if (VORN_PROBE_ATTACHED(thread_start)) probe_fire_thread_start(th);
}

// The probes of the watch word, given the word as loaded.
//
// The clock when the wait began, for probe_acquire; 0 with nobody attached
// to `acquire`.
inline uint64_t probe_wait(uint64_t watched, vorn_thread_t th, enum vorn_thread_event_cause cause) {
  if (VORN_PROBE_WATCHED(watched, watch_wait | watch_acquire)) return probe_fire_wait(th, cause);
  return 0;
}

inline void probe_acquire(uint64_t watched, vorn_thread_t th, enum vorn_thread_event_cause cause,
                          uint64_t waited_from) {
  if (VORN_PROBE_WATCHED(watched, watch_acquire)) probe_fire_acquire(th, cause, waited_from);
}

inline void probe_release(uint64_t watched, vorn_thread_t th, enum vorn_thread_event_cause cause) {
  if (VORN_PROBE_WATCHED(watched, watch_release)) probe_fire_release(th, cause);
}

inline void probe_thread_end(vorn_thread_t th) {
  if (VORN_PROBE_ATTACHED(thread_end)) probe_fire_thread_end(th);
}

inline void probe_stall(const struct vorn_thread_event_info* info) {
  if (VORN_PROBE_ATTACHED(stall)) probe_fire_stall(info);
}

// On the tick thread of `domain_id`, before it renews the interrupt request.
inline void probe_tick(int domain_id, struct vorn_domain_state* domain_state) {
  if (VORN_PROBE_ATTACHED(tick)) probe_fire_tick(domain_id, domain_state);
}

// On the yielding thread, before it hands the domain over.
inline void probe_prompt_handover() {
  if (VORN_PROBE_ATTACHED(prompt_handover)) probe_fire_prompt_handover();
}

// On the forking thread in the child, once the library's state is repaired.
inline void probe_fork_repair(uintnat vanished) {
  if (VORN_PROBE_ATTACHED(fork_repair)) probe_fire_fork_repair(vanished);
}
