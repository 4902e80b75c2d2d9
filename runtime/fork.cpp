// The host's fork.
//
// Only a lone domain may fork, from the thread that holds its domain lock.
// Before fork(2) the runtime takes every internal lock that another thread of
// the process might hold at that moment, so that the child inherits each of
// them in a known state: the domains mutex, the stop-the-world mutex, the
// forking domain's service-thread mutex, the signal handlers' mutex, the
// channel list's mutex, the heap's locks, the stack memory's, the kept
// memory's, then the list of threads with thread-local values.  The order
// is the order in which the runtime nests them elsewhere (a stop-the-world
// initiator takes a service mutex under the stop-the-world mutex; a
// handler's global root is registered under the handlers' mutex).  The parent releases them; the child
// makes them afresh (vorn_mutex_reinit_in_child), restarts the domain's
// service thread (the only thread it has is the forking one), hands over to
// the thread library's fork hook, which repairs the domain lock and its own
// locks, and remakes the open channels' mutexes.
// Nothing is flushed: buffered output is the program's to flush.
#include <unistd.h>

#include <cerrno>

#include "internal.h"

extern "C" {

void vorn_mutex_reinit_in_child(pthread_mutex_t* mutex) { *mutex = PTHREAD_MUTEX_INITIALIZER; }

void vorn_cond_reinit_in_child(pthread_cond_t* cond) { *cond = PTHREAD_COND_INITIALIZER; }

int vorn_fork(void) {
  vorn_domain_state* d = vorn_state;
  vorn_domains_fork_prepare();
  if (!vorn_domain_alone()) {
    vorn_domains_fork_parent();
    vorn_failwith("Unix.fork: cannot fork while several domains are running");
  }
  vorn_stw_fork_prepare();
  vorn_service_fork_prepare(d);
  vorn_signals_fork_prepare();
  vorn_channels_fork_prepare();
  vorn_heap_fork_prepare();
  vorn_stack_memory_fork_prepare();
  vorn_kept_memory_fork_prepare();
  vorn_thread_locals_fork_prepare();

  pid_t pid = fork();
  int fork_errno = errno;

  if (pid != 0) {
    vorn_thread_locals_fork_parent();
    vorn_kept_memory_fork_parent();
    vorn_stack_memory_fork_parent();
    vorn_heap_fork_parent();
    vorn_channels_fork_parent();
    vorn_signals_fork_parent();
    vorn_service_fork_parent(d);
    vorn_stw_fork_parent();
    vorn_domains_fork_parent();
    if (pid < 0) vorn_check_error(fork_errno, "Unix.fork");
    return pid;
  }

  vorn_stack_memory_fork_child();
  vorn_kept_memory_fork_child();
  vorn_heap_fork_child();
  vorn_thread_locals_fork_child();
  vorn_channels_fork_child();
  vorn_signals_fork_child();
  vorn_stw_fork_child();
  vorn_domains_fork_child();
  vorn_service_fork_child(d);
  if (vorn_atfork_hook != nullptr) vorn_atfork_hook();
  // The runtime's channels are repaired whether or not a hook is installed,
  // and whatever the hook did; the thread library's hook remakes them too, as
  // its own last step, so that a second remaking here costs a few stores.
  vorn_channels_reinit_mutexes();
  return 0;
}

}  // extern "C"
