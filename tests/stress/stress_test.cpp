// The stress run: the thread library loaded as a program loads it, and
// everything it does going on at once for a bounded time, under a collector
// that moves every block every few hundred allocations.
//
// Each round, domain 0 and one to four fresh domains (which take the ids the
// last round's domains left), each started and stopped at its own time within
// the round, run threads that do a seeded random mix of: building
// checksummed structures on the heap and checking older ones, handing
// structures to each other through a per-domain mailbox, yielding, blocking
// sections, creating and joining threads that end by returning, by an
// uncaught exception, by pthread_exit and by cancellation, and raising and
// catching, timed joins, liveness, the thread list and kernel ids of threads
// that may be ending, forced collections, reading the contention figures.
// All the while signals arrive at random and are handled by a host handler,
// foreign threads register, run host code and unregister, the tick interval
// switches between 1 ms and 50 ms, an order-checking event hook comes and
// goes every 20 ms to 1.5 s and a counting one every few milliseconds, and
// the contention figures are switched on in some fresh domains and, every
// other round, in domain 0.  A round's domains stop with some of their
// threads still running.  Between rounds, domain 0 forks, from its main
// thread or from a created one, while two of its threads run; each child
// checks what it inherited, creates and joins a thread and exits.
//
// A watchdog turns a hang into a failure that names the seed, and first
// prints every thread's stack (gdb, attached from a child process) to the
// standard error stream and to stress-PID.stacks beside the test binary.  At the end every structure
// still held is checked, every thread is known to have ended, and the
// process's tasks, descriptors and resident memory are compared with the
// start.  Between rounds, with every domain stopped and every worker joined,
// the C heap's free pages are given back (malloc_trim) and resident memory is
// read; a run of five minutes or more is judged on it too: the median of the
// rounds in the run's last tenth may be at most 10 % above that of the rounds
// in its second tenth.  The run prints one line of figures, which ends in "lost: 0" only
// when nothing was lost and nothing grew.
//
// VORN_STRESS_SECONDS and VORN_STRESS_SEED in the environment set the
// duration and the seed of a run by hand; VORN_STRESS_PROMPT_RESUME=off keeps
// the prompt-resume policy off throughout (by default threads switch it).
// scripts/soak runs the long mode.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/support.hpp"
#include "vorn/host.hpp"
#include "vorn/thread.h"
#include "vorn/thread_events.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// ThreadSanitizer cannot follow a fork of a multithreaded process.  The
// AddressSanitizer runtime of GCC 12 does not hold its own locks across a
// fork: a child forked while another thread ends, starts or frees memory can
// inherit its thread registry's or its quarantine's lock taken, and waits
// for it for ever at its first thread creation or thread end (seen in two
// of six runs).  The fork tests still run under both; here the other
// threads never stop.
constexpr bool kForks = false;
#else
constexpr bool kForks = true;
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// The sanitizers keep memory of their own that grows with the run (shadow,
// quarantine, histories); their leak checking stands in for this figure.
constexpr bool kJudgeResidentMemory = false;
#else
constexpr bool kJudgeResidentMemory = true;
#endif

constexpr int kMaxDomains = 16;
constexpr int kDomainsPerRound = 4;   // at most, besides domain 0
constexpr int kWorkersPerDomain = 3;  // besides each domain's first thread
constexpr int kForeignDrivers = 2;
constexpr int kForksPerRound = 2;
constexpr int kKeepSlots = 3;
constexpr auto kRound = 1500ms;
constexpr auto kHangLimit = 120s;  // without a round ending; VORN_STRESS_HANG_SECONDS changes it
constexpr size_t kResidentGrowthLimit = size_t{48} << 20;
// Memory between rounds, judged in runs of at least this length: shorter
// ones are mostly warm-up.
constexpr uint64_t kCycleMemorySeconds = 300;
constexpr double kCycleGrowthLimit = 0.10;
constexpr unsigned long kGcTorture = 400;
constexpr const char* kUncaughtText = "stress: uncaught";

// --- figures ----------------------------------------------------------------------

struct tally_t {
  std::atomic<uint64_t> operations{0}, handovers{0}, created{0}, joined{0}, foreign{0}, forks{0};
  std::atomic<uint64_t> domains{0}, signals_sent{0}, signals_handled{0}, verified{0}, caught{0};
  std::atomic<uint64_t> returned{0}, raised{0}, exited{0}, cancelled{0};
  std::atomic<int64_t> live{0}, peak{0};
  // Each of these is a loss.
  std::atomic<uint64_t> bad_structures{0}, overlaps{0}, wrong_exceptions{0}, bad_registrations{0};
  std::atomic<uint64_t> bad_children{0}, refused_forks{0}, unfinished{0}, stuck{0};
  std::atomic<uint64_t> timed_joins{0}, timed_out{0}, liveness_wrong{0}, bad_lists{0}, bad_native_ids{0};
  std::atomic<uint64_t> forced_collections{0}, figures_read{0}, bad_figures{0};
  std::atomic<uint64_t> hook_events{0}, hooks_added{0}, events_out_of_order{0}, bad_hook_calls{0};
  std::atomic<uint64_t> tick_switches{0};
};
tally_t tally;

// --- the run's clock and shared state ---------------------------------------------

uint64_t seed = 0;
std::atomic<int64_t> round_deadline{0};  // steady ticks; threads stop their loops after it
std::atomic<bool> fork_phase_over{false};
std::atomic<int64_t> last_progress{0};
std::atomic<bool> run_over{false};
std::atomic<uint64_t> next_serial{1};

int64_t now_ticks() { return steady::now().time_since_epoch().count(); }
bool round_running() { return now_ticks() < round_deadline.load(std::memory_order_relaxed); }

// Per domain id: who ran last (to count hand-overs), how many threads are in
// host code that cannot hand the domain over (more than one is a broken
// master lock), and a mailbox structure that the domain's threads pass on.
std::atomic<uint64_t> last_runner[kMaxDomains];
std::atomic<int> inside[kMaxDomains];
vorn::GlobalRoot* mailbox[kMaxDomains];

