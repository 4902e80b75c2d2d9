// Buffered output channels on file descriptors.
//
// Each channel has its own mutex; writers that find it taken wait for it in a
// blocking section, so a thread sharing a domain never sleeps on a channel
// while holding the domain.  Every open channel is on the list that starts at
// vorn_all_opened_channels, so the child of a fork can remake their mutexes.
#pragma once

#include <pthread.h>

#include "vorn/values.h"

extern "C" {

struct vorn_plat_mutex {
  pthread_mutex_t m;
};
void vorn_plat_mutex_init(struct vorn_plat_mutex* m);
void vorn_plat_mutex_lock(struct vorn_plat_mutex* m);
int vorn_plat_mutex_try_lock(struct vorn_plat_mutex* m);
void vorn_plat_mutex_unlock(struct vorn_plat_mutex* m);
// Makes the mutex afresh, unlocked, whatever state it was left in.
void vorn_plat_mutex_reinit(struct vorn_plat_mutex* m);

enum { VORN_CHANNEL_BUFFER_SIZE = 65536 };

struct vorn_channel {
  struct vorn_plat_mutex mutex;
  struct vorn_channel* next;  // under the channel list's lock
  struct vorn_channel* prev;
  int fd;
  size_t used;  // bytes buffered; under `mutex`
  char buffer[VORN_CHANNEL_BUFFER_SIZE];
};

extern struct vorn_channel* vorn_all_opened_channels;
// In the child of a fork: remakes every open channel's mutex, in list order,
// with vorn_plat_mutex_reinit.  The runtime's fork calls it in the child; so
// does the thread library's fork hook, as its last step.
void vorn_channels_reinit_mutexes(void);

struct vorn_channel* vorn_open_descriptor_out(int fd);
// Writes and flushes raise a system error when the descriptor fails.
void vorn_channel_write(struct vorn_channel* channel, const char* data, size_t len);
void vorn_channel_flush(struct vorn_channel* channel);
// Flushes, unlinks and frees the channel; the descriptor stays open.
void vorn_close_channel(struct vorn_channel* channel);
// Takes the channel's mutex, waiting in a blocking section if it is taken.
void vorn_channel_lock(struct vorn_channel* channel);
void vorn_channel_unlock(struct vorn_channel* channel);

}  // extern "C"
