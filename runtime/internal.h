// Declarations shared between the runtime's own units; not part of the
// interface the thread library or host code sees.
#pragma once

#include "vorn/vorn.h"

extern "C" {

// --- domains.cpp, stw.cpp ---------------------------------------------------

// Stops the world and runs `work(data)` on the calling thread while every
// other running domain is parked, either by its running thread at a poll or by
// its service thread.  The caller holds its domain lock.  If another domain's
// stop-the-world is under way the caller answers it first; `work` still runs
// afterwards, in a stop-the-world of the caller's own.
void vorn_stop_the_world(void (*work)(void* data), void* data);

// Inside a stop-the-world: calls `f` on every running domain's state, the
// initiator's included.
void vorn_for_each_running_domain(void (*f)(struct vorn_domain_state* domain, void* data), void* data);

// Answers a pending stop-the-world for the calling thread's domain, if one is
// pending and not yet answered.  Called at polls by the lock holder.
void vorn_stw_answer_if_pending(void);

// --- heap.cpp, collector.cpp -------------------------------------------------

// Sets up the heap from the parameters; called once by vorn_runtime_init.
void vorn_heap_init(const struct vorn_parameters* params);

// A new domain's execution context: its first stack, trap offsets 1 and 2,
// its main profiler record (current), no local roots, unit as last exception.
void vorn_domain_context_init(struct vorn_domain_state* domain);
// At domain end: frees what the domain state holds at that moment (the stack,
// backtrace buffer, register buckets and current profiler record), which
// belong to the domain's last thread.
void vorn_domain_context_free(struct vorn_domain_state* domain);

// Gives back a domain's allocation buffer (at domain end, and by the
// collector).
void vorn_heap_release_buffer(struct vorn_domain_state* domain);

// Fork: the heap's own locks are taken before the fork and released in the
// parent, remade in the child.
void vorn_heap_fork_prepare(void);
void vorn_heap_fork_parent(void);
void vorn_heap_fork_child(void);

// --- signals.cpp ---------------------------------------------------------------

// Runs the host handlers of the signals that arrived.  Lock holder only.
void vorn_run_signal_handlers(void);

}  // extern "C"
