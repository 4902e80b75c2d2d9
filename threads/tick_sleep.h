// The tick thread's sleep: to the end of its period, cut short by a stop
// request or a new tick interval.
#pragma once

#include "st_clock.h"
#include "vorn/values.h"

extern "C" {

// Where a tick thread is in time: the start of its period in progress.
struct tick_schedule {
  st_timeout period_start;  // CLOCK_MONOTONIC; only the tick thread
};

// Starts the first period now.
void tick_schedule_start(tick_schedule* s);

// Sleeps until the period in progress has lasted the tick interval in force,
// or until the word at `stop` is set, and moves `s` on to the next period.
void tick_sleep(tick_schedule* s, const atomic_uintnat* stop);

// Wakes every sleeping tick thread to look at its stop word and the interval
// again: called after either changes.
void tick_sleep_wake(void);

// In the child of a fork: makes the sleep's mutex and condition variable
// afresh, which a vanished tick thread may have held or waited on.
void tick_sleep_after_fork(void);

}  // extern "C"
