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
// `registry_lock` guards the links (`first` and each event's `prev` /
// `next`).  Events are made by the holder of some domain's master lock
// and destroyed by a collection's finalizers or by a creation that failed, and
// each keeps the mutex for a few stores only.  A fork is made by the holder of
// the master lock of the only running domain, so no other thread is inside the
// registry then; the child makes the mutex afresh all the same.
#include "st_event_registry.h"

#include <pthread.h>

#include "vorn/runtime.h"

namespace {

pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
st_event_registry_link* first = nullptr;  // under registry_lock

}  // namespace

extern "C" {

void st_event_registry_add(st_event_registry_link* link) {
  pthread_mutex_lock(&registry_lock);
  link->prev = nullptr;
  link->next = first;
  if (first != nullptr) first->prev = link;
  first = link;
  pthread_mutex_unlock(&registry_lock);
}

void st_event_registry_remove(st_event_registry_link* link) {
  pthread_mutex_lock(&registry_lock);
  if (link->prev != nullptr) {
    link->prev->next = link->next;
  } else {
    first = link->next;
  }
  if (link->next != nullptr) link->next->prev = link->prev;
  pthread_mutex_unlock(&registry_lock);
}

int st_event_registry_each_in_child(int (*fn)(st_event_registry_link* link)) {
  // Remade without a failure of its own: the child's first new mutex is the
  // master lock's, whose failure the fork repair reports.
  vorn_mutex_reinit_in_child(&registry_lock);
  for (st_event_registry_link* link = first; link != nullptr; link = link->next) {
    if (int rc = fn(link)) return rc;
  }
  return 0;
}

}  // extern "C"
