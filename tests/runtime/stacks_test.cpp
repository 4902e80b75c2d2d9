// Host stacks, frames and root blocks, register roots and the context a
// domain starts with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "internal.h"
#include "support/support.hpp"
#include "vorn/host.hpp"

namespace {

TEST(Stacks, DomainStartsWithAFreshContext) {
  setenv("VORN_BACKTRACE", "1", 1);  // NOLINT(concurrency-mt-unsafe): single-threaded here
  vorn_test::start_runtime();
  vorn_domain_state* d = vorn_state;
  ASSERT_NE(d->current_stack, nullptr);
  EXPECT_EQ(d->current_stack->sp, d->current_stack->base);
  EXPECT_EQ(d->current_stack->wsize, vorn_get_init_stack_wsize());
  EXPECT_EQ(d->c_stack, nullptr);
  EXPECT_EQ(d->gc_regs, nullptr);
  EXPECT_EQ(d->local_roots, nullptr);
  EXPECT_EQ(d->backtrace_last_exn, Val_unit);
  EXPECT_EQ(d->trap_sp_off, 1);
  EXPECT_EQ(d->trap_barrier_off, 2);
  EXPECT_EQ(d->backtrace_active, 1);
  EXPECT_EQ(d->memprof_current, vorn_memprof_main_thread(d));
}

TEST(Stacks, RegisterRootsBucketIsMadeOnFirstUse) {
  vorn_test::start_runtime();
  value* regs = vorn_gc_regs();
  EXPECT_EQ(vorn_state->gc_regs, regs);
  EXPECT_EQ(vorn_state->gc_regs_buckets, regs - 1);
  for (int i = 0; i < VORN_GC_REGS_COUNT; i++) EXPECT_EQ(regs[i], Val_unit);
  EXPECT_EQ(vorn_gc_regs(), regs);
}

TEST(Stacks, FramePushPastTheTopRaisesStackOverflow) {
  vorn_runtime_config config{};
  config.init_stack_wsize = 8;
  vorn_test::start_runtime(&config);
  value* sp = vorn_state->current_stack->sp;
  try {
    vorn::Frame<4> a;
    vorn::Frame<5> b;
    FAIL() << "no overflow";
  } catch (const vorn_exception& e) {
    EXPECT_EQ(e.exn(), vorn_exn_stack_overflow());
  }
  EXPECT_EQ(vorn_state->current_stack->sp, sp) << "unwinding pops the frames";
}

TEST(StacksDeathTest, MisusedFramesAndRootsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vorn_test::start_runtime();
  EXPECT_EXIT(
      {
        vorn::Frame<2> f;
        vorn_state->current_stack->sp += 1;
      },
      testing::ExitedWithCode(2), "host stack frame popped out of order");
  EXPECT_EXIT(
      {
        vorn::Frame<2> f;
        vorn_state->current_stack = vorn_alloc_main_stack(16);
      },
      testing::ExitedWithCode(2), "host stack frame popped from another stack");
  EXPECT_EXIT(
      {
        value v = Val_unit;
        vorn::Roots r(v);
        vorn_state->local_roots = nullptr;
      },
      testing::ExitedWithCode(2), "host local roots released out of order");
}

void ignore_root(void*, value, volatile value*) {}

TEST(StacksDeathTest, ScanningAFreedStackIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vorn_test::start_runtime();
  stack_info fake{};
  EXPECT_EXIT(vorn_do_local_roots(ignore_root, static_cast<scanning_action_flags>(0), nullptr, nullptr, &fake,
                                  nullptr),
              testing::ExitedWithCode(2), "vorn_do_local_roots: not a live stack");
}

// The stack switch fails the thread library's stacks only: a domain's first
// stack is the runtime's own, and taking it neither fails nor uses up the
// switch.
TEST(Stacks, DomainContextIsNotFailedByTheStackSwitch) {
  vorn_test::start_runtime();
  vorn_domain_state other{};
  other.id = 1;
  vorn_fault_inject(VORN_FAULT_MAIN_STACK, 0, 1);
  vorn_domain_context_init(&other);
  EXPECT_NE(other.current_stack, nullptr);
  EXPECT_EQ(vorn_fault_hits(VORN_FAULT_MAIN_STACK), 0u);
  EXPECT_EQ(vorn_alloc_main_stack(16), nullptr);
  EXPECT_EQ(vorn_fault_hits(VORN_FAULT_MAIN_STACK), 1u);
  vorn_domain_context_free(&other);
}

TEST(Stacks, LocalRootsReportEveryTableItem) {
  vorn_test::start_runtime();
  value a[2] = {Val_int(1), Val_int(2)};
  value b[2] = {Val_int(3), Val_int(4)};
  vorn__roots_block block{nullptr, 2, 2, {a, b}};
  stack_info* stack = vorn_alloc_main_stack(4);
  *stack->sp++ = Val_int(5);
  value regs[VORN_GC_REGS_COUNT];
  for (int i = 0; i < VORN_GC_REGS_COUNT; i++) regs[i] = Val_int(10 + i);
  static intnat sum;
  sum = 0;
  vorn_do_local_roots([](void*, value v, volatile value*) { sum += Long_val(v); },
                      static_cast<scanning_action_flags>(0), nullptr, &block, stack, regs);
  EXPECT_EQ(sum, 1 + 2 + 3 + 4 + 5 + (10 + 17) * 8 / 2);
  vorn_free_stack(stack);
}

TEST(Stacks, ContextOfAnotherDomainIsFreedWithEverythingItHolds) {
  vorn_test::start_runtime();
  vorn_domain_state other{};
  other.id = 1;
  vorn_domain_context_init(&other);
  ASSERT_NE(other.memprof_current, nullptr);
  other.gc_regs_buckets = static_cast<value*>(std::calloc(1 + VORN_GC_REGS_COUNT, sizeof(value)));
  other.backtrace_buffer =
      static_cast<backtrace_slot*>(std::calloc(VORN_BACKTRACE_BUFFER_SIZE, sizeof(backtrace_slot)));
  vorn_domain_context_free(&other);  // the sanitizers check that nothing leaks
  EXPECT_EQ(other.current_stack, nullptr);
  EXPECT_EQ(other.memprof_current, nullptr);
  EXPECT_EQ(vorn_memprof_main_thread(&other), nullptr);
}

// Thread-sized stacks come from the stack memory: a released stack is taken
// up again by the next thread, a few stay resident for quick reuse, and the
// pages of the others go back to the system (in batches) while their
// addresses are kept for reuse, so that churn neither grows the process nor
// keeps memory.
TEST(Stacks, ReleasedThreadStacksAreReusedAndTheirPagesGiveBack) {
  vorn_test::start_runtime();
  constexpr uintnat kWords = 16384;
  // More than the stacks kept resident and one batch given back.
  constexpr int kStacks = 200;
  std::vector<stack_info*> stacks;
  std::set<value*> bases;
  for (int i = 0; i < kStacks; i++) {
    stack_info* s = vorn_alloc_main_stack(kWords);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->top - s->base, static_cast<ptrdiff_t>(kWords));
    // Every slot is usable.
    s->base[0] = Val_int(i);
    s->base[kWords - 1] = Val_int(i);
    stacks.push_back(s);
    bases.insert(s->base);
  }
  EXPECT_EQ(bases.size(), static_cast<size_t>(kStacks));
  // Released in order: the first ones stay resident, the next batch is
  // given back.
  std::vector<value*> released;
  for (stack_info* s : stacks) {
    released.push_back(s->base);
    vorn_free_stack(s);
  }
  auto page_of = [](value* p) {
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{4095});
  };
  EXPECT_TRUE(vorn_test::page_resident(released.front()));
  EXPECT_FALSE(vorn_test::page_resident(released[kStacks / 2]));
  // Taken again, the same pages come back (a stack's start within its first
  // page may differ): no new memory.
  std::vector<stack_info*> again;
  for (int i = 0; i < kStacks; i++) {
    stack_info* s = vorn_alloc_main_stack(kWords);
    ASSERT_NE(s, nullptr);
    again.push_back(s);
  }
  std::set<void*> pages_before, pages_after;
  for (value* b : released) pages_before.insert(page_of(b));
  for (stack_info* s : again) pages_after.insert(page_of(s->base));
  EXPECT_EQ(pages_before, pages_after);
  for (stack_info* s : again) vorn_free_stack(s);
}

