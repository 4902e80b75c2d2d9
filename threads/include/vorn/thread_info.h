/* What a thread module needs besides creating, joining and naming threads:
 * a join with a time limit, liveness, the list of a domain's threads, the
 * kernel's thread ids, the interval of the tick that makes a running thread
 * yield, and the prompt-resume policy.
 *
 * Every function is a primitive of the loaded thread library, found by name
 * through the runtime's loader; arguments and results are host values.
 * Callers hold their domain, as for every primitive.  A value that is not a
 * thread descriptor where one is expected raises Invalid_argument naming the
 * primitive. */
#ifndef VORN_THREAD_INFO_H
#define VORN_THREAD_INFO_H

#include "vorn/systhreads.h" /* value */

#ifdef __cplusplus
extern "C" {
#endif

/* Waits, without holding the domain, at most `seconds` (a boxed float or a
 * tagged integer, finite and not negative) for the thread of `descr` to end;
 * returns the host boolean "it has ended".  A bad timeout raises
 * Invalid_argument; a wait that fails, or a thread that would wait for
 * itself, raises as vorn_thread_join does ("Thread.join").  A thread that
 * has ended, or a limit of 0, is only looked at: the caller keeps its
 * domain. */
value vorn_thread_join_timeout(value descr, value seconds);

/* Whether the thread of `descr` has not yet ended (a host boolean).  Never
 * blocks beyond the short lock of the thread's status. */
value vorn_thread_is_alive(value descr);

/* A host list (see vorn/values.h) of the descriptors of the calling domain's
 * threads, the caller's first, then the others in ring order. */
value vorn_thread_list(value unit);

/* The kernel's id (gettid) of the live thread of `descr`, which must belong
 * to the calling domain, as a tagged integer.  A thread that has ended raises
 * Sys_error "Thread.native_id: No such process". */
value vorn_thread_native_id(value descr);

/* The tick interval, in microseconds, process-wide: how long a thread may run
 * before it is asked to yield to a waiting one.  50000 by default; the
 * environment variable VORN_TICK_INTERVAL_US, read when the library
 * initializes, sets the starting value.  A tick thread that is running
 * measures the period in progress against a new value at once (and asks at
 * once if that period is already over).  Values outside the bounds raise
 * Invalid_argument. */
#define VORN_TICK_INTERVAL_DEFAULT_US 50000
#define VORN_TICK_INTERVAL_MIN_US 1000
#define VORN_TICK_INTERVAL_MAX_US 10000000
value vorn_thread_set_tick_interval(value microseconds);
value vorn_thread_get_tick_interval(value unit);

/* The prompt-resume policy, process-wide, off by default: a thread back from
 * a blocking section that finds its domain held asks the holder to yield and
 * gets the domain before the threads that wait for the tick, lent to it once
 * the holder has held it for a short slice and given back to the holder at
 * its next blocking section, as long as the returning threads have recently
 * used no more than their share of the domain.
 * The environment variable VORN_PROMPT_RESUME, read when the library
 * initializes, sets the starting value: 1 on, 0 or unset off, anything else
 * raises Invalid_argument.  The setter takes a host boolean (anything else
 * raises Invalid_argument); the getter returns one. */
value vorn_thread_set_prompt_resume(value on);
value vorn_thread_get_prompt_resume(value unit);

#ifdef __cplusplus
}
#endif

#endif
