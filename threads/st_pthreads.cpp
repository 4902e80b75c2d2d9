// The threading layer over POSIX threads.
//
// Master lock.  A domain's master lock is the boolean `busy`, guarded by the
// mutex `lock` and handed over through `is_free`, which works as a condition
// variable does (a wake-up word: the C library's condition variable can lose
// a signal under this load, see wake_word.h).  Only
// the thread that holds the master lock runs host code in the domain, and it
// also holds the runtime's domain lock.  Every change of `busy` and every take
// or give-back of the domain lock happens under `lock`, so the two locks
// change hands together: `lock` first, then the domain lock, never the other
// way round (a thread that waits for the domain lock while holding `lock`
// only delays the others, who all want `lock` first).  `waiters` counts the
// threads in the waiting loops; it changes only under `lock` but is atomic
// because a yield reads it once without `lock` to skip the hand-over cheaply.
//
// Hand-over is not first come, first served: each release or yield signals
// one waiter, and a woken waiter that finds `busy` set again waits again.  A
// yielding thread counts itself as a waiter, so the thread it handed over to
// sees a waiter when it releases and does not let the domain go idle.
//
// The prompt-resume policy's queue.  With the policy on, a thread that finds
// the lock held does not wait on `is_free`: it waits in the lock's queue
// (handover_queue), counted in `waiters` as well, and every hand-over while
// the queue holds threads is a grant to the one thread the queue chooses:
// `busy` stays set, the granter gives the domain lock back, and the grantee
// takes it once it has `lock` again.  Nobody holds the domain lock between
// the two, though `busy` is set, which only the waiting loops can see, and
// they wait.  The domain never goes idle in such a hand-over, so the service
// thread is not told.  A release or yield that finds the queue empty, and
// no loan under way, hands over as above, whether the policy is on or off;
// with the policy off, what release and yield pay for the queue is one test
// of its counter under `lock`.  A thread that was waiting on `is_free` when
// the policy was switched on is woken at the next grant to join the queue;
// threads queued when it is switched off are granted the lock before any
// that waits on `is_free`, which get it once the queue is empty.  Returning
// threads ask the holder to yield through the callback their caller gives
// (the interrupt request the tick makes), called without `lock`, since it
// may take the runtime's locks.  When the holder honours the request, and
// what its yield is for, is the policy's business (prompt_resume).
//
// Events.  An event's `status` is read and written under its own mutex and
// goes from false to true once; the trigger broadcasts after unlocking.  The
// wait and the timed wait share one loop.  Only this layer touches an
// event's fields; the registry of live events below it (st_event_registry)
// keeps the links embedded in each and hands them back to the fork repair.
//
// None of the acquire, release and yield calls examines a POSIX result: their
// arguments are always valid, initialized objects.
#include "st_pthreads.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>

#include "st_clock.h"
#include "vorn/vorn.h"