// Counts the calling thread among the live ones while it runs.
struct alive {
  alive() {
    int64_t n = tally.live.fetch_add(1) + 1;
    int64_t peak = tally.peak.load();
    while (n > peak && !tally.peak.compare_exchange_weak(peak, n)) {
    }
  }
  alive(const alive&) = delete;
  alive& operator=(const alive&) = delete;
  ~alive() { tally.live.fetch_sub(1); }
};

// --- checksummed structures ---------------------------------------------------------

// A head [checksum, length, cells] over cells [index << 24 | random, next, unit],
// last index first.  The checksum does not depend on the order; the indices
// show a cell lost, moved or repeated.
uint64_t mix(uint64_t x) {
  x ^= x >> 31;
  x *= 0x7fb5d329728ea185ULL;
  x ^= x >> 27;
  return x & 0x3fffffffffffffffULL;
}

value make_structure(std::mt19937_64& rng) {
  intnat length = 1 + static_cast<intnat>(rng() % 48);
  vorn::Frame<1> cells;
  uint64_t sum = 0;
  for (intnat i = 0; i < length; i++) {
    intnat x = (i << 24) | static_cast<intnat>(rng() & 0xffffff);
    sum = (sum + mix(static_cast<uint64_t>(x))) & 0x3fffffffffffffffULL;
    cells[0] = vorn_alloc_3(0, Val_long(x), cells[0], Val_unit);
  }
  return vorn_alloc_3(0, Val_long(static_cast<intnat>(sum)), Val_long(length), cells[0]);
}

// Allocates nothing.  Unit (an empty slot) is fine.
bool structure_intact(value head) {
  if (!Is_block(head)) return true;
  intnat length = Long_val(Field(head, 1));
  uint64_t sum = 0;
  intnat expected = length - 1;
  for (value cell = Field(head, 2); Is_block(cell); cell = Field(cell, 1), expected--) {
    intnat x = Long_val(Field(cell, 0));
    if ((x >> 24) != expected) return false;
    sum = (sum + mix(static_cast<uint64_t>(x))) & 0x3fffffffffffffffULL;
  }
  return expected == -1 && static_cast<intnat>(sum) == Long_val(Field(head, 0));
}

void check(value head) {
  if (structure_intact(head))
    tally.verified++;
  else
    tally.bad_structures++;
}

// --- what threads do -------------------------------------------------------------------

enum class ending { returns, raises, exits, cancelled };

int domain_id() { return vorn_state->id; }

void note_running(uint64_t me) {
  if (last_runner[domain_id()].exchange(me, std::memory_order_relaxed) != me) tally.handovers++;
}

// Host code with allocations but no point where the domain can change hands.
template <typename F>
void exclusive(F&& body) {
  int dom = domain_id();
  if (inside[dom].fetch_add(1) != 0) tally.overlaps++;
  body();
  inside[dom].fetch_sub(1);
}

bool is_failure_with(value exn, const char* text) {
  return vorn_exception_constructor(exn) == vorn_exn_failure() && Wosize_val(exn) >= 2 &&
         strcmp(String_val(Field(exn, 1)), text) == 0;
}

void raise_and_catch(std::mt19937_64& rng) {
  if (rng() % 2 == 0) {
    // Through a callback, as host code calls a closure.
    vorn::Frame<1> f;
    f[0] = vorn::closure([](value) -> value { vorn_failwith("stress: caught"); });
    value res = vorn_callback_exn(f[0], Val_unit);
    if (Is_exception_result(res) && is_failure_with(Extract_exception(res), "stress: caught"))
      tally.caught++;
    else
      tally.wrong_exceptions++;
  } else {
    // Caught in C++ across host frames that hold values.
    try {
      vorn::Frame<1> held;
      held[0] = make_structure(rng);
      vorn_failwith("stress: caught");
    } catch (const vorn_exception& e) {
      if (is_failure_with(e.exn(), "stress: caught"))
        tally.caught++;
      else
        tally.wrong_exceptions++;
    }
  }
}

void blocking_pause(std::mt19937_64& rng) {
  timespec pause = {0, static_cast<long>(rng() % 200000)};
  vorn::BlockingSection outside;
  nanosleep(&pause, nullptr);
}

// What a cancelled thread needs from the thread that cancels it.
struct cancel_box {
  int fds[2] = {-1, -1};
  pthread_t thread{};
  std::atomic<bool> blocking{false};
};

value child_body(ending how, uint64_t child_seed, const std::shared_ptr<cancel_box>& box) {
  alive counted;
  std::mt19937_64 rng(child_seed);
  vorn::Frame<1> held;
  held[0] = make_structure(rng);
  check(held[0]);
  switch (how) {
    case ending::returns:
      tally.returned++;
      return Val_unit;
    case ending::raises:
      tally.raised++;
      vorn_failwith(kUncaughtText);
    case ending::exits:
      tally.exited++;
      pthread_exit(nullptr);
    case ending::cancelled: {
      tally.cancelled++;
      box->thread = pthread_self();
      box->blocking.store(true);
      vorn::BlockingSection outside;
      char c;
      // Nothing is ever written: only the cancellation ends the wait.
      for (;;) (void)read(box->fds[0], &c, 1);
    }
  }
  return Val_unit;
}

// The library's C interface, found once it is loaded.
struct library_calls {
  int (*hook_add)(unsigned, vorn_thread_event_hook, void*) = nullptr;
  int (*hook_remove)(int) = nullptr;
  int (*figures_on)(int) = nullptr;
  int (*figures_off)(int) = nullptr;
  long (*figures_read)(int, vorn_domain_contention*, vorn_thread_contention*, size_t) = nullptr;
  int (*figures_keep_ended)(int, size_t) = nullptr;
  value (*set_tick_interval)(value) = nullptr;
};
library_calls lib;

