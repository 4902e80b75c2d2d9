// The fault sweep: every failure the library handles, injected in turn.
//
// A scenario is one thing the library does (initialize, create the first
// thread of a domain, register a foreign thread, start a domain).  For each
// kind of call whose failure the library handles (an allocation that returns
// null or raises, a host stack, a profiler record, an OS thread, a mutex, a
// condition variable, the thread-specific key), the scenario runs again and
// again in a fresh process with the k-th such call failing, k = 0, 1, ...,
// until a run makes fewer than k + 1 such calls.  That last run, with nothing
// failed, is the reference.
//
// Each run with a failure must end with the error the library names for it
// (or, where the library cannot go on, with its fatal message), and then go
// on: the same operation without the failure, a thread created and joined,
// and a collection.  After that the run must hold exactly what the reference
// holds: mutexes, condition variables, tasks, and records in domain 0's ring.
// A run that hangs is killed at a deadline; under AddressSanitizer a leak of
// memory makes the run fail at its exit.
#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "support/threads_support.hpp"
#include "threads.h"
#include "vorn/host.hpp"
#include "vorn/thread_events.h"

namespace {

using namespace std::chrono_literals;

// --- kinds of failing call -----------------------------------------------------

struct call_kind {
  const char* name;
  bool posix;  // an interposed POSIX call, or one of the runtime's switches
  int which;   // vorn_posix_call or vorn_fault
};

const call_kind kKinds[] = {
    {"vorn_stat_alloc", false, VORN_FAULT_STAT_ALLOC},
    {"vorn_stat_alloc_noexc", false, VORN_FAULT_STAT_ALLOC_NOEXC},
    {"vorn_stat_calloc_noexc", false, VORN_FAULT_STAT_CALLOC_NOEXC},
    {"host stack", false, VORN_FAULT_MAIN_STACK},
    {"profiler record", false, VORN_FAULT_MEMPROF_THREAD},
    {"pthread_create", true, POSIX_PTHREAD_CREATE},
    {"pthread_mutex_init", true, POSIX_MUTEX_INIT},
    {"pthread_cond_init", true, POSIX_COND_INIT},
    {"pthread_key_create", true, POSIX_KEY_CREATE},
};
constexpr int kKindCount = sizeof kKinds / sizeof kKinds[0];

// The child's kind and k, from its environment.
int armed_kind = -1;
unsigned armed_skip = 0;

void arm() {
  const call_kind& kind = kKinds[armed_kind];
  if (kind.posix)
    vorn_posix_fault_inject(static_cast<vorn_posix_call>(kind.which), armed_skip, 1, EAGAIN);
  else
    vorn_fault_inject(static_cast<vorn_fault>(kind.which), armed_skip, 1);
}

void disarm() {
  vorn_posix_fault_clear();
  vorn_fault_clear();
}

unsigned hits() {
  const call_kind& kind = kKinds[armed_kind];
  return kind.posix ? vorn_posix_fault_hits(static_cast<vorn_posix_call>(kind.which))
                    : vorn_fault_hits(static_cast<vorn_fault>(kind.which));
}

// What `f` raised, formatted, or "ok".  The switches are cleared first: the
// formatting allocates.
std::string attempt(const std::function<void()>& f) {
  try {
    f();
  } catch (const vorn_exception& e) {
    disarm();
    return vorn_test::formatted(e.exn());
  }
  disarm();
  return "ok";
}

// A thread created and joined in the calling domain, then collections that
// finalize its descriptor.  Whether the thread ran.
bool create_join_collect() {
  std::atomic<bool> ran{false};
  {
    vorn::Frame<1> descr;
    descr[0] = vorn_test::spawn([&] { ran.store(true); });
    vorn_thread_join(descr[0]);
  }
  vorn_gc_collect();
  vorn_gc_collect();
  return ran.load();
}

// Host work on a foreign thread that has just registered with domain 0, and
// its unregistration.  Whether both went right.
bool work_and_unregister() {
  vorn_leave_blocking_section();
  bool ok = create_join_collect();
  vorn_enter_blocking_section();
  return vorn_c_thread_unregister() == 1 && ok;
}

// --- scenarios, run in the child ----------------------------------------------------

struct scenario {
  const char* name;
  // Runs the operation with the fault armed (arm() at the right moment), then
  // goes on without it; returns the operation's outcome and sets `usable`.
  std::string (*run)(bool& usable);
  // Outcomes allowed for a failure, by kind name; "ok" is the reference's.
  std::map<std::string, std::set<std::string>> outcomes;
  std::set<std::string> fatal;  // messages of an allowed fatal end
};

constexpr const char* kAgain = "Resource temporarily unavailable";

std::string sys_error(const char* op) { return std::string("Sys_error(\"") + op + ": " + kAgain + "\")"; }

std::string run_initialize(bool& usable) {
  arm();
  std::string outcome = attempt([] { vorn_thread_initialize(Val_unit); });
  usable = attempt([] { vorn_thread_initialize(Val_unit); }) == "ok" && threads_initialized.load() &&
           create_join_collect();
  return outcome;
}

std::string run_create(bool& usable) {
  vorn_thread_initialize(Val_unit);
  std::atomic<bool> ran{false};
  vorn::Frame<1> descr;
  arm();
  std::string outcome = attempt([&] { descr[0] = vorn_test::spawn([&] { ran.store(true); }); });
  if (outcome == "ok") {
    vorn_thread_join(descr[0]);
    if (!ran.load()) outcome = "ok, but the thread never ran";
  }
  descr[0] = Val_unit;
  usable = create_join_collect();
  return outcome;
}

std::string run_register(bool& usable) {
  vorn_thread_initialize(Val_unit);
  std::string outcome;
  {
    vorn::BlockingSection outside;
    // Armed on the foreign thread itself: its own creation is no call of the
    // library's.
    vorn_test::on_foreign_thread([&] {
      arm();
      int registered = vorn_c_thread_register();
      disarm();
      if (registered == 1)
        outcome = work_and_unregister() ? "ok" : "registered, but unusable";
      else
        outcome = "refused";
    });
    vorn_test::on_foreign_thread([&] { usable = vorn_c_thread_register() == 1 && work_and_unregister(); });
  }
  usable = usable && create_join_collect();
  return outcome;
}

// The first domain started after initialization runs the library's domain
// hook with the fault armed around it, and nothing else.
std::atomic<bool> domain_hook_armed{false};
void arming_domain_hook() {
  bool armed = domain_hook_armed.exchange(false);
  if (armed) arm();
  try {
    vorn_thread_domain_initialize_hook();
  } catch (...) {
    if (armed) disarm();
    throw;
  }
  if (armed) disarm();
}

std::string run_in_new_domain(const std::function<void()>& body) {
  vorn::Frame<1> clos;
  clos[0] = vorn::closure([body](value) {
    body();
    return Val_unit;
  });
  return attempt([&] { vorn_domain_join(vorn_domain_spawn(clos[0])); });
}

std::string run_domain(bool& usable) {
  vorn_thread_initialize(Val_unit);
  vorn_domain_initialize_hook = arming_domain_hook;
  domain_hook_armed.store(true);
  std::atomic<bool> ran{false};
  std::string outcome = run_in_new_domain([&] { ran.store(create_join_collect()); });
  if (outcome == "ok" && !ran.load()) outcome = "ok, but the domain's thread never ran";
  std::atomic<bool> ran_again{false};
  // The next domain takes the same id and the entry the failure left.
  usable = run_in_new_domain([&] { ran_again.store(create_join_collect()); }) == "ok" && ran_again.load() &&
           create_join_collect();
  return outcome;
}

// Switching on what watches the threads (the contention figures, the stall
// report): refused or done, and then it must switch on and serve.
std::string run_watching(bool& usable, int (*switch_on)(), bool (*serves)()) {
  vorn_thread_initialize(Val_unit);
  arm();
  int on = switch_on();
  disarm();
  usable = (on == 1 || switch_on() == 1) && create_join_collect() && serves();
  return on == 1 ? "ok" : "refused";
}

std::string run_contention(bool& usable) {
  return run_watching(
      usable, [] { return vorn_thread_contention_enable(0); },
      [] {
        vorn_domain_contention domain{};
        bool read = vorn_thread_contention_read(0, &domain, nullptr, 0) >= 1;
        return vorn_thread_contention_disable(0) == 1 && read;
      });
}

std::string run_stall_report(bool& usable) {
  return run_watching(
      usable, [] { return vorn_thread_stall_report(4, 0); }, [] { return vorn_thread_stall_report(0, 0) == 1; });
}

#if !defined(__SANITIZE_THREAD__)
// The fork hook runs in the child with the fault armed around it.  The
// child goes on as the run; the parent waits for it and ends as it ended.
void arming_atfork_hook() {
  arm();
  vorn_thread_reinitialize();
  disarm();
}

std::string run_fork(bool& usable) {
  vorn_thread_initialize(Val_unit);
  std::atomic<bool> blocking{false}, release{false};
  vorn::Frame<1> other;
  // A thread outside the domain at the fork, which the child does not have.
  other[0] = vorn_test::spawn([&] {
    vorn::BlockingSection outside;
    blocking.store(true);
    vorn_test::wait_until([&] { return release.load(); });
  });
  if (!vorn_test::wait_until_polling([&] { return blocking.load(); })) return "the other thread never blocked";
  vorn_atfork_hook = arming_atfork_hook;
  int pid = vorn_fork();
  if (pid == 0) {
    // The vanished thread counts as ended.
    std::string joined = vorn_test::raised_text([&] { vorn_thread_join(other[0]); });
    other[0] = Val_unit;
    usable = create_join_collect() && joined == "(nothing raised)";
    return "ok";
  }
  release.store(true);
  vorn_thread_join(other[0]);
  int status = 0;
  {
    vorn::BlockingSection outside;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  fflush(stdout);
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
#endif

const scenario kScenarios[] = {
    {"initialize",
     run_initialize,
     {{"vorn_stat_alloc", {"Out_of_memory"}},
      {"vorn_stat_alloc_noexc", {"Out_of_memory"}},
      {"pthread_mutex_init", {sys_error("vorn_thread_domain_initialize_hook"), sys_error("Thread.create")}},
      {"pthread_cond_init", {sys_error("vorn_thread_domain_initialize_hook"), sys_error("Thread.create")}},
      {"pthread_key_create", {sys_error("vorn_thread_initialize")}}},
     {"vorn_thread_initialize: failed to allocate thread table"}},
    {"create the first thread",
     run_create,
     {{"vorn_stat_alloc_noexc", {"Out_of_memory"}},
      {"host stack", {"Out_of_memory"}},
      {"profiler record", {"Out_of_memory"}},
      {"pthread_create", {sys_error("Thread.create")}},
      {"pthread_mutex_init", {sys_error("Thread.create")}},
      {"pthread_cond_init", {sys_error("Thread.create")}}},
     {"create_tick_thread: failed to allocate thread args"}},
    {"register a foreign thread",
     run_register,
     {{"vorn_stat_alloc_noexc", {"refused"}},
      {"host stack", {"refused"}},
      {"profiler record", {"refused"}},
      {"pthread_create", {"refused"}},
      {"pthread_mutex_init", {"refused"}},
      {"pthread_cond_init", {"refused"}},
      {"pthread_key_create", {"refused"}}},
     {"create_tick_thread: failed to allocate thread args"}},
    {"start a domain",
     run_domain,
     {{"vorn_stat_alloc", {"Out_of_memory"}},
      {"vorn_stat_alloc_noexc", {"Out_of_memory"}},
      {"pthread_mutex_init", {sys_error("vorn_thread_domain_initialize_hook"), sys_error("Thread.create")}},
      {"pthread_cond_init", {sys_error("vorn_thread_domain_initialize_hook"), sys_error("Thread.create")}}},
     {}},
    {"switch the contention figures on",
     run_contention,
     {{"vorn_stat_alloc_noexc", {"refused"}},
      {"vorn_stat_calloc_noexc", {"refused"}},
      {"pthread_mutex_init", {"refused"}},
      {"pthread_key_create", {"refused"}}},
     {}},
    {"switch the stall report on",
     run_stall_report,
     {{"vorn_stat_alloc_noexc", {"refused"}},
      {"vorn_stat_calloc_noexc", {"refused"}},
      {"pthread_mutex_init", {"refused"}},
      {"pthread_key_create", {"refused"}}},
     {}},
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot follow a fork of a multithreaded process.
    {"fork",
     run_fork,
     {},
     {"Unix.fork: failed to reinitialize master lock", "Unix.fork: failed to reinitialize thread status"}},
#endif
};

// Mutexes and condition variables initialised and not destroyed, as the
// interposers count them.  Objects made by a static initializer and later
// destroyed count -1: only differences tell.
struct live_sync_objects {
  long mutexes;
  long conds;
};

live_sync_objects live_sync_objects_now() {
  vorn_posix_object_counts c = vorn_posix_objects();
  return {static_cast<long>(c.mutex_inits) - static_cast<long>(c.mutex_destroys),
          static_cast<long>(c.cond_inits) - static_cast<long>(c.cond_destroys)};
}

// The child: one scenario with one kind's k-th call failing.  It reports on
// one line what came out and what it holds afterwards.
TEST(FaultSweepRun, DISABLED_OneScenarioWithOneFailure) {
  const char* which = getenv("VORN_SWEEP");
  ASSERT_NE(which, nullptr);
  int scenario_index = -1;
  ASSERT_EQ(sscanf(which, "%d %d %u", &scenario_index, &armed_kind, &armed_skip), 3);
  vorn_test::start_runtime();
  const live_sync_objects sync_before = live_sync_objects_now();
  const size_t tasks_before = vorn_test::process_usage_now().tasks;
  bool usable = false;
  std::string outcome = kScenarios[scenario_index].run(usable);
  unsigned injected = hits();
  disarm();
  if (threads_initialized.load()) vorn_thread_cleanup(Val_unit);
  vorn_test::wait_until([&] { return vorn_test::process_usage_now().tasks <= tasks_before; }, 10s);
  const live_sync_objects sync_after = live_sync_objects_now();
  size_t ring_size = threads_initialized.load() ? vorn_test::ring(0).size() : 0;
  std::printf("sweep-result hits=%u usable=%d mutexes=%ld conds=%ld tasks=%ld ring=%zu outcome=%s\n", injected,
              usable ? 1 : 0, sync_after.mutexes - sync_before.mutexes, sync_after.conds - sync_before.conds,
              static_cast<long>(vorn_test::process_usage_now().tasks) - static_cast<long>(tasks_before), ring_size,
              outcome.c_str());
  std::fflush(stdout);
}

// --- the sweep, in the parent ---------------------------------------------------------

struct run_report {
  bool parsed = false;
  unsigned hits = 0;
  int usable = 0;
  long mutexes = 0, conds = 0, tasks = 0;
  size_t ring = 0;
  std::string outcome;
  std::string fatal;  // the fatal message, if the run ended with one
  std::string held() const {
    std::ostringstream s;
    s << "mutexes " << mutexes << ", condition variables " << conds << ", tasks " << tasks << ", ring " << ring;
    return s.str();
  }
};

run_report parse(const std::string& output) {
  run_report r;
  size_t at = output.find("Fatal error: ");
  if (at != std::string::npos) {
    size_t end = output.find('\n', at);
    r.fatal = output.substr(at + 13, end == std::string::npos ? std::string::npos : end - at - 13);
  }
  at = output.find("sweep-result ");
  if (at == std::string::npos) return r;
  std::string line = output.substr(at, output.find('\n', at) - at);
  int consumed = 0;
  if (sscanf(line.c_str(), "sweep-result hits=%u usable=%d mutexes=%ld conds=%ld tasks=%ld ring=%zu outcome=%n",
             &r.hits, &r.usable, &r.mutexes, &r.conds, &r.tasks, &r.ring, &consumed) == 6 &&
      consumed > 0) {
    r.outcome = line.substr(static_cast<size_t>(consumed));
    r.parsed = true;
  }
  return r;
}

constexpr unsigned kMaxCalls = 40;

TEST(FaultSweep, EveryHandledFailureInTurnIsReportedAndLeavesNothingBehind) {
  unsigned injected_total = 0, survived_total = 0, runs_total = 0;
  std::ostringstream figures;
  for (int s = 0; s < static_cast<int>(std::size(kScenarios)); s++) {
    const scenario& sc = kScenarios[s];
    for (int kind = 0; kind < kKindCount; kind++) {
      std::vector<run_report> faulted;
      unsigned fatal = 0;
      run_report reference;
      bool finished = false;
      for (unsigned k = 0; k < kMaxCalls && !finished; k++) {
        std::ostringstream env;
        env << "VORN_SWEEP=" << s << ' ' << kind << ' ' << k;
        vorn_test::child_result child = vorn_test::run_test_case_in_child(
            "FaultSweepRun.DISABLED_OneScenarioWithOneFailure", {env.str()}, 60s);
        runs_total++;
        std::string where = std::string(sc.name) + ", " + kKinds[kind].name + " call " + std::to_string(k);
        ASSERT_FALSE(child.timed_out) << where << ": hung\n" << child.output;
        run_report r = parse(child.output);
        if (!r.fatal.empty()) {
          // Ended by the library, by design: only where no state remains to go on from.
          EXPECT_TRUE(sc.fatal.count(r.fatal)) << where << ": fatal \"" << r.fatal << "\"\n" << child.output;
          EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 2) << where;
          fatal++;
          continue;
        }
        ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0 && r.parsed)
            << where << ": the run failed\n" << child.output;
        if (r.hits == 0) {
          reference = r;
          finished = true;
        } else {
          faulted.push_back(r);
          auto allowed = sc.outcomes.find(kKinds[kind].name);
          EXPECT_TRUE(allowed != sc.outcomes.end() && allowed->second.count(r.outcome))
              << where << ": ended with " << r.outcome;
          EXPECT_EQ(r.usable, 1) << where << ": not usable afterwards";
        }
      }
      ASSERT_TRUE(finished) << sc.name << ", " << kKinds[kind].name << ": more than " << kMaxCalls << " calls";
      EXPECT_EQ(reference.outcome, "ok") << sc.name << " without a failure";
      EXPECT_EQ(reference.usable, 1) << sc.name << " without a failure";
      unsigned survived = 0;
      for (size_t k = 0; k < faulted.size(); k++) {
        const run_report& r = faulted[k];
        bool same = r.held() == reference.held();
        EXPECT_TRUE(same) << sc.name << ", " << kKinds[kind].name << " call " << k << ": holds " << r.held()
                          << "; without a failure " << reference.held();
        if (same && r.usable == 1) survived++;
      }
      // A fatal end where the library names one is the documented outcome:
      // the failure is reported, and the process cannot go on.
      injected_total += static_cast<unsigned>(faulted.size()) + fatal;
      survived_total += survived + fatal;
      if (!faulted.empty() || fatal != 0)
        figures << "fault sweep: " << sc.name << ", " << kKinds[kind].name << ": " << faulted.size() + fatal
                << " calls failed in turn, " << survived << " reported and survived" << (fatal ? ", " : "")
                << (fatal ? std::to_string(fatal) + " ended the process as named" : "") << "\n";
    }
  }
  figures << "fault sweep: " << injected_total << " faults injected, " << survived_total << " survived, in "
          << runs_total << " runs\n";
  std::printf("%s", figures.str().c_str());
  std::ofstream(VORN_TEST_BINARY_DIR "/faults.figures") << figures.str();
  EXPECT_EQ(injected_total, survived_total);
  EXPECT_GT(injected_total, 0u);
}

}  // namespace
