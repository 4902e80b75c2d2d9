// Test support: deadline waits and the runtime fixture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "vorn/vorn.h"

namespace vorn_test {

// Waits until `done` holds, polling every millisecond, for at most `limit`.
// Returns whether it held.  Never a substitute for the condition itself:
// callers assert on the result.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// The same, but polls the runtime (vorn_poll) between tests so that the
// calling thread, which holds its domain lock, answers collections and
// interrupts while it waits.
bool wait_until_polling(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// Starts the runtime once per process with the given configuration; the
// calling thread becomes domain 0's running thread.
void start_runtime(const vorn_runtime_config* config = nullptr);

}  // namespace vorn_test

// Faults injected into the POSIX calls the library and runtime make.  After
// `skip` further calls succeed, the next `count` calls of `call` fail with
// `error` without doing anything.
enum vorn_posix_call {
  POSIX_PTHREAD_CREATE,
  POSIX_MUTEX_INIT,
  POSIX_COND_INIT,
  POSIX_KEY_CREATE,
  POSIX_CALL_COUNT
};
void vorn_posix_fault_inject(vorn_posix_call call, unsigned skip, unsigned count, int error);
void vorn_posix_fault_clear();
unsigned vorn_posix_fault_hits(vorn_posix_call call);