bool prompt_resume_switching = true;  // VORN_STRESS_PROMPT_RESUME

bool is_sys_error(value exn) { return vorn_exception_constructor(exn) == vorn_exn_sys_error(); }

// The thread list, and each listed thread's kernel id and liveness, while
// threads end: a thread may end between the list and the look, which
// native_id reports as Sys_error, never as a wrong id or another exception.
void look_at_threads() {
  vorn::Frame<2> f;
  f[0] = vorn::thread::list();
  if (!Is_block(f[0]) || Field(f[0], 0) != vorn::thread::self()) tally.bad_lists++;
  for (f[1] = f[0]; Is_block(f[1]); f[1] = Field(f[1], 1)) {
    try {
      if (vorn::thread::native_id(Field(f[1], 0)) <= 0) tally.bad_native_ids++;
    } catch (const vorn_exception& e) {
      // Sys_error only for a thread that ended, and one that is still
      // listed as alive afterwards never ended.
      if (!is_sys_error(e.exn()) || vorn::thread::is_alive(Field(f[1], 0))) tally.bad_native_ids++;
    }
  }
}

// The figures of the caller's domain, when they are on: plausible shares.
void read_figures() {
  vorn_domain_contention d{};
  long n = lib.figures_read(domain_id(), &d, nullptr, 0);
  if (n < 0) return;
  tally.figures_read++;
  if (d.domain_id != domain_id() || !(d.held_share >= 0.0 && d.held_share <= 1.05)) tally.bad_figures++;
}

// Joins `descr` by timed joins of a few milliseconds each, looking at the
// thread list now and then while it waits.
void join_by_timed_joins(std::mt19937_64& rng, vorn::Frame<1>& descr) {
  for (;;) {
    double limit = static_cast<double>(1 + rng() % 5) / 1000.0;
    tally.timed_joins++;
    if (vorn::thread::join(descr[0], limit)) break;
    tally.timed_out++;
    if (rng() % 4 == 0) look_at_threads();
  }
}

// Creates a thread that ends the way `rng` picks, and joins it.
void create_and_join_child(std::mt19937_64& rng) {
  static constexpr ending kEndings[] = {ending::returns, ending::returns, ending::raises,
                                        ending::exits,   ending::cancelled};
  ending how = kEndings[rng() % std::size(kEndings)];
  auto box = std::make_shared<cancel_box>();
  if (how == ending::cancelled && pipe(box->fds) != 0) how = ending::returns;
  uint64_t child_seed = rng();
  vorn::Frame<1> descr;
  descr[0] = vorn::thread::create(vorn::closure([how, child_seed, box](value) { return child_body(how, child_seed, box); }));
  tally.created++;
  if (how == ending::cancelled) {
    auto deadline = steady::now() + 60s;
    while (!box->blocking.load() && steady::now() < deadline) vorn::thread::yield();
    if (box->blocking.load())
      pthread_cancel(box->thread);
    else
      tally.stuck++;
  }
  if (rng() % 3 == 0)
    join_by_timed_joins(rng, descr);
  else
    vorn::thread::join(descr[0]);
  if (vorn::thread::is_alive(descr[0])) tally.liveness_wrong++;
  tally.joined++;
  if (box->fds[0] >= 0) {
    close(box->fds[0]);
    close(box->fds[1]);
  }
}

// The random mix, until `go_on` says stop.
template <typename F>
void work(uint64_t thread_seed, F go_on) {
  std::mt19937_64 rng(thread_seed);
  uint64_t me = next_serial.fetch_add(1);
  vorn::Frame<kKeepSlots> keep;
  while (go_on()) {
    note_running(me);
    unsigned op = static_cast<unsigned>(rng() % 100);
    if (op < 35) {
      exclusive([&] {
        size_t slot = rng() % kKeepSlots;
        check(keep[slot]);
        keep[slot] = make_structure(rng);
        check(keep[slot]);
      });
    } else if (op < 45) {
      exclusive([&] {
        vorn::GlobalRoot& box = *mailbox[domain_id()];
        check(box.get());
        value mine = make_structure(rng);
        box.set(mine);
      });
    } else if (op < 55) {
      vorn::thread::yield();
    } else if (op < 65) {
      blocking_pause(rng);
    } else if (op < 73) {
      create_and_join_child(rng);
    } else if (op < 81) {
      raise_and_catch(rng);
    } else if (op < 82) {
      // Both schedulings, switched while threads hand the domain over.
      if (prompt_resume_switching) vorn::thread::set_prompt_resume((rng() & 1) != 0);
    } else if (op < 85) {
      look_at_threads();
    } else if (op < 86) {
      read_figures();
    } else if (op < 87 && rng() % 4 == 0) {
      vorn_gc_collect();
      tally.forced_collections++;
    } else {
      for (int i = 0; i < 200; i++) vorn_poll();
    }
    tally.operations++;
  }
  for (size_t slot = 0; slot < kKeepSlots; slot++) check(keep[slot]);
}

// A thread's closure: the random mix until `go_on` says stop.
template <typename F>
value worker_closure(uint64_t worker_seed, F go_on) {
  return vorn::closure([worker_seed, go_on](value) {
    alive counted;
    work(worker_seed, go_on);
    tally.returned++;
    return Val_unit;
  });
}

// A thread's closure that works until the round ends.
value round_worker() { return worker_closure(seed ^ mix(next_serial.fetch_add(1)), round_running); }

// --- domains ---------------------------------------------------------------------------

