// Static probes: the built module carries each documented probe once, with
// its arguments; and, where bpftrace may attach uprobes, each probe fires in
// a known workload, in the process and in its fork child, for exactly the
// events the hooks report, with their arguments: each thread's probes are
// its events one for one (domain, thread, cause), `acquire`'s wait is the
// hooks' resumed - ready, a stall's figures are the hooks', the tick after a
// stall has missed its poll, and a prompt hand-over counts the returning
// threads only.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/support.hpp"
#include "vorn/thread_events.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");  // NOLINT(cert-env33-c): the test's own command line
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct probe_note {
  std::string name;
  int arguments = 0;
  int in_memory = 0;  // arguments the tracer reads from the process's memory
  bool semaphore = false;
};

// The module's probes of provider vorn, as readelf -n prints them: a
// Provider, Name, Location (with the semaphore's address) and Arguments line
// for each.
std::vector<probe_note> vorn_probes(const std::string& library) {
  std::istringstream notes(command_output("readelf -n '" + library + "'"));
  std::vector<probe_note> found;
  std::string provider;
  probe_note note;
  for (std::string line; std::getline(notes, line);) {
    std::istringstream f(line);
    std::string key;
    f >> key;
    if (key == "Provider:") {
      f >> provider;
    } else if (key == "Name:") {
      f >> note.name;
    } else if (key == "Location:") {
      size_t at = line.find("Semaphore: ");
      note.semaphore = at != std::string::npos && std::stoull(line.substr(at + 11), nullptr, 16) != 0;
    } else if (key == "Arguments:") {
      note.arguments = 0;
      for (std::string a; f >> a;) {
        note.arguments++;
        if (a.find('(') != std::string::npos) note.in_memory++;
      }
      if (provider == "vorn") found.push_back(note);
      note = probe_note{};
    }
  }
  return found;
}

// Each probe of docs/observability.md, with its number of arguments.
const std::map<std::string, int> documented = {
    {"thread_start", 2}, {"wait", 3}, {"acquire", 4},         {"release", 3},     {"thread_end", 2},
    {"stall", 4},        {"tick", 3}, {"prompt_handover", 3}, {"fork_repair", 3},
};

TEST(ProbeNotes, TheModuleCarriesEachDocumentedProbeOnceWithItsArgumentsAndSemaphore) {
  std::vector<probe_note> probes = vorn_probes(VORN_THREADS_LIBRARY);
  if (!VORN_PROBES_BUILT) {
    EXPECT_TRUE(probes.empty()) << "a build without the probes carries " << probes.size();
    return;
  }
  std::map<std::string, int> seen;
  for (const auto& p : probes) {
    seen[p.name]++;
    ASSERT_TRUE(documented.count(p.name)) << "undocumented probe " << p.name;
    EXPECT_EQ(p.arguments, documented.at(p.name)) << p.name;
    EXPECT_TRUE(p.semaphore) << p.name << " has no semaphore: its arguments would be computed untraced";
    // A tracer reads 0 for an argument in memory whose page would need a
    // fault at the probe.
    EXPECT_EQ(p.in_memory, 0) << p.name << " has arguments in memory";
  }
  for (const auto& [name, arguments] : documented) EXPECT_EQ(seen[name], 1) << name;
}

// --- traced by bpftrace ----------------------------------------------------------

// A child process with its standard input a pipe and its output in files.
struct child {
  pid_t pid = -1;
  int input = -1;
};

child launch(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  int in[2];
  if (pipe(in) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[1]);
    FILE* o = std::freopen(out.c_str(), "w", stdout);
    FILE* e = std::freopen(err.c_str(), "w", stderr);
    if (o == nullptr || e == nullptr) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  return {pid, in[1]};
}

bool exited(pid_t pid, int* status) { return waitpid(pid, status, WNOHANG) == pid; }

// Waits for the process, killing it if it outlives `limit`.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (vorn_test::wait_until([&] { return exited(pid, &status); }, limit)) return true;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

bool on_path(const std::string& tool) { return command_output("command -v " + tool).size() > 0; }

// One event as the hooks report it or as a probe fires, by the probe's
// name: its domain and thread, then `cause` (tick: missed), `a` (acquire:
// wait_ns; stall: held_ns; prompt_handover: prompt_waiters; fork_repair:
// vanished) and `b` (stall, tick: waiters), and its time.
struct event {
  std::string name;
  int domain = 0;
  long long thread = 0;
  long long cause = 0;
  unsigned long long a = 0, b = 0, ns = 0;
};

