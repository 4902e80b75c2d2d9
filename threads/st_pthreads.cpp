// The threading layer over POSIX threads.
//
// Master lock.  A domain's master lock is the word `busy`, with the mutex
// `lock` and the wake-up word `is_free` for the threads that wait for it
// (`is_free` works as a condition variable does; the C library's can lose a
// signal under this load, see wake_word.h).  Only the thread that holds the
// master lock runs host code in the domain, and it also holds the runtime's
// domain lock: the master lock is taken first, then the domain lock, and
// given back in the other order, so the domain lock changes hands only while
// the master lock is held (a thread that waits for the domain lock while
// holding the master lock only delays the others, who all want the master
// lock first).  `waiters` counts the threads in the waiting loops; it changes
// only under `lock` but is atomic because a yield reads it once without
// `lock` to skip the hand-over cheaply.
//
// The word.  Its two bits say whether the lock is held and whether the word
// is guarded.  While nobody waits the word is unguarded, and the lock changes
// hands without `lock`: a take of a free lock is one compare-and-swap (free
// to held) and a give-back another (held to free).  A thread that has to
// wait takes `lock` and guards the word before it looks at it (a
// compare-and-swap that sets the guarded bit over whatever it finds,
// st_masterlock_held).  From then on only a thread holding `lock` changes
// the word, so what code under `lock` reads of it stays true until it lets
// `lock` go, and the holder's compare-and-swap fails and its give-back goes
// through `lock` too.  No waiter is lost between a holder giving back and a
// waiter arriving: both change the same word by compare-and-swap, so either
// the give-back comes first and the waiter finds the lock free and takes it,
// or the guard comes first and the holder gives back under `lock`, where it
// sees the waiter counted and wakes it.  The word goes back to unguarded
// only under `lock`, as the lock changes hands while no thread is counted in
// `waiters` and the list below is empty; while one is, the word stays
// guarded.
//
// A give-back without `lock` gives the domain lock back first, going idle,
// then frees the word; if a waiter guarded the word in between, the holder
// takes the domain lock back and gives the master lock up under `lock`, as
// if the waiter had come first.  A take without `lock` takes the word, then
// the domain lock.
//
// Under `lock` the hand-over is not first come, first served: each release
// or yield signals one waiter, and a woken waiter that finds the lock held
// again waits again.  The wake-up is counted under `lock` and made once
// `lock` is let go (by the release after its unlock, by the yield as its
// own wait begins), so that the woken thread finds `lock` free instead of
// sleeping on it again.  A yielding thread counts itself as a waiter, so the
// thread it handed over to sees a waiter when it releases and does not let
// the domain go idle.
//
// On one CPU a waiter runs only while the holder is off the CPU.  A thread
// that begins waiting during a hold has run in the holder's place (often
// woken by the holder itself) and sleeps until the release.  Woken then, it
// may get the CPU only once the releaser blocks, and whatever it hands back
// (a turn, a reply) then needs another wake-up and two more context
// switches.  So a release that wakes such a waiter yields the CPU to it,
// unless the kernel has switched to it already: the releaser is outside the
// domain, and its own call starts when the new holder blocks or has had its
// slice.
//
// The hand-off.  The lock also keeps a list of threads that wait to be handed
// it directly, each on its own word: the holder takes one out, leaves the
// lock held, gives the domain lock back, and wakes it; it takes the domain
// lock once it has `lock` again.  Nobody holds the domain lock between the
// two, though the master lock is held, which only the waiting loops can see,
// and they wait.
// The domain never goes idle in a hand-off, so the service thread is not
// told.  Only the prompt-resume policy puts threads in the list, and it
// chooses whom each hand-off goes to (prompt_resume); a release or yield
// that finds the list empty is the plain one above, whether the policy is
// on or off, and pays one test of the list for it.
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
#include <sched.h>
#include <stddef.h>
#include <string.h>

#include "prompt_resume.h"
#include "st_clock.h"
#include "vorn/vorn.h"

