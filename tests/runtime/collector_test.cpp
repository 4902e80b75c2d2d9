// The moving collector: every kind of root keeps its value alive and is
// updated to the value's new address; what nobody reports dies loudly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.hpp"
#include "vorn/host.hpp"

namespace {

// A list [0; 1; ...; n-1] of tag-0 cells (head, tail) ending in a string.
value make_list(int n) {
  // The frame slot is the only reference to the unfinished list. Each allocation may collect and
  // move the cells, and the slot is what gets updated, so no raw copy is kept between rounds.
  vorn::Frame<1> f;
  f[0] = vorn_copy_string("end of list");
  // Built from the tail: for n = 3 the cells 2, 1, 0 are consed in that order, so 0 ends up at the
  // head. The unit in the third field makes each cell the size 3 that list_intact checks for.
  for (int i = n - 1; i >= 0; i--) f[0] = vorn_alloc_3(0, Val_int(i), f[0], Val_unit);
  return f[0];
}

// Never allocates, so the raw `v` stays valid for the whole walk. The tests run from Is_block to
// tag to size before a field is read. A list of the wrong length fails too: asked for 50 cells of
// a list of 51, the walk ends on a tag-0 cell where the string should be.
bool list_intact(value v, int n) {
  for (int i = 0; i < n; i++) {
    if (!Is_block(v) || Tag_val(v) != 0 || Wosize_val(v) != 3 || Field(v, 0) != Val_int(i)) return false;
    v = Field(v, 1);
  }
  return Is_block(v) && Tag_val(v) == String_tag && std::string(String_val(v)) == "end of list";
}

value hook_slot = Val_unit;
int hook_calls = 0;
vorn_domain_state* hook_domain = nullptr;

// Hands over both the value and the address of its slot, so that the action can write the block's
// new address back. The count and the domain are kept for the test to compare.
void report_hook_slot(scanning_action action, scanning_action_flags, void* data, vorn_domain_state* domain) {
  hook_calls++;
  hook_domain = domain;
  action(data, hook_slot, &hook_slot);
}

TEST(Collector, EveryKindOfRootSurvivesAndMoves) {
  vorn_test::start_runtime();
  vorn_scan_roots_hook.store(report_hook_slot);
  vorn::Frame<1> frame;
  value local = Val_unit;
  vorn::Roots roots(local);
  value global = Val_unit;
  vorn_register_global_root(&global);
  value* regs = vorn_gc_regs();

  struct root_kind {
    const char* name;
    value* slot;
  };
  const std::vector<root_kind> kinds = {
      {"stack frame", &frame[0]},
      {"local root", &local},
      {"register root", &regs[3]},
      {"global root", &global},
      {"last exception", &vorn_state->backtrace_last_exn},
      {"scan hook", &hook_slot},
  };
  // Each kind gets its own length, 50 to 55, so a slot updated with another root's list fails
  // list_intact. Slots already filled must also survive whatever collections the later lists
  // cause.
  for (size_t k = 0; k < kinds.size(); k++) *kinds[k].slot = make_list(50 + static_cast<int>(k));

  for (int round = 0; round < 5; round++) {
    // Old addresses, for comparison only: they go stale at the collection and must not be
    // dereferenced after it.
    std::vector<value> before;
    for (const root_kind& kind : kinds) before.push_back(*kind.slot);
    int calls = hook_calls;
    vorn_gc_collect();
    EXPECT_EQ(hook_calls, calls + 1) << "the hook runs once per running domain";
    EXPECT_EQ(hook_domain, vorn_state);
    for (size_t k = 0; k < kinds.size(); k++) {
      // An intact list alone would not show that the root was updated; the address has to differ
      // as well.
      EXPECT_NE(*kinds[k].slot, before[k]) << kinds[k].name << " was not moved";
      EXPECT_TRUE(list_intact(*kinds[k].slot, 50 + static_cast<int>(k))) << kinds[k].name;
    }
  }
  // `global` lives in this function's stack frame, so its address has to leave the registry before
  // the function returns.
  vorn_remove_global_root(&global);
}

TEST(Collector, AllocatingFunctionsRootTheirArgumentsUnderTorture) {
  vorn_runtime_config config{};
  config.gc_torture = 1;
  vorn_test::start_runtime(&config);
  vorn::Frame<1> f;
  f[0] = make_list(300);
  // 300 cells and one string make 301 allocations, and with a torture period of 1 each of them
  // collects.
  EXPECT_GE(vorn_gc_count(), 300u);
  EXPECT_TRUE(list_intact(f[0], 300));
  // The list is passed as a plain value and the allocation itself collects, so the callee has to
  // root its argument for the environment to hold the moved list.
  f[0] = vorn_alloc_closure(nullptr, f[0]);
  EXPECT_TRUE(list_intact(Env_val(f[0]), 300));
}

TEST(Collector, TortureCollectsAtEveryNthAllocation) {
  vorn_runtime_config config{};
  config.gc_torture = 5;
  vorn_test::start_runtime(&config);
  // The checks use the difference from this count, so collections during start-up do not matter.
  uintnat start = vorn_gc_count();
  for (int i = 1; i <= 23; i++) {
    vorn_alloc(2, 0);
    // Integer division gives the expected steps: 0 after allocation 4, 1 after allocation 5, 4
    // after allocation 23.
    EXPECT_EQ(vorn_gc_count() - start, static_cast<uintnat>(i / 5)) << "after allocation " << i;
  }
}

TEST(CollectorDeathTest, UnreportedValueFaultsAfterACollection) {
  // The threadsafe style runs the test again in a fresh process instead of only forking this one,
  // which matters with a runtime that has threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vorn_test::start_runtime();
  // `lost` is in no frame and no root, so the collection neither keeps the list nor updates the
  // variable. The volatile read stops the compiler from dropping the load that has to fault.
  EXPECT_DEATH(
      {
        value lost = make_list(3);
        vorn_gc_collect();
        volatile value head = Field(lost, 0);
        (void)head;
      },
      "");
}

TEST(CollectorDeathTest, RootIntoADeadSpaceIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vorn_test::start_runtime();
  // The order makes the root stale: the first collection runs before `stale` is registered and
  // leaves it with its old address, and the second finds that address through the registry.
  EXPECT_EXIT(
      {
        static value stale = make_list(3);
        vorn_gc_collect();
        vorn_register_global_root(&stale);
        vorn_gc_collect();
      },
      testing::ExitedWithCode(2), "Fatal error: collector: root points into a dead heap space");
}

int finalized = 0;
value last_finalized = Val_unit;
// Stores the address only to compare it later; the block is dying and must not be read through
// last_finalized.
void count_finalize(value v) {
  finalized++;
  last_finalized = v;
}
const custom_operations counted_ops = {"test.counted", count_finalize, nullptr, nullptr,
                                       nullptr,        nullptr,        nullptr, nullptr};

TEST(Collector, CustomBlocksAreFinalizedOnceWhenUnreachable) {
  vorn_test::start_runtime();
  vorn::Frame<2> f;
  f[0] = vorn_alloc_custom(&counted_ops, sizeof(int), 0, 1);
  *static_cast<int*>(Data_custom_val(f[0])) = 1234;
  // Reachable only through another block.
  f[1] = vorn_alloc_3(0, f[0], Val_unit, Val_unit);
  // Leaves field 0 of the block in f[1] as the only path to the custom block.
  f[0] = Val_unit;
  for (int i = 0; i < 3; i++) vorn_gc_collect();
  EXPECT_EQ(finalized, 0);
  EXPECT_EQ(*static_cast<int*>(Data_custom_val(Field(f[1], 0))), 1234);
  // Read after the three collections, so it is the current address. No allocation may come between
  // this line and the final collection, or the block could move again.
  value last_address = Field(f[1], 0);

  f[1] = Val_unit;
  uintnat total = vorn_gc_finalized_count();
  vorn_gc_collect();
  EXPECT_EQ(finalized, 1);
  EXPECT_EQ(last_finalized, last_address) << "the finalizer sees the block where it last lived";
  EXPECT_EQ(vorn_gc_finalized_count(), total + 1);
  // A finalizer that ran again for a block already gone would raise the count to 2.
  for (int i = 0; i < 3; i++) vorn_gc_collect();
  EXPECT_EQ(finalized, 1);
}

TEST(Collector, HostClosureReleasesItsFunctionWhenCollected) {
  vorn_test::start_runtime();
  auto token = std::make_shared<int>(7);
  {
    // The inner scope takes the frame, and with it the last root of the closure, away before the
    // second collection.
    vorn::Frame<1> f;
    f[0] = vorn::closure([token](value v) { return Val_int(Int_val(v) + *token); });
    // One owner is the local `token`, the other the copy captured in the function that the closure
    // owns; no temporary copy is left.
    EXPECT_EQ(token.use_count(), 2);
    vorn_gc_collect();
    EXPECT_EQ(vorn_callback(f[0], Val_int(1)), Val_int(8));
  }
  vorn_gc_collect();
  // The collection destroyed the host function and its captured copy, leaving only the local
  // owner.
  EXPECT_EQ(token.use_count(), 1);
}

// Conses a block of 4000 words onto the list in `kept`.
void push_big(vorn::GlobalRoot& kept) {
  // `big` may stay a plain local because the next call roots its arguments. kept.get() has to be
  // read after this allocation, since the allocation may move the list.
  value big = vorn_alloc(4000, 0);
  kept.set(vorn_alloc_3(0, kept.get(), big, Val_unit));
}

// Compares by identity with the runtime's own out-of-memory value. A different runtime exception
// gives false, and an exception of another C++ type passes through.
bool raises_out_of_memory(const std::function<void()>& f) {
  try {
    f();
  } catch (const vorn_exception& e) {
    return e.exn() == vorn_exn_out_of_memory();
  }
  return false;
}

TEST(Collector, HeapGrowsUpToItsMaximumThenRaisesOutOfMemory) {
  vorn_runtime_config config{};
  // With 8-byte words a big block takes about 32 KB, so the first 64 KiB space holds no more than
  // two of them, while 16 of them fit under the 1 MiB maximum.
  config.heap_size = 64 * 1024;
  config.max_heap_size = 1024 * 1024;
  vorn_test::start_runtime(&config);
  vorn::GlobalRoot kept;
  // Half a MiB of live data: more than the first space holds.
  for (int i = 0; i < 16; i++) push_big(kept);
  EXPECT_GT(vorn_gc_count(), 0u);
  EXPECT_TRUE(raises_out_of_memory([&] {
    for (;;) push_big(kept);
  }));
  // Twice the maximum in a single request: no collection or growth could make it fit.
  EXPECT_TRUE(raises_out_of_memory([] { vorn_alloc(2 * 1024 * 1024 / sizeof(value), 0); }));
  // Once the data is dropped the heap serves again.
  kept.set(Val_unit);
  EXPECT_NE(vorn_alloc(4000, 0), Val_unit);
}

// C++ code may catch the raise of a full heap outside any callback: the
// allocating functions that rooted their arguments must have taken them off,
// or the next collection would walk a dead frame.
TEST(Collector, AllocatingFunctionsThatRaiseTakeTheirRootsBack) {
  vorn_runtime_config config{};
  config.heap_size = 64 * 1024;
  config.max_heap_size = 1024 * 1024;
  vorn_test::start_runtime(&config);
  vorn::GlobalRoot kept;
  EXPECT_TRUE(raises_out_of_memory([&] {
    // Stops when a big block no longer fits, which can still leave a gap of up to some 4000 words.
    for (;;) push_big(kept);
  }));
  // Filled to the last two words, so that neither allocation below fits.
  EXPECT_TRUE(raises_out_of_memory([&] {
    for (;;) {
      // A header and one field, the smallest step for closing that gap. The cell is linked into
      // `kept` before the next allocation, so it stays live and the space is not won back.
      value cell = vorn_alloc(1, 0);
      Field(cell, 0) = kept.get();
      kept.set(cell);
    }
  }));
  // The head of the root chain before the failing calls. Each of them must leave the same pointer
  // behind, whether it raised or not.
  vorn__roots_block* chain = vorn_state->local_roots;
  EXPECT_TRUE(raises_out_of_memory([] { vorn_alloc_3(0, Val_int(1), Val_int(2), Val_int(3)); }));
  EXPECT_EQ(vorn_state->local_roots, chain);
  EXPECT_TRUE(raises_out_of_memory([] { vorn_alloc_closure(nullptr, Val_unit); }));
  EXPECT_EQ(vorn_state->local_roots, chain);
  kept.set(Val_unit);
  vorn_gc_collect();
  vorn::Frame<1> f;
  f[0] = vorn_alloc_3(0, Val_int(1), Val_int(2), Val_int(3));
  vorn_gc_collect();
  EXPECT_EQ(Field(f[0], 2), Val_int(3));
}

}  // namespace
