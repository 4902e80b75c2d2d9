// Raising, callbacks, the predefined exceptions, error texts and backtraces.
//
// A raise throws a vorn_exception whose value stays a global root while it
// flies.  vorn_callback_exn is where host exceptions stop: it installs a fresh
// execution context (C-stack link, handler, raise context, trap offsets) for
// the callee, and on return checks that exactly that context is current
// again, because a thread library that swapped two threads' contexts would
// otherwise go on running one thread on another's state.
#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "internal.h"
#include "vorn/host.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

extern "C" {
int vorn_debugger_in_use = 0;
}

namespace {

enum predefined {
  FAILURE,
  INVALID_ARGUMENT,
  OUT_OF_MEMORY,
  SYS_ERROR,
  STACK_OVERFLOW,
  NOT_FOUND,
  PREDEFINED_COUNT
};
// Global roots, set at start-up.
value predefined_exns[PREDEFINED_COUNT];
std::atomic<intnat> next_exception_id{1};

// Constructors made by vorn_new_exception; each is a global root for the
// rest of the process.  Under new_exceptions_mutex.
std::mutex new_exceptions_mutex;
std::deque<value>* new_exceptions = new std::deque<value>();

value make_constructor(const char* name) {
  value ctor_name = vorn_copy_string(name);
  value ctor;
  if (vorn_state != nullptr) {
    vorn::Roots roots(ctor_name);
    ctor = vorn_alloc(2, Object_tag);
  } else {
    // Start-up: nothing collects yet.
    ctor = vorn_alloc(2, Object_tag);
  }
  Field(ctor, 0) = ctor_name;
  Field(ctor, 1) = Val_long(next_exception_id.fetch_add(1, std::memory_order_relaxed));
  return ctor;
}

const char* symbol_name(const Dl_info& info) {
  return info.dli_sname != nullptr ? info.dli_sname : "(unknown)";
}

// Appends a backtrace slot naming the code at `address`, while backtraces
// are recorded.  A new exception starts a new backtrace.
void record_backtrace(value exn, const void* address) {
  vorn_domain_state* d = vorn_state;
  if (d == nullptr || !d->backtrace_active) return;
  if (d->backtrace_last_exn != exn) {
    d->backtrace_pos = 0;
    vorn_modify_generational_global_root(&d->backtrace_last_exn, exn);
  }
  if (d->backtrace_buffer == nullptr) {
    d->backtrace_buffer =
        static_cast<backtrace_slot*>(std::malloc(VORN_BACKTRACE_BUFFER_SIZE * sizeof(backtrace_slot)));
    if (d->backtrace_buffer == nullptr) return;
  }
  if (d->backtrace_pos >= VORN_BACKTRACE_BUFFER_SIZE) return;
  Dl_info info{};
  // The return address may lie just past the caller's last instruction (a
  // call to a function that does not return); one byte back is inside it.
  const void* inside = static_cast<const char*>(address) - 1;
  if (dladdr(inside, &info) == 0) info = Dl_info{};
  d->backtrace_buffer[d->backtrace_pos++] =
      backtrace_slot{symbol_name(info), info.dli_fname != nullptr ? info.dli_fname : "(unknown)", 0};
}

[[noreturn]] void raise_at(value exn, const void* address) {
  record_backtrace(exn, address);
  throw vorn_exception(exn);
}

[[noreturn]] void raise_with_arg_at(value constructor, value arg, const void* address) {
  vorn::Roots roots(constructor, arg);
  value exn = vorn_alloc(2, 0);
  Field(exn, 0) = constructor;
  Field(exn, 1) = arg;
  raise_at(exn, address);
}

[[noreturn]] void raise_with_string_at(value constructor, const char* text, const void* address) {
  vorn::Roots roots(constructor);
  value arg = vorn_copy_string(text);
  raise_with_arg_at(constructor, arg, address);
}

// strerror_r comes in two flavours; either gives the text.
[[maybe_unused]] const char* error_text(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* error_text(const char* result, const char*) { return result; }

#if defined(__SANITIZE_ADDRESS__)
// A forced unwind that began in the C library (a cancellation acted on in a
// system call) passed instrumented frames without running their epilogues, so
// the red zones of those dead frames stay poisoned below the handler; the
// sanitizer's own handling of the rethrow trips over them.  Nothing live lies
// below this frame.
__attribute__((noinline)) void unpoison_unwound_frames() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  char* low = static_cast<char*>(base);
  char* here = static_cast<char*>(__builtin_frame_address(0));
  if (low != nullptr && here > low) __asan_unpoison_memory_region(low, static_cast<size_t>(here - low));
}
#else
void unpoison_unwound_frames() {}
#endif

// What a callback records on entry and puts back on return: the caller's
// context.
struct callback_frame {
  vorn__roots_block* local_roots;
  stack_info* stack;
  value* sp;
  c_stack_link* c_stack;
  void* exn_handler;
  vorn_exception_context* external_raise;
  intnat trap_sp_off;
  intnat trap_barrier_off;
};

// The handler record a callback installs; its address is what matters.
struct callback_handler {
  void* prev;
};

// What a callback installs for its callee, in the callback's own frame: the
// addresses of the records are what the checks on return compare.
struct callee_context {
  c_stack_link link;
  vorn_exception_context raise_context;
  callback_handler handler;
  intnat trap_sp_off;
  intnat trap_barrier_off;
};

enum class outcome { returned, raised, ended, out_of_memory, cxx_exception };

// How the callee left: its result or the exception it raised (no root holds
// it: nothing allocates until the caller's context is back), and the text of
// a C++ exception.
struct callee_end {
  outcome how = outcome::returned;
  value result = Val_unit;
  std::string what;
};

[[noreturn]] void context_mismatch(const char* field) {
  std::string text = std::string("vorn_callback_exn: ") + field + " is not the one this callback installed";
  vorn_fatal_error(text.c_str());
}

callback_frame save_caller_context(const vorn_domain_state* d, stack_info* stack) {
  return {d->local_roots,    stack,          stack->sp,          d->c_stack, d->exn_handler,
          d->external_raise, d->trap_sp_off, d->trap_barrier_off};
}

// The closure and its argument go on the host stack, where they stay alive
// and are updated for the call; the callee's context is made in `callee` and
// installed.
void install_callee_context(vorn_domain_state* d, const callback_frame& saved, value closure, value arg,
                            callee_context& callee) {
  stack_info* stack = saved.stack;
  stack->sp[0] = closure;
  stack->sp[1] = arg;
  stack->sp += 2;
  callee.link = {saved.c_stack, stack, stack->sp};
  callee.raise_context = {saved.external_raise, saved.local_roots, stack->sp};
  callee.handler = {saved.exn_handler};
  callee.trap_sp_off = reinterpret_cast<intnat>(&callee.link);
  callee.trap_barrier_off = callee.trap_sp_off + 1;
  d->c_stack = &callee.link;
  d->external_raise = &callee.raise_context;
  d->exn_handler = &callee.handler;
  d->trap_sp_off = callee.trap_sp_off;
  d->trap_barrier_off = callee.trap_barrier_off;
}

// The context installed for the callee is still the current one; after a
// return, the callee also took back its roots and its stack.
void check_callee_context(const vorn_domain_state* d, const callback_frame& saved,
                          const callee_context& callee, outcome how) {
  if (d->c_stack != &callee.link) context_mismatch("c_stack");
  if (d->exn_handler != &callee.handler) context_mismatch("exn_handler");
  if (d->external_raise != &callee.raise_context) context_mismatch("external_raise");
  if (d->trap_sp_off != callee.trap_sp_off) context_mismatch("trap_sp_off");
  if (d->trap_barrier_off != callee.trap_barrier_off) context_mismatch("trap_barrier_off");
  if (d->current_stack != saved.stack) context_mismatch("current_stack");
  if (how == outcome::returned) {
    if (d->local_roots != saved.local_roots) context_mismatch("local_roots");
    if (saved.stack->sp != saved.sp + 2) context_mismatch("stack height");
  }
}

// Checks the callee's context and puts the caller's back, recording the
// backtrace of a raise on the way.
void restore_caller_context(const callback_frame& saved, const callee_context& callee, const callee_end& end,
                            const void* caller) {
  vorn_domain_state* d = vorn_state;
  check_callee_context(d, saved, callee, end.how);
  // A raise unwound past frames that did not take their roots back.
  if (end.how != outcome::returned) d->local_roots = saved.local_roots;
  if (end.how == outcome::raised) record_backtrace(end.result, caller);
  saved.stack->sp = saved.sp;
  d->c_stack = saved.c_stack;
  d->exn_handler = saved.exn_handler;
  d->external_raise = saved.external_raise;
  d->trap_sp_off = saved.trap_sp_off;
  d->trap_barrier_off = saved.trap_barrier_off;
}

// Calls the closure kept on the host stack and tells how it left.  A thread
// that ends inside (pthread_exit, or a cancellation acted on) leaves the
// callback as a raise would, holding its domain with its caller's context, so
// that whoever called back can end it cleanly; the unwind then goes on.
// Cancelled inside a blocking section, it comes here without its domain and
// takes it back first.  The forced unwind has no exception object, and
// UBSan's null check would take the handler that names it for a reference
// bound to null; kept out of line, where that exemption holds.
__attribute__((noinline, no_sanitize("null"))) callee_end call_callee(const callback_frame& saved,
                                                                      const callee_context& callee,
                                                                      const void* caller) {
  const value* slots = saved.sp;
  callee_end end;
  try {
    end.result = Code_val(slots[0])(Env_val(slots[0]), slots[1]);
  } catch (const vorn_exception& e) {
    end.how = outcome::raised;
    end.result = e.exn();
  } catch (abi::__forced_unwind&) {
    end.how = outcome::ended;
    unpoison_unwound_frames();
    if (!vorn_domain_lock_held_by_self()) vorn_leave_blocking_section();
    restore_caller_context(saved, callee, end, caller);
    throw;
  } catch (const std::bad_alloc&) {
    end.how = outcome::out_of_memory;
  } catch (const std::exception& e) {
    end.how = outcome::cxx_exception;
    end.what = e.what();
  } catch (...) {
    end.how = outcome::cxx_exception;
    end.what = "unknown C++ exception";
  }
  return end;
}

// The callback's result, once the caller's context is back.  It is an
// exception result whatever happened to the callee: when the heap has no room
// for the Failure of a C++ exception, the result is Out_of_memory.
value callback_result(const callee_end& end) {
  switch (end.how) {
    case outcome::returned:
    case outcome::ended:
      return end.result;
    case outcome::raised:
      return Make_exception_result(end.result);
    case outcome::out_of_memory:
      return Make_exception_result(vorn_exn_out_of_memory());
    case outcome::cxx_exception:
      try {
        value text = vorn_copy_string(end.what.c_str());
        vorn::Roots roots(text);
        value exn = vorn_alloc(2, 0);
        Field(exn, 0) = vorn_exn_failure();
        Field(exn, 1) = text;
        return Make_exception_result(exn);
      } catch (const vorn_exception&) {
        return Make_exception_result(vorn_exn_out_of_memory());
      }
  }
  return end.result;
}

value callback_exn_at(value closure, value arg, const void* caller) {
  vorn_domain_state* d = vorn_state;
  stack_info* stack = d->current_stack;
  if (stack == nullptr) vorn_fatal_error("vorn_callback_exn: no current stack");
  if (stack->top - stack->sp < 2) return Make_exception_result(vorn_exn_stack_overflow());
  const callback_frame saved = save_caller_context(d, stack);
  callee_context callee;
  install_callee_context(d, saved, closure, arg, callee);
  callee_end end = call_callee(saved, callee, caller);
  restore_caller_context(saved, callee, end, caller);
  return callback_result(end);
}

}  // namespace

