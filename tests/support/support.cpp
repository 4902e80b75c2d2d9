#include "support/support.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace vorn_test {

namespace {

bool wait_with(const std::function<bool()>& done, std::chrono::milliseconds limit, bool poll) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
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

}  // namespace vorn_test