// The first thread of a round's domain: starts the workers, works alongside
// them until the domain's own end (`until`, steady ticks), joins some and
// leaves the others to the domain's stop.
value domain_body(uint64_t domain_seed, int64_t until) {
  tally.domains++;
  // Ended threads' figures are kept by the hundred, not by the default
  // 4096: a domain id keeps them across its domains, and at the default
  // every id that a round's domains ever took would hold half a megabyte of
  // them, which memory between rounds would count as growth.  Folding
  // beyond the limit is exercised all the more.
  if (domain_seed % 2 == 0) {
    lib.figures_keep_ended(domain_id(), 64 + domain_seed % 449);
    lib.figures_on(domain_id());
  }
  auto domain_running = [until] { return now_ticks() < until; };
  vorn::Frame<kWorkersPerDomain> descr;
  for (int i = 0; i < kWorkersPerDomain; i++) {
    descr[i] = vorn::thread::create(worker_closure(seed ^ mix(next_serial.fetch_add(1)), domain_running));
    tally.created++;
  }
  work(domain_seed, domain_running);
  for (int i = 0; i < kWorkersPerDomain / 2 + 1; i++) {
    vorn::thread::join(descr[i]);
    tally.joined++;
  }
  // Off again for some: the next domain of this id starts with or without.
  if (domain_seed % 4 == 0) lib.figures_off(domain_id());
  return Val_unit;
}

// --- foreign threads ----------------------------------------------------------------------

using c_interface = int (*)(void);
c_interface c_register, c_unregister;

void foreign_visit(uint64_t visit_seed) {
  if (c_register() != 1) {
    tally.bad_registrations++;
    return;
  }
  tally.foreign++;
  vorn_leave_blocking_section();
  {
    alive counted;
    std::mt19937_64 rng(visit_seed);
    vorn::Frame<1> held;
    exclusive([&] {
      held[0] = make_structure(rng);
      check(held[0]);
    });
    if (rng() % 4 == 0) create_and_join_child(rng);
    vorn::thread::yield();
    check(held[0]);
  }
  vorn_enter_blocking_section();
  if (c_unregister() != 1) tally.bad_registrations++;
}

void foreign_driver(uint64_t driver_seed) {
  std::mt19937_64 rng(driver_seed);
  while (!run_over.load()) {
    uint64_t visit_seed = rng();
    std::thread visitor([visit_seed] { foreign_visit(visit_seed); });
    visitor.join();
  }
}

// --- forks ---------------------------------------------------------------------------------

// In the child: what the forking thread held is intact, and a thread can be
// created and joined.  The exit status says which check failed.
[[noreturn]] void fork_child(value held) {
  int status = structure_intact(held) ? 0 : 1;
  try {
    std::atomic<bool> ran{false};
    vorn::Frame<2> f;
    f[0] = held;
    f[1] = vorn::thread::create(vorn::closure([&ran](value) {
      std::mt19937_64 rng(7);
      vorn::Frame<1> mine;
      mine[0] = make_structure(rng);
      ran.store(structure_intact(mine[0]));
      return Val_unit;
    }));
    vorn::thread::join(f[1]);
    if (!ran.load()) status |= 2;
    vorn_gc_collect();
    if (!structure_intact(f[0])) status |= 4;
    vorn::thread::cleanup();
  } catch (...) {
    status |= 8;
  }
  _exit(status);
}

