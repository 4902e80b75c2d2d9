// The contention figures' clock: which source its ticks come from, and the
// counter's rate in nanoseconds.
//
// The choice and the calibration's first reading are made once, by the first
// st_ticks_start (the first switch-on of the figures), under `ticks_mutex`;
// the rate is fixed by the first st_ticks_rate, under the same mutex, and
// published with a release store that later callers read with an acquire
// load and without the mutex.  Nothing here runs at the library's load.
#include "st_clock.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "thread_safety.h"
#include "vorn/runtime.h"

std::atomic<bool> st_ticks_on_tsc{false};

namespace {

// A reading of both clocks at one moment.
struct clock_pair {
  uint64_t ticks;
  uint64_t ns;
};

constinit st_mutex ticks_mutex;
bool started VORN_GUARDED_BY(ticks_mutex) = false;
clock_pair first VORN_GUARDED_BY(ticks_mutex) = {0, 0};
// Nanoseconds per tick times 2^32; 0 until fixed.  Release store under
// ticks_mutex, acquire loads.
std::atomic<uint64_t> rate{0};

// The file's first `size - 1` bytes at most, null-terminated in `buf`; an
// empty string when it cannot be read.
void read_start_of(const char* path, char* buf, size_t size) {
  buf[0] = '\0';
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t got = 0;
  while (got + 1 < size) {
    ssize_t n = read(fd, buf + got, size - 1 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  buf[got] = '\0';
}

// Whether the first "flags" line of /proc/cpuinfo text `info` holds `flag`.
bool has_flag(std::string_view info, std::string_view flag) {
  size_t at = info.find("\nflags");
  if (at == std::string_view::npos) return false;
  size_t colon = info.find(':', at);
  size_t end = info.find('\n', at + 1);
  if (colon == std::string_view::npos || colon > end) return false;
  std::string_view flags = info.substr(colon + 1, end == std::string_view::npos ? end : end - colon - 1);
  for (size_t i = 0; i < flags.size();) {
    size_t space = flags.find(' ', i);
    if (space == std::string_view::npos) space = flags.size();
    if (flags.substr(i, space - i) == flag) return true;
    i = space + 1;
  }
  return false;
}

#if defined(__x86_64__)
// Both clocks at one moment: the counter read between two CLOCK_MONOTONIC
// readings, the closest pair of a few, taken at their midpoint.
clock_pair pair_now() {
  clock_pair best{0, 0};
  uint64_t narrowest = UINT64_MAX;
  for (int i = 0; i < 5; i++) {
    uint64_t before = st_clock_ns(CLOCK_MONOTONIC);
    uint64_t ticks = st_tsc_read_ordered();
    uint64_t after = st_clock_ns(CLOCK_MONOTONIC);
    if (after - before < narrowest) {
      narrowest = after - before;
      best = clock_pair{ticks, before + (after - before) / 2};
    }
  }
  return best;
}
#endif

}  // namespace

st_ticks_source st_ticks_choose(const st_ticks_facts& facts) {
  if (facts.wanted == "monotonic") return st_ticks_source::monotonic;
  bool trusted = facts.x86_64 && facts.invariant_tsc && facts.constant_tsc && facts.nonstop_tsc &&
                 facts.clocksource == "tsc";
  return trusted ? st_ticks_source::tsc : st_ticks_source::monotonic;
}

st_ticks_facts st_ticks_facts_here() {
  // The first CPU's part of /proc/cpuinfo ends well within this.
  static char cpuinfo[8192];
  static char clocksource[64];
  st_ticks_facts facts;
#if defined(__x86_64__)
  facts.x86_64 = true;
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) != 0) facts.invariant_tsc = (edx & (1u << 8)) != 0;
#endif
  read_start_of("/proc/cpuinfo", cpuinfo, sizeof cpuinfo);
  facts.constant_tsc = has_flag(cpuinfo, "constant_tsc");
  facts.nonstop_tsc = has_flag(cpuinfo, "nonstop_tsc");
  read_start_of("/sys/devices/system/clocksource/clocksource0/current_clocksource", clocksource,
                sizeof clocksource);
  facts.clocksource = std::string_view(clocksource, strcspn(clocksource, "\n"));
  const char* wanted = getenv("VORN_CONTENTION_CLOCK");
  if (wanted != nullptr) facts.wanted = wanted;
  return facts;
}

void st_ticks_start() {
  st_mutex_lock guard(ticks_mutex);
  if (started) return;
  started = true;
  if (st_ticks_choose(st_ticks_facts_here()) == st_ticks_source::monotonic) {
    rate.store(uint64_t{1} << 32, std::memory_order_release);
    return;
  }
#if defined(__x86_64__)
  first = pair_now();
  st_ticks_on_tsc.store(true, std::memory_order_release);
#endif
}

uint64_t st_ticks_rate() {
  uint64_t known = rate.load(std::memory_order_acquire);
  if (known != 0) return known;
  st_mutex_lock guard(ticks_mutex);
  known = rate.load(std::memory_order_relaxed);
  if (known != 0) return known;
#if defined(__x86_64__)
  if (started && st_ticks_on_tsc.load(std::memory_order_relaxed)) {
    uint64_t since = st_clock_ns(CLOCK_MONOTONIC) - first.ns;
    if (since < st_ticks_calibration_ns) {
      uint64_t rest = st_ticks_calibration_ns - since;
      timespec pause = {static_cast<time_t>(rest / st_nanoseconds_per_second),
                        static_cast<long>(rest % st_nanoseconds_per_second)};
      while (nanosleep(&pause, &pause) != 0) {
      }
    }
    clock_pair last = pair_now();
    known = st_ticks_rate_of(last.ns - first.ns, last.ticks - first.ticks);
    rate.store(known, std::memory_order_release);
    return known;
  }
#endif
  // Not started, or started on CLOCK_MONOTONIC (whose rate is stored then):
  // no tick was read but a nanosecond.
  return uint64_t{1} << 32;
}

void st_ticks_after_fork() { vorn_mutex_reinit_in_child(&ticks_mutex.m); }
