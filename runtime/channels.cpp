// Platform mutexes and buffered output channels.
//
// A channel's buffer and fill level are under the channel's own mutex.  A
// writer that finds the mutex taken waits for it in a blocking section, so
// that it never sleeps on a channel while holding its domain.  Flushing keeps
// the mutex across write(2), which runs in a blocking section: another thread
// of the domain may run meanwhile, and a writer of the same channel waits for
// the mutex (in a blocking section of its own).  Pending actions do not run on
// the way into that blocking section, as a signal handler writing to the same
// channel would wait for the mutex its own thread holds.
//
// Every open channel is on a list under the list mutex, so that the child of a
// fork can remake every channel's mutex.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal.h"

extern "C" {

struct vorn_channel* vorn_all_opened_channels = nullptr;  // under channels_mutex

}  // extern "C"

namespace {

pthread_mutex_t channels_mutex = PTHREAD_MUTEX_INITIALIZER;

// Holds a channel's mutex for a scope, and gives it back when an error is
// raised while it is held.
struct channel_guard {
  explicit channel_guard(vorn_channel* c) : c_(c) { vorn_channel_lock(c_); }
  ~channel_guard() { vorn_channel_unlock(c_); }
  channel_guard(const channel_guard&) = delete;
  channel_guard& operator=(const channel_guard&) = delete;

 private:
  vorn_channel* c_;
};

// Writes out the buffer; the caller holds the channel's mutex.  On failure the
// buffered bytes are dropped, so that the error is reported once, not again
// at every later write or at close.
void flush_locked(vorn_channel* c) {
  size_t done = 0;
  int error = 0;
  vorn_enter_blocking_section_no_pending();
  while (done < c->used) {
    ssize_t n = write(c->fd, c->buffer + done, c->used - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  vorn_leave_blocking_section();
  c->used = 0;
  if (error != 0) {
    char reason[128];
    char text[192];
    (void)std::snprintf(text, sizeof text, "vorn_channel_flush: descriptor %d: %s", c->fd,
                        strerror_r(error, reason, sizeof reason));
    vorn_raise_sys_error(text);
  }
}

}  // namespace

extern "C" {

void vorn_plat_mutex_init(struct vorn_plat_mutex* m) {
  if (int code = pthread_mutex_init(&m->m, nullptr)) vorn_check_error(code, "vorn_plat_mutex_init");
}

void vorn_plat_mutex_lock(struct vorn_plat_mutex* m) { pthread_mutex_lock(&m->m); }

int vorn_plat_mutex_try_lock(struct vorn_plat_mutex* m) { return pthread_mutex_trylock(&m->m) == 0; }

void vorn_plat_mutex_unlock(struct vorn_plat_mutex* m) { pthread_mutex_unlock(&m->m); }

// The old mutex may be held by a thread that no longer exists (the child of a
// fork).  Never inlined into vorn_channels_reinit_mutexes, so that a
// program's own definition interposes on every call, as it does under GCC
// (the fork tests record the calls this way).
__attribute__((noinline)) void vorn_plat_mutex_reinit(struct vorn_plat_mutex* m) {
  vorn_mutex_reinit_in_child(&m->m);
}

struct vorn_channel* vorn_open_descriptor_out(int fd) {
  auto* c = static_cast<vorn_channel*>(vorn_runtime_alloc(sizeof(vorn_channel)));
  if (int code = pthread_mutex_init(&c->mutex.m, nullptr)) {
    vorn_stat_free(c);
    vorn_check_error(code, "vorn_open_descriptor_out");
  }
  c->fd = fd;
  c->used = 0;
  c->prev = nullptr;
  pthread_mutex_lock(&channels_mutex);
  c->next = vorn_all_opened_channels;
  if (c->next != nullptr) c->next->prev = c;
  vorn_all_opened_channels = c;
  pthread_mutex_unlock(&channels_mutex);
  return c;
}

void vorn_channel_lock(struct vorn_channel* c) {
  if (vorn_plat_mutex_try_lock(&c->mutex)) return;
  vorn_enter_blocking_section();
  vorn_plat_mutex_lock(&c->mutex);
  vorn_leave_blocking_section();
}

void vorn_channel_unlock(struct vorn_channel* c) { vorn_plat_mutex_unlock(&c->mutex); }

void vorn_channel_write(struct vorn_channel* c, const char* data, size_t len) {
  channel_guard g(c);
  while (len > 0) {
    size_t n = VORN_CHANNEL_BUFFER_SIZE - c->used;
    if (n > len) n = len;
    std::memcpy(c->buffer + c->used, data, n);
    c->used += n;
    data += n;
    len -= n;
    if (c->used == VORN_CHANNEL_BUFFER_SIZE) flush_locked(c);
  }
}

void vorn_channel_flush(struct vorn_channel* c) {
  channel_guard g(c);
  flush_locked(c);
}

void vorn_close_channel(struct vorn_channel* c) {
  pthread_mutex_lock(&channels_mutex);
  if (c->prev != nullptr) {
    c->prev->next = c->next;
  } else {
    vorn_all_opened_channels = c->next;
  }
  if (c->next != nullptr) c->next->prev = c->prev;
  pthread_mutex_unlock(&channels_mutex);
  // Unlinked first, so that the channel is freed even when the flush raises.
  struct freer {
    vorn_channel* c;
    ~freer() {
      pthread_mutex_destroy(&c->mutex.m);
      vorn_stat_free(c);
    }
  } f{c};
  vorn_channel_flush(c);
}

void vorn_channels_reinit_mutexes(void) {
  for (vorn_channel* c = vorn_all_opened_channels; c != nullptr; c = c->next)
    vorn_plat_mutex_reinit(&c->mutex);
}

// --- fork ---------------------------------------------------------------------

void vorn_channels_fork_prepare(void) { pthread_mutex_lock(&channels_mutex); }

void vorn_channels_fork_parent(void) { pthread_mutex_unlock(&channels_mutex); }

void vorn_channels_fork_child(void) { vorn_mutex_reinit_in_child(&channels_mutex); }

}  // extern "C"