namespace {

// Under `lock`: waits for the next hand-over.  Waiting for the master lock
// is not a cancellation point (the wake-up word's wait is none): a thread
// cancelled there would unwind holding `lock` and counted among the waiters,
// and a cancellation acted on in the destructor that leaves a blocking
// section would end the process.  A cancellation that arrives meanwhile is
// acted on at the thread's next cancellation point.
void wait_for_hand_over(st_masterlock* m) VORN_REQUIRES(m->lock) { wake_word_wait(&m->is_free, &m->lock.m); }

// Under `lock`: wakes one thread waiting on `is_free`.
void signal_hand_over(st_masterlock* m) VORN_REQUIRES(m->lock) { wake_word_wake_one(&m->is_free); }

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

// Under `lock`: whether the word must stay guarded, with a thread counted
// as waiting or in the list.
bool must_guard(st_masterlock* m) VORN_REQUIRES(m->lock) {
  return st_masterlock_waiters(m) != 0 || m->first != nullptr;
}

// Under `lock`, with the word guarded (or held by the caller): marks the lock
// held or free, leaving the word unguarded when nobody waits.  Release, for
// a thread that takes a free lock without `lock`.
void set_busy(st_masterlock* m, bool held) VORN_REQUIRES(m->lock) {
  m->busy.store((held ? ST_MASTERLOCK_HELD : 0) | (must_guard(m) ? ST_MASTERLOCK_GUARDED : 0),
                std::memory_order_release);
}

// Under `lock`: a new hold begins, by a thread that found the lock free or
// was handed it.
void begin_hold(st_masterlock* m) VORN_REQUIRES(m->lock) {
  m->holds++;
  m->waited_in_hold = false;
}

// Under `lock`, with the word guarded: the lock is taken, found free or
// handed over.
void take(st_masterlock* m) VORN_REQUIRES(m->lock) {
  set_busy(m, true);
  begin_hold(m);
}

// Without `lock`, by a releaser on one CPU that woke a thread which began
// waiting during its hold, `holds` being `released_at` then: lets that thread
// take the lock before the releaser goes on.  Once the lock has changed hands
// a yield would only give the CPU to whoever else is runnable.
void yield_to_woken(st_masterlock* m, uint32_t released_at) VORN_EXCLUDES(m->lock) {
  m->lock.lock();
  bool taken = m->holds != released_at;
  m->lock.unlock();
  if (!taken) sched_yield();
}

bool runs_on_one_cpu() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
}

// Under `lock`, by a yielder counted in `waiters`: waits on `is_free` until
// it finds the lock free, and takes it, counted no more.  A wake-up its
// yield counted (`wake_owed`) is made as its first wait lets go of `lock`.
// The yielder is counted while it waits, so the word stays guarded.
void yielder_wait(st_masterlock* m, bool wake_owed) VORN_REQUIRES(m->lock) {
  do {
    wake_word_wake_and_wait(&m->is_free, &m->lock.m, wake_owed);
    wake_owed = false;
  } while (st_masterlock_held(m));
  m->waiters.fetch_sub(1, std::memory_order_relaxed);
  take(m);
}

// Without `lock`: takes the lock if it is free and unguarded, and the
// domain lock after it.
bool acquire_fast(st_masterlock* m) {
  uint32_t free = 0;
  if (!m->busy.compare_exchange_strong(free, ST_MASTERLOCK_HELD, std::memory_order_acquire,
                                       std::memory_order_relaxed))
    return false;
  st_bt_lock_acquire();
  return true;
}

// Without `lock`, by the holder: gives the lock back if the word is
// unguarded, the domain lock first (nobody waits: the domain goes idle).
// False, with everything held as before, when a waiter has guarded the word.
bool release_fast(st_masterlock* m) {
  if (m->busy.load(std::memory_order_relaxed) != ST_MASTERLOCK_HELD) return false;
  st_bt_lock_release(false);
  uint32_t held = ST_MASTERLOCK_HELD;
  if (m->busy.compare_exchange_strong(held, 0, std::memory_order_release, std::memory_order_relaxed)) return true;
  // A waiter came in between; it waits under `lock`, and the give-back
  // below that sees it needs the domain lock held.
  st_bt_lock_acquire();
  return false;
}

