// Foreign threads that end without unregistering.
//
// A registered foreign thread may return from its start routine, call
// pthread_exit or be cancelled without calling vorn_c_thread_unregister.  Its
// record would stay in domain 0's ring for ever, and, had it been running host
// code, domain 0's master lock with it: every other thread of domain 0 would
// wait for ever.  The library has no frame on such a thread's stack; what runs
// at every thread's end is the destructor of a thread-specific key.  So
// registration stores the record under a key of its own, `exit_key`, and
// unregistration clears it; a thread that ends with it still set is
// unregistered by the destructor.  `vorn_thread_key` itself keeps no
// destructor: it maps every thread with a record, and the main and created
// threads leave by other paths.
//
// What is left at destructor time.  The platform clears every key of the
// thread, in an order of its own, before or while it calls the destructors:
// `vorn_thread_key` may already read null, and is set again from the record
// the destructor is given.  The runtime's per-thread state (`vorn_state`, the
// domain lock's holder tag) is static thread-local storage without
// destructors, which lives until the thread's stack goes, after every key
// destructor; the library keeps no thread_local of its own.  The binding to
// the record's domain is made again all the same, as registration made it.
//
// Holding the domain or not.  A thread that ended inside a blocking section
// (registered and never entered, or cancelled in a blocking call made without
// a scope that leaves it) unregisters as a live thread does: it takes the
// domain back and leaves.  A thread that ended running host code (returned
// after leaving its blocking section, or cancelled in host code, where the
// runtime's callback hands the domain back to it) holds domain 0's master
// lock, and leaves directly, which gives the lock away last.
//
// `exit_key` is made by the first registration, under domain 0's master lock,
// which serialises every registration; `exit_key_made` is read only by
// threads that registered, after that.
#include "foreign_exit.h"

#include <pthread.h>

#include "vorn/vorn.h"

namespace {

pthread_key_t exit_key;
bool exit_key_made = false;  // only the holder of domain 0's master lock writes it, once

}  // namespace

extern "C" {

st_retcode foreign_exit_prepare(void) {
  if (exit_key_made) return 0;
  st_retcode rc = pthread_key_create(&exit_key, foreign_exit_unregister);
  if (rc == 0) exit_key_made = true;
  return rc;
}

st_retcode foreign_exit_watch(vorn_thread_t th) { return pthread_setspecific(exit_key, th); }

void foreign_exit_forget(void) {
  if (exit_key_made) pthread_setspecific(exit_key, nullptr);
}

void foreign_exit_unregister(void* arg) {
  vorn_thread_t th = static_cast<vorn_thread_t>(arg);
  st_no_cancellation_scope no_cancellation;
  vorn_init_domain_self(th->domain_id);
  thread_set_own_record(th);
  if (!vorn_domain_lock_held_by_self()) {
    (void)vorn_c_thread_unregister();
    return;
  }
  th->foreign = false;
  try {
    thread_detach_from_runtime();
  } catch (...) {
    // It does not raise; if it ever did, the platform's thread code, which
    // called this destructor, could not take part in the unwind.
    vorn_fatal_error("foreign_exit_unregister: unexpected exception while leaving the runtime");
  }
}

}  // extern "C"
