// Event hooks: the registry of callbacks and the dispatch of events to them.
//
// The registry is a fixed array of places.  A place's `events` says which
// events its hook wants (0: free or being removed); `running` counts the
// calls of its hook under way.  The hook and its data are written only while
// the place is free and no call is under way, before `events` is published
// with a release store, and read only after a load of `events` that saw it.
//
// Removal must not return while a call of the removed hook is still under
// way.  The dispatcher looks at every place's `events` once, cheaply, and
// then, for each place it wants, counts itself in `running` and reads
// `events` again; the remover clears `events` and then reads `running`, all
// seq_cst.  Of two
// such pairs one always sees the other: either the dispatcher finds the place
// cleared and skips the hook, or the remover finds the call counted and
// waits for it.
//
// Adding and removing take `registry_mutex`; dispatch takes no lock.
//
// Two clocks.  The hooks' timestamps are CLOCK_MONOTONIC's; the contention
// accumulator reads the figures' own clock (st_clock.h).  An event reads
// each clock only when somebody watches it on that clock: with the figures
// off, the hooks' path reads no more than before, and with no hook
// registered the figures' path reads no CLOCK_MONOTONIC.
#include "thread_events.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "st_clock.h"

namespace {

// The registered hooks' union, and the accumulator's set while any domain's
// figures are on: each written under registry_mutex and read by the event
// paths, the accumulator's set with release and acquire, so that a path
// that sees it sees the figures' clock chosen before it.
// Their union is the watch word's events part.
std::atomic<unsigned> hooked_events{0};
std::atomic<unsigned> figures_events{0};

constexpr int hook_places = 16;

struct alignas(64) hook_place {
  std::atomic<unsigned> events{0};        // seq_cst; 0 while free or being removed
  std::atomic<unsigned> running{0};       // seq_cst increments, release decrements
  vorn_thread_event_hook hook = nullptr;  // see above
  void* data = nullptr;
  unsigned generation = 0;  // under registry_mutex: tells handles of one place apart
  bool taken = false;       // under registry_mutex
};

hook_place places[hook_places];
pthread_mutex_t registry_mutex = PTHREAD_MUTEX_INITIALIZER;

// Non-null while the calling thread runs hooks: a hook that removed a hook
// could wait for itself, or for a hook that waits for it.  A key rather than
// a thread_local: the module is loaded at run time, and its threads end
// detached, where the dynamic thread-local storage of a loaded module is
// freed without an order the thread sanitizer can see.
// Made by the first registration, under registry_mutex; a creation that
// failed is tried again by the next registration instead of leaving the
// hooks refused for the rest of the process.
pthread_key_t dispatch_key;
std::atomic<bool> dispatch_key_made{false};  // set once under registry_mutex, release/acquire

bool in_dispatch() {
  // Without the key no hook was ever registered, so none is running.
  return dispatch_key_made.load(std::memory_order_acquire) && pthread_getspecific(dispatch_key) != nullptr;
}

// Handles: place index + 1 in the low bits, the place's generation above, so
// that a stale handle does not remove the place's next hook.
constexpr int place_bits = 5;
int handle_of(int index, unsigned generation) {
  return static_cast<int>(((generation & 0x3ffffffu) << place_bits) | static_cast<unsigned>(index + 1));
}

// Under registry_mutex.
void recompute_watched() {
  unsigned all = 0;
  for (const hook_place& place : places) {
    if (place.taken) all |= place.events.load(std::memory_order_relaxed);
  }
  hooked_events.store(all, std::memory_order_relaxed);
  unsigned watched = all | figures_events.load(std::memory_order_relaxed);
  static_assert(VORN_THREAD_EVENTS_ALL < (1u << (64 - watch_events_shift)), "the events fit the watch word");
  // The events' part of the watch word; a tracer may raise a semaphore in
  // the other parts meanwhile, which the exchange then keeps.
  uint64_t word = vorn_watch_word.load(std::memory_order_relaxed);
  uint64_t semaphores = (uint64_t{1} << watch_events_shift) - 1;
  while (!vorn_watch_word.compare_exchange_weak(word, (word & semaphores) | watch_event(watched),
                                                std::memory_order_relaxed)) {
  }
}

vorn_thread_t own_record() { return vorn_own_record; }

// One moment of one or more events, on the clocks of those who watch them:
// `figures` and `hooked` are the events the accumulator and the hooks were
// watching when it was taken, each clock read only for a watcher of its own.
struct event_moment {
  unsigned figures;
  unsigned hooked;
  uint64_t ticks;  // the figures' clock
  uint64_t ns;     // CLOCK_MONOTONIC
};

[[gnu::always_inline]] inline event_moment moment_of(unsigned events) {
  event_moment m{figures_events.load(std::memory_order_acquire) & events,
                 hooked_events.load(std::memory_order_relaxed) & events, 0, 0};
  // A RESUMED's reading must come after the lock it reports was taken.
  if (m.figures != 0) m.ticks = (events & VORN_THREAD_RESUMED) != 0 ? st_ticks_ordered() : st_ticks();
  if (m.hooked != 0) m.ns = st_clock_ns(CLOCK_MONOTONIC);
  return m;
}

// A null record means the calling thread's own; the accumulator finds its
// own entry without it.
[[gnu::always_inline]] inline void emit(unsigned event, vorn_thread_t th, vorn_thread_event_cause cause,
                                        const event_moment& m) {
  // The accumulator is called directly, not as a hook: what a hook's call
  // costs on top (the cancellation state, the nesting key, the counted
  // call) would be most of what the figures cost.
  if ((m.figures & event) != 0) thread_contention_account(event, th, cause, m.ticks);
  if ((m.hooked & event) == 0) return;
  if (th == nullptr) th = own_record();
  if (th == nullptr) return;
  vorn_thread_event_info info{};
  info.event = static_cast<vorn_thread_event>(event);
  info.cause = cause;
  info.thread_id = th->id;
  info.domain_id = th->domain_id;
  info.timestamp_ns = m.ns;
  thread_events_dispatch(&info);
}

}  // namespace

