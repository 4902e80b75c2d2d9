// A program deadlocked on purpose, for scripts/dump's test.  In domain 0:
//   - "holder" holds the domain and waits for a mutex, outside any blocking
//     section, that the main thread keeps;
//   - "main" waits in a blocking section for a line on its standard input;
//   - "waiter-1" and "waiter-2" are back from blocking sections and wait for
//     the domain;
//   - "unstarted", created by the holder, waits for the domain to run at all;
//   - "foreign", a thread the program made itself and registered, waits in
//     its blocking section.
// A child forked before the runtime starts ("feeder") never loads the
// library; it waits for the parent to end.  Once all that is so the program
// prints one line per thread and then "ready":
//   thread ROLE ID TID          (ID the thread's id, TID its kernel id)
//   child PID
//   ready PID
// A line on its standard input undoes the deadlock: every thread finishes its
// work, and the program prints "done" and exits with 0.
//
//   dump_fixture [LIBRARY] [plain|prompt|loan]
// LIBRARY is the module to load (VORN_THREADS_LIBRARY without one); "prompt"
// switches the prompt-resume policy on, under which the waiters are
// returning threads.  "loan" does too, and the holder, which creates no
// thread, polls instead until it lends the domain to the first waiter back;
// that one ("borrower", also printed under its own role) then waits for the
// mutex while it holds the domain on the loan.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "vorn/host.hpp"
#include "vorn/systhreads.h"
#include "vorn/thread.h"

namespace {

pthread_mutex_t kept_by_main = PTHREAD_MUTEX_INITIALIZER;

bool loan_mode = false;
std::atomic<bool> lent{false};  // a waiter has the domain on a loan
std::atomic<pid_t> borrower_tid{0};
std::atomic<long> borrower_id{-1};

// What the threads publish for the main thread, which waits for all of it.
std::atomic<pid_t> holder_tid{0}, unstarted_tid{0}, foreign_tid{0}, waiter_tid[2];
std::atomic<long> unstarted_id{-1}, foreign_id{-1};
std::atomic<bool> holder_blocks{false}, waiter_outside[2], waiter_returns[2];

// The waiters and the foreign thread wait in blocking sections on these.
pthread_mutex_t gate_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gate_changed = PTHREAD_COND_INITIALIZER;
bool holder_in = false;  // under gate_mutex: the holder has the domain for good
bool go = false;         // under gate_mutex: the line has come

void wait_for(const bool& flag) {
  pthread_mutex_lock(&gate_mutex);
  while (!flag) pthread_cond_wait(&gate_changed, &gate_mutex);
  pthread_mutex_unlock(&gate_mutex);
}

void open_gate(bool& flag) {
  pthread_mutex_lock(&gate_mutex);
  flag = true;
  pthread_cond_broadcast(&gate_changed);
  pthread_mutex_unlock(&gate_mutex);
}

pid_t own_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The kernel's word on whether thread `tid` of this process sleeps.
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
}

// The deadlock itself: the holder keeps its domain while it waits for a
// mutex, never entering a blocking section.
__attribute__((noinline)) void block_holding_the_domain() {
  holder_blocks = true;
  pthread_mutex_lock(&kept_by_main);
  pthread_mutex_unlock(&kept_by_main);
}

value holder(value) {
  vorn::thread::set_name("holder");
  holder_tid = own_tid();
  // The others get into place first: registration needs the domain, and so
  // does a waiter's start.
  {
    vorn::BlockingSection outside;
    while (foreign_id.load() < 0 || !waiter_outside[0] || !waiter_outside[1]) std::this_thread::yield();
  }
  if (loan_mode) {
    open_gate(holder_in);
    // Each poll lets the policy lend the domain once a waiter is back; the
    // loan ends only when the borrower gives the domain back.
    while (!lent) vorn_poll();
    return Val_unit;
  }
  vorn::Frame<1> t;
  t[0] = vorn::thread::create(vorn::closure([](value) { return Val_unit; }));
  unstarted_id = vorn::thread::id(t[0]);
  unstarted_tid = static_cast<pid_t>(vorn::thread::native_id(t[0]));
  open_gate(holder_in);
  block_holding_the_domain();
  vorn::thread::join(t[0]);
  return Val_unit;
}

