// Memory for the stacks of threads: the slots of host stacks and signal
// stacks, carved from large anonymous mappings, one run of them per size.
//
// Why not the C allocator.  A thread library allocates one host stack and one
// signal stack per thread, tens of kilobytes each, and frees them when the
// thread ends.  From malloc, a signal stack comes out of the allocating
// thread's arena, so thousands of threads spread chunk headers over arenas
// and pages that nothing else uses; and a freed host stack's touched pages
// stay resident in the heap.  Why not a mapping per stack either: the stacks
// would lie between the threads' own 8 MiB C stacks, each in a page-table
// page of its own, and a collection that reads every parked thread's stack
// would walk a new page table for each.
//
// So each size has chunks of kChunkBytes, reserved without backing, from
// which stacks are cut one after another.  A released stack goes to the
// size's warm list while that holds fewer than kWarm (the next thread to
// start reuses it without a system call or a page fault).  Beyond that it
// waits in the pending list, still resident and reusable, until kPending
// have gathered; then their pages are given back to the system together
// (MADV_DONTNEED over each run of adjacent stacks: every such call costs a
// TLB shoot-down on every CPU the process runs on, which one call a stack
// made the end of ten thousand threads spend most of its time in), and the
// addresses go to the cold list, reused before any new address.  Chunks are
// never unmapped: they are address space, not memory.
//
// Everything here is guarded by `memory_mutex`, which a fork takes across
// (vorn_stack_memory_fork_prepare).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "internal.h"

namespace {

constexpr size_t kChunkBytes = size_t{16} << 20;
constexpr size_t kWarm = 32;
constexpr size_t kPending = 128;
constexpr int kSizes = 4;

// A stack of addresses kept in a mapping of its own, which grows by
// doubling: not in the C heap, where a list that lives for the whole process
// and was allocated last would keep the heap from shrinking below it.
struct address_stack {
  void** items = nullptr;
  size_t count = 0;
  size_t capacity = 0;

  bool push(void* p) {
    if (count == capacity) {
      size_t grown = capacity == 0 ? 512 : capacity * 2;
      void* m = items == nullptr
                    ? mmap(nullptr, grown * sizeof(void*), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                    : mremap(items, capacity * sizeof(void*), grown * sizeof(void*), MREMAP_MAYMOVE);
      if (m == MAP_FAILED) return false;
      items = static_cast<void**>(m);
      capacity = grown;
    }
    items[count++] = p;
    return true;
  }
  void* pop() { return count == 0 ? nullptr : items[--count]; }
};

struct size_class {
  size_t bytes = 0;          // 0 for an unused entry
  char* next = nullptr;      // first uncut byte of the current chunk
  char* end = nullptr;       // end of the current chunk
  void* warm[kWarm];         // released, pages resident, kept so
  size_t warm_count = 0;     // entries of `warm` in use
  void* pending[kPending];   // released, pages resident until given back together
  size_t pending_count = 0;  // entries of `pending` in use
  address_stack cold;        // released, pages given back
};

pthread_mutex_t memory_mutex = PTHREAD_MUTEX_INITIALIZER;
size_class classes[kSizes];  // under memory_mutex

// Gives back the pages of every pending stack of `c`, one call for each run
// of adjacent stacks, and moves the addresses to the cold list.
void give_back_pending(size_class& c) {
  std::sort(c.pending, c.pending + c.pending_count);
  size_t i = 0;
  while (i < c.pending_count) {
    auto* run = static_cast<char*>(c.pending[i]);
    size_t j = i + 1;
    while (j < c.pending_count && c.pending[j] == run + (j - i) * c.bytes) j++;
    madvise(run, (j - i) * c.bytes, MADV_DONTNEED);
    i = j;
  }
  // With no room to remember an address, only address space is lost.
  for (size_t k = 0; k < c.pending_count; k++) (void)c.cold.push(c.pending[k]);
  c.pending_count = 0;
}

void* cut(size_class& c) {
  if (c.next == nullptr || static_cast<size_t>(c.end - c.next) < c.bytes) {
    size_t chunk = c.bytes > kChunkBytes ? c.bytes : kChunkBytes / c.bytes * c.bytes;
    auto* p = static_cast<char*>(vorn::map_anonymous(chunk));
    if (p == nullptr) return nullptr;
    c.next = p;
    c.end = p + chunk;
  }
  void* p = c.next;
  c.next += c.bytes;
  return p;
}

}  // namespace

extern "C" {

void* vorn_stack_memory_take(size_t bytes) {
  bytes = vorn::round_to_pages(bytes);
  vorn::mutex_guard g(&memory_mutex);
  size_class* c = vorn::size_class_for(classes, bytes);
  // More sizes than the table holds (not one a runtime makes): a mapping
  // of its own, unmapped when given back.
  if (c == nullptr) return vorn::map_anonymous(bytes);
  if (c->warm_count > 0) return c->warm[--c->warm_count];
  if (c->pending_count > 0) return c->pending[--c->pending_count];
  if (void* p = c->cold.pop()) return p;
  return cut(*c);
}

void vorn_stack_memory_give_back(void* p, size_t bytes) {
  if (p == nullptr) return;
  bytes = vorn::round_to_pages(bytes);
  vorn::mutex_guard g(&memory_mutex);
  size_class* c = vorn::size_class_for(classes, bytes);
  if (c == nullptr) {
    munmap(p, bytes);
    return;
  }
  if (c->warm_count < kWarm) {
    c->warm[c->warm_count++] = p;
    return;
  }
  c->pending[c->pending_count++] = p;
  if (c->pending_count == kPending) give_back_pending(*c);
}

void vorn_stack_memory_fork_prepare(void) { pthread_mutex_lock(&memory_mutex); }

void vorn_stack_memory_fork_parent(void) { pthread_mutex_unlock(&memory_mutex); }

// The chunks and lists are the child's as well; only the mutex is remade.
void vorn_stack_memory_fork_child(void) { vorn_mutex_reinit_in_child(&memory_mutex); }

}  // extern "C"

namespace vorn {

void* map_anonymous(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

size_t round_to_pages(size_t bytes) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace vorn
