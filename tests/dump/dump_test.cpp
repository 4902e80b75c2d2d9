// scripts/dump on a program deadlocked on purpose (dump_fixture.cpp): read
// from the running process, which goes on and finishes its work afterwards,
// and from a core file written with gcore, it names the holder and a frame of
// its blocking call, both waiters, the threads in blocking sections, the
// thread not yet run and the foreign thread, with their kernel ids; under the
// prompt-resume policy the returning threads, and a loan's borrower and
// lender; its text says what its JSON says; and it refuses in one line each,
// with an exit code of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

using nlohmann::json;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct thread_role {
  long id;
  int tid;
};

// A running dump_fixture: its standard input a pipe, its output in a file.
struct fixture_process {
  pid_t pid = -1;
  int input = -1;
  std::string out;
  std::map<std::string, thread_role> threads;  // by role, as the fixture prints them
  pid_t child = -1;                            // its child without the library
};

struct script_result {
  int status = -1;
  std::string out, err;
};

bool exited(pid_t pid, int* status) { return waitpid(pid, status, WNOHANG) == pid; }

class Dump : public testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v gdb >/dev/null") !=
        0)  // NOLINT(concurrency-mt-unsafe): the test's only thread
      GTEST_SKIP() << "gdb is not installed (scripts/prerequisites installs it)";
    char pattern[] = "/tmp/vorn-dump-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    for (fixture_process& p : started_) {
      if (p.pid <= 0) continue;
      int status;
      if (!exited(p.pid, &status)) {
        kill(p.pid, SIGKILL);
        waitpid(p.pid, &status, 0);
      }
      close(p.input);
    }
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }

  // Starts the fixture with the module at `library`, in `mode` (plain,
  // prompt or loan), and waits until its threads are in place.
  fixture_process& start(const std::string& library, const char* mode = "plain") {
    int in[2];
    EXPECT_EQ(pipe(in), 0);
    fixture_process& p = started_.emplace_back();
    p.out = dir_ + "/fixture-" + std::to_string(started_.size()) + ".out";
    std::string err = p.out + ".err";
    p.pid = fork();
    if (p.pid == 0) {
      dup2(in[0], 0);
      close(in[1]);
      if (std::freopen(p.out.c_str(), "w", stdout) == nullptr ||
          std::freopen(err.c_str(), "w", stderr) == nullptr)
        _exit(126);
      execl(VORN_DUMP_FIXTURE, VORN_DUMP_FIXTURE, library.c_str(), mode, nullptr);
      _exit(127);
    }
    close(in[0]);
    p.input = in[1];
    bool ready = vorn_test::wait_until([&] { return slurp(p.out).find("ready") != std::string::npos; },
                                       std::chrono::milliseconds(60000));
    EXPECT_TRUE(ready) << slurp(err);
    std::istringstream lines(slurp(p.out));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string word, role;
      thread_role r{};
      f >> word;
      if (word == "thread" && f >> role >> r.id >> r.tid) p.threads[role] = r;
      if (word == "child") f >> p.child;
    }
    return p;
  }

  script_result dump(const std::string& args) {
    std::string out = dir_ + "/dump.out", err = dir_ + "/dump.err";
    // The script limits gdb itself; `timeout` is for the script.
    std::string cmd = "timeout 150 '" VORN_SOURCE_DIR "/scripts/dump' " + args + " >'" + out + "' 2>'" + err +
                      "' </dev/null";
    int raw = std::system(cmd.c_str());  // NOLINT(concurrency-mt-unsafe): the test's only thread
    script_result r;
    if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  std::string dir_;
  std::vector<fixture_process> started_;
};

// A library built without debug information (Release) cannot be read.
#define SKIP_WITHOUT_DEBUG_INFO()                                                      \
  do {                                                                                 \
    if (!VORN_DUMP_DEBUG_INFO) GTEST_SKIP() << "the library has no debug information"; \
  } while (false)

// Exit code 6: the machine does not let a process be traced.
#define SKIP_IF_PTRACE_REFUSED(r)                                                     \
  do {                                                                                \
    if ((r).status == 6) GTEST_SKIP() << "ptrace is not permitted here: " << (r).err; \
  } while (false)

std::set<long> ids(const json& list) {
  std::set<long> s;
  for (const auto& i : list) s.insert(i.get<long>());
  return s;
}

