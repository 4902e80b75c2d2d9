// The static probes' semaphores and sites: see probes.h.
#include "probes.h"

#if !(defined(VORN_PROBES) && VORN_PROBES)

extern "C" {
std::atomic<uint64_t> vorn_watch_word{0};
}

#else

#include <time.h>

// With semaphores, each probe's note names its semaphore, which a tracer
// raises while attached.
#define _SDT_HAS_SEMAPHORES 1
// Every argument in a register at the probe.  Left to itself the compiler
// may name a field of the record (or a slot of the frame) as an argument's
// place, and the tracer then reads the process's memory at the probe, in a
// context that may not take a page fault: where the page would need one at
// that moment, it reads 0.  A register it reads from the trap's saved
// state.  The probes' few integral arguments always fit.
#define STAP_SDT_ARG_CONSTRAINT nr
#include <sys/sdt.h>

#include "st_clock.h"

// The section that tools look in for semaphores; hidden, since only the
// notes need to find them.
#define VORN_PROBE_SEMAPHORE(name) \
  __attribute__((section(".probes"), visibility("hidden"))) unsigned short vorn_##name##_semaphore = 0

extern "C" {

// In the semaphores' section; `release`, `wait` and `acquire` name its
// first three 16-bit parts (probes.h).
__attribute__((section(".probes"), aligned(8))) std::atomic<uint64_t> vorn_watch_word{0};

}  // extern "C"

asm(".hidden vorn_release_semaphore\n\t.set vorn_release_semaphore, vorn_watch_word\n\t"
    ".hidden vorn_wait_semaphore\n\t.set vorn_wait_semaphore, vorn_watch_word + 2\n\t"
    ".hidden vorn_acquire_semaphore\n\t.set vorn_acquire_semaphore, vorn_watch_word + 4");

extern "C" __attribute__((visibility("hidden"))) unsigned short vorn_release_semaphore, vorn_wait_semaphore,
    vorn_acquire_semaphore;

extern "C" {

VORN_PROBE_SEMAPHORE(thread_start);
VORN_PROBE_SEMAPHORE(thread_end);
VORN_PROBE_SEMAPHORE(stall);
VORN_PROBE_SEMAPHORE(tick);
VORN_PROBE_SEMAPHORE(prompt_handover);
VORN_PROBE_SEMAPHORE(fork_repair);

}  // extern "C"

namespace {

vorn_thread_t record_or_own(vorn_thread_t th) {
  return th != nullptr ? th : vorn_own_record;
}

// Arguments of fixed widths, as the notes record them.
int32_t domain_of(vorn_thread_t th) { return th->domain_id; }
int64_t id_of(vorn_thread_t th) { return th->id; }
int32_t cause_code(vorn_thread_event_cause cause) { return static_cast<int32_t>(cause); }

}  // namespace

extern "C" {

void probe_fire_thread_start(vorn_thread_t th) noexcept {
  th = record_or_own(th);
  if (th == nullptr) return;
  STAP_PROBE2(vorn, thread_start, domain_of(th), id_of(th));
}

uint64_t probe_fire_wait(vorn_thread_t th, vorn_thread_event_cause cause) noexcept {
  th = record_or_own(th);
  if (th == nullptr) return 0;
  // Read before the probe fires: the tracer's trap is part of the wait, and
  // a thread preempted as it returns from the trap has begun to wait
  // already.
  uint64_t began = st_clock_ns(CLOCK_MONOTONIC);
  STAP_PROBE3(vorn, wait, domain_of(th), id_of(th), cause_code(cause));
  return began;
}

void probe_fire_acquire(vorn_thread_t th, vorn_thread_event_cause cause, uint64_t waited_from) noexcept {
  th = record_or_own(th);
  if (th == nullptr) return;
  // Without the test for 0, the subtraction would report the whole clock reading as the wait. A
  // start of 1000 and a clock of 1500 give 500.
  uint64_t wait_ns = waited_from == 0 ? 0 : st_clock_ns(CLOCK_MONOTONIC) - waited_from;
  STAP_PROBE4(vorn, acquire, domain_of(th), id_of(th), cause_code(cause), wait_ns);
}

void probe_fire_release(vorn_thread_t th, vorn_thread_event_cause cause) noexcept {
  th = record_or_own(th);
  if (th == nullptr) return;
  STAP_PROBE3(vorn, release, domain_of(th), id_of(th), cause_code(cause));
}

// The ids are read from the record, so an ending thread must get here before its record is freed.
void probe_fire_thread_end(vorn_thread_t th) noexcept {
  th = record_or_own(th);
  if (th == nullptr) return;
  STAP_PROBE2(vorn, thread_end, domain_of(th), id_of(th));
}

void probe_fire_stall(const vorn_thread_event_info* info) noexcept {
  int32_t domain = info->domain_id;
  int64_t thread = info->thread_id;
  uint64_t held_ns = info->held_ns;
  uint64_t waiters = info->waiters;
  STAP_PROBE4(vorn, stall, domain, thread, held_ns, waiters);
}

// Has to run before the tick's own store to the request flag; after it, `missed` would read 1 on
// every tick.
void probe_fire_tick(int domain_id, vorn_domain_state* domain_state) noexcept {
  int32_t domain = domain_id;
  // The previous request still there: the holder has not polled since.
  int32_t missed = domain_state->requested_external_interrupt.load(std::memory_order_relaxed) != 0 ? 1 : 0;
  uint64_t waiters = st_masterlock_waiters(&thread_table[domain_id].thread_lock);
  STAP_PROBE3(vorn, tick, domain, missed, waiters);
}

void probe_fire_prompt_handover(void) noexcept {
  vorn_thread_t th = record_or_own(nullptr);
  if (th == nullptr) return;
  uint64_t prompt_waiters = prompt_resume_returning(th->domain_id);
  STAP_PROBE3(vorn, prompt_handover, domain_of(th), id_of(th), prompt_waiters);
}

void probe_fire_fork_repair(uintnat vanished) noexcept {
  vorn_thread_t th = record_or_own(nullptr);
  if (th == nullptr) return;
  // Copied to 64 bits so that the note's argument has the same width whatever the size of uintnat.
  uint64_t count = vanished;
  STAP_PROBE3(vorn, fork_repair, domain_of(th), id_of(th), count);
}

}  // extern "C"

#endif  // VORN_PROBES
