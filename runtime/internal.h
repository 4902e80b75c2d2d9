// Declarations shared between the runtime's own units; not part of the
// interface the thread library or host code sees.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "vorn/vorn.h"

// The parts of `lock_word` (vorn_domain_internal).
constexpr int domain_lock_free = 0;
constexpr int domain_lock_held = 1;
constexpr int domain_lock_contended = 2;
constexpr int domain_lock_state = 3;  // the lock's bits
constexpr int domain_lock_answering = 4;

extern "C" {

// --- domains.cpp, stw.cpp ---------------------------------------------------

// The runtime's own bookkeeping of a domain, next to its state in the domain
// table (allocated once, never freed; a reused id reuses its entry).
struct vorn_domain_internal {
  // Domain lock and answering mode, in one word so that a thread going idle
  // gives the lock back and enters answering mode with one exchange, and a
  // thread coming back leaves answering mode and takes the lock with one
  // compare-and-swap.  The low two bits are the lock (domain_lock_free,
  // _held, _contended: held and someone may wait, a futex waiter or the
  // service thread, which then asks the release to wake it); the bit
  // domain_lock_answering is set while the service thread may take the lock
  // to answer for the idle domain (seq_cst, see domain_lock.cpp).  Acquire on
  // take, release on give-back.
  std::atomic<int> lock_word;
  // The holder's thread tag, to catch a release by a thread that does not
  // hold the lock.  Written by the holder only; relaxed.
  std::atomic<const void*> lock_holder;

  // Service thread.
  // Set by the service thread when it found the lock held while it had work;
  // the next contended release then wakes it.  Atomic, seq_cst.
  std::atomic<int> service_wants_lock;
  // Set by the service thread, holding the domain lock, when the
  // external-interrupt hook left the request in place: the request is for a
  // thread of the domain, and neither further interrupts nor further idle
  // periods wake the service thread for it until a running thread of the
  // domain takes the poll word (interrupts.cpp clears it then, holding the
  // domain lock).  Atomic, seq_cst.
  std::atomic<int> interrupt_declined;
  pthread_mutex_t service_mutex;  // guards service_stop; pairs with service_cond
  pthread_cond_t service_cond;    // signalled by every notification
  bool service_stop;              // under service_mutex
  pthread_t service_thread;       // only the thread that starts or joins it
  bool service_started;           // only the thread that starts or joins it

  // Stop-the-world: the epoch this domain is asked to answer, 0 when none.
  // Written under the stop-the-world mutex (a request seq_cst, against
  // exit_quelt's load); read with acquire at polls.
  std::atomic<uint64_t> stw_request;
  // Member of the running set: written under the stop-the-world mutex, read
  // without it (release/acquire) by signal handlers and iterations inside a
  // stop-the-world, when the set cannot change.
  std::atomic<int> running;
};

// domains.cpp: the size of the domain table (0 before vorn_runtime_init).
int vorn_domain_table_size(void);

// domain_lock.cpp: the service thread of `domain`.  Start returns 0 or the
// error of the thread's creation; stop asks it to end and joins it.  Notify
// wakes it to look at its domain again.
int vorn_service_start(struct vorn_domain_state* domain);
void vorn_service_stop(struct vorn_domain_state* domain);
void vorn_service_notify(struct vorn_domain_state* domain);
// Resets the lock, service and stop-the-world fields of a reused or new entry.
void vorn_domain_internal_reset(struct vorn_domain_state* domain);

// stw.cpp: entering and leaving the running set.  Entering waits for a
// stop-the-world under way to end; leaving answers a pending one first.
void vorn_stw_enter_running(struct vorn_domain_state* domain);
void vorn_stw_leave_running(struct vorn_domain_state* domain);

// Fork: each unit takes the locks a child could inherit in a taken state
// before the fork, releases them in the parent and remakes them in the child.
void vorn_domains_fork_prepare(void);
void vorn_domains_fork_parent(void);
void vorn_domains_fork_child(void);
void vorn_stw_fork_prepare(void);
void vorn_stw_fork_parent(void);
void vorn_stw_fork_child(void);
void vorn_service_fork_prepare(struct vorn_domain_state* domain);
void vorn_service_fork_parent(struct vorn_domain_state* domain);
void vorn_service_fork_child(struct vorn_domain_state* domain);
// In the child, for a domain that did not survive the fork: its service
// thread is gone and its mutex and condition variable are made afresh.
void vorn_service_forget(struct vorn_domain_state* domain);
void vorn_channels_fork_prepare(void);
void vorn_channels_fork_parent(void);
void vorn_channels_fork_child(void);
void vorn_signals_fork_prepare(void);
void vorn_signals_fork_parent(void);
void vorn_signals_fork_child(void);

// Stops the world and runs `work(data)` on the calling thread while every
// other running domain is parked, either by its running thread at a poll or by
// its service thread.  The caller holds its domain lock.  If another domain's
// stop-the-world is under way the caller answers it first; `work` still runs
// afterwards, in a stop-the-world of the caller's own.
void vorn_stop_the_world(void (*work)(void* data), void* data);

// Inside a stop-the-world: calls `f` on every running domain's state, the
// initiator's included.
void vorn_for_each_running_domain(void (*f)(struct vorn_domain_state* domain, void* data), void* data);

// What a poll and the service thread both do for a domain whose poll word is
// set: clear it, answer a pending stop-the-world, and call the
// external-interrupt hook when one is requested.  The caller holds the
// domain's lock; pending actions are the poll's alone.
void vorn_answer_interrupts(struct vorn_domain_state* domain);

// Answers a pending stop-the-world for the calling thread's domain, if one is
// pending and not yet answered.  Called at polls by the lock holder.
void vorn_stw_answer_if_pending(void);

// --- heap.cpp, collector.cpp -------------------------------------------------

// The runtime's own memory outside the heap: as vorn_stat_alloc (raises
// out-of-memory, freed with vorn_stat_free) but never failed by a fault
// switch, which must hit only the thread library's calls.
void* vorn_runtime_alloc(size_t size);

// Sets up the heap from the parameters; called once by vorn_runtime_init.
void vorn_heap_init(const struct vorn_parameters* params);

// A new domain's execution context: its first stack, trap offsets 1 and 2,
// its main profiler record (current), no local roots, unit as last exception.
void vorn_domain_context_init(struct vorn_domain_state* domain);
// At domain end: frees what the domain state holds at that moment (the stack,
// backtrace buffer, register buckets and current profiler record), which
// belong to the domain's last thread.
void vorn_domain_context_free(struct vorn_domain_state* domain);

// stack_memory.cpp: page-rounded memory for host-stack slots and signal
// stacks, cut from large mappings per size; released stacks are reused, and
// beyond a few their pages go back to the system.  Take returns null when
// the system has no memory; give back accepts null.
void* vorn_stack_memory_take(size_t bytes);
void vorn_stack_memory_give_back(void* p, size_t bytes);
// Gives back the pages of every released stack now, warm ones included,
// without waiting for a batch; after a collection.
void vorn_stack_memory_trim(void);
void vorn_stack_memory_fork_prepare(void);
void vorn_stack_memory_fork_parent(void);
void vorn_stack_memory_fork_child(void);

// kept_memory.cpp: the lock of the kept memory (vorn_stat_calloc_kept_noexc)
// around a fork.
void vorn_kept_memory_fork_prepare(void);
void vorn_kept_memory_fork_parent(void);
void vorn_kept_memory_fork_child(void);

// Gives back a domain's allocation buffer (at domain end, and by the
// collector).
void vorn_heap_release_buffer(struct vorn_domain_state* domain);

// Fork: the heap's own locks are taken before the fork and released in the
// parent, remade in the child.
void vorn_heap_fork_prepare(void);
void vorn_heap_fork_parent(void);
void vorn_heap_fork_child(void);

// The space allocation carves from: [base, top) is allocated, [top, limit)
// free; `reserved` bytes are mapped from `base`.  Under the heap lock; the
// collector replaces it while the world is stopped.
struct vorn_heap_space {
  char* base;
  char* top;
  char* limit;
  size_t reserved;
};
extern struct vorn_heap_space vorn_heap_current;

// The heap lock guards vorn_heap_current and the finalizable-block list.  It
// is never held across a poll, so a parked domain never holds it.
void vorn_heap_lock(void);
void vorn_heap_unlock(void);

// While the world is stopped: empties every domain's allocation buffer.
void vorn_heap_reset_buffers(void);

// A space was mapped, or is being poisoned (for the leak checker).
void vorn_heap_space_mapped(char* base, size_t reserved);
void vorn_heap_space_unmapped(char* base, size_t reserved);

// Collects so that, if the heap may still grow, `request_bytes` fit afterwards.
void vorn_gc_collect_for(size_t request_bytes);

// c_heap_return.cpp: after a collection, outside the stop-the-world: gives
// the C heap's free pages back to the system once vorn_stat_free has released
// enough since the last time.
void vorn_c_heap_return_if_due(void);

// Records a custom block whose operations have a finalizer.  Heap lock held.
void vorn_gc_track_finalizable(value v);

// Fault switches: whether this call of `fault` must fail.
int vorn_fault_should_fail(enum vorn_fault fault);

// The `magic` of a live host stack.
constexpr uintnat vorn_stack_magic = 0x4b4341545356524fu;

// Counts one allocation into a profiler record.
void vorn_memprof_count_allocation(memprof_thread_t thread);

// The global-roots lock around a fork (taken by vorn_heap_fork_prepare).
void vorn_gc_roots_fork_prepare(void);
void vorn_gc_roots_fork_parent(void);
void vorn_gc_roots_fork_child(void);

// Creates the predefined exceptions; called by vorn_heap_init once the heap
// can allocate.
void vorn_exceptions_init(void);

// Blocks allocated while no domain is bound (during start-up only) go straight
// to the space.
value vorn_alloc_shared(mlsize_t wosize, tag_t tag);

// --- thread_locals.cpp ----------------------------------------------------------

// A new thread-local key (vorn::thread::local_new without the library's part).
value vorn_thread_locals_new_key(void);
// Drops the calling thread's thread-local values: its slot stops being a
// root.  Touches no host value; the caller need not hold its domain.
void vorn_thread_locals_drop(void);
// The same, when the calling thread's values are those of the thread of
// library id `thread_id`: an end reported for another thread leaves them.
void vorn_thread_locals_drop_if_own(intnat thread_id);
// The library's id of the calling thread, which holds its domain (defined by
// the thread module).
intnat vorn_thread_module_own_id(void);
// The list of threads with values around a fork; in the child only the
// forking thread keeps its values.  The child's part removes global roots:
// it runs after the heap's.
void vorn_thread_locals_fork_prepare(void);
void vorn_thread_locals_fork_parent(void);
void vorn_thread_locals_fork_child(void);

// --- signals.cpp ---------------------------------------------------------------

// Runs the host handlers of the signals that arrived.  Lock holder only.
void vorn_run_signal_handlers(void);

}  // extern "C"

namespace vorn {

// Memory of the runtime's own, outside the C allocator (the stack memory, the
// kept memory): `bytes` of fresh anonymous memory, reserved without backing,
// or null; a size rounded up to whole pages.
void* map_anonymous(size_t bytes);
size_t round_to_pages(size_t bytes);

// The entry of `classes` for blocks of `bytes` (an entry whose `bytes` is 0
// is unused), taken for that size when there is none; null when the table is
// full.  Under the lock of the table.
template <typename SizeClass, size_t N>
SizeClass* size_class_for(SizeClass (&classes)[N], size_t bytes) {
  for (SizeClass& c : classes)
    if (c.bytes == bytes) return &c;
  for (SizeClass& c : classes)
    if (c.bytes == 0) {
      c.bytes = bytes;
      return &c;
    }
  return nullptr;
}

// Holds a runtime mutex for a scope.
class mutex_guard {
 public:
  explicit mutex_guard(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~mutex_guard() { pthread_mutex_unlock(m_); }
  mutex_guard(const mutex_guard&) = delete;
  mutex_guard& operator=(const mutex_guard&) = delete;

 private:
  pthread_mutex_t* m_;
};

}  // namespace vorn
