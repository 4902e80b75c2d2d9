// Allocation: the current space, per-domain allocation buffers, memory outside
// the heap and the fault switches.
//
// Each domain bump-allocates from its own buffer, a chunk carved from the
// current space under the heap lock, so the fast path takes no lock.  Blocks
// too big for a chunk are carved directly.  When the space cannot provide a
// chunk the allocating domain collects (a stop-the-world), which moves every
// live block to a fresh space and empties every buffer.
//
// An allocation is a poll point for stop-the-world requests only: it answers
// one that is pending but never runs the external-interrupt hook or signal
// handlers, because host code allocates at points where handing the domain
// to another thread would be wrong.
#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal.h"
#include "vorn/host.hpp"

extern "C" {
struct vorn_heap_space vorn_heap_current;
}

namespace {

constexpr size_t kChunkBytes = 32 * 1024;
// Requests of at least this size bypass the buffer.
constexpr size_t kBigBytes = kChunkBytes / 2;
// A collection whose room other domains took first is retried this many
// times before the heap is made to grow (see alloc_slow).
constexpr int kCollectAttempts = 3;

// A domain's allocation buffer: [ptr, limit).  Only the domain's lock holder,
// or the collector while the world is stopped.
struct alloc_buffer {
  char* ptr;
  char* limit;
};

pthread_mutex_t heap_mutex = PTHREAD_MUTEX_INITIALIZER;
alloc_buffer* buffers;  // one per possible domain; written once by vorn_heap_init
uintnat max_domains;
// Start-up: the heap is set up but no domain is bound yet.  Written before
// any domain exists.
bool starting_up;

// Counts allocations for the torture mode.  Atomic, relaxed: only the count
// matters.
std::atomic<uintnat> torture_counter{0};

struct fault_switch {
  std::atomic<unsigned> skip{0};
  std::atomic<unsigned> count{0};
  std::atomic<unsigned> hits{0};
};
fault_switch fault_switches[VORN_FAULT_COUNT];

size_t block_bytes(mlsize_t wosize) {
  // A block has room for field 0 even when empty: the collector writes the
  // forwarding address there.
  return (1 + (wosize == 0 ? 1 : wosize)) * sizeof(value);
}

// Carves `bytes` from the current space, or returns null.  Heap lock held.
char* carve_locked(size_t bytes) {
  vorn_heap_space& s = vorn_heap_current;
  if (static_cast<size_t>(s.limit - s.top) < bytes) return nullptr;
  char* p = s.top;
  s.top += bytes;
  return p;
}

// Gives the buffer a new chunk of at least `bytes`, or returns false.
bool refill_buffer(alloc_buffer& buffer, size_t bytes) {
  vorn_heap_lock();
  vorn_heap_space& s = vorn_heap_current;
  size_t free_bytes = static_cast<size_t>(s.limit - s.top);
  size_t chunk = free_bytes < kChunkBytes ? free_bytes : kChunkBytes;
  bool ok = chunk >= bytes;
  if (ok) {
    buffer.ptr = carve_locked(chunk);
    buffer.limit = buffer.ptr + chunk;
  }
  vorn_heap_unlock();
  return ok;
}

char* carve_big(size_t bytes) {
  vorn_heap_lock();
  char* p = carve_locked(bytes);
  vorn_heap_unlock();
  return p;
}

size_t heap_size() {
  vorn_heap_lock();
  size_t size = static_cast<size_t>(vorn_heap_current.limit - vorn_heap_current.base);
  vorn_heap_unlock();
  return size;
}

// The slow path: room for `bytes`, collecting when the space is exhausted.
// Other domains allocate as soon as a collection ends and may take the room
// it made before this one gets to it; after kCollectAttempts such losses the
// collection asks for as much again as the heap has, so that the heap grows
// until the request wins or the heap is at its maximum size, where a failed
// collection means out of memory.  A heap of mostly garbage below its
// maximum never is.
char* alloc_slow(alloc_buffer& buffer, size_t bytes) {
  for (int attempt = 0;; attempt++) {
    if (bytes >= kBigBytes) {
      if (char* p = carve_big(bytes)) return p;
    } else if (refill_buffer(buffer, bytes)) {
      char* p = buffer.ptr;
      buffer.ptr += bytes;
      return p;
    }
    size_t size = heap_size();
    if (attempt > 0 && size >= vorn_params->max_heap_size) vorn_raise_out_of_memory();
    vorn_gc_collect_for(attempt >= kCollectAttempts ? bytes + size : bytes);
  }
}

value init_block(char* p, mlsize_t wosize, tag_t tag) {
  *reinterpret_cast<header_t*>(p) = Make_header(wosize, tag);
  value v = Val_op(reinterpret_cast<value*>(p) + 1);
  if (tag < No_scan_tag) {
    for (mlsize_t i = 0; i < wosize; i++) Field(v, i) = Val_unit;
  } else {
    std::memset(Op_val(v), 0, wosize * sizeof(value));
  }
  return v;
}

}  // namespace

