// The host language's thread module: loads the system-threads library and
// gives host code its threads.
//
// Every function but load needs the library loaded; calling one before is a
// fatal error.  Like any host code, callers hold their domain (they run host
// code), and values passed in may move at any allocation.
#pragma once

#include "vorn/values.h"

namespace vorn::thread {

// Loads the library at `library_path`, finds its primitives (a missing one is
// fatal) and initializes it in the calling domain, whose running thread
// becomes thread 0.  The domain's tick thread is stopped at process exit.
// Raises what the loader or the initialization raises.
void load(const char* library_path);

// Starts a thread that runs `closure` applied to unit in the calling domain
// and returns its descriptor.  An exception that escapes the closure is
// reported on the standard error stream and ends the thread.
value create(value closure);

// Waits, without holding the domain, until the thread of `descr` has ended.
void join(value descr);

// The calling thread's descriptor.
value self();

// The id of the thread of `descr`.
intnat id(value descr);

// Lets another thread of the domain run, if one waits.
void yield();

// Names the calling OS thread (cut to what the platform keeps).
void set_name(const char* name);

// Stops and joins the calling domain's tick thread, if it has one.
void cleanup();

}  // namespace vorn::thread
