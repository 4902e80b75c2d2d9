// C++ helpers for host code: keeping values alive across allocations, owning
// global roots, closures over C++ functions and blocking sections.
//
// Any allocation may move every block, so a value held in a C++ variable
// across an allocation (or anything that may allocate, a callback included)
// must be in a root:
//   - vorn::Frame<N>: N slots on the current host stack, for values that a
//     function keeps; the usual choice;
//   - vorn::Roots: registers existing C++ variables as local roots;
//   - vorn::GlobalRoot: a slot that outlives any scope.
// Frames and root blocks nest strictly: each is released where it was made,
// in reverse order, on the thread and context that made it.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>

#include "vorn/vorn.h"

namespace vorn {

// N slots pushed on the calling thread's current host stack, initialised to
// unit and popped at scope exit.  Pushing past the stack's top raises
// Stack_overflow.
template <size_t N>
class Frame {
 public:
  Frame() : stack_(vorn_state->current_stack), base_(stack_->sp), uncaught_(std::uncaught_exceptions()) {
    if (static_cast<size_t>(stack_->top - base_) < N) vorn_raise(vorn_exn_stack_overflow());
    for (size_t i = 0; i < N; i++) base_[i] = Val_unit;
    stack_->sp = base_ + N;
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame() {
    // While an exception unwinds, the frames above were popped by their own
    // destructors or are abandoned; only the height is put back.
    if (std::uncaught_exceptions() <= uncaught_) {
      if (vorn_state->current_stack != stack_) vorn_fatal_error("host stack frame popped from another stack");
      if (stack_->sp != base_ + N) vorn_fatal_error("host stack frame popped out of order");
    }
    stack_->sp = base_;
  }
  value& operator[](size_t i) { return base_[i]; }

 private:
  stack_info* stack_;
  value* base_;
  int uncaught_;
};

// Registers up to five C++ value variables as local roots for the scope.
class Roots {
 public:
  template <typename... Values>
  requires(sizeof...(Values) >= 1 && sizeof...(Values) <= 5) explicit Roots(Values&... vars)
      : block_{vorn_state->local_roots, static_cast<intnat>(sizeof...(Values)), 1, {&vars...}},
        uncaught_(std::uncaught_exceptions()) {
    vorn_state->local_roots = &block_;
  }
  Roots(const Roots&) = delete;
  Roots& operator=(const Roots&) = delete;
  ~Roots() {
    if (std::uncaught_exceptions() <= uncaught_ && vorn_state->local_roots != &block_) {
      vorn_fatal_error("host local roots released out of order");
    }
    vorn_state->local_roots = block_.next;
  }

 private:
  vorn__roots_block block_;
  int uncaught_;
};

// A global root slot owned by the object.
class GlobalRoot {
 public:
  explicit GlobalRoot(value v = Val_unit) : slot_(v) { vorn_register_global_root(&slot_); }
  GlobalRoot(const GlobalRoot&) = delete;
  GlobalRoot& operator=(const GlobalRoot&) = delete;
  ~GlobalRoot() { vorn_remove_global_root(&slot_); }
  value get() const { return slot_; }
  void set(value v) { vorn_modify_generational_global_root(&slot_, v); }

 private:
  value slot_;
};

// A closure that calls `fn` on its argument.  Its environment is a custom
// block that owns the function and deletes it when the closure dies.
value closure(std::function<value(value)> fn);

// Leaves the domain for the scope (vorn_enter_blocking_section); coming back
// preserves errno.
class BlockingSection {
 public:
  BlockingSection() { vorn_enter_blocking_section(); }
  BlockingSection(const BlockingSection&) = delete;
  BlockingSection& operator=(const BlockingSection&) = delete;
  ~BlockingSection() { vorn_leave_blocking_section(); }
};

}  // namespace vorn
