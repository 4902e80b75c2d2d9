// The copying collector, the roots it scans and the global roots.
//
// Every collection stops the world, maps a fresh space and copies into it,
// breadth first, everything reachable from the roots: per running domain its
// local roots, stack, register roots, last exception and whatever the
// root-scanning hook reports; then the global roots.  A copied block keeps
// its new address in field 0 and has both collector bits set in its header.
// Custom blocks with a finalizer that were not copied are finalized, while
// the old space is still readable; then the old space is filled with a
// pattern and made inaccessible, and stays mapped for a few collections so
// that a pointer nobody reported faults instead of reading recycled memory.
// A root found pointing into such a poisoned space is a fatal error.
#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <unordered_set>
#include <vector>

#include "internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr header_t kForwarded = header_t{3} << 8;
// Poisoned spaces kept mapped before they are given back.
constexpr size_t kDeadSpacesKept = 4;
constexpr size_t kPage = 4096;
constexpr unsigned char kPoisonByte = 0xDB;

struct dead_space {
  char* base;
  size_t reserved;
};

// Under the heap lock (changed only while the world is stopped).
std::vector<dead_space> dead_spaces;
// Custom blocks with a finalizer, not yet finalized.  Under the heap lock.
std::vector<value> finalizable;

// Global roots.  Under roots_mutex.
pthread_mutex_t roots_mutex = PTHREAD_MUTEX_INITIALIZER;
std::unordered_set<value*>* global_roots = new std::unordered_set<value*>();

std::atomic<uintnat> gc_count{0};         // release on each collection's end
std::atomic<uintnat> finalized_count{0};  // relaxed: a statistic

struct copy_context {
  char* from_base;
  char* from_top;
  char* from_end;
  char* to_top;
};

size_t block_bytes(mlsize_t wosize) { return (1 + (wosize == 0 ? 1 : wosize)) * sizeof(value); }

void check_not_dead(char* p) {
  for (const dead_space& d : dead_spaces) {
    if (p >= d.base && p < d.base + d.reserved)
      vorn_fatal_error("collector: root points into a dead heap space");
  }
}

// The new address of `v`, copying its block if this is the first visit.  Bit 1
// (the mark of an exception result) is kept.
value forward(copy_context& c, value v) {
  if (Is_long(v)) return v;
  value mark = v & 2;
  char* p = reinterpret_cast<char*>(v & ~static_cast<value>(3));
  if (p < c.from_base || p >= c.from_end) {
    check_not_dead(p);
    return v;
  }
  if (p >= c.from_top || p < c.from_base + sizeof(header_t)) {
    vorn_fatal_error("collector: value points outside the allocated heap");
  }
  value block = Val_op(reinterpret_cast<value*>(p));
  header_t header = Hd_val(block);
  if ((header & kForwarded) == kForwarded) return Field(block, 0) | mark;
  size_t bytes = block_bytes(header >> Header_size_shift);
  std::memcpy(c.to_top, p - sizeof(header_t), bytes);
  value copy = Val_op(reinterpret_cast<value*>(c.to_top + sizeof(header_t)));
  c.to_top += bytes;
  Hd_val(block) = header | kForwarded;
  Field(block, 0) = copy;
  return copy | mark;
}

void copy_root(void* data, value v, volatile value* slot) {
  *slot = forward(*static_cast<copy_context*>(data), v);
}

void scan_domain(vorn_domain_state* d, void* data) {
  vorn_do_local_roots(copy_root, static_cast<scanning_action_flags>(0), data, d->local_roots,
                      d->current_stack, d->gc_regs);
  copy_root(data, d->backtrace_last_exn, &d->backtrace_last_exn);
  if (scan_roots_hook hook = vorn_scan_roots_hook.load(std::memory_order_acquire)) {
    hook(copy_root, static_cast<scanning_action_flags>(0), data, d);
  }
}

// Scans the copied blocks breadth first until every reachable one is copied.
void copy_transitively(copy_context& c, char* scan) {
  while (scan < c.to_top) {
    value block = Val_op(reinterpret_cast<value*>(scan + sizeof(header_t)));
    mlsize_t wosize = Wosize_val(block);
    tag_t tag = Tag_val(block);
    if (tag < No_scan_tag) {
      // A closure's field 0 is its code.
      for (mlsize_t i = tag == Closure_tag ? 1 : 0; i < wosize; i++)
        Field(block, i) = forward(c, Field(block, i));
    }
    scan += block_bytes(wosize);
  }
}

size_t round_page(size_t n) { return (n + kPage - 1) & ~(kPage - 1); }

// The size a space must have for `live` bytes and a request: doubled while
// they take more than half of it, never beyond the maximum.
size_t space_size_for(size_t current, size_t needed) {
  size_t max = vorn_params->max_heap_size;
  size_t size = current;
  while (size < max && needed > size / 2) size *= 2;
  return size < max ? size : max;
}

void poison(const vorn_heap_space& old) {
  vorn_heap_space_unmapped(old.base, old.reserved);
  std::memset(old.base, kPoisonByte, static_cast<size_t>(old.top - old.base));
  mprotect(old.base, old.reserved, PROT_NONE);
  vorn_heap_lock();
  dead_spaces.push_back(dead_space{old.base, old.reserved});
  if (dead_spaces.size() > kDeadSpacesKept) {
    munmap(dead_spaces.front().base, dead_spaces.front().reserved);
    dead_spaces.erase(dead_spaces.begin());
  }
  vorn_heap_unlock();
}

