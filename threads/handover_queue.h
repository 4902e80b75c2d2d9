// The queue and the loan of a master lock under the prompt-resume policy.
//
// Under the policy the master lock stops being a free-for-all: every thread
// that finds it held waits in one of two lists, and each hand-over passes the
// lock as a grant to one chosen thread, `busy` staying set, so that no
// barging acquirer and no woken waiter can take it meanwhile.
//
// - `fifo`: threads waiting for the tick's hand-over (compute threads that
//   yielded, new threads, returning threads over their share), oldest first.
//   A yield at a tick, or an explicit yield, grants the oldest and puts the
//   yielder last: the compute threads rotate first come, first served.
// - `prompt`: returning threads (back from a blocking section) that asked the
//   holder to yield, oldest first.
//
// The oldest returning thread, where the process may spin, keeps itself
// ready for the end of the holder's slice (`slice_ns` from
// `held_since_ns`): it naps until shortly before it, spins until shortly
// after, and asks the holder to yield as the slice ends, so that the holder
// need not look again at every poll.  It plans again whenever the lock
// changes hands or another returning thread comes (which may have moved the
// slice); having spun past a slice's end without a grant (a holder that does
// not poll), it sleeps until one of those.  The others sleep until they are
// the oldest.
//
// The loan.  A holder that yields to a returning thread becomes the lender:
// it is owed the domain, and waits in `lender`, in neither list.  The loan
// lasts until a holder on the loan releases or yields once the loan has
// lasted half a slice, or until a tick comes: until then a release passes the
// lock to the next returning thread, and after it the lock goes back to the
// lender, whatever else waits.  A tick during the loan ends the lender's
// turn too: the lender joins the end of `fifo` and the oldest thread there
// gets the lock.  A release that passes the lock to a returning thread while
// others wait in `fifo` (the holder enters a blocking section of its own)
// opens a loan without a lender: at its end the lock goes to the oldest
// thread of `fifo`.  So returning threads among themselves never hold the
// domain for longer than half a slice at a time while others wait.
//
// The loans' figure: the time spent on loans, hand-over gaps included, and
// the wall time it covers, both halved once the span exceeds
// `handover_figure_window_ns`; the policy grants a returning thread a place
// in `prompt` only while the loans are within their share of the domain.
//
// Who touches what.  Every field is read and written under the master lock's
// mutex, except those marked relaxed: those are written under it and read
// without it as hints (a value seen late moves one decision), or, for
// `ticks`, incremented by the tick thread.  A waiter's node lives on its own
// stack from the moment it is queued until it is granted and has taken the
// mutex again; the granter touches it only under the mutex.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "vorn/values.h"

