// Allocation, strings, memory outside the heap, fault switches and the
// profiler's allocation counts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "vorn/host.hpp"

namespace {

// Checks what the allocators hand back by reading the results directly, and how they fail by
// arming a switch and calling the matching allocator through call_succeeds. The fault test turns
// those booleans into a pattern string, so both the position and the number of failures are
// checked. The profiler test moves the current record on vorn_state and compares counts before and
// after. Each test starts the runtime before it makes any other runtime call.
TEST(Heap, FreshBlocksHoldUnitOrZeroes) {
  vorn_test::start_runtime();
  value block = vorn_alloc(5, 3);
  EXPECT_EQ(Wosize_val(block), 5u);
  EXPECT_EQ(Tag_val(block), 3u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(Field(block, i), Val_unit);
  // Under Abstract_tag the fields start as zero words, not as Val_unit like those of the tag 3
  // block above.
  value raw = vorn_alloc(4, Abstract_tag);
  for (int i = 0; i < 4; i++) EXPECT_EQ(Field(raw, i), 0);
  value triple = vorn_alloc_3(7, Val_int(1), Val_int(2), Val_int(3));
  EXPECT_EQ(Tag_val(triple), 7u);
  EXPECT_EQ(Field(triple, 2), Val_int(3));
}

TEST(Heap, StringsKeepTheirLengthAndAreNulTerminated) {
  vorn_test::start_runtime();
  // With 8-byte words, lengths 0 to 19 cover the empty string and both sides of the boundaries at
  // 8 and 16.
  for (size_t len = 0; len < 20; len++) {
    std::string text(len, 'x');
    value s = vorn_copy_string(text.c_str());
    // The frame slot keeps the string reachable during the collection, so the checks read f[0] and
    // not s.
    vorn::Frame<1> f;
    f[0] = s;
    vorn_gc_collect();
    EXPECT_EQ(vorn_string_length(f[0]), len);
    EXPECT_EQ(std::strlen(String_val(f[0])), len);
    EXPECT_EQ(std::string(String_val(f[0])), text);
  }
}

TEST(Heap, StatAllocation) {
  vorn_test::start_runtime();
  void* p = vorn_stat_alloc(100);
  std::memset(p, 1, 100);
  vorn_stat_free(p);
  auto* zeroes = static_cast<unsigned char*>(vorn_stat_calloc_noexc(10, 10));
  for (int i = 0; i < 100; i++) EXPECT_EQ(zeroes[i], 0);
  vorn_stat_free(zeroes);
  vorn_stat_free(nullptr);
}

// Memory freed in the middle of the C heap (as the records of thousands of
// ended threads are) goes back to the system at the next collection, not
// only what lies at the heap's top.  The sanitizers' allocators keep their
// own pools, so only the plain build can see it.
TEST(Heap, MemoryFreedAllOverTheCHeapGoesBackAtTheNextCollection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators do not use the C heap";
#endif
  vorn_test::start_runtime();
  constexpr int kBlocks = 8192;
  std::vector<void*> blocks;
  blocks.reserve(kBlocks);  // not between the blocks
  for (int i = 0; i < kBlocks; i++) {
    void* p = vorn_stat_alloc(512);
    // Writing to the blocks makes their pages resident, which the check before the collection
    // relies on.
    std::memset(p, 1, 512);
    blocks.push_back(p);
  }
  // The last block stays: the heap cannot shrink from its top.
  for (int i = 0; i < kBlocks - 1; i++) vorn_stat_free(blocks[i]);
  void* middle = blocks[kBlocks / 2];
  // The freed block serves only as an address here. Its page must still be resident now, or its
  // absence afterwards would say nothing about the collection.
  ASSERT_TRUE(vorn_test::page_resident(middle));
  vorn_gc_collect();
  EXPECT_FALSE(vorn_test::page_resident(middle));
  vorn_stat_free(blocks.back());
}

// Calls the allocator behind a switch once; true when it succeeded.
bool call_succeeds(vorn_fault fault) {
  switch (fault) {
    case VORN_FAULT_STAT_ALLOC:
      try {
        vorn_stat_free(vorn_stat_alloc(8));
        return true;
      } catch (const vorn_exception& e) {
        EXPECT_EQ(e.exn(), vorn_exn_out_of_memory());
        return false;
      }
    case VORN_FAULT_STAT_ALLOC_NOEXC: {
      void* p = vorn_stat_alloc_noexc(8);
      vorn_stat_free(p);
      return p != nullptr;
    }
    case VORN_FAULT_STAT_CALLOC_NOEXC: {
      void* p = vorn_stat_calloc_noexc(1, 8);
      vorn_stat_free(p);
      return p != nullptr;
    }
    case VORN_FAULT_MAIN_STACK: {
      stack_info* s = vorn_alloc_main_stack(16);
      vorn_free_stack(s);
      return s != nullptr;
    }
    case VORN_FAULT_MEMPROF_THREAD: {
      memprof_thread_t t = vorn_memprof_new_thread(vorn_state);
      vorn_memprof_delete_thread(t);
      return t != nullptr;
    }
    case VORN_FAULT_COUNT:
      break;
  }
  return false;
}

TEST(FaultSwitches, ExactlyTheArmedCallsFail) {
  vorn_test::start_runtime();
  for (int k = 0; k < VORN_FAULT_COUNT; k++) {
    auto fault = static_cast<vorn_fault>(k);
    // Lets two calls through, then fails three: of seven calls, 1 and 2 give 'o', 3 to 5 give 'x',
    // and 6 and 7 give 'o' again.
    vorn_fault_inject(fault, 2, 3);
    std::string pattern;
    for (int i = 0; i < 7; i++) pattern += call_succeeds(fault) ? 'o' : 'x';
    EXPECT_EQ(pattern, "ooxxxoo") << "switch " << k;
    // Hits count only the failed calls, hence 3 and not 7.
    EXPECT_EQ(vorn_fault_hits(fault), 3u) << "switch " << k;
  }
  // Armed to fail from the very first call, so the success below shows that clearing disarmed it.
  vorn_fault_inject(VORN_FAULT_STAT_ALLOC_NOEXC, 0, 5);
  vorn_fault_clear();
  EXPECT_TRUE(call_succeeds(VORN_FAULT_STAT_ALLOC_NOEXC));
  EXPECT_TRUE(call_succeeds(VORN_FAULT_STAT_ALLOC)) << "switches are independent";
}

TEST(Memprof, AllocationsCountIntoTheCurrentRecord) {
  vorn_test::start_runtime();
  memprof_thread_t main = vorn_memprof_main_thread(vorn_state);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(vorn_state->memprof_current, main);
  memprof_thread_t other = vorn_memprof_new_thread(vorn_state);
  ASSERT_NE(other, nullptr);
  // The main record may already hold counts, so later checks are relative to this value.
  uintnat main_before = vorn_memprof_allocations(main);

  vorn_memprof_enter_thread(other);
  for (int i = 0; i < 10; i++) vorn_alloc(1, 0);
  EXPECT_EQ(vorn_memprof_allocations(other), 10u);
  EXPECT_EQ(vorn_memprof_allocations(main), main_before);

  vorn_memprof_enter_thread(main);
  vorn_alloc(1, 0);
  EXPECT_EQ(vorn_memprof_allocations(main), main_before + 1);
  EXPECT_EQ(vorn_memprof_allocations(other), 10u);

  // The record must be current when deleted, to show that deletion clears memprof_current.
  vorn_memprof_enter_thread(other);
  vorn_memprof_delete_thread(other);
  EXPECT_EQ(vorn_state->memprof_current, nullptr) << "deleting the current record clears it";
  // Allocation must also work with no current record.
  vorn_alloc(1, 0);
  vorn_memprof_delete_thread(nullptr);
}

}  // namespace