const json& domain_0(const json& doc) {
  for (const auto& d : doc.at("domains"))
    if (d.at("id") == 0) return d;
  static const json none = json::object();
  ADD_FAILURE() << "no domain 0 in the dump";
  return none;
}

const json& thread_of(const json& doc, long id) {
  for (const auto& t : doc.at("threads"))
    if (t.at("domain") == 0 && t.at("id") == id) return t;
  static const json none = json::object();
  ADD_FAILURE() << "no thread " << id << " in the dump";
  return none;
}

bool has_frame(const json& thread, const std::string& part) {
  for (const auto& f : thread.value("frames", json::array()))
    if (f.at("function").is_string() && f.at("function").get<std::string>().find(part) != std::string::npos)
      return true;
  return false;
}

// What the fixture built, as the dump must tell it.  A core file has no
// thread names: the kernel keeps them, not the process.
void expect_the_deadlock(const json& doc, fixture_process& p, bool named) {
  auto& t = p.threads;
  ASSERT_EQ(t.size(), 6u) << slurp(p.out);
  const json& d = domain_0(doc);
  EXPECT_EQ(d.at("holder"), t["holder"].id);
  EXPECT_EQ(ids(d.at("waiting")), (std::set<long>{t["waiter-1"].id, t["waiter-2"].id}));
  EXPECT_EQ(ids(d.at("blocking")), (std::set<long>{t["main"].id, t["foreign"].id}));
  EXPECT_EQ(ids(d.at("not_yet_run")), (std::set<long>{t["unstarted"].id}));
  EXPECT_EQ(ids(d.at("foreign")), (std::set<long>{t["foreign"].id}));
  const std::map<std::string, std::string> state = {{"main", "blocking"},         {"holder", "holding"},
                                                    {"waiter-1", "waiting"},      {"waiter-2", "waiting"},
                                                    {"unstarted", "not-yet-run"}, {"foreign", "blocking"}};
  for (const auto& [role, r] : t) {
    const json& th = thread_of(doc, r.id);
    EXPECT_EQ(th.value("native_id", 0), r.tid) << role;
    EXPECT_EQ(th.value("state", ""), state.at(role)) << role;
    // The unstarted thread has not run to name itself: it has its creator's name.
    if (named) {
      EXPECT_EQ(th.value("name", ""), role == "unstarted" ? "holder" : role) << role;
    }
  }
  const json& holder = thread_of(doc, t["holder"].id);
  EXPECT_TRUE(has_frame(holder, "pthread_mutex_lock")) << holder.dump(1);
  EXPECT_TRUE(has_frame(holder, "block_holding_the_domain")) << holder.dump(1);
  EXPECT_EQ(thread_of(doc, t["waiter-1"].id).value("cause", ""), "blocking section");
  // The tick thread has no record of the library.
  bool tick = false;
  for (const auto& o : doc.at("other_threads")) tick = tick || o.at("role") == "tick";
  EXPECT_TRUE(tick);
}

std::string line_with(const std::string& text, const std::string& start) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(start, 0) == 0) return line;
  return "";
}