using by_pid = std::map<int, std::vector<event>>;

// The workload's lines: event PID EVENT CAUSE DOMAIN THREAD TIMESTAMP HELD WAITERS.
by_pid hook_events(const std::string& text) {
  const std::map<unsigned, std::string> probe_of = {
      {VORN_THREAD_STARTED, "thread_start"}, {VORN_THREAD_READY, "wait"},    {VORN_THREAD_RESUMED, "acquire"},
      {VORN_THREAD_SUSPENDED, "release"},    {VORN_THREAD_EXITED, "thread_end"}, {VORN_THREAD_STALLED, "stall"},
  };
  by_pid events;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string word;
    int pid;
    unsigned kind;
    event e;
    unsigned long long held, waiters;
    if (!(f >> word >> pid >> kind >> e.cause >> e.domain >> e.thread >> e.ns >> held >> waiters) || word != "event")
      continue;
    e.name = probe_of.at(kind);
    if (kind == VORN_THREAD_STALLED) e.a = held, e.b = waiters;
    events[pid].push_back(e);
  }
  return events;
}

// The tracer's lines: probe PID NAME DOMAIN THREAD CAUSE A B NS.
by_pid probe_events(const std::string& text) {
  by_pid events;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string word;
    int pid;
    event e;
    if ((f >> word >> pid >> e.name >> e.domain >> e.thread >> e.cause >> e.a >> e.b >> e.ns) && word == "probe")
      events[pid].push_back(e);
  }
  return events;
}

// The bpftrace program: a line for each probe attached, with its arguments.
std::string tracer_program(const std::string& library, const std::set<std::string>& attach) {
  std::string u = "usdt:" + library + ":vorn:";
  auto line = [&](const std::string& name, const std::string& fields, const std::string& args) -> std::string {
    if (!attach.count(name)) return "";
    return u + name + " { printf(\"probe %d " + name + " " + fields + " %llu\\n\", pid, " + args + ", nsecs); }\n";
  };
  return "BEGIN { printf(\"attached\\n\"); }\n" +
         line("thread_start", "%d %lld 0 0 0", "(int32)arg0, (int64)arg1") +
         line("wait", "%d %lld %d 0 0", "(int32)arg0, (int64)arg1, (int32)arg2") +
         line("acquire", "%d %lld %d %llu 0", "(int32)arg0, (int64)arg1, (int32)arg2, arg3") +
         line("release", "%d %lld %d 0 0", "(int32)arg0, (int64)arg1, (int32)arg2") +
         line("thread_end", "%d %lld 0 0 0", "(int32)arg0, (int64)arg1") +
         line("stall", "%d %lld 0 %llu %llu", "(int32)arg0, (int64)arg1, arg2, arg3") +
         line("tick", "%d -1 %d 0 %llu", "(int32)arg0, (int32)arg1, arg2") +
         line("prompt_handover", "%d %lld 0 %llu 0", "(int32)arg0, (int64)arg1, arg2") +
         line("fork_repair", "%d %lld 0 %llu 0", "(int32)arg0, (int64)arg1, arg2");
}

using thread_key = std::pair<int, long long>;  // domain, thread

// Each thread's events in its own order, but the stall (reported by the tick
// thread) and the ticks and fork repair (no thread's own).  On the hooks'
// side a prompt hand-over is the SUSPENDED of cause prompt, which its probe
// comes just before.  The start and end carry no cause.
std::map<thread_key, std::vector<event>> per_thread(const std::vector<event>& events, bool hooks) {
  std::map<thread_key, std::vector<event>> threads;
  for (const event& e : events) {
    if (e.name == "stall" || e.name == "tick" || e.name == "fork_repair") continue;
    auto& seq = threads[{e.domain, e.thread}];
    if (hooks && e.name == "release" && e.cause == VORN_THREAD_CAUSE_PROMPT) {
      event prompt = e;
      prompt.name = "prompt_handover";
      prompt.cause = 0;
      seq.push_back(prompt);
    }
    event copy = e;
    if (e.name == "thread_start" || e.name == "thread_end") copy.cause = 0;
    seq.push_back(copy);
  }
  if (!hooks)
    for (auto& [key, seq] : threads)
      std::stable_sort(seq.begin(), seq.end(), [](const event& x, const event& y) { return x.ns < y.ns; });
  return threads;
}

