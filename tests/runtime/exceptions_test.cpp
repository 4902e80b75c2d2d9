// Raising, error texts, backtraces and callbacks.
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "support/support.hpp"
#include "vorn/host.hpp"

// C linkage keeps the symbol name plain and noinline keeps a frame of its own; the backtrace test
// looks for exactly this name.
extern "C" __attribute__((noinline)) value test_failing_primitive(value) { vorn_failwith("boom"); }

namespace {

using vorn_test::formatted;

// What the callable raised, formatted; "" when it returned.
std::string raised_by(const std::function<void()>& f) {
  // The exception value is formatted inside the handler, so callers compare plain strings and need
  // no roots.
  try {
    f();
  } catch (const vorn_exception& e) {
    return formatted(e.exn());
  }
  return "";
}

TEST(Exceptions, CheckErrorTexts) {
  vorn_test::start_runtime();
  struct error_case {
    int code;
    const char* text;
    const char* expected;
  };
  // Code 0 returns without raising, ENOMEM becomes the constant Out_of_memory and drops the text,
  // and other codes become a Sys_error made of the text and the system's message.
  const error_case cases[] = {
      {0, "Thread.join", ""},
      {ENOMEM, "Thread.create", "Out_of_memory"},
      {EDEADLK, "Thread.join", "Sys_error(\"Thread.join: Resource deadlock avoided\")"},
      {EAGAIN, "Thread.create", "Sys_error(\"Thread.create: Resource temporarily unavailable\")"},
  };
  for (const error_case& c : cases) {
    EXPECT_EQ(raised_by([&] { vorn_check_error(c.code, c.text); }), c.expected) << c.code;
  }
}

TEST(Exceptions, FormatTable) {
  vorn_test::start_runtime();
  // The table covers the printed forms: a constant exception is its bare name, a string argument
  // is quoted, and an integer argument is not, as in Exit(3).
  EXPECT_EQ(raised_by([] { vorn_failwith("boom"); }), "Failure(\"boom\")");
  EXPECT_EQ(raised_by([] { vorn_invalid_argument("index"); }), "Invalid_argument(\"index\")");
  EXPECT_EQ(raised_by([] { vorn_raise_out_of_memory(); }), "Out_of_memory");
  EXPECT_EQ(raised_by([] { vorn_raise(vorn_exn_not_found()); }), "Not_found");
  EXPECT_EQ(raised_by([] { vorn_raise_sys_error("Thread.join: Resource deadlock avoided"); }),
            "Sys_error(\"Thread.join: Resource deadlock avoided\")");
  EXPECT_EQ(raised_by([] { vorn_raise_with_arg(vorn_new_exception("Exit"), Val_int(3)); }), "Exit(3)");
}

TEST(Exceptions, OutOfMemoryAllocatesNothing) {
  vorn_test::start_runtime();
  // The same value must come back, which shows that the exception exists beforehand and is not
  // built when memory has run out. The raw copy stays good because nothing here allocates.
  value before = vorn_exn_out_of_memory();
  try {
    vorn_raise_out_of_memory();
  } catch (const vorn_exception& e) {
    EXPECT_EQ(e.exn(), before);
  }
}

TEST(ExceptionsDeathTest, FatalErrorExitsWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs without starting the runtime, so the fatal path may not depend on it. The anchors make
  // the pattern cover the whole message.
  EXPECT_EXIT(vorn_fatal_error("it broke"), testing::ExitedWithCode(2), "^Fatal error: it broke\n$");
}

value primitive_closure() {
  // The lambda only forwards, so the raise happens in the named C function and not in the
  // closure's own code.
  return vorn::closure([](value v) { return test_failing_primitive(v); });
}

TEST(Backtrace, RecordedAndPrintedOnlyWhileActive) {
  vorn_test::start_runtime();
  vorn::Frame<1> f;
  f[0] = primitive_closure();
  // First with recording off: the exception still comes back as a result, but no entry is stored
  // and the printer has only its fixed line to show.
  vorn_state->backtrace_active = 0;
  EXPECT_TRUE(Is_exception_result(vorn_callback_exn(f[0], Val_unit)));
  EXPECT_EQ(vorn_state->backtrace_pos, 0);
  testing::internal::CaptureStderr();
  vorn_print_exception_backtrace();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "(Cannot print stack backtrace: no info available)\n");

  vorn_state->backtrace_active = 1;
  // The _exn form returns the exception encoded in the result instead of throwing, so it has to be
  // tested with Is_exception_result and unpacked before use.
  value result = vorn_callback_exn(f[0], Val_unit);
  ASSERT_TRUE(Is_exception_result(result));
  EXPECT_EQ(vorn_state->backtrace_last_exn, Extract_exception(result));
  ASSERT_EQ(vorn_state->backtrace_pos, 2) << "the raise and the callback it passed";
  // Entry 0 is the innermost one, the primitive that raised.
  EXPECT_STREQ(vorn_state->backtrace_buffer[0].function, "test_failing_primitive");
  testing::internal::CaptureStderr();
  vorn_print_exception_backtrace();
  std::string printed = testing::internal::GetCapturedStderr();
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // line is left open.
  EXPECT_EQ(printed.rfind("Raised by primitive test_failing_primitive in ", 0), 0u) << printed;
  EXPECT_NE(printed.find("\nCalled from "), std::string::npos) << printed;

