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

// --- uncaught-exception handler and thread-local values ----------------------

// Sets what a thread killed by an exception does, process-wide, for the
// threads of every domain: `closure` is called in the dying thread, which
// still holds its domain and its thread-local values, with a tag-0 block of
// two fields, the thread's descriptor and the exception; the thread ends when
// it returns.  Unit restores the default, the report line of
// vorn_thread_uncaught_exception ("Thread <id> killed on uncaught exception
// <exception>").  When the handler itself raises, both exceptions are
// reported with the default line, the thread's first, and the thread ends.
// The handler may end the process (exit).  Anything but a closure or unit
// raises Invalid_argument.  Safe from any thread of any domain; a thread
// that is dying already calls the handler it found.
void set_uncaught_exception_handler(value closure);

// Thread-local values.  A key, made once by local_new, names one value per
// thread in every thread of every domain, foreign threads included; a
// thread's value is unit until it sets one.  Values are roots: they stay
// alive and follow the collector's moves for as long as their thread lives.
// A thread's values are dropped when it ends for the library (its end,
// vorn_c_thread_unregister, the stop of its domain) or its OS thread exits;
// in the child of a fork the surviving thread keeps its own.  Keys are never
// freed.  local_get and local_set take constant time, whatever the number
// of keys and threads, and raise Invalid_argument for a value that is not a
// key; local_set may allocate, and raises Out_of_memory when it cannot.
value local_new();
inline value local_get(value key);
inline void local_set(value key, value v);

}  // namespace vorn::thread

// --- thread-local values: the inline paths -------------------------------------

struct custom_operations;

extern "C" {

// The calling thread's thread-local values: unit, or a tag-0 block whose
// field i holds the value of the key of index i.  Only its own thread reads
// and writes it; the collector updates it while the world is stopped.
extern __thread value vorn_thread_locals __attribute__((tls_model("initial-exec")));

// The operations of every key: a custom block whose one data word is the
// key's index.
extern const struct custom_operations vorn_thread_local_key_ops;

// What the inline paths leave to the runtime: refusing a value that is not a
// key, and a set that the thread's block cannot hold yet.
value vorn_thread_local_get_slow(value key);
void vorn_thread_local_set_slow(value key, value v);

}  // extern "C"

namespace vorn::thread {

inline bool is_local_key(value key) {
  return Is_block(key) && Tag_val(key) == Custom_tag &&
         Field(key, 0) == reinterpret_cast<value>(&vorn_thread_local_key_ops);
}

inline value local_get(value key) {
  if (!is_local_key(key)) return vorn_thread_local_get_slow(key);
  uintnat index = static_cast<uintnat>(Field(key, 1));
  value values = vorn_thread_locals;
  if (Is_long(values) || index >= Wosize_val(values)) return Val_unit;
  return Field(values, index);
}

inline void local_set(value key, value v) {
  if (is_local_key(key)) {
    uintnat index = static_cast<uintnat>(Field(key, 1));
    value values = vorn_thread_locals;
    if (Is_block(values) && index < Wosize_val(values)) {
      Field(values, index) = v;
      return;
    }
  }
  vorn_thread_local_set_slow(key, v);
}

}  // namespace vorn::thread