namespace {

// Under `lock`: waits for the next hand-over.  Waiting for the master lock
// is not a cancellation point (the wake-up word's wait is none): a thread
// cancelled there would unwind holding `lock` and counted among the waiters,
// and a cancellation acted on in the destructor that leaves a blocking
// section would end the process.  A cancellation that arrives meanwhile is
// acted on at the thread's next cancellation point.
void wait_for_hand_over(st_masterlock* m) { wake_word_wait(&m->is_free, &m->lock); }

// Under `lock`: wakes one thread waiting on `is_free`.
void signal_hand_over(st_masterlock* m) { wake_word_wake_one(&m->is_free); }

// The wait of st_event_wait, and with a deadline (CLOCK_MONOTONIC: a change of
// the wall-clock time must not shorten or stretch it) that of
// st_event_timedwait.  Sets *triggered and returns 0, or returns the code of
// the first call that failed.
int event_wait(st_event e, const st_timeout* deadline, bool* triggered) {
  int rc = pthread_mutex_lock(&e->lock);
  if (rc != 0) return rc;
  try {
    while (!e->status) {
      if (deadline == nullptr) {
        rc = pthread_cond_wait(&e->triggered, &e->lock);
      } else {
        rc = pthread_cond_clockwait(&e->triggered, &e->lock, CLOCK_MONOTONIC, deadline);
        if (rc == ETIMEDOUT) break;
      }
      if (rc != 0) return rc;
    }
  } catch (...) {
    // Only the unwind of a cancellation acted on in the wait comes here: the
    // wait took the mutex back, and a thread that ends must not keep it from
    // the event's other users.
    pthread_mutex_unlock(&e->lock);
    throw;
  }
  *triggered = e->status;
  return pthread_mutex_unlock(&e->lock);
}

st_event event_of(st_event_registry_link* link) {
  return reinterpret_cast<st_event>(reinterpret_cast<char*>(link) - offsetof(st_event_struct, registry));
}

bool queueing() { return st_masterlock_queueing.load(std::memory_order_relaxed); }

uint64_t now_ns() { return st_clock_ns(CLOCK_MONOTONIC); }

// Under `lock`: threads wait for the lock outside its queue, on `is_free`.
bool waiting_outside_queue(st_masterlock* m) {
  uintnat in_queue = handover_queued(&m->queue) + (m->queue.lender != nullptr ? 1 : 0);
  return st_masterlock_waiters(m) > in_queue;
}

// Under `lock`, once the lock has been granted from the queue: with the
// policy on, a thread that waits on `is_free` from before is woken to join
// the queue, where its turn comes.
void bring_outside_waiter_in(st_masterlock* m) {
  if (queueing() && waiting_outside_queue(m)) signal_hand_over(m);
}

// Under `lock`, `busy` set: waits last in the queue's `fifo` until granted,
// and returns with `lock` held.
void wait_in_fifo(st_masterlock* m) {
  handover_waiter self{};
  handover_enqueue_fifo(&m->queue, &self);
  handover_wait(&m->queue, &m->lock, &self);
}

// Under `lock`, `busy` set: waits in the queue's `fifo` until granted, then
// takes the domain lock and returns, `lock` given back.
void acquire_queued(st_masterlock* m) {
  m->waiters.fetch_add(1, std::memory_order_relaxed);
  wait_in_fifo(m);
  m->waiters.fetch_sub(1, std::memory_order_relaxed);
  st_bt_lock_acquire();
  pthread_mutex_unlock(&m->lock);
}

// Under `lock`, by a yielding thread counted in `waiters`: waits on
// `is_free` until it finds the lock free, and takes it.  Woken to find it
// held with the policy switched on meanwhile, it waits in the queue
// instead, where its turn comes as a grant.
void yielder_wait(st_masterlock* m) {
  do {
    wait_for_hand_over(m);
    if (m->busy && queueing()) {
      wait_in_fifo(m);
      return;
    }
  } while (m->busy);
  m->busy = true;
  if (queueing()) handover_took(&m->queue, now_ns());
}

// Under `lock`, by the holder: passes the lock to `next`, which the queue
// chose, giving the domain lock back.  Returns the call that asks the new
// holder to look at the returning threads that still wait (it holds no loan
// they are served within), to be made once `lock` is given back; null when
// none is owed.
void (*grant_from_queue(st_masterlock* m, handover_waiter* next, uint64_t now,
                        handover_grant_kind grant))(void*) {
  vorn_release_domain_lock();
  handover_grant(&m->queue, next, now, grant);
  bring_outside_waiter_in(m);
  return handover_owes_ask(&m->queue) ? m->queue.ask : nullptr;
}

// Under `lock`, by a holder that leaves the lock while the queue is in use:
// grants it to the thread the queue chooses and returns true, `lock` given
// back; false, nothing changed, when the queue chooses nobody.
bool release_to_queue(st_masterlock* m) {
  uint64_t now = now_ns();
  handover_grant_kind grant = HANDOVER_GRANT_PLAIN;
  handover_waiter* next = handover_next_for_release(&m->queue, now, waiting_outside_queue(m), &grant);
  if (next == nullptr) return false;
  void (*ask)(void*) = grant_from_queue(m, next, now, grant);
  void* ask_arg = m->queue.ask_arg;
  pthread_mutex_unlock(&m->lock);
  if (ask != nullptr) ask(ask_arg);
  return true;
}

// Under `lock`, by a holder that yields while the queue is in use or the
// policy on: grants the lock as the queue chooses, waits where the queue
// put the caller (or on `is_free`), and returns true holding the lock again,
// `lock` given back; false, nothing changed, when the queue chooses nobody.
bool yield_to_queue(st_masterlock* m, handover_kind kind) {
  uint64_t now = now_ns();
  handover_waiter self{};
  bool queued = false;
  handover_grant_kind grant = HANDOVER_GRANT_PLAIN;
  handover_waiter* next = handover_next_for_yield(&m->queue, kind, &self, queueing(),
                                                  waiting_outside_queue(m), now, &queued, &grant);
  if (next == nullptr) return false;
  m->waiters.fetch_add(1, std::memory_order_relaxed);
  void (*ask)(void*) = grant_from_queue(m, next, now, grant);
  void* ask_arg = m->queue.ask_arg;
  // A lender spins for its loan's return; a returning thread put first in
  // line again waits for the lender's slice to pass as the oldest does.
  uint64_t spin = handover_lender_spin_ns.load(std::memory_order_relaxed);
  uint64_t spin_until = 0;
  if (m->queue.lender == &self && spin != 0) spin_until = std::min(m->queue.loan_ends_ns + spin, now + 3 * spin);
  if (ask != nullptr || spin_until != 0) {
    pthread_mutex_unlock(&m->lock);
    if (ask != nullptr) ask(ask_arg);
    handover_spin(&self, &m->lock, spin_until);
    pthread_mutex_lock(&m->lock);
  }
  if (queued) {
    handover_wait(&m->queue, &m->lock, &self);
  } else {
    yielder_wait(m);
  }
  m->waiters.fetch_sub(1, std::memory_order_relaxed);
  vorn_acquire_domain_lock();
  pthread_mutex_unlock(&m->lock);
  return true;
}

}  // namespace

