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

// Waits, without holding the domain, at most `seconds` for the thread of
// `descr` to end; returns whether it has ended.  A negative or non-finite
// timeout raises Invalid_argument; otherwise raises what join raises.
bool join(value descr, double seconds);

// Whether the thread of `descr` has not ended yet.  Does not block.
bool is_alive(value descr);

// A host list (vorn/values.h) of the descriptors of the calling domain's
// threads: the caller's first, then the others in the domain's ring order.
value list();

// The kernel's id (gettid, as in /proc/self/task) of the live thread of
// `descr`, which must be a thread of the calling domain.  Raises Sys_error
// for a thread that has ended.
long native_id(value descr);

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

// The tick interval, process-wide, in microseconds: how long a thread may
// run before it is asked to yield to a waiting one.  50000 unless the
// environment variable VORN_TICK_INTERVAL_US said otherwise when the library
// was loaded.  Bounded to 1000..10000000; outside, Invalid_argument.  A tick
// thread that is running measures the period in progress against the new
// value at once.
void set_tick_interval(intnat microseconds);
intnat tick_interval();

// The prompt-resume policy, process-wide, off unless the environment variable
// VORN_PROMPT_RESUME was 1 when the library was loaded: a thread back from a
// blocking section that finds its domain held asks the holder to yield at its
// next poll and gets the domain before the threads that wait for the tick,
// within its fair share of the domain.  Takes effect at the next blocking
// section that ends.
void set_prompt_resume(bool on);
bool prompt_resume();

}  // namespace vorn::thread
