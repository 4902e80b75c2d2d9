#include "support/support.hpp"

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

}  // namespace vorn_test
