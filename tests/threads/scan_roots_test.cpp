// Root scanning: the collector sees what every thread of a domain keeps, the
// running thread's stack is left to the runtime, the previous hook gets the
// call passed on unchanged, and the domain scanned is the one named.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

#include "support/support.hpp"
#include "support/threads_support.hpp"
#include "threads.h"
#include "vorn/host.hpp"

namespace {

using vorn_test::own_record;
using vorn_test::spawn;

// What one direct call of the scanner reported.
struct scan_record {
  std::vector<const volatile value*> slots;
  struct hook_call {
    scanning_action action;
    scanning_action_flags flags;
    void* data;
    vorn_domain_state* domain;
    size_t slots_before;  // roots reported before the hook was called
  };
  std::vector<hook_call> hook_calls;
};

void record_root(void* data, value, volatile value* slot) {
  static_cast<scan_record*>(data)->slots.push_back(slot);
}

// Installed as the runtime's hook before the library: it records the calls
// made with record_root and lets the collector's go by.
void previous_hook(scanning_action action, scanning_action_flags flags, void* data,
                   vorn_domain_state* domain) {
  if (action != record_root) return;
  auto* r = static_cast<scan_record*>(data);
  r->hook_calls.push_back({action, flags, data, domain, r->slots.size()});
}

scan_record scan(vorn_domain_state* domain,
                 scanning_action_flags flags = static_cast<scanning_action_flags>(0)) {
  scan_record r;
  vorn_thread_scan_roots(record_root, flags, &r, domain);
  return r;
}

// The slots of a host stack, bottom to top.
std::vector<const volatile value*> stack_slots(const stack_info* stack) {
  std::vector<const volatile value*> slots;
  for (value* slot = stack->base; slot < stack->sp; slot++) slots.push_back(slot);
  return slots;
}

bool reported(const scan_record& r, const volatile value* slot) {
  return std::find(r.slots.begin(), r.slots.end(), slot) != r.slots.end();
}

void start(bool with_previous_hook = false, unsigned long gc_torture = 0) {
  vorn_runtime_config config{};
  config.gc_torture = gc_torture;
  vorn_test::start_runtime(&config);
  if (with_previous_hook) vorn_scan_roots_hook.store(previous_hook);
  vorn_thread_initialize(Val_unit);
}

// A thread that keeps values in a host-stack frame and a local root, and
// waits in a blocking section until released.
struct parked_thread {
  std::atomic<bool> parked{false};
  std::atomic<bool> release{false};
  std::atomic<vorn_thread_t> record{nullptr};
  std::atomic<value*> local{nullptr};
  std::atomic<bool> intact{false};

