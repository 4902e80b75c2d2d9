// The prompt-resume policy: when a thread back from a blocking section gets
// its domain back at once, and when it waits like any other.
//
// The mechanism is the master lock's queue and loan (st_pthreads,
// handover_queue): the returning thread waits in the queue's `prompt` list,
// asks the holder to yield with the request the tick makes, and the holder's
// yield lends it the domain; the domain goes back to the lender at the
// returning thread's next release, or passes on to the next returning
// thread while the loan's time (half the lender's slice) lasts, unless a
// tick came.  This unit decides four things.
//
// The holder's slice.  A holder yields at a returning thread's request only
// once it has held the domain for a slice, counted from the moment it took
// it.  A holder that has held it longer lends it at its next poll; one that
// has not keeps it, and the oldest returning thread asks again as the slice
// ends (handover_queue), so that the holder's polls cost nothing more
// meanwhile.  With one CPU, where nobody spins, the holder renews the
// request instead, and each of its polls looks again (a clock read each)
// until the slice has passed.  The slice is twelve times what the domain's
// recent loans cost in hand-overs: the lend (from the holder's decision to
// the returning thread holding the domain) and the return (from the grant
// back to the lender holding it again), each a moving average, so that the
// two gaps of a loan take about a thirteenth of the lender's time; the slice
// lies between `slice_floor_ns` and a fiftieth of the tick interval.  The
// averages follow the slow hand-overs as well as the fast ones (a returning
// thread preempted on its CPU, which the kernel does to spinning threads
// when others wake): a figure that kept only the fast ones made the slice
// too short for what hand-overs cost, and beside many returning threads the
// domain spent more than half its time handing over.  Left out is only a
// grant that found asleep a thread that could have spun: it times a
// wake-up, which a longer slice would make more likely still.  A loan lasts
// half a slice at most, however many returning threads it passes through:
// a returning thread whose work between blocking sections outlasts its
// loans, lent the domain after each of the lender's slices, holds it a
// third of the time at most.
//
// The share.  Returning threads are granted a place in `prompt` only while
// the loans (hand-over gaps included) have taken at most their share of the
// domain's recent wall time: 1/n, with n the threads waiting for the tick,
// the holder, and the returning threads counted together as one, but never
// less than a third, so that the compute threads keep at least two thirds
// however many of them there are, and several returning threads are not
// held to one compute thread's part.  Work that outlasts its loan goes on in
// the next loans only within the share; a thread back from a blocking
// section is granted its place within twice the share, so that a light
// thread (a reader of a pipe) is not turned away because heavier returning
// threads used the share up.  Over it, a returning thread waits for the tick
// in turn with the others, until the figure has fallen back.
//
// The tick.  A holder whose turn has seen a tick (the tick thread counts its
// requests in the queue) yields to the oldest thread waiting for the tick,
// whatever else waits: the compute threads rotate first come, first served,
// loans or not.  A request that finds no tick, no loan at its end and no
// returning thread waiting was a returning thread's that has been served
// meanwhile: the holder keeps the domain.
//
// Spinning.  With more than one CPU to run on, the oldest returning thread
// spins for the domain around the end of the holder's slice, and a lender
// spins for the domain's return for a short while before it sleeps; with one
// CPU nobody spins, since the spinner would keep the CPU from the thread it
// waits for.
//
// The flag is one relaxed word: switching the policy while threads run is
// safe; threads already queued are handed the lock all the same, and a loan
// under way ends as it would have.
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
// How long before the holder's slice ends the oldest returning thread stops
// napping and spins, which covers a timed sleep's lateness (the kernel's
// timer slack is 50 us, and a virtual CPU's wake-up adds to it); and how
// long past the slice's end it spins, for the holder's next poll.
constexpr uint64_t spin_before_ns = 100'000;
constexpr uint64_t spin_after_ns = 100'000;
// How long past its loan's end a lender spins for the domain before it
// sleeps: a loan given back while the lender sleeps would leave the domain
// idle for the lender's wake-up, and the returning thread, back meanwhile,
// waiting for it.
constexpr uint64_t lender_spin_ns = 100'000;

