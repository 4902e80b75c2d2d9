// Domains, domain locks and the domain service thread.
//
// Every running domain has a domain lock, held by the one thread that runs
// host code in it, and a service thread that answers stop-the-world requests
// on the domain's behalf while no thread of the domain runs host code.  The
// service thread answers only in answering mode: vorn_bt_exit_quelt enters it
// (the domain is going idle), vorn_bt_enter_quelt leaves it (a thread is about
// to take the domain lock).  A domain left idle outside answering mode keeps
// every collection waiting until one of its threads polls again.
#pragma once

#include "vorn/domain_state.h"

extern "C" {

struct vorn_parameters {
  uintnat max_domains;
  uintnat init_stack_wsize;
  uintnat heap_size;      // bytes of the first semispace
  uintnat max_heap_size;  // bytes a semispace may grow to
  uintnat gc_torture;     // collect at every Nth allocation; 0 for never
};
extern const struct vorn_parameters* vorn_params;

// Number of domains running: counted from spawn until the domain has left,
// after its stop hook.
extern std::atomic<intnat> vorn_num_domains_running;
int vorn_domain_alone(void);

// Binds the calling thread to domain `id`: its current domain state becomes
// that domain's.  Takes no lock.
void vorn_init_domain_self(int id);

// The domain lock of the calling thread's current domain.
void vorn_acquire_domain_lock(void);
void vorn_release_domain_lock(void);
// In the child of a fork: the lock is made free again, whoever held it.
void vorn_reset_domain_lock(void);
// Whether the calling thread holds the lock of its current domain.
bool vorn_domain_lock_held_by_self(void);

// The domain service thread of the calling thread's current domain.
int vorn_bt_is_in_blocking_section(void);
void vorn_bt_enter_quelt(void);
void vorn_bt_exit_quelt(void);
int vorn_bt_is_self(void);
// The two steps of a thread of the domain going idle and coming back, each
// in one atomic operation while nobody else wants the lock.  Release_idle is
// vorn_bt_exit_quelt followed by vorn_release_domain_lock; acquire is
// vorn_bt_enter_quelt, when in answering mode, followed by
// vorn_acquire_domain_lock, and takes the lock out of answering mode even
// where another thread went idle while it waited.
void vorn_bt_release_idle(void);
void vorn_bt_acquire(void);

// Spawning and joining domains.  The closure runs, applied to unit, as the
// first thread of a new domain that gets the lowest free id.  Join waits in a
// blocking section and returns the closure's result, or raises what it raised.
typedef struct vorn_domain_handle vorn_domain_handle;
vorn_domain_handle* vorn_domain_spawn(value closure);
value vorn_domain_join(vorn_domain_handle* handle);
int vorn_domain_handle_id(vorn_domain_handle* handle);

// The state of domain `id`, for white-box tests and tools.
struct vorn_domain_state* vorn_domain_state_of(int id);

}  // extern "C"