  std::function<void()> body(intnat seed) {
    return [this, seed] {
      vorn::Frame<2> frame;
      for (int i = 0; i < 2; i++) {
        frame[i] = vorn_alloc(1, 0);
        Field(frame[i], 0) = Val_long(seed + i);
      }
      value kept = vorn_alloc(1, 0);
      Field(kept, 0) = Val_long(seed + 2);
      vorn::Roots roots(kept);
      record.store(own_record());
      local.store(&kept);
      {
        vorn::BlockingSection outside;
        parked.store(true);
        EXPECT_TRUE(vorn_test::wait_until([this] { return release.load(); }));
      }
      intact.store(Field(frame[0], 0) == Val_long(seed) && Field(frame[1], 0) == Val_long(seed + 1) &&
                   Field(kept, 0) == Val_long(seed + 2));
    };
  }
};

class ScanRootsTest : public testing::Test {
 protected:
  void TearDown() override {
    if (threads_initialized.load()) vorn_thread_cleanup(Val_unit);
  }
};

// --- what collections see ------------------------------------------------------

TEST_F(ScanRootsTest, ValuesOfWaitingThreadsSurviveCollections) {
  start(false, 7);
  constexpr int kThreads = 3;
  constexpr intnat kCells = 200;
  std::atomic<int> parked{0};
  std::atomic<bool> release{false};
  std::atomic<int> intact{0};
  vorn::Frame<kThreads> descr;
  for (int who = 0; who < kThreads; who++) {
    descr[who] = spawn([&, who] {
      // A list on the thread's stack, a block in a local root and one as its
      // last exception: each only the thread's own.
      vorn::Frame<1> list;
      for (intnat i = 0; i < kCells; i++) {
        value cell = vorn_alloc(2, 0);
        Field(cell, 0) = Val_long(who * kCells + i);
        Field(cell, 1) = list[0];
        list[0] = cell;
      }
      value kept = vorn_alloc(1, 0);
      Field(kept, 0) = Val_long(who);
      vorn::Roots roots(kept);
      value last_exn = vorn_alloc(1, 0);
      Field(last_exn, 0) = Val_long(-who);
      vorn_modify_generational_global_root(&vorn_state->backtrace_last_exn, last_exn);
      {
        vorn::BlockingSection outside;
        parked.fetch_add(1);
        EXPECT_TRUE(vorn_test::wait_until([&] { return release.load(); }));
      }
      bool ok = Field(kept, 0) == Val_long(who) && Field(vorn_state->backtrace_last_exn, 0) == Val_long(-who);
      intnat expected = kCells - 1;
      for (value cell = list[0]; Is_block(cell); cell = Field(cell, 1), expected--) {
        ok = ok && Field(cell, 0) == Val_long(who * kCells + expected);
      }
      if (ok && expected == -1) intact.fetch_add(1);
    });
  }
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([&] { return parked.load() == kThreads; }));
  }
  // Everything moves while the threads wait with their contexts saved.
  uintnat collections = vorn_gc_count();
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 500; j++) vorn_alloc(4, 0);
    vorn_gc_collect();
  }
  EXPECT_GE(vorn_gc_count(), collections + 3);
  release.store(true);
  for (int who = 0; who < kThreads; who++) vorn_thread_join(descr[who]);
  EXPECT_EQ(intact.load(), kThreads);
}

// --- what one scan reports -------------------------------------------------------

TEST_F(ScanRootsTest, RunningThreadsStackIsLeftToTheRuntime) {
  start();
  vorn::Frame<2> mine;
  mine[0] = vorn_alloc(1, 0);
  parked_thread waiting;
  vorn::Frame<1> descr;
  descr[0] = spawn(waiting.body(100));
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([&] { return waiting.parked.load(); }));
  }
  vorn_thread_t active = own_record();
  vorn_thread_t w = waiting.record.load();
  ASSERT_EQ(thread_table[0].active_thread, active);
  // A thread made but not yet started sits right after the active one, with
  // a stack of its own but nothing on it.
  vorn_thread_t fresh = thread_alloc_and_add();
  ASSERT_NE(fresh, nullptr);

  scan_record r = scan(vorn_state);

  // Along the ring from the active thread: each one's descriptor and last
  // exception, and for the others their local roots and saved stack.
  std::vector<const volatile value*> expected = {
      &active->descr, &active->backtrace_last_exn, &fresh->descr,        &fresh->backtrace_last_exn,
      &w->descr,      &w->backtrace_last_exn,      waiting.local.load(),
  };
  std::vector<const volatile value*> w_stack = stack_slots(w->current_stack);
  ASSERT_GE(w_stack.size(), 2u);
  expected.insert(expected.end(), w_stack.begin(), w_stack.end());
  EXPECT_EQ(r.slots, expected);
  for (const volatile value* slot : stack_slots(vorn_state->current_stack)) {
    EXPECT_FALSE(reported(r, slot)) << "a slot of the running thread's stack";
  }
  EXPECT_TRUE(r.hook_calls.empty());

  fresh->prev->next = fresh->next;
  fresh->next->prev = fresh->prev;
  vorn_thread_free_info(fresh);
  waiting.release.store(true);
  vorn_thread_join(descr[0]);
  EXPECT_TRUE(waiting.intact.load());
}

