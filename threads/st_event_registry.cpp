// The registry of live status events.
//
// A fork child must be able to use every status event that was alive at the
// fork, not only those of the threads whose records it still has: a thread
// that ended before the fork has no record, but a joiner may have been holding
// its event's mutex at that moment, or still been counted as a waiter on its
// condition variable, and neither the joiner nor its unlock exists in the
// child.  Every event is linked here from its creation to its destruction, and
// the child's fork repair remakes the locks of each.
//
// `registry_lock` guards the links (`first` and each event's registry_prev /
// registry_next).  Events are made by the holder of some domain's master lock
// and destroyed by a collection's finalizers or by a creation that failed, and
// each keeps the mutex for a few stores only.  A fork is made by the holder of
// the master lock of the only running domain, so no other thread is inside the
// registry then; the child makes the mutex afresh all the same.
#include "st_event_registry.h"

#include "vorn/runtime.h"

namespace {

pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
st_event first = nullptr;  // under registry_lock

}  // namespace

extern "C" {

void st_event_registry_add(st_event e) {
  pthread_mutex_lock(&registry_lock);
  e->registry_prev = nullptr;
  e->registry_next = first;
  if (first != nullptr) first->registry_prev = e;
  first = e;
  pthread_mutex_unlock(&registry_lock);
}

void st_event_registry_remove(st_event e) {
  pthread_mutex_lock(&registry_lock);
  if (e->registry_prev != nullptr) {
    e->registry_prev->registry_next = e->registry_next;
  } else {
    first = e->registry_next;
  }
  if (e->registry_next != nullptr) e->registry_next->registry_prev = e->registry_prev;
  pthread_mutex_unlock(&registry_lock);
}

int st_event_registry_reinit_child(void) {
  // Remade without a failure of its own: the child's first new mutex is the
  // master lock's, whose failure the fork repair reports.
  vorn_mutex_reinit_in_child(&registry_lock);
  // The child's only thread reads each status without its mutex, which a
  // vanished thread may hold.
  for (st_event e = first; e != nullptr; e = e->registry_next) {
    if (int rc = st_event_reinit(e, e->status)) return rc;
  }
  return 0;
}

}  // extern "C"
