// The prompt-resume policy: a thread back from a blocking section that finds
// its domain held asks the holder to yield at its next poll, and the master
// lock is handed to it before the threads that wait for the tick.  Opt-in
// and process-wide; off, the leave path pays one relaxed load.
//
// The policy decides; the master lock's hand-off carries the decision out.
// Each decision is a pure function of a snapshot of the domain's state
// (prompt_resume_view) taken under the lock's mutex, the time included, so
// that a table of cases can check every rule.
#pragma once

#include <stdint.h>

#include <atomic>

#include "st_pthreads.h"

// What a thread in the lock's list waits for (st_handoff_waiter::kind).
enum prompt_resume_wait : uint8_t {
  PROMPT_RESUME_TURN,       // the tick's rotation, oldest first
  PROMPT_RESUME_RETURNING,  // back from a blocking section: lent the domain before the others
  PROMPT_RESUME_LENDER,     // lent the domain, owed it back at the loan's end
  PROMPT_RESUME_OUTSIDE,    // not in the list: waits for the lock to be freed, as without the policy
};

// What the policy counts without the lock's mutex.  Relaxed.
struct prompt_resume_counts {
  std::atomic<uint64_t> ticks;  // the tick thread's requests, counted only under the policy
  // Returning threads in the list: changed under the mutex, read by the
  // probes as a hint.
  std::atomic<uint32_t> returning;
};

// A domain's policy state, under its master lock's mutex.
struct prompt_resume_domain {
  // The holder's hold, from which its slice counts, stamped at every
  // hand-off and every acquisition under the policy.
  uint64_t held_since_ns;
  // The holder's turn for the tick's rotation, and `ticks` then.  A loan
  // from a lender leaves both alone: the lender's turn goes on through it.
  uint64_t turn_since_ns;
  uint64_t turn_tick;
  // The loan under way: its start (0 for none), its end, `ticks` at its
  // start, and whether its lender waits in the list for it.
  uint64_t loan_began_ns;
  uint64_t loan_ends_ns;
  uint64_t loan_tick;
  bool loan_lent;
  uint32_t turn_waiters;  // threads in the list in turn for the tick
  // How long a holder keeps the domain before it lends it: set by each
  // returning thread as it joins the list, from the costs below.
  uint64_t slice_ns;
  // Moving averages of a loan's two hand-overs, 0 before the first: the
  // lend (the holder's decision to the returning thread holding the domain)
  // and the return (the hand-off back to the lender holding it again); and
  // the time of the last decision to lend.
  uint64_t lend_ns;
  uint64_t return_ns;
  uint64_t lend_decided_ns;
  // The loans' figure: the time spent on loans and the wall time it covers,
  // both halved once the span exceeds the window; `figure_at_ns` is when
  // they were last brought up to date, 0 before the first loan.
  uint64_t loaned_ns;
  uint64_t span_ns;
  uint64_t figure_at_ns;
};

constexpr uint64_t prompt_resume_figure_window_ns = 200'000'000;
// How long the oldest returning thread spins on either side of the end of
// the holder's slice, and how long past its loan's end a lender spins
// before it sleeps: it covers a timed sleep's lateness (the kernel's timer
// slack is 50 us, and a virtual CPU's wake-up adds to it) and the holder's
// next poll.
constexpr uint64_t prompt_resume_spin_ns = 100'000;

// What a decision looks at.
struct prompt_resume_view {
  uint64_t now_ns;
  bool policy_on;
  bool one_cpu;  // nobody spins: a spinner would keep the CPU from the thread it waits for
  uint64_t tick_interval_ns;
  uint64_t slice_ns;
  uint64_t held_since_ns;
  uint64_t turn_since_ns;
  bool tick_in_turn;  // a tick came since the holder's turn began
  bool on_loan;
  bool loan_lent;
  uint64_t loan_ends_ns;
  bool tick_in_loan;  // a tick came since the loan began
  uint32_t returning;
  uint32_t turn_waiters;
  uint32_t outside;  // threads waiting for the lock to be freed
  uint64_t loaned_ns;
  uint64_t span_ns;
  // A thread was handed the lock asleep, has not woken yet, and may have the
  // hand-off taken over; and it had one taken over already in this wait.
  bool handed_asleep;
  bool handed_taken_from;
};

// What the holder does with a request to yield.
enum prompt_resume_request : uint8_t {
  PROMPT_RESUME_KEEP,            // keeps the domain
  PROMPT_RESUME_KEEP_ASKING,     // keeps it and renews the request, to look again at its next poll
  PROMPT_RESUME_ROTATE,          // yields to the oldest thread waiting for the tick
  PROMPT_RESUME_LEND,            // lends the domain to the oldest returning thread
  PROMPT_RESUME_GIVE_BACK,       // gives a loan back, then waits for the tick
  PROMPT_RESUME_GIVE_BACK_NEXT,  // gives a loan back, then waits first among the returning threads
};

// Whom the lock goes to at a release or a yield.
enum prompt_resume_next : uint8_t {
  PROMPT_RESUME_NOBODY,     // a yield keeps the lock
  PROMPT_RESUME_FREE,       // freed, for the threads outside the list
  PROMPT_RESUME_TO_RETURNING,
  PROMPT_RESUME_TO_LENDER,
  PROMPT_RESUME_TO_TURN,
};

