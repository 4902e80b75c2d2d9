// The domain lock and the domain service thread.
//
// Domain lock.  A futex word whose low two bits are the lock: free, held,
// and held with possible waiters (contended).  An uncontended take is one
// compare-and-swap and a give-back one atomic operation, with no global lock
// and no system call; only a give-back that finds the lock contended wakes a
// futex waiter.  The third bit is answering mode (below), kept in the same
// word so that going idle (vorn_bt_release_idle) and coming back
// (vorn_bt_acquire) are each one atomic operation too: a lock that changes
// hands keeps the bit as it is.  The holder's thread tag is kept beside the
// word so that a give-back by a thread that does not hold the lock is caught.
//
// Service thread.  Each running domain has one, which answers stop-the-world
// requests and external interrupts on the domain's behalf while no thread of
// the domain runs host code.  It may take the domain lock only in answering
// mode, which vorn_bt_exit_quelt enters just before the domain goes idle and
// vorn_bt_enter_quelt leaves just before a thread takes the lock back.  A
// domain whose lock is given back without vorn_bt_exit_quelt (a hand-over to
// another thread of the domain) is answered for by nobody until one of its
// threads takes the lock and polls: this is what makes the notifications
// load-bearing.
//
// The service thread sleeps on its condition variable until it is in
// answering mode and the domain's poll word is set.  Two stores race there: a
// requester sets the poll word and then looks at the mode; exit_quelt (or
// the idle give-back) sets the mode and then looks at the poll word.  Both
// pairs are seq_cst, so at least one side sees the other's store and
// notifies under the service mutex, which the service thread holds while it
// tests its condition: no wake-up is lost.
//
// The service thread takes the lock only with a try, and only while the
// word says free and answering: if a thread of the domain holds it, that
// thread is between exit_quelt and its give-back or is taking the lock back,
// and polls anyway.  The service thread then marks the lock contended and
// sets `service_wants_lock`, so that the give-back takes its slow path and
// notifies; it never spins.
//
// When it wakes.  For a stop-the-world request, at once, whatever else holds.
// For an interrupt request, once: when the hook leaves the request in place
// (the thread library's hook yields only on a thread of the domain), the
// request is marked declined, and until a running thread of the domain takes
// the poll word neither an interrupt nor the next exit_quelt wakes the
// service thread for it.  A loop of blocking sections that never polls takes
// the poll word as it enters each section (interrupts.cpp), so a tick wakes
// the service thread at most once, when it lands while the domain is idle.
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "internal.h"

