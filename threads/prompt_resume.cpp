// The prompt-resume policy: when a thread back from a blocking section gets
// its domain back at once, and when it waits like any other.
//
// The mechanism is the master lock's prompt hand-over (st_pthreads): the
// returning thread waits as a prompt waiter, asks the holder to yield with
// the request the tick makes, and the holder's yield or release passes the
// lock to it.  This unit decides two things.
//
// Fairness.  Priority is for a thread that uses little of its domain: it is
// granted only while the thread's recent CPU time is at most its fair share
// of the wall time, 1/n with n the holder, the waiters and the thread
// itself.  A thread that loops on blocking sections that return at once uses
// almost nothing and always has priority, but each of its turns costs the
// holder only its minimum slice (below); a thread that works between short
// blocking calls has priority until it has used its share, then waits for
// the tick like the others until its figure has fallen back.  The figure is
// the thread's CPU clock, read at each test (only when the domain is found
// held), against the monotonic clock; both sums are halved once they cover
// more than `share_window_ns`, so the test looks at the last few hundred
// milliseconds.  CPU time spent inside a blocking section counts as use: a
// thread that computes outside its domain gets less priority, never more.
//
// Minimum slice.  A holder yields at a returning thread's request only once
// the slice has passed since that thread found the lock held (the holder
// took it before that, so it has held it at least the slice).  The returning
// thread asks at once and publishes the moment, `yield_not_before_ns`; the
// holder's interrupt hook, finding a prompt waiter and the moment not yet
// come, keeps the domain and renews the request, so that its next poll looks
// again.  The holder pays a clock read per poll for the rest of the slice;
// the returning thread waits without a timer, which would cost it a wake-up
// of its own.  The slice is four times the domain's recent prompt hand-over
// (from the holder's decision to yield to the returning thread holding the
// lock; the holder's way to its next poll is not counted, since it computes
// meanwhile), so
// that hand-overs and the returning threads' turns take at most about a
// third of the domain's time, and lies between `slice_floor_ns` and a
// fiftieth of the tick interval.  A release meanwhile (the holder entering a
// blocking section) hands the lock over at once.
//
// The flag is one relaxed word: switching the policy while threads run is
// safe, a thread already waiting as a prompt waiter is handed the lock all
// the same, and the master lock's prompt hand-over works whatever the flag.
#include "prompt_resume.h"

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

constexpr uint64_t share_window_ns = 200'000'000;
constexpr uint64_t slice_floor_ns = 50'000;
constexpr uint64_t slice_per_handover = 4;

void set_policy(bool on) {
  prompt_resume_enabled.store(on, std::memory_order_relaxed);
  st_masterlock_signal_after_unlock.store(on, std::memory_order_relaxed);
}

// Brings the thread's figure up to `now` and tells whether it is within its
// share beside `contenders` threads.
bool within_share(prompt_resume_share& share, uint64_t now, uint64_t contenders) {
  uint64_t cpu = st_clock_ns(CLOCK_THREAD_CPUTIME_ID);
  if (share.checked_at_ns != 0) {
    share.used_ns += cpu - share.cpu_at_ns;
    share.span_ns += now - share.checked_at_ns;
    while (share.span_ns > share_window_ns) {
      share.used_ns /= 2;
      share.span_ns /= 2;
    }
  }
  share.checked_at_ns = now;
  share.cpu_at_ns = cpu;
  return share.used_ns * contenders <= share.span_ns;
}

uint64_t minimum_slice(const prompt_resume_domain& domain) {
  st_timeout tick = thread_info_tick_interval();
  uint64_t ceiling = std::max(slice_floor_ns, st_timeout_ns(tick) / 50);
  return std::clamp(domain.handover_ns.load(std::memory_order_relaxed) * slice_per_handover, slice_floor_ns,
                    ceiling);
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
  if (!within_share(th->prompt_share, found_held_at, st_masterlock_waiters(m) + 2)) {
    st_masterlock_acquire(m);
    return;
  }
  uint64_t not_before = found_held_at + minimum_slice(entry.prompt);
  entry.prompt.yield_not_before_ns.store(not_before, std::memory_order_relaxed);
  st_masterlock_acquire_prompt(m, ask_holder, vorn_state);
  uint64_t got = st_clock_ns(CLOCK_MONOTONIC);
  uint64_t yield_began = entry.prompt.yield_began_ns.load(std::memory_order_relaxed);
  if (yield_began >= not_before && got > yield_began) {
    // This thread holds the lock now: the domain's figure is its to update.
    // A lock handed over by a release, or by a yield that began before this
    // thread's slice ended (another prompt waiter's), says nothing about what
    // a yield for this thread cost.
    uint64_t cost = got - yield_began;
    uint64_t average = entry.prompt.handover_ns.load(std::memory_order_relaxed);
    average = average == 0 ? cost : average - average / 8 + cost / 8;
    entry.prompt.handover_ns.store(average, std::memory_order_relaxed);
  }
}

bool prompt_resume_keeps_slice(void) {
  vorn_thread_table& entry = thread_table[vorn_state->id];
  if (st_masterlock_prompt_waiters(&entry.thread_lock) == 0) return false;
  uint64_t now = st_clock_ns(CLOCK_MONOTONIC);
  if (now >= entry.prompt.yield_not_before_ns.load(std::memory_order_relaxed)) {
    entry.prompt.yield_began_ns.store(now, std::memory_order_relaxed);
    return false;
  }
  request_yield(vorn_state);
  return true;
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
