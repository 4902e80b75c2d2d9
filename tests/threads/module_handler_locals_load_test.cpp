// The thread module's uncaught-exception handler and thread-local values,
// over the library loaded as a real program loads it: what the handler is
// given and what happens when it raises, is reset or ends the process; and
// values that stay with their thread through collections, domains, foreign
// threads and forks, and go when the thread does.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "vorn/host.hpp"
#include "vorn/thread.h"

namespace {

using namespace std::chrono_literals;

using vorn_test::formatted;

class LoadedModule : public testing::Test {
 protected:
  void SetUp() override {
    vorn_runtime_config config{};
    config.gc_torture = gc_torture();
    vorn_test::start_runtime(&config);
    vorn::thread::load(VORN_THREADS_LIBRARY);
  }
  void TearDown() override { vorn::thread::cleanup(); }
  virtual unsigned long gc_torture() { return 0; }
};

std::string default_line(intnat id, const std::string& exn) {
  return "Thread " + std::to_string(id) + " killed on uncaught exception " + exn + "\n";
}

// Runs a thread that raises Failure(`text`), joins it and returns its id.
intnat run_failing_thread(const char* text) {
  vorn::Frame<1> t;
  t[0] = vorn::thread::create(vorn::closure([text](value) -> value { vorn_failwith(text); }));
  intnat id = vorn::thread::id(t[0]);
  vorn::thread::join(t[0]);
  return id;
}

// --- the uncaught-exception handler ------------------------------------------------

class UncaughtHandler : public LoadedModule, public testing::WithParamInterface<unsigned long> {
 protected:
  unsigned long gc_torture() override { return GetParam(); }
};

// The handler runs in the dying thread, which still holds its domain and is
// alive, with the thread's own descriptor and the very exception; nothing is
// reported, and the thread ends when the handler returns.
TEST_P(UncaughtHandler, SeesTheDyingThreadsDescriptorAndException) {
  struct seen {
    intnat handler_id = -1, self_id = -1;
    bool alive = false, holds_domain = false;
    std::string exn;
    int calls = 0;
  } seen;
  vorn::Frame<2> f;
  f[0] = vorn::closure([&](value args) {
    vorn::Frame<1> a;
    a[0] = args;
    seen.calls++;
    seen.holds_domain = vorn_state != nullptr;
    // Allocates: under torture the arguments move and must still be right.
    seen.exn = formatted(Field(a[0], 1));
    seen.handler_id = vorn::thread::id(Field(a[0], 0));
    seen.self_id = vorn::thread::id(vorn::thread::self());
    seen.alive = vorn::thread::is_alive(Field(a[0], 0));
    return Val_unit;
  });
  vorn::thread::set_uncaught_exception_handler(f[0]);
  testing::internal::CaptureStderr();
  f[1] = vorn::thread::create(vorn::closure([](value) -> value {
    vorn_raise_with_string(vorn_exn_sys_error(), "disk on fire");
  }));
  intnat id = vorn::thread::id(f[1]);
  vorn::thread::join(f[1]);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.handler_id, id);
  EXPECT_EQ(seen.self_id, id);
  EXPECT_TRUE(seen.alive);
  EXPECT_TRUE(seen.holds_domain);
  EXPECT_EQ(seen.exn, "Sys_error(\"disk on fire\")");
  EXPECT_FALSE(vorn::thread::is_alive(f[1]));
}

// A handler that raises: the default line for the thread's exception, then
// for the handler's, and the thread still ends.
TEST_P(UncaughtHandler, ThatRaisesGetsBothExceptionsReportedByDefault) {
  vorn::Frame<1> h;
  h[0] = vorn::closure([](value) -> value { vorn_failwith("handler broke"); });
  vorn::thread::set_uncaught_exception_handler(h[0]);
  testing::internal::CaptureStderr();
  intnat id = run_failing_thread("boom");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            default_line(id, "Failure(\"boom\")") + default_line(id, "Failure(\"handler broke\")"));
  // The domain goes on: another thread runs and ends normally.
  std::atomic<bool> ran{false};
  h[0] = vorn::thread::create(vorn::closure([&](value) {
    ran = true;
    return Val_unit;
  }));
  vorn::thread::join(h[0]);
  EXPECT_TRUE(ran.load());
}

