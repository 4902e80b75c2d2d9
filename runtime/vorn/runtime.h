// Starting the runtime, loading libraries, forking, and fault switches.
#pragma once

#include <pthread.h>

#include "vorn/values.h"

extern "C" {

struct vorn_runtime_config {
  int max_domains;           // default 16
  size_t heap_size;          // bytes of the first semispace; default 4 MiB
  size_t max_heap_size;      // bytes a semispace may grow to; default 1 GiB
  size_t init_stack_wsize;   // words of a new host stack; default 16384
  unsigned long gc_torture;  // collect at every Nth allocation; 0 (default) for never
};

// Makes the calling thread domain 0, holding its domain lock.  Null for the
// defaults.  Fields left 0 take their default.  Environment variable
// VORN_GC_TORTURE, when set, overrides gc_torture.
void vorn_runtime_init(const struct vorn_runtime_config* config);

// dlopen (RTLD_NOW | RTLD_GLOBAL); raises a failure naming the library and the
// loader's reason.
void* vorn_load_library(const char* path);
// The symbol `name` of a loaded library, or null.
void* vorn_find_primitive(const char* name);
typedef value (*vorn_primitive)(value);

// The host's fork operation ("Unix.fork"): refuses with a failure while
// several domains run; in the child, repairs the runtime, calls
// vorn_atfork_hook and returns 0; in the parent returns the child's pid.
int vorn_fork(void);

// In the child of a fork, a lock that threads of the parent may have held is
// made afresh, unlocked, with default attributes: the old one is neither
// unlocked nor destroyed, only overwritten.  It is made by assignment of the
// static initializer, which cannot fail, so that no lock stays as a vanished
// thread left it with nobody to tell; the child's only failures are then
// those of the locks it makes anew (the master lock's).  The runtime repairs
// its own locks this way, and the thread library's fork hook its own.
void vorn_mutex_reinit_in_child(pthread_mutex_t* mutex);
void vorn_cond_reinit_in_child(pthread_cond_t* cond);

// Fault switches: after `skip` further successful calls, the next `count`
// calls of the allocator fail (return null, or raise for vorn_stat_alloc).
enum vorn_fault {
  VORN_FAULT_STAT_ALLOC,
  VORN_FAULT_STAT_ALLOC_NOEXC,
  VORN_FAULT_STAT_CALLOC_NOEXC,
  VORN_FAULT_MAIN_STACK,
  VORN_FAULT_MEMPROF_THREAD,
  VORN_FAULT_COUNT
};
void vorn_fault_inject(enum vorn_fault fault, unsigned skip, unsigned count);
void vorn_fault_clear(void);
// How many calls the switch has failed since it was last armed.
unsigned vorn_fault_hits(enum vorn_fault fault);

}  // extern "C"
