// What the library leaves in the C allocator when threads come and go: the
// contention figures of ended threads, kept until thousands more have ended,
// must not stay in the arenas of the threads that made them, where each one
// pins the memory around it through malloc_trim.  A fixture of waves of
// short threads, made by several threads at once so that they spread over
// many arenas, judged by the C allocator's own figures after malloc_trim.
#include <malloc.h>

#include <atomic>
#include <cstring>

#include "support/support.hpp"
#include "support/threads_support.hpp"
#include "threads.h"
#include "vorn/host.hpp"
#include "vorn/thread_events.h"

namespace {

constexpr int kCreators = 6;

struct c_heap {
  size_t in_use;
  size_t free_pool;
};

c_heap c_heap_after_trim() {
  (void)malloc_trim(0);
  struct mallinfo2 mi = mallinfo2();
  return c_heap{mi.uordblks, mi.fordblks};
}

// Each of kCreators threads creates and joins `each` threads, which raise and
// catch on the way; all of them have ended and been collected on return.
// Returns how many ended.
int wave(int each) {
  std::atomic<int> ended{0};
  vorn::Frame<kCreators> creators;
  for (int i = 0; i < kCreators; i++) {
    creators[i] = vorn_test::spawn([each, &ended] {
      for (int k = 0; k < each; k++) {
        vorn::Frame<1> child;
        child[0] = vorn_test::spawn([&ended] {
          try {
            vorn_failwith("wave");
          } catch (const vorn_exception&) {
          }
          ended.fetch_add(1);
        });
        vorn_thread_join(child[0]);
      }
    });
  }
  for (int i = 0; i < kCreators; i++) vorn_thread_join(creators[i]);
  vorn_gc_collect();
  return ended.load();
}

TEST(CHeap, EndedThreadsFiguresDoNotStayInTheCAllocator) {
  vorn_test::start_runtime();
  vorn_thread_initialize(Val_unit);
  ASSERT_EQ(vorn_thread_contention_enable(0), 1);
  // Warm: every creator's arena, the tables and the status events have been
  // made once.
  ASSERT_EQ(wave(50), kCreators * 50);
  const c_heap warm = c_heap_after_trim();
  constexpr int kEach = 500;
  ASSERT_EQ(wave(kEach), kCreators * kEach);
  const c_heap after = c_heap_after_trim();
  // All 3000 ended threads keep their figures (the limit is 4096).
  vorn_domain_contention domain{};
  ASSERT_GE(vorn_thread_contention_read(0, &domain, nullptr, 0), kCreators * kEach);
  // Blocks of the C allocator are some 150 bytes a kept thread when the
  // figures live there; a few hundred bytes for the whole wave otherwise.
  const long long in_use_growth = static_cast<long long>(after.in_use) - static_cast<long long>(warm.in_use);
  EXPECT_LT(in_use_growth, 32 * 1024) << "the C heap holds " << in_use_growth << " bytes more after "
                                      << kCreators * kEach << " threads ended";
  // The arenas' free memory, which the survivors pinned, does not grow by
  // more than a fifth.
  EXPECT_LT(after.free_pool, warm.free_pool + warm.free_pool / 5 + 256 * 1024)
      << "free pool " << warm.free_pool << " -> " << after.free_pool;
  EXPECT_EQ(vorn_thread_contention_disable(0), 1);
  vorn_thread_cleanup(Val_unit);
}

}  // namespace

namespace {

// The kept memory itself: a freed block is the next one handed out for its
// size, zeroed again, so that what it keeps is the most blocks of each size
// live at once; a large block is a mapping of its own and goes back whole.
TEST(KeptMemory, AFreedBlockIsHandedOutAgainZeroed) {
  vorn_test::start_runtime();
  for (size_t size : {size_t{1}, size_t{120}, size_t{7680}, size_t{100000}}) {
    auto* first = static_cast<unsigned char*>(vorn_stat_calloc_kept_noexc(size));
    ASSERT_NE(first, nullptr) << size;
    std::memset(first, 0xA5, size);
    vorn_stat_free_kept(first, size);
    auto* again = static_cast<unsigned char*>(vorn_stat_calloc_kept_noexc(size));
    ASSERT_NE(again, nullptr) << size;
    if (size <= 65536) {
      EXPECT_EQ(again, first) << size;
    }
    size_t nonzero = 0;
    for (size_t i = 0; i < size; i++) nonzero += again[i] != 0;
    EXPECT_EQ(nonzero, 0u) << size;
    vorn_stat_free_kept(again, size);
  }
}

}  // namespace
