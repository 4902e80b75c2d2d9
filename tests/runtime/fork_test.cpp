// Fork: refused while several domains run; in the child the runtime works
// again (hook called, channels usable although another thread held one, the
// service thread and collections back), and the parent is unaffected.
//
// ThreadSanitizer cannot follow a fork from a multithreaded process reliably
// (it may deadlock or report false races in the child), and every process
// here has service threads: the fork cases are skipped under it and run in
// the plain and AddressSanitizer builds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal.h"
#include "support/support.hpp"
#include "vorn/host.hpp"

namespace {

using vorn_test::read_all;

// Waits for the child in a blocking section and returns its exit status, or
// -1 if it did not exit normally.
int wait_child(pid_t pid) {
  int status = 0;
  vorn_enter_blocking_section();
  pid_t r = waitpid(pid, &status, 0);
  vorn_leave_blocking_section();
  if (r != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::atomic<int> hook_calls{0};

void reinit_channels_hook() {
  hook_calls.fetch_add(1);
  for (vorn_channel* c = vorn_all_opened_channels; c != nullptr; c = c->next)
    vorn_plat_mutex_reinit(&c->mutex);
}

// Another thread holds the channel's mutex across the fork.
struct held_channel {
  vorn_channel* channel;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder;

  explicit held_channel(int fd) : channel(vorn_open_descriptor_out(fd)) {
    holder = std::thread([this] {
      vorn_plat_mutex_lock(&channel->mutex);
      held.store(true);
      vorn_test::wait_until([this] { return release.load(); });
      vorn_plat_mutex_unlock(&channel->mutex);
    });
    vorn_test::wait_until([this] { return held.load(); });
  }
  ~held_channel() {
    release.store(true);
    holder.join();
  }
  held_channel(const held_channel&) = delete;
  held_channel& operator=(const held_channel&) = delete;
};

// The child's checks, as an exit status: 0 when all passed, else the number
// of the first that failed.  The child must not return into the test runner.
[[noreturn]] void child_checks(vorn_channel* c, bool expect_hook) {
  int failed = 0;
  if (expect_hook && hook_calls.load() != 1) failed = 1;
  if (failed == 0 && !vorn_domain_alone()) failed = 2;
  if (failed == 0) {
    try {
      vorn_channel_write(c, "from the child\n", 15);
      vorn_channel_flush(c);
      // A collection and a domain: the service thread and the running set
      // were remade.
      vorn_gc_collect();
      vorn_domain_handle* h = vorn_domain_spawn(vorn::closure([](value) { return Val_int(7); }));
      if (vorn_domain_join(h) != Val_int(7)) failed = 3;
      vorn_enter_blocking_section();
      vorn_leave_blocking_section();
    } catch (...) {
      failed = 4;
    }
  }
  _exit(failed);
}

TEST(ForkTest, ChildCallsTheHookAndWritesToAChannelHeldAtForkTime) {
  SKIP_FORK_UNDER_TSAN();
  vorn_test::start_runtime();
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  vorn_atfork_hook = reinit_channels_hook;
  int status;
  {
    held_channel held(pipefd[1]);
    pid_t pid = vorn_fork();
    if (pid == 0) child_checks(held.channel, true);
    ASSERT_GT(pid, 0);
    status = wait_child(pid);
    EXPECT_EQ(hook_calls.load(), 0);
  }
  vorn_atfork_hook = nullptr;
  EXPECT_EQ(status, 0);

  // The parent's channel works once its holder gives it back.
  vorn_channel* c = vorn_all_opened_channels;
  vorn_channel_write(c, "from the parent\n", 16);
  vorn_close_channel(c);
  close(pipefd[1]);
  EXPECT_EQ(read_all(pipefd[0]), "from the child\nfrom the parent\n");
  close(pipefd[0]);
}

// With no thread library, the runtime repairs the channels itself and the
// forking thread keeps its domain lock.
TEST(ForkTest, WithoutAHookTheRuntimeRemakesTheChannelMutexes) {
  SKIP_FORK_UNDER_TSAN();
  vorn_test::start_runtime();
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  int status;
  {
    held_channel held(pipefd[1]);
    pid_t pid = vorn_fork();
    if (pid == 0) child_checks(held.channel, false);
    ASSERT_GT(pid, 0);
    status = wait_child(pid);
  }
  EXPECT_EQ(status, 0);
  vorn_close_channel(vorn_all_opened_channels);
  close(pipefd[1]);
  EXPECT_EQ(read_all(pipefd[0]), "from the child\n");
  close(pipefd[0]);
}

TEST(ForkTest, RefusedWhileSeveralDomainsRun) {
  vorn_test::start_runtime();
  std::atomic<bool> release{false};
  vorn_domain_handle* h = vorn_domain_spawn(vorn::closure([&release](value) {
    EXPECT_TRUE(vorn_test::wait_until_polling([&release] { return release.load(); }));
    return Val_unit;
  }));
  std::string error;
  try {
    vorn_fork();
  } catch (const vorn_exception& e) {
    char* text = vorn_format_exception(e.exn());
    error = text;
    vorn_stat_free(text);
  }
  release.store(true);
  vorn_domain_join(h);
  EXPECT_EQ(error, "Failure(\"Unix.fork: cannot fork while several domains are running\")");
  // Alone again, the domain may fork.
#if !defined(__SANITIZE_THREAD__)
  pid_t pid = vorn_fork();
  if (pid == 0) _exit(0);
  EXPECT_EQ(wait_child(pid), 0);
#endif
}

}  // namespace
