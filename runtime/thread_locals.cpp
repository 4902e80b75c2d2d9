// Thread-local host values: for every key, one value per OS thread.
//
// A key is a custom block of this unit's own operations holding a small
// index, handed out once and never reused.  Each thread keeps its values in a
// host block of its own (tag 0, field i the value of key i, unit for a key it
// never set), named by `vorn_thread_locals`, a C++ thread-local with a fixed
// place in the thread's static TLS.  Get and set, inline in vorn/thread.h,
// are the key's check, one look at that slot and one field, whatever the
// number of keys and threads; a set beyond the block's end comes here and
// replaces the block with one twice as large.
//
// The slot is a global root from the thread's first set until its values are
// dropped, so the values stay alive and the collector moves them.  Who
// touches what:
//   - the slot and the block: their own thread, holding its domain; the
//     collector rewrites the slot while the world is stopped;
//   - `linked` and the slot's registration as a root: their own thread, with
//     or without its domain, or the only thread of a fork child.  Removing a
//     root takes the global roots' lock, which a collection holds while it
//     updates roots, so a thread that has left its domain can drop its slot
//     while another domain collects: the removal waits for the collection;
//   - the list of threads that hold values (`prev`, `next`, `all_values`):
//     under `values_mutex`, a leaf lock, kept only for the child of a fork.
// A thread's values are dropped when the library reports its end (the
// thread module's hook calls vorn_thread_locals_drop_if_own with the ending
// thread's id: in a fork child the survivor hears of the vanished threads),
// else when its OS thread exits (the destructor of `exit_key`), and in the
// child of a fork for every thread but the survivor.  A dropped block is
// garbage for the next collection.
#include <pthread.h>

#include <atomic>

#include "internal.h"
#include "vorn/host.hpp"
#include "vorn/thread.h"

namespace {

// A thread's registration: while `linked`, its `slot` (its own
// vorn_thread_locals) is a global root and the thread is in the list.
struct thread_values {
  value* slot;
  thread_values* prev;
  thread_values* next;
  intnat owner;  // the library's id of the thread that linked them
  bool linked;
};

thread_local thread_values own_values
    __attribute__((tls_model("initial-exec"))) = {nullptr, nullptr, nullptr, -1, false};

pthread_mutex_t values_mutex = PTHREAD_MUTEX_INITIALIZER;
thread_values* all_values = nullptr;  // under values_mutex

// Made by the first key, before any thread can have values; its value in a
// thread with values is that thread's `own_values`.
pthread_key_t exit_key;
bool exit_key_made = false;  // under values_mutex

std::atomic<uintnat> next_index{0};  // relaxed: only uniqueness matters
// Far beyond any real use; keeps a block's size well inside a header's.
constexpr uintnat kMaxKeys = uintnat{1} << 24;
constexpr mlsize_t kFirstBlockSize = 4;

uintnat index_of(value key, const char* refusal) {
  if (!vorn::thread::is_local_key(key)) vorn_invalid_argument(refusal);
  return *static_cast<uintnat*>(Data_custom_val(key));
}

void drop(thread_values& values) {
  if (!values.linked) return;
  {
    vorn::mutex_guard guard(&values_mutex);
    if (values.prev != nullptr) values.prev->next = values.next;
    if (values.next != nullptr) values.next->prev = values.prev;
    if (all_values == &values) all_values = values.next;
  }
  // Removed before the slot is written: until then a collection may rewrite it.
  vorn_remove_generational_global_root(values.slot);
  *values.slot = Val_unit;
  values.prev = values.next = nullptr;
  values.linked = false;
}

void drop_at_exit(void* values) { drop(*static_cast<thread_values*>(values)); }

void link(thread_values& values) {
  vorn_check_error(pthread_setspecific(exit_key, &values), "vorn::thread::local_set");
  values.slot = &vorn_thread_locals;
  values.owner = vorn_thread_module_own_id();
  vorn_register_generational_global_root(values.slot);
  vorn::mutex_guard guard(&values_mutex);
  values.prev = nullptr;
  values.next = all_values;
  if (all_values != nullptr) all_values->prev = &values;
  all_values = &values;
  values.linked = true;
}

// The set that the thread's block cannot hold: a block at least twice as
// large, the old values copied over.
__attribute__((noinline)) void set_growing(uintnat index, value v) {
  thread_values& values = own_values;
  vorn::Roots roots(v);
  if (!values.linked) link(values);
  mlsize_t size = kFirstBlockSize;
  while (size <= index) size *= 2;
  value grown = vorn_alloc(size, 0);
  // Read after the allocation, which may have moved it.
  value old = vorn_thread_locals;
  if (Is_block(old)) {
    for (mlsize_t i = 0; i < Wosize_val(old); i++) Field(grown, i) = Field(old, i);
  }
  Field(grown, index) = v;
  vorn_thread_locals = grown;
}

}  // namespace

extern "C" {

__thread value vorn_thread_locals __attribute__((tls_model("initial-exec"))) = Val_unit;

const custom_operations vorn_thread_local_key_ops = {
    "vorn.thread_local_key", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

value vorn_thread_locals_new_key(void) {
  {
    vorn::mutex_guard guard(&values_mutex);
    if (!exit_key_made) {
      vorn_check_error(pthread_key_create(&exit_key, drop_at_exit), "vorn::thread::local_new");
      exit_key_made = true;
    }
  }
  value key = vorn_alloc_custom(&vorn_thread_local_key_ops, sizeof(uintnat), 0, 1);
  uintnat index = next_index.fetch_add(1, std::memory_order_relaxed);
  if (index >= kMaxKeys) vorn_failwith("vorn::thread::local_new: too many thread-local keys");
  *static_cast<uintnat*>(Data_custom_val(key)) = index;
  return key;
}

value vorn_thread_local_get_slow(value key) {
  (void)index_of(key, "vorn::thread::local_get: not a thread-local key");
  return vorn::thread::local_get(key);
}

void vorn_thread_local_set_slow(value key, value v) {
  uintnat index = index_of(key, "vorn::thread::local_set: not a thread-local key");
  value values = vorn_thread_locals;
  if (Is_block(values) && index < Wosize_val(values)) {
    Field(values, index) = v;
    return;
  }
  set_growing(index, v);
}

void vorn_thread_locals_drop(void) { drop(own_values); }

void vorn_thread_locals_drop_if_own(intnat thread_id) {
  if (own_values.linked && own_values.owner == thread_id) drop(own_values);
}

void vorn_thread_locals_fork_prepare(void) { pthread_mutex_lock(&values_mutex); }

void vorn_thread_locals_fork_parent(void) { pthread_mutex_unlock(&values_mutex); }

void vorn_thread_locals_fork_child(void) {
  // A vanished thread may have held it.
  vorn_mutex_reinit_in_child(&values_mutex);
  // The vanished threads' slots are still readable here, but nobody will
  // drop them, and the C library hands their memory to the next threads the
  // child makes (the service thread first), whose thread-locals start afresh
  // there: their roots and list links go now, before any thread is made, and
  // their values with the next collection.
  thread_values* values = all_values;
  while (values != nullptr) {
    thread_values* next = values->next;
    if (values != &own_values) vorn_remove_generational_global_root(values->slot);
    values = next;
  }
  all_values = nullptr;
  if (own_values.linked) {
    own_values.prev = own_values.next = nullptr;
    all_values = &own_values;
  }
}

}  // extern "C"
