// The system-threads library: its records, its tables and every operation it
// defines.  The primitives, hooks and foreign-thread interface are what the
// runtime and host code use; the rest is exported for white-box tests.
#pragma once

#include <sys/types.h>

#include <atomic>

#include "prompt_resume.h"
#include "st_posix.h"
#include "st_pthreads.h"
#include "vorn/vorn.h"

extern "C" {

// --- records and tables -----------------------------------------------------

// One OS thread known to the library, and its execution context (the base:
// its `backtrace_last_exn` is a root, may be moved).  While the thread is its
// domain's active thread, its context lives in the domain state and the
// record's holds its last save; otherwise the record's is its context.
// Every field changes only in the hands of the holder of the domain's master
// lock.
struct vorn_thread_struct : vorn_exec_context {
  value descr;                      // descriptor [id, closure, status]; a root, may be moved
  struct vorn_thread_struct* next;  // the domain's ring
  struct vorn_thread_struct* prev;
  int32_t domain_id;  // the domain whose ring holds the record
  memprof_thread_t memprof;
  void* signal_stack;  // installed by the thread itself, or null
  // The descriptor's id, for the event hooks: set once the descriptor exists
  // and before the thread's first event, never changed, so readable
  // without the master lock (the descriptor itself may move meanwhile).
  intnat id;
  // The thread's kernel id (gettid), for the thread-information primitives:
  // 0 until the thread first runs, then written by the thread itself with an
  // atomic release store (thread_info_started), before it waits for the
  // master lock; read atomically by the holder of the master lock.
  pid_t native_id;
  // Registered by vorn_c_thread_register: the only records that
  // vorn_c_thread_unregister takes out.  Read and written by the record's own
  // thread only.  A field rather than a thread-local variable: the dynamic
  // thread-local storage of a loaded module, freed as threads end and reused
  // by new ones, is what a fork child can free twice.
  bool foreign;
};
typedef struct vorn_thread_struct* vorn_thread_t;

// One entry per possible domain, zero-filled at allocation.
struct vorn_thread_table {
  vorn_thread_t active_thread;  // only the master-lock holder; null when the ring is empty
  st_masterlock thread_lock;
  int tick_thread_running;          // only the master-lock holder
  st_thread_id tick_thread_id;      // only the master-lock holder; valid while running
  atomic_uintnat tick_thread_stop;  // atomic, release stores / acquire loads by the tick thread
  // The prompt-resume policy's state, and what it counts without `thread_lock`.
  prompt_resume_domain prompt VORN_GUARDED_BY(thread_lock.lock);
  prompt_resume_counts prompt_counts;
};

// Written once by initialization, then only read; indexed by domain id.
extern struct vorn_thread_table* thread_table;
// Each OS thread's own record, or null.
extern st_tlskey vorn_thread_key;
// Publication flag: set last, seq_cst, by initialization.
extern std::atomic<bool> threads_initialized;
// The root-scanning hook that initialization replaced, or null.
extern scan_roots_hook prev_scan_roots_hook;
// Ids of descriptors; atomic, seq_cst fetch-and-add.
extern atomic_uintnat thread_next_id;
extern const struct custom_operations vorn_threadstatus_ops;

// The argument record of a new tick thread; the tick thread frees it.
struct vorn_thread_tick_args {
  int domain_id;
  atomic_uintnat* stop;
};

// The calling thread's own record, or null: what `vorn_thread_key` holds,
// kept also in a thread-local of the initial-exec model for the hand-over
// paths, where it is one load instead of a call.  Written only through
// thread_set_own_record, which sets both.
extern __thread vorn_thread_t vorn_own_record __attribute__((tls_model("initial-exec"), visibility("hidden")));
void thread_set_own_record(vorn_thread_t th);

// --- master lock by domain ----------------------------------------------------

void thread_lock_acquire(int32_t dom_id);
void thread_lock_release(int32_t dom_id);

// --- records, table and initialization ----------------------------------------

value vorn_thread_initialize(value unit);
void vorn_thread_domain_initialize_hook(void);
vorn_thread_t vorn_thread_new_info(void);
vorn_thread_t thread_alloc_and_add(void);
void vorn_thread_free_info(vorn_thread_t th);
value vorn_thread_self(value unit);
value vorn_thread_id(value th);
value vorn_set_current_thread_name(value name);

// --- descriptors, status and join ---------------------------------------------

value vorn_threadstatus_new(void);
void vorn_threadstatus_terminate(value wrapper);
st_retcode vorn_threadstatus_wait(value wrapper);
void vorn_threadstatus_finalize(value wrapper);
int vorn_threadstatus_compare(value wrapper1, value wrapper2);
value vorn_thread_new_descriptor(value clos);
value vorn_thread_join(value th);

// --- state switching, blocking sections and yield -------------------------------

void save_runtime_state(void);
void restore_runtime_state(vorn_thread_t th);
// restore_runtime_state(th), unless `th` is still the domain's active thread,
// whose context the domain state then holds.
void restore_unless_current(vorn_thread_t th);
void thread_init_current(vorn_thread_t th);
void vorn_thread_enter_blocking_section(void);
void vorn_thread_leave_blocking_section(void);
void thread_yield(void);
value vorn_thread_yield(value unit);
void vorn_thread_interrupt_hook(void);

// --- tick thread and cleanup ----------------------------------------------------

st_retcode create_tick_thread(void);
void* vorn_thread_tick(void* arg);
value vorn_thread_cleanup(value unit);
void reset_active(void);

// --- root scanning ----------------------------------------------------------------

void vorn_thread_scan_roots(scanning_action action, scanning_action_flags fflags, void* fdata,
                            struct vorn_domain_state* domain_state);

// --- creation, termination and domain stop ----------------------------------------

value vorn_thread_new(value clos);
void* vorn_thread_start(void* arg);
void thread_detach_from_runtime(void);
void vorn_thread_remove_and_free(vorn_thread_t th);
value vorn_thread_uncaught_exception(value exn);
void vorn_thread_domain_stop_hook(void);

// --- foreign threads and fork -------------------------------------------------------

int vorn_c_thread_register(void);
int vorn_c_thread_unregister(void);
void vorn_thread_reinitialize(void);

}  // extern "C"