extern "C" {

void vorn_heap_lock(void) { pthread_mutex_lock(&heap_mutex); }
void vorn_heap_unlock(void) { pthread_mutex_unlock(&heap_mutex); }

void vorn_heap_init(const struct vorn_parameters* params) {
  max_domains = params->max_domains;
  buffers = static_cast<alloc_buffer*>(std::calloc(max_domains, sizeof(alloc_buffer)));
  size_t page = 4096;
  size_t size = (params->heap_size + page - 1) & ~(page - 1);
  if (size > params->max_heap_size) size = params->max_heap_size & ~(page - 1);
  void* base =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (buffers == nullptr || base == MAP_FAILED) vorn_fatal_error("vorn_heap_init: cannot map the heap");
  vorn_heap_current.base = static_cast<char*>(base);
  vorn_heap_current.top = vorn_heap_current.base;
  vorn_heap_current.limit = vorn_heap_current.base + size;
  vorn_heap_current.reserved = size;
  vorn_heap_space_mapped(vorn_heap_current.base, size);
  starting_up = true;
  vorn_exceptions_init();
  starting_up = false;
}

value vorn_alloc_shared(mlsize_t wosize, tag_t tag) {
  size_t bytes = block_bytes(wosize);
  char* p = carve_big(bytes);
  if (p == nullptr) vorn_fatal_error("vorn_alloc: heap exhausted during start-up");
  return init_block(p, wosize, tag);
}

value vorn_alloc(mlsize_t wosize, tag_t tag) {
  vorn_domain_state* d = vorn_state;
  if (d == nullptr) {
    if (starting_up) return vorn_alloc_shared(wosize, tag);
    vorn_fatal_error("vorn_alloc: the calling thread is bound to no domain");
  }
  vorn_stw_answer_if_pending();
  uintnat torture = vorn_params->gc_torture;
  if (torture != 0 && (torture_counter.fetch_add(1, std::memory_order_relaxed) + 1) % torture == 0) {
    vorn_gc_collect();
  }
  size_t bytes = block_bytes(wosize);
  alloc_buffer& buffer = buffers[d->id];
  char* p;
  if (bytes < kBigBytes && static_cast<size_t>(buffer.limit - buffer.ptr) >= bytes) {
    p = buffer.ptr;
    buffer.ptr += bytes;
  } else {
    p = alloc_slow(buffer, bytes);
  }
  if (memprof_thread_t t = d->memprof_current) vorn_memprof_count_allocation(t);
  return init_block(p, wosize, tag);
}

// The arguments stay local roots across the allocation, and are taken off
// again on every way out: a caller that catches the raise of a full heap
// outside any callback must not be left with a chain into this frame.
value vorn_alloc_3(tag_t tag, value a, value b, value c) {
  value v;
  {
    vorn::Roots roots(a, b, c);
    v = vorn_alloc(3, tag);
  }
  Field(v, 0) = a;
  Field(v, 1) = b;
  Field(v, 2) = c;
  return v;
}

value vorn_alloc_closure(vorn_closure_code code, value env) {
  value v;
  {
    vorn::Roots roots(env);
    v = vorn_alloc(2, Closure_tag);
  }
  Field(v, 0) = reinterpret_cast<value>(code);
  Field(v, 1) = env;
  return v;
}

void vorn_modify(value* field, value v) { *field = v; }

value vorn_alloc_string(mlsize_t len) {
  mlsize_t wosize = (len + sizeof(value)) / sizeof(value);
  value s = vorn_alloc(wosize, String_tag);
  // The last byte says how many bytes of the last word follow the text, less
  // one; the text is thus always followed by a NUL.
  size_t total = wosize * sizeof(value);
  String_val(s)[total - 1] = static_cast<char>(total - 1 - len);
  return s;
}

value vorn_copy_string(const char* text) {
  size_t len = std::strlen(text);
  value s = vorn_alloc_string(len);
  std::memcpy(String_val(s), text, len);
  return s;
}

value vorn_copy_double(double d) {
  value v = vorn_alloc(1, Double_tag);
  std::memcpy(Op_val(v), &d, sizeof d);
  return v;
}

value vorn_alloc_cons(value head, value tail) {
  value cell;
  {
    vorn::Roots roots(head, tail);
    cell = vorn_alloc(2, 0);
  }
  Field(cell, 0) = head;
  Field(cell, 1) = tail;
  return cell;
}

mlsize_t vorn_string_length(value s) {
  size_t total = Wosize_val(s) * sizeof(value);
  return total - 1 - static_cast<unsigned char>(Bytes_val(s)[total - 1]);
}

value vorn_alloc_custom(const struct custom_operations* ops, uintnat size, mlsize_t /*mem*/,
                        mlsize_t /*max*/) {
  mlsize_t wosize = 1 + (size + sizeof(value) - 1) / sizeof(value);
  value v = vorn_alloc(wosize, Custom_tag);
  Field(v, 0) = reinterpret_cast<value>(ops);
  if (ops->finalize != nullptr) {
    vorn_heap_lock();
    vorn_gc_track_finalizable(v);
    vorn_heap_unlock();
  }
  return v;
}

void vorn_heap_reset_buffers(void) {
  for (uintnat i = 0; i < max_domains; i++) buffers[i] = alloc_buffer{nullptr, nullptr};
}

void vorn_heap_release_buffer(struct vorn_domain_state* domain) {
  buffers[domain->id] = alloc_buffer{nullptr, nullptr};
}

// Fork: the child inherits the heap lock in whatever state another thread
// left it, so it is taken around the fork and made afresh in the child.  The
// global-roots lock lives with the collector.

void vorn_heap_fork_prepare(void) {
  pthread_mutex_lock(&heap_mutex);
  vorn_gc_roots_fork_prepare();
}

void vorn_heap_fork_parent(void) {
  vorn_gc_roots_fork_parent();
  pthread_mutex_unlock(&heap_mutex);
}

void vorn_heap_fork_child(void) {
  vorn_gc_roots_fork_child();
  vorn_mutex_reinit_in_child(&heap_mutex);
}

// --- Memory outside the heap ------------------------------------------------

int vorn_fault_should_fail(enum vorn_fault fault) {
  fault_switch& s = fault_switches[fault];
  if (s.count.load(std::memory_order_acquire) == 0) return 0;
  unsigned skip = s.skip.load(std::memory_order_relaxed);
  while (skip > 0) {
    if (s.skip.compare_exchange_weak(skip, skip - 1, std::memory_order_acq_rel)) return 0;
  }
  unsigned count = s.count.load(std::memory_order_relaxed);
  while (count > 0) {
    if (s.count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
      s.hits.fetch_add(1, std::memory_order_relaxed);
      return 1;
    }
  }
  return 0;
}

void vorn_fault_inject(enum vorn_fault fault, unsigned skip, unsigned count) {
  fault_switch& s = fault_switches[fault];
  s.count.store(0, std::memory_order_release);
  s.hits.store(0, std::memory_order_relaxed);
  s.skip.store(skip, std::memory_order_relaxed);
  s.count.store(count, std::memory_order_release);
}

void vorn_fault_clear(void) {
  for (auto& s : fault_switches) s.count.store(0, std::memory_order_release);
}

unsigned vorn_fault_hits(enum vorn_fault fault) {
  return fault_switches[fault].hits.load(std::memory_order_relaxed);
}

void* vorn_stat_alloc_noexc(size_t size) {
  if (vorn_fault_should_fail(VORN_FAULT_STAT_ALLOC_NOEXC)) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* vorn_runtime_alloc(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) vorn_raise_out_of_memory();
  return p;
}

void* vorn_stat_alloc(size_t size) {
  if (vorn_fault_should_fail(VORN_FAULT_STAT_ALLOC)) vorn_raise_out_of_memory();
  return vorn_runtime_alloc(size);
}

void* vorn_stat_calloc_noexc(size_t count, size_t size) {
  if (vorn_fault_should_fail(VORN_FAULT_STAT_CALLOC_NOEXC)) return nullptr;
  return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

}  // extern "C"
