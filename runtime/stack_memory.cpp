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
// made the end of ten thousand threads spend most of its time in), and they
// become cold: a bit each in their chunk's record, reused lowest address
// first before any stack is cut anew.  A bit, not an address in a list: ten
// thousand ended threads' addresses would keep 80 KiB a size resident.  The
// system calls are made with `memory_mutex` let go, so that the threads that
// end meanwhile do not queue behind them.  A collection ends by giving back
// the pages of every released stack, warm ones too (vorn_stack_memory_trim):
// the stacks of threads that ended in a burst would otherwise stay resident
// for as long as no other thread ends.  Chunks are never unmapped: they are
// address space, not memory.
//
// Everything here is guarded by `memory_mutex`, which a fork takes across
// (vorn_stack_memory_fork_prepare).  Stacks being given back at the fork are
// in no list; the child loses their addresses, not memory.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal.h"

namespace {

constexpr size_t kChunkBytes = size_t{16} << 20;
constexpr size_t kWarm = 32;
constexpr size_t kPending = 128;
constexpr int kSizes = 4;
// Stacks a chunk holds at most: one bit each in its record.  Smaller stacks
// come in smaller chunks.
constexpr size_t kChunkSlots = 1024;
constexpr size_t kBitsPerWord = 64;

// One chunk of a size: where it starts, and which of its stacks are cold.
struct chunk {
  char* base;
  size_t cold_count;  // bits set in `cold`
  uint64_t cold[kChunkSlots / kBitsPerWord];
};

// The chunks of a size, sorted by base, in a mapping of their own that grows
// by doubling: not in the C heap, where a table that lives for the whole
// process and was allocated last would keep the heap from shrinking below it.
struct chunk_table {
  chunk* items = nullptr;
  size_t count = 0;
  size_t capacity = 0;

