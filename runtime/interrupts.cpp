// Polls, interrupts, blocking sections and the hook variables.
//
// The poll word of a domain is set by whoever wants its running thread to
// stop soon: a stop-the-world initiator, an interrupt (the thread library's
// tick thread every 50 ms), a signal, a pending action.  The running thread
// clears it at a poll before it looks at the reasons, so a reason that
// arrives meanwhile sets it again and is seen at the next poll.  While the
// domain is idle in answering mode its service thread handles the word
// instead (domain_lock.cpp), which is why an interrupt wakes the service
// thread when it answers, and only then: a tick costs one atomic store and
// one atomic load otherwise.  When the external-interrupt hook leaves a
// request in place on the service thread (the thread library's does: only a
// thread of the domain can yield), later interrupts of the same idle period
// do not wake the service thread again.
#include <cerrno>

#include "internal.h"

namespace {

void default_enter_blocking_section(void) {
  vorn_bt_exit_quelt();
  vorn_release_domain_lock();
}

void default_leave_blocking_section(void) {
  vorn_bt_enter_quelt();
  vorn_acquire_domain_lock();
}

}  // namespace

extern "C" {

std::atomic<scan_roots_hook> vorn_scan_roots_hook{nullptr};
void (*vorn_enter_blocking_section_hook)(void) = default_enter_blocking_section;
void (*vorn_leave_blocking_section_hook)(void) = default_leave_blocking_section;
void (*vorn_domain_external_interrupt_hook)(void) = nullptr;
void (*vorn_domain_initialize_hook)(void) = nullptr;
void (*vorn_domain_stop_hook)(void) = nullptr;
void (*vorn_atfork_hook)(void) = nullptr;

void vorn_answer_interrupts(struct vorn_domain_state* d) {
  // Acquire: pairs with the requester's store, so its reason is visible.
  d->interrupt_pending.exchange(0, std::memory_order_acq_rel);
  vorn_stw_answer_if_pending();
  if (d->requested_external_interrupt.load(std::memory_order_acquire) != 0 &&
      vorn_domain_external_interrupt_hook != nullptr) {
    vorn_domain_external_interrupt_hook();
  }
}

void vorn_handle_interrupts(void) {
  vorn_answer_interrupts(vorn_state);
  vorn_process_pending_actions();
}

void vorn_interrupt_domain(struct vorn_domain_state* d) {
  // Seq_cst against exit_quelt: either it sees the poll word or we see the
  // answering mode.  An idle domain whose hook already declined a request in
  // this idle period is not answered again: the request waits for its next
  // running thread, which finds the poll word set.
  d->interrupt_pending.store(1, std::memory_order_seq_cst);
  vorn_domain_internal* in = d->internal;
  if (in->answering.load(std::memory_order_seq_cst) != 0 &&
      in->interrupt_declined.load(std::memory_order_seq_cst) == 0)
    vorn_service_notify(d);
}

void vorn_interrupt_self(void) { vorn_interrupt_domain(vorn_state); }

void vorn_enter_blocking_section(void) {
  vorn_process_pending_actions();
  vorn_enter_blocking_section_hook();
}

void vorn_enter_blocking_section_no_pending(void) { vorn_enter_blocking_section_hook(); }

void vorn_leave_blocking_section(void) {
  int saved_errno = errno;
  vorn_leave_blocking_section_hook();
  // A signal recorded while the domain was idle, or an action whose poll word
  // the service thread consumed, is run at the next poll.
  if (vorn_check_pending_signals() || vorn_state->action_pending.load(std::memory_order_relaxed) != 0) {
    vorn_set_action_pending(vorn_state);
  }
  errno = saved_errno;
}

}  // extern "C"
