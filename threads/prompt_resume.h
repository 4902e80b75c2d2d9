// The prompt-resume policy: a thread back from a blocking section that finds
// its domain held asks the holder to yield at its next poll, and the master
// lock hands the domain to it before the threads that wait on the tick.
// Opt-in and process-wide; off, the leave path pays one relaxed load.
#pragma once

#include <stdint.h>

#include <atomic>

// A domain's prompt hand-overs.  Relaxed: neither orders anything, and a
// value seen late moves one hand-over by a slice at most.
struct prompt_resume_domain {
  // Moving average of the time from the holder's decision to lend the
  // domain to the returning thread holding it, 0 before the first; written
  // by the lock holder.
  std::atomic<uint64_t> handover_ns;
  // CLOCK_MONOTONIC time of the holder's last decision to lend; written by
  // the holder.
  std::atomic<uint64_t> yield_began_ns;
  // Moving average of the time from a loan's return to the lender holding
  // the domain again, 0 before the first; written by the lender.
  std::atomic<uint64_t> return_ns;
};

extern "C" {

struct vorn_thread_struct;

// Relaxed: the policy orders nothing, and a thread that sees a change late
// leaves one blocking section under the old policy.
extern std::atomic<bool> prompt_resume_enabled;

// Sets the starting value from VORN_PROMPT_RESUME, if set: "1" on, "0" off;
// raises Invalid_argument naming the variable and the value otherwise.
void prompt_resume_read_environment(void);

// Takes the master lock of `th`'s domain for `th`, its own record, under the
// policy: at once if it is free, as a returning thread if the domain's loans
// are within their share, otherwise in turn with the threads that wait for
// the tick.
void prompt_resume_acquire(struct vorn_thread_struct* th);

// In the holder's interrupt hook, once it has taken a request: true when the
// holder keeps the domain (its slice has not ended, or a loan it holds has
// not), false when it is to yield, having said what for.  False at once with
// the policy off.
bool prompt_resume_keeps_slice(void);

// By a holder whose yield lent the domain, once it holds it again.
void prompt_resume_lender_back(void);

}  // extern "C"

inline bool prompt_resume_on() { return prompt_resume_enabled.load(std::memory_order_relaxed); }
