// The heap and the collector.
//
// The collector copies: every collection stops the world, moves every live
// block to a fresh space and poisons the old one, so a value that no root
// reported fails loudly at its next use.  Any allocation may collect, and is a
// poll point: a value held across an allocation must be in a root.
#pragma once

#include "vorn/values.h"

extern "C" {

// Blocks.  Fields of a fresh block are the unit value.
value vorn_alloc(mlsize_t wosize, tag_t tag);
value vorn_alloc_3(tag_t tag, value a, value b, value c);
void vorn_modify(value* field, value v);

// Custom blocks: field 0 holds the operations, the data follows.  `mem` and
// `max` only steer the collector's pace.  Blocks whose operations have a
// finalizer are finalized once they are found unreachable.
struct custom_fixed_length {
  intnat bsize_32;
  intnat bsize_64;
};

struct custom_operations {
  const char* identifier;
  void (*finalize)(value v);
  int (*compare)(value v1, value v2);
  intnat (*hash)(value v);
  void (*serialize)(value v, uintnat* bsize_32, uintnat* bsize_64);
  uintnat (*deserialize)(void* dst);
  int (*compare_ext)(value v1, value v2);
  const struct custom_fixed_length* fixed_length;
};

value vorn_alloc_custom(const struct custom_operations* ops, uintnat size, mlsize_t mem, mlsize_t max);

// Collects at once.
void vorn_gc_collect(void);
// Number of collections since the runtime started.
uintnat vorn_gc_count(void);
// Number of custom blocks finalized since the runtime started.
uintnat vorn_gc_finalized_count(void);

// Memory outside the heap.  vorn_stat_alloc raises out-of-memory; the noexc
// forms return null.  All are freed with vorn_stat_free, which accepts null.
void* vorn_stat_alloc(size_t size);
void* vorn_stat_alloc_noexc(size_t size);
void* vorn_stat_calloc_noexc(size_t count, size_t size);
void vorn_stat_free(void* p);

// Memory for bookkeeping that outlives the thread that allocates it (a
// record kept after its thread has ended), from mappings of the runtime's own
// instead of the allocating thread's arena of the C allocator: zeroed, null
// without memory (failed by the same fault switch as vorn_stat_calloc_noexc),
// and freed with vorn_stat_free_kept and the size it was made with.  Freed
// blocks are reused for later ones of their size.
void* vorn_stat_calloc_kept_noexc(size_t size);
void vorn_stat_free_kept(void* p, size_t size);

}  // extern "C"

inline const struct custom_operations* Custom_ops_val(value v) {
  return reinterpret_cast<const struct custom_operations*>(Field(v, 0));
}
inline void* Data_custom_val(value v) { return reinterpret_cast<void*>(&Field(v, 1)); }