std::string described(const std::vector<event>& seq, size_t at) {
  std::string text;
  for (size_t i = at > 3 ? at - 3 : 0; i < seq.size() && i < at + 4; i++)
    text += (i == at ? " >" : " ") + seq[i].name + "(" + std::to_string(seq[i].cause) + ")";
  return text;
}

// Where two sequences of (probe, cause) first differ, or -1.
long first_difference(const std::vector<event>& x, const std::vector<event>& y) {
  for (size_t i = 0; i < std::max(x.size(), y.size()); i++)
    if (i >= x.size() || i >= y.size() || x[i].name != y[i].name || x[i].cause != y[i].cause)
      return static_cast<long>(i);
  return -1;
}

std::string first_error(const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.find("RLIMIT_MEMLOCK") == std::string::npos && line.find("Attaching") == std::string::npos &&
        !line.empty())
      return line;
  return "bpftrace exited without a reason";
}

// One run of the workload with the given probes attached: the events the
// hooks reported and the probes that fired, by process; or why the kernel
// would not trace.
struct traced_run {
  by_pid hooks, probes;
  std::string refused;
  std::string dir;
};

void trace_workload(const std::set<std::string>& attach, traced_run* run) {
  char pattern[] = "/tmp/vorn-probes-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = run->dir = pattern;

  // A copy of the module of the workload's own: the tracer's uprobes and
  // semaphores then reach no other process (tests that time hand-overs,
  // running beside this one, load the original).
  std::string library = dir + "/libvornthreads.so";
  std::filesystem::copy_file(VORN_THREADS_LIBRARY, library);
  child workload = launch({VORN_PROBES_WORKLOAD, library}, dir + "/workload.out", dir + "/workload.err");
  ASSERT_GT(workload.pid, 0);
  ASSERT_TRUE(vorn_test::wait_until([&] {
    return slurp(dir + "/workload.out").find("ready") != std::string::npos;
  })) << slurp(dir + "/workload.err");

  // Every process mapping the copy, the fork child included; room in the
  // tracer's buffers for every line.
  std::string program = tracer_program(library, attach);
  setenv("BPFTRACE_PERF_RB_PAGES", "1024", 1);  // NOLINT(concurrency-mt-unsafe): the test's only thread
  child tracer = launch({"bpftrace", "-e", program}, dir + "/bpftrace.out", dir + "/bpftrace.err");
  ASSERT_GT(tracer.pid, 0);
  int status = 0;
  bool attached = vorn_test::wait_until(
      [&] {
        return slurp(dir + "/bpftrace.out").find("attached") != std::string::npos ||
               exited(tracer.pid, &status);
      },
      std::chrono::milliseconds(60000));
  if (!attached || slurp(dir + "/bpftrace.out").find("attached") == std::string::npos) {
    kill(workload.pid, SIGKILL);
    reap(workload.pid, std::chrono::milliseconds(5000));
    if (attached) {
      run->refused = "the kernel refused the uprobes: " + first_error(slurp(dir + "/bpftrace.err"));
      return;
    }
    kill(tracer.pid, SIGKILL);
    reap(tracer.pid, std::chrono::milliseconds(5000));
    FAIL() << "bpftrace did not attach within a minute";
  }

  ASSERT_EQ(write(workload.input, "go\n", 3), 3);
  EXPECT_TRUE(reap(workload.pid, std::chrono::milliseconds(60000))) << "the workload did not end";
  // bpftrace prints its counts once it has detached every probe, which on
  // a loaded machine can take tens of seconds; a second interrupt is for a
  // first one that came while it was still busy.
  kill(tracer.pid, SIGINT);
  int tracer_status = 0;
  bool ended = vorn_test::wait_until([&] { return exited(tracer.pid, &tracer_status); },
                                     std::chrono::milliseconds(30000));
  if (!ended) {
    kill(tracer.pid, SIGINT);
    ended = reap(tracer.pid, std::chrono::milliseconds(90000));
  }
  EXPECT_TRUE(ended) << "bpftrace did not end";
  close(workload.input);
  close(tracer.input);

  std::string traced = slurp(dir + "/bpftrace.out");
  ASSERT_EQ(traced.find("Lost "), std::string::npos) << "the tracer lost events";
  ASSERT_EQ(slurp(dir + "/workload.out").find("overflow"), std::string::npos);
  run->hooks = hook_events(slurp(dir + "/workload.out"));
  run->probes = probe_events(traced);
#if defined(__SANITIZE_THREAD__)
  ASSERT_EQ(run->hooks.size(), 1u) << slurp(dir + "/workload.out");
#else
  ASSERT_EQ(run->hooks.size(), 2u) << "the process and its fork child each report";
#endif
}