// The CPUs this process may run on, read when the policy is set: spinning
// pays only where a spinner does not take the CPU of the thread it waits for.
std::atomic<int> usable_cpus{1};

int count_usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

bool may_spin() { return usable_cpus.load(std::memory_order_relaxed) > 1; }

void set_policy(bool on) {
  if (on) {
    usable_cpus.store(count_usable_cpus(), std::memory_order_relaxed);
    handover_lender_spin_ns.store(may_spin() ? lender_spin_ns : 0, std::memory_order_relaxed);
    handover_spin_before_ns.store(may_spin() ? spin_before_ns : 0, std::memory_order_relaxed);
    handover_spin_after_ns.store(may_spin() ? spin_after_ns : 0, std::memory_order_relaxed);
    handover_takes_repeat.store(!may_spin(), std::memory_order_relaxed);
  }
  prompt_resume_enabled.store(on, std::memory_order_relaxed);
  st_masterlock_queueing.store(on, std::memory_order_relaxed);
}

uint64_t slice_ns(const prompt_resume_domain& domain) {
  st_timeout tick = thread_info_tick_interval();
  uint64_t ceiling = std::max(slice_floor_ns, st_timeout_ns(tick) / 50);
  uint64_t loan_cost =
      domain.handover_ns.load(std::memory_order_relaxed) + domain.return_ns.load(std::memory_order_relaxed);
  return std::clamp(loan_cost * slice_per_handover, slice_floor_ns, ceiling);
}

// Folds a hand-over's `cost` into the moving average `figure`: an eighth of
// the way, a cost more than four times the average counting as four times.
void fold_handover(std::atomic<uint64_t>& figure, uint64_t cost) {
  uint64_t average = figure.load(std::memory_order_relaxed);
  // The first counts against a figure that gives the floor's slice: one
  // slow hand-over at the start (a thread still waking) does not set the
  // slice at its ceiling for the dozens of hand-overs it takes to fall.
  if (average == 0) average = std::max<uint64_t>(slice_floor_ns / slice_per_handover / 2, 1);
  uint64_t capped = std::min(cost, 4 * average);
  if (capped >= average)
    average += (capped - average) / 8;
  else
    average -= (average - capped) / 8;
  figure.store(std::max<uint64_t>(average, 1), std::memory_order_relaxed);
}

// The domain's loans are within `parts` times their share of its recent
// wall time.
bool loans_within_share(st_masterlock* m, uint64_t now, uint64_t parts) {
  uint64_t loaned = 0, span = 0;
  handover_loan_figure(&m->queue, now, &loaned, &span);
  uint64_t contenders = std::min<uint64_t>(m->queue.fifo_queued.load(std::memory_order_relaxed) + 2, 3);
  return loaned <= span / contenders * parts;
}

// The tick's request: the holder runs its interrupt hook at its next poll.
void request_yield(vorn_domain_state* domain_state) {
  domain_state->requested_external_interrupt.store(1, std::memory_order_release);
  vorn_interrupt_domain(domain_state);
}

void ask_holder(void* arg) { request_yield(static_cast<vorn_domain_state*>(arg)); }

bool policy_argument(value on, bool* result) {
  if (on != Val_true && on != Val_false) return false;
  *result = on == Val_true;
  return true;
}

}  // namespace

