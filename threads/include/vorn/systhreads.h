// The system-threads library's interface: the primitives that the host
// language's Thread module calls, and the C interface for threads created
// outside the runtime.  Plain C or C++.
//
// The library is a module that the runtime loads at run time
// (vorn_load_library, or vorn::thread::load in C++); a program does not link
// with it.  Its names are found with vorn_find_primitive, and these
// declarations give their types, e.g. in C++
//   auto reg = reinterpret_cast<decltype(&vorn_c_thread_register)>(
//       vorn_find_primitive("vorn_c_thread_register"));
// The hooks that initialization installs into the runtime are exported too.
// Only the runtime calls them, and only the external-interrupt hook, which
// belongs to the C interface, is declared here.
#pragma once

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The host language's machine word, as vorn/values.h defines it.
typedef intptr_t intnat;
typedef intnat value;

// --- primitives -------------------------------------------------------------
//
// Called by host code, from a thread that runs in its domain; each takes and
// returns a host value (unit is the tagged integer 0).  They report failures
// by raising the host's exception (a C++ exception), so C code does not call
// them directly.

// Makes the calling domain's running thread thread 0 and installs the
// library's hooks; once per process, while only one domain runs.
value vorn_thread_initialize(value unit);
// Starts a thread of the calling domain that runs the closure applied to unit;
// the new thread's descriptor.
value vorn_thread_new(value clos);
// Waits, outside the domain, until the thread of the descriptor has ended.
value vorn_thread_join(value descr);
// The calling thread's descriptor, and a descriptor's id (a tagged integer).
value vorn_thread_self(value unit);
value vorn_thread_id(value descr);
// Lets another thread of the domain run, if one waits.
value vorn_thread_yield(value unit);
// Names the calling OS thread (a host string, cut to what the platform keeps).
value vorn_set_current_thread_name(value name);
// Reports an exception that ended the calling thread on the standard error
// stream.
value vorn_thread_uncaught_exception(value exn);
// Stops and joins the calling domain's tick thread, if it has one.
value vorn_thread_cleanup(value unit);

// --- C interface ----------------------------------------------------------------
//
// None of these raises.

// Attaches the calling thread, created outside the runtime, to domain 0 as a
// new thread of the library.  It returns inside a blocking section: leave it
// (vorn_leave_blocking_section) to run host code.  1 when the thread was
// registered; 0 when the library is not initialized, the thread is already
// registered, or its record could not be made.
int vorn_c_thread_register(void);
// Detaches the calling thread, which must be inside a blocking section, from
// the runtime.  1 when it was registered, 0 otherwise.  A registered thread
// that ends without calling it, in host code or in a blocking section, is
// detached by its end.
int vorn_c_thread_unregister(void);

// A thread record of the library.
struct vorn_thread_struct;
typedef struct vorn_thread_struct* vorn_thread_t;
// Frees a record that no domain's ring holds any more.
void vorn_thread_free_info(vorn_thread_t th);

// Called by the runtime at a poll point when the domain's external interrupt
// was requested: consumes the request, and yields on a tick when another
// thread waits.
void vorn_thread_interrupt_hook(void);

// Maps every registered OS thread to its record (null for the others).
extern pthread_key_t vorn_thread_key;

#ifdef __cplusplus
}  // extern "C"
#endif
