// Test support: deadline waits, the runtime fixture, and helpers that need
// only the runtime (exception texts, foreign threads, the kernel's task list).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vorn/vorn.h"

// Opens a test that forks a multithreaded process.
#if defined(__SANITIZE_THREAD__)
#define SKIP_FORK_UNDER_TSAN() \
  GTEST_SKIP() << "ThreadSanitizer cannot follow a fork of a multithreaded process"
#else
#define SKIP_FORK_UNDER_TSAN() (void)0
#endif

namespace vorn_test {

// Waits until `done` holds, polling every millisecond, for at most `limit`.
// Returns whether it held.  Never a substitute for the condition itself:
// callers assert on the result.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// The same, but polls the runtime (vorn_poll) between tests so that the
// calling thread, which holds its domain lock, answers collections and
// interrupts while it waits.
bool wait_until_polling(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// Pins the calling thread, and the threads it starts from then on, to the
// first `count` CPUs it may run on, for the scope; 0 leaves it as it is.
// Done before the runtime starts, it pins the whole process.
class cpus_scope {
 public:
  explicit cpus_scope(int count) : pinned_(count > 0) {
    if (!pinned_) return;
    EXPECT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < count; c++) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &some);
        n++;
      }
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
  }
  cpus_scope(const cpus_scope&) = delete;
  cpus_scope& operator=(const cpus_scope&) = delete;
  ~cpus_scope() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }

 private:
  bool pinned_;
  cpu_set_t saved_{};
};

// Starts the runtime once per process with the given configuration; the
// calling thread becomes domain 0's running thread.
void start_runtime(const vorn_runtime_config* config = nullptr);

// The printed form of the exception `exn`.
std::string formatted(value exn);

// The printed form of what `f` raised; "(nothing raised)" when it returned.
template <typename F>
std::string raised_text(F&& f) {
  try {
    f();
  } catch (const vorn_exception& e) {
    return formatted(e.exn());
  }
  return "(nothing raised)";
}

// Runs `fn` on a thread the library did not create, and waits for it.
inline void on_foreign_thread(const std::function<void()>& fn) {
  std::thread thread(fn);
  thread.join();
}

// The definition of `name` that comes after this executable's own.
template <typename F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Everything that can still be read from `fd`, up to its end.
std::string read_all(int fd);

// The ids of this process's threads whose kernel name is `name`.
std::vector<pid_t> tasks_named(const std::string& name);

// The kernel name of the tick thread of `domain`.
inline std::string tick_task_name(int domain) { return "vorn-tick-" + std::to_string(domain); }

// Whether thread `tid` of this process is asleep (or waiting), as the kernel
// says.
bool task_asleep(pid_t tid);

// Whether the tick thread of `domain` exists and is asleep, or comes to be
// within the deadline.
inline bool tick_task_asleep(int domain) {
  const std::string name = tick_task_name(domain);
  return wait_until([&] {
    std::vector<pid_t> found = tasks_named(name);
    return found.size() == 1 && task_asleep(found[0]);
  });
}

// Whether the tick thread of `domain` is gone, or goes within the deadline.
inline bool no_tick_task(int domain) {
  const std::string name = tick_task_name(domain);
  return wait_until([&] { return tasks_named(name).empty(); });
}

// What the process holds, read from /proc: kernel tasks (threads), open
// descriptors and resident memory.
struct process_usage {
  size_t tasks;
  size_t fds;
  size_t resident_bytes;
};
process_usage process_usage_now();

// Whether the page holding `p` is resident.
bool page_resident(const void* p);

// Waits outside the domain (its other threads run meanwhile) for the child
// `pid` to end, for at most `limit`, and kills it if it has not.  Returns its
// wait status, or -1 when it had to be killed.
int wait_child(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The outcome of a child process.
struct child_result {
  bool timed_out;      // killed at the deadline
  int status;          // as waitpid reports it
  std::string output;  // its standard output and standard error, interleaved
};

// Runs this test executable again, alone with the test case `test_name`
// (disabled cases included), with `env` ("NAME=value" entries) added to the
// environment, and waits for it for at most `limit`, killing it then.
child_result run_test_case_in_child(const std::string& test_name, const std::vector<std::string>& env,
                                    std::chrono::milliseconds limit);

}  // namespace vorn_test

// Faults injected into the POSIX calls the library and runtime make.  After
// `skip` further calls succeed, the next `count` calls of `call` fail with
// `error` without doing anything.
enum vorn_posix_call {
  POSIX_PTHREAD_CREATE,
  POSIX_MUTEX_INIT,
  POSIX_COND_INIT,
  POSIX_KEY_CREATE,
  POSIX_CALL_COUNT
};
void vorn_posix_fault_inject(vorn_posix_call call, unsigned skip, unsigned count, int error);
void vorn_posix_fault_clear();
unsigned vorn_posix_fault_hits(vorn_posix_call call);

// Mutexes and condition variables made and destroyed (successful calls) in
// the whole process so far: a failure path that gives back what it made
// leaves the differences as they were.  LeakSanitizer cannot see either.
struct vorn_posix_object_counts {
  unsigned mutex_inits;
  unsigned mutex_destroys;
  unsigned cond_inits;
  unsigned cond_destroys;
};
vorn_posix_object_counts vorn_posix_objects();
// Whether every mutex and condition variable made since `before` was
// destroyed again.
inline bool vorn_posix_objects_given_back(const vorn_posix_object_counts& before) {
  vorn_posix_object_counts now = vorn_posix_objects();
  return now.mutex_inits - before.mutex_inits == now.mutex_destroys - before.mutex_destroys &&
         now.cond_inits - before.cond_inits == now.cond_destroys - before.cond_destroys;
}

// The next `count` waits on `cond` return at once, as a spurious wake-up may,
// with the mutex held as on any return.  From then on the waits on `cond` are
// counted, until another condition variable is named.
void vorn_posix_spurious_wakeups(const pthread_cond_t* cond, unsigned count);
unsigned vorn_posix_cond_waits();
// While on, every pthread_cond_signal returns 0 and wakes nobody, as the C
// library's condition variable does when it loses a signal (glibc bug 25847).
// Returns how many were dropped since the last switch on.
void vorn_posix_drop_cond_signals(bool on);
unsigned vorn_posix_cond_signals_dropped();
