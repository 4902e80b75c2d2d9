// The library's side of the event hooks: the guarded calls that its hand-over
// paths make, and the dispatch behind them.
//
// The events part of the watch word (probes.h) is the union of the event
// sets of the registered hooks and of the contention accumulator's, while
// any domain's figures are on.  Each call site tests it with one relaxed
// load and a branch that is not taken while no hook is registered; only
// then does it reach the out-of-line code, which reads the clock and calls
// the hooks.  A hook registered while a thread is between two of its events
// sees the later one only.  The calls of a blocking section (SUSPENDED,
// READY, RESUMED) test their probes' semaphores in the same load.
//
// The same calls fire the static probes (probes.h), each behind a test of
// its own semaphore: a probe fires wherever its event is reported.  The
// wait that `acquire` gives is measured from the clock that the READY call
// returns to its caller, held there until the RESUMED call.
#pragma once

#include <atomic>

#include "probes.h"
#include "threads.h"
#include "vorn/thread_events.h"

// Union of the registered hooks' event sets and the accumulator's: the
// events part of the watch word, written under the registry's mutex.
inline unsigned thread_events_watched() { return static_cast<unsigned>(watch_word_load() >> watch_events_shift); }

extern "C" {

// Calls every hook registered for info->event.
void thread_events_dispatch(const struct vorn_thread_event_info* info) noexcept;

// Whether a registered hook watches one of `events` (the accumulator aside).
int thread_events_hooked(unsigned events) noexcept;

// The events the contention accumulator is given, from now (0: none).  The
// accumulator is called before the hooks for each of them, on the same
// paths, with a reading of its own clock (st_ticks); it may be called after
// it has been switched off, and ignores what it is then given.
void thread_events_watch_figures(unsigned events) noexcept;
void thread_contention_account(unsigned event, vorn_thread_t th, enum vorn_thread_event_cause cause,
                               uint64_t ticks) noexcept;

// The out-of-line halves of the calls below.  A null record means the
// calling thread's own.
void thread_event_emit(unsigned event, vorn_thread_t th, enum vorn_thread_event_cause cause) noexcept;
void thread_events_emit_begin(vorn_thread_t th) noexcept;
void thread_events_emit_starting(vorn_thread_t th) noexcept;
void thread_events_emit_yielding(enum vorn_thread_event_cause cause) noexcept;
void thread_events_emit_end(vorn_thread_t th) noexcept;

// In the child of a fork, before the fork hook frees the records of the
// threads that did not survive: the registry's, the accumulator's and the
// stall report's locks are made afresh and the counts of calls under way
// cleared, since the threads that held or made them do not exist in the
// child; then the vanished threads end for the hooks (an EXITED for each
// other record of the forking thread's ring) and for the figures (every
// thread of any domain but the forking one, which the accumulator ends).
void thread_events_after_fork(void) noexcept;
void thread_contention_after_fork(vorn_thread_t survivor) noexcept;
void thread_stall_after_fork(void) noexcept;

// Stall report: the tick thread's check, the threshold in ticks (0: off).
extern std::atomic<unsigned> thread_stall_ticks;
void thread_stall_check(int domain_id, struct vorn_domain_state* domain_state) noexcept;

}  // extern "C"

// A zero-filled array of one T per possible domain, each with its mutex
// `lock` made; null when the memory or a mutex cannot be had, with nothing
// kept.  The accumulator's and the stall report's per-domain state.
template <typename T>
T* thread_events_domain_array(pthread_mutex_t T::*lock) {
  size_t count = vorn_params->max_domains;
  T* domains = static_cast<T*>(vorn_stat_calloc_noexc(count, sizeof(T)));
  if (domains == nullptr) return nullptr;
  for (size_t i = 0; i < count; i++) {
    if (pthread_mutex_init(&(domains[i].*lock), nullptr) != 0) {
      for (size_t j = 0; j < i; j++) pthread_mutex_destroy(&(domains[j].*lock));
      vorn_stat_free(domains);
      return nullptr;
    }
  }
  return domains;
}

// In a fork child: every mutex `lock` of such an array remade.
template <typename T>
void thread_events_domain_array_after_fork(T* domains, pthread_mutex_t T::*lock) {
  if (domains == nullptr) return;
  for (uintnat i = 0; i < vorn_params->max_domains; i++) vorn_mutex_reinit_in_child(&(domains[i].*lock));
}