TEST_F(Dump, ReadsARunningProcessWhichThenFinishesItsWork) {
  SKIP_WITHOUT_DEBUG_INFO();
  fixture_process& p = start(VORN_THREADS_LIBRARY);
  ASSERT_FALSE(HasFailure());
  script_result r = dump("--json " + std::to_string(p.pid));
  SKIP_IF_PTRACE_REFUSED(r);
  ASSERT_EQ(r.status, 0) << r.err;
  json doc = json::parse(r.out);
  expect_the_deadlock(doc, p, true);
  EXPECT_EQ(doc.at("prompt_resume"), false);

  // The text says the same.
  script_result text = dump(std::to_string(p.pid));
  ASSERT_EQ(text.status, 0) << text.err;
  auto who = [&](const std::string& role) {
    const json& th = thread_of(doc, p.threads[role].id);
    return "thread " + std::to_string(p.threads[role].id) + " \"" + th.value("name", "") + "\" (LWP " +
           std::to_string(p.threads[role].tid) + ")";
  };
  EXPECT_EQ(line_with(text.out, "domain 0:"), "domain 0: held by " + who("holder")) << text.out;
  std::string waiting = line_with(text.out, "  waiting:");
  EXPECT_NE(waiting.find(who("waiter-1")), std::string::npos) << text.out;
  EXPECT_NE(waiting.find(who("waiter-2")), std::string::npos) << text.out;
  EXPECT_NE(line_with(text.out, "  blocking sections:").find(who("foreign")), std::string::npos) << text.out;
  EXPECT_EQ(line_with(text.out, who("holder")), who("holder") + ", domain 0: holds the domain") << text.out;
  EXPECT_NE(line_with(text.out, "  #").find(" at "), std::string::npos) << "frames with their source lines";
  // --full gives every frame; the default the top ones.
  script_result full = dump("--json --full " + std::to_string(p.pid));
  ASSERT_EQ(full.status, 0) << full.err;
  const json& top = thread_of(doc, p.threads["waiter-1"].id);
  json full_doc = json::parse(full.out);
  const json& all = thread_of(full_doc, p.threads["waiter-1"].id);
  EXPECT_EQ(all.at("frames").size(), top.at("frames").size() + top.at("more_frames").get<size_t>());
  EXPECT_TRUE(has_frame(all, "waiter"));

  // Undone, the deadlock ends as the program meant it to.
  ASSERT_EQ(write(p.input, "go\n", 3), 3);
  int status = 0;
  EXPECT_TRUE(
      vorn_test::wait_until([&] { return exited(p.pid, &status); }, std::chrono::milliseconds(60000)));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(p.out + ".err");
  EXPECT_NE(slurp(p.out).find("done"), std::string::npos);
  p.pid = -1;
}

TEST_F(Dump, ReadsTheSameFromACoreFile) {
  SKIP_WITHOUT_DEBUG_INFO();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitized program's core holds its shadow memory, terabytes of it reserved";
#endif
  fixture_process& p = start(VORN_THREADS_LIBRARY);
  ASSERT_FALSE(HasFailure());
  std::string core = dir_ + "/core";
  std::string cmd =
      "timeout 150 gcore -o '" + core + "' " + std::to_string(p.pid) + " >'" + dir_ + "/gcore.log' 2>&1";
  int rc = std::system(cmd.c_str());  // NOLINT(concurrency-mt-unsafe): the test's only thread
  std::string log = slurp(dir_ + "/gcore.log");
  if (log.find("ptrace: Operation not permitted") != std::string::npos)
    GTEST_SKIP() << "ptrace is not permitted here: " << log;
  core += "." + std::to_string(p.pid);
  ASSERT_TRUE(rc == 0 && std::filesystem::exists(core)) << log;
  script_result r = dump("--json '" + core + "' '" VORN_DUMP_FIXTURE "'");
  std::filesystem::remove(core);  // hundreds of megabytes: the heap's reservation
  ASSERT_EQ(r.status, 0) << r.err;
  json doc = json::parse(r.out);
  expect_the_deadlock(doc, p, false);
  EXPECT_EQ(doc.at("pid"), p.pid);
}

TEST_F(Dump, MarksTheReturningThreadsUnderThePromptResumePolicy) {
  SKIP_WITHOUT_DEBUG_INFO();
  fixture_process& p = start(VORN_THREADS_LIBRARY, "prompt");
  ASSERT_FALSE(HasFailure());
  script_result r = dump("--json " + std::to_string(p.pid));
  SKIP_IF_PTRACE_REFUSED(r);
  ASSERT_EQ(r.status, 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc.at("prompt_resume"), true);
  expect_the_deadlock(doc, p, true);
  const json& d = domain_0(doc);
  EXPECT_EQ(ids(d.at("returning")), (std::set<long>{p.threads["waiter-1"].id, p.threads["waiter-2"].id}));
  EXPECT_EQ(thread_of(doc, p.threads["unstarted"].id).value("waits_as", ""), "turn");
  EXPECT_EQ(d.at("on_loan"), false);
  EXPECT_EQ(d.at("lock_waiters"), 3);
}