void unlink(st_masterlock* m, st_handoff_waiter* w) VORN_REQUIRES(m->lock) {
  (w->prev != nullptr ? w->prev->next : m->first) = w->next;
  (w->next != nullptr ? w->next->prev : m->last) = w->prev;
  w->prev = w->next = nullptr;
}

}  // namespace

extern "C" {

// --- master lock ------------------------------------------------------------

// Unchecked: the initializing thread is the lock's only user (below).
int st_masterlock_init(st_masterlock* m) VORN_NO_THREAD_SAFETY_ANALYSIS {
  if (!m->init) {
    int rc = pthread_mutex_init(&m->lock.m, nullptr);
    if (rc != 0) return rc;
    m->init = true;
  }
  // The initializing thread is the first holder; nobody else can reach the
  // lock yet, so `busy` and the wake-up word (whose count of sleepers a
  // fork child may have inherited from vanished threads) are written
  // without `lock`.
  wake_word_init(&m->is_free);
  m->busy.store(ST_MASTERLOCK_HELD, std::memory_order_relaxed);
  m->holds = 0;
  m->waited_in_hold = false;
  m->one_cpu = runs_on_one_cpu();
  m->waiters.store(0, std::memory_order_relaxed);
  m->first = m->last = nullptr;
  m->handed_to = nullptr;
  return 0;
}

uintnat st_masterlock_waiters(st_masterlock* m) { return m->waiters.load(std::memory_order_relaxed); }

bool st_masterlock_held(st_masterlock* m) {
  uint32_t word = m->busy.load(std::memory_order_acquire);
  while ((word & ST_MASTERLOCK_GUARDED) == 0 &&
         !m->busy.compare_exchange_weak(word, word | ST_MASTERLOCK_GUARDED, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
  }
  return (word & ST_MASTERLOCK_HELD) != 0;
}

void st_masterlock_acquire(st_masterlock* m) {
  if (acquire_fast(m)) return;
  m->lock.lock();
  while (st_masterlock_held(m)) {
    m->waited_in_hold = true;
    m->waiters.fetch_add(1, std::memory_order_relaxed);
    wait_for_hand_over(m);
    m->waiters.fetch_sub(1, std::memory_order_relaxed);
  }
  take(m);
  st_bt_lock_acquire();
  m->lock.unlock();
}

bool st_masterlock_try_acquire(st_masterlock* m) {
  if (acquire_fast(m)) return true;
  m->lock.lock();
  bool free = !st_masterlock_held(m);
  if (free) {
    take(m);
    st_bt_lock_acquire();
  }
  m->lock.unlock();
  return free;
}

void st_masterlock_release(st_masterlock* m) {
  if (release_fast(m)) return;
  m->lock.lock();
  if (m->first != nullptr) {
    prompt_resume_release_listed(m);
    return;
  }
  // The domain lock first: a thread that takes the word without `lock`
  // finds the domain lock free.
  st_bt_lock_release(st_masterlock_waiters(m) != 0);
  set_busy(m, false);
  bool wake = wake_word_post(&m->is_free);
  bool yield_after = wake && m->one_cpu && m->waited_in_hold;
  uint32_t released_at = m->holds;
  m->lock.unlock();
  // Once `lock` is free: a waiter woken while it is held would run into it
  // and sleep again.  The wake-up was counted under `lock`, so it cannot be
  // lost meanwhile.
  if (wake) wake_word_wake(&m->is_free);
  if (yield_after) yield_to_woken(m, released_at);
}

void st_thread_yield(st_masterlock* m) {
  m->lock.lock();
  // Exact under `lock`: with nobody waiting nobody would hand the lock back.
  if (st_masterlock_waiters(m) == 0) {
    m->lock.unlock();
    return;
  }
  if (m->first != nullptr) {
    prompt_resume_yield_listed(m);
    return;
  }
  // Somebody waits, so the word is guarded, and stays so while the yielder
  // is counted.
  m->waiters.fetch_add(1, std::memory_order_relaxed);
  set_busy(m, false);
  bool wake = wake_word_post(&m->is_free);
  vorn_release_domain_lock();
  yielder_wait(m, wake);
  vorn_acquire_domain_lock();
  m->lock.unlock();
}

// --- the hand-off -------------------------------------------------------------

void st_masterlock_enlist(st_masterlock* m, st_handoff_waiter* w, bool first) {
  // Guarded before the thread is counted: the holder gives back under `lock`.
  st_masterlock_held(m);
  w->handed.store(false, std::memory_order_relaxed);
  w->handed_asleep = false;
  wake_word_init(&w->wake);
  if (first) {
    w->prev = nullptr;
    w->next = m->first;
    (m->first != nullptr ? m->first->prev : m->last) = w;
    m->first = w;
  } else {
    w->next = nullptr;
    w->prev = m->last;
    (m->last != nullptr ? m->last->next : m->first) = w;
    m->last = w;
  }
  m->waiters.fetch_add(1, std::memory_order_relaxed);
}

void st_masterlock_hand_off(st_masterlock* m, st_handoff_waiter* w, bool may_take_over) {
  unlink(m, w);
  vorn_release_domain_lock();
  w->handed_asleep = w->wake.sleepers != 0;
  m->handed_to = may_take_over && w->handed_asleep ? w : nullptr;
  w->handed.store(true, std::memory_order_release);
  wake_word_wake_one(&w->wake);
}

void st_masterlock_take_hand_off(st_masterlock* m, st_handoff_waiter* w, bool yielding) {
  if (m->handed_to == w) m->handed_to = nullptr;
  m->waiters.fetch_sub(1, std::memory_order_relaxed);
  take(m);
  if (yielding)
    vorn_acquire_domain_lock();
  else
    st_bt_lock_acquire();
}

st_handoff_waiter* st_masterlock_take_over(st_masterlock* m) {
  // Still counted among the sleepers: it has not taken `lock` since it was
  // woken, so it has not looked at `handed` yet.
  st_handoff_waiter* w = m->handed_to;
  m->handed_to = nullptr;
  begin_hold(m);
  w->handed.store(false, std::memory_order_relaxed);
  w->prev = nullptr;
  w->next = m->first;
  (m->first != nullptr ? m->first->prev : m->last) = w;
  m->first = w;
  st_bt_lock_acquire();
  return w;
}

void st_masterlock_take_free(st_masterlock* m) {
  take(m);
  st_bt_lock_acquire();
}

void st_masterlock_free(st_masterlock* m, bool yielding) {
  if (yielding)
    vorn_release_domain_lock();
  else
    st_bt_lock_release(st_masterlock_waiters(m) != 0);
  set_busy(m, false);
  signal_hand_over(m);
}

void st_masterlock_move_last(st_masterlock* m, st_handoff_waiter* w) {
  unlink(m, w);
  w->prev = m->last;
  (m->last != nullptr ? m->last->next : m->first) = w;
  m->last = w;
}

void st_masterlock_yield_outside(st_masterlock* m) {
  st_masterlock_held(m);
  m->waiters.fetch_add(1, std::memory_order_relaxed);
  yielder_wait(m, false);
  vorn_acquire_domain_lock();
}

void st_masterlock_sleep(st_masterlock* m, st_handoff_waiter* w, uint64_t deadline_ns) {
  if (w->handed.load(std::memory_order_relaxed)) return;
  if (deadline_ns == 0)
    wake_word_wait(&w->wake, &m->lock.m);
  else
    wake_word_wait_until(&w->wake, &m->lock.m, deadline_ns);
}

void st_masterlock_wake(st_handoff_waiter* w) { wake_word_wake_one(&w->wake); }

void st_masterlock_spin(st_masterlock* m, st_handoff_waiter* w, uint64_t until_ns) {
  if (until_ns == 0 || st_clock_ns(CLOCK_MONOTONIC) >= until_ns) return;
  for (unsigned i = 1; !w->handed.load(std::memory_order_acquire); i++) {
    __builtin_ia32_pause();
    if (i % 64 == 0 && st_clock_ns(CLOCK_MONOTONIC) >= until_ns) return;
  }
  // Handed the lock: the hand-off lets go of `lock` at once; a waiter that
  // slept on the mutex now would pay a wake-up for those few instructions.
  for (int i = 0; i < 1000; i++) {
    if (m->lock.try_lock()) {
      m->lock.unlock();
      return;
    }
    __builtin_ia32_pause();
  }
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
