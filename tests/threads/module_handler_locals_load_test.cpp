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
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/module_fixture.hpp"
#include "support/support.hpp"
#include "vorn/host.hpp"
#include "vorn/thread.h"

namespace {

using namespace std::chrono_literals;

using vorn_test::formatted;

using vorn_test::LoadedModule;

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
    // The message first: the constructor is read after the allocation that may move it.
    value msg = vorn_copy_string("disk on fire");
    vorn_raise_with_arg(vorn_exn_sys_error(), msg);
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
          (void)fprintf(stderr, "fatal in thread %ld: %s\n",
                        static_cast<long>(vorn::thread::id(Field(args, 0))), text);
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
  for (size_t at = 0;
       (at = printed.find("killed on uncaught exception Failure(\"racing\")\n", at)) != std::string::npos;
       at++)
    lines++;
  EXPECT_EQ(static_cast<int>(lines) + handled.load(), kDeaths) << printed;
}

// --- thread-local values ------------------------------------------------------------

using c_call = int (*)(void);

c_call library_call(const char* name) { return reinterpret_cast<c_call>(vorn_find_primitive(name)); }

std::string text_of(value v) {
  return Is_block(v) && Tag_val(v) == String_tag ? String_val(v) : "(not a string)";
}

// Custom blocks that count their finalization: a value that has really been
// let go of, once a collection has run.
std::atomic<int> tokens_finalized{0};
void finalize_token(value) { tokens_finalized++; }
const custom_operations token_ops = {
    "test.token", finalize_token, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
value new_token() { return vorn_alloc_custom(&token_ops, sizeof(value), 0, 1); }

// Collects until `count` tokens have been finalized, within a deadline.
bool tokens_finalized_reach(int count) {
  return vorn_test::wait_until_polling([&] {
    vorn_gc_collect();
    return tokens_finalized.load() >= count;
  });
}

// Sets the calling thread's value under `key` to `v`, read from its root
// only once `v` has been made: making it may move the key.
void set_local(const vorn::GlobalRoot& key, value v) { vorn::thread::local_set(key.get(), v); }

using ThreadLocals = LoadedModule;

// Created threads, a thread of another domain and a foreign thread, each
// under two keys: every one starts with unit and keeps what it set while the
// others set theirs.
TEST_F(ThreadLocals, EachThreadSeesOnlyItsOwnValues) {
  vorn::GlobalRoot name(vorn::thread::local_new());
  vorn::GlobalRoot count(vorn::thread::local_new());
  std::atomic<int> wrong{0};
  std::atomic<int> at_barrier{0};
  constexpr int kThreads = 6;  // four created, one domain, one foreign
  // Each sets its values, waits until all have, then checks its own.
  auto take_part = [&](const std::string& me, intnat n) {
    if (vorn::thread::local_get(name.get()) != Val_unit || vorn::thread::local_get(count.get()) != Val_unit)
      wrong++;
    set_local(name, vorn_copy_string(me.c_str()));
    vorn::thread::local_set(count.get(), Val_long(n));
    at_barrier++;
    if (!vorn_test::wait_until([&] {
          vorn::thread::yield();
          vorn_poll();
          return at_barrier.load() >= kThreads;
        }))
      wrong++;
    for (int i = 0; i < 3; i++) vorn_gc_collect();
    if (text_of(vorn::thread::local_get(name.get())) != me) wrong++;
    if (vorn::thread::local_get(count.get()) != Val_long(n)) wrong++;
  };
  set_local(name, vorn_copy_string("main"));
  vorn::Frame<4> t;
  for (int i = 0; i < 4; i++) {
    t[i] = vorn::thread::create(vorn::closure([&, i](value) {
      take_part("created " + std::to_string(i), i);
      return Val_unit;
    }));
  }
  vorn_domain_handle* domain = vorn_domain_spawn(vorn::closure([&](value) {
    take_part("domain", 10);
    return Val_unit;
  }));
  std::thread foreign([&] {
    if (library_call("vorn_c_thread_register")() != 1) wrong++;
    vorn_leave_blocking_section();
    take_part("foreign", 20);
    vorn_enter_blocking_section();
    if (library_call("vorn_c_thread_unregister")() != 1) wrong++;
  });
  for (int i = 0; i < 4; i++) vorn::thread::join(t[i]);
  (void)vorn_domain_join(domain);
  {
    vorn::BlockingSection outside;
    foreign.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(text_of(vorn::thread::local_get(name.get())), "main");
  EXPECT_EQ(vorn::thread::local_get(count.get()), Val_unit);
}

class ThreadLocalsUnderTorture : public LoadedModule {
 protected:
  unsigned long gc_torture() override { return 1; }
};

// A collection at every allocation moves every value many times: each of
// forty keys (the thread's block grows several times) keeps a list of its
// own in three threads that take turns, and the handler of one that dies
// still finds its values.
TEST_F(ThreadLocalsUnderTorture, ValuesFollowEveryMove) {
  constexpr int kKeys = 40;
  std::vector<std::unique_ptr<vorn::GlobalRoot>> keys;
  for (int k = 0; k < kKeys; k++)
    keys.push_back(std::make_unique<vorn::GlobalRoot>(vorn::thread::local_new()));
  std::atomic<int> wrong{0};
  // Key k of thread `me` holds the list [me*1000+k; k; ...] of length k+1.
  auto fill = [&](intnat me) {
    for (int k = 0; k < kKeys; k++) {
      vorn::Frame<1> list;
      for (int n = 0; n <= k; n++) list[0] = vorn_alloc_cons(Val_long(n == k ? me * 1000 + k : n), list[0]);
      vorn::thread::local_set(keys[k]->get(), list[0]);
      if (k % 8 == 0) vorn::thread::yield();
    }
  };
  auto check = [&](intnat me) {
    for (int k = 0; k < kKeys; k++) {
      (void)vorn_alloc(1, 0);
      value list = vorn::thread::local_get(keys[k]->get());
      intnat length = 0;
      for (value cell = list; Is_cons(cell); cell = Tail_val(cell), length++) {
        intnat want = length == 0 ? me * 1000 + k : k - length;
        if (Head_val(cell) != Val_long(want)) wrong++;
      }
      if (length != k + 1) wrong++;
    }
  };
  vorn::Frame<3> t;
  for (int i = 0; i < 2; i++) {
    t[i] = vorn::thread::create(vorn::closure([&, i](value) {
      fill(i + 1);
      vorn::thread::yield();
      check(i + 1);
      return Val_unit;
    }));
  }
  std::atomic<bool> handler_checked{false};
  vorn::Frame<1> h;
  h[0] = vorn::closure([&](value) {
    check(3);
    handler_checked = true;
    return Val_unit;
  });
  vorn::thread::set_uncaught_exception_handler(h[0]);
  t[2] = vorn::thread::create(vorn::closure([&](value) -> value {
    fill(3);
    vorn_failwith("after filling");
  }));
  fill(0);
  for (int i = 0; i < 3; i++) vorn::thread::join(t[i]);
  check(0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(handler_checked.load());
}

// The sanitizers keep memory of their own for every thread that ever ran:
// under them fewer threads, and only the values are counted.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kEndedThreads = 4000;
constexpr bool kResidentMemoryIsOurs = false;
#else
constexpr int kEndedThreads = 20000;
constexpr bool kResidentMemoryIsOurs = true;
#endif

// Thousands of threads, each with a few values (one of them 4 KiB): every
// value goes with its thread, and resident memory stays where the first
// thousand left it.
TEST_F(ThreadLocals, ValuesGoWithTheirThreadsAndMemoryStaysFlat) {
  constexpr int kBatch = 8;
  vorn::GlobalRoot token_key(vorn::thread::local_new());
  vorn::GlobalRoot big_key(vorn::thread::local_new());
  vorn::GlobalRoot number_key(vorn::thread::local_new());
  vorn::Frame<1> body;
  body[0] = vorn::closure([&](value) {
    set_local(token_key, new_token());
    set_local(big_key, vorn_alloc_string(4096));
    vorn::thread::local_set(number_key.get(), Val_long(42));
    return Val_unit;
  });
  auto run_threads = [&](int count) {
    vorn::Frame<kBatch> t;
    for (int done = 0; done < count; done += kBatch) {
      for (int i = 0; i < kBatch; i++) t[i] = vorn::thread::create(body[0]);
      for (int i = 0; i < kBatch; i++) vorn::thread::join(t[i]);
    }
  };
  // Each thread's values went as it ended, before its join returned: one
  // collection finds them all unreachable.
  run_threads(1000);
  vorn_gc_collect();
  ASSERT_EQ(tokens_finalized.load(), 1000);
  // Each collection leaves the space it copied from poisoned, and so
  // resident, for a few collections more: both readings come after enough
  // collections of the few live blocks.
  auto resident_settled = [] {
    for (int i = 0; i < 6; i++) vorn_gc_collect();
    return vorn_test::process_usage_now().resident_bytes;
  };
  size_t resident_before = resident_settled();
  run_threads(kEndedThreads);
  vorn_gc_collect();
  EXPECT_EQ(tokens_finalized.load(), 1000 + kEndedThreads);
  size_t resident_after = resident_settled();
  // Kept, the 4 KiB strings alone would take 80 MiB.
  if (kResidentMemoryIsOurs) {
    EXPECT_LT(resident_after, resident_before + (size_t{8} << 20))
        << "before " << resident_before << ", after " << resident_after;
  }
}

// A foreign thread's values go when it unregisters, though its OS thread
// lives on; registered again, it starts afresh.
TEST_F(ThreadLocals, AForeignThreadsValuesGoWhenItUnregisters) {
  vorn::GlobalRoot key(vorn::thread::local_new());
  std::atomic<int> step{0};
  std::atomic<bool> fresh_after_reregistering{false};
  std::thread foreign([&] {
    library_call("vorn_c_thread_register")();
    vorn_leave_blocking_section();
    set_local(key, new_token());
    vorn_enter_blocking_section();
    library_call("vorn_c_thread_unregister")();
    step = 1;
    if (!vorn_test::wait_until([&] { return step.load() == 2; })) return;
    library_call("vorn_c_thread_register")();
    vorn_leave_blocking_section();
    fresh_after_reregistering = vorn::thread::local_get(key.get()) == Val_unit;
    vorn_enter_blocking_section();
    library_call("vorn_c_thread_unregister")();
  });
  {
    vorn::BlockingSection outside;  // the foreign thread needs domain 0
    EXPECT_TRUE(vorn_test::wait_until([&] { return step.load() == 1; }));
  }
  EXPECT_TRUE(tokens_finalized_reach(1));
  step = 2;
  {
    vorn::BlockingSection outside;
    foreign.join();
  }
  EXPECT_TRUE(fresh_after_reregistering.load());
}

// With every event-hook place taken before the first key, the module cannot
// watch thread ends: values go when their OS threads exit.
TEST_F(ThreadLocals, WithoutTheEventHookValuesGoWhenTheOsThreadExits) {
  using hook_add = int (*)(unsigned, void (*)(const void*, void*), void*);
  auto add = reinterpret_cast<hook_add>(vorn_find_primitive("vorn_thread_event_hook_add"));
  ASSERT_NE(add, nullptr);
  while (add(
             1u << 5, [](const void*, void*) {}, nullptr) > 0) {
  }
  vorn::GlobalRoot key(vorn::thread::local_new());
  constexpr int kThreads = 16;
  vorn::Frame<1> t;
  for (int i = 0; i < kThreads; i++) {
    t[0] = vorn::thread::create(vorn::closure([&](value) {
      set_local(key, new_token());
      return Val_unit;
    }));
    vorn::thread::join(t[0]);
  }
  EXPECT_TRUE(tokens_finalized_reach(kThreads));
  EXPECT_EQ(tokens_finalized.load(), kThreads);
}

TEST_F(ThreadLocals, AValueThatIsNotAKeyIsRefused) {
  vorn::GlobalRoot key(vorn::thread::local_new());
  vorn::Frame<3> bad;
  bad[0] = vorn_copy_string("key");
  bad[1] = vorn::thread::self();
  bad[2] = new_token();
  std::vector<value> values = {Val_long(0), Val_long(1), bad[0], bad[1], bad[2]};
  for (value v : values) {
    EXPECT_EQ(vorn_test::raised_text([&] { (void)vorn::thread::local_get(v); }),
              "Invalid_argument(\"vorn::thread::local_get: not a thread-local key\")");
    EXPECT_EQ(vorn_test::raised_text([&] { vorn::thread::local_set(v, Val_long(5)); }),
              "Invalid_argument(\"vorn::thread::local_set: not a thread-local key\")");
  }
  EXPECT_EQ(vorn::thread::local_get(key.get()), Val_unit);
}

// A thread's values fill a block of 4 at first, which a set beyond its end
// replaces with one twice as large.  Every key the thread never set reads
// unit, the key whose index is the block's size (4, then 8) as well as the
// others: read past the block, it would be whatever word follows it.
TEST_F(ThreadLocals, KeysNeverSetReadUnitUpToAndAtTheBlocksEnd) {
  // The first keys of this process: indices 0 to 8.
  constexpr int kKeys = 9;
  std::vector<std::unique_ptr<vorn::GlobalRoot>> keys;
  for (int k = 0; k < kKeys; k++)
    keys.push_back(std::make_unique<vorn::GlobalRoot>(vorn::thread::local_new()));
  std::vector<bool> set(kKeys, false);
  // Key 0 makes the block of 4, key 5 the block of 8.
  for (int k : {0, 5}) {
    SCOPED_TRACE(k);
    vorn::thread::local_set(keys[k]->get(), Val_long(100 + k));
    set[k] = true;
    for (int i = 0; i < kKeys; i++)
      EXPECT_EQ(vorn::thread::local_get(keys[i]->get()), set[i] ? Val_long(100 + i) : Val_unit)
          << "key " << i;
  }
}

// In the child of a fork the forking thread keeps its values through
// collections; the vanished thread's are let go of.
TEST_F(ThreadLocals, TheForkChildKeepsTheSurvivorsValues) {
  SKIP_FORK_UNDER_TSAN();
  vorn::GlobalRoot key(vorn::thread::local_new());
  set_local(key, vorn_copy_string("survivor"));
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> parked{false};
  vorn::Frame<1> t;
  t[0] = vorn::thread::create(vorn::closure([&](value) {
    set_local(key, new_token());
    vorn::BlockingSection outside;
    std::unique_lock<std::mutex> lock(m);
    parked = true;
    cv.wait_for(lock, 20s, [&] { return release; });
    return Val_unit;
  }));
  ASSERT_TRUE(vorn_test::wait_until_polling([&] {
    vorn::thread::yield();
    return parked.load();
  }));
  int finalized_at_fork = tokens_finalized.load();
  pid_t pid = vorn_fork();
  if (pid == 0) {
    int failed = 0;
    for (int i = 0; i < 5; i++) {
      vorn_gc_collect();
      (void)vorn_copy_string("moving on");
    }
    if (text_of(vorn::thread::local_get(key.get())) != "survivor") failed |= 1;
    if (tokens_finalized.load() != finalized_at_fork + 1) failed |= 2;
    _exit(failed);
  }
  int status = vorn_test::wait_child(pid);
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  vorn::thread::join(t[0]);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the survivor's value was lost, 2: the vanished thread's was kept";
  EXPECT_EQ(text_of(vorn::thread::local_get(key.get())), "survivor");
}

// The thread that set values last ends, and another thread then sets values
// and forks: the child, its only thread that one, collects and still finds
// them.  Again and again, so that the threads made after one that ended get
// its memory, its thread-locals among it, from the C library.
TEST_F(ThreadLocals, AForkChildOfAThreadThatSetValuesAfterTheLastSetterEndedKeepsThem) {
  SKIP_FORK_UNDER_TSAN();
  vorn::GlobalRoot key(vorn::thread::local_new());
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    vorn::Frame<1> t;
    t[0] = vorn::thread::create(vorn::closure([&](value) {
      set_local(key, new_token());
      return Val_unit;
    }));
    vorn::thread::join(t[0]);
    std::atomic<pid_t> child{-1};
    t[0] = vorn::thread::create(vorn::closure([&](value) {
      set_local(key, vorn_copy_string("forker"));
      pid_t pid = vorn_fork();
      if (pid == 0) {
        for (int i = 0; i < 3; i++) {
          vorn_gc_collect();
          (void)vorn_copy_string("moving on");
        }
        _exit(text_of(vorn::thread::local_get(key.get())) == "forker" ? 0 : 1);
      }
      child = pid;
      return Val_unit;
    }));
    vorn::thread::join(t[0]);
    ASSERT_GT(child.load(), 0);
    int status = vorn_test::wait_child(child.load());
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or died: " << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the forking thread's value was lost";
  }
}

}  // namespace