// Why the workload cannot be traced here, or nothing.
std::string cannot_trace() {
  if (!VORN_PROBES_BUILT) return "the library was built without its static probes";
  if (geteuid() != 0) return "bpftrace needs root to attach uprobes";
  if (!on_path("bpftrace")) return "bpftrace is not installed (scripts/prerequisites installs it)";
  return "";
}

// The tracer may be stopped before it has printed the last records of its
// buffers (on a loaded machine it gets a second interrupt): a thread's
// events later than every record printed for the process are not looked
// for.
void drop_unprinted(std::vector<event>* seq, const std::vector<event>& got, const std::vector<event>& fired) {
  unsigned long long last_printed = 0;
  for (const event& e : fired) last_printed = std::max(last_printed, e.ns);
  while (seq->size() > got.size() && seq->back().ns > last_printed) seq->pop_back();
}

TEST(ProbeEvents, EachProbeFiresForTheHooksEventsWithTheirArguments) {
  if (std::string why = cannot_trace(); !why.empty()) GTEST_SKIP() << why;
  std::set<std::string> every;
  for (const auto& [name, arguments] : documented) every.insert(name);
  traced_run run;
  trace_workload(every, &run);
  if (HasFatalFailure()) return;
  if (!run.refused.empty()) GTEST_SKIP() << run.refused;
  int forked = 0;
  for (auto& [pid, reported] : run.hooks) {
    std::vector<event>& fired = run.probes[pid];
    std::map<std::string, long> count;
    for (const event& e : fired) count[e.name]++;
    bool is_child = std::none_of(reported.begin(), reported.end(), [](const event& e) { return e.name == "thread_start"; });
    forked += is_child;

    // Each thread's probes are its events, one for one: same domain and
    // thread ids, same causes, same order, none missing.
    auto expected = per_thread(reported, true);
    auto seen = per_thread(fired, false);
    long acquires = 0, astray = 0;
    for (auto& [key, seq] : expected) {
      const auto& got = seen[key];
      drop_unprinted(&seq, got, fired);
      long at = first_difference(seq, got);
      EXPECT_EQ(at, -1) << "pid " << pid << ", thread " << key.second << " of domain " << key.first
                        << ": the hooks report" << described(seq, at) << "; the probes fired" << described(got, at);
      if (at != -1) continue;
      // The wait that `acquire` gives is the hooks' resumed - ready, but for
      // the clock reads between them (a few microseconds; more where the
      // thread is preempted between the two, on a loaded machine).
      uint64_t ready = 0;
      for (size_t i = 0; i < seq.size(); i++) {
        if (seq[i].name == "wait") ready = seq[i].ns;
        if (seq[i].name != "acquire") continue;
        acquires++;
        double wait = static_cast<double>(seq[i].ns - ready), probed = static_cast<double>(got[i].a);
        if (std::abs(probed - wait) > 1e6 && astray++ < 5)
          std::printf("pid %d, thread %lld: acquire's wait_ns %llu against the hooks' %llu\n", pid, key.second,
                      got[i].a, static_cast<unsigned long long>(seq[i].ns - ready));
      }
    }
    for (const auto& [key, got] : seen)
      EXPECT_TRUE(expected.count(key)) << "pid " << pid << ": probes for thread " << key.second
                                       << " of domain " << key.first << ", of which the hooks know nothing";

    // A stall's probe has the hooks' figures, and the tick that follows it on
    // the tick thread finds the request unconsumed with threads waiting,
    // where the holder goes on holding well past that tick (as the spinning
    // thread does).  A holder that stalled only because it was preempted on
    // a loaded machine may poll between the stall and the tick.
    std::vector<event> stalls, stall_probes, ticks;
    for (const event& e : reported)
      if (e.name == "stall") stalls.push_back(e);
    for (const event& e : fired) {
      if (e.name == "stall") stall_probes.push_back(e);
      if (e.name == "tick") ticks.push_back(e);
    }
    std::sort(ticks.begin(), ticks.end(), [](const event& x, const event& y) { return x.ns < y.ns; });
    ASSERT_EQ(stall_probes.size(), stalls.size()) << "pid " << pid;
    long held_past_tick = 0;
    for (size_t i = 0; i < stalls.size(); i++) {
      EXPECT_EQ(stall_probes[i].domain, stalls[i].domain);
      EXPECT_EQ(stall_probes[i].thread, stalls[i].thread);
      EXPECT_EQ(stall_probes[i].a, stalls[i].a) << "held_ns";
      EXPECT_EQ(stall_probes[i].b, stalls[i].b) << "waiters";
      auto next = std::find_if(ticks.begin(), ticks.end(), [&](const event& t) {
        return t.domain == stall_probes[i].domain && t.ns > stall_probes[i].ns;
      });
      ASSERT_NE(next, ticks.end()) << "no tick after the stall";
      auto gave_up = std::find_if(reported.begin(), reported.end(), [&](const event& e) {
        return e.domain == stalls[i].domain && e.thread == stalls[i].thread && e.ns > stalls[i].ns &&
               (e.name == "release" || e.name == "thread_end");
      });
      if (gave_up != reported.end() && gave_up->ns < next->ns + 10'000'000) continue;
      held_past_tick++;
      EXPECT_EQ(next->cause, 1) << "the tick after a stall has missed its poll";
      EXPECT_GE(next->b, 1u) << "the tick after a stall has threads waiting";
    }
    if (!is_child) {
      EXPECT_GT(held_past_tick, 0) << "no stall whose holder held on past the next tick";
    }

    // A prompt hand-over counts the returning threads only: at most the
    // threads that, as the hooks say, wait for the domain after a blocking
    // section at that moment, or after a yield that gave a loan back (the
    // borrower waits first among the returning threads again); and at least
    // the one it hands the domain to.
    // The hooks' timestamps and the probe's reading of the count are not
    // taken at one instant, so on a loaded machine a thread preempted
    // between its event and its change of the count may fall on the wrong
    // side of a hand-over: a few per hundred are let through, as for
    // acquire's wait below.  Counting the threads in turn as well (the
    // fault this check is for) puts nearly every hand-over beyond.
    std::vector<event> by_time = reported;
    std::stable_sort(by_time.begin(), by_time.end(), [](const event& x, const event& y) { return x.ns < y.ns; });
    long beside_turn = 0;
    long prompt_handovers = 0, beyond = 0;
    for (const event& p : fired) {
      if (p.name != "prompt_handover") continue;
      std::map<thread_key, event> last;
      std::map<thread_key, bool> borrowed;  // the thread's last hold came by a prompt hand-over
      bool lent = false;
      for (const event& e : by_time) {
        if (e.ns > p.ns) break;
        if (e.domain != p.domain || e.name == "stall") continue;
        if (e.name == "release" && e.cause == VORN_THREAD_CAUSE_PROMPT) lent = true;
        if (e.name == "acquire") borrowed[{e.domain, e.thread}] = std::exchange(lent, false);
        last[{e.domain, e.thread}] = e;
      }
      unsigned long long returning = 0, in_turn = 0;
      for (const auto& [key, e] : last) {
        if (e.name != "wait") continue;
        bool gave_back = e.cause == VORN_THREAD_CAUSE_YIELD && borrowed[key];
        returning += e.cause == VORN_THREAD_CAUSE_BLOCKING || gave_back;
        in_turn += e.cause == VORN_THREAD_CAUSE_YIELD && !gave_back;
      }
      EXPECT_GE(p.a, 1u) << "pid " << pid << ": a prompt hand-over with no returning thread";
      prompt_handovers++;
      if (p.a > returning) {
        beyond++;
        std::printf("pid %d: prompt_waiters %llu beyond the %llu returning threads, with %llu in turn\n", pid,
                    static_cast<unsigned long long>(p.a), returning, in_turn);
      }
      beside_turn += in_turn > 0;
    }
    EXPECT_LE(beyond, prompt_handovers / 50) << "pid " << pid << ": prompt hand-overs whose prompt_waiters "
                                             << "count more than the returning threads";

    EXPECT_EQ(count["fork_repair"], is_child ? 1 : 0) << "pid " << pid;
    if (is_child) {
      EXPECT_EQ(std::count_if(reported.begin(), reported.end(), [](const event& e) { return e.name == "thread_end"; }),
                1)
          << "the reader vanished at the fork";
      for (const event& e : fired) {
        if (e.name == "fork_repair") {
          EXPECT_EQ(e.a, 1u) << "one thread vanished";
        }
      }
    } else {
      // What the workload certainly did: every probe but the fork child's
      // fires, a foreign thread's start among the threads, a prompt
      // hand-over beside a thread in turn for the tick.
      for (const char* name : {"thread_start", "wait", "acquire", "release", "thread_end", "stall", "tick",
                               "prompt_handover"})
        EXPECT_GT(count[name], 0) << name;
      EXPECT_GE(count["release"], 150);
      EXPECT_GT(beside_turn, 0) << "no prompt hand-over while a thread waited in turn";
      EXPECT_GT(acquires, 300);
    }
    // A few may be preempted between the clock reads on a loaded machine.
    EXPECT_LE(astray, acquires / 100) << "pid " << pid << ": acquires whose wait_ns is not the hooks' wait";
  }
#if !defined(__SANITIZE_THREAD__)
  EXPECT_EQ(forked, 1);
#endif
  if (!HasFailure()) std::filesystem::remove_all(run.dir);
}

