// The prompt-resume policy: when a thread back from a blocking section gets
// its domain back at once, and when it waits like any other.
//
// Under the policy every thread that finds its domain held waits in the
// master lock's list (st_pthreads), marked with what it waits for: a
// returning thread, a thread in turn for the tick's rotation, or the lender
// of a loan.  Every hand-over while threads wait there is a hand-off to the
// one thread a decision below chooses.  A returning thread asks the holder
// to yield with the request the tick makes; the holder's interrupt hook asks
// prompt_resume_at_request what to do with it.
//
// The holder's slice.  A holder lends the domain to the oldest returning
// thread only once it has held it for a slice, counted from the moment it
// took it.  A holder that has not keeps it, and the oldest returning thread
// asks again as the slice ends, spinning around its end, so that the
// holder's polls cost nothing more meanwhile; with one CPU, where nobody
// spins, each new holder is asked to look at the returning threads that
// wait, and renews the request while its slice lasts, looking again at each
// poll.  The slice is twelve times what the domain's loans cost in
// hand-overs, the lend and the return each a moving average, so that the two
// gaps of a loan take about a thirteenth of the lender's time; it lies
// between `slice_floor_ns` and a fiftieth of the tick interval.  A hand-off
// that found asleep a returning thread that could have spun is left out of
// the lend's average: it times a wake-up, which a longer slice would make
// more likely still.
//
// The loan.  The lender waits in the list, owed the domain.  The domain goes
// back to it at the borrower's release (its next blocking section), or at
// the borrower's next request once the loan has lasted half a slice.  A tick during
// the loan ends the lender's turn too: the lender waits at the end of the
// tick's rotation and its oldest thread gets the domain.  A release that
// hands the domain to a returning thread while others wait (the holder
// enters a blocking section of its own) opens a loan without a lender,
// which at its end goes to the tick's rotation.  So a returning thread whose
// work between blocking sections outlasts its loans, lent the domain after
// each of the lender's slices, holds it a third of the time at most.
//
// A hand-off to a sleeper.  A lender given the domain back, or the oldest
// thread in turn given it at a release, may take long to wake: meanwhile a
// returning thread may take the hand-off over, on a loan from it, once in
// each of the sleeper's waits (at every hand-off with one CPU, where the
// sleeper runs only once the returning threads block).
//
// The share.  A returning thread is given a place before the others only
// while the loans (hand-over gaps included) have taken at most twice their
// share of the domain's recent wall time, and work that outlasts a loan goes
// on in the next loan only within the share itself: 1/n, with n the threads
// in turn for the tick, the holder, and the returning threads counted
// together as one, but never less than a third, so that the compute threads
// keep at least two thirds however many of them there are.  Twice the share
// at the door keeps a light thread (a reader of a pipe) from being turned
// away because heavier returning threads used the share up.  Over it, a
// returning thread waits for the tick in turn with the others.
//
// The tick.  A holder whose turn has seen a tick, and lasted half a tick
// interval, yields to the oldest thread in turn, whatever else waits: the
// compute threads rotate first come, first served, loans or not.  Threads
// that waited for the lock to be freed since before the policy was switched
// on are served first at the tick (the lock is freed for them); threads left
// in the list when it is switched off are handed the lock before them.
//
// The flag is one relaxed word: switching the policy while threads run is
// safe; threads already in the list are handed the lock all the same, and a
// loan under way ends as it would have.
#include "prompt_resume.h"

#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "st_clock.h"
#include "thread_info_internal.h"
#include "threads.h"
#include "vorn/host.hpp"
#include "vorn/thread_info.h"

extern "C" {

std::atomic<bool> prompt_resume_enabled{false};

}  // extern "C"

