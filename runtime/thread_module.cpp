// The host language's thread module over the primitives of the loaded
// system-threads library.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "internal.h"
#include "vorn/host.hpp"
#include "vorn/thread.h"
#include "vorn/thread_events.h"  // the library's event hooks, found by name: how the module learns of thread ends
#include "vorn/vorn.h"

extern "C" {
typedef int (*vorn_thread_event_hook_adder)(unsigned events, vorn_thread_event_hook hook, void* data);
}

namespace vorn::thread {

namespace {

typedef value (*vorn_primitive2)(value, value);

// Written once by load, before the library makes any thread; read-only after.
struct primitives {
  vorn_primitive initialize;
  vorn_primitive new_thread;
  vorn_primitive join;
  vorn_primitive self;
  vorn_primitive id;
  vorn_primitive yield;
  vorn_primitive set_name;
  vorn_primitive cleanup;
  vorn_primitive uncaught_exception;
  vorn_primitive2 join_timeout;
  vorn_primitive is_alive;
  vorn_primitive list;
  vorn_primitive native_id;
  vorn_primitive set_tick_interval;
  vorn_primitive get_tick_interval;
  vorn_primitive set_prompt_resume;
  vorn_primitive get_prompt_resume;
};
primitives prims;
bool loaded = false;

template <typename Primitive = vorn_primitive>
Primitive find(const char* name) {
  Primitive prim = reinterpret_cast<Primitive>(vorn_find_primitive(name));
  if (prim == nullptr) {
    char msg[128];
    (void)snprintf(msg, sizeof msg, "vorn::thread::load: the thread library has no primitive %s", name);
    vorn_fatal_error(msg);
  }
  return prim;
}

const primitives& library() {
  if (!loaded) vorn_fatal_error("vorn::thread: the thread library is not loaded");
  return prims;
}

// What a thread killed by `exn` does before it ends: the handler's section
// below.
void handle_uncaught(value exn);

// The code of every thread's start closure: the thread's closure is the
// environment.  An exception it raises ends the thread through the
// uncaught-exception handler instead of reaching the library's start routine.
value run_thread(value closure, value arg) {
  value res = vorn_callback_exn(closure, arg);
  if (Is_exception_result(res)) handle_uncaught(Extract_exception(res));
  return Val_unit;
}

// The thread that loaded the library: the running thread of its domain then,
// and the one expected to end the program from host code.
pthread_t loading_thread;

// A tick thread left running would be cut off mid-request at exit.  Stopping
// it is the master-lock holder's business, so only the loading thread, still
// bound to its domain, does it; a foreign thread that calls exit() stays bound
// to domain 0 after it unregisters, but holds no lock there.
void cleanup_at_exit() {
  if (vorn_state != nullptr && pthread_equal(pthread_self(), loading_thread)) prims.cleanup(Val_unit);
}

}  // namespace

void load(const char* library_path) {
  if (loaded) return;
  vorn_load_library(library_path);
  primitives found;
  found.initialize = find("vorn_thread_initialize");
  found.new_thread = find("vorn_thread_new");
  found.join = find("vorn_thread_join");
  found.self = find("vorn_thread_self");
  found.id = find("vorn_thread_id");
  found.yield = find("vorn_thread_yield");
  found.set_name = find("vorn_set_current_thread_name");
  found.cleanup = find("vorn_thread_cleanup");
  found.uncaught_exception = find("vorn_thread_uncaught_exception");
  found.join_timeout = find<vorn_primitive2>("vorn_thread_join_timeout");
  found.is_alive = find("vorn_thread_is_alive");
  found.list = find("vorn_thread_list");
  found.native_id = find("vorn_thread_native_id");
  found.set_tick_interval = find("vorn_thread_set_tick_interval");
  found.get_tick_interval = find("vorn_thread_get_tick_interval");
  found.set_prompt_resume = find("vorn_thread_set_prompt_resume");
  found.get_prompt_resume = find("vorn_thread_get_prompt_resume");
  found.initialize(Val_unit);
  prims = found;
  loaded = true;
  loading_thread = pthread_self();
  // Without the handler the tick thread merely dies with the process.
  (void)atexit(cleanup_at_exit);
}

value create(value closure) {
  const primitives& lib = library();
  // The allocation roots the closure it wraps.
  value wrapper = vorn_alloc_closure(run_thread, closure);
  return lib.new_thread(wrapper);
}

void join(value descr) { library().join(descr); }

bool join(value descr, double seconds) {
  const primitives& lib = library();
  vorn::Roots roots(descr);
  value limit = vorn_copy_double(seconds);
  return Bool_val(lib.join_timeout(descr, limit));
}

bool is_alive(value descr) { return Bool_val(library().is_alive(descr)); }

value list() { return library().list(Val_unit); }

long native_id(value descr) { return Long_val(library().native_id(descr)); }

value self() { return library().self(Val_unit); }

intnat id(value descr) { return Long_val(library().id(descr)); }

void yield() { library().yield(Val_unit); }

void set_name(const char* name) {
  const primitives& lib = library();
  lib.set_name(vorn_copy_string(name));
}

void cleanup() { library().cleanup(Val_unit); }

void set_tick_interval(intnat microseconds) {
  const primitives& lib = library();
  // Out of a tagged integer's range is out of bounds too; said so rather than
  // letting the tagging wrap it into range.
  if (microseconds != Long_val(Val_long(microseconds)))
    vorn_invalid_argument("vorn_thread_set_tick_interval: the interval is out of bounds");
  lib.set_tick_interval(Val_long(microseconds));
}

intnat tick_interval() { return Long_val(library().get_tick_interval(Val_unit)); }

void set_prompt_resume(bool on) { library().set_prompt_resume(Val_bool(on)); }

bool prompt_resume() { return Bool_val(library().get_prompt_resume(Val_unit)); }

// --- uncaught-exception handler ---------------------------------------------

namespace {

// Unit for the default report, or the handler's caller: a closure whose code
// is call_handler and whose environment is the program's handler.  One slot
// for the process, a global root from the first set on.  Domains set and read
// it in parallel, so it is accessed atomically, release/acquire: the blocks
// a reader reaches were written before the slot was.  The collector rewrites
// it only while the world is stopped, when nobody else touches it.
value handler_slot = Val_unit;

std::atomic_ref<value> handler() { return std::atomic_ref<value>(handler_slot); }

// The handler called on the thread's descriptor and the exception, in a
// block of two fields; raises what the handler raises.  Runs inside the
// callback of handle_uncaught, so that a failing allocation here is reported
// as the handler's own exception.
value call_handler(value program_handler, value exn) {
  vorn::Frame<2> f;
  f[0] = program_handler;
  f[1] = exn;
  value args = vorn_alloc(2, 0);
  Field(args, 0) = prims.self(Val_unit);
  Field(args, 1) = f[1];
  return vorn_callback(f[0], args);
}

void handle_uncaught(value exn) {
  value caller = handler().load(std::memory_order_acquire);
  if (caller == Val_unit) {
    prims.uncaught_exception(exn);
    return;
  }
  vorn::Frame<2> exns;
  exns[0] = exn;
  value res = vorn_callback_exn(caller, exn);
  if (Is_exception_result(res)) {
    exns[1] = Extract_exception(res);
    prims.uncaught_exception(exns[0]);
    prims.uncaught_exception(exns[1]);
  }
}

}  // namespace

void set_uncaught_exception_handler(value closure) {
  (void)library();
  value caller = Val_unit;
  if (closure != Val_unit) {
    if (!Is_block(closure) || Tag_val(closure) != Closure_tag)
      vorn_invalid_argument("vorn::thread::set_uncaught_exception_handler: the handler is not a closure");
    // The allocation roots the closure it wraps.
    caller = vorn_alloc_closure(call_handler, closure);
  }
  // Registered once, before any store makes the slot hold a block.
  static const bool rooted = (vorn_register_generational_global_root(&handler_slot), true);
  (void)rooted;
  handler().store(caller, std::memory_order_release);
}

// --- thread-local values -----------------------------------------------------

namespace {

// VORN_THREAD_EXITED: the thread has ended for the library (its end,
// vorn_c_thread_unregister, the stop of its domain), reported on that thread;
// in a fork child the forking thread hears of every thread that vanished.
constexpr unsigned kThreadExited = VORN_THREAD_EXITED;

void drop_values_of_ended_thread(const vorn_thread_event_info* info, void* /*data*/) {
  vorn_thread_locals_drop_if_own(static_cast<intnat>(info->thread_id));
}

// Watched from the first key on: until then no thread has values, and a
// thread's end costs what it did.  Without the hook (all places taken),
// values are dropped when their OS thread exits.
bool watch_thread_ends() {
  auto add =
      reinterpret_cast<vorn_thread_event_hook_adder>(vorn_find_primitive("vorn_thread_event_hook_add"));
  return add != nullptr && add(kThreadExited, drop_values_of_ended_thread, nullptr) > 0;
}

}  // namespace

}  // namespace vorn::thread

intnat vorn_thread_module_own_id(void) {
  using namespace vorn::thread;
  return id(self());
}

namespace vorn::thread {

value local_new() {
  (void)library();
  static const bool watching = watch_thread_ends();
  (void)watching;
  return vorn_thread_locals_new_key();
}

}  // namespace vorn::thread