// A probe fires when its own semaphore is raised, whichever others are (the
// blocking section's three share one word).  Five runs, each probe attached
// in two of them and no two probes in the same two: for any two probes
// there is a run with the one attached and the other not, where a site
// that tests the other's semaphore fires nothing.
TEST(ProbeEvents, EachProbeFiresWithOnlyItsOwnSemaphoreRaised) {
  if (std::string why = cannot_trace(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kRuns = 5;
  std::map<std::string, std::pair<int, int>> runs_of;
  int a = 0, b = 1;
  for (const auto& [name, arguments] : documented) {
    runs_of[name] = {a, b};
    if (++b == kRuns) b = ++a + 1;
  }
  for (int r = 0; r < kRuns; r++) {
    std::set<std::string> attach;
    for (const auto& [name, runs] : runs_of)
      if (runs.first == r || runs.second == r) attach.insert(name);
    std::string which;
    for (const auto& name : attach) which += " " + name;
    SCOPED_TRACE("attached:" + which);
    traced_run run;
    trace_workload(attach, &run);
    if (HasFatalFailure()) return;
    if (!run.refused.empty()) GTEST_SKIP() << run.refused;
    for (auto& [pid, reported] : run.hooks) {
      const std::vector<event>& fired = run.probes[pid];
      bool is_child =
          std::none_of(reported.begin(), reported.end(), [](const event& e) { return e.name == "thread_start"; });
      // Each thread's events of the attached probes, one for one.
      auto seen = per_thread(fired, false);
      for (auto& [key, all] : per_thread(reported, true)) {
        std::vector<event> seq;
        for (const event& e : all)
          if (attach.count(e.name)) seq.push_back(e);
        const auto& got = seen[key];
        drop_unprinted(&seq, got, fired);
        long at = first_difference(seq, got);
        EXPECT_EQ(at, -1) << "pid " << pid << ", thread " << key.second << " of domain " << key.first
                          << ": the hooks report" << described(seq, at) << "; the probes fired"
                          << described(got, at);
      }
      std::map<std::string, long> count, stalls;
      for (const event& e : fired) count[e.name]++;
      for (const event& e : reported) stalls[e.name] += e.name == "stall";
      if (attach.count("stall")) {
        EXPECT_EQ(count["stall"], stalls["stall"]) << "pid " << pid;
      }
      if (attach.count("tick") && !is_child) {
        EXPECT_GT(count["tick"], 0) << "pid " << pid;
      }
      if (attach.count("fork_repair")) {
        EXPECT_EQ(count["fork_repair"], is_child ? 1 : 0) << "pid " << pid;
      }
    }
    if (!HasFailure()) std::filesystem::remove_all(run.dir);
  }
}

}  // namespace