namespace {

constexpr const char* prompt_resume_variable = "VORN_PROMPT_RESUME";

constexpr uint64_t slice_floor_ns = 20'000;
constexpr uint64_t slice_per_handover = 12;

// The CPUs this process may run on, read when the policy is set: spinning
// pays only where a spinner does not take the CPU of the thread it waits for.
std::atomic<int> usable_cpus{1};

int count_usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

void set_policy(bool on) {
  if (on) usable_cpus.store(count_usable_cpus(), std::memory_order_relaxed);
  prompt_resume_enabled.store(on, std::memory_order_relaxed);
}

uint64_t elapsed(uint64_t later, uint64_t earlier) { return later > earlier ? later - earlier : 0; }

uint64_t now_ns() { return st_clock_ns(CLOCK_MONOTONIC); }

uint64_t tick_interval_ns() { return st_timeout_ns(thread_info_tick_interval()); }

// The loans are within `parts` times their share of the recent wall time.
bool within_share(const prompt_resume_view* v, uint64_t parts) {
  uint64_t contenders = std::min<uint64_t>(v->turn_waiters + 2, 3);
  return v->loaned_ns <= v->span_ns / contenders * parts;
}

// Whom a rotation hands the lock to, with `turn` threads in turn.
prompt_resume_next rotation(const prompt_resume_view* v, uint32_t turn) {
  // Under the policy, a thread waiting for the lock to be freed has waited
  // since before it was switched on, longer than any in the list; with the
  // policy off, those in the list go first.
  bool outside_first = v->policy_on || (turn == 0 && v->returning == 0);
  if (v->outside > 0 && outside_first) return PROMPT_RESUME_FREE;
  if (turn > 0) return PROMPT_RESUME_TO_TURN;
  if (v->returning > 0) return PROMPT_RESUME_TO_RETURNING;
  return v->outside > 0 ? PROMPT_RESUME_FREE : PROMPT_RESUME_NOBODY;
}

// What follows from `h` for its new holder.  Its turn for the tick begins
// afresh unless it holds the domain on a loan from a lender, whose turn goes
// on.  And it is asked to yield for the returning threads still waiting
// only with one CPU, where none of them spins to ask as its slice ends, and
// only if it owes them a loan (a borrower gives the domain back at its
// release, whoever waits).
prompt_resume_hand_off finish(const prompt_resume_view* v, prompt_resume_hand_off h) {
  bool to_holder = h.next == PROMPT_RESUME_TO_RETURNING || h.next == PROMPT_RESUME_TO_LENDER ||
                   h.next == PROMPT_RESUME_TO_TURN;
  bool borrower = h.next == PROMPT_RESUME_TO_RETURNING &&
                  (h.loan == PROMPT_RESUME_LOAN_BEGINS || h.loan == PROMPT_RESUME_LOAN_BEGINS_LENT);
  h.starts_turn = h.next == PROMPT_RESUME_TO_TURN ||
                  (h.next == PROMPT_RESUME_TO_RETURNING && h.loan != PROMPT_RESUME_LOAN_BEGINS_LENT);
  uint32_t returning = v->returning - (h.next == PROMPT_RESUME_TO_RETURNING ? 1 : 0) +
                       (h.yielder == PROMPT_RESUME_RETURNING ? 1 : 0);
  h.ask_next = v->one_cpu && returning > 0 && to_holder && !borrower;
  return h;
}

// --- the state under the lock's mutex --------------------------------------------
//
// Each function below takes the domain's entry and runs under its master
// lock's mutex, which the analysis checks; `lock` names it.

#define VORN_UNDER_LOCK VORN_REQUIRES(e.thread_lock.lock)

void count(std::atomic<uint32_t>& counter, int delta) {
  counter.store(counter.load(std::memory_order_relaxed) + static_cast<uint32_t>(delta), std::memory_order_relaxed);
}

st_handoff_waiter* oldest(st_masterlock* m, prompt_resume_wait kind) VORN_REQUIRES(m->lock) {
  st_handoff_waiter* w = m->first;
  while (w != nullptr && w->kind != kind) w = w->next;
  return w;
}

uint32_t listed(vorn_thread_table& e) VORN_UNDER_LOCK {
  return e.prompt_counts.returning.load(std::memory_order_relaxed) + e.prompt.turn_waiters +
         (e.prompt.loan_lent ? 1 : 0);
}

void loan_figure(vorn_thread_table& e, uint64_t now, uint64_t* loaned, uint64_t* span) VORN_UNDER_LOCK {
  if (e.prompt.figure_at_ns == 0) {
    *loaned = 0;
    *span = prompt_resume_figure_window_ns;
    return;
  }
  *span = e.prompt.span_ns + elapsed(now, e.prompt.figure_at_ns);
  *loaned = e.prompt.loaned_ns + (e.prompt.loan_began_ns != 0 ? elapsed(now, e.prompt.loan_began_ns) : 0);
}

prompt_resume_view view_of(vorn_thread_table& e, uint64_t now) VORN_UNDER_LOCK {
  uint64_t ticks = e.prompt_counts.ticks.load(std::memory_order_relaxed);
  prompt_resume_view v{};
  v.now_ns = now;
  v.policy_on = prompt_resume_on();
  v.one_cpu = usable_cpus.load(std::memory_order_relaxed) <= 1;
  v.tick_interval_ns = tick_interval_ns();
  v.slice_ns = e.prompt.slice_ns;
  v.held_since_ns = e.prompt.held_since_ns;
  v.turn_since_ns = e.prompt.turn_since_ns;
  v.tick_in_turn = ticks != e.prompt.turn_tick;
  v.on_loan = e.prompt.loan_began_ns != 0;
  v.loan_lent = e.prompt.loan_lent;
  v.loan_ends_ns = e.prompt.loan_ends_ns;
  v.tick_in_loan = ticks != e.prompt.loan_tick;
  v.returning = e.prompt_counts.returning.load(std::memory_order_relaxed);
  v.turn_waiters = e.prompt.turn_waiters;
  v.outside = static_cast<uint32_t>(st_masterlock_waiters(&e.thread_lock) - listed(e));
  loan_figure(e, now, &v.loaned_ns, &v.span_ns);
  st_handoff_waiter* handed = e.thread_lock.handed_to;
  v.handed_asleep = handed != nullptr && handed->wake.sleepers != 0;
  v.handed_taken_from = handed != nullptr && handed->taken_from;
  return v;
}

void begin_turn(vorn_thread_table& e, uint64_t now) VORN_UNDER_LOCK {
  e.prompt.turn_since_ns = now;
  e.prompt.turn_tick = e.prompt_counts.ticks.load(std::memory_order_relaxed);
}

void begin_loan(vorn_thread_table& e, uint64_t now, bool lent) VORN_UNDER_LOCK {
  if (e.prompt.figure_at_ns == 0) {
    // The first loan: as if a whole window without loans lay behind it.
    e.prompt.figure_at_ns = now;
    e.prompt.span_ns = prompt_resume_figure_window_ns;
  }
  e.prompt.loan_began_ns = std::max<uint64_t>(now, 1);
  e.prompt.loan_ends_ns = prompt_resume_loan_end(now, e.prompt.slice_ns);
  e.prompt.loan_tick = e.prompt_counts.ticks.load(std::memory_order_relaxed);
  e.prompt.loan_lent = lent;
}

// Ends the loan under way and charges it to the loans' figure.
void end_loan(vorn_thread_table& e, uint64_t now) VORN_UNDER_LOCK {
  prompt_resume_figure f = prompt_resume_charge({e.prompt.loaned_ns, e.prompt.span_ns}, elapsed(now, e.prompt.loan_began_ns),
                                                elapsed(now, e.prompt.figure_at_ns));
  e.prompt.loaned_ns = f.loaned_ns;
  e.prompt.span_ns = f.span_ns;
  e.prompt.figure_at_ns = now;
  e.prompt.loan_began_ns = 0;
  e.prompt.loan_lent = false;
}

// The oldest returning thread, asleep until the lock changes hands or the
// slice moves, is woken to plan again.
void wake_planning_oldest(st_masterlock* m) VORN_REQUIRES(m->lock) {
  st_handoff_waiter* head = oldest(m, PROMPT_RESUME_RETURNING);
  if (head != nullptr && head->planning) st_masterlock_wake(head);
}

// The tick's request: the holder runs its interrupt hook at its next poll.
void request_yield(vorn_domain_state* domain_state) {
  domain_state->requested_external_interrupt.store(1, std::memory_order_release);
  vorn_interrupt_domain(domain_state);
}

// By the calling thread: asks the holder to yield, without `lock`, since
// the request may take the runtime's locks.
void ask_holder(st_masterlock* m) VORN_REQUIRES(m->lock) {
  m->lock.unlock();
  request_yield(vorn_state);
  m->lock.lock();
}

void enlist(vorn_thread_table& e, st_handoff_waiter* w, prompt_resume_wait kind, bool first) VORN_UNDER_LOCK {
  st_masterlock_enlist(&e.thread_lock, w, first);
  w->kind = kind;
  if (kind == PROMPT_RESUME_RETURNING) count(e.prompt_counts.returning, 1);
  if (kind == PROMPT_RESUME_TURN) e.prompt.turn_waiters++;
}

// By the holder: carries out `h`, the caller (a yielder) waiting as it
// says in `self`.  Returns whether the new holder is to be asked to yield,
// which the caller does once it has let go of `lock`.
bool carry_out(vorn_thread_table& e, const prompt_resume_hand_off& h, st_handoff_waiter* self, uint64_t now)
    VORN_UNDER_LOCK {
  if (h.lender_waits_turn) {
    st_handoff_waiter* lender = oldest(&e.thread_lock, PROMPT_RESUME_LENDER);
    st_masterlock_move_last(&e.thread_lock, lender);
    lender->kind = PROMPT_RESUME_TURN;
    e.prompt.turn_waiters++;
  }
  st_handoff_waiter* to = nullptr;
  switch (h.next) {
    case PROMPT_RESUME_TO_RETURNING:
      to = oldest(&e.thread_lock, PROMPT_RESUME_RETURNING);
      count(e.prompt_counts.returning, -1);
      break;
    case PROMPT_RESUME_TO_LENDER:
      to = oldest(&e.thread_lock, PROMPT_RESUME_LENDER);
      break;
    case PROMPT_RESUME_TO_TURN:
      to = oldest(&e.thread_lock, PROMPT_RESUME_TURN);
      e.prompt.turn_waiters--;
      break;
    default:
      break;
  }
  if (h.loan != PROMPT_RESUME_LOAN_AS_IS && e.prompt.loan_began_ns != 0) end_loan(e, now);
  if (h.loan == PROMPT_RESUME_LOAN_BEGINS || h.loan == PROMPT_RESUME_LOAN_BEGINS_LENT)
    begin_loan(e, now, h.loan == PROMPT_RESUME_LOAN_BEGINS_LENT);
  if (self != nullptr && h.yielder != PROMPT_RESUME_OUTSIDE) enlist(e, self, h.yielder, false);
  if (to == nullptr) {
    st_masterlock_free(&e.thread_lock, self != nullptr);
    return false;
  }
  e.prompt.held_since_ns = now;
  if (h.starts_turn) begin_turn(e, now);
  st_masterlock_hand_off(&e.thread_lock, to, h.may_take_over);
  wake_planning_oldest(&e.thread_lock);  // it plans by the new holder's slice
  return h.ask_next;
}

// Waits in the list as `w` until handed the lock.  `since` is when a lender
// yielded.
void wait_listed(vorn_thread_table& e, st_handoff_waiter* w, uint64_t since) VORN_UNDER_LOCK {
  bool spun = false, asked = false;
  while (!w->handed.load(std::memory_order_relaxed)) {
    prompt_resume_view v = view_of(e, now_ns());
    prompt_resume_plan p{prompt_resume_plan::SLEEP, 0, false, 0};
    if (w->kind == PROMPT_RESUME_LENDER) {
      p = prompt_resume_plan_lender(&v, since, spun, asked);
    } else if (w->kind == PROMPT_RESUME_RETURNING && oldest(&e.thread_lock, PROMPT_RESUME_RETURNING) == w) {
      p = prompt_resume_plan_oldest(&v, w->spun_for);
    }
    if (p.how == prompt_resume_plan::SPIN) {
      spun = true;
      if (p.ask_at_end) w->spun_for = p.until_ns;
      e.thread_lock.lock.unlock();
      st_masterlock_spin(&e.thread_lock, w, p.until_ns);
      if (p.ask_at_end && !w->handed.load(std::memory_order_acquire)) request_yield(vorn_state);
      st_masterlock_spin(&e.thread_lock, w, p.then_until_ns);
      e.thread_lock.lock.lock();
      continue;
    }
    // A returning thread that sleeps without a deadline, where it may spin,
    // is woken when the lock changes hands (it may be the oldest then) or
    // the slice moves.
    w->planning = w->kind == PROMPT_RESUME_RETURNING && p.until_ns == 0 && !v.one_cpu;
    st_masterlock_sleep(&e.thread_lock, w, p.until_ns);
    w->planning = false;
    if (p.ask_at_end && !w->handed.load(std::memory_order_relaxed) && now_ns() >= p.until_ns) {
      asked = true;
      ask_holder(&e.thread_lock);
    }
  }
}

// By the holder: yields as `why` says.
void yield_locked(vorn_thread_table& e, prompt_resume_request why) VORN_RELEASE(e.thread_lock.lock) {
  uint64_t now = now_ns();
  prompt_resume_view v = view_of(e, now);
  prompt_resume_hand_off h = prompt_resume_at_yield(&v, why);
  if (h.next == PROMPT_RESUME_NOBODY) {
    e.thread_lock.lock.unlock();
    return;
  }
  st_handoff_waiter self{};
  if (carry_out(e, h, &self, now)) ask_holder(&e.thread_lock);
  if (h.yielder == PROMPT_RESUME_OUTSIDE) {
    st_masterlock_yield_outside(&e.thread_lock);
    e.thread_lock.lock.unlock();
    return;
  }
  wait_listed(e, &self, now);
  st_masterlock_take_hand_off(&e.thread_lock, &self, true);
  if (why == PROMPT_RESUME_LEND && self.kind == PROMPT_RESUME_LENDER) {
    // The hand-off that gave the domain back stamped the lender's hold: the
    // time since, to the lender holding the domain lock again, is the
    // return's cost.
    uint64_t cost = elapsed(now_ns(), e.prompt.held_since_ns);
    if (cost < tick_interval_ns() / 50) e.prompt.return_ns = prompt_resume_fold(e.prompt.return_ns, cost);
  }
  e.thread_lock.lock.unlock();
}

// By the holder: releases the lock with threads in the list.
void release_locked(vorn_thread_table& e) VORN_RELEASE(e.thread_lock.lock) {
  uint64_t now = now_ns();
  prompt_resume_view v = view_of(e, now);
  bool ask = carry_out(e, prompt_resume_at_release(&v), nullptr, now);
  e.thread_lock.lock.unlock();
  if (ask) request_yield(vorn_state);
}

// Takes the lock for a new turn, if it is free and nobody outside the list
// is owed it; true if taken.
bool take_if_free(vorn_thread_table& e, uint64_t now) VORN_UNDER_LOCK {
  if (st_masterlock_held(&e.thread_lock) || st_masterlock_waiters(&e.thread_lock) != listed(e)) return false;
  st_masterlock_take_free(&e.thread_lock);
  e.prompt.held_since_ns = now;
  begin_turn(e, now);
  return true;
}

bool policy_argument(value on, bool* result) {
  if (on != Val_true && on != Val_false) return false;
  *result = on == Val_true;
  return true;
}

}  // namespace