value waiter(int i) {
  vorn::thread::set_name(i == 0 ? "waiter-1" : "waiter-2");
  waiter_tid[i] = own_tid();
  {
    vorn::BlockingSection outside;
    waiter_outside[i] = true;
    wait_for(holder_in);
    waiter_returns[i] = true;
  }  // the section's end waits for the domain
  if (loan_mode && !lent.exchange(true)) {
    borrower_id = vorn::thread::id(vorn::thread::self());
    borrower_tid = own_tid();
    block_holding_the_domain();
  }
  return Val_unit;
}

void foreign() {
  pthread_setname_np(pthread_self(), "foreign");
  foreign_tid = own_tid();
  auto reg =
      reinterpret_cast<decltype(&vorn_c_thread_register)>(vorn_find_primitive("vorn_c_thread_register"));
  auto unreg =
      reinterpret_cast<decltype(&vorn_c_thread_unregister)>(vorn_find_primitive("vorn_c_thread_unregister"));
  if (reg() != 1) {
    std::fprintf(stderr, "dump_fixture: the foreign thread could not register\n");
    _exit(1);
  }
  vorn_leave_blocking_section();
  long id = vorn::thread::id(vorn::thread::self());
  vorn_enter_blocking_section();
  foreign_id = id;
  wait_for(go);
  vorn_leave_blocking_section();
  vorn_poll();
  vorn_enter_blocking_section();
  unreg();
}

bool all_in_place() {
  if (!holder_blocks || !waiter_returns[0] || !waiter_returns[1]) return false;
  if (!loan_mode && unstarted_tid == 0) return false;
  for (pid_t tid : {holder_tid.load(), foreign_tid.load(), waiter_tid[0].load(), waiter_tid[1].load()})
    if (!asleep(tid)) return false;
  return loan_mode || asleep(unstarted_tid);
}

}  // namespace

int main(int argc, char** argv) {
  int feed[2];
  if (pipe(feed) != 0) return 1;
  pid_t feeder = fork();
  if (feeder == 0) {
    close(feed[1]);
    char c;
    (void)read(feed[0], &c, 1);  // returns once the parent has ended
    _exit(0);
  }
  close(feed[0]);

  vorn_runtime_init(nullptr);
  vorn::thread::load(argc > 1 ? argv[1] : VORN_THREADS_LIBRARY);
  loan_mode = argc > 2 && std::strcmp(argv[2], "loan") == 0;
  if (argc > 2 && (std::strcmp(argv[2], "prompt") == 0 || loan_mode)) vorn::thread::set_prompt_resume(true);
  vorn::thread::set_name("main");
  pthread_mutex_lock(&kept_by_main);

  std::thread outsider(foreign);
  vorn::Frame<3> t;
  t[0] = vorn::thread::create(vorn::closure(holder));
  t[1] = vorn::thread::create(vorn::closure([](value) { return waiter(0); }));
  t[2] = vorn::thread::create(vorn::closure([](value) { return waiter(1); }));
  long ids[3];
  for (int i = 0; i < 3; i++) ids[i] = vorn::thread::id(t[i]);
  {
    vorn::BlockingSection outside;
    // Polls the threads' state with a deadline: nothing here can hand the
    // main thread a wake-up when another thread falls asleep.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!all_in_place()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "dump_fixture: the threads did not settle within a minute\n");
        _exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("thread main 0 %d\n", static_cast<int>(own_tid()));
    std::printf("thread holder %ld %d\n", ids[0], static_cast<int>(holder_tid));
    std::printf("thread waiter-1 %ld %d\n", ids[1], static_cast<int>(waiter_tid[0]));
    std::printf("thread waiter-2 %ld %d\n", ids[2], static_cast<int>(waiter_tid[1]));
    if (loan_mode)
      std::printf("thread borrower %ld %d\n", borrower_id.load(), static_cast<int>(borrower_tid));
    else
      std::printf("thread unstarted %ld %d\n", unstarted_id.load(), static_cast<int>(unstarted_tid));
    std::printf("thread foreign %ld %d\n", foreign_id.load(), static_cast<int>(foreign_tid));
    std::printf("child %d\nready %d\n", static_cast<int>(feeder), static_cast<int>(getpid()));
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) _exit(1);
    open_gate(go);
    pthread_mutex_unlock(&kept_by_main);
  }
  for (int i = 0; i < 3; i++) vorn::thread::join(t[i]);
  {
    vorn::BlockingSection outside;
    outsider.join();
  }
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