extern "C" {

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

void prompt_resume_acquire(vorn_thread_t th) {
  vorn_thread_table& entry = thread_table[th->domain_id];
  st_masterlock* m = &entry.thread_lock;
  if (st_masterlock_try_acquire(m)) return;
  uint64_t found_held_at = st_clock_ns(CLOCK_MONOTONIC);
  if (!loans_within_share(m, found_held_at, 2)) {
    st_masterlock_acquire(m);
    return;
  }
  uint64_t slice = slice_ns(entry.prompt);
  // A shared line, written only when the slice moves.
  if (m->queue.slice_ns.load(std::memory_order_relaxed) != slice)
    m->queue.slice_ns.store(slice, std::memory_order_relaxed);
  bool awake = st_masterlock_acquire_prompt(m, ask_holder, vorn_state);
  uint64_t got = st_clock_ns(CLOCK_MONOTONIC);
  uint64_t yield_began = entry.prompt.yield_began_ns.load(std::memory_order_relaxed);
  // Where this thread could spin, a grant that found it asleep timed its
  // wake-up, not the hand-over: a slice lengthened by it would make it nap,
  // and the next hand-over slower still.
  if (yield_began >= found_held_at && got > yield_began && (awake || !may_spin())) {
    // This thread holds the lock now: the domain's figure is its to update.
    // A lock passed on by a release, or lent before this thread came, says
    // nothing about what lending costs.
    fold_handover(entry.prompt.handover_ns, got - yield_began);
  }
}

void prompt_resume_lender_back(void) {
  vorn_thread_table& entry = thread_table[vorn_state->id];
  // The grant that gave the domain back stamped the lender's hold: the time
  // since is the return's hand-over.  One longer than the slice's ceiling
  // was a wait for the lender's turn, after a tick ended its loan.
  uint64_t since = entry.thread_lock.queue.held_since_ns.load(std::memory_order_relaxed);
  uint64_t cost = handover_elapsed(st_clock_ns(CLOCK_MONOTONIC), since);
  if (cost < st_timeout_ns(thread_info_tick_interval()) / 50) fold_handover(entry.prompt.return_ns, cost);
}

bool prompt_resume_keeps_slice(void) {
  if (!prompt_resume_on()) return false;
  vorn_thread_table& entry = thread_table[vorn_state->id];
  st_masterlock* m = &entry.thread_lock;
  handover_queue& q = m->queue;
  // The holder reads its own turn: only grants, made before it held the
  // lock, write these fields.
  uint64_t now = st_clock_ns(CLOCK_MONOTONIC);
  if (q.ticks.load(std::memory_order_relaxed) != q.held_tick) {
    // A turn lasts from half a tick interval to one and a half, whatever
    // the phase of the tick when it began: a thread that took the domain
    // shortly before a tick (from a returning thread that held it briefly)
    // keeps it to the next, and none gets two turns' worth for one.
    // Loans do not start a turn afresh: the lender's goes on when its loan
    // comes back.
    uint64_t turn = handover_elapsed(now, q.turn_since_ns);
    if (turn >= st_timeout_ns(thread_info_tick_interval()) / 2) return false;
  }
  if (q.on_loan) {
    if (now < q.loan_ends_ns) return true;
    // Work that outlasts a loan goes on in loans to come while the loans
    // are within their share, and otherwise in turn with the tick.
    st_masterlock_set_next_yield(m,
                                 loans_within_share(m, now, 1) ? HANDOVER_LOAN_RETURN : HANDOVER_LOAN_BACK);
    return false;
  }
  if (st_masterlock_prompt_waiters(m) == 0) return true;
  // The slice the returning threads wait for, as the oldest of them plans
  // its spin and its request by it.
  uint64_t slice = q.slice_ns.load(std::memory_order_relaxed);
  if (handover_elapsed(now, q.held_since_ns.load(std::memory_order_relaxed)) < slice) {
    // The oldest returning thread asks again as the slice ends, where it
    // spins for it; otherwise every poll looks again.
    if (!may_spin()) request_yield(vorn_state);
    return true;
  }
  entry.prompt.yield_began_ns.store(now, std::memory_order_relaxed);
  st_masterlock_set_next_yield(m, HANDOVER_LEND);
  return false;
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