extern "C" {

uint64_t vorn_thread_event_clock(void) { return st_clock_ns(CLOCK_MONOTONIC); }

int vorn_thread_event_hook_add(unsigned events, vorn_thread_event_hook hook, void* data) {
  events &= VORN_THREAD_EVENTS_ALL;
  if (events == 0 || hook == nullptr) return 0;
  st_mutex_guard guard(&registry_mutex);
  // Without the key no hook could tell it runs inside another.
  if (!dispatch_key_made.load(std::memory_order_relaxed)) {
    if (pthread_key_create(&dispatch_key, nullptr) != 0) return 0;
    dispatch_key_made.store(true, std::memory_order_release);
  }
  for (int i = 0; i < hook_places; i++) {
    hook_place& place = places[i];
    if (place.taken) continue;
    place.taken = true;
    place.generation++;
    place.hook = hook;
    place.data = data;
    place.events.store(events, std::memory_order_seq_cst);
    recompute_watched();
    return handle_of(i, place.generation);
  }
  return 0;
}

int vorn_thread_event_hook_remove(int handle) {
  if (handle <= 0 || in_dispatch()) return 0;
  int index = (handle & ((1 << place_bits) - 1)) - 1;
  if (index < 0 || index >= hook_places) return 0;
  hook_place& place = places[index];
  {
    st_mutex_guard guard(&registry_mutex);
    if (!place.taken || handle_of(index, place.generation) != handle) return 0;
    place.events.store(0, std::memory_order_seq_cst);
    recompute_watched();
  }
  // Calls under way finish on their own threads; they take no lock that
  // this thread may hold, so waiting cannot deadlock.  The place stays taken
  // until then, so nobody reuses it.
  unsigned spins = 0;
  while (place.running.load(std::memory_order_seq_cst) != 0) {
    if (++spins < 64) {
      sched_yield();
    } else {
      timespec pause = {0, 50000};
      nanosleep(&pause, nullptr);
    }
  }
  st_mutex_guard guard(&registry_mutex);
  place.hook = nullptr;
  place.data = nullptr;
  place.taken = false;
  return 1;
}

void thread_events_watch_figures(unsigned events) noexcept {
  st_mutex_guard guard(&registry_mutex);
  figures_events.store(events, std::memory_order_release);
  recompute_watched();
}

int thread_events_hooked(unsigned events) noexcept {
  return (hooked_events.load(std::memory_order_relaxed) & events) != 0 ? 1 : 0;
}

void thread_events_after_fork(void) noexcept {
  vorn_mutex_reinit_in_child(&registry_mutex);
  // A call that was under way in a vanished thread never finishes; counted,
  // it would keep the removal of its hook waiting for ever.
  for (hook_place& place : places) place.running.store(0, std::memory_order_relaxed);
  vorn_thread_t survivor = own_record();
  thread_contention_after_fork(survivor);
  thread_stall_after_fork();
  if (survivor == nullptr) return;
  // One timestamp for all: they vanished together.
  event_moment now = moment_of(VORN_THREAD_EXITED);
  for (vorn_thread_t th = survivor->next; th != survivor; th = th->next) {
    emit(VORN_THREAD_EXITED, th, VORN_THREAD_CAUSE_NONE, now);
    probe_thread_end(th);
  }
}

void thread_events_dispatch(const vorn_thread_event_info* info) noexcept {
  // A hook that reached a cancellation point must not end the thread with
  // its call still counted: removal would wait for it for ever.
  st_no_cancellation_scope no_cancellation;
  // The key exists: a hook is registered only once it does.
  void* outer = pthread_getspecific(dispatch_key);
  pthread_setspecific(dispatch_key, &dispatch_key);
  // A cheap look at every place first (most are free), then the calls: a
  // hook may have been removed between the look and its turn, after the
  // calls before it, so each is counted and looked at again before it runs.
  unsigned wanted = 0;
  for (int i = 0; i < hook_places; i++) {
    if ((places[i].events.load(std::memory_order_relaxed) & info->event) != 0) wanted |= 1u << i;
  }
  for (int i = 0; wanted != 0; i++, wanted >>= 1) {
    if ((wanted & 1u) == 0) continue;
    hook_place& place = places[i];
    place.running.fetch_add(1, std::memory_order_seq_cst);
    if ((place.events.load(std::memory_order_seq_cst) & info->event) != 0) place.hook(info, place.data);
    place.running.fetch_sub(1, std::memory_order_release);
  }
  pthread_setspecific(dispatch_key, outer);
}

void thread_event_emit(unsigned event, vorn_thread_t th, vorn_thread_event_cause cause) noexcept {
  emit(event, th, cause, moment_of(event));
}

void thread_events_emit_begin(vorn_thread_t th) noexcept {
  event_moment now = moment_of(VORN_THREAD_STARTED | VORN_THREAD_READY | VORN_THREAD_RESUMED);
  emit(VORN_THREAD_STARTED, th, VORN_THREAD_CAUSE_NONE, now);
  emit(VORN_THREAD_READY, th, VORN_THREAD_CAUSE_START, now);
  emit(VORN_THREAD_RESUMED, th, VORN_THREAD_CAUSE_START, now);
}

void thread_events_emit_starting(vorn_thread_t th) noexcept {
  event_moment now = moment_of(VORN_THREAD_STARTED | VORN_THREAD_READY);
  emit(VORN_THREAD_STARTED, th, VORN_THREAD_CAUSE_NONE, now);
  emit(VORN_THREAD_READY, th, VORN_THREAD_CAUSE_START, now);
}

void thread_events_emit_yielding(vorn_thread_event_cause cause) noexcept {
  event_moment now = moment_of(VORN_THREAD_SUSPENDED | VORN_THREAD_READY);
  // The hooks' record looked up once for both; the accumulator needs none.
  vorn_thread_t th = now.hooked != 0 ? own_record() : nullptr;
  emit(VORN_THREAD_SUSPENDED, th, cause, now);
  emit(VORN_THREAD_READY, th, cause, now);
}

void thread_events_emit_end(vorn_thread_t th) noexcept {
  event_moment now = moment_of(VORN_THREAD_SUSPENDED | VORN_THREAD_EXITED);
  if (th == nullptr && now.hooked != 0) th = own_record();
  emit(VORN_THREAD_SUSPENDED, th, VORN_THREAD_CAUSE_END, now);
  emit(VORN_THREAD_EXITED, th, VORN_THREAD_CAUSE_NONE, now);
}

}  // extern "C"
