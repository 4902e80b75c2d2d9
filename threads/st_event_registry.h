// The registry of live status events, so that a fork child can remake the
// locks of every event that existed at the fork.  It keeps links only: the
// threading layer embeds one in each event and knows what to do with them.
#pragma once

extern "C" {

// The links of a registered event, under the registry's own mutex.
struct st_event_registry_link {
  st_event_registry_link* prev;
  st_event_registry_link* next;
};

// Links a newly made event in, and unlinks one about to be destroyed.
void st_event_registry_add(st_event_registry_link* link);
void st_event_registry_remove(st_event_registry_link* link);

// In the child of a fork, whose only thread calls it: makes the registry's
// mutex afresh and calls `fn` on the link of every live event, stopping at
// the first non-zero result, which it returns; 0 otherwise.
int st_event_registry_each_in_child(int (*fn)(st_event_registry_link* link));

}  // extern "C"