TEST_F(ScanRootsTest, PreviousHookGetsExactlyItsArgumentsLast) {
  start(true);
  ASSERT_EQ(prev_scan_roots_hook, previous_hook);
  auto flags = static_cast<scanning_action_flags>(SCANNING_ONLY_YOUNG_VALUES | SCANNING_ONLY_RECENT_FRAMES);
  scan_record r;
  vorn_thread_scan_roots(record_root, flags, &r, vorn_state);
  ASSERT_EQ(r.hook_calls.size(), 1u);
  const scan_record::hook_call& call = r.hook_calls[0];
  EXPECT_EQ(call.action, record_root);
  EXPECT_EQ(call.flags, flags);
  EXPECT_EQ(call.data, &r);
  EXPECT_EQ(call.domain, vorn_state);
  EXPECT_EQ(call.slots_before, 2u);
  EXPECT_EQ(r.slots.size(), 2u);

  // A domain without threads: only the previous hook, with that domain.
  vorn_domain_state* idle = vorn_domain_state_of(3);
  ASSERT_EQ(thread_table[3].active_thread, nullptr);
  scan_record none = scan(idle);
  EXPECT_TRUE(none.slots.empty());
  ASSERT_EQ(none.hook_calls.size(), 1u);
  EXPECT_EQ(none.hook_calls[0].domain, idle);
}

TEST_F(ScanRootsTest, WithoutPreviousHookOnlyTheRingIsReported) {
  start();
  vorn_thread_t self = own_record();
  scan_record alone = scan(vorn_state);
  std::vector<const volatile value*> expected = {&self->descr, &self->backtrace_last_exn};
  EXPECT_EQ(alone.slots, expected);
  EXPECT_TRUE(scan(vorn_domain_state_of(3)).slots.empty());
}

TEST_F(ScanRootsTest, AnotherDomainIsScannedThroughItsOwnEntry) {
  start();
  parked_thread waiting;
  std::atomic<vorn_thread_t> first{nullptr};
  std::atomic<bool> ready{false};
  std::atomic<bool> release{false};
  vorn_domain_handle* other = vorn_domain_spawn(vorn::closure([&](value) {
    first.store(own_record());
    vorn::Frame<1> descr;
    descr[0] = spawn(waiting.body(200));
    {
      vorn::BlockingSection outside;
      EXPECT_TRUE(vorn_test::wait_until([&] { return waiting.parked.load(); }));
    }
    // Holding its domain, so that its ring stays as it is while domain 0
    // scans it.
    ready.store(true);
    EXPECT_TRUE(vorn_test::wait_until_polling([&] { return release.load(); }));
    waiting.release.store(true);
    vorn_thread_join(descr[0]);
    return Val_unit;
  }));
  ASSERT_TRUE(vorn_test::wait_until_polling([&] { return ready.load(); }));

  vorn_domain_state* d1 = vorn_domain_state_of(vorn_domain_handle_id(other));
  ASSERT_NE(d1, vorn_state);
  vorn_thread_t a1 = thread_table[d1->id].active_thread;
  vorn_thread_t w1 = waiting.record.load();
  EXPECT_EQ(a1, first.load());
  scan_record r = scan(d1);
  std::vector<const volatile value*> expected = {
      &a1->descr, &a1->backtrace_last_exn, &w1->descr, &w1->backtrace_last_exn, waiting.local.load(),
  };
  std::vector<const volatile value*> w_stack = stack_slots(w1->current_stack);
  expected.insert(expected.end(), w_stack.begin(), w_stack.end());
  EXPECT_EQ(r.slots, expected);
  EXPECT_FALSE(reported(r, &own_record()->descr));

  release.store(true);
  vorn_domain_join(other);
  EXPECT_TRUE(waiting.intact.load());
}

}  // namespace
