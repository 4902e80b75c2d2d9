// The threading layer over POSIX threads.
//
// Master lock.  A domain's master lock is the boolean `busy`, guarded by the
// mutex `lock` and handed over through the condition variable `is_free`.  Only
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
// Prompt hand-over.  Under the prompt-resume policy a thread back from a
// blocking section that finds the lock held may wait on `prompt_turn`
// instead of `is_free`, counted in `prompt_waiters` as well as in `waiters`.
// A release or yield that finds a prompt waiter does not free the lock: it
// leaves `busy` set, sets `handed_off` and signals `prompt_turn`, so the lock
// passes to a prompt waiter as a ticket that no barging acquirer and no
// thread woken from `is_free` can take (both see `busy`).  The prompt waiter
// that wakes to find `handed_off` clears it and takes the domain lock; until
// then nobody holds the domain lock though `busy` is set, which only the
// waiting loops can see, and they wait.  Once counted, the returning thread
// asks the holder to yield at its next poll, through the callback its caller
// gives (the interrupt request the tick makes); the callback runs without
// `lock`, since it may take the runtime's locks.  When the holder honours
// the request is the policy's business (prompt_resume).  With no prompt
// waiter, release and yield hand over as above; what they pay for this is
// one test of `prompt_waiters` under `lock`.  The prompt hand-over signals
// after unlocking wherever it can: the ticket is the prompt waiters' alone.
//
// Under the policy a release also signals `is_free` after unlocking, so that
// the woken waiter does not wake only to wait for `lock`: with one CPU that
// saves it a second switch.  A waiter that meanwhile lost the lock to a
// barging acquirer waits again, as after any wake-up.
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

#include "vorn/vorn.h"

namespace {

// Waiting for the master lock is not a cancellation point: a thread cancelled
// there would unwind holding `lock` and counted among the waiters, and a
// cancellation acted on in the destructor that leaves a blocking section would
// end the process.  A cancellation that arrives meanwhile is acted on at the
// thread's next cancellation point.
void cond_wait_uncancelled(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  st_no_cancellation_scope no_cancellation;
  pthread_cond_wait(cond, mutex);
}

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

// Under `lock`, by a release or yield that leaves the lock: passes it to a
// prompt waiter, `busy` staying set, and returns true; false when none waits.
// The caller signals `prompt_turn`.
bool hand_off_to_prompt_waiter(st_masterlock* m) {
  if (m->prompt_waiters.load(std::memory_order_relaxed) == 0) return false;
  m->handed_off = true;
  return true;
}

}  // namespace

extern "C" {

std::atomic<bool> st_masterlock_signal_after_unlock{false};

// --- master lock ------------------------------------------------------------

int st_masterlock_init(st_masterlock* m) {
  if (!m->init) {
    int rc = pthread_mutex_init(&m->lock, nullptr);
    if (rc != 0) return rc;
    rc = pthread_cond_init(&m->is_free, nullptr);
    if (rc != 0) {
      pthread_mutex_destroy(&m->lock);
      return rc;
    }
    rc = pthread_cond_init(&m->prompt_turn, nullptr);
    if (rc != 0) {
      pthread_cond_destroy(&m->is_free);
      pthread_mutex_destroy(&m->lock);
      return rc;
    }
    m->init = true;
  }
  // The initializing thread is the first holder; nobody else can reach the
  // lock yet, so `busy` is written without `lock`.
  m->busy = true;
  m->waiters.store(0, std::memory_order_relaxed);
  m->prompt_waiters.store(0, std::memory_order_relaxed);
  m->handed_off = false;
  return 0;
}

uintnat st_masterlock_prompt_waiters(st_masterlock* m) {
  return m->prompt_waiters.load(std::memory_order_relaxed);
}

uintnat st_masterlock_waiters(st_masterlock* m) { return m->waiters.load(std::memory_order_relaxed); }

void st_masterlock_acquire(st_masterlock* m) {
  pthread_mutex_lock(&m->lock);
  while (m->busy) {
    m->waiters.fetch_add(1, std::memory_order_relaxed);
    cond_wait_uncancelled(&m->is_free, &m->lock);
    m->waiters.fetch_sub(1, std::memory_order_relaxed);
  }
  m->busy = true;
  st_bt_lock_acquire();
  pthread_mutex_unlock(&m->lock);
}

bool st_masterlock_try_acquire(st_masterlock* m) {
  pthread_mutex_lock(&m->lock);
  bool free = !m->busy;
  if (free) {
    m->busy = true;
    st_bt_lock_acquire();
  }
  pthread_mutex_unlock(&m->lock);
  return free;
}

void st_masterlock_acquire_prompt(st_masterlock* m, void (*ask)(void*), void* ask_arg) {
  pthread_mutex_lock(&m->lock);
  if (m->busy) {
    m->waiters.fetch_add(1, std::memory_order_relaxed);
    m->prompt_waiters.fetch_add(1, std::memory_order_relaxed);
    // Counted first: a holder that sees the request also sees the waiter.
    pthread_mutex_unlock(&m->lock);
    ask(ask_arg);
    pthread_mutex_lock(&m->lock);
    while (!m->handed_off) cond_wait_uncancelled(&m->prompt_turn, &m->lock);
    // The lock was passed with `busy` set: it is this thread's now.
    m->handed_off = false;
    m->prompt_waiters.fetch_sub(1, std::memory_order_relaxed);
    m->waiters.fetch_sub(1, std::memory_order_relaxed);
  }
  m->busy = true;
  st_bt_lock_acquire();
  pthread_mutex_unlock(&m->lock);
}

void st_masterlock_release(st_masterlock* m) {
  pthread_mutex_lock(&m->lock);
  if (hand_off_to_prompt_waiter(m)) {
    // Handed over directly: the domain does not go idle.  The ticket is the
    // prompt waiters' alone, so the signal may come after the unlock.
    vorn_release_domain_lock();
    pthread_mutex_unlock(&m->lock);
    pthread_cond_signal(&m->prompt_turn);
    return;
  }
  m->busy = false;
  st_bt_lock_release(st_masterlock_waiters(m) != 0);
  if (st_masterlock_signal_after_unlock.load(std::memory_order_relaxed)) {
    pthread_mutex_unlock(&m->lock);
    pthread_cond_signal(&m->is_free);
    return;
  }
  pthread_cond_signal(&m->is_free);
  pthread_mutex_unlock(&m->lock);
}

void st_thread_yield(st_masterlock* m) {
  pthread_mutex_lock(&m->lock);
  // Exact under `lock`: with nobody waiting nobody would hand the lock back.
  if (st_masterlock_waiters(m) == 0) {
    pthread_mutex_unlock(&m->lock);
    return;
  }
  m->waiters.fetch_add(1, std::memory_order_relaxed);
  if (hand_off_to_prompt_waiter(m)) {
    pthread_cond_signal(&m->prompt_turn);
  } else {
    m->busy = false;
    pthread_cond_signal(&m->is_free);
  }
  // The domain is handed over without going idle, so the service thread is
  // not told: the woken waiter takes the domain lock at once.
  vorn_release_domain_lock();
  do {
    cond_wait_uncancelled(&m->is_free, &m->lock);
  } while (m->busy);
  m->busy = true;
  m->waiters.fetch_sub(1, std::memory_order_relaxed);
  vorn_acquire_domain_lock();
  pthread_mutex_unlock(&m->lock);
}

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
