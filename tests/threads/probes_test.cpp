// Static probes: the built module carries each documented probe once, with
// its arguments; and, where bpftrace may attach uprobes, a known workload's
// probes fire exactly as often as the event hooks report the same events,
// in the process and in its fork child.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.hpp"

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
  int arguments;
  bool semaphore;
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
      for (std::string a; f >> a;) note.arguments++;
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
  }
  for (const auto& [name, arguments] : documented) EXPECT_EQ(seen[name], 1) << name;
}

// --- counted by bpftrace ----------------------------------------------------------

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

// The hooks' counts, by pid, from the workload's "counts" lines.
std::map<int, std::map<std::string, long>> hook_counts(const std::string& text) {
  std::map<int, std::map<std::string, long>> by_pid;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string word;
    int pid;
    if (!(f >> word >> pid) || word != "counts") continue;
    std::string name;
    long n;
    while (f >> name >> n) by_pid[pid][name] = n;
  }
  return by_pid;
}

// bpftrace's map, printed at its end: @[PID, usdt:LIB:vorn:NAME]: COUNT.
std::map<int, std::map<std::string, long>> probe_counts(const std::string& text) {
  std::map<int, std::map<std::string, long>> by_pid;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    int pid;
    char probe[4096];
    long count;
    if (std::sscanf(line.c_str(), "@[%d, %4095[^]]]: %ld", &pid, probe, &count) != 3) continue;
    std::string name = probe;
    size_t at = name.rfind(":vorn:");
    if (at != std::string::npos) by_pid[pid][name.substr(at + 6)] = count;
  }
  return by_pid;
}

std::string first_error(const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.find("RLIMIT_MEMLOCK") == std::string::npos && line.find("Attaching") == std::string::npos &&
        !line.empty())
      return line;
  return "bpftrace exited without a reason";
}

TEST(ProbeCounts, EachProbeFiresAsOftenAsTheHooksReportItsEvent) {
  if (!VORN_PROBES_BUILT) GTEST_SKIP() << "the library was built without its static probes";
  if (geteuid() != 0) GTEST_SKIP() << "bpftrace needs root to attach uprobes";
  if (!on_path("bpftrace")) GTEST_SKIP() << "bpftrace is not installed (scripts/prerequisites installs it)";
  char pattern[] = "/tmp/vorn-probes-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;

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

  // Every process mapping the copy, the fork child included, counted by pid.
  std::string program =
      "BEGIN { printf(\"attached\\n\"); } usdt:" + library + ":vorn:* { @[pid, probe] = count(); }";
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
    if (attached)
      GTEST_SKIP() << "the kernel refused the uprobes: " << first_error(slurp(dir + "/bpftrace.err"));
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

  auto hooks = hook_counts(slurp(dir + "/workload.out"));
  auto probes = probe_counts(slurp(dir + "/bpftrace.out"));
#if defined(__SANITIZE_THREAD__)
  ASSERT_EQ(hooks.size(), 1u) << slurp(dir + "/workload.out");
#else
  ASSERT_EQ(hooks.size(), 2u) << "the process and its fork child each count\n"
                              << slurp(dir + "/workload.out");
#endif
  const std::map<std::string, std::string> probe_of = {
      {"started", "thread_start"},   {"ready", "wait"},        {"resumed", "acquire"},
      {"suspended", "release"},      {"exited", "thread_end"}, {"stalled", "stall"},
      {"prompt", "prompt_handover"},
  };
  int forked = 0;
  for (auto& [pid, counted] : hooks) {
    bool is_child = counted["started"] == 0;  // the child makes no thread
    forked += is_child;
    for (const auto& [event, probe] : probe_of)
      EXPECT_EQ(probes[pid][probe], counted[event]) << "pid " << pid << ": " << probe << " against " << event;
    EXPECT_EQ(probes[pid]["fork_repair"], is_child ? 1 : 0) << "pid " << pid;
    if (is_child) {
      EXPECT_EQ(counted["exited"], 1) << "the reader vanished at the fork";
    } else {
      // What the workload certainly did: 3 + 3 + 1 threads (less the reader
      // under ThreadSanitizer), blocking sections, a stall, ticks.
      EXPECT_GE(counted["started"], 5);
      EXPECT_GE(counted["suspended"], 150);
      EXPECT_GE(counted["stalled"], 1);
      EXPECT_GT(probes[pid]["tick"], 0);
    }
  }
#if !defined(__SANITIZE_THREAD__)
  EXPECT_EQ(forked, 1);
#endif
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