extern "C" {

// One thread waiting for a grant, on its own stack.
struct handover_waiter {
  handover_waiter* next;      // under the mutex: the next of its list
  std::atomic<bool> granted;  // release store by the granter under the mutex; acquire loads by the waiter
  bool asleep;                // under the mutex: the waiter waits on `wake`
  bool granted_asleep;        // under the mutex: the grant found the waiter asleep
  bool taken_from;            // under the mutex: a returning thread took a grant of this wait from it
  uint64_t spun_for;          // only the waiter: the end of the holder's slice it spun past
  // Under the mutex: asleep as the oldest returning thread, until the lock
  // changes hands or a returning thread comes (and may have moved the slice).
  bool planning;
  bool wake_made;             // only the waiter: `wake` exists
  pthread_cond_t wake;        // signalled by the granter under the mutex, while `asleep`
};

struct handover_list {
  handover_waiter* head;  // oldest
  handover_waiter* tail;
};

// What a holder's yield is for, decided by the policy before it yields.
enum handover_kind {
  HANDOVER_ROTATE,     // a tick's or an explicit yield: to the oldest waiter
  HANDOVER_LEND,       // to the oldest returning thread, on a loan
  HANDOVER_LOAN_BACK,  // the loan has lasted its slice: back to the lender; the yielder waits for the tick
  // The same, the yielder waiting first among the returning threads, to be
  // lent the domain again after the lender's next slice.
  HANDOVER_LOAN_RETURN,
};

// What a grant gives, as the queue chose the thread.
enum handover_grant_kind {
  HANDOVER_GRANT_PLAIN,      // a returning thread's loan, or a yield's turn
  HANDOVER_GRANT_TURN,       // the oldest waiter's turn, at a release
  HANDOVER_GRANT_LOAN_BACK,  // a loan's return: the lender's turn goes on
};

constexpr uint64_t handover_figure_window_ns = 200'000'000;

// Process-wide, relaxed, set by the policy when it is switched on, from the
// CPUs the process may run on.
// How long past the loan's end a lender spins (at most three times as long
// in all), 0 for not at all.
extern std::atomic<uint64_t> handover_lender_spin_ns;
// How long before the holder's slice ends the oldest returning thread stops
// napping and spins, and how long past it it spins; 0 for not at all.
extern std::atomic<uint64_t> handover_spin_before_ns;
extern std::atomic<uint64_t> handover_spin_after_ns;
// A returning thread may take a sleeping thread's grant at every grant, not
// once in each of its waits (the process has one CPU).
extern std::atomic<bool> handover_takes_repeat;

struct handover_queue {
  handover_list fifo;
  handover_list prompt;
  handover_waiter* lender;  // owed the lock at the loan's end, or null
  // A lender granted the lock back while asleep, or the oldest of `fifo`
  // granted its turn while asleep, until it has taken it: a returning thread
  // may take the lock from it meanwhile, on a loan from it.
  handover_waiter* reserved;
  bool on_loan;           // the holder holds the lock on a loan
  uint64_t loan_ends_ns;  // CLOCK_MONOTONIC; the loan passes to another returning thread only before it
  uint64_t loan_tick;     // `ticks` when the loan began
  // The holder's turn: stamped at every grant, and by a thread that takes a
  // free lock while the policy is on; read by the holder, and `held_since_ns`
  // (relaxed) by returning threads as a hint of how long they will wait.
  std::atomic<uint64_t> held_since_ns;
  // The holder's turn for the tick's rotation: its start and `ticks` then.
  // A loan's return gives the lender back the turn it lent from, which
  // `lender_turn_*` keep meanwhile.
  uint64_t turn_since_ns;
  uint64_t held_tick;
  uint64_t lender_turn_since_ns;
  uint64_t lender_turn_tick;
  // What the holder's next yield is for: set by the holder; reset to a
  // rotation, under the mutex, by each thread as it takes the lock.
  handover_kind next_yield;
  // How the returning threads ask a holder to yield: set by each, the same
  // for the whole domain; called without the mutex.
  void (*ask)(void*);
  void* ask_arg;
  std::atomic<uint64_t> ticks;          // relaxed: the tick thread's requests so far
  atomic_uintnat prompt_queued;         // relaxed: threads in `prompt`
  atomic_uintnat fifo_queued;           // relaxed: threads in `fifo`
  // Relaxed, set by the policy: how long a holder keeps the lock before it
  // lends it; a loan lasts half as long.
  std::atomic<uint64_t> slice_ns;
  // The loans' figure (see above); relaxed.
  std::atomic<uint64_t> loaned_ns;
  std::atomic<uint64_t> figure_span_ns;
  std::atomic<uint64_t> figure_at_ns;
  std::atomic<uint64_t> loan_began_ns;  // 0 when no loan is under way
};

// `later - earlier`, or 0 when the clock readings are out of order (a fork
// child's, or two threads' readings compared).
inline uint64_t handover_elapsed(uint64_t later, uint64_t earlier) {
  return later > earlier ? later - earlier : 0;
}

// Empties the queue and ends any loan; the figure starts afresh.
void handover_queue_init(handover_queue* q);

// Threads in `fifo` and `prompt`; relaxed.
uintnat handover_queued(const handover_queue* q);

// Under the mutex: a release or yield must go through the queue (someone
// waits in it, or a loan is under way).
bool handover_queue_in_use(const handover_queue* q);

// Under the mutex: the holder that now takes the lock starts its turn.
void handover_took(handover_queue* q, uint64_t now);

// Under the mutex, by a holder that releases the lock: dequeues and returns
// the thread to grant it to, null when the lock is to be freed.
// `others_waiting` tells whether threads wait for the lock outside the queue;
// *grant says what the grant gives.
handover_waiter* handover_next_for_release(handover_queue* q, uint64_t now, bool others_waiting,
                                           handover_grant_kind* grant);

// Under the mutex, by a holder that yields: dequeues and returns the thread
// to grant the lock to, null when the yield is to free it instead, and puts
// `yielder` where it is to wait (in `fifo`, or as the lender) when
// `queue_yielder` is set.  Sets *yielder_queued accordingly.
handover_waiter* handover_next_for_yield(handover_queue* q, handover_kind kind, handover_waiter* yielder,
                                         bool queue_yielder, bool others_waiting, uint64_t now,
                                         bool* yielder_queued, handover_grant_kind* grant);

// Under the mutex: passes the lock to `w`, which a next_for_ call returned
// with `kind`.  A thread granted a turn or a loan's return while it sleeps
// may lend the lock to a returning thread before it wakes.
void handover_grant(handover_queue* q, handover_waiter* w, uint64_t now, handover_grant_kind kind);

// Under the mutex, by a returning thread that finds the lock held: takes it
// from a thread that was granted it asleep and has not yet taken it, on a
// loan from that thread, and returns true; false when there is none.  The caller then holds the lock (`busy`
// stays set) and takes the domain lock, which the granter gave back.
bool handover_take_reserved(handover_queue* q, uint64_t now);

// Puts `w` last in `prompt` or `fifo`; under the mutex.
void handover_enqueue_prompt(handover_queue* q, handover_waiter* w);
void handover_enqueue_fifo(handover_queue* q, handover_waiter* w);

// Without the mutex: spins until the CLOCK_MONOTONIC time `until` while `w`
// is not granted, and once it is, until the granter has let go of `lock`.
// Nothing when `until` has passed.
void handover_spin(handover_waiter* w, pthread_mutex_t* lock, uint64_t until);

// Waits, `lock` held, until `w` is granted; returns with `lock` held.  A
// lender also wakes at its loan's end and, if the loan is still under way,
// asks the holder to yield.  The oldest returning thread, where it may spin,
// naps until shortly before the holder's slice (`slice_ns`, counted
// from `held_since_ns`) ends and spins until shortly after it, and plans
// again each time the lock changes hands.
void handover_wait(handover_queue* q, pthread_mutex_t* lock, handover_waiter* w);

// The loans' share of the recent wall time, as `loaned` over `span`:
// read without the mutex.
void handover_loan_figure(const handover_queue* q, uint64_t now, uint64_t* loaned, uint64_t* span);

// Under the mutex: whether, after a grant, the holder must be asked to yield
// for the returning threads that still wait (it holds no loan they are
// served within).
bool handover_owes_ask(const handover_queue* q);

}  // extern "C"
