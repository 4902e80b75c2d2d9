/*
 * Waits are built on one polling loop, which the child-process helpers reuse or mirror with a
 * deadline of their own. Facts about threads, descriptors and memory come from reading /proc and
 * from mincore, so each answer is a snapshot that may be stale once returned. Child processes are
 * reaped on both the normal and the timed-out path, so no zombie outlives a helper.
 */
#include "support/support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fstream>
#include <thread>

#include "vorn/host.hpp"

extern char** environ;

namespace vorn_test {

namespace {

// Checks the condition before the first sleep, so one that already holds returns at once, even
// with a zero limit.
bool wait_with(const std::function<bool()>& done, std::chrono::milliseconds limit, bool poll) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // One last test: the condition may have come true during the final sleep.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    if (poll) vorn_poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return wait_with(done, limit, false);
}

bool wait_until_polling(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return wait_with(done, limit, true);
}

// Only the first call's configuration takes effect; later calls return without looking at theirs.
void start_runtime(const vorn_runtime_config* config) {
  static bool started = false;
  if (started) return;
  started = true;
  vorn_runtime_init(config);
}

std::string formatted(value exn) {
  char* text = vorn_format_exception(exn);
  std::string s = text;
  vorn_stat_free(text);
  return s;
}

std::string read_all(int fd) {
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// A thread may end between the listing and the opening of its comm file; the read then fails and
// the entry is skipped. The kernel keeps 15 characters of a name, so a longer `name` matches
// nothing.
std::vector<pid_t> tasks_named(const std::string& name) {
  std::vector<pid_t> found;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): a stream of its own
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found.push_back(std::stoi(entry->d_name));
  }
  closedir(dir);
  return found;
}

bool task_asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the name, which is in parentheses and may hold any.
  size_t end_of_name = line.rfind(')');
  // Skips the parenthesis and a space: in "7 (a) b) S 1" the last ')' is at 7 and the state at 9.
  // A thread already gone gives an empty line, hence false.
  return end_of_name != std::string::npos && line.compare(end_of_name + 2, 1, "S") == 0;
}

namespace {

size_t entries_in(const char* dir_path) {
  size_t n = 0;
  DIR* dir = opendir(dir_path);
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): a stream of its own
    if (entry->d_name[0] != '.') n++;
  }
  closedir(dir);
  return n;
}

}  // namespace

process_usage process_usage_now() {
  process_usage usage{};
  usage.tasks = entries_in("/proc/self/task");
  // Less the descriptor of the directory stream itself.
  usage.fds = entries_in("/proc/self/fd") - 1;
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  // The first two fields are total and resident size, both in pages.
  statm >> pages >> resident;
  usage.resident_bytes = resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return usage;
}

bool page_resident(const void* p) {
  // mincore takes only page-aligned addresses. With 4096-byte pages, 0x12345 becomes 0x12000.
  auto page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) &
                                      ~(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1));
  unsigned char v = 0;
  // Only the low bit of the result is defined; an unmapped page makes the call fail and counts as
  // not resident.
  return mincore(page, 1, &v) == 0 && (v & 1) != 0;
}

int wait_child(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  bool ended;
  {
    vorn::BlockingSection outside;
    ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
      kill(pid, SIGKILL);
      // Reaps the killed child; its status is then dropped in favour of -1.
      waitpid(pid, &status, 0);
    }
  }
  return ended ? status : -1;
}

child_result run_test_case_in_child(const std::string& test_name, const std::vector<std::string>& env,
                                    std::chrono::milliseconds limit) {
  // A failure before the child runs returns this as it stands: status -1 without a timeout.
  child_result result{false, -1, ""};
  char self[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return result;
  self[len] = '\0';
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  std::string filter = "--gtest_filter=" + test_name;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self, filter.data(), disabled.data(), nullptr};
  // Copied because envp needs writable strings; it must not change while envp points into it.
  // These entries precede the inherited ones, so a getenv that takes the first match sees them.
  std::vector<std::string> env_strings = env;
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  for (char** e = environ; *e != nullptr; e++) envp.push_back(*e);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this end open, the read below would never reach end of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p = {out[0], POLLIN, 0};
    // Waits at most 100 ms at a time: with 250 ms left, a silent child is polled for 100, 100 and
    // about 50 before the deadline check kills it.
    if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace vorn_test
