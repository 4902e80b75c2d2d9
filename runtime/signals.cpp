// Signals, pending actions and alternate signal stacks.
//
// The C-level handler only records: a per-signal flag, a global flag, and the
// poll word and pending-action flag of every running domain, all atomic
// stores (async-signal-safe; no lock, no wake-up).  The host-level handler, a
// closure kept in a global-root table, runs later at a poll of some domain,
// in a thread that holds its domain lock, never in a service thread.  An idle
// domain is not woken by a signal; the thread that leaves a blocking section
// next sees the global flag and marks its actions pending.
#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "internal.h"

namespace {

constexpr int kSignalCount = NSIG;

std::atomic<int> recorded[kSignalCount];  // 1 once arrived, until its handler is about to run
std::atomic<int> signals_pending{0};      // 1 while some signal may be recorded

// The host handlers, by signal number: Val_unit or a closure.  Each slot is a
// generational global root once a handler was installed for it.  Under
// handlers_mutex, and read by the lock holder of a domain running handlers.
pthread_mutex_t handlers_mutex = PTHREAD_MUTEX_INITIALIZER;
value handlers[kSignalCount];
bool handler_rooted[kSignalCount];  // under handlers_mutex

extern "C" void record_signal(int signo) {
  recorded[signo].store(1, std::memory_order_relaxed);
  signals_pending.store(1, std::memory_order_release);
  int n = vorn_domain_table_size();
  for (int id = 0; id < n; id++) {
    vorn_domain_state* d = vorn_domain_state_of(id);
    if (d->internal->running.load(std::memory_order_acquire) == 0) continue;
    d->action_pending.store(1, std::memory_order_release);
    d->interrupt_pending.store(1, std::memory_order_release);
  }
}

value handler_of(int signo) {
  pthread_mutex_lock(&handlers_mutex);
  value h = handlers[signo];
  pthread_mutex_unlock(&handlers_mutex);
  return h;
}

bool any_recorded() {
  for (int signo = 1; signo < kSignalCount; signo++) {
    if (recorded[signo].load(std::memory_order_relaxed) != 0) return true;
  }
  return false;
}

}  // namespace

extern "C" {

int vorn_check_pending_signals(void) { return signals_pending.load(std::memory_order_acquire); }

void vorn_set_action_pending(struct vorn_domain_state* d) {
  d->action_pending.store(1, std::memory_order_release);
  d->interrupt_pending.store(1, std::memory_order_release);
}

void vorn_run_signal_handlers(void) {
  signals_pending.store(0, std::memory_order_seq_cst);
  for (int signo = 1; signo < kSignalCount; signo++) {
    if (recorded[signo].exchange(0, std::memory_order_acq_rel) == 0) continue;
    // No allocation between reading the handler and the callback, which keeps
    // it alive for the call.
    value h = handler_of(signo);
    if (!Is_block(h)) continue;
    try {
      vorn_callback(h, Val_int(signo));
    } catch (...) {
      // The rest are run at a later poll.
      if (any_recorded()) {
        signals_pending.store(1, std::memory_order_release);
        vorn_set_action_pending(vorn_state);
      }
      throw;
    }
  }
}

void vorn_process_pending_actions(void) {
  vorn_domain_state* d = vorn_state;
  // Nothing pending, the common case at every blocking section: three loads.
  if (d->action_pending.load(std::memory_order_relaxed) == 0 &&
      signals_pending.load(std::memory_order_acquire) == 0 &&
      d->internal->stw_request.load(std::memory_order_acquire) == 0)
    return;
  if (vorn_bt_is_self()) return;
  // Looked at before it is taken, so that the common case (nothing pending,
  // at every blocking section) costs a load, not a read-modify-write; taken
  // in one step: an action marked pending meanwhile is not lost, and one
  // marked after the load set the poll word as well.
  if ((d->action_pending.load(std::memory_order_relaxed) != 0 &&
       d->action_pending.exchange(0, std::memory_order_acq_rel) != 0) ||
      vorn_check_pending_signals()) {
    vorn_run_signal_handlers();
  }
  vorn_stw_answer_if_pending();
}

void vorn_install_signal_handler(int signo, value handler) {
  if (signo <= 0 || signo >= kSignalCount)
    vorn_invalid_argument("vorn_install_signal_handler: bad signal number");
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  if (Is_block(handler)) {
    action.sa_handler = record_signal;
    action.sa_flags = SA_ONSTACK | SA_RESTART;
  } else {
    action.sa_handler = SIG_DFL;
  }
  pthread_mutex_lock(&handlers_mutex);
  if (!handler_rooted[signo]) {
    handlers[signo] = Val_unit;
    vorn_register_generational_global_root(&handlers[signo]);
    handler_rooted[signo] = true;
  }
  vorn_modify_generational_global_root(&handlers[signo], handler);
  pthread_mutex_unlock(&handlers_mutex);
  if (sigaction(signo, &action, nullptr) != 0) {
    int code = errno;
    pthread_mutex_lock(&handlers_mutex);
    vorn_modify_generational_global_root(&handlers[signo], Val_unit);
    pthread_mutex_unlock(&handlers_mutex);
    vorn_check_error(code, "vorn_install_signal_handler");
  }
}

// --- alternate signal stacks ----------------------------------------------------

// A signal stack comes from the stack memory (stack_memory.cpp), not from
// malloc: every thread has one, and from malloc each would come from its
// thread's arena, spreading pages over arenas that hold little else.
static size_t signal_stack_size() {
  size_t size = static_cast<size_t>(SIGSTKSZ) * 4;
  return size < 65536 ? 65536 : size;
}

void* vorn_init_signal_stack(void) {
  size_t size = signal_stack_size();
  stack_t ss = {};
  ss.ss_sp = vorn_stack_memory_take(size);
  if (ss.ss_sp == nullptr) return nullptr;
  ss.ss_size = size;
  if (sigaltstack(&ss, nullptr) != 0) {
    vorn_stack_memory_give_back(ss.ss_sp, size);
    return nullptr;
  }
  return ss.ss_sp;
}

void vorn_free_signal_stack(void* stack) {
  if (stack == nullptr) return;
  // One call disables whatever is installed and says what it was: at a
  // thread's end that is this stack, and nothing more is done.  When it was
  // another one (or none), that is put back as it was.
  stack_t off = {};
  off.ss_flags = SS_DISABLE;
  stack_t previous = {};
  if (sigaltstack(&off, &previous) == 0 && previous.ss_sp != stack && (previous.ss_flags & SS_DISABLE) == 0)
    sigaltstack(&previous, nullptr);
  vorn_stack_memory_give_back(stack, signal_stack_size());
}

// --- fork ---------------------------------------------------------------------

void vorn_signals_fork_prepare(void) { pthread_mutex_lock(&handlers_mutex); }

void vorn_signals_fork_parent(void) { pthread_mutex_unlock(&handlers_mutex); }

void vorn_signals_fork_child(void) { vorn_mutex_reinit_in_child(&handlers_mutex); }

}  // extern "C"
