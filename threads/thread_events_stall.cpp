// Stall report: finding, from the tick thread, a thread that keeps its domain
// without reaching a poll point while others wait.
//
// Every tick stores an interrupt request that the running thread consumes at
// its next poll.  Just before it stores the next one, the tick thread looks
// at the last: still there, the holder has not polled for a whole tick.  It
// counts such ticks while threads wait for the master lock, and reports the
// holder when the count reaches the threshold, once per stall; a consumed
// request or a new holder starts the count again.  Who holds the domain, and
// since when, a hook on RESUMED records under a small lock.
//
// The running thread pays nothing: the tick thread reads the request and,
// when it is still there, the waiter count.  With the report off the tick
// thread reads `thread_stall_ticks` only.
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>

#include "thread_events.h"

extern "C" {

std::atomic<unsigned> thread_stall_ticks{0};

}  // extern "C"

namespace {

struct stall_domain {
  pthread_mutex_t holder_lock;  // guards holder and holder_since
  int64_t holder;               // under holder_lock: the last thread to take the lock; -1 unknown
  uint64_t holder_since;        // under holder_lock: when it took it
  // Only the domain's tick thread (one at a time):
  unsigned missed_ticks;
  uint64_t watched_since;  // holder_since of the holder being counted
  bool reported;
};

// One per possible domain, made when the report is first switched on and
// never freed; published with a release store.
std::atomic<stall_domain*> stall_domains{nullptr};
std::atomic<bool> stall_to_stderr{false};
pthread_mutex_t setup_mutex = PTHREAD_MUTEX_INITIALIZER;
int holder_hook = 0;  // under setup_mutex: the RESUMED hook's handle, or 0

void record_holder(const vorn_thread_event_info* info, void* data) {
  stall_domain& d = static_cast<stall_domain*>(data)[info->domain_id];
  pthread_mutex_lock(&d.holder_lock);
  d.holder = info->thread_id;
  d.holder_since = info->timestamp_ns;
  pthread_mutex_unlock(&d.holder_lock);
}

void report(const vorn_thread_event_info& info) {
  if (stall_to_stderr.load(std::memory_order_relaxed)) {
    // The line has nowhere else to go if it cannot be written.
    (void)fprintf(stderr,
                  "vorn: thread %" PRId64 " of domain %d has held the domain for %" PRIu64
                  " ms without reaching a poll point; %" PRIu64 " thread(s) waiting\n",
                  info.thread_id, info.domain_id, info.held_ns / 1000000u, info.waiters);
    (void)fflush(stderr);
  }
  if (thread_events_hooked(VORN_THREAD_STALLED) != 0) thread_events_dispatch(&info);
  probe_stall(&info);
}

// Under setup_mutex.
int stall_report_locked(unsigned ticks, int to_stderr) {
  stall_domain* domains = stall_domains.load(std::memory_order_acquire);
  if (domains == nullptr && ticks != 0) {
    domains = thread_events_domain_array(&stall_domain::holder_lock);
    if (domains == nullptr) return 0;
    for (size_t i = 0; i < vorn_params->max_domains; i++) domains[i].holder = -1;
    stall_domains.store(domains, std::memory_order_release);
  }
  if (ticks != 0 && holder_hook == 0) {
    holder_hook = vorn_thread_event_hook_add(VORN_THREAD_RESUMED, record_holder, domains);
    if (holder_hook == 0) return 0;
  } else if (ticks == 0 && holder_hook != 0) {
    if (vorn_thread_event_hook_remove(holder_hook) == 0) return 0;
    holder_hook = 0;
    // Holders recorded now would be stale when the report comes back on.
    size_t count = vorn_params->max_domains;
    for (size_t i = 0; i < count; i++) {
      pthread_mutex_lock(&domains[i].holder_lock);
      domains[i].holder = -1;
      domains[i].holder_since = 0;
      pthread_mutex_unlock(&domains[i].holder_lock);
    }
  }
  stall_to_stderr.store(to_stderr != 0, std::memory_order_relaxed);
  thread_stall_ticks.store(ticks, std::memory_order_relaxed);
  return 1;
}

}  // namespace

extern "C" {

int vorn_thread_stall_report(unsigned ticks, int to_stderr) {
  if (!threads_initialized.load(std::memory_order_seq_cst)) return 0;
  pthread_mutex_lock(&setup_mutex);
  int done = stall_report_locked(ticks, to_stderr);
  pthread_mutex_unlock(&setup_mutex);
  return done;
}

void thread_stall_after_fork(void) noexcept {
  vorn_mutex_reinit_in_child(&setup_mutex);
  thread_events_domain_array_after_fork(stall_domains.load(std::memory_order_acquire), &stall_domain::holder_lock);
}

void thread_stall_check(int domain_id, vorn_domain_state* domain_state) noexcept {
  stall_domain* domains = stall_domains.load(std::memory_order_acquire);
  if (domains == nullptr) return;
  stall_domain& d = domains[domain_id];
  if (domain_state->requested_external_interrupt.load(std::memory_order_relaxed) == 0) {
    // The last request was consumed: the holder reached a poll point.
    d.missed_ticks = 0;
    d.reported = false;
    return;
  }
  uintnat waiters = st_masterlock_waiters(&thread_table[domain_id].thread_lock);
  if (waiters == 0) return;
  pthread_mutex_lock(&d.holder_lock);
  int64_t holder = d.holder;
  uint64_t since = d.holder_since;
  pthread_mutex_unlock(&d.holder_lock);
  if (holder < 0) return;
  if (since != d.watched_since) {
    d.watched_since = since;
    d.missed_ticks = 0;
    d.reported = false;
  }
  unsigned threshold = thread_stall_ticks.load(std::memory_order_relaxed);
  if (d.reported || ++d.missed_ticks < threshold) return;
  d.reported = true;
  vorn_thread_event_info info{};
  info.event = VORN_THREAD_STALLED;
  info.cause = VORN_THREAD_CAUSE_NONE;
  info.thread_id = holder;
  info.domain_id = domain_id;
  info.timestamp_ns = vorn_thread_event_clock();
  info.held_ns = info.timestamp_ns - since;
  info.waiters = waiters;
  report(info);
}

}  // extern "C"