void collect_work(void* data) {
  size_t request = *static_cast<size_t*>(data);
  vorn_heap_lock();
  vorn_heap_space old = vorn_heap_current;
  size_t current = static_cast<size_t>(old.limit - old.base);
  size_t used = static_cast<size_t>(old.top - old.base);
  // Live data is at most what was used, so this reservation holds any size
  // the collection may choose below.
  size_t reserved = round_page(space_size_for(current, used + request));
  void* mapped =
      mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) vorn_fatal_error("collector: cannot map a new heap space");
  char* to_base = static_cast<char*>(mapped);
  vorn_heap_space_mapped(to_base, reserved);

  copy_context c{old.base, old.top, old.base + old.reserved, to_base};
  vorn_for_each_running_domain(scan_domain, &c);
  pthread_mutex_lock(&roots_mutex);
  for (value* root : *global_roots) *root = forward(c, *root);
  pthread_mutex_unlock(&roots_mutex);
  copy_transitively(c, to_base);

  std::vector<value> unreachable;
  std::vector<value> still_tracked;
  for (value v : finalizable) {
    if ((Hd_val(v) & kForwarded) == kForwarded) {
      still_tracked.push_back(Field(v, 0));
    } else {
      unreachable.push_back(v);
    }
  }
  finalizable.swap(still_tracked);

  size_t live = static_cast<size_t>(c.to_top - to_base);
  vorn_heap_current =
      vorn_heap_space{to_base, c.to_top, to_base + space_size_for(current, live + request), reserved};
  vorn_heap_reset_buffers();
  vorn_heap_unlock();

  // Finalizers see the old block, still intact.  They must not allocate.
  for (value v : unreachable) Custom_ops_val(v)->finalize(v);
  finalized_count.fetch_add(unreachable.size(), std::memory_order_relaxed);
  poison(old);
  gc_count.fetch_add(1, std::memory_order_release);
}

}  // namespace

extern "C" {

// The leak checker does not look into anonymous mappings; the live space is
// where the only pointers to what custom blocks own are kept.
void vorn_heap_space_mapped([[maybe_unused]] char* base, [[maybe_unused]] size_t reserved) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_register_root_region(base, reserved);
#endif
}

void vorn_heap_space_unmapped([[maybe_unused]] char* base, [[maybe_unused]] size_t reserved) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_unregister_root_region(base, reserved);
#endif
}

void vorn_gc_collect_for(size_t request_bytes) {
  vorn_stop_the_world(collect_work, &request_bytes);
  // Finalizers have freed what unreachable custom blocks owned (a thread's
  // status event among them).
  vorn_c_heap_return_if_due();
  vorn_stack_memory_trim();
}

void vorn_gc_collect(void) { vorn_gc_collect_for(0); }

uintnat vorn_gc_count(void) { return gc_count.load(std::memory_order_acquire); }

uintnat vorn_gc_finalized_count(void) { return finalized_count.load(std::memory_order_relaxed); }

void vorn_gc_track_finalizable(value v) { finalizable.push_back(v); }

void vorn_do_local_roots(scanning_action action, scanning_action_flags /*flags*/, void* data,
                         struct vorn__roots_block* local_roots, struct stack_info* stack, value* gc_regs) {
  for (vorn__roots_block* block = local_roots; block != nullptr; block = block->next) {
    for (intnat i = 0; i < block->ntables; i++) {
      for (intnat j = 0; j < block->nitems; j++) action(data, block->tables[i][j], &block->tables[i][j]);
    }
  }
  if (stack != nullptr) {
    if (stack->magic != vorn_stack_magic) vorn_fatal_error("vorn_do_local_roots: not a live stack");
    for (value* slot = stack->base; slot < stack->sp; slot++) action(data, *slot, slot);
  }
  if (gc_regs != nullptr) {
    for (int i = 0; i < VORN_GC_REGS_COUNT; i++) action(data, gc_regs[i], &gc_regs[i]);
  }
}

void vorn_register_global_root(value* root) {
  pthread_mutex_lock(&roots_mutex);
  global_roots->insert(root);
  pthread_mutex_unlock(&roots_mutex);
}

void vorn_remove_global_root(value* root) {
  pthread_mutex_lock(&roots_mutex);
  global_roots->erase(root);
  pthread_mutex_unlock(&roots_mutex);
}

void vorn_register_generational_global_root(value* root) { vorn_register_global_root(root); }
void vorn_remove_generational_global_root(value* root) { vorn_remove_global_root(root); }
void vorn_modify_generational_global_root(value* root, value newval) { *root = newval; }

void vorn_gc_roots_fork_prepare(void) { pthread_mutex_lock(&roots_mutex); }
void vorn_gc_roots_fork_parent(void) { pthread_mutex_unlock(&roots_mutex); }
void vorn_gc_roots_fork_child(void) { vorn_mutex_reinit_in_child(&roots_mutex); }

}  // extern "C"