// The holder lent the domain to the first waiter back, which then blocked on
// the loan: the dump names the borrower as the holder and the lender, and the
// program still finishes once undone.
TEST_F(Dump, NamesTheBorrowerAndTheLenderOfALoan) {
  SKIP_WITHOUT_DEBUG_INFO();
  fixture_process& p = start(VORN_THREADS_LIBRARY, "loan");
  ASSERT_FALSE(HasFailure());
  auto& t = p.threads;
  ASSERT_EQ(t.size(), 6u) << slurp(p.out);
  long borrower = t["borrower"].id, lender = t["holder"].id;
  long other = borrower == t["waiter-1"].id ? t["waiter-2"].id : t["waiter-1"].id;
  ASSERT_TRUE(borrower == t["waiter-1"].id || borrower == t["waiter-2"].id) << slurp(p.out);
  script_result r = dump("--json " + std::to_string(p.pid));
  SKIP_IF_PTRACE_REFUSED(r);
  ASSERT_EQ(r.status, 0) << r.err;
  json doc = json::parse(r.out);
  const json& d = domain_0(doc);
  EXPECT_EQ(d.at("holder"), borrower) << r.out;
  EXPECT_EQ(d.at("on_loan"), true);
  EXPECT_EQ(d.at("lender"), lender);
  EXPECT_EQ(ids(d.at("returning")), (std::set<long>{other}));
  EXPECT_EQ(ids(d.at("waiting")), (std::set<long>{lender, other}));
  EXPECT_EQ(thread_of(doc, lender).value("waits_as", ""), "lender");
  EXPECT_TRUE(has_frame(thread_of(doc, borrower), "block_holding_the_domain"));
  script_result text = dump(std::to_string(p.pid));
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(line_with(text.out, "domain 0:").find(", on a loan from thread " + std::to_string(lender)),
            std::string::npos)
      << text.out;

  ASSERT_EQ(write(p.input, "go\n", 3), 3);
  int status = 0;
  EXPECT_TRUE(
      vorn_test::wait_until([&] { return exited(p.pid, &status); }, std::chrono::milliseconds(60000)));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(p.out + ".err");
  p.pid = -1;
}

TEST_F(Dump, RefusesInOneLineEachWithItsOwnExitCode) {
  // A copy of the module without its debug information.
  std::string stripped = dir_ + "/libvornthreads.so";
  std::string strip = "objcopy --strip-debug '" VORN_THREADS_LIBRARY "' '" + stripped + "'";
  ASSERT_EQ(std::system(strip.c_str()), 0);  // NOLINT(concurrency-mt-unsafe): the test's only thread
  fixture_process& plain = start(VORN_THREADS_LIBRARY);
  pid_t plain_pid = plain.pid, child = plain.child;
  fixture_process& without = start(stripped);
  ASSERT_FALSE(HasFailure());
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  // A process without the library and without a relative that has it.
  pid_t alone = fork();
  if (alone == 0) {
    pause();
    _exit(0);
  }

  struct refusal {
    std::string args;
    int status;
    std::string says;
  };
  const std::string me = std::to_string(alone);
  const refusal cases[] = {
      {"", 2, "usage: scripts/dump [--json] [--full] PID | scripts/dump [--json] [--full] CORE EXECUTABLE\n"},
      {std::to_string(gone), 3, "dump: no process " + std::to_string(gone) + "\n"},
      {"'" + dir_ + "/no-core' '" VORN_DUMP_FIXTURE "'", 3, "dump: no core file " + dir_ + "/no-core\n"},
      {me, 4, "dump: process " + me + " has not loaded libvornthreads.so\n"},
      {std::to_string(child), 4,
       "dump: process " + std::to_string(child) + " has not loaded libvornthreads.so; its parent " +
           std::to_string(plain_pid) + " (dump_fixture) has\n"},
      {std::to_string(without.pid), 5,
       "dump: " + stripped + " has no debug information: build it RelWithDebInfo (the default) or Debug\n"},
  };
  for (const auto& c : cases) {
    script_result r = dump(c.args);
    if (c.status == 5) {
      SKIP_IF_PTRACE_REFUSED(r);
    }
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
    EXPECT_EQ(r.err, c.says) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
  kill(alone, SIGKILL);
  waitpid(alone, nullptr, 0);

  // ptrace refused: the process has a tracer already (this test), as a
  // process under another's does, or where the kernel forbids attaching.
  if (ptrace(PTRACE_SEIZE, plain_pid, nullptr, nullptr) != 0)
    GTEST_SKIP() << "this test may not trace its own child: " << std::strerror(errno);
  script_result r = dump(std::to_string(plain_pid));
  EXPECT_EQ(r.status, 6) << r.err;
  std::string says = "dump: not allowed to attach to process " + std::to_string(plain_pid) + ": ";
  EXPECT_EQ(r.err.rfind(says, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
