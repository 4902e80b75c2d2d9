// The runtime's hook variables, through which a loaded thread library takes
// part in blocking sections, collections, interrupts, domain start and stop,
// and fork.  All but the root-scanning hook are plain variables, written while
// a single domain runs.
#pragma once

#include "vorn/roots.h"

extern "C" {

// Called for every running domain at every collection, with that domain's
// state; the runtime's own roots of the domain have been reported already.
extern std::atomic<scan_roots_hook> vorn_scan_roots_hook;

// Before and after every blocking section.  Until a thread library replaces
// them, they give the domain lock back and take it again, with the service
// thread's notifications.
extern void (*vorn_enter_blocking_section_hook)(void);
extern void (*vorn_leave_blocking_section_hook)(void);

// Called at a poll point when requested_external_interrupt is set; the hook
// consumes the flag.  May be called from the domain's service thread.
// Entering a blocking section takes the flag without calling the hook: the
// section gives the domain away, which is what a request asks for.
extern void (*vorn_domain_external_interrupt_hook)(void);

// Called in a new domain's first thread, holding its domain lock, before the
// domain's closure runs; and after the closure returns, before the domain
// leaves.  Either may be null.
extern void (*vorn_domain_initialize_hook)(void);
extern void (*vorn_domain_stop_hook)(void);

// Called in the child of a fork, in its only thread.
extern void (*vorn_atfork_hook)(void);

}  // extern "C"