extern "C" {

std::atomic<bool> st_masterlock_queueing{false};

// --- master lock ------------------------------------------------------------

int st_masterlock_init(st_masterlock* m) {
  if (!m->init) {
    int rc = pthread_mutex_init(&m->lock, nullptr);
    if (rc != 0) return rc;
    m->init = true;
  }
  // The initializing thread is the first holder; nobody else can reach the
  // lock yet, so `busy` and the wake-up word (whose count of sleepers a
  // fork child may have inherited from vanished threads) are written
  // without `lock`.
  wake_word_init(&m->is_free);
  m->busy = true;
  m->waiters.store(0, std::memory_order_relaxed);
  handover_queue_init(&m->queue);
  return 0;
}

uintnat st_masterlock_prompt_waiters(st_masterlock* m) {
  return m->queue.prompt_queued.load(std::memory_order_relaxed);
}

uintnat st_masterlock_waiters(st_masterlock* m) { return m->waiters.load(std::memory_order_relaxed); }

void st_masterlock_acquire(st_masterlock* m) {
  pthread_mutex_lock(&m->lock);
  while (m->busy) {
    if (queueing()) {
      acquire_queued(m);
      return;
    }
    m->waiters.fetch_add(1, std::memory_order_relaxed);
    wait_for_hand_over(m);
    m->waiters.fetch_sub(1, std::memory_order_relaxed);
  }
  m->busy = true;
  if (queueing()) handover_took(&m->queue, now_ns());
  st_bt_lock_acquire();
  pthread_mutex_unlock(&m->lock);
}

bool st_masterlock_try_acquire(st_masterlock* m) {
  pthread_mutex_lock(&m->lock);
  bool free = !m->busy;
  if (free) {
    m->busy = true;
    if (queueing()) handover_took(&m->queue, now_ns());
    st_bt_lock_acquire();
  }
  pthread_mutex_unlock(&m->lock);
  return free;
}

bool st_masterlock_acquire_prompt(st_masterlock* m, void (*ask)(void*), void* ask_arg) {
  pthread_mutex_lock(&m->lock);
  if (!m->busy) {
    m->busy = true;
    handover_took(&m->queue, now_ns());
    st_bt_lock_acquire();
    pthread_mutex_unlock(&m->lock);
    return true;
  }
  if (handover_take_reserved(&m->queue, now_ns())) {
    st_bt_lock_acquire();
    pthread_mutex_unlock(&m->lock);
    return true;
  }
  handover_waiter self{};
  m->queue.ask = ask;
  m->queue.ask_arg = ask_arg;
  handover_enqueue_prompt(&m->queue, &self);
  m->waiters.fetch_add(1, std::memory_order_relaxed);
  // Queued first: a holder that sees the request also sees the waiter.
  pthread_mutex_unlock(&m->lock);
  ask(ask_arg);
  pthread_mutex_lock(&m->lock);
  handover_wait(&m->queue, &m->lock, &self);
  m->waiters.fetch_sub(1, std::memory_order_relaxed);
  st_bt_lock_acquire();
  pthread_mutex_unlock(&m->lock);
  return !self.granted_asleep;
}

void st_masterlock_release(st_masterlock* m) {
  pthread_mutex_lock(&m->lock);
  if (handover_queue_in_use(&m->queue) && release_to_queue(m)) return;
  m->busy = false;
  st_bt_lock_release(st_masterlock_waiters(m) != 0);
  signal_hand_over(m);
  pthread_mutex_unlock(&m->lock);
}

void st_thread_yield(st_masterlock* m) {
  pthread_mutex_lock(&m->lock);
  // Exact under `lock`: with nobody waiting nobody would hand the lock back.
  if (st_masterlock_waiters(m) == 0) {
    pthread_mutex_unlock(&m->lock);
    return;
  }
  handover_kind kind = m->queue.next_yield;
  m->queue.next_yield = HANDOVER_ROTATE;
  if ((queueing() || handover_queue_in_use(&m->queue)) && yield_to_queue(m, kind)) return;
  m->busy = false;
  m->waiters.fetch_add(1, std::memory_order_relaxed);
  signal_hand_over(m);
  vorn_release_domain_lock();
  yielder_wait(m);
  m->waiters.fetch_sub(1, std::memory_order_relaxed);
  vorn_acquire_domain_lock();
  pthread_mutex_unlock(&m->lock);
}

void st_masterlock_set_next_yield(st_masterlock* m, handover_kind kind) { m->queue.next_yield = kind; }

bool st_masterlock_next_yield_lends(st_masterlock* m) { return m->queue.next_yield == HANDOVER_LEND; }

void st_masterlock_note_tick(st_masterlock* m) { m->queue.ticks.fetch_add(1, std::memory_order_relaxed); }

// --- events -------------------------------------------------------------------

int st_event_create(st_event* res) {
  st_event e = static_cast<st_event>(vorn_stat_alloc_noexc(sizeof(st_event_struct)));
  if (e == nullptr) return ENOMEM;
  int rc = pthread_mutex_init(&e->lock, nullptr);
  if (rc != 0) {
    vorn_stat_free(e);
    return rc;
  }
  rc = pthread_cond_init(&e->triggered, nullptr);
  if (rc != 0) {
    pthread_mutex_destroy(&e->lock);
    vorn_stat_free(e);
    return rc;
  }
  e->status = false;
  // Known from here on to the fork repair, which remakes its locks.
  st_event_registry_add(&e->registry);
  *res = e;
  return 0;
}

int st_event_trigger(st_event e) {
  int rc = pthread_mutex_lock(&e->lock);
  if (rc != 0) return rc;
  e->status = true;
  rc = pthread_mutex_unlock(&e->lock);
  if (rc != 0) return rc;
  return pthread_cond_broadcast(&e->triggered);
}

int st_event_wait(st_event e) {
  bool triggered;
  return event_wait(e, nullptr, &triggered);
}

int st_event_timedwait(st_event e, const st_timeout* deadline, bool* triggered) {
  return event_wait(e, deadline, triggered);
}

int st_event_is_triggered(st_event e, bool* triggered) {
  int rc = pthread_mutex_lock(&e->lock);
  if (rc != 0) return rc;
  *triggered = e->status;
  return pthread_mutex_unlock(&e->lock);
}

int st_event_destroy(st_event e) {
  st_event_registry_remove(&e->registry);
  int rc1 = pthread_mutex_destroy(&e->lock);
  int rc2 = pthread_cond_destroy(&e->triggered);
  vorn_stat_free(e);
  return rc1 != 0 ? rc1 : rc2;
}

int st_event_reinit(st_event e, bool status) {
  int rc = pthread_mutex_init(&e->lock, nullptr);
  if (rc != 0) return rc;
  rc = pthread_cond_init(&e->triggered, nullptr);
  if (rc != 0) return rc;
  e->status = status;
  return 0;
}

void st_event_trigger_in_child(st_event e) { e->status = true; }

int st_event_reinit_all_in_child(void) {
  // The child's only thread reads each status without its mutex, which a
  // vanished thread may hold.
  return st_event_registry_each_in_child([](st_event_registry_link* link) {
    st_event e = event_of(link);
    return st_event_reinit(e, e->status);
  });
}

// --- thread-specific keys -----------------------------------------------------

int st_tls_newkey(st_tlskey* key) { return pthread_key_create(key, nullptr); }

void* st_tls_get(st_tlskey key) { return pthread_getspecific(key); }

void st_tls_set(st_tlskey key, void* data) { pthread_setspecific(key, data); }

// --- OS threads ---------------------------------------------------------------

st_retcode st_thread_create(st_thread_id* res, void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (res == nullptr) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thr;
  int rc = pthread_create(&thr, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc == 0 && res != nullptr) *res = thr;
  return rc;
}

void st_thread_join(st_thread_id thr) { pthread_join(thr, nullptr); }

st_retcode st_thread_set_name(const char* name) {
  // pthread_setname_np fails with ERANGE on a name of more than
  // st_thread_name_max bytes and leaves the old name; a shortened name is more
  // use to ps, top and gdb than none.  The cut backs off over continuation
  // bytes (10xxxxxx) so that no character is split; a name with no character
  // start to back off to is cut at the limit rather than to nothing.
  char buf[st_thread_name_max + 1];
  size_t len = strnlen(name, st_thread_name_max + 1);
  if (len > st_thread_name_max) {
    len = st_thread_name_max;
    while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) len--;
    if (len == 0) len = st_thread_name_max;
  }
  memcpy(buf, name, len);
  buf[len] = '\0';
  return pthread_setname_np(pthread_self(), buf);
}

}  // extern "C"