INSTANTIATE_TEST_SUITE_P(Collections, UncaughtHandler, testing::Values(0ul, 1ul),
                         [](const testing::TestParamInfo<unsigned long>& info) {
                           return info.param == 0 ? std::string("Rare") : std::string("AtEveryAllocation");
                         });

using UncaughtHandlerTest = LoadedModule;

// Unit puts the default back: the same bytes as a thread killed before any
// handler was set.
TEST_F(UncaughtHandlerTest, UnitRestoresTheDefaultReportByteForByte) {
  testing::internal::CaptureStderr();
  intnat before = run_failing_thread("first");
  std::string untouched = testing::internal::GetCapturedStderr();
  ASSERT_EQ(untouched, default_line(before, "Failure(\"first\")"));

  std::atomic<int> calls{0};
  vorn::Frame<1> h;
  h[0] = vorn::closure([&](value) {
    calls++;
    return Val_unit;
  });
  vorn::thread::set_uncaught_exception_handler(h[0]);
  testing::internal::CaptureStderr();
  (void)run_failing_thread("first");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  vorn::thread::set_uncaught_exception_handler(Val_unit);
  testing::internal::CaptureStderr();
  intnat after = run_failing_thread("first");
  std::string restored = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(restored, default_line(after, "Failure(\"first\")"));
  // Only the id differs from the report made before.
  EXPECT_EQ(restored.size() - std::to_string(after).size(), untouched.size() - std::to_string(before).size());
}

TEST_F(UncaughtHandlerTest, AHandlerThatIsNotAClosureIsRefusedAndChangesNothing) {
  vorn::Frame<1> s;
  s[0] = vorn_copy_string("not code");
  for (value bad : {Val_long(3), s[0]}) {
    EXPECT_EQ(vorn_test::raised_text([&] { vorn::thread::set_uncaught_exception_handler(bad); }),
              "Invalid_argument(\"vorn::thread::set_uncaught_exception_handler: the handler is not a "
              "closure\")");
  }
  testing::internal::CaptureStderr();
  intnat id = run_failing_thread("still default");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), default_line(id, "Failure(\"still default\")"));
}

// The handler may end the process, as an abort-on-exception policy does: the
// program's status is the handler's, and no report is written.
using UncaughtHandlerDeathTest = LoadedModule;

TEST_F(UncaughtHandlerDeathTest, AHandlerMayEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        vorn::Frame<1> h;
        h[0] = vorn::closure([](value args) -> value {
          char* text = vorn_format_exception(Field(args, 1));
          (void)fprintf(stderr, "fatal in thread %ld: %s\n", static_cast<long>(vorn::thread::id(Field(args, 0))),
                        text);
          vorn_stat_free(text);
          (void)fflush(stderr);
          exit(7);
        });
        vorn::thread::set_uncaught_exception_handler(h[0]);
        (void)run_failing_thread("stop everything");
      },
      testing::ExitedWithCode(7), "^fatal in thread 1: Failure\\(\"stop everything\"\\)\n$");
}

// Another domain replaces and resets the handler while threads of domain 0
// die: each death is handled exactly once, by the handler or by the default.
TEST_F(UncaughtHandlerTest, SettingFromAnotherDomainWhileThreadsDie) {
  constexpr int kDeaths = 40;
  std::atomic<int> handled{0};
  std::atomic<bool> stop{false};
  testing::internal::CaptureStderr();
  vorn_domain_handle* setter = vorn_domain_spawn(vorn::closure([&](value) {
    vorn::Frame<1> h;
    h[0] = vorn::closure([&](value) {
      handled++;
      return Val_unit;
    });
    while (!stop.load()) {
      vorn::thread::set_uncaught_exception_handler(h[0]);
      (void)vorn_alloc(4, 0);  // polls, and collects now and then
      vorn::thread::set_uncaught_exception_handler(Val_unit);
    }
    return Val_unit;
  }));
  for (int i = 0; i < kDeaths; i++) (void)run_failing_thread("racing");
  stop = true;
  (void)vorn_domain_join(setter);
  std::string printed = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = 0; (at = printed.find("killed on uncaught exception Failure(\"racing\")\n", at)) != std::string::npos;
       at++)
    lines++;
  EXPECT_EQ(static_cast<int>(lines) + handled.load(), kDeaths) << printed;
}

}  // namespace