  // Room for one more; false without memory.
  bool reserve_one() {
    if (count < capacity) return true;
    size_t grown = capacity == 0 ? 16 : capacity * 2;
    void* m = items == nullptr
                  ? mmap(nullptr, grown * sizeof(chunk), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                  : mremap(items, capacity * sizeof(chunk), grown * sizeof(chunk), MREMAP_MAYMOVE);
    if (m == MAP_FAILED) return false;
    items = static_cast<chunk*>(m);
    capacity = grown;
    return true;
  }

  // The index of the first chunk that starts above `p`.
  size_t index_after(const void* p) const {
    const chunk* after = std::upper_bound(items, items + count, static_cast<const char*>(p),
                                          [](const char* q, const chunk& c) { return q < c.base; });
    return static_cast<size_t>(after - items);
  }
};

struct size_class {
  size_t bytes = 0;          // 0 for an unused entry
  size_t slots = 0;          // stacks in one chunk
  char* next = nullptr;      // first uncut byte of the current chunk
  char* end = nullptr;       // end of the current chunk
  void* warm[kWarm];         // released, pages resident, kept so
  size_t warm_count = 0;     // entries of `warm` in use
  void* pending[kPending];   // released, pages resident until given back together
  size_t pending_count = 0;  // entries of `pending` in use
  chunk_table chunks;        // every chunk cut from, with the cold stacks
  size_t cold_total = 0;     // cold stacks over all chunks
  size_t cold_from = 0;      // no chunk below this index has a cold stack
};

pthread_mutex_t memory_mutex = PTHREAD_MUTEX_INITIALIZER;
size_class classes[kSizes];  // under memory_mutex

// Released stacks on their way back to the system, out of every list.
struct giving_back {
  void* stacks[kWarm + kPending];
  size_t count = 0;
};

// Under memory_mutex: moves the pending stacks of `c`, and with `warm` the
// warm ones too, to `out`.
void take_released(size_class& c, bool warm, giving_back& out) {
  std::memcpy(out.stacks, c.pending, c.pending_count * sizeof(void*));
  out.count = c.pending_count;
  c.pending_count = 0;
  if (warm) {
    std::memcpy(out.stacks + out.count, c.warm, c.warm_count * sizeof(void*));
    out.count += c.warm_count;
    c.warm_count = 0;
  }
}

// Without memory_mutex: gives back the pages of `out`, one call for each run
// of adjacent stacks of `bytes`.
void give_back_pages(giving_back& out, size_t bytes) {
  std::sort(out.stacks, out.stacks + out.count);
  size_t i = 0;
  while (i < out.count) {
    auto* run = static_cast<char*>(out.stacks[i]);
    size_t j = i + 1;
    while (j < out.count && out.stacks[j] == run + (j - i) * bytes) j++;
    madvise(run, (j - i) * bytes, MADV_DONTNEED);
    i = j;
  }
}

// Under memory_mutex: `out`, whose pages went back, becomes cold.
void make_cold(size_class& c, const giving_back& out) {
  for (size_t k = 0; k < out.count; k++) {
    size_t i = c.chunks.index_after(out.stacks[k]) - 1;
    chunk& ch = c.chunks.items[i];
    size_t slot = static_cast<size_t>(static_cast<char*>(out.stacks[k]) - ch.base) / c.bytes;
    ch.cold[slot / kBitsPerWord] |= uint64_t{1} << (slot % kBitsPerWord);
    ch.cold_count++;
    c.cold_total++;
    c.cold_from = std::min(c.cold_from, i);
  }
}

// Under memory_mutex: the lowest cold stack of `c`, no longer cold, or null.
void* take_cold(size_class& c) {
  if (c.cold_total == 0) return nullptr;
  while (c.chunks.items[c.cold_from].cold_count == 0) c.cold_from++;
  chunk& ch = c.chunks.items[c.cold_from];
  size_t w = 0;
  while (ch.cold[w] == 0) w++;
  auto bit = static_cast<size_t>(__builtin_ctzll(ch.cold[w]));
  ch.cold[w] &= ~(uint64_t{1} << bit);
  ch.cold_count--;
  c.cold_total--;
  return ch.base + (w * kBitsPerWord + bit) * c.bytes;
}

// Under memory_mutex: a new stack of `c`, cut from its current chunk or from
// a new one; null without memory.
void* cut(size_class& c) {
  if (c.next == nullptr || static_cast<size_t>(c.end - c.next) < c.bytes) {
    if (c.slots == 0) c.slots = std::clamp<size_t>(kChunkBytes / c.bytes, 1, kChunkSlots);
    if (!c.chunks.reserve_one()) return nullptr;
    size_t bytes = c.slots * c.bytes;
    auto* p = static_cast<char*>(vorn::map_anonymous(bytes));
    if (p == nullptr) return nullptr;
    // Inserted in order; no chunk below `cold_from` has a cold stack still.
    size_t at = c.chunks.index_after(p);
    std::memmove(c.chunks.items + at + 1, c.chunks.items + at, (c.chunks.count - at) * sizeof(chunk));
    c.chunks.items[at] = chunk{p, 0, {}};
    c.chunks.count++;
    c.next = p;
    c.end = p + bytes;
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
  if (void* p = take_cold(*c)) return p;
  return cut(*c);
}

void vorn_stack_memory_give_back(void* p, size_t bytes) {
  if (p == nullptr) return;
  bytes = vorn::round_to_pages(bytes);
  size_class* c;
  giving_back out;
  {
    vorn::mutex_guard g(&memory_mutex);
    c = vorn::size_class_for(classes, bytes);
    if (c == nullptr) {
      munmap(p, bytes);
      return;
    }
    if (c->warm_count < kWarm) {
      c->warm[c->warm_count++] = p;
      return;
    }
    c->pending[c->pending_count++] = p;
    if (c->pending_count < kPending) return;
    take_released(*c, false, out);
  }
  give_back_pages(out, bytes);
  vorn::mutex_guard g(&memory_mutex);
  make_cold(*c, out);
}

void vorn_stack_memory_trim(void) {
  for (size_class& c : classes) {
    giving_back out;
    size_t bytes;
    {
      vorn::mutex_guard g(&memory_mutex);
      bytes = c.bytes;
      if (bytes == 0) return;
      take_released(c, true, out);
    }
    if (out.count == 0) continue;
    give_back_pages(out, bytes);
    vorn::mutex_guard g(&memory_mutex);
    make_cold(c, out);
  }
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