// Stacks released short of a batch, the warm ones among them, stay resident
// only until the next collection, which gives their pages back; they are
// taken up again afterwards all the same.
TEST(Stacks, ACollectionGivesBackTheReleasedStacksPages) {
  vorn_test::start_runtime();
  constexpr uintnat kWords = 16384;
  // The warm stacks and a few pending ones: no batch is given back.
  constexpr int kStacks = 40;
  std::vector<stack_info*> stacks;
  for (int i = 0; i < kStacks; i++) {
    stack_info* s = vorn_alloc_main_stack(kWords);
    ASSERT_NE(s, nullptr);
    s->base[0] = Val_int(i);
    stacks.push_back(s);
  }
  std::set<void*> pages;
  for (stack_info* s : stacks) {
    pages.insert(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(s->base) & ~uintptr_t{4095}));
    vorn_free_stack(s);
  }
  for (void* p : pages) EXPECT_TRUE(vorn_test::page_resident(p));
  vorn_gc_collect();
  for (void* p : pages) EXPECT_FALSE(vorn_test::page_resident(p));
  std::set<void*> again;
  stacks.clear();
  for (int i = 0; i < kStacks; i++) {
    stack_info* s = vorn_alloc_main_stack(kWords);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->base[0], 0) << "a page given back reads as zero";
    again.insert(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(s->base) & ~uintptr_t{4095}));
    stacks.push_back(s);
  }
  EXPECT_EQ(again, pages);
  for (stack_info* s : stacks) vorn_free_stack(s);
}

}  // namespace
