// Per-thread resources of the execution context: host stacks, register-root
// buckets, backtrace buffers and memory-profiler records, and the context a
// new domain starts with.
//
// A thread library owns one of each per thread and swaps them in and out of
// the domain state; the runtime allocates them with the C allocator (not
// vorn_stat_alloc, so that the library's own allocation fault switches count
// only the library's calls).
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "internal.h"

struct memprof_thread_s {
  int domain;
  bool main;
  // Counted by the domain's lock holder; atomic so that any thread may read it.
  std::atomic<uintnat> allocations;
};

namespace {

// The main profiler record of each domain id, or null once deleted.  Written
// by the domain's lock holder.
std::atomic<memprof_thread_t>* main_records() {
  static std::atomic<memprof_thread_t>* records = [] {
    auto* r = new std::atomic<memprof_thread_t>[vorn_params->max_domains];
    for (uintnat i = 0; i < vorn_params->max_domains; i++) r[i].store(nullptr, std::memory_order_relaxed);
    return r;
  }();
  return records;
}

memprof_thread_t new_record(vorn_domain_state* d, bool main) {
  auto* t = static_cast<memprof_thread_t>(std::malloc(sizeof(memprof_thread_s)));
  if (t == nullptr) return nullptr;
  t->domain = d->id;
  t->main = main;
  new (&t->allocations) std::atomic<uintnat>(0);
  return t;
}

// Stacks this large come from the stack memory (stack_memory.cpp), their
// header and slots together: a thread's stack then costs the pages it
// touches, lies next to the other threads' stacks, and a freed one's pages
// go back to the system; a collection that visits thousands of parked
// threads reads the header and the bottom slots from one cache line.
// Smaller stacks, as tests make, come from malloc.
constexpr size_t kMappedStackBytes = 16384;

// Stack memory starts on a page boundary, so the bottoms of thousands of
// parked threads' stacks would all fall into the same few cache sets.  Each
// such stack starts at the next of kColours cache-line offsets within its
// first page instead (it is given that much more memory); the start of its
// memory is found again by rounding down to the page.
constexpr size_t kCacheLine = 64;
constexpr unsigned kColours = 64;
std::atomic<unsigned> next_colour{0};

bool is_mapped(uintnat wsize) { return wsize * sizeof(value) >= kMappedStackBytes; }

size_t mapped_bytes(uintnat wsize) {
  return kColours * kCacheLine + sizeof(stack_info) + wsize * sizeof(value);
}

stack_info* alloc_stack(uintnat wsize) {
  if (wsize == 0) wsize = 1;
  stack_info* stack;
  value* slots;
  if (is_mapped(wsize)) {
    auto* memory = static_cast<char*>(vorn_stack_memory_take(mapped_bytes(wsize)));
    if (memory == nullptr) return nullptr;
    size_t colour = next_colour.fetch_add(1, std::memory_order_relaxed) % kColours * kCacheLine;
    stack = reinterpret_cast<stack_info*>(memory + colour);
    slots = reinterpret_cast<value*>(stack + 1);
  } else {
    stack = static_cast<stack_info*>(std::malloc(sizeof(stack_info)));
    slots = static_cast<value*>(std::malloc(wsize * sizeof(value)));
    if (stack == nullptr || slots == nullptr) {
      std::free(stack);
      std::free(slots);
      return nullptr;
    }
  }
  *stack = stack_info{slots, slots, slots + wsize, wsize, vorn_stack_magic};
  return stack;
}

}  // namespace