#ifndef VORN_THREAD_EVENTS_BASELINE
inline uint64_t thread_events_watch() { return watch_word_load(); }
#else
// The benchmarks' baseline build: every call site below compiles to nothing.
inline uint64_t thread_events_watch() { return 0; }
#endif

// Whether a hook or the figures watch one of `events`, in a loaded watch word.
inline bool watch_word_wants(uint64_t watched, unsigned events) {
  return __builtin_expect((watched & watch_event(events)) != 0, 0);
}

// In each call below a null record means the caller's own.  A call that
// reports READY returns what the matching RESUMED call is given.

// Thread `th` gives the master lock up (a blocking section): SUSPENDED.
inline void thread_event_suspended(vorn_thread_t th, enum vorn_thread_event_cause cause) {
  uint64_t watched = thread_events_watch();
  if (__builtin_expect(watched == 0, 1)) return;
  if (watch_word_wants(watched, VORN_THREAD_SUSPENDED)) thread_event_emit(VORN_THREAD_SUSPENDED, th, cause);
  probe_release(watched, th, cause);
}

// Thread `th` begins to wait for the master lock: READY.
inline uint64_t thread_event_ready(vorn_thread_t th, enum vorn_thread_event_cause cause) {
  uint64_t watched = thread_events_watch();
  if (__builtin_expect(watched == 0, 1)) return 0;
  if (watch_word_wants(watched, VORN_THREAD_READY)) thread_event_emit(VORN_THREAD_READY, th, cause);
  return probe_wait(watched, th, cause);
}

// Thread `th` holds the master lock: RESUMED.
inline void thread_event_resumed(vorn_thread_t th, enum vorn_thread_event_cause cause, uint64_t waited_from) {
  uint64_t watched = thread_events_watch();
  if (__builtin_expect(watched == 0, 1)) return;
  if (watch_word_wants(watched, VORN_THREAD_RESUMED)) thread_event_emit(VORN_THREAD_RESUMED, th, cause);
  probe_acquire(watched, th, cause, waited_from);
}

// A thread that already holds its domain when it gets its id (a domain's
// first thread, a foreign thread): STARTED, READY and RESUMED at once.
inline void thread_events_begin(vorn_thread_t th) {
  uint64_t watched = thread_events_watch();
  if (watch_word_wants(watched, VORN_THREAD_STARTED | VORN_THREAD_READY | VORN_THREAD_RESUMED))
    thread_events_emit_begin(th);
  probe_thread_start(th);
  probe_wait(watched, th, VORN_THREAD_CAUSE_START);
  probe_acquire(watched, th, VORN_THREAD_CAUSE_START, 0);  // the wait came before the thread had an id
}

// A new thread before its first wait for the master lock: STARTED, READY.
inline uint64_t thread_events_starting(vorn_thread_t th) {
  uint64_t watched = thread_events_watch();
  if (watch_word_wants(watched, VORN_THREAD_STARTED | VORN_THREAD_READY)) thread_events_emit_starting(th);
  probe_thread_start(th);
  return probe_wait(watched, th, VORN_THREAD_CAUSE_START);
}

// The calling thread hands the domain over in a yield: SUSPENDED, READY.
inline uint64_t thread_events_yielding(enum vorn_thread_event_cause cause) {
  uint64_t watched = thread_events_watch();
  if (watch_word_wants(watched, VORN_THREAD_SUSPENDED | VORN_THREAD_READY)) thread_events_emit_yielding(cause);
  if (cause == VORN_THREAD_CAUSE_PROMPT) probe_prompt_handover();
  probe_release(watched, nullptr, cause);
  return probe_wait(watched, nullptr, cause);
}

// Thread `th` ends, still holding the lock: SUSPENDED, EXITED.
inline void thread_events_end(vorn_thread_t th) {
  uint64_t watched = thread_events_watch();
  if (watch_word_wants(watched, VORN_THREAD_SUSPENDED | VORN_THREAD_EXITED)) thread_events_emit_end(th);
  probe_release(watched, th, VORN_THREAD_CAUSE_END);
  probe_thread_end(th);
}

// Called by the tick thread of `domain_id` before it renews the interrupt
// request: while the report is off, one relaxed load.
inline void thread_stall_watch(int domain_id, struct vorn_domain_state* domain_state) {
#ifndef VORN_THREAD_EVENTS_BASELINE
  if (__builtin_expect(thread_stall_ticks.load(std::memory_order_relaxed) != 0, 0))
    thread_stall_check(domain_id, domain_state);
#else
  (void)domain_id;
  (void)domain_state;
#endif
}