namespace {

// A thread's identity for the holder check: the address of a thread-local.
__thread char thread_tag __attribute__((tls_model("initial-exec")));
// The domain whose service thread the calling thread is, or null.
__thread vorn_domain_state* serving __attribute__((tls_model("initial-exec"))) = nullptr;

constexpr int kFree = domain_lock_free;
constexpr int kHeld = domain_lock_held;
constexpr int kContended = domain_lock_contended;

int* futex_addr(std::atomic<int>* word) { return reinterpret_cast<int*>(word); }

void futex_wait(std::atomic<int>* word, int expected) {
  syscall(SYS_futex, futex_addr(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_one(std::atomic<int>* word) {
  syscall(SYS_futex, futex_addr(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

int lock_of(int word) { return word & domain_lock_state; }
int with_lock(int word, int lock) { return (word & ~domain_lock_state) | lock; }

// Takes the lock, clearing the bits of `clear` (0, or answering mode) in the
// take itself and leaving the others as it finds them.  A thread that has
// to wait clears them first too, so that nobody answers for the domain
// while it waits; and since a thread that goes idle meanwhile sets
// answering mode again, the take clears them once more.  A thread that has
// slept takes the lock marked contended, since others may still sleep.
void lock_word_acquire(vorn_domain_internal* in, int clear) {
  int c = in->lock_word.load(std::memory_order_relaxed);
  if (lock_of(c) == kFree && in->lock_word.compare_exchange_strong(c, with_lock(c & ~clear, kHeld),
                                                                   std::memory_order_acquire, std::memory_order_relaxed))
    return;
  if ((c & clear) != 0) in->lock_word.fetch_and(~clear, std::memory_order_release);
  for (;;) {
    c = in->lock_word.load(std::memory_order_relaxed);
    if (lock_of(c) == kFree) {
      if (in->lock_word.compare_exchange_weak(c, with_lock(c & ~clear, kContended), std::memory_order_acquire,
                                              std::memory_order_relaxed))
        return;
      continue;
    }
    if (lock_of(c) == kHeld &&
        !in->lock_word.compare_exchange_weak(c, with_lock(c, kContended), std::memory_order_relaxed))
      continue;
    // A change of answering mode meanwhile only ends the wait early.
    futex_wait(&in->lock_word, with_lock(c, kContended));
  }
}

// The service thread's try: only a free lock in answering mode.
bool lock_word_try_answering(vorn_domain_internal* in) {
  int c = kFree | domain_lock_answering;
  return in->lock_word.compare_exchange_strong(c, kHeld | domain_lock_answering, std::memory_order_acquire,
                                               std::memory_order_relaxed);
}

// The slow path of a give-back: a futex waiter or the service thread may be
// waiting for the lock.
void lock_word_wake(vorn_domain_state* d) {
  vorn_domain_internal* in = d->internal;
  futex_wake_one(&in->lock_word);
  if (in->service_wants_lock.exchange(0, std::memory_order_seq_cst) != 0) vorn_service_notify(d);
}

void lock_word_release(vorn_domain_state* d) {
  // Acquire as well: reading the service thread's mark (or an RMW after it)
  // makes its `service_wants_lock` store visible to the slow path.
  int was = d->internal->lock_word.fetch_and(~domain_lock_state, std::memory_order_acq_rel);
  if (lock_of(was) == kContended) lock_word_wake(d);
}

// The holder check of a give-back.
void check_holder(vorn_domain_internal* in, const char* what) {
  if (in->lock_holder.load(std::memory_order_relaxed) != &thread_tag) vorn_fatal_error(what);
  in->lock_holder.store(nullptr, std::memory_order_relaxed);
}

bool answering(vorn_domain_internal* in, std::memory_order order) {
  return (in->lock_word.load(order) & domain_lock_answering) != 0;
}

// What exit_quelt does once answering mode is on: wakes the service thread
// if a request is for it.
void notify_if_requested(vorn_domain_state* d) {
  vorn_domain_internal* in = d->internal;
  if (d->interrupt_pending.load(std::memory_order_seq_cst) == 0) return;
  // A poll word left set by a declined request is no work for the service
  // thread, unless a stop-the-world came too.  The mark changes only in the
  // hands of the domain lock's holder, the caller.  Seq_cst against the
  // initiator's stores of the request and the poll word: a service thread
  // that looked at the mode before the store of it left the initiator's
  // notification to this one, and then this load sees the request.
  if (in->interrupt_declined.load(std::memory_order_relaxed) == 0 ||
      in->stw_request.load(std::memory_order_seq_cst) != 0)
    vorn_service_notify(d);
}

// Answers for the idle domain while holding its lock.  Signal handlers never
// run here: they wait for a thread of the domain.
void serve(vorn_domain_state* d) { vorn_answer_interrupts(d); }

// Once the hook has declined a request, only a stop-the-world request is
// work until a running thread takes the poll word: the poll word may be set
// again by the interrupts that no longer wake this thread.
bool has_work(vorn_domain_state* d) {
  vorn_domain_internal* in = d->internal;
  return answering(in, std::memory_order_seq_cst) && d->interrupt_pending.load(std::memory_order_seq_cst) != 0 &&
         (in->interrupt_declined.load(std::memory_order_seq_cst) == 0 ||
          in->stw_request.load(std::memory_order_acquire) != 0);
}

void* service_main(void* arg) {
  auto* d = static_cast<vorn_domain_state*>(arg);
  vorn_domain_internal* in = d->internal;
  vorn_state = d;
  serving = d;
  pthread_mutex_lock(&in->service_mutex);
  while (!in->service_stop) {
    if (!has_work(d)) {
      pthread_cond_wait(&in->service_cond, &in->service_mutex);
      continue;
    }
    // Taken only while answering mode is on: a thread that came back and
    // then handed the domain over without going idle leaves the lock free
    // for a moment, and only an idle domain is answered for.
    if (lock_word_try_answering(in)) {
      in->lock_holder.store(&thread_tag, std::memory_order_relaxed);
      in->service_wants_lock.store(0, std::memory_order_relaxed);
      pthread_mutex_unlock(&in->service_mutex);
      try {
        serve(d);
      } catch (...) {
        vorn_fatal_error("domain service thread: exception while answering for an idle domain");
      }
      // A request the hook did not take waits for the domain's next running
      // thread; answering it again at every interrupt, or at every idle
      // period, would only wake this thread for nothing (a thread library's
      // tick, every 50 ms; a loop of blocking sections, at every section).
      // Marked while the domain lock is held: the running thread that clears
      // the mark when it takes the poll word holds the lock after.  The poll
      // word that serving consumed is set again, so that the thread that
      // next takes the domain lock finds the request at its first poll.
      if (d->requested_external_interrupt.load(std::memory_order_acquire) != 0) {
        in->interrupt_declined.store(1, std::memory_order_seq_cst);
        d->interrupt_pending.store(1, std::memory_order_release);
      }
      vorn_release_domain_lock();
      pthread_mutex_lock(&in->service_mutex);
      continue;
    }
    // Held: make its give-back take the slow path and notify us.  If it was
    // given back meanwhile, try again at once; if answering mode has ended,
    // the test above says so.
    in->service_wants_lock.store(1, std::memory_order_seq_cst);
    int c = in->lock_word.load(std::memory_order_seq_cst);
    if (lock_of(c) == kFree) continue;
    if (lock_of(c) == kHeld &&
        !in->lock_word.compare_exchange_strong(c, with_lock(c, kContended), std::memory_order_seq_cst))
      continue;
    pthread_cond_wait(&in->service_cond, &in->service_mutex);
  }
  pthread_mutex_unlock(&in->service_mutex);
  serving = nullptr;
  vorn_state = nullptr;
  return nullptr;
}

}  // namespace

extern "C" {

void vorn_acquire_domain_lock(void) {
  vorn_domain_internal* in = vorn_state->internal;
  lock_word_acquire(in, 0);
  in->lock_holder.store(&thread_tag, std::memory_order_relaxed);
}

void vorn_release_domain_lock(void) {
  check_holder(vorn_state->internal, "vorn_release_domain_lock: domain lock not held");
  lock_word_release(vorn_state);
}

void vorn_bt_release_idle(void) {
  vorn_domain_state* d = vorn_state;
  vorn_domain_internal* in = d->internal;
  check_holder(in, "vorn_bt_release_idle: domain lock not held");
  // Seq_cst: the mode is on before the poll word is looked at, as in
  // exit_quelt; the lock is free as the mode goes on, so a service thread
  // woken for it finds the lock free.
  int was = in->lock_word.exchange(kFree | domain_lock_answering, std::memory_order_seq_cst);
  if (lock_of(was) == kContended) lock_word_wake(d);
  if ((was & domain_lock_answering) == 0) notify_if_requested(d);
}

void vorn_bt_acquire(void) {
  vorn_domain_internal* in = vorn_state->internal;
  lock_word_acquire(in, domain_lock_answering);
  in->lock_holder.store(&thread_tag, std::memory_order_relaxed);
}

void vorn_reset_domain_lock(void) {
  vorn_domain_internal* in = vorn_state->internal;
  in->lock_holder.store(nullptr, std::memory_order_relaxed);
  in->lock_word.fetch_and(~domain_lock_state, std::memory_order_release);
}

bool vorn_domain_lock_held_by_self(void) {
  return vorn_state->internal->lock_holder.load(std::memory_order_relaxed) == &thread_tag;
}

int vorn_bt_is_in_blocking_section(void) { return answering(vorn_state->internal, std::memory_order_acquire); }

void vorn_bt_enter_quelt(void) {
  vorn_state->internal->lock_word.fetch_and(~domain_lock_answering, std::memory_order_release);
}

void vorn_bt_exit_quelt(void) {
  vorn_domain_state* d = vorn_state;
  d->internal->lock_word.fetch_or(domain_lock_answering, std::memory_order_seq_cst);
  notify_if_requested(d);
}

int vorn_bt_is_self(void) { return serving != nullptr && serving == vorn_state; }

void vorn_service_notify(struct vorn_domain_state* d) {
  vorn::mutex_guard g(&d->internal->service_mutex);
  pthread_cond_signal(&d->internal->service_cond);
}

void vorn_domain_internal_reset(struct vorn_domain_state* d) {
  vorn_domain_internal* in = d->internal;
  in->lock_word.store(kFree, std::memory_order_relaxed);
  in->lock_holder.store(nullptr, std::memory_order_relaxed);
  in->service_wants_lock.store(0, std::memory_order_relaxed);
  in->interrupt_declined.store(0, std::memory_order_relaxed);
  in->service_stop = false;
  in->service_started = false;
  in->stw_request.store(0, std::memory_order_relaxed);
  in->running.store(0, std::memory_order_relaxed);
}

int vorn_service_start(struct vorn_domain_state* d) {
  vorn_domain_internal* in = d->internal;
  {
    vorn::mutex_guard g(&in->service_mutex);
    in->service_stop = false;
  }
  // Signals go to the threads that run host code, never to a service thread.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  int code = pthread_create(&in->service_thread, nullptr, service_main, d);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (code != 0) return code;
  in->service_started = true;
  char name[16];
  (void)std::snprintf(name, sizeof name, "vorn-svc-%d", d->id);
  pthread_setname_np(in->service_thread, name);
  return 0;
}

void vorn_service_stop(struct vorn_domain_state* d) {
  vorn_domain_internal* in = d->internal;
  if (!in->service_started) return;
  {
    vorn::mutex_guard g(&in->service_mutex);
    in->service_stop = true;
    pthread_cond_signal(&in->service_cond);
  }
  pthread_join(in->service_thread, nullptr);
  in->service_started = false;
}

// --- fork ---------------------------------------------------------------------

void vorn_service_fork_prepare(struct vorn_domain_state* d) {
  pthread_mutex_lock(&d->internal->service_mutex);
}

void vorn_service_fork_parent(struct vorn_domain_state* d) {
  pthread_mutex_unlock(&d->internal->service_mutex);
}

// The service thread does not exist in the child: its mutex and condition
// variable are made afresh (the inherited ones are abandoned) and a new
// thread starts, not answering, as the forking thread holds the lock.
void vorn_service_forget(struct vorn_domain_state* d) {
  vorn_domain_internal* in = d->internal;
  if (pthread_mutex_init(&in->service_mutex, nullptr) != 0 ||
      pthread_cond_init(&in->service_cond, nullptr) != 0) {
    vorn_fatal_error("Unix.fork: cannot remake a domain service thread's mutex");
  }
  in->service_started = false;
}

void vorn_service_fork_child(struct vorn_domain_state* d) {
  vorn_service_forget(d);
  vorn_domain_internal* in = d->internal;
  in->lock_word.fetch_and(~domain_lock_answering, std::memory_order_relaxed);
  in->service_wants_lock.store(0, std::memory_order_relaxed);
  in->interrupt_declined.store(0, std::memory_order_relaxed);
  if (vorn_service_start(d) != 0) vorn_fatal_error("Unix.fork: cannot start the domain service thread");
}

}  // extern "C"
