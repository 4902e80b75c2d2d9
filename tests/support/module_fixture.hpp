// A fixture for tests of the thread module: the runtime started (with the
// collection torture a subclass asks for) and the library loaded as a
// program loads it; the posix faults cleared and the tick thread stopped
// after each test.
#pragma once

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "vorn/thread.h"

namespace vorn_test {

class LoadedModule : public testing::Test {
 protected:
  void SetUp() override {
    vorn_runtime_config config{};
    config.gc_torture = gc_torture();
    start_runtime(&config);
    vorn::thread::load(VORN_THREADS_LIBRARY);
  }
  void TearDown() override {
    vorn_posix_fault_clear();
    vorn::thread::cleanup();
  }
  virtual unsigned long gc_torture() { return 0; }
};

}  // namespace vorn_test