// Waits for the child outside the domain, killing it after the deadline.
// A child that hangs is left alone while VORN_STRESS_KEEP_HUNG_CHILD is set,
// for a debugger to attach to.
bool child_exited_cleanly(pid_t pid) {
  int status = 0;
  vorn::BlockingSection outside;
  auto deadline = steady::now() + 30s;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
      (void)fprintf(stderr, "stress: fork child %d ended with status %#x; seed %llu\n", pid, status,
                    static_cast<unsigned long long>(seed));
      return false;
    }
    if (r < 0 && errno != EINTR) return false;
    if (steady::now() > deadline) {
      (void)fprintf(stderr, "stress: fork child %d hung; seed %llu\n", pid, static_cast<unsigned long long>(seed));
      if (getenv("VORN_STRESS_KEEP_HUNG_CHILD") != nullptr) return false;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

// Forks kForksPerRound times; each child checks `held[0]`.
void forks(vorn::Frame<1>& held) {
  for (int i = 0; i < kForksPerRound; i++) {
    vorn::thread::yield();
    int pid = -1;
    try {
      pid = vorn_fork();
    } catch (const vorn_exception&) {
      tally.refused_forks++;
      continue;
    }
    if (pid == 0) fork_child(held[0]);
    tally.forks++;
    if (!child_exited_cleanly(pid)) tally.bad_children++;
  }
}

// Domain 0 alone forks while two of its threads run: from the main thread,
// or from a thread it created for the purpose.
void fork_phase(std::mt19937_64& rng) {
  fork_phase_over.store(false);
  vorn::Frame<2> f;
  for (int i = 0; i < 2; i++) {
    f[i] = vorn::thread::create(worker_closure(rng(), [] { return !fork_phase_over.load(); }));
    tally.created++;
  }
  // Read by the forking thread while it holds the domain: a root of this
  // frame, kept up to date by the collector.
  vorn::Frame<1> held;
  held[0] = make_structure(rng);
  if (rng() % 2 == 0) {
    forks(held);
  } else {
    vorn::Frame<1> forker;
    forker[0] = vorn::thread::create(vorn::closure([&held](value) {
      forks(held);
      return Val_unit;
    }));
    tally.created++;
    vorn::thread::join(forker[0]);
    tally.joined++;
    tally.returned++;
  }
  fork_phase_over.store(true);
  for (int i = 0; i < 2; i++) {
    vorn::thread::join(f[i]);
    tally.joined++;
  }
  check(held[0]);
}

// --- event hooks and the tick interval ---------------------------------------------------------

// Checks that each thread's events come in the documented order, as far as
// this hook saw them: STARTED (READY RESUMED SUSPENDED)* EXITED, with
// timestamps that never go back.  A thread's first event after the hook was
// added may be any.  Its lock is made afresh in a fork child, where the
// library reports the vanished threads' ends on the forking thread.
struct order_checker {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  struct seen {
    unsigned event;
    uint64_t at;
  };
  std::unordered_map<int64_t, seen> last;  // under mutex

  static bool follows(unsigned before, unsigned after) {
    switch (before) {
      case VORN_THREAD_STARTED: return after == VORN_THREAD_READY;
      case VORN_THREAD_READY: return after == VORN_THREAD_RESUMED;
      case VORN_THREAD_RESUMED: return after == VORN_THREAD_SUSPENDED;
      case VORN_THREAD_SUSPENDED: return after == VORN_THREAD_READY || after == VORN_THREAD_EXITED;
      default: return false;
    }
  }

  void reset() {
    pthread_mutex_lock(&mutex);
    last.clear();
    pthread_mutex_unlock(&mutex);
  }

  void see(const vorn_thread_event_info& info) {
    pthread_mutex_lock(&mutex);
    auto found = last.find(info.thread_id);
    if (found != last.end()) {
      if (!follows(found->second.event, info.event) || info.timestamp_ns < found->second.at)
        tally.events_out_of_order++;
    }
    if (info.event == VORN_THREAD_EXITED) {
      if (found != last.end()) last.erase(found);
    } else if (found != last.end()) {
      found->second = {info.event, info.timestamp_ns};
    } else {
      last.emplace(info.thread_id, seen{info.event, info.timestamp_ns});
    }
    pthread_mutex_unlock(&mutex);
  }
};
order_checker order;

void order_hook(const vorn_thread_event_info* info, void*) {
  if (info->domain_id < 0 || info->domain_id >= kMaxDomains || info->thread_id < 0) tally.bad_hook_calls++;
  order.see(*info);
}

void counting_hook(const vorn_thread_event_info* info, void*) {
  if (info->domain_id < 0 || info->domain_id >= kMaxDomains) tally.bad_hook_calls++;
  tally.hook_events++;
}

void install_order_checker_fork_handlers() {
  pthread_atfork([] { pthread_mutex_lock(&order.mutex); }, [] { pthread_mutex_unlock(&order.mutex); },
                 [] { pthread_mutex_init(&order.mutex, nullptr); });
}

// Adds and removes the two hooks while everything else runs: the order
// checker for 20 ms to 1.5 s at a time, the counter every few milliseconds.
void churn_hooks(uint64_t s) {
  std::mt19937_64 r(s);
  int order_handle = 0;
  auto order_until = steady::now();
  while (!run_over.load()) {
    if (steady::now() >= order_until) {
      if (order_handle != 0) {
        if (lib.hook_remove(order_handle) != 1) tally.bad_hook_calls++;
        order_handle = 0;
      } else {
        order.reset();
        order_handle = lib.hook_add(VORN_THREAD_EVENTS_ALL & ~VORN_THREAD_STALLED, order_hook, nullptr);
        if (order_handle <= 0) tally.bad_hook_calls++;
        tally.hooks_added++;
      }
      order_until = steady::now() + std::chrono::milliseconds(20 + r() % 1480);
    }
    int counting = lib.hook_add(VORN_THREAD_EVENTS_ALL, counting_hook, nullptr);
    if (counting <= 0) tally.bad_hook_calls++;
    tally.hooks_added++;
    std::this_thread::sleep_for(std::chrono::microseconds(500 + r() % 4000));
    if (counting > 0 && lib.hook_remove(counting) != 1) tally.bad_hook_calls++;
    std::this_thread::sleep_for(std::chrono::microseconds(r() % 2000));
  }
  if (order_handle != 0 && lib.hook_remove(order_handle) != 1) tally.bad_hook_calls++;
}

// Switches the tick interval between 1 ms and 50 ms every one or two seconds.
void switch_tick_interval(uint64_t s) {
  std::mt19937_64 r(s);
  bool fast = false;
  while (!run_over.load()) {
    auto until = steady::now() + std::chrono::milliseconds(1000 + r() % 1000);
    while (!run_over.load() && steady::now() < until) std::this_thread::sleep_for(20ms);
    fast = !fast;
    lib.set_tick_interval(Val_long(fast ? 1000 : 50000));
    tally.tick_switches++;
  }
  lib.set_tick_interval(Val_long(50000));
}

// --- the standard error stream ---------------------------------------------------------------

// A process of its own reads what the run writes on the standard error stream,
// counts the reports of threads killed by the stress's uncaught exception and
// passes every other line on.  Being a process, it outlives a run that dies,
// and forwards the run's last words.
struct stderr_counter {
  pid_t pid = -1;
  int saved_stderr = -1;
  int result_fd = -1;

  void start() {
    int lines[2], result[2];
    if (pipe(lines) != 0 || pipe(result) != 0) return;
    saved_stderr = dup(2);
    pid = fork();
    if (pid == 0) {
      signal(SIGPIPE, SIG_IGN);
      close(lines[1]);
      close(result[0]);
      uint64_t reports = 0;
      std::string pending;
      std::string marker = std::string("killed on uncaught exception Failure(\"") + kUncaughtText + "\")";
      char buf[4096];
      for (;;) {
        ssize_t n = read(lines[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, end + 1);
          pending.erase(0, end + 1);
          if (line.find(marker) != std::string::npos)
            reports++;
          else
            (void)!write(saved_stderr, line.data(), line.size());
        }
      }
      if (!pending.empty()) (void)!write(saved_stderr, pending.data(), pending.size());
      (void)!write(result[1], &reports, sizeof reports);
      _exit(0);
    }
    close(lines[0]);
    close(result[1]);
    dup2(lines[1], 2);
    close(lines[1]);
    result_fd = result[0];
  }

  // Gives the standard error stream back and returns the count of reports.
  uint64_t finish() {
    fflush(stderr);
    dup2(saved_stderr, 2);
    close(saved_stderr);
    uint64_t reports = 0;
    pollfd p = {result_fd, POLLIN, 0};
    // A fork child that hung and was left alive still holds the stream.
    if (poll(&p, 1, 30000) != 1 || read(result_fd, &reports, sizeof reports) != sizeof reports) {
      reports = 0;
      kill(pid, SIGKILL);
    }
    close(result_fd);
    int status;
    waitpid(pid, &status, 0);
    return reports;
  }
};

// --- the watchdog ------------------------------------------------------------------------------

// Prints every thread's stack: gdb, from a child process, attaches to this
// one, writes the stacks to stress-PID.stacks and detaches; the file is then
// copied to the standard error stream.  Everything the child needs is made
// before the fork.
void print_every_stack() {
  std::string gdb;
  const char* path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/gdb";
    if (access(candidate.c_str(), X_OK) == 0) {
      gdb = candidate;
      break;
    }
  }
  if (gdb.empty()) {
    (void)fprintf(stderr, "stress: no gdb on PATH, no stacks\n");
    return;
  }
  const std::string pid = std::to_string(getpid());
  const std::string out = VORN_TEST_BINARY_DIR "/stress-" + pid + ".stacks";
  std::vector<const char*> argv = {gdb.c_str(), "-nx", "-batch", "-p", pid.c_str(), "-ex", "set pagination off",
                                   "-ex", "info threads", "-ex", "thread apply all bt", nullptr};
  pid_t child = fork();
  if (child == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  if (child < 0) return;
  auto deadline = steady::now() + 120s;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (steady::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::ifstream stacks(out);
  std::string line;
  while (std::getline(stacks, line)) (void)fprintf(stderr, "%s\n", line.c_str());
  (void)fprintf(stderr, "stress: every thread's stack is in %s\n", out.c_str());
  (void)fflush(stderr);
}

class watchdog {
 public:
  explicit watchdog(std::chrono::seconds limit) : limit_(limit) {}
  void start() {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!done_) {
        cv_.wait_for(lock, 1s);
        if (done_) break;
        auto quiet = std::chrono::nanoseconds(now_ticks() - last_progress.load());
        if (quiet > limit_) {
          (void)fprintf(stderr, "stress: no round ended for %lld s; seed %llu\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(quiet).count()),
                        static_cast<unsigned long long>(seed));
          (void)fflush(stderr);
          print_every_stack();
          abort();
        }
      }
    });
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::chrono::seconds limit_;
};

