// Roots: what the collector scans besides the heap.
#pragma once

#include "vorn/domain_state.h"

extern "C" {

// Called once per root with the root's value and the slot that holds it; the
// action may rewrite the slot (the collector moves what it copies).
typedef void (*scanning_action)(void* data, value v, volatile value* slot);

typedef enum scanning_action_flags {
  SCANNING_ONLY_YOUNG_VALUES = 1,
  SCANNING_ONLY_RECENT_FRAMES = 2,
} scanning_action_flags;

typedef void (*scan_roots_hook)(scanning_action action, scanning_action_flags flags, void* data,
                                struct vorn_domain_state* domain);

// Reports a thread's local roots, every slot of its stack and its register
// roots (VORN_GC_REGS_COUNT slots; none when null).
void vorn_do_local_roots(scanning_action action, scanning_action_flags flags, void* data,
                         struct vorn__roots_block* local_roots, struct stack_info* stack, value* gc_regs);

// Global roots: slots outside the heap whose values the collector keeps alive
// and updates.  The generational forms are the same in this collector.
void vorn_register_global_root(value* root);
void vorn_remove_global_root(value* root);
void vorn_register_generational_global_root(value* root);
void vorn_remove_generational_global_root(value* root);
void vorn_modify_generational_global_root(value* root, value newval);

}  // extern "C"
