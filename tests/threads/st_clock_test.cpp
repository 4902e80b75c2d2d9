// The contention figures' clock: which source the facts of a machine choose,
// the conversion of ticks to nanoseconds for counts of hours and more, and,
// on this machine, the source chosen and the rate measured for it.
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "st_clock.h"
#include "support/support.hpp"

namespace {

constexpr uint64_t one_ns = uint64_t{1} << 32;  // the rate of a clock that counts nanoseconds
constexpr uint64_t hour_ns = 3600ull * 1000000000ull;

st_ticks_facts trusted() {
  st_ticks_facts f;
  f.x86_64 = f.invariant_tsc = f.constant_tsc = f.nonstop_tsc = true;
  f.clocksource = "tsc";
  return f;
}

TEST(TicksChoice, TheCounterOnlyWhereEverythingSaysItKeepsTheKernelsTime) {
  struct row {
    const char* name;
    void (*change)(st_ticks_facts&);
    st_ticks_source expected;
  };
  const row rows[] = {
      {"all of them", [](st_ticks_facts&) {}, st_ticks_source::tsc},
      {"not x86-64", [](st_ticks_facts& f) { f.x86_64 = false; }, st_ticks_source::monotonic},
      {"no invariant bit", [](st_ticks_facts& f) { f.invariant_tsc = false; }, st_ticks_source::monotonic},
      {"no constant_tsc", [](st_ticks_facts& f) { f.constant_tsc = false; }, st_ticks_source::monotonic},
      {"no nonstop_tsc", [](st_ticks_facts& f) { f.nonstop_tsc = false; }, st_ticks_source::monotonic},
      {"kernel on kvm-clock", [](st_ticks_facts& f) { f.clocksource = "kvm-clock"; }, st_ticks_source::monotonic},
      {"kernel on hpet", [](st_ticks_facts& f) { f.clocksource = "hpet"; }, st_ticks_source::monotonic},
      {"clock source unreadable", [](st_ticks_facts& f) { f.clocksource = ""; }, st_ticks_source::monotonic},
      {"asked for monotonic", [](st_ticks_facts& f) { f.wanted = "monotonic"; }, st_ticks_source::monotonic},
      {"asked for something unknown", [](st_ticks_facts& f) { f.wanted = "sundial"; }, st_ticks_source::tsc},
  };
  for (const row& r : rows) {
    st_ticks_facts f = trusted();
    r.change(f);
    EXPECT_EQ(st_ticks_choose(f), r.expected) << r.name;
  }
}

// A counter's rate measured over a span, then applied to counts of hours:
// the nanoseconds come back within the rate's rounding, where a 64-bit
// product would have overflowed after seconds.
TEST(TicksConversion, RatesMeasuredOverASpanConvertHoursOfTicks) {
  struct row {
    const char* name;
    uint64_t ticks_per_second;
    uint64_t measured_ns;  // the calibration's span
  };
  const row rows[] = {
      {"2.5 GHz over the shortest span", 2500000000ull, st_ticks_calibration_ns},
      {"3 GHz over ten hours", 3000000000ull, 10 * hour_ns},
      {"1 GHz, a nanosecond a tick", 1000000000ull, 1000000000ull},
      {"100 MHz, ten nanoseconds a tick", 100000000ull, 1000000000ull},
      {"4.2 GHz over a second", 4200000000ull, 1000000000ull},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto ticks_in = [&](uint64_t ns) {
      return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * r.ticks_per_second / 1000000000ull);
    };
    uint64_t measured_ticks = ticks_in(r.measured_ns);
    uint64_t rate = st_ticks_rate_of(r.measured_ns, measured_ticks);
    uint64_t ns_per_tick = 1000000000ull / r.ticks_per_second;
    for (uint64_t span : {uint64_t{1000}, uint64_t{1000000000}, hour_ns, 100 * hour_ns, 100000 * hour_ns}) {
      uint64_t ticks = ticks_in(span);
      uint64_t ns = st_ticks_scale(ticks, rate);
      // Off by the counts' roundings (a tick of the calibration's, one of
      // the span's) and the rate's (half a unit in 2^32 a tick), no more.
      uint64_t tolerance = 2 + span / measured_ticks + ns_per_tick + ticks / (one_ns / 2);
      EXPECT_LE(ns > span ? ns - span : span - ns, tolerance) << span << " ns as " << ticks << " ticks";
    }
  }
}