extern "C" {

uintnat vorn_get_init_stack_wsize(void) { return vorn_params->init_stack_wsize; }

struct stack_info* vorn_alloc_main_stack(uintnat wsize) {
  if (vorn_fault_should_fail(VORN_FAULT_MAIN_STACK)) return nullptr;
  return alloc_stack(wsize);
}

void vorn_free_stack(struct stack_info* stack) {
  if (stack == nullptr) return;
  // A pointer kept to a freed stack is caught by the collector's magic test
  // for as long as the memory is not reused (stack memory whose pages went
  // back to the system reads as zero).
  stack->magic = 0;
  if (is_mapped(stack->wsize)) {
    auto start = reinterpret_cast<uintptr_t>(stack) & ~(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1);
    vorn_stack_memory_give_back(reinterpret_cast<void*>(start), mapped_bytes(stack->wsize));
    return;
  }
  std::free(stack->base);
  std::free(stack);
}

value* vorn_gc_regs(void) {
  vorn_domain_state* d = vorn_state;
  if (d->gc_regs == nullptr) {
    auto* bucket = static_cast<value*>(std::malloc((1 + VORN_GC_REGS_COUNT) * sizeof(value)));
    if (bucket == nullptr) vorn_raise_out_of_memory();
    bucket[0] = 0;  // link to the next bucket
    for (int i = 1; i <= VORN_GC_REGS_COUNT; i++) bucket[i] = Val_unit;
    d->gc_regs_buckets = bucket;
    d->gc_regs = bucket + 1;
  }
  return d->gc_regs;
}

void vorn_free_gc_regs_buckets(value* buckets) {
  while (buckets != nullptr) {
    auto* next = reinterpret_cast<value*>(buckets[0]);
    std::free(buckets);
    buckets = next;
  }
}

void vorn_free_backtrace_buffer(backtrace_slot* buffer) { std::free(buffer); }

memprof_thread_t vorn_memprof_main_thread(struct vorn_domain_state* domain) {
  return main_records()[domain->id].load(std::memory_order_acquire);
}

memprof_thread_t vorn_memprof_new_thread(struct vorn_domain_state* domain) {
  if (vorn_fault_should_fail(VORN_FAULT_MEMPROF_THREAD)) return nullptr;
  return new_record(domain, false);
}

void vorn_memprof_enter_thread(memprof_thread_t thread) { vorn_state->memprof_current = thread; }

void vorn_memprof_delete_thread(memprof_thread_t thread) {
  if (thread == nullptr) return;
  if (thread->main) {
    memprof_thread_t expected = thread;
    main_records()[thread->domain].compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  }
  if (vorn_state != nullptr && vorn_state->memprof_current == thread) vorn_state->memprof_current = nullptr;
  std::free(thread);
}

uintnat vorn_memprof_allocations(memprof_thread_t thread) {
  return thread->allocations.load(std::memory_order_relaxed);
}

void vorn_memprof_count_allocation(memprof_thread_t thread) {
  thread->allocations.fetch_add(1, std::memory_order_relaxed);
}

void vorn_exec_context_init(struct vorn_exec_context* context, struct stack_info* stack) {
  *context = vorn_exec_context{};
  context->current_stack = stack;
  context->backtrace_last_exn = Val_unit;
  context->trap_sp_off = 1;
  context->trap_barrier_off = 2;
}

void vorn_exec_context_load(struct vorn_domain_state* d, const struct vorn_exec_context* from) {
  value last_exn = d->backtrace_last_exn;
  static_cast<vorn_exec_context&>(*d) = *from;
  // A generational global root: put back, then changed through the runtime.
  d->backtrace_last_exn = last_exn;
  vorn_modify_generational_global_root(&d->backtrace_last_exn, from->backtrace_last_exn);
}

void vorn_domain_context_init(struct vorn_domain_state* d) {
  stack_info* stack = alloc_stack(vorn_get_init_stack_wsize());
  if (stack == nullptr) vorn_fatal_error("vorn_domain_context_init: cannot allocate stack");
  vorn_exec_context_init(d, stack);
  const char* backtrace = std::getenv("VORN_BACKTRACE");  // NOLINT(concurrency-mt-unsafe): nobody sets it
  d->backtrace_active = backtrace != nullptr && std::strcmp(backtrace, "1") == 0;
  memprof_thread_t main = new_record(d, true);
  if (main == nullptr) vorn_fatal_error("vorn_domain_context_init: cannot allocate profiler record");
  main_records()[d->id].store(main, std::memory_order_release);
  d->memprof_current = main;
}

void vorn_domain_context_free(struct vorn_domain_state* d) {
  vorn_free_stack(d->current_stack);
  d->current_stack = nullptr;
  vorn_free_backtrace_buffer(d->backtrace_buffer);
  d->backtrace_buffer = nullptr;
  d->backtrace_pos = 0;
  vorn_free_gc_regs_buckets(d->gc_regs_buckets);
  d->gc_regs_buckets = nullptr;
  d->gc_regs = nullptr;
  memprof_thread_t current = d->memprof_current;
  d->memprof_current = nullptr;
  // The main record, when it outlived its thread and is not the current one,
  // belongs to nobody any more.
  memprof_thread_t main = main_records()[d->id].exchange(nullptr, std::memory_order_acq_rel);
  if (main != nullptr && main != current) std::free(main);
  if (current != nullptr) std::free(current);
  d->backtrace_last_exn = Val_unit;
  d->local_roots = nullptr;
}

}  // extern "C"
