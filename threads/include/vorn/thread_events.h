/* Watching the thread library: event hooks, contention figures and the
 * stall report.
 *
 * Event hooks.  An embedder registers a callback for a set of events; the
 * library calls it, on the thread concerned, each time one of them happens:
 *
 *   STARTED    the thread exists for the library (a new thread, before it
 *              first waits for its domain; a domain's first thread; a
 *              foreign thread once it is registered);
 *   READY      the thread begins to wait for its domain's master lock.  It is
 *              reported at every acquisition, also when the lock turns out to
 *              be free, so that every RESUMED follows a READY; the wait is
 *              the time between the two;
 *   RESUMED    the thread holds the master lock and runs host code;
 *   SUSPENDED  the thread gives the master lock up: a blocking section, a
 *              yield that hands over (the tick's included; under the
 *              prompt-resume policy, one that a returning thread asked for
 *              has a cause of its own) or its end;
 *   EXITED     the thread has ended for the library (thread end, foreign
 *              unregistration, the stop of its domain, or, in the child of
 *              a fork, its disappearance: see below);
 *   STALLED    the thread has held its domain for the set number of ticks
 *              without reaching a poll point while others wait for it (see
 *              vorn_thread_stall_report).  Reported on the domain's tick
 *              thread, since the stalled thread is busy elsewhere.
 *
 * Each thread's events follow STARTED (READY RESUMED SUSPENDED)* EXITED.  A
 * domain's first thread and a foreign thread take the master lock before
 * they have an id, so their STARTED, READY and RESUMED come together, with
 * one timestamp, once they hold it.  A yield that finds nobody waiting hands
 * nothing over and reports nothing.
 *
 * In the child of a fork only the forking thread goes on.  Each other thread
 * of its domain gets an EXITED there, all with one timestamp, on the forking
 * thread, from the runtime's fork hook and before the child runs anything
 * else; it follows whatever event the thread had reached (a READY, for a
 * thread that was waiting; none at all, for a thread made just before the
 * fork that had not started yet).  A hook whose own locks a vanished thread
 * may have held must make them afresh in the child before that (with
 * pthread_atfork).
 *
 * What a callback may do.  It runs on a library path of a thread that is
 * about to take, holds, or has just given up the master lock, and mostly
 * while the thread holds it: every moment it takes is a moment the domain
 * does not run.  It may read the event, take short locks of its own, write
 * to memory or to a file descriptor.  It must not run host code or touch the
 * host heap (no allocation, no host values, no polls), must not call the
 * library (no blocking section, yield, thread creation or registration),
 * must not remove a hook (refused with 0 from inside a callback), must not
 * block for long and must not throw (an exception ends the process).  It
 * runs with cancellation disabled.
 *
 * Registration and removal are safe while threads run.  A hook sees the
 * events that begin after its registration returns, and none once its
 * removal has returned: removal waits for calls of the hook already under
 * way.  With no hook registered, each watched path of the library costs one
 * relaxed load and a branch, and one more of each for its static probe
 * (USDT, provider vorn: docs/observability.md) while no tracer is attached.
 */
#ifndef VORN_THREAD_EVENTS_H
#define VORN_THREAD_EVENTS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Event kinds, usable as a set. */
enum vorn_thread_event {
  VORN_THREAD_STARTED = 1u << 0,
  VORN_THREAD_READY = 1u << 1,
  VORN_THREAD_RESUMED = 1u << 2,
  VORN_THREAD_SUSPENDED = 1u << 3,
  VORN_THREAD_EXITED = 1u << 4,
  VORN_THREAD_STALLED = 1u << 5,
  VORN_THREAD_EVENTS_ALL = (1u << 6) - 1
};

/* Why a thread waits for, takes or gives up the master lock. */
enum vorn_thread_event_cause {
  VORN_THREAD_CAUSE_NONE = 0,  /* STARTED, EXITED, STALLED */
  VORN_THREAD_CAUSE_START,     /* READY, RESUMED: the thread's first acquisition */
  VORN_THREAD_CAUSE_BLOCKING,  /* SUSPENDED: entering a blocking section; READY, RESUMED: leaving it */
  VORN_THREAD_CAUSE_YIELD,     /* SUSPENDED, READY, RESUMED: a yield that hands over, the tick's included */
  VORN_THREAD_CAUSE_END,       /* SUSPENDED: the thread's end */
  VORN_THREAD_CAUSE_PROMPT     /* SUSPENDED, READY, RESUMED: a yield that hands over to a thread back
                                  from a blocking section, at its request (the prompt-resume policy) */
};

struct vorn_thread_event_info {
  enum vorn_thread_event event;
  enum vorn_thread_event_cause cause;
  int64_t thread_id;     /* the id of the thread's descriptor */
  int domain_id;
  uint64_t timestamp_ns; /* CLOCK_MONOTONIC, as vorn_thread_event_clock */
  uint64_t held_ns;      /* STALLED: how long the thread has held its domain; otherwise 0 */
  uint64_t waiters;      /* STALLED: threads waiting for the domain; otherwise 0 */
};