  // A new exception starts a new backtrace.
  EXPECT_TRUE(Is_exception_result(vorn_callback_exn(f[0], Val_unit)));
  // Still 2 and not 4: the entries of the first exception were replaced, not added to.
  EXPECT_EQ(vorn_state->backtrace_pos, 2);
  vorn_state->backtrace_active = 0;
}

// --- Callbacks ---------------------------------------------------------------

struct context_snapshot {
  vorn__roots_block* local_roots;
  stack_info* stack;
  value* sp;
  c_stack_link* c_stack;
  void* exn_handler;
  vorn_exception_context* external_raise;
  intnat trap_sp_off;
  intnat trap_barrier_off;

  // Reads the stack pointer through the current stack, so both the choice of stack and its height
  // are recorded.
  static context_snapshot take() {
    vorn_domain_state* d = vorn_state;
    return {d->local_roots, d->current_stack,  d->current_stack->sp, d->c_stack,
            d->exn_handler, d->external_raise, d->trap_sp_off,       d->trap_barrier_off};
  }
  // The defaulted comparison goes member by member, so a field added to the struct is compared
  // without further work, provided take() fills it.
  bool operator==(const context_snapshot&) const = default;
};

TEST(Callback, ResultsAndRaisesAndContextRestoredAfterARaise) {
  vorn_test::start_runtime();
  vorn::Frame<1> f;
  // Taken after the frame `f` is set up, so the frame is part of the state that each callback has
  // to restore.
  context_snapshot before = context_snapshot::take();
  bool saw_fresh_context = false;
  f[0] = vorn::closure([&](value v) {
    context_snapshot inside = context_snapshot::take();
    // While the closure runs, the callback's own links, handler and offsets are installed and the
    // stack is two slots higher than before the call.
    saw_fresh_context = inside.c_stack != before.c_stack && inside.exn_handler != before.exn_handler &&
                        inside.external_raise != before.external_raise &&
                        inside.trap_sp_off != before.trap_sp_off && inside.sp == before.sp + 2;
    // One closure serves both paths: argument 0 returns normally, any other argument goes on to
    // leave a mess and raise.
    if (v == Val_int(0)) return Val_int(42);
    // Frames and root blocks that the raise abandons: a C-style root block is
    // never taken back, the stack keeps the frame's slots.
    static value kept = Val_unit;
    // Static because the block is still on the chain when the raise leaves this function; a local
    // one would be gone by then.
    static vorn__roots_block abandoned;
    // Linked in front of the current chain, so the collection below still reaches the roots that
    // were there before.
    abandoned = vorn__roots_block{vorn_state->local_roots, 1, 1, {&kept}};
    vorn_state->local_roots = &abandoned;
    vorn_state->current_stack->sp += 3;
    // Collects while the extra block and the three extra slots are in place, so they are truly in
    // use before the raise abandons them.
    vorn_gc_collect();
    vorn_failwith("deep");
  });
  EXPECT_EQ(vorn_callback_exn(f[0], Val_int(0)), Val_int(42));
  EXPECT_TRUE(saw_fresh_context);
  EXPECT_EQ(context_snapshot::take(), before);

  value result = vorn_callback_exn(f[0], Val_int(1));
  ASSERT_TRUE(Is_exception_result(result));
  EXPECT_EQ(formatted(Extract_exception(result)), "Failure(\"deep\")");
  EXPECT_EQ(context_snapshot::take(), before);
  // vorn_callback throws where the _exn form returns, and must restore the same context on its way
  // out.
  EXPECT_EQ(raised_by([&] { vorn_callback(f[0], Val_int(1)); }), "Failure(\"deep\")");
  EXPECT_EQ(context_snapshot::take(), before);
}

TEST(Callback, CxxExceptionsBecomeHostExceptions) {
  vorn_test::start_runtime();
  vorn::Frame<2> f;
  // The message of a standard exception becomes the argument of Failure, while bad_alloc below
  // maps to the shared out-of-memory value. The explicit return types are needed because neither
  // body returns.
  f[0] = vorn::closure([](value) -> value { throw std::runtime_error("from C++"); });
  f[1] = vorn::closure([](value) -> value { throw std::bad_alloc(); });
  value r = vorn_callback_exn(f[0], Val_unit);
  ASSERT_TRUE(Is_exception_result(r));
  EXPECT_EQ(formatted(Extract_exception(r)), "Failure(\"from C++\")");
  r = vorn_callback_exn(f[1], Val_unit);
  ASSERT_TRUE(Is_exception_result(r));
  EXPECT_EQ(Extract_exception(r), vorn_exn_out_of_memory());
}

