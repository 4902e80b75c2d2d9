// Foreign threads that end while still registered: their end unregisters them.
#pragma once

#include "threads.h"

extern "C" {

// Makes the key on the first registration; the holder of domain 0's master
// lock calls it, which keeps two registrations from making it both.  0, or
// the error of making it.
st_retcode foreign_exit_prepare(void);

// Makes the end of the calling thread, a foreign thread whose registration of
// `th` is about to succeed, unregister `th` if it is still registered then.
// 0, or the error of storing the record under the key.
st_retcode foreign_exit_watch(vorn_thread_t th);

// The calling thread is unregistering: its end has nothing left to undo.
void foreign_exit_forget(void);

// The key's destructor: unregisters the ending thread's record `arg`.
void foreign_exit_unregister(void* arg);

}  // extern "C"
