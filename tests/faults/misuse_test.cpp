// Misuse: every way a program can call the library wrongly or oddly, each in
// a process of its own.  Each gets a clear result (a value, a refusal, or a
// named exception), never a crash or a hang, and leaves the library fit for a
// following creation, join and collection.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/support.hpp"
#include "support/threads_support.hpp"
#include "threads.h"
#include "vorn/host.hpp"

namespace {

using vorn_test::raised_text;
using vorn_test::spawn;

constexpr const char* kNothing = "(nothing raised)";

// --- helpers -------------------------------------------------------------------

std::string own_kernel_name() {
  std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Runs `body` on a thread the library did not create and waits for it
// outside the domain, which the thread may want to enter; what it returned.
std::string on_foreign_thread(const std::function<std::string()>& body) {
  std::string result;
  vorn::BlockingSection outside;
  vorn_test::on_foreign_thread([&] { result = body(); });
  return result;
}

// Runs `body` on a new thread of the calling domain and joins it; what it
// returned.
std::string on_library_thread(const std::function<std::string()>& body) {
  std::string result;
  vorn::Frame<1> descr;
  descr[0] = spawn([&] { result = body(); });
  vorn_thread_join(descr[0]);
  return result;
}

// The kernel name a library thread ends up with after naming itself `name`.
std::string named(const char* name) {
  std::string result = on_library_thread([name] {
    vorn_set_current_thread_name(vorn_copy_string(name));
    return own_kernel_name();
  });
  return "\"" + result + "\"";
}

// A thread whose closure ends as `body` does, reporting an exception as the
// host's thread module does; what it wrote and how the join came out.
std::string thread_ending_with(std::function<void()> body) {
  testing::internal::CaptureStderr();
  vorn::Frame<1> descr;
  descr[0] = vorn_test::start_thread([body](value) {
    vorn::Frame<1> clos;
    clos[0] = vorn::closure([body](value) {
      body();
      return Val_unit;
    });
    value res = vorn_callback_exn(clos[0], Val_unit);
    if (Is_exception_result(res)) vorn_thread_uncaught_exception(Extract_exception(res));
    return Val_unit;
  });
  std::string joined = raised_text([&] { vorn_thread_join(descr[0]); });
  return testing::internal::GetCapturedStderr() + "join: " + joined;
}

// Initialization from the domain a test spawns; its result.
std::string in_new_domain(std::function<std::string()> body) {
  std::string result;
  vorn::Frame<1> clos;
  clos[0] = vorn::closure([&result, body](value) {
    result = body();
    return Val_unit;
  });
  vorn_domain_join(vorn_domain_spawn(clos[0]));
  return result;
}

std::string yes_no(int registered) { return std::to_string(registered); }

// --- the table --------------------------------------------------------------------

struct misuse {
  const char* name;
  bool initialized;  // the library is initialized before the row runs
  std::string (*run)();
  // The result; a trailing '*' accepts any text that starts with the rest.
  const char* expected;
};

void PrintTo(const misuse& m, std::ostream* os) { *os << m.name; }

const misuse kMisuse[] = {
    // --- names
    {"NameEmpty", true, [] { return named(""); }, "\"\""},
    {"NameAtTheLimit", true, [] { return named("fifteen-bytes-x"); }, "\"fifteen-bytes-x\""},
    {"NameOverTheLimit", true, [] { return named("sixteen-bytes-xy"); }, "\"sixteen-bytes-x\""},
    {"NameMultibyteAcrossTheLimit", true, [] { return named("abcdefghijklmn\xC3\xA9"); },
     "\"abcdefghijklmn\""},
    {"NameNotUtf8", true, [] { return named("\xFF\xFE" "abc\xC3"); }, "\"\xFF\xFE" "abc\xC3\""},
    {"NameOnlyContinuationBytes", true,
     [] { return named("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80"); },
     "\"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\""},
    // --- registering
    {"RegisterTwice", true,
     [] {
       return on_foreign_thread([] {
         std::string result = yes_no(vorn_c_thread_register());
         result.append(" ").append(yes_no(vorn_c_thread_register()));
         vorn_leave_blocking_section();
         vorn_enter_blocking_section();
         return result + " " + yes_no(vorn_c_thread_unregister());
       });
     },
     "1 0 1"},
    {"RegisterBeforeInitialization", false,
     [] { return on_foreign_thread([] { return yes_no(vorn_c_thread_register()); }); }, "0"},
    {"RegisterFromALibraryThread", true,
     [] { return on_library_thread([] { return yes_no(vorn_c_thread_register()); }); }, "0"},
    // --- unregistering
    {"UnregisterNeverRegistered", true,
     [] { return on_foreign_thread([] { return yes_no(vorn_c_thread_unregister()); }); }, "0"},
    {"UnregisterBeforeInitialization", false,
     [] { return on_foreign_thread([] { return yes_no(vorn_c_thread_unregister()); }); }, "0"},
    {"UnregisterTwice", true,
     [] {
       return on_foreign_thread([] {
         std::string result = yes_no(vorn_c_thread_register());
         result.append(" ").append(yes_no(vorn_c_thread_unregister()));
         return result + " " + yes_no(vorn_c_thread_unregister());
       });
     },
     "1 1 0"},
    {"UnregisterTheMainThread", true, [] { return yes_no(vorn_c_thread_unregister()); }, "0"},
    {"UnregisterALibraryThread", true,
     [] { return on_library_thread([] { return yes_no(vorn_c_thread_unregister()); }); }, "0"},
    {"UnregisterAThreadOfAnotherDomain", true,
     [] { return in_new_domain([] { return yes_no(vorn_c_thread_unregister()); }); }, "0"},
    // --- joining
    {"JoinSelf", true, [] { return raised_text([] { vorn_thread_join(vorn_thread_self(Val_unit)); }); },
     "Sys_error(\"Thread.join: Resource deadlock avoided\")"},
    {"JoinAfterTheEndAndTwice", true,
     [] {
       vorn::Frame<1> target;
       target[0] = spawn([] {});
       // After the end: the thread's status is set before anyone joins.
       if (!vorn_test::wait_until_polling([&] { return vorn_test::status_triggered(target[0]); }))
         return std::string("never ended");
       std::string result = raised_text([&] { vorn_thread_join(target[0]); });
       return result + ", " + raised_text([&] { vorn_thread_join(target[0]); });
     },
     "(nothing raised), (nothing raised)"},
    {"JoinFromTwoThreads", true,
     [] {
       static vorn::GlobalRoot target;
       std::atomic<bool> release{false};
       std::atomic<int> returned{0};
       target.set(spawn([&] {
         // Ends only once both joiners wait, or have had every chance to.
         vorn_test::wait_until_polling([&] { return release.load(); });
       }));
       vorn::Frame<2> joiners;
       for (int i = 0; i < 2; i++)
         joiners[i] = spawn([&] {
           vorn_thread_join(target.get());
           returned++;
         });
       release.store(true);
       vorn_thread_join(joiners[0]);
       vorn_thread_join(joiners[1]);
       target.set(Val_unit);
       return std::to_string(returned.load()) + " returned";
     },
     "2 returned"},
    {"JoinAnInteger", true, [] { return raised_text([] { vorn_thread_join(Val_int(3)); }); },
     "Invalid_argument(*"},
    {"JoinUnit", true, [] { return raised_text([] { vorn_thread_join(Val_unit); }); },
     "Invalid_argument(*"},
    {"JoinAString", true,
     [] { return raised_text([] { vorn_thread_join(vorn_copy_string("not a thread")); }); },
     "Invalid_argument(*"},
    {"IdOfAnInteger", true, [] { return raised_text([] { vorn_thread_id(Val_int(3)); }); },
     "Invalid_argument(*"},
    {"IdOfAString", true,
     [] { return raised_text([] { vorn_thread_id(vorn_copy_string("not a thread")); }); },
     "Invalid_argument(*"},
    // --- cleanup and initialization
    {"CleanupTwice", true,
     [] {
       on_library_thread([] { return ""; });
       std::string result = raised_text([] { vorn_thread_cleanup(Val_unit); });
       result += ", " + raised_text([] { vorn_thread_cleanup(Val_unit); });
       return result + (vorn_test::no_tick_task(0) ? ", no tick thread" : ", a tick thread left");
     },
     "(nothing raised), (nothing raised), no tick thread"},
    {"CleanupBeforeAnyThread", true, [] { return raised_text([] { vorn_thread_cleanup(Val_unit); }); },
     kNothing},
    {"InitializeTwice", false,
     [] {
       std::string result = raised_text([] { vorn_thread_initialize(Val_unit); });
       vorn_thread_t first = vorn_test::own_record();
       result += ", " + raised_text([] { vorn_thread_initialize(Val_unit); });
       return result + (vorn_test::own_record() == first ? ", same record" : ", a new record");
     },
     "(nothing raised), (nothing raised), same record"},
    {"InitializeFromASecondDomain", true,
     [] { return in_new_domain([] { return raised_text([] { vorn_thread_initialize(Val_unit); }); }); },
     kNothing},
    {"InitializeWhileAnotherDomainRuns", false,
     [] {
       std::atomic<bool> release{false};
       vorn::Frame<1> clos;
       clos[0] = vorn::closure([&](value) {
         vorn::BlockingSection outside;
         vorn_test::wait_until([&] { return release.load(); });
         return Val_unit;
       });
       vorn_domain_handle* other = vorn_domain_spawn(clos[0]);
       std::string result = raised_text([] { vorn_thread_initialize(Val_unit); });
       release.store(true);
       vorn_domain_join(other);
       // Alone again, the domain may initialize.
       return result + ", then " + raised_text([] { vorn_thread_initialize(Val_unit); });
     },
     "Failure(\"vorn_thread_initialize: cannot initialize Thread while several domains are running.\"), "
     "then (nothing raised)"},
    // --- closures that end oddly
    {"ClosureRaisesAtOnce", true,
     [] { return thread_ending_with([] { vorn_failwith("at once"); }); },
     "Thread 1 killed on uncaught exception Failure(\"at once\")\njoin: (nothing raised)"},
    {"ClosureThrowsACxxException", true,
     [] { return thread_ending_with([] { throw std::runtime_error("from C++"); }); },
     "Thread 1 killed on uncaught exception Failure(\"from C++\")\njoin: (nothing raised)"},
    {"ClosureCallsPthreadExit", true, [] { return thread_ending_with([] { pthread_exit(nullptr); }); },
     "join: (nothing raised)"},
};

bool matches(const std::string& result, const std::string& expected) {
  if (!expected.empty() && expected.back() == '*')
    return result.compare(0, expected.size() - 1, expected, 0, expected.size() - 1) == 0;
  return result == expected;
}

class Misuse : public testing::TestWithParam<misuse> {};

TEST_P(Misuse, HasAClearResultAndLeavesTheLibraryUsable) {
  const misuse& m = GetParam();
  vorn_test::start_runtime();
  if (m.initialized) vorn_thread_initialize(Val_unit);
  std::string result = m.run();
  EXPECT_TRUE(matches(result, m.expected)) << "result: " << result << "\nexpected: " << m.expected;

  // Fit for what comes next: a creation, a join and a collection, with the
  // calling thread still the one running the domain.
  vorn_thread_initialize(Val_unit);
  std::atomic<bool> ran{false};
  {
    vorn::Frame<1> descr;
    descr[0] = spawn([&] { ran.store(true); });
    vorn_thread_join(descr[0]);
  }
  vorn_gc_collect();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(thread_table[0].active_thread, vorn_test::own_record());
  EXPECT_EQ(vorn_test::ring(0).size(), 1u);
  vorn_thread_cleanup(Val_unit);
}

INSTANTIATE_TEST_SUITE_P(Table, Misuse, testing::ValuesIn(kMisuse),
                         [](const testing::TestParamInfo<misuse>& info) { return std::string(info.param.name); });

}  // namespace
