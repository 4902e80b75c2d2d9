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

// A domain's cost of a prompt hand-over, from the request to the returning
// thread holding the lock.
struct prompt_resume_domain {
  // Moving average, 0 before the first; written by the master-lock holder,
  // read by returning threads that wait for it: relaxed, it orders nothing.
  std::atomic<uint64_t> handover_ns;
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

}  // extern "C"

inline bool prompt_resume_on() { return prompt_resume_enabled.load(std::memory_order_relaxed); }
