// The registry of live status events, so that a fork child can remake the
// locks of every event that existed at the fork.
#pragma once

#include "st_pthreads.h"

extern "C" {

// Links a newly made event in, and unlinks one about to be destroyed.
void st_event_registry_add(st_event e);
void st_event_registry_remove(st_event e);

// In the child of a fork, whose only thread calls it: makes afresh the mutex
// and condition variable of every live event, each keeping its status.  0, or
// the error of the first call that failed.
int st_event_registry_reinit_child(void);

}  // extern "C"