// --- memory between rounds -------------------------------------------------------------------------

// The C allocator's own figures, for the line a minute: its arenas, the
// memory they hold from the system, and of that the bytes in use.
struct c_heap_figures {
  size_t arenas = 0, system = 0, in_use = 0;
};

c_heap_figures c_heap_now() {
  c_heap_figures f;
  f.in_use = mallinfo2().uordblks;
  char* text = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  if (out == nullptr) return f;
  (void)malloc_info(0, out);
  (void)fclose(out);
  std::string xml(text, length);
  free(text);
  for (size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) f.arenas++;
  const std::string total = "<system type=\"current\" size=\"";
  size_t at = xml.rfind(total);
  if (at != std::string::npos) f.system = std::strtoull(xml.c_str() + at + total.size(), nullptr, 10);
  return f;
}

// Resident memory read between rounds, every domain stopped and every worker
// joined, after the C heap's free pages were given back.
struct cycle_memory {
  std::vector<std::pair<double, size_t>> samples;  // seconds into the run, bytes

  void sample(double at) {
    (void)malloc_trim(0);
    samples.emplace_back(at, vorn_test::process_usage_now().resident_bytes);
  }

  static size_t median(std::vector<size_t> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }

  // The median of the rounds in the run's second tenth, after the warm-up.
  size_t warm(double seconds) const { return median_between(seconds / 10, seconds * 2 / 10); }

  // The median of the rounds in its last tenth.
  size_t last(double seconds) const { return median_between(seconds * 9 / 10, seconds); }

  size_t median_between(double from, double to) const {
    std::vector<size_t> v;
    for (const auto& [at, bytes] : samples) {
      if (at >= from && at <= to) v.push_back(bytes);
    }
    return median(v);
  }
};

// --- the run ---------------------------------------------------------------------------------------

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

void block_usr1_in_this_thread() {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
}

