// The per-domain runtime state and the per-thread execution context it holds.
//
// A domain is a parallel execution context.  Exactly one thread runs host code
// in a domain at a time: the holder of the domain lock.  Its execution context
// (stack, local roots, register roots, handlers, backtrace) lives in the
// domain state while it runs; a thread library that shares the domain between
// several threads copies those twelve fields out and in when threads hand the
// domain over.
#pragma once

#include "vorn/values.h"

extern "C" {

// A host stack: the frames in which host code keeps its live values.  Slots
// run from `base` up to `sp` (exclusive); every slot holds a valid value and
// the collector scans and updates all of them.  `magic` marks a live stack so
// that a freed or foreign pointer is caught instead of scanned.
struct stack_info {
  value* base;
  value* sp;
  value* top;
  uintnat wsize;
  uintnat magic;
};

// A link in the chain of host-to-C transitions; every callback pushes one.
struct c_stack_link {
  struct c_stack_link* prev;
  struct stack_info* stack;
  value* sp;
};

// One entry of a recorded backtrace: where an exception was raised or passed.
typedef struct backtrace_slot {
  const char* function;
  const char* file;
  int line;
} backtrace_slot;

// The context a callback installs for raising from C code.
struct vorn_exception_context {
  struct vorn_exception_context* prev;
  struct vorn__roots_block* local_roots;
  value* stack_sp;
};

// Local roots: a primitive that keeps host values in C variables across an
// allocation registers their addresses in a block chained on `local_roots`.
// tables[i] points at nitems consecutive values, for i < ntables.
struct vorn__roots_block {
  struct vorn__roots_block* next;
  intnat ntables;
  intnat nitems;
  value* tables[5];
};

// The memory profiler's per-thread record: allocations are counted into the
// record that is current for the domain.
typedef struct memprof_thread_s* memprof_thread_t;

struct vorn_domain_internal;

// A thread's execution context: what the domain state holds for the thread
// that runs host code in the domain, and what a thread library keeps for
// each of its other threads.  `backtrace_last_exn` is a value, and in the
// domain state a generational global root, written only through the runtime
// (vorn_exec_context_load).
struct vorn_exec_context {
  struct stack_info* current_stack;
  struct c_stack_link* c_stack;
  value* gc_regs;
  value* gc_regs_buckets;
  void* exn_handler;
  struct vorn__roots_block* local_roots;
  intnat backtrace_pos;
  backtrace_slot* backtrace_buffer;
  value backtrace_last_exn;
  intnat trap_sp_off;
  intnat trap_barrier_off;
  struct vorn_exception_context* external_raise;
};

// The context of the running thread comes first: only the holder of the
// domain lock writes it; a collection reads and updates it while the world
// is stopped.
struct vorn_domain_state : vorn_exec_context {
  int id;

  // Non-zero while exceptions record backtraces.  Only the lock holder.
  int backtrace_active;

  // Set to 1 by whoever wants the running thread to call the external
  // interrupt hook; the hook consumes it.  Atomic.
  atomic_uintnat requested_external_interrupt;

  // Poll word: non-zero when the running thread must stop at its next poll
  // (stop-the-world request, interrupt, pending action).  Atomic; polls read
  // it relaxed.
  atomic_uintnat interrupt_pending;

  // Non-zero when pending actions (signal handlers) must run.  Atomic.
  atomic_uintnat action_pending;

  // The profiler record allocations are counted into.  Only the lock holder.
  memprof_thread_t memprof_current;

  // The runtime's own per-domain bookkeeping.
  struct vorn_domain_internal* internal;
};

// The current domain state of the calling thread, or null for a thread bound
// to no domain.
extern __thread struct vorn_domain_state* vorn_state __attribute__((tls_model("initial-exec")));

// The context of a thread that has not run host code yet, on `stack` (or
// none): no roots, no handlers, no backtrace.
void vorn_exec_context_init(struct vorn_exec_context* context, struct stack_info* stack);
// Makes `from` the running thread's context in the domain state `d`.
void vorn_exec_context_load(struct vorn_domain_state* d, const struct vorn_exec_context* from);

// Register roots: a bucket is one link word followed by VORN_GC_REGS_COUNT
// value slots; `gc_regs` points at the slots of the domain's first bucket and
// `gc_regs_buckets` at the bucket.  The collector scans the slots.
enum { VORN_GC_REGS_COUNT = 8 };
value* vorn_gc_regs(void);
void vorn_free_gc_regs_buckets(value* buckets);

// Backtrace buffers hold VORN_BACKTRACE_BUFFER_SIZE slots.
enum { VORN_BACKTRACE_BUFFER_SIZE = 256 };
void vorn_free_backtrace_buffer(backtrace_slot* buffer);

// Host stacks.
uintnat vorn_get_init_stack_wsize(void);
struct stack_info* vorn_alloc_main_stack(uintnat wsize);
void vorn_free_stack(struct stack_info* stack);

// Alternate signal stacks, installed for the calling thread with sigaltstack.
void* vorn_init_signal_stack(void);
void vorn_free_signal_stack(void* stack);

// Memory profiler records.
memprof_thread_t vorn_memprof_main_thread(struct vorn_domain_state* domain);
memprof_thread_t vorn_memprof_new_thread(struct vorn_domain_state* domain);
void vorn_memprof_enter_thread(memprof_thread_t thread);
void vorn_memprof_delete_thread(memprof_thread_t thread);
uintnat vorn_memprof_allocations(memprof_thread_t thread);

}  // extern "C"
