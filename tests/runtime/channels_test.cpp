// Output channels: writes from several domains, waiting for a taken channel in
// a blocking section, write errors, the list of open channels.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "support/support.hpp"
#include "vorn/host.hpp"

namespace {

// A temporary file, removed at scope exit.
struct temp_file {
  std::string path;
  int fd;
  temp_file() {
    char name[] = "/tmp/vorn-channels-XXXXXX";
    fd = mkstemp(name);
    path = name;
  }
  ~temp_file() {
    close(fd);
    unlink(path.c_str());
  }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  std::string contents() const {
    std::string s;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
      s.append(buf, static_cast<size_t>(n));
    return s;
  }
};

bool on_list(vorn_channel* c) {
  for (vorn_channel* p = vorn_all_opened_channels; p != nullptr; p = p->next) {
    if (p == c) return true;
  }
  return false;
}

// Each line is written with one call, so every line must come out whole,
// exactly once, through several buffer flushes.
TEST(ChannelsTest, LinesFromSeveralDomainsComeOutWhole) {
  vorn_test::start_runtime();
  temp_file file;
  vorn_channel* c = vorn_open_descriptor_out(file.fd);
  constexpr int kDomains = 3;
  constexpr int kLines = 3000;
  std::vector<vorn_domain_handle*> handles;
  // Each writer is labelled by its place in this loop: a domain id is reused
  // once its domain has stopped.
  for (int d = 1; d <= kDomains; d++) {
    handles.push_back(vorn_domain_spawn(vorn::closure([c, d](value) {
      for (int i = 0; i < kLines; i++) {
        std::string line = "domain " + std::to_string(d) + " line " + std::to_string(i) + " ........\n";
        vorn_channel_write(c, line.data(), line.size());
      }
      return Val_unit;
    })));
  }
  for (vorn_domain_handle* h : handles) vorn_domain_join(h);
  vorn_close_channel(c);

  std::map<std::string, int> seen;
  std::istringstream in(file.contents());
  std::string line;
  while (std::getline(in, line)) seen[line]++;
  EXPECT_EQ(seen.size(), size_t{kDomains} * kLines);
  for (int d = 1; d <= kDomains; d++) {
    for (int i = 0; i < kLines; i += 499) {
      std::string expected = "domain " + std::to_string(d) + " line " + std::to_string(i) + " ........";
      EXPECT_EQ(seen[expected], 1) << expected;
    }
  }
  for (auto& [text, count] : seen) EXPECT_EQ(count, 1) << text;
}

// A writer that finds the channel taken waits in a blocking section: its
// domain is idle and answering meanwhile.
TEST(ChannelsTest, WriterWaitsForATakenChannelInABlockingSection) {
  vorn_test::start_runtime();
  temp_file file;
  vorn_channel* c = vorn_open_descriptor_out(file.fd);
  std::atomic<bool> held{false};
  bool idle_while_waiting = false;
  std::thread holder([&] {
    vorn_plat_mutex_lock(&c->mutex);
    held.store(true);
    vorn_domain_state* d0 = vorn_domain_state_of(0);
    idle_while_waiting = vorn_test::wait_until(
        [d0] { return d0->internal->lock_word.load() == (domain_lock_free | domain_lock_answering); });
    vorn_plat_mutex_unlock(&c->mutex);
  });
  ASSERT_TRUE(vorn_test::wait_until([&] { return held.load(); }));
  vorn_channel_write(c, "after the wait\n", 15);
  holder.join();
  vorn_close_channel(c);
  EXPECT_TRUE(idle_while_waiting);
  EXPECT_EQ(file.contents(), "after the wait\n");
}

TEST(ChannelsTest, WriteErrorRaisesAndTheBufferIsDropped) {
  vorn_test::start_runtime();
  int fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  close(fd);  // writes to it now fail with EBADF
  vorn_channel* c = vorn_open_descriptor_out(fd);
  vorn_channel_write(c, "lost", 4);
  std::string error;
  try {
    vorn_channel_flush(c);
  } catch (const vorn_exception& e) {
    error = vorn_test::formatted(e.exn());
  }
  EXPECT_EQ(error,
            "Sys_error(\"vorn_channel_flush: descriptor " + std::to_string(fd) + ": Bad file descriptor\")");
  EXPECT_EQ(c->used, 0u);
  // The mutex was given back on the way out: the channel can be closed.
  vorn_close_channel(c);
  EXPECT_FALSE(on_list(c));
}

TEST(ChannelsTest, OpenChannelsAreListedUntilClosed) {
  vorn_test::start_runtime();
  temp_file a, b;
  vorn_channel* ca = vorn_open_descriptor_out(a.fd);
  vorn_channel* cb = vorn_open_descriptor_out(b.fd);
  EXPECT_TRUE(on_list(ca));
  EXPECT_TRUE(on_list(cb));
  vorn_channel_write(ca, "a", 1);
  vorn_close_channel(ca);
  EXPECT_FALSE(on_list(ca));
  EXPECT_TRUE(on_list(cb));
  EXPECT_EQ(a.contents(), "a");
  vorn_close_channel(cb);
  EXPECT_FALSE(on_list(cb));
}

TEST(ChannelsTest, ReinitMakesAHeldMutexFree) {
  vorn_plat_mutex m;
  vorn_plat_mutex_init(&m);
  vorn_plat_mutex_lock(&m);
  vorn_plat_mutex_reinit(&m);
  EXPECT_TRUE(vorn_plat_mutex_try_lock(&m));
  vorn_plat_mutex_unlock(&m);
}

}  // namespace