TEST(Callback, ClosureStaysAliveDuringTheCall) {
  vorn_runtime_config config{};
  // Every allocation collects, so a closure that was not rooted would be lost at the first
  // allocation in its body.
  config.gc_torture = 1;
  vorn_test::start_runtime(&config);
  uintnat finalized_before = 0;
  std::string captured = "captured state";
  vorn::Frame<1> f;
  f[0] = vorn_alloc_3(0, Val_int(5), Val_unit, Val_unit);
  // The closure is held in a plain local, which is enough only because nothing allocates between
  // its creation and the callback. The string is captured by copy, so it lives and dies with the
  // function.
  value clos = vorn::closure([&finalized_before, captured](value arg) {
    // The closure has to root its own argument, as the allocations below move the block it points
    // to.
    vorn::Frame<1> g;
    g[0] = arg;
    finalized_before = vorn_gc_finalized_count();
    // Ten allocations make at least ten collections while the call is running, and none of them
    // may finalize anything.
    for (int i = 0; i < 10; i++) vorn_alloc(3, 0);
    // Had the closure been dropped, its finalizer would have freed this
    // function, captures and all.
    EXPECT_EQ(vorn_gc_finalized_count(), finalized_before);
    EXPECT_EQ(captured, "captured state");
    return Field(g[0], 0);
  });
  // Nothing else holds the closure: only the callback keeps it.
  value arg = f[0];
  // `arg` was read from the frame only after the closure was made, because that allocation moved
  // the block. The 5 read from its first field shows that the argument survived as well.
  EXPECT_EQ(vorn_callback_exn(clos, arg), Val_int(5));
}

// A callee that leaves another context installed than its callback's.
struct mismatch_case {
  // Has to match the name in the fatal message word for word, since the expected text is built
  // from it.
  const char* field;
  void (*corrupt)(vorn_domain_state* d);
  // Picks how the callee leaves after the change: by raising or by returning. Both ways out have
  // to be checked against the installed context.
  bool raise;
};

// Made on first use, inside the callback, because the table below is built during static
// initialization, before a runtime has been started.
stack_info* other_stack() {
  static stack_info* s = vorn_alloc_main_stack(64);
  return s;
}
c_stack_link other_link;
int other_handler;
vorn_exception_context other_raise_context;
// An empty block that ends the chain: walking it would find no roots at all.
vorn__roots_block other_roots{nullptr, 0, 0, {}};

// c_stack is listed twice, once replaced by an unrelated link and once popped to the previous one,
// as a callee that unwound too far would leave it. The last row keeps the right stack and changes
// only its height.
const mismatch_case mismatch_cases[] = {
    {"c_stack", [](vorn_domain_state* d) { d->c_stack = &other_link; }, false},
    {"c_stack", [](vorn_domain_state* d) { d->c_stack = d->c_stack->prev; }, true},
    {"exn_handler", [](vorn_domain_state* d) { d->exn_handler = &other_handler; }, false},
    {"external_raise", [](vorn_domain_state* d) { d->external_raise = &other_raise_context; }, true},
    {"trap_sp_off", [](vorn_domain_state* d) { d->trap_sp_off = 1; }, false},
    {"trap_barrier_off", [](vorn_domain_state* d) { d->trap_barrier_off = 2; }, true},
    {"current_stack", [](vorn_domain_state* d) { d->current_stack = other_stack(); }, false},
    {"local_roots", [](vorn_domain_state* d) { d->local_roots = &other_roots; }, false},
    {"stack height", [](vorn_domain_state* d) { d->current_stack->sp += 1; }, false},
};

class CallbackMismatchDeathTest : public testing::TestWithParam<mismatch_case> {};

TEST_P(CallbackMismatchDeathTest, IsFatalNamingTheField) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vorn_test::start_runtime();
  // A copy, so that the closure can capture the case by value.
  const mismatch_case c = GetParam();
  std::string expected =
      std::string("Fatal error: vorn_callback_exn: ") + c.field + " is not the one this callback installed";
  // The callee itself finishes without complaint; vorn_callback_exn has to notice the change when
  // control comes back, and ends the process with status 2 instead of returning.
  EXPECT_EXIT(
      {
        vorn::Frame<1> f;
        f[0] = vorn::closure([c](value) {
          // The change comes before the raise, so the raising cases unwind with the wrong context
          // already in place.
          c.corrupt(vorn_state);
          if (c.raise) vorn_failwith("after corrupting");
          return Val_unit;
        });
        vorn_callback_exn(f[0], Val_unit);
      },
      testing::ExitedWithCode(2), expected);
}

// Test names may hold only letters, digits and underscores, so "stack height" becomes
// stack_height.
INSTANTIATE_TEST_SUITE_P(Fields, CallbackMismatchDeathTest, testing::ValuesIn(mismatch_cases),
                         [](const testing::TestParamInfo<mismatch_case>& info) {
                           std::string name = info.param.field;
                           for (char& ch : name) {
                             if (ch == ' ') ch = '_';
                           }
                           // The suffix keeps the names unique, which the framework requires: the
                           // two c_stack rows become c_stack_returning and c_stack_raising.
                           return name + (info.param.raise ? "_raising" : "_returning");
                         });

}  // namespace
