// Poll points, interrupts, pending actions, blocking sections and signals.
//
// Host code polls at vorn_poll (allocation polls too).  A poll that finds the
// domain's poll word set answers a pending stop-the-world request, calls the
// external-interrupt hook when requested_external_interrupt is set (the hook
// consumes the flag), and runs pending actions: the host-level handlers of
// signals that arrived.  A C-level signal handler only records the signal and
// interrupts the domains.
#pragma once

#include "vorn/domain_state.h"

extern "C" {

void vorn_handle_interrupts(void);

// Makes the running thread of the calling thread's current domain reach a poll
// soon; the service thread, while it answers for the idle domain, handles the
// interrupt instead.
void vorn_interrupt_self(void);
void vorn_interrupt_domain(struct vorn_domain_state* domain);

// A poll point, then the enter hook: takes the poll word when it is set
// (an interrupt request is taken without calling the external-interrupt
// hook, since the section gives the domain away), answers a pending
// stop-the-world and runs pending actions.
void vorn_enter_blocking_section(void);
// The enter hook only: no poll point.
void vorn_enter_blocking_section_no_pending(void);
// The leave hook, then marks actions pending if signals arrived meanwhile.
void vorn_leave_blocking_section(void);

int vorn_check_pending_signals(void);
void vorn_set_action_pending(struct vorn_domain_state* domain);
void vorn_process_pending_actions(void);

// Host-level signal handlers: `handler` is a closure applied to the signal
// number at a poll point of some domain.  Unit removes the handler and restores
// the default disposition.
void vorn_install_signal_handler(int signo, value handler);

}  // extern "C"

inline void vorn_poll(void) {
  if (vorn_state->interrupt_pending.load(std::memory_order_relaxed) != 0) vorn_handle_interrupts();
}
