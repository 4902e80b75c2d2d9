// Polls, interrupts, blocking sections and the hook variables.
//
// The poll word of a domain is set by whoever wants its running thread to
// stop soon: a stop-the-world initiator, an interrupt (the thread library's
// tick thread every 50 ms), a signal, a pending action.  The running thread
// clears it at a poll before it looks at the reasons, so a reason that
// arrives meanwhile sets it again and is seen at the next poll.  Entering a
// blocking section is a poll point too (vorn_enter_blocking_section; not the
// variant without pending actions): the thread is about to give the domain
// away, and a request it left in place would meet the service thread
// instead, at every section of a loop that never polls otherwise.  There
// the interrupt request is taken without calling the hook, since the
// section's release is the yield the request asks for.
//
// While the domain is idle in answering mode its service thread handles the
// word instead (domain_lock.cpp), which is why an interrupt wakes the service
// thread when it answers, and only then: a tick costs one atomic store and
// one atomic load otherwise.  When the external-interrupt hook leaves a
// request in place on the service thread (the thread library's does: only a
// thread of the domain can yield), the request is declined: neither later
// interrupts nor later idle periods wake the service thread for it again,
// until a running thread of the domain takes the poll word.
#include <cerrno>

#include "internal.h"

namespace {

// Going idle in answering mode, and coming back out of it: one atomic
// operation each while nobody else wants the lock.
void default_enter_blocking_section(void) { vorn_bt_release_idle(); }

void default_leave_blocking_section(void) { vorn_bt_acquire(); }

// A running thread of the domain (it holds the domain lock, out of answering
// mode) takes the poll word: a request the service thread declined is this
// thread's to take, and from here on a new one may be put to the service
// thread again.  The mark is only ever set by the service thread holding
// the domain lock, which this thread holds; the seq_cst mode store of the
// next exit_quelt publishes the clearing to every requester that sees the
// mode.
void clear_declined(vorn_domain_state* d) {
  vorn_domain_internal* in = d->internal;
  if (in->interrupt_declined.load(std::memory_order_relaxed) != 0)
    in->interrupt_declined.store(0, std::memory_order_relaxed);
}

// The poll at a blocking section's entry.  A stop-the-world and pending
// actions are answered by vorn_process_pending_actions after it; an
// interrupt request is taken without the hook: the section gives the domain
// away, which is all that a request asks of the running thread (a thread
// library's waiter is woken by that release; a yield first would hand the
// domain over twice).  Taken as the hook takes it, with one compare-and-swap,
// and only when there is a hook: without one nobody ever takes it.
void take_poll_word_at_section(vorn_domain_state* d) {
  clear_declined(d);
  d->interrupt_pending.exchange(0, std::memory_order_acq_rel);
  if (vorn_domain_external_interrupt_hook != nullptr) {
    uintnat requested = 1;
    d->requested_external_interrupt.compare_exchange_strong(requested, 0, std::memory_order_acquire,
                                                            std::memory_order_relaxed);
  }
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
  vorn_domain_state* d = vorn_state;
  // A hook that polls on the service thread answers for the idle domain: the
  // declined mark is not its to clear.
  if (!vorn_bt_is_self()) clear_declined(d);
  vorn_answer_interrupts(d);
  vorn_process_pending_actions();
}

void vorn_interrupt_domain(struct vorn_domain_state* d) {
  // Seq_cst against exit_quelt: either it sees the poll word or we see the
  // answering mode.  An idle domain whose hook declined a request is not
  // answered again: the request waits for its next running thread, which
  // finds the poll word set.
  d->interrupt_pending.store(1, std::memory_order_seq_cst);
  vorn_domain_internal* in = d->internal;
  if ((in->lock_word.load(std::memory_order_seq_cst) & domain_lock_answering) != 0 &&
      in->interrupt_declined.load(std::memory_order_seq_cst) == 0)
    vorn_service_notify(d);
}

void vorn_interrupt_self(void) { vorn_interrupt_domain(vorn_state); }

void vorn_enter_blocking_section(void) {
  // A poll point, looked at with one load, so that exit_quelt finds nothing
  // for the service thread in a loop of sections that never polls between
  // them.
  vorn_domain_state* d = vorn_state;
  if (d->interrupt_pending.load(std::memory_order_relaxed) != 0) take_poll_word_at_section(d);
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
