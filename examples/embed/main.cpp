// Embedding the vorn runtime with its thread library: start the runtime, load
// the library, run threads that share the domain and join them, and let a
// thread the program created itself take part as a foreign thread.  Exits 0
// when everything worked.
//
// Build with -DVORN_THREADS_MODULE="<path of libvornthreads.so>" (the CMake
// package's vorn_THREADS_MODULE, pkg-config's threads_module variable).
#include <cstdio>
#include <thread>

#include "vorn/host.hpp"
#include "vorn/systhreads.h"
#include "vorn/thread.h"
#include "vorn/vorn.h"

#ifndef VORN_THREADS_MODULE
#error "define VORN_THREADS_MODULE as the path of the installed thread library"
#endif

namespace {

constexpr int workers = 4;
constexpr intnat cells = 20000;

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    (void)std::fprintf(stderr, "embed: %s\n", what);
    failures++;
  }
}

// Builds a list of `cells` integers on the heap and sums it.  The list lives
// in a stack frame, where the collector finds it and updates it when it moves
// the cells; vorn_poll lets the tick thread's preemption in.
intnat build_and_sum() {
  vorn::Frame<1> list;
  for (intnat i = 1; i <= cells; i++) {
    list[0] = vorn_alloc_3(0, Val_long(i), list[0], Val_unit);
    vorn_poll();
  }
  intnat sum = 0;
  for (value cell = list[0]; Is_block(cell); cell = Field(cell, 1)) sum += Long_val(Field(cell, 0));
  return sum;
}

}  // namespace

int main() {
  // The calling thread becomes domain 0's running thread.
  vorn_runtime_init(nullptr);
  try {
    // Loads the module, finds its primitives and makes this thread thread 0.
    vorn::thread::load(VORN_THREADS_MODULE);

    // Threads of domain 0 take turns under its master lock.  Their results
    // go to plain memory: only one of them runs host code at a time.
    intnat sums[workers] = {};
    vorn::Frame<workers> threads;
    for (int i = 0; i < workers; i++) {
      threads[i] = vorn::thread::create(vorn::closure([&sums, i](value) {
        sums[i] = build_and_sum();
        return Val_unit;
      }));
    }
    for (int i = 0; i < workers; i++) vorn::thread::join(threads[i]);
    for (intnat sum : sums) check(sum == cells * (cells + 1) / 2, "a thread's list was not intact");
    std::printf("embed: %d threads ran and were joined\n", workers);

    // A thread the program starts itself registers with the library, leaves
    // the blocking section it is registered in to run host code, and goes
    // back into one before it unregisters.  Meanwhile this thread waits for
    // it in a blocking section, so that the domain is free.
    auto reg =
        reinterpret_cast<decltype(&vorn_c_thread_register)>(vorn_find_primitive("vorn_c_thread_register"));
    auto unreg = reinterpret_cast<decltype(&vorn_c_thread_unregister)>(
        vorn_find_primitive("vorn_c_thread_unregister"));
    check(reg != nullptr && unreg != nullptr, "the thread library has no C interface");
    intnat foreign_id = -1;
    intnat foreign_sum = 0;
    if (reg != nullptr && unreg != nullptr) {
      vorn::BlockingSection outside;
      std::thread foreign([&] {
        if (reg() != 1) return;
        vorn_leave_blocking_section();
        foreign_id = vorn::thread::id(vorn::thread::self());
        foreign_sum = build_and_sum();
        vorn_enter_blocking_section();
        if (unreg() != 1) foreign_id = -1;
      });
      foreign.join();
    }
    check(foreign_id > 0, "the foreign thread did not register and unregister");
    check(foreign_sum == cells * (cells + 1) / 2, "the foreign thread's list was not intact");
    std::printf("embed: a foreign thread ran as thread %ld\n", static_cast<long>(foreign_id));

    vorn::thread::cleanup();
  } catch (const vorn_exception& e) {
    char* text = vorn_format_exception(e.exn());
    (void)std::fprintf(stderr, "embed: raised %s\n", text);
    vorn_stat_free(text);
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
