// The prompt-resume policy: a thread back from a blocking section that finds
// its domain held asks the holder to yield at its next poll, and the master
// lock hands the domain to it before the threads that wait on the tick.
// Opt-in and process-wide; off, the leave path pays one relaxed load.
#pragma once

#include <stdint.h>

#include <atomic>

// A thread's recent use of its domain, for the fairness test of the policy.
// Read and written only by the record's own thread, on its way out of a
// blocking section.
struct prompt_resume_share {
  uint64_t checked_at_ns;   // CLOCK_MONOTONIC at the last test; 0 before the first
  uint64_t cpu_at_ns;       // the thread's CPU clock then
  uint64_t used_ns;         // CPU time since, halved with span_ns
  uint64_t span_ns;         // wall time the figure covers
};

// A domain's prompt hand-overs.  Relaxed: neither orders anything, and a
// value seen late moves one hand-over by a slice at most.
struct prompt_resume_domain {
  // Moving average of the time from the holder's decision to yield to the
  // returning thread holding the lock, 0 before the first; written by the
  // lock holder.
  std::atomic<uint64_t> handover_ns;
  // CLOCK_MONOTONIC time of the holder's last decision to yield to a prompt
  // waiter; written by the holder.
  std::atomic<uint64_t> yield_began_ns;
  // CLOCK_MONOTONIC time before which the holder keeps the domain at a
  // returning thread's request; written by the returning threads.
  std::atomic<uint64_t> yield_not_before_ns;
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
// policy: at once if it is free, as a prompt waiter if the thread is within
// its share, otherwise as any waiter does.
void prompt_resume_acquire(struct vorn_thread_struct* th);

// In the holder's interrupt hook: true when a prompt waiter's request came
// before the holder's minimum slice ended; the request is renewed and the
// holder keeps the domain.  False at once when no prompt waiter waits.
bool prompt_resume_keeps_slice(void);

}  // extern "C"

inline bool prompt_resume_on() { return prompt_resume_enabled.load(std::memory_order_relaxed); }