extern "C" {

// --- decisions ------------------------------------------------------------------

bool prompt_resume_admits(const prompt_resume_view* v) { return within_share(v, 2); }

bool prompt_resume_takes_over(const prompt_resume_view* v) {
  // Once in each of the sleeper's waits where it could run beside the
  // returning threads (one that they took every such hand-off from would
  // never run); at every hand-off with one CPU, where it runs only once
  // they block, whatever they take.
  return v->handed_asleep && (v->one_cpu || !v->handed_taken_from) && prompt_resume_admits(v);
}

prompt_resume_request prompt_resume_at_request(const prompt_resume_view* v) {
  // A turn lasts from half a tick interval to one and a half, whatever the
  // phase of the tick when it began: a thread that took the domain shortly
  // before a tick keeps it to the next, and none gets two turns' worth for
  // one.  Loans do not start a turn afresh.
  if (v->tick_in_turn && elapsed(v->now_ns, v->turn_since_ns) >= v->tick_interval_ns / 2)
    return PROMPT_RESUME_ROTATE;
  if (v->on_loan) {
    if (v->now_ns < v->loan_ends_ns) return PROMPT_RESUME_KEEP;
    // Work that outlasts a loan goes on in the next loan while the loans
    // are within their share, and otherwise in turn with the tick.
    return within_share(v, 1) ? PROMPT_RESUME_GIVE_BACK_NEXT : PROMPT_RESUME_GIVE_BACK;
  }
  // A request with no tick, no loan and nobody returning was a returning
  // thread's that has been served meanwhile.
  if (v->returning == 0) return PROMPT_RESUME_KEEP;
  if (elapsed(v->now_ns, v->held_since_ns) < v->slice_ns)
    return v->one_cpu ? PROMPT_RESUME_KEEP_ASKING : PROMPT_RESUME_KEEP;
  return PROMPT_RESUME_LEND;
}

static prompt_resume_hand_off release_hand_off(const prompt_resume_view* v) {
  prompt_resume_hand_off h{};
  h.yielder = PROMPT_RESUME_OUTSIDE;
  if (v->on_loan) {
    // The loan ends with the borrower's release, whoever waits.
    h.loan = PROMPT_RESUME_LOAN_ENDS;
    uint32_t turn = v->turn_waiters;
    if (v->loan_lent) {
      if (!v->tick_in_loan) {
        h.next = PROMPT_RESUME_TO_LENDER;
        return h;
      }
      h.lender_waits_turn = true;
      turn++;
    }
    h.next = rotation(v, turn);
    return h;
  }
  if (v->returning > 0) {
    if (v->turn_waiters > 0 || v->outside > 0) h.loan = PROMPT_RESUME_LOAN_BEGINS;
    h.next = PROMPT_RESUME_TO_RETURNING;
    return h;
  }
  h.next = rotation(v, v->turn_waiters);
  return h;
}

static prompt_resume_hand_off yield_hand_off(const prompt_resume_view* v, prompt_resume_request why) {
  prompt_resume_hand_off h{};
  h.yielder = v->policy_on ? PROMPT_RESUME_TURN : PROMPT_RESUME_OUTSIDE;
  if (why == PROMPT_RESUME_LEND) {
    if (!v->on_loan && v->returning > 0) {
      h.next = PROMPT_RESUME_TO_RETURNING;
      h.loan = PROMPT_RESUME_LOAN_BEGINS_LENT;
      h.yielder = PROMPT_RESUME_LENDER;
    }
    return h;
  }
  if ((why == PROMPT_RESUME_GIVE_BACK || why == PROMPT_RESUME_GIVE_BACK_NEXT) && v->on_loan && v->loan_lent) {
    h.next = PROMPT_RESUME_TO_LENDER;
    h.loan = PROMPT_RESUME_LOAN_ENDS;
    if (why == PROMPT_RESUME_GIVE_BACK_NEXT && v->policy_on) h.yielder = PROMPT_RESUME_RETURNING;
    return h;
  }
  // A rotation: the oldest thread in turn, the lender of a loan under way
  // taking its place last.
  uint32_t turn = v->turn_waiters;
  if (v->on_loan) {
    h.loan = PROMPT_RESUME_LOAN_ENDS;
    if (v->loan_lent) {
      h.lender_waits_turn = true;
      turn++;
    }
  }
  h.next = rotation(v, turn);
  // Only returning threads wait: one holds the domain on a loan while the
  // yielder, or the threads outside the list, wait for it.
  if (h.next == PROMPT_RESUME_TO_RETURNING && (h.yielder != PROMPT_RESUME_OUTSIDE || v->outside > 0))
    h.loan = PROMPT_RESUME_LOAN_BEGINS;
  return h;
}

// A lender given the domain back, or the oldest thread in turn given it at a
// release, may take long to wake: meanwhile a returning thread may take the
// domain on a loan from it.  A thread given its turn by a yield is not: the
// yielder waits for it too.
prompt_resume_hand_off prompt_resume_at_release(const prompt_resume_view* v) {
  prompt_resume_hand_off h = release_hand_off(v);
  h.may_take_over = h.next == PROMPT_RESUME_TO_LENDER || h.next == PROMPT_RESUME_TO_TURN;
  return finish(v, h);
}

prompt_resume_hand_off prompt_resume_at_yield(const prompt_resume_view* v, prompt_resume_request why) {
  prompt_resume_hand_off h = yield_hand_off(v, why);
  h.may_take_over = h.next == PROMPT_RESUME_TO_LENDER;
  return finish(v, h);
}

prompt_resume_plan prompt_resume_plan_oldest(const prompt_resume_view* v, uint64_t spun_for) {
  uint64_t slice_end = v->held_since_ns + v->slice_ns;
  // Having spun past this slice's end without the domain (a holder that
  // does not poll), it sleeps until the lock changes hands or the slice
  // moves; with one CPU it never spins, and the holder looks at each poll.
  if (v->one_cpu || spun_for == slice_end) return {prompt_resume_plan::SLEEP, 0, false, 0};
  if (v->now_ns + prompt_resume_spin_ns < slice_end) {
    return {prompt_resume_plan::NAP, slice_end - prompt_resume_spin_ns, false, 0};
  }
  // Once for each end of a slice: the holder, past its slice, lends the
  // domain at its next poll, which this thread asks for as the slice ends.
  return {prompt_resume_plan::SPIN, slice_end, true, std::max(slice_end, v->now_ns) + prompt_resume_spin_ns};
}

prompt_resume_plan prompt_resume_plan_lender(const prompt_resume_view* v, uint64_t yielded_at, bool spun,
                                             bool asked) {
  // A loan given back while the lender sleeps would leave the domain idle
  // for the lender's wake-up: it spins a while past the loan's end first.
  if (!spun && !v->one_cpu) {
    uint64_t until = std::min(v->loan_ends_ns + prompt_resume_spin_ns, yielded_at + 3 * prompt_resume_spin_ns);
    return {prompt_resume_plan::SPIN, until, false, 0};
  }
  // At the loan's end, a holder on it that has not given the domain back is
  // asked to, once, at its next poll.
  if (!asked && v->on_loan && v->loan_lent) return {prompt_resume_plan::SLEEP, v->loan_ends_ns, true, 0};
  return {prompt_resume_plan::SLEEP, 0, false, 0};
}

uint64_t prompt_resume_loan_end(uint64_t now_ns, uint64_t slice_ns) {
  // Half the holder's slice: beside a returning thread whose work between
  // blocking sections outlasts its loans, the lender keeps two thirds.
  return now_ns + slice_ns / 2;
}

prompt_resume_figure prompt_resume_charge(prompt_resume_figure f, uint64_t loan_ns, uint64_t elapsed_ns) {
  uint64_t span = f.span_ns + elapsed_ns;
  uint64_t loaned = std::min(f.loaned_ns + loan_ns, span);
  // Both halve together, so that the figure forgets old loans at the pace
  // it forgets the time around them.
  while (span > prompt_resume_figure_window_ns) {
    span /= 2;
    loaned /= 2;
  }
  return {loaned, span};
}

uint64_t prompt_resume_slice(uint64_t lend_ns, uint64_t return_ns, uint64_t tick_interval_ns) {
  uint64_t ceiling = std::max(slice_floor_ns, tick_interval_ns / 50);
  return std::clamp((lend_ns + return_ns) * slice_per_handover, slice_floor_ns, ceiling);
}

uint64_t prompt_resume_fold(uint64_t average, uint64_t cost) {
  // The first counts against a figure that gives the floor's slice: one
  // slow hand-over at the start (a thread still waking) does not set the
  // slice at its ceiling for the dozens of hand-overs it takes to fall.
  if (average == 0) average = std::max<uint64_t>(slice_floor_ns / slice_per_handover / 2, 1);
  // An eighth of the way, a cost more than four times the average counting
  // as four times.
  uint64_t capped = std::min(cost, 4 * average);
  if (capped >= average)
    average += (capped - average) / 8;
  else
    average -= (average - capped) / 8;
  return std::max<uint64_t>(average, 1);
}

// --- the policy at work -----------------------------------------------------------

void prompt_resume_read_environment(void) {
  // Initialization runs while one domain runs, and the library never changes
  // the environment.
  const char* text = getenv(prompt_resume_variable);  // NOLINT(concurrency-mt-unsafe)
  if (text == nullptr || *text == '\0') return;
  std::string setting(text);
  if (setting != "0" && setting != "1")
    vorn_invalid_argument((std::string(prompt_resume_variable) + "=" + setting +
                           ": the prompt-resume policy must be 1 (on) or 0 (off)")
                              .c_str());
  set_policy(setting == "1");
}

// Unchecked: nobody else can reach the domain's lock (below).
void prompt_resume_reset(vorn_thread_table* e) VORN_NO_THREAD_SAFETY_ANALYSIS {
  prompt_resume_domain& d = e->prompt;
  uint64_t lend = d.lend_ns, ret = d.return_ns;
  e->prompt_counts.ticks.store(0, std::memory_order_relaxed);
  e->prompt_counts.returning.store(0, std::memory_order_relaxed);
  d = prompt_resume_domain{};
  d.lend_ns = lend;
  d.return_ns = ret;
  d.slice_ns = prompt_resume_slice(lend, ret, tick_interval_ns());
}

void prompt_resume_acquire(vorn_thread_t th) {
  vorn_thread_table& e = thread_table[th->domain_id];
  st_mutex_lock guard(e.thread_lock.lock);
  uint64_t found_held_at = now_ns();
  if (take_if_free(e, found_held_at)) return;
  prompt_resume_view v = view_of(e, found_held_at);
  if (prompt_resume_takes_over(&v)) {
    st_handoff_waiter* lender = st_masterlock_take_over(&e.thread_lock);
    lender->kind = PROMPT_RESUME_LENDER;
    lender->taken_from = true;
    // The loan keeps the turn just handed to the lender, for it to take up
    // when the loan comes back.
    begin_loan(e, found_held_at, true);
    e.prompt.held_since_ns = found_held_at;
    wake_planning_oldest(&e.thread_lock);
    return;
  }
  st_handoff_waiter self{};
  bool returning = prompt_resume_admits(&v);
  if (returning) {
    uint64_t slice = prompt_resume_slice(e.prompt.lend_ns, e.prompt.return_ns, v.tick_interval_ns);
    if (slice != e.prompt.slice_ns) {
      e.prompt.slice_ns = slice;
      wake_planning_oldest(&e.thread_lock);  // it plans by the slice
    }
    enlist(e, &self, PROMPT_RESUME_RETURNING, false);
    // Listed first: a holder that sees the request also sees the waiter.
    ask_holder(&e.thread_lock);
  } else {
    enlist(e, &self, PROMPT_RESUME_TURN, false);
  }
  wait_listed(e, &self, 0);
  st_masterlock_take_hand_off(&e.thread_lock, &self, false);
  // The lend's cost runs to this thread holding the domain lock too.  A lend
  // decided before this thread came says nothing about what lending costs;
  // where this thread could spin, one that found it asleep timed its
  // wake-up.
  uint64_t got = now_ns();
  if (returning && e.prompt.lend_decided_ns >= found_held_at && got > e.prompt.lend_decided_ns &&
      (!self.handed_asleep || v.one_cpu))
    e.prompt.lend_ns = prompt_resume_fold(e.prompt.lend_ns, got - e.prompt.lend_decided_ns);
}

void prompt_resume_acquire_turn(int32_t domain_id) {
  vorn_thread_table& e = thread_table[domain_id];
  st_mutex_lock guard(e.thread_lock.lock);
  if (take_if_free(e, now_ns())) return;
  st_handoff_waiter self{};
  enlist(e, &self, PROMPT_RESUME_TURN, false);
  wait_listed(e, &self, 0);
  st_masterlock_take_hand_off(&e.thread_lock, &self, false);
}

prompt_resume_request prompt_resume_on_request(void) {
  if (!prompt_resume_on()) return PROMPT_RESUME_KEEP;
  vorn_thread_table& e = thread_table[vorn_state->id];
  prompt_resume_request r;
  {
    st_mutex_lock guard(e.thread_lock.lock);
    uint64_t now = now_ns();
    prompt_resume_view v = view_of(e, now);
    r = prompt_resume_at_request(&v);
    if (r == PROMPT_RESUME_LEND) e.prompt.lend_decided_ns = now;
  }
  if (r == PROMPT_RESUME_KEEP_ASKING) request_yield(vorn_state);
  return r;
}

// Unchecked, this and the two below: `m` is the lock of the calling
// thread's own domain, which the analysis knows under the name `m` only.
void prompt_resume_yield(st_masterlock* m, prompt_resume_request why) VORN_NO_THREAD_SAFETY_ANALYSIS {
  m->lock.lock();
  if (st_masterlock_waiters(m) == 0) {
    m->lock.unlock();
    return;
  }
  yield_locked(thread_table[vorn_state->id], why);
}

void prompt_resume_release_listed(st_masterlock* m) VORN_NO_THREAD_SAFETY_ANALYSIS {
  (void)m;
  release_locked(thread_table[vorn_state->id]);
}

void prompt_resume_yield_listed(st_masterlock* m) VORN_NO_THREAD_SAFETY_ANALYSIS {
  (void)m;
  yield_locked(thread_table[vorn_state->id], PROMPT_RESUME_ROTATE);
}

uintnat prompt_resume_returning(int32_t domain_id) {
  return thread_table[domain_id].prompt_counts.returning.load(std::memory_order_relaxed);
}

// --- primitives -----------------------------------------------------------------

value vorn_thread_set_prompt_resume(value on) {
  bool setting = false;
  if (!policy_argument(on, &setting))
    vorn_invalid_argument("vorn_thread_set_prompt_resume: the argument is not a boolean");
  set_policy(setting);
  return Val_unit;
}

value vorn_thread_get_prompt_resume(value) { return Val_bool(prompt_resume_on()); }

}  // extern "C"
