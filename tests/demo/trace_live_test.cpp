// scripts/trace-live on a running demo: the trace it writes parses and holds
// every thread that was busy while it traced, and nothing the demo did not
// run; where it cannot trace (no library in the process, a tracer the kernel
// refuses) it says why in one line and exits non-zero.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/support.hpp"

namespace {

using thread_key = std::pair<int, int64_t>;  // domain, thread id

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string scratch_dir() {
  char pattern[] = "/tmp/vorn-trace-live-test-XXXXXX";
  const char* dir = mkdtemp(pattern);
  EXPECT_NE(dir, nullptr);
  return dir != nullptr ? dir : "/tmp";
}

struct script_result {
  int status = -1;
  std::string err;
};

// scripts/trace-live with `args`, its renderer the built one.
script_result trace_live(const std::string& args, const std::string& dir, const std::string& env = "") {
  std::string cmd = env + " VORN_TRACE_RENDER='" VORN_TRACE_RENDER "' '" VORN_SOURCE_DIR "/scripts/trace-live' " +
                    args + " >'" + dir + "/script.out' 2>'" + dir + "/script.err' </dev/null";
  int raw = std::system(cmd.c_str());  // NOLINT(concurrency-mt-unsafe): the test's only thread
  script_result r;
  if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  r.err = slurp(dir + "/script.err");
  return r;
}

// The demo, running in the background for `seconds`.
pid_t start_demo(const std::string& dir, int seconds) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* o = std::freopen((dir + "/demo.out").c_str(), "w", stdout);
    if (o == nullptr) _exit(126);
    std::string s = std::to_string(seconds);
    execl(VORN_DEMO_BINARY, VORN_DEMO_BINARY, "--seconds", s.c_str(), "--out", dir.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

bool reap(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (vorn_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) return true;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

// The threads of a trace, with the start times (µs) of their intervals.
std::map<thread_key, std::vector<double>> threads_of(const nlohmann::json& trace) {
  std::map<thread_key, std::vector<double>> threads;
  for (const auto& e : trace.at("traceEvents")) {
    if (!e.contains("tid")) continue;
    auto& starts = threads[{e.at("pid").get<int>(), e.at("tid").get<int64_t>()}];
    if (e.at("ph") == "X") starts.push_back(e.at("ts").get<double>());
  }
  return threads;
}

class TraceLive : public testing::Test {
 protected:
  void SetUp() override {
    if (!VORN_PROBES_BUILT) GTEST_SKIP() << "the library was built without its static probes";
    dir_ = scratch_dir();
    demo_ = start_demo(dir_, kDemoSeconds);
    ASSERT_GT(demo_, 0);
    // The progress line comes once the library is loaded and threads run.
    ASSERT_TRUE(vorn_test::wait_until([&] { return slurp(dir_ + "/demo.out").find("[") != std::string::npos; }));
  }
  void TearDown() override {
    if (demo_ > 0) {
      EXPECT_TRUE(reap(demo_, std::chrono::milliseconds(60000))) << "the demo did not end";
    }
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }
  static constexpr int kDemoSeconds = 20;
  std::string dir_;
  pid_t demo_ = -1;
};

TEST_F(TraceLive, WritesATraceOfEveryThreadBusyWhileItTraced) {
  if (geteuid() != 0) GTEST_SKIP() << "bpftrace needs root to attach uprobes";
  if (std::system("command -v bpftrace >/dev/null") != 0)  // NOLINT(concurrency-mt-unsafe)
    GTEST_SKIP() << "bpftrace is not installed (scripts/prerequisites installs it)";
  std::string out = dir_ + "/live";
  script_result r = trace_live(std::to_string(demo_) + " 2 '" + out + "'", dir_);
  if (r.status == 3) GTEST_SKIP() << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(reap(demo_, std::chrono::milliseconds(60000)));
  demo_ = -1;

  nlohmann::json live = nlohmann::json::parse(slurp(out + "/trace.json"));
  nlohmann::json own = nlohmann::json::parse(slurp(dir_ + "/trace.json"));
  auto traced = threads_of(live);
  auto ran = threads_of(own);
  for (const auto& [key, starts] : traced) {
    EXPECT_TRUE(ran.count(key)) << "thread " << key.second << " of domain " << key.first << " never ran";
    EXPECT_FALSE(starts.empty()) << "thread " << key.second << " has no interval";
  }
  // Busy: an interval of its own begins in every second of the demo's run
  // but the first and the last; the live trace covers two of them.
  int busy = 0;
  for (const auto& [key, starts] : ran) {
    std::set<int> seconds;
    for (double t : starts) seconds.insert(static_cast<int>(t / 1e6));
    bool always = true;
    for (int s = 1; s < kDemoSeconds - 1; s++) always = always && seconds.count(s) != 0;
    if (!always) continue;
    busy++;
    EXPECT_TRUE(traced.count(key)) << "busy thread " << key.second << " of domain " << key.first
                                   << " is missing from the live trace";
  }
  EXPECT_GE(busy, 8) << "the demo's compute, pipe, foreign and allocating threads";
  EXPECT_NE(slurp(out + "/timeline.svg").find("</svg>"), std::string::npos);
}

TEST_F(TraceLive, SaysInOneLineWhyItCannotTrace) {
  std::string fake = dir_ + "/bpftrace";
  {
    std::ofstream script(fake);
    script << "#!/bin/sh\necho 'ERROR: Could not attach probe: Operation not permitted' >&2\nexit 1\n";
  }
  ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
  pid_t feeder = 0;
  std::istringstream children(slurp("/proc/" + std::to_string(demo_) + "/task/" + std::to_string(demo_) + "/children"));
  ASSERT_TRUE(children >> feeder) << "the demo's feeder";
  struct refusal {
    std::string args, env;
    int status;
    std::string says;
  };
  const refusal cases[] = {
      {std::to_string(demo_) + " 1 '" + dir_ + "/refused'", "VORN_BPFTRACE='" + fake + "'", 3,
       "trace-live: the kernel refused to attach uprobes to process " + std::to_string(demo_) +
           ": ERROR: Could not attach probe: Operation not permitted\n"},
      {std::to_string(getpid()) + " 1 '" + dir_ + "/nolib'", "", 1,
       "trace-live: process " + std::to_string(getpid()) + " has not loaded libvornthreads.so; its child " +
           std::to_string(demo_) + " (vorn_demo) has\n"},
      // The demo's feeder, forked before the runtime starts.
      {std::to_string(feeder) + " 1 '" + dir_ + "/feeder'", "", 1,
       "trace-live: process " + std::to_string(feeder) + " has not loaded libvornthreads.so; its parent " +
           std::to_string(demo_) + " (vorn_demo) has\n"},
      {"not-a-pid", "", 2, "usage: scripts/trace-live PID [seconds] [OUT]\n"},
  };
  for (const auto& c : cases) {
    script_result r = trace_live(c.args, dir_, c.env);
    EXPECT_EQ(r.status, c.status) << c.args;
    // The line, and nothing but the line (the banner aside).
    std::string err = r.err;
    size_t banner = err.find("trace-live: tracing process");
    if (banner != std::string::npos) err.erase(banner, err.find('\n', banner) + 1 - banner);
    EXPECT_EQ(err, c.says) << c.args;
  }
  // Its run is of no further use.
  kill(demo_, SIGKILL);
}

}  // namespace