vorn_exception::vorn_exception(value exn) : slot_(exn) { vorn_register_generational_global_root(&slot_); }

vorn_exception::vorn_exception(const vorn_exception& other) : slot_(other.slot_) {
  vorn_register_generational_global_root(&slot_);
}

vorn_exception::~vorn_exception() { vorn_remove_generational_global_root(&slot_); }

extern "C" {

void vorn_exceptions_init(void) {
  static const char* const names[PREDEFINED_COUNT] = {"Failure",   "Invalid_argument", "Out_of_memory",
                                                      "Sys_error", "Stack_overflow",   "Not_found"};
  for (int i = 0; i < PREDEFINED_COUNT; i++) {
    predefined_exns[i] = make_constructor(names[i]);
    vorn_register_global_root(&predefined_exns[i]);
  }
}

value vorn_exn_failure(void) { return predefined_exns[FAILURE]; }
value vorn_exn_invalid_argument(void) { return predefined_exns[INVALID_ARGUMENT]; }
value vorn_exn_out_of_memory(void) { return predefined_exns[OUT_OF_MEMORY]; }
value vorn_exn_sys_error(void) { return predefined_exns[SYS_ERROR]; }
value vorn_exn_stack_overflow(void) { return predefined_exns[STACK_OVERFLOW]; }
value vorn_exn_not_found(void) { return predefined_exns[NOT_FOUND]; }

value vorn_new_exception(const char* name) {
  value ctor = make_constructor(name);
  std::lock_guard<std::mutex> guard(new_exceptions_mutex);
  new_exceptions->push_back(ctor);
  vorn_register_global_root(&new_exceptions->back());
  return ctor;
}

value vorn_exception_constructor(value exn) { return Tag_val(exn) == Object_tag ? exn : Field(exn, 0); }

__attribute__((noinline)) void vorn_raise(value exn) { raise_at(exn, __builtin_return_address(0)); }

__attribute__((noinline)) void vorn_raise_with_arg(value constructor, value arg) {
  raise_with_arg_at(constructor, arg, __builtin_return_address(0));
}

__attribute__((noinline)) void vorn_failwith(const char* text) {
  raise_with_string_at(vorn_exn_failure(), text, __builtin_return_address(0));
}

__attribute__((noinline)) void vorn_invalid_argument(const char* text) {
  raise_with_string_at(vorn_exn_invalid_argument(), text, __builtin_return_address(0));
}

// The exception value is preallocated: raising it allocates nothing on the
// heap.
__attribute__((noinline)) void vorn_raise_out_of_memory(void) {
  raise_at(vorn_exn_out_of_memory(), __builtin_return_address(0));
}

__attribute__((noinline)) void vorn_raise_sys_error(const char* text) {
  raise_with_string_at(vorn_exn_sys_error(), text, __builtin_return_address(0));
}

__attribute__((noinline)) void vorn_check_error(int code, const char* text) {
  if (code == 0) return;
  if (code == ENOMEM) raise_at(vorn_exn_out_of_memory(), __builtin_return_address(0));
  char buffer[256];
  std::string message =
      std::string(text) + ": " + error_text(strerror_r(code, buffer, sizeof buffer), buffer);
  raise_with_string_at(vorn_exn_sys_error(), message.c_str(), __builtin_return_address(0));
}

void vorn_fatal_error(const char* text) {
  (void)std::fprintf(stderr, "Fatal error: %s\n", text);
  (void)std::fflush(stderr);
  _exit(2);
}

char* vorn_format_exception(value exn) {
  value ctor = vorn_exception_constructor(exn);
  std::string text = String_val(Field(ctor, 0));
  if (Tag_val(exn) != Object_tag) {
    text += '(';
    for (mlsize_t i = 1; i < Wosize_val(exn); i++) {
      if (i > 1) text += ", ";
      value arg = Field(exn, i);
      if (Is_long(arg)) {
        text += std::to_string(Long_val(arg));
      } else if (Tag_val(arg) == String_tag) {
        text += '"';
        text.append(Bytes_val(arg), vorn_string_length(arg));
        text += '"';
      } else {
        text += '_';
      }
    }
    text += ')';
  }
  char* result = static_cast<char*>(vorn_runtime_alloc(text.size() + 1));
  std::memcpy(result, text.c_str(), text.size() + 1);
  return result;
}

void vorn_print_exception_backtrace(void) {
  vorn_domain_state* d = vorn_state;
  if (d == nullptr || !d->backtrace_active || d->backtrace_buffer == nullptr || d->backtrace_pos == 0) {
    (void)std::fprintf(stderr, "(Cannot print stack backtrace: no info available)\n");
  } else {
    for (intnat i = 0; i < d->backtrace_pos; i++) {
      const backtrace_slot& slot = d->backtrace_buffer[i];
      (void)std::fprintf(stderr, "%s %s in %s\n", i == 0 ? "Raised by primitive" : "Called from",
                         slot.function, slot.file);
    }
  }
  (void)std::fflush(stderr);
}

__attribute__((noinline)) value vorn_callback_exn(value closure, value arg) {
  return callback_exn_at(closure, arg, __builtin_return_address(0));
}

__attribute__((noinline)) value vorn_callback(value closure, value arg) {
  value result = callback_exn_at(closure, arg, __builtin_return_address(0));
  // Raised again as it came: the backtrace goes on from the callback.
  if (Is_exception_result(result)) throw vorn_exception(Extract_exception(result));
  return result;
}

}  // extern "C"
