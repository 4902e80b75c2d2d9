// The thread-information unit's entry points for the rest of the library.
#pragma once

#include "threads.h"

extern "C" {

// Records the calling OS thread's kernel id in `th`, its own record, and
// wakes whoever waits to learn it.  Called where a thread first runs as the
// owner of its record (and by the fork child's survivor, whose id changed);
// a created thread calls it before it waits for the master lock.
void thread_info_started(vorn_thread_t th);

// Sets the tick interval from the environment, if the variable is set;
// raises Invalid_argument for a value that is not an interval in bounds.
void thread_info_read_environment(void);

// The tick interval in force now.
st_timeout thread_info_tick_interval(void);

}  // extern "C"

// Raises Invalid_argument with `primitive_text` unless `v` is a thread
// descriptor (st_stubs).
void check_descriptor(value v, const char* primitive_text);

// The event inside a status block (st_stubs).
st_event& threadstatus_event(value wrapper);
