// Interposers on the POSIX calls whose failures tests provoke.  They live in
// the test executable, which exports them, so that the runtime and the loaded
// thread library bind to them; each forwards to the next definition (the
// C library's, or a sanitizer's) unless a fault is armed.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

#include "support/support.hpp"

namespace {

struct fault_switch {
  std::atomic<unsigned> skip{0};
  std::atomic<unsigned> count{0};
  std::atomic<int> error{0};
  std::atomic<unsigned> hits{0};
};

fault_switch switches[POSIX_CALL_COUNT];

// Decides for one call: 0 to go ahead, otherwise the error to fail with.
int should_fail(vorn_posix_call call) {
  fault_switch& s = switches[call];
  if (s.count.load(std::memory_order_acquire) == 0) return 0;
  unsigned skip = s.skip.load(std::memory_order_relaxed);
  while (skip > 0) {
    if (s.skip.compare_exchange_weak(skip, skip - 1, std::memory_order_acq_rel)) return 0;
  }
  unsigned count = s.count.load(std::memory_order_relaxed);
  while (count > 0) {
    if (s.count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
      s.hits.fetch_add(1, std::memory_order_relaxed);
      return s.error.load(std::memory_order_relaxed);
    }
  }
  return 0;
}

template <typename F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The condition-variable calls have an old and a current version; an
// unversioned lookup may find the old one.
template <typename F>
F next_cond_definition(const char* name) {
  if (void* current = dlvsym(RTLD_NEXT, name, "GLIBC_2.3.2")) return reinterpret_cast<F>(current);
  return next_definition<F>(name);
}

std::atomic<unsigned> mutex_inits{0}, mutex_destroys{0}, cond_inits{0}, cond_destroys{0};

std::atomic<const pthread_cond_t*> spurious_cond{nullptr};
std::atomic<int> spurious_left{0};  // may go below 0 when waits race for the last one
std::atomic<unsigned> cond_waits{0};
std::atomic<bool> drop_cond_signals{false};
std::atomic<unsigned> cond_signals_dropped{0};

// The definition a wait or a destruction forwards to.  ThreadSanitizer
// intercepts both under the unversioned name and must see them, or it takes a
// wait's mutex for one still held.
template <typename F>
F next_cond_sync_definition(const char* name) {
#if defined(VORN_INTERPOSE_UNDER_TSAN)
  return next_definition<F>(name);
#else
  return next_cond_definition<F>(name);
#endif
}

}  // namespace

vorn_posix_object_counts vorn_posix_objects() {
  return {mutex_inits.load(), mutex_destroys.load(), cond_inits.load(), cond_destroys.load()};
}

void vorn_posix_spurious_wakeups(const pthread_cond_t* cond, unsigned count) {
  spurious_cond.store(nullptr, std::memory_order_release);
  cond_waits.store(0, std::memory_order_relaxed);
  spurious_left.store(static_cast<int>(count), std::memory_order_relaxed);
  spurious_cond.store(cond, std::memory_order_release);
}

unsigned vorn_posix_cond_waits() { return cond_waits.load(std::memory_order_acquire); }

void vorn_posix_drop_cond_signals(bool on) {
  if (on) cond_signals_dropped.store(0, std::memory_order_relaxed);
  drop_cond_signals.store(on, std::memory_order_release);
}

unsigned vorn_posix_cond_signals_dropped() { return cond_signals_dropped.load(std::memory_order_acquire); }

void vorn_posix_fault_inject(vorn_posix_call call, unsigned skip, unsigned count, int error) {
  fault_switch& s = switches[call];
  s.hits.store(0, std::memory_order_relaxed);
  s.error.store(error, std::memory_order_relaxed);
  s.skip.store(skip, std::memory_order_relaxed);
  s.count.store(count, std::memory_order_release);
}

void vorn_posix_fault_clear() {
  for (auto& s : switches) s.count.store(0, std::memory_order_release);
}

unsigned vorn_posix_fault_hits(vorn_posix_call call) {
  return switches[call].hits.load(std::memory_order_relaxed);
}

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static fn real = next_definition<fn>("pthread_create");
  if (int error = should_fail(POSIX_PTHREAD_CREATE)) return error;
  return real(thread, attr, start, arg);
}

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) {
  using fn = int (*)(pthread_mutex_t*, const pthread_mutexattr_t*);
  static fn real = next_definition<fn>("pthread_mutex_init");
  if (int error = should_fail(POSIX_MUTEX_INIT)) return error;
  int rc = real(mutex, attr);
  if (rc == 0) mutex_inits.fetch_add(1, std::memory_order_relaxed);
  return rc;
}

int pthread_mutex_destroy(pthread_mutex_t* mutex) {
  using fn = int (*)(pthread_mutex_t*);
  static fn real = next_definition<fn>("pthread_mutex_destroy");
  int rc = real(mutex);
  if (rc == 0) mutex_destroys.fetch_add(1, std::memory_order_relaxed);
  return rc;
}

int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) {
  using fn = int (*)(pthread_cond_t*, const pthread_condattr_t*);
  static fn real = next_cond_definition<fn>("pthread_cond_init");
  if (int error = should_fail(POSIX_COND_INIT)) return error;
  int rc = real(cond, attr);
  if (rc == 0) cond_inits.fetch_add(1, std::memory_order_relaxed);
  return rc;
}

int pthread_cond_destroy(pthread_cond_t* cond) {
  using fn = int (*)(pthread_cond_t*);
  static fn real = next_cond_sync_definition<fn>("pthread_cond_destroy");
  int rc = real(cond);
  if (rc == 0) cond_destroys.fetch_add(1, std::memory_order_relaxed);
  return rc;
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  using fn = int (*)(pthread_cond_t*, pthread_mutex_t*);
  static fn real = next_cond_sync_definition<fn>("pthread_cond_wait");
  // No local has its address taken here: a cancellation unwinds through this
  // frame, and AddressSanitizer would keep the poison of its red zones.
  if (cond == spurious_cond.load(std::memory_order_acquire)) {
    cond_waits.fetch_add(1, std::memory_order_acq_rel);
    if (spurious_left.fetch_sub(1, std::memory_order_acq_rel) > 0) return 0;
  }
  return real(cond, mutex);
}

int pthread_cond_signal(pthread_cond_t* cond) {
  using fn = int (*)(pthread_cond_t*);
  static fn real = next_cond_sync_definition<fn>("pthread_cond_signal");
  if (drop_cond_signals.load(std::memory_order_acquire)) {
    cond_signals_dropped.fetch_add(1, std::memory_order_acq_rel);
    return 0;
  }
  return real(cond);
}

int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  using fn = int (*)(pthread_key_t*, void (*)(void*));
  static fn real = next_definition<fn>("pthread_key_create");
  if (int error = should_fail(POSIX_KEY_CREATE)) return error;
  return real(key, destructor);
}

}  // extern "C"
