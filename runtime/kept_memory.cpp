// Kept memory: blocks of bookkeeping that outlive the thread that makes them,
// cut from mappings of their own rather than from the C allocator.
//
// Why not the C allocator.  Its first call in a thread ties the thread to an
// arena, and every block the thread allocates comes from there.  A thread
// library's threads are many and short: a block that one of them allocates
// and that lives on after it (the contention figures of an ended thread, kept
// until thousands more have ended) stays in that arena, between blocks freed
// long ago.  Thousands of such blocks, spread over every arena the process
// ever made, keep each arena from folding its free memory back into its top:
// the arenas grow, their free pool with them, and the pages around every
// survivor stay resident through malloc_trim, which gives back neither the
// top of a thread's arena nor a page that a live block shares.
//
// So each size (rounded to 16 bytes) has chunks of kChunkBytes, mapped
// without backing, from which blocks are cut one after another; a freed block
// goes to its size's free list and is handed out again, zeroed, before any
// new one is cut.  The memory kept is thus that of the most blocks of each
// size live at once, in pages that nothing else shares.  A block larger than
// kChunkBytes / 4 is a mapping of its own, unmapped when freed.  Chunks are
// never unmapped.
//
// Everything here is guarded by `kept_mutex`, which a fork takes across
// (vorn_kept_memory_fork_prepare).
#include <sys/mman.h>

#include <cstring>

#include "internal.h"

namespace {

constexpr size_t kChunkBytes = size_t{256} << 10;
constexpr size_t kLargestCut = kChunkBytes / 4;
constexpr size_t kGrain = 16;
constexpr int kSizes = 16;

struct free_block {
  free_block* next;
};

struct size_class {
  size_t bytes = 0;            // 0 for an unused entry
  char* next = nullptr;        // first uncut byte of the current chunk
  char* end = nullptr;         // end of the current chunk
  free_block* free = nullptr;  // freed blocks, most recent first
};

pthread_mutex_t kept_mutex = PTHREAD_MUTEX_INITIALIZER;
size_class classes[kSizes];  // under kept_mutex

size_t rounded(size_t bytes) { return bytes == 0 ? kGrain : (bytes + kGrain - 1) / kGrain * kGrain; }

// A block too large to cut from a chunk, or of more sizes than the table
// holds (not a number the runtime's users make): a mapping of its own.
void* map_alone(size_t bytes) { return vorn::map_anonymous(vorn::round_to_pages(bytes)); }
void unmap_alone(void* p, size_t bytes) { munmap(p, vorn::round_to_pages(bytes)); }

// Under kept_mutex.  A block of `c`, zeroed; null without memory.
void* take(size_class& c) {
  if (free_block* b = c.free) {
    c.free = b->next;
    std::memset(b, 0, c.bytes);
    return b;
  }
  if (c.next == nullptr || static_cast<size_t>(c.end - c.next) < c.bytes) {
    auto* chunk = static_cast<char*>(vorn::map_anonymous(kChunkBytes));
    if (chunk == nullptr) return nullptr;
    c.next = chunk;
    c.end = chunk + kChunkBytes / c.bytes * c.bytes;
  }
  void* p = c.next;
  c.next += c.bytes;
  return p;  // never used: zero as mapped
}

}  // namespace

extern "C" {

void* vorn_stat_calloc_kept_noexc(size_t size) {
  if (vorn_fault_should_fail(VORN_FAULT_STAT_CALLOC_NOEXC)) return nullptr;
  size_t bytes = rounded(size);
  if (bytes > kLargestCut) return map_alone(bytes);
  vorn::mutex_guard g(&kept_mutex);
  size_class* c = vorn::size_class_for(classes, bytes);
  if (c == nullptr) return map_alone(bytes);
  return take(*c);
}

void vorn_stat_free_kept(void* p, size_t size) {
  if (p == nullptr) return;
  size_t bytes = rounded(size);
  if (bytes > kLargestCut) {
    unmap_alone(p, bytes);
    return;
  }
  vorn::mutex_guard g(&kept_mutex);
  size_class* c = vorn::size_class_for(classes, bytes);
  if (c == nullptr) {
    unmap_alone(p, bytes);
    return;
  }
  auto* b = static_cast<free_block*>(p);
  b->next = c->free;
  c->free = b;
}

void vorn_kept_memory_fork_prepare(void) { pthread_mutex_lock(&kept_mutex); }

void vorn_kept_memory_fork_parent(void) { pthread_mutex_unlock(&kept_mutex); }

// The chunks and lists are the child's as well; only the mutex is remade.
void vorn_kept_memory_fork_child(void) { vorn_mutex_reinit_in_child(&kept_mutex); }

}  // extern "C"
