// Exceptions, callbacks and fatal errors.
//
// Raising throws a vorn_exception, a C++ exception that carries the host
// exception value (kept alive and updated by the collector while it flies).
// vorn_callback_exn catches it, restores what the raise unwound past and
// returns an exception result.  An exception value is either a constructor
// (an Object_tag block) or a tag-0 block whose field 0 is the constructor and
// whose field 1 is the argument.
#pragma once

#include "vorn/values.h"

extern "C" {

[[noreturn]] void vorn_raise(value exn);
[[noreturn]] void vorn_raise_with_arg(value constructor, value arg);
[[noreturn]] void vorn_failwith(const char* text);
[[noreturn]] void vorn_invalid_argument(const char* text);
[[noreturn]] void vorn_raise_out_of_memory(void);
[[noreturn]] void vorn_raise_sys_error(const char* text);

// Returns when `code` is 0; raises out-of-memory for ENOMEM, and otherwise a
// system error whose text is `text`, ": " and the error's description.
void vorn_check_error(int code, const char* text);

// Writes "Fatal error: " and the text to the standard error stream and ends
// the process with status 2.
[[noreturn]] void vorn_fatal_error(const char* text);

// The predefined constructors.
value vorn_exn_failure(void);
value vorn_exn_invalid_argument(void);
value vorn_exn_out_of_memory(void);
value vorn_exn_sys_error(void);
value vorn_exn_stack_overflow(void);
value vorn_exn_not_found(void);
// A new constructor, kept alive by the runtime for the rest of the process.
value vorn_new_exception(const char* name);
// The constructor of an exception value.
value vorn_exception_constructor(value exn);

// "Failure(\"boom\")", "Out_of_memory", "Exit(3)": newly allocated text that
// the caller frees with vorn_stat_free.
char* vorn_format_exception(value exn);

// Prints the backtrace recorded for the last exception on the standard error
// stream (or a line saying none was recorded).
void vorn_print_exception_backtrace(void);

// Calls the closure on the argument; an exception it raised comes back as an
// exception result.  The callback checks on return that the execution
// context it installed is still the current one; a mismatch is fatal.
value vorn_callback_exn(value closure, value arg);
// The same, raising again what the closure raised.
value vorn_callback(value closure, value arg);

// Non-zero while a debugger drives the program.
extern int vorn_debugger_in_use;

}  // extern "C"

// The C++ exception that carries a host exception.
class vorn_exception {
 public:
  explicit vorn_exception(value exn);
  vorn_exception(const vorn_exception& other);
  vorn_exception& operator=(const vorn_exception&) = delete;
  ~vorn_exception();
  value exn() const { return slot_; }

 private:
  value slot_;  // a generational global root while the object lives
};
