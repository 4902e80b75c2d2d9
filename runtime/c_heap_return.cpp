// Giving the C heap's free pages back to the system.
//
// The C allocator returns memory to the system only from the top of a heap.
// When thousands of threads end, their records and status events (and the C
// library's own per-thread blocks) are freed all over the heap, between blocks
// that live on, and their pages would stay resident for the rest of the
// process.  So the runtime counts the bytes vorn_stat_free releases, and once
// kReturnBytes have been released since the last time, the next collection
// ends by handing every free page of every arena back (malloc_trim).  That
// runs after the world has restarted, in the thread that collected, so no
// other domain waits for it; and a program that frees little never pays it.
#include <malloc.h>

#include <atomic>
#include <cstdlib>

#include "internal.h"

namespace {

// About two thousand threads' worth of records and events.
constexpr size_t kReturnBytes = size_t{1} << 20;

// Relaxed: a threshold, not an account.  A release counted late only moves
// the return to a later collection.
std::atomic<size_t> released_since_return{0};

}  // namespace

extern "C" {

void vorn_stat_free(void* p) {
  if (p == nullptr) return;
  released_since_return.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

void vorn_c_heap_return_if_due(void) {
  if (released_since_return.load(std::memory_order_relaxed) < kReturnBytes) return;
  released_since_return.store(0, std::memory_order_relaxed);
  (void)malloc_trim(0);
}

}  // extern "C"