std::string mib(long long bytes) {
  char buf[32];
  (void)snprintf(buf, sizeof buf, "%+.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return buf;
}

TEST(Stress, EverythingAtOnceLosesNothing) {
  const uint64_t seconds = env_or("VORN_STRESS_SECONDS", VORN_STRESS_SECONDS);
  seed = env_or("VORN_STRESS_SEED", std::random_device{}());
  const char* policy = getenv("VORN_STRESS_PROMPT_RESUME");
  prompt_resume_switching = policy == nullptr || strcmp(policy, "off") != 0;
  std::printf("stress: seed %llu, %llu s, prompt resume %s (VORN_STRESS_SEED, VORN_STRESS_SECONDS, "
              "VORN_STRESS_PROMPT_RESUME repeat or change it)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seconds),
              prompt_resume_switching ? "switched by the threads" : "off");
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  // Lets the watchdog's gdb attach where the kernel restricts ptrace to
  // descendants.
  (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);

  stderr_counter reports;
  reports.start();
  ASSERT_GT(reports.pid, 0);

  vorn_runtime_config config{};
  config.max_domains = kMaxDomains;
  config.gc_torture = kGcTorture;
  vorn_test::start_runtime(&config);
  vorn::thread::load(VORN_THREADS_LIBRARY);
  c_register = reinterpret_cast<c_interface>(vorn_find_primitive("vorn_c_thread_register"));
  c_unregister = reinterpret_cast<c_interface>(vorn_find_primitive("vorn_c_thread_unregister"));
  ASSERT_NE(c_register, nullptr);
  ASSERT_NE(c_unregister, nullptr);
  lib.hook_add = reinterpret_cast<decltype(lib.hook_add)>(vorn_find_primitive("vorn_thread_event_hook_add"));
  lib.hook_remove = reinterpret_cast<decltype(lib.hook_remove)>(vorn_find_primitive("vorn_thread_event_hook_remove"));
  lib.figures_on = reinterpret_cast<decltype(lib.figures_on)>(vorn_find_primitive("vorn_thread_contention_enable"));
  lib.figures_off = reinterpret_cast<decltype(lib.figures_off)>(vorn_find_primitive("vorn_thread_contention_disable"));
  lib.figures_read = reinterpret_cast<decltype(lib.figures_read)>(vorn_find_primitive("vorn_thread_contention_read"));
  lib.figures_keep_ended =
      reinterpret_cast<decltype(lib.figures_keep_ended)>(vorn_find_primitive("vorn_thread_contention_keep_ended"));
  lib.set_tick_interval =
      reinterpret_cast<decltype(lib.set_tick_interval)>(vorn_find_primitive("vorn_thread_set_tick_interval"));
  ASSERT_TRUE(lib.hook_add && lib.hook_remove && lib.figures_on && lib.figures_off && lib.figures_read &&
              lib.figures_keep_ended && lib.set_tick_interval);
  ASSERT_EQ(lib.figures_keep_ended(0, 256), 1);
  if (!prompt_resume_switching) vorn::thread::set_prompt_resume(false);
  install_order_checker_fork_handlers();
  for (auto& slot : mailbox) slot = new vorn::GlobalRoot();
  vorn_install_signal_handler(SIGUSR1, vorn::closure([](value) {
                                tally.signals_handled++;
                                std::mt19937_64 r(tally.signals_handled.load());
                                vorn::Frame<1> f;
                                f[0] = make_structure(r);
                                check(f[0]);
                                return Val_unit;
                              }));

  last_progress.store(now_ticks());
  watchdog dog(std::chrono::seconds(env_or("VORN_STRESS_HANG_SECONDS", kHangLimit.count())));
  dog.start();
  const vorn_test::process_usage start = vorn_test::process_usage_now();
  const uintnat collections_before = vorn_gc_count();
  const auto end = steady::now() + std::chrono::seconds(seconds);

  std::thread signaller([&, s = rng()] {
    block_usr1_in_this_thread();
    std::mt19937_64 r(s);
    while (!run_over.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(500 + r() % 4000));
      kill(getpid(), SIGUSR1);
      tally.signals_sent++;
    }
  });
  std::vector<std::thread> drivers;
  {
    vorn::BlockingSection outside;
    for (int i = 0; i < kForeignDrivers; i++) {
      uint64_t s = rng();
      drivers.emplace_back([s] {
        block_usr1_in_this_thread();
        foreign_driver(s);
      });
    }
    for (auto body : {churn_hooks, switch_tick_interval}) {
      uint64_t s = rng();
      drivers.emplace_back([body, s] {
        block_usr1_in_this_thread();
        body(s);
      });
    }
  }

  size_t warm_resident = 0;
  int rounds = 0;
  cycle_memory cycles;
  const auto run_start = steady::now();
  int minutes_reported = 0;
  while (steady::now() < end) {
    round_deadline.store((std::min(end, steady::now() + kRound)).time_since_epoch().count());
    // Domain 0's figures, on every other round.
    if (rounds % 2 == 0)
      lib.figures_on(0);
    else
      lib.figures_off(0);
    vorn::Frame<kWorkersPerDomain> descr;
    for (int i = 0; i < kWorkersPerDomain; i++) {
      descr[i] = vorn::thread::create(round_worker());
      tally.created++;
    }
    // One to four domains, each started some way into the round and ended
    // some way before its end, so that domains start while others stop.
    const int64_t round_start = now_ticks();
    const int64_t round_length = round_deadline.load() - round_start;
    const int domains = 1 + static_cast<int>(rng() % kDomainsPerRound);
    vorn_domain_handle* handles[kDomainsPerRound];
    for (int i = 0; i < domains; i++) {
      const int64_t from = round_start + round_length * (i * 10 + static_cast<int64_t>(rng() % 10)) / 100;
      work(rng(), [from] { return now_ticks() < from; });
      const int64_t until = std::min(round_deadline.load(), from + round_length / 4 +
                                                                 static_cast<int64_t>(rng() % 3) * round_length / 4);
      uint64_t s = rng();
      vorn::Frame<1> body;
      body[0] = vorn::closure([s, until](value) { return domain_body(s, until); });
      handles[i] = vorn_domain_spawn(body[0]);
    }
    work(rng(), round_running);
    for (int i = 0; i < kWorkersPerDomain; i++) {
      vorn::thread::join(descr[i]);
      tally.joined++;
    }
    for (int i = 0; i < domains; i++) vorn_domain_join(handles[i]);
    if (kForks) fork_phase(rng);
    rounds++;
    last_progress.store(now_ticks());
    const double at = std::chrono::duration<double>(steady::now() - run_start).count();
    cycles.sample(at);
    if (static_cast<int>(at / 60) > minutes_reported) {
      minutes_reported = static_cast<int>(at / 60);
      const c_heap_figures c = c_heap_now();
      std::printf("stress: minute %d, round %d: resident between rounds %.1f MiB (C heap: %zu arenas, %.1f MiB "
                  "from the system, %.1f MiB in use), %llu threads created\n",
                  minutes_reported, rounds, static_cast<double>(cycles.samples.back().second) / (1 << 20), c.arenas,
                  static_cast<double>(c.system) / (1 << 20), static_cast<double>(c.in_use) / (1 << 20),
                  static_cast<unsigned long long>(tally.created.load()));
      std::fflush(stdout);
    }
    // The first tenth of the run warms the heap, the allocator and the
    // runtime's tables up; growth is measured from there.
    if (warm_resident == 0 && (rounds >= 2 && steady::now() > end - std::chrono::seconds(seconds) * 9 / 10)) {
      vorn_gc_collect();
      warm_resident = vorn_test::process_usage_now().resident_bytes;
    }
  }

  run_over.store(true);
  {
    vorn::BlockingSection outside;
    for (auto& d : drivers) d.join();
    signaller.join();
  }
  // A signal after everything else still reaches its handler.
  uint64_t handled = tally.signals_handled.load();
  kill(getpid(), SIGUSR1);
  bool last_signal_handled = vorn_test::wait_until_polling([&] { return tally.signals_handled.load() > handled; });
  vorn_install_signal_handler(SIGUSR1, Val_unit);
  for (auto& slot : mailbox) check(slot->get());
  vorn::thread::cleanup();
  vorn_gc_collect();
  const uintnat collections = vorn_gc_count() - collections_before;

  // Detached threads and the stopped domains' service threads take a moment
  // to leave the kernel's task list after they have ended.
  vorn_test::wait_until_polling([&] {
    vorn_test::process_usage u = vorn_test::process_usage_now();
    return u.tasks <= start.tasks && u.fds <= start.fds;
  });
  const vorn_test::process_usage finish = vorn_test::process_usage_now();
  dog.stop();
  const uint64_t reports_seen = reports.finish();

  const uint64_t ended = tally.returned + tally.raised + tally.exited + tally.cancelled;
  if (ended != tally.created.load()) tally.unfinished += ended > tally.created ? ended - tally.created : tally.created - ended;
  // A run too short to warm up is not judged on its memory.
  const bool judge_resident = kJudgeResidentMemory && warm_resident != 0;
  const size_t cycle_warm = cycles.warm(static_cast<double>(seconds));
  const size_t cycle_last = cycles.last(static_cast<double>(seconds));
  const double cycle_growth =
      cycle_warm == 0 ? 0.0 : static_cast<double>(cycle_last) / static_cast<double>(cycle_warm) - 1.0;
  const bool judge_cycles =
      kJudgeResidentMemory && seconds >= kCycleMemorySeconds && cycle_warm != 0 && cycle_last != 0;
  long long resident_growth =
      warm_resident == 0 ? 0 : static_cast<long long>(finish.resident_bytes) - static_cast<long long>(warm_resident);
  struct loss {
    const char* what;
    uint64_t count;
  };
  const loss losses[] = {
      {"damaged structures", tally.bad_structures},
      {"threads in host code at once", tally.overlaps},
      {"wrong exceptions", tally.wrong_exceptions},
      {"failed registrations", tally.bad_registrations},
      {"failed fork children", tally.bad_children},
      {"refused forks", tally.refused_forks},
      {"threads not ended", tally.unfinished},
      {"threads never blocked", tally.stuck},
      {"uncaught-exception reports missing", tally.raised > reports_seen ? tally.raised - reports_seen : 0},
      {"extra uncaught-exception reports", reports_seen > tally.raised ? reports_seen - tally.raised : 0},
      {"last signal unhandled", last_signal_handled ? 0u : 1u},
      {"no signal handled", tally.signals_handled == 0 ? 1u : 0u},
      {"tasks grew", finish.tasks > start.tasks ? finish.tasks - start.tasks : 0},
      {"descriptors grew", finish.fds > start.fds ? finish.fds - start.fds : 0},
      {"resident memory grew", judge_resident && resident_growth > static_cast<long long>(kResidentGrowthLimit)},
      {"memory between rounds grew", judge_cycles && cycle_growth > kCycleGrowthLimit},
      {"liveness wrong after a join", tally.liveness_wrong},
      {"bad thread lists", tally.bad_lists},
      {"bad kernel ids", tally.bad_native_ids},
      {"implausible contention figures", tally.bad_figures},
      {"events out of order", tally.events_out_of_order},
      {"bad hook calls", tally.bad_hook_calls},
  };
  uint64_t lost = 0;
  for (const loss& l : losses) {
    lost += l.count;
    EXPECT_EQ(l.count, 0u) << l.what << "; seed " << seed;
  }

  std::ostringstream line;
  line << "stress: " << tally.operations << " operations, " << tally.handovers << " hand-overs, " << collections
       << " collections, " << tally.signals_handled << " signals handled, " << tally.created
       << " threads created, " << tally.forks << " forks, lost: " << lost;
  std::ostringstream detail;
  detail << "stress: seed " << seed << ", " << seconds << " s, " << rounds << " rounds, " << tally.domains
         << " domains started, " << tally.foreign << " foreign registrations, peak " << tally.peak
         << " threads at once; ended by return " << tally.returned << ", uncaught exception " << tally.raised
         << ", pthread_exit " << tally.exited << ", cancellation " << tally.cancelled << "; "
         << tally.caught << " raised and caught, " << tally.verified << " structures verified, "
         << tally.signals_sent << " signals sent; resident " << mib(resident_growth)
         << (judge_resident ? "" : " (not judged: sanitizer or short run)") << ", descriptors "
         << static_cast<long long>(finish.fds) - static_cast<long long>(start.fds) << ", tasks "
         << static_cast<long long>(finish.tasks) - static_cast<long long>(start.tasks) << "; between rounds "
         << mib(static_cast<long long>(cycle_warm)).substr(1) << " after warm-up, "
         << mib(static_cast<long long>(cycle_last)).substr(1) << " at the end (" << std::showpos
         << static_cast<int>(cycle_growth * 1000) / 10.0 << std::noshowpos << " %"
         << (judge_cycles ? "" : ", not judged: sanitizer or run under 300 s") << "); " << tally.timed_joins
         << " timed joins (" << tally.timed_out << " timed out), " << tally.forced_collections
         << " forced collections, " << tally.figures_read << " figure reads, " << tally.hooks_added
         << " hooks added, " << tally.hook_events << " events counted, " << tally.tick_switches
         << " tick-interval switches";
  std::printf("%s\n%s\n", line.str().c_str(), detail.str().c_str());
  std::ofstream(VORN_TEST_BINARY_DIR "/stress.figures") << line.str() << '\n' << detail.str() << '\n';
  EXPECT_GT(tally.operations.load(), 0u);
  EXPECT_EQ(lost, 0u);
}

}  // namespace