enum prompt_resume_loan : uint8_t {
  PROMPT_RESUME_LOAN_AS_IS,
  PROMPT_RESUME_LOAN_BEGINS,       // without a lender: at its end the lock goes to the tick's rotation
  PROMPT_RESUME_LOAN_BEGINS_LENT,  // the yielder is its lender
  PROMPT_RESUME_LOAN_ENDS,
};

struct prompt_resume_hand_off {
  prompt_resume_next next;
  prompt_resume_loan loan;
  bool lender_waits_turn;      // the tick ended the lender's turn: it joins the tick's rotation
  prompt_resume_wait yielder;  // where a yielder waits
  bool starts_turn;  // the new holder's turn for the tick's rotation begins
  // The new holder is asked to yield at its next poll: with one CPU nobody
  // spins to ask it as its slice ends, and returning threads wait for it.
  bool ask_next;
  // Found asleep, the new holder may have its hand-off taken over by a
  // returning thread until it has woken.
  bool may_take_over;
  bool operator==(const prompt_resume_hand_off&) const = default;
};

// How a waiter spends the time until its next look.
struct prompt_resume_plan {
  enum how_t : uint8_t { SLEEP, NAP, SPIN } how;
  uint64_t until_ns;  // NAP, SPIN: to this time; SLEEP: 0 for until woken, or a deadline
  bool ask_at_end;    // asks the holder to yield at `until_ns`
  uint64_t then_until_ns;  // SPIN: spins on to this time once it has asked
  bool operator==(const prompt_resume_plan&) const = default;
};

extern "C" {

struct vorn_thread_struct;

// Relaxed: the policy orders nothing, and a thread that sees a change late
// leaves one blocking section under the old policy.
extern std::atomic<bool> prompt_resume_enabled;

// Sets the starting value from VORN_PROMPT_RESUME, if set: "1" on, "0" off;
// raises Invalid_argument naming the variable and the value otherwise.
void prompt_resume_read_environment(void);

// --- decisions: pure functions of a view --------------------------------------

// A returning thread is given a place among the returning threads.
bool prompt_resume_admits(const prompt_resume_view* v);
// A returning thread that finds the lock held takes over a hand-off to a
// thread that has not woken yet, on a loan from it.
bool prompt_resume_takes_over(const prompt_resume_view* v);
prompt_resume_request prompt_resume_at_request(const prompt_resume_view* v);
prompt_resume_hand_off prompt_resume_at_release(const prompt_resume_view* v);
prompt_resume_hand_off prompt_resume_at_yield(const prompt_resume_view* v, prompt_resume_request why);
// The oldest returning thread's plan; `spun_for` is the end of the slice it
// last spun past.
prompt_resume_plan prompt_resume_plan_oldest(const prompt_resume_view* v, uint64_t spun_for);
// A lender's plan; `spun` and `asked` say whether it has spun and asked
// for this loan already.
prompt_resume_plan prompt_resume_plan_lender(const prompt_resume_view* v, uint64_t yielded_at, bool spun,
                                             bool asked);
// The loans' figure once a loan of `loan_ns` has ended `elapsed_ns` after
// the figure was last brought up to date.
struct prompt_resume_figure {
  uint64_t loaned_ns;
  uint64_t span_ns;
  bool operator==(const prompt_resume_figure&) const = default;
};
prompt_resume_figure prompt_resume_charge(prompt_resume_figure f, uint64_t loan_ns, uint64_t elapsed_ns);
// When a loan that begins at `now_ns` ends: half a slice later.
uint64_t prompt_resume_loan_end(uint64_t now_ns, uint64_t slice_ns);
// The slice from the loans' costs and the tick interval.
uint64_t prompt_resume_slice(uint64_t lend_ns, uint64_t return_ns, uint64_t tick_interval_ns);
// Folds a hand-over's `cost` into the moving average `average`.
uint64_t prompt_resume_fold(uint64_t average, uint64_t cost);

// --- the policy at work -------------------------------------------------------

struct vorn_thread_table;

// Resets a domain's state, but for the hand-overs' costs: at the domain's
// start and in a fork child, where no other thread can reach the domain.
void prompt_resume_reset(struct vorn_thread_table* e);

// Takes the master lock of `th`'s domain for `th`, its own record: at once
// if it is free, first among the waiters if the domain's loans are within
// their share, otherwise in turn with the threads that wait for the tick.
void prompt_resume_acquire(struct vorn_thread_struct* th);
// Takes the master lock of domain `domain_id` in turn with the threads that
// wait for the tick (a new thread, a foreign thread).
void prompt_resume_acquire_turn(int32_t domain_id);

// In the holder's interrupt hook, once it has taken a request: what the
// holder does with it.  KEEP at once with the policy off.
prompt_resume_request prompt_resume_on_request(void);
// By the holder: yields as `why` says, and returns holding the lock again;
// at once if nobody is to be handed it.
void prompt_resume_yield(st_masterlock* m, prompt_resume_request why) VORN_EXCLUDES(m->lock);

// By the master lock, `lock` held, when its list holds threads: a release
// or a yield whose purpose the lock does not know (a rotation).  Both give
// `lock` back.
void prompt_resume_release_listed(st_masterlock* m) VORN_RELEASE(m->lock);
void prompt_resume_yield_listed(st_masterlock* m) VORN_RELEASE(m->lock);

// Returning threads in the list of domain `domain_id`'s lock; relaxed.
uintnat prompt_resume_returning(int32_t domain_id);

}  // extern "C"

inline bool prompt_resume_on() { return prompt_resume_enabled.load(std::memory_order_relaxed); }