TEST(TicksConversion, EdgesOfTheArithmetic) {
  // A clock that counts nanoseconds converts exactly, to the last count.
  for (uint64_t ticks : {uint64_t{0}, uint64_t{1}, hour_ns, UINT64_MAX}) EXPECT_EQ(st_ticks_scale(ticks, one_ns), ticks);
  EXPECT_EQ(st_ticks_rate_of(123, 0), one_ns);  // no ticks: no rate to measure
  EXPECT_EQ(st_ticks_rate_of(1, 3), (one_ns + 1) / 3);  // rounded to the nearest
  EXPECT_EQ(st_ticks_rate_of(2, 3), (2 * one_ns + 1) / 3);
  // Spans converted one by one never add up to more than their sum
  // converted: a domain's holds, each converted, stay within its wall time.
  uint64_t rate = st_ticks_rate_of(1000000000ull, 2999999999ull);
  uint64_t parts[] = {1, 2, 2999999999ull, 7 * hour_ns, 12345678901ull};
  uint64_t sum = 0, converted = 0;
  for (uint64_t p : parts) {
    sum += p;
    converted += st_ticks_scale(p, rate);
  }
  EXPECT_LE(converted, st_ticks_scale(sum, rate));
  EXPECT_GE(converted + std::size(parts), st_ticks_scale(sum, rate));
}

std::string file_text(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The facts as the kernel shows them, read here a second way.
TEST(TicksFacts, AreThoseTheKernelReports) {
  st_ticks_facts f = st_ticks_facts_here();
  std::string clocksource = file_text("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  EXPECT_EQ(std::string(f.clocksource) + "\n", clocksource);
  std::string cpuinfo = file_text("/proc/cpuinfo");
  size_t flags = cpuinfo.find("\nflags");
  std::string line = flags == std::string::npos ? "" : cpuinfo.substr(flags, cpuinfo.find('\n', flags + 1) - flags);
  EXPECT_EQ(f.constant_tsc, line.find(" constant_tsc") != std::string::npos) << line;
  EXPECT_EQ(f.nonstop_tsc, line.find(" nonstop_tsc") != std::string::npos) << line;
#if defined(__x86_64__)
  EXPECT_TRUE(f.x86_64);
#else
  EXPECT_FALSE(f.x86_64);
  EXPECT_EQ(st_ticks_choose(f), st_ticks_source::monotonic);
#endif
}

// Each case runs in its own process: st_ticks_start chooses once.
TEST(TicksHere, AskedForMonotonicTheFiguresCountNanoseconds) {
  setenv("VORN_CONTENTION_CLOCK", "monotonic", 1);
  st_ticks_start();
  EXPECT_FALSE(st_ticks_on_tsc.load());
  EXPECT_EQ(st_ticks_rate(), one_ns);
  uint64_t before = st_clock_ns(CLOCK_MONOTONIC);
  uint64_t ticks = st_ticks();
  EXPECT_GE(ticks, before);
  EXPECT_LE(ticks, st_clock_ns(CLOCK_MONOTONIC));
}

// The source the facts choose; on the counter, a rate fixed no sooner than
// the shortest span after the start, which then agrees with CLOCK_MONOTONIC
// over a span of its own.
TEST(TicksHere, TheChosenSourceAgreesWithTheMonotonicClock) {
  unsetenv("VORN_CONTENTION_CLOCK");
  bool tsc = st_ticks_choose(st_ticks_facts_here()) == st_ticks_source::tsc;
  uint64_t started = st_clock_ns(CLOCK_MONOTONIC);
  st_ticks_start();
  EXPECT_EQ(st_ticks_on_tsc.load(), tsc);
  uint64_t rate = st_ticks_rate();
  if (tsc) {
    EXPECT_GE(st_clock_ns(CLOCK_MONOTONIC) - started, st_ticks_calibration_ns);
  } else {
    EXPECT_EQ(rate, one_ns);
  }
  // Each end a counter reading between two clock readings, the closest of a
  // few: a preemption between the two clocks' readings on a loaded machine
  // would otherwise show as a disagreement.
  auto reading = [] {
    std::pair<uint64_t, uint64_t> best{0, 0};  // ticks, nanoseconds
    uint64_t narrowest = UINT64_MAX;
    for (int i = 0; i < 20; i++) {
      uint64_t before = st_clock_ns(CLOCK_MONOTONIC);
      uint64_t ticks = st_ticks_ordered();
      uint64_t after = st_clock_ns(CLOCK_MONOTONIC);
      if (after - before < narrowest) {
        narrowest = after - before;
        best = {ticks, before + (after - before) / 2};
      }
    }
    return best;
  };
  auto [ticks0, ns0] = reading();
  timespec pause = {0, 50000000};
  nanosleep(&pause, nullptr);
  auto [ticks1, ns1] = reading();
  uint64_t measured = st_ticks_to_ns(ticks1 - ticks0);
  uint64_t real = ns1 - ns0;
  // The rate's error (a few parts in 10^5 at the shortest span), and the
  // readings' own spread.
  EXPECT_NEAR(static_cast<double>(measured), static_cast<double>(real), 1e-4 * static_cast<double>(real) + 20000)
      << (tsc ? "tsc" : "monotonic");
}

}  // namespace