typedef void (*vorn_thread_event_hook)(const struct vorn_thread_event_info* info, void* data);

/* Registers `hook`, called with `data` for each event in the set `events`.
 * Returns a handle (> 0) for removal, or 0 when `events` holds no event,
 * `hook` is null or all 16 places are taken. */
int vorn_thread_event_hook_add(unsigned events, vorn_thread_event_hook hook, void* data);

/* Removes the hook of `handle` and returns 1 once no call of it is under way
 * any more; 0 for an unknown handle or when called from inside a callback. */
int vorn_thread_event_hook_remove(int handle);

/* Now, on the clock of the events' timestamps, in nanoseconds. */
uint64_t vorn_thread_event_clock(void);

/* Contention figures.  Switched on per domain, the accumulator follows the
 * domain's events (called on their paths, taking no hook's place) and keeps,
 * per thread, the time it held the master lock, the time it waited for it,
 * the number of times it took it, and the distribution of its waits after a
 * blocking section.  An event costs the same however many threads have ended.
 *
 * Ended threads.  The figures of the last N threads to end (4096 unless set
 * with vorn_thread_contention_keep_ended) stay in full, until the
 * accumulator is switched off; an older ended thread's are folded into the
 * domain's ended-threads total (ended_folded, ended_total) and its own
 * figures dropped.  An ended thread's figures take about 130 bytes; a live
 * thread's about 8 KiB.  In the child of a fork every thread but the forking
 * one has ended, in every domain. */
struct vorn_thread_contention {
  int64_t thread_id;
  int exited;                     /* the thread has ended */
  uint64_t held_ns;               /* time holding the master lock */
  uint64_t waiting_ns;            /* time waiting for it (READY to RESUMED) */
  uint64_t handovers;             /* times the thread took the lock */
  uint64_t blocking_sections;     /* waits after a blocking section counted below */
  uint64_t wait_after_blocking_median_ns; /* within 3 % of the exact value */
  uint64_t wait_after_blocking_p99_ns;    /* within 3 % of the exact value */
  uint64_t wait_after_blocking_max_ns;    /* exact */
  double held_share;              /* held_ns / the domain's wall_ns */
};

struct vorn_domain_contention {
  int domain_id;
  uint64_t wall_ns;    /* since the accumulator was switched on */
  uint64_t held_ns;    /* sum of the threads' held_ns, the folded ones' included */
  double held_share;   /* held_ns / wall_ns: the share of time the lock was held */
  size_t thread_count; /* threads with figures of their own: the live and the last N ended */
  size_t ended_folded; /* ended threads folded into ended_total */
  /* The folded threads as one: thread_id -1, exited 1, the sums of their
   * times, hand-overs and blocking sections, the greatest of their waits
   * after a blocking section; median and 99th percentile 0 (not kept). */
  struct vorn_thread_contention ended_total;
};

/* Switches the accumulator of domain `domain_id` on (1), from now; already
 * on, it goes on as it was.  0 for a domain id out of range, before the
 * library is initialized, or without memory. */
int vorn_thread_contention_enable(int domain_id);

/* Switches it off and drops its figures; 1, or 0 when it was off. */
int vorn_thread_contention_disable(int domain_id);

/* Keeps the figures of the last `count` ended threads of domain `domain_id`
 * in full (0: fold every ended thread), from now on and across switching off
 * and on; ended threads beyond it are folded at once.  1, or 0 for a domain
 * id out of range, before the library is initialized, or without memory. */
int vorn_thread_contention_keep_ended(int domain_id, size_t count);

/* The figures of domain `domain_id` as of now: the domain's into *domain (if
 * not null) and up to `capacity` threads' into `threads`, in the order they
 * were first seen.  Times still running (a hold, a wait) count up to now.
 * Returns the number of threads with figures of their own, which may exceed
 * `capacity`, or -1 when the accumulator of the domain is off. */
long vorn_thread_contention_read(int domain_id, struct vorn_domain_contention* domain,
                                 struct vorn_thread_contention* threads, size_t capacity);

/* Stall report.  With `ticks` > 0, each domain's tick thread reports a thread
 * that has held its domain for `ticks` ticks, each the tick interval in
 * force (vorn_thread_set_tick_interval; 50 ms by default), without reaching
 * a poll point while other threads wait: once per stall, as a
 * STALLED event to the hooks that watch it and, when `to_stderr` is
 * non-zero, as one line on the standard error stream.  0 switches it off.
 * A holder is known from its next acquisition of the lock after the report
 * is switched on.  Returns 1, or 0 before the library is initialized or
 * without memory. */
int vorn_thread_stall_report(unsigned ticks, int to_stderr);

#ifdef __cplusplus
}
#endif

#endif /* VORN_THREAD_EVENTS_H */
