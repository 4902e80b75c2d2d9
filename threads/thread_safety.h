// Which lock guards what, checked by the compiler.  A lock type is declared a
// capability; a field says which lock guards it (VORN_GUARDED_BY), a function
// which locks it needs, takes or gives back (VORN_REQUIRES, VORN_ACQUIRE,
// VORN_RELEASE).  Clang's thread-safety analysis (-Wthread-safety, an error
// in the developer builds) then rejects a read or write of a guarded field
// without its lock, a lock taken twice or left held at the end of a scope.
// The attributes produce no code; with other compilers the macros are empty.
//
// The analysis sees only what is annotated: a field without VORN_GUARDED_BY,
// or a pthread_mutex_t used through the pthread calls directly, is not
// checked.  VORN_NO_THREAD_SAFETY_ANALYSIS switches the checks off for one
// function, which says beside it why its accesses are safe without the lock.
#pragma once

#include <pthread.h>

#if defined(__clang__)
#define VORN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORN_THREAD_ANNOTATION(x)
#endif

#define VORN_CAPABILITY(x) VORN_THREAD_ANNOTATION(capability(x))
#define VORN_SCOPED_CAPABILITY VORN_THREAD_ANNOTATION(scoped_lockable)
#define VORN_GUARDED_BY(x) VORN_THREAD_ANNOTATION(guarded_by(x))
#define VORN_PT_GUARDED_BY(x) VORN_THREAD_ANNOTATION(pt_guarded_by(x))
#define VORN_REQUIRES(...) VORN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VORN_ACQUIRE(...) VORN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VORN_RELEASE(...) VORN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VORN_TRY_ACQUIRE(...) VORN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VORN_EXCLUDES(...) VORN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VORN_RETURN_CAPABILITY(x) VORN_THREAD_ANNOTATION(lock_returned(x))
#define VORN_NO_THREAD_SAFETY_ANALYSIS VORN_THREAD_ANNOTATION(no_thread_safety_analysis)
#define VORN_ASSERT_CAPABILITY(x) VORN_THREAD_ANNOTATION(assert_capability(x))

// A POSIX mutex that the analysis knows as a lock.  `m` stays public: code
// that calls the pthread functions itself (a condition variable's wait)
// passes &x.m, and a fork child makes it afresh with
// vorn_mutex_reinit_in_child(&x.m).  Initialised statically, as
// PTHREAD_MUTEX_INITIALIZER is.
struct VORN_CAPABILITY("mutex") st_mutex {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;

  void lock() VORN_ACQUIRE() { pthread_mutex_lock(&m); }
  void unlock() VORN_RELEASE() { pthread_mutex_unlock(&m); }
  // Takes the mutex if it is free: true then, false at once if it is held.
  bool try_lock() VORN_TRY_ACQUIRE(true) { return pthread_mutex_trylock(&m) == 0; }
};

// Holds an st_mutex for the scope.
class VORN_SCOPED_CAPABILITY st_mutex_lock {
 public:
  explicit st_mutex_lock(st_mutex& mutex) VORN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  st_mutex_lock(const st_mutex_lock&) = delete;
  st_mutex_lock& operator=(const st_mutex_lock&) = delete;
  ~st_mutex_lock() VORN_RELEASE() { mutex_.unlock(); }

 private:
  st_mutex& mutex_;
};
