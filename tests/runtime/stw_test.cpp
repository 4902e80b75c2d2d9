// Stop-the-world: answered by the running thread at a poll or by the service
// thread of an idle domain, and by nobody for a domain that went idle without
// entering answering mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "support/support.hpp"
#include "vorn/host.hpp"

namespace {

using std::chrono::milliseconds;

// What a stop-the-world saw while every other domain was parked.
struct observation {
  std::atomic<bool> done{false};
  std::set<int> running;  // written by the work, read after `done`
  std::atomic<int> lock_word_of_1{-1};
};

void observe(void* data) {
  auto* o = static_cast<observation*>(data);
  vorn_for_each_running_domain(
      [](vorn_domain_state* d, void* p) { static_cast<observation*>(p)->running.insert(d->id); }, o);
  if (vorn_domain_state* d = vorn_domain_state_of(1)) o->lock_word_of_1.store(d->internal->lock_word.load());
  o->done.store(true);
}

// Spawns a domain that initiates a stop-the-world running `observe`.
vorn_domain_handle* initiate_from_a_domain(observation* o) {
  return vorn_domain_spawn(vorn::closure([o](value) {
    vorn_stop_the_world(observe, o);
    return Val_unit;
  }));
}

// A domain that goes idle in a blocking section until released.
struct idle_domain {
  std::atomic<bool> idle{false};
  std::atomic<bool> release{false};
  vorn_domain_handle* handle = nullptr;

  void spawn() {
    handle = vorn_domain_spawn(vorn::closure([this](value) {
      vorn_enter_blocking_section();
      idle.store(true);
      EXPECT_TRUE(vorn_test::wait_until([this] { return release.load(); }));
      vorn_leave_blocking_section();
      return Val_unit;
    }));
    EXPECT_TRUE(vorn_test::wait_until_polling([this] { return idle.load(); }));
  }
  void finish() {
    release.store(true);
    vorn_domain_join(handle);
  }
};

TEST(StwTest, IdleDomainIsAnsweredByItsServiceThread) {
  vorn_test::start_runtime();
  idle_domain b;
  b.spawn();
  observation o;
  vorn_stop_the_world(observe, &o);
  EXPECT_TRUE(o.done.load());
  EXPECT_EQ(o.running, (std::set<int>{0, 1}));
  // Domain 1's service thread held its lock for it during the work.
  EXPECT_NE(o.lock_word_of_1.load(), 0);
  EXPECT_FALSE(b.release.load());
  b.finish();
}

TEST(StwTest, RunningDomainAnswersAtItsPollAndStaysParked) {
  vorn_test::start_runtime();
  static std::atomic<long> polls{0};
  std::atomic<bool> release{false};
  vorn_domain_handle* h = vorn_domain_spawn(vorn::closure([&release](value) {
    while (!release.load()) {
      vorn_poll();
      polls.fetch_add(1);
    }
    return Val_unit;
  }));
  ASSERT_TRUE(vorn_test::wait_until_polling([] { return polls.load() > 0; }));
  struct parked_check {
    long before = 0;
    long after = -1;
  } check;
  vorn_stop_the_world(
      [](void* p) {
        auto* c = static_cast<parked_check*>(p);
        c->before = polls.load();
        vorn_test::wait_until([] { return false; }, milliseconds(50));
        c->after = polls.load();
      },
      &check);
  EXPECT_EQ(check.before, check.after);
  ASSERT_TRUE(vorn_test::wait_until_polling([&] { return polls.load() > check.after; }));
  release.store(true);
  vorn_domain_join(h);
}

// The domain gives its lock back without vorn_bt_exit_quelt: its service
// thread must not answer, so the collection waits until the domain's thread
// takes its lock back and polls.  A watcher thread, bound to no domain, judges
// and lets the domain go on; domain 0 waits in joins, answered for by its
// service thread.
TEST(StwTest, DomainIdleWithoutAnsweringModeKeepsTheCollectionWaiting) {
  vorn_test::start_runtime();
  std::atomic<bool> idle{false};
  std::atomic<bool> go{false};
  std::atomic<bool> polled{false};
  vorn_domain_handle* b = vorn_domain_spawn(vorn::closure([&](value) {
    vorn_release_domain_lock();
    idle.store(true);
    EXPECT_TRUE(vorn_test::wait_until([&] { return go.load(); }));
    vorn_acquire_domain_lock();
    vorn_poll();
    polled.store(true);
    return Val_unit;
  }));
  ASSERT_TRUE(vorn_test::wait_until_polling([&] { return idle.load(); }));
  observation o;
  vorn_domain_handle* c = initiate_from_a_domain(&o);

  bool requested = false, waited = false, word_set = false, lock_free = false, completed = false;
  std::thread watcher([&] {
    vorn_domain_state* db = vorn_domain_state_of(1);
    requested = vorn_test::wait_until([&] { return db->internal->stw_request.load() != 0; });
    waited = !vorn_test::wait_until([&] { return o.done.load(); }, milliseconds(300));
    word_set = db->interrupt_pending.load() == 1;
    lock_free = db->internal->lock_word.load() == 0;
    go.store(true);
    completed = vorn_test::wait_until([&] { return o.done.load(); });
  });
  vorn_domain_join(c);
  vorn_domain_join(b);
  watcher.join();

  EXPECT_TRUE(requested);
  EXPECT_TRUE(waited) << "the collection completed although domain 1 was idle outside answering mode";
  EXPECT_TRUE(word_set);
  EXPECT_TRUE(lock_free);
  EXPECT_TRUE(completed);
  EXPECT_TRUE(polled.load());
  EXPECT_EQ(o.running, (std::set<int>{0, 1, 2}));
}

// With the real collector: an idle domain's stack is scanned and its value
// moved while its service thread answers.
TEST(StwTest, CollectionMovesTheValuesOfAnIdleDomain) {
  vorn_test::start_runtime();
  std::atomic<bool> idle{false};
  std::atomic<bool> release{false};
  std::atomic<bool> moved{false};
  std::atomic<bool> intact{false};
  vorn_domain_handle* h = vorn_domain_spawn(vorn::closure([&](value) {
    vorn::Frame<1> f;
    f[0] = vorn_copy_string("kept by an idle domain");
    value before = f[0];
    vorn_enter_blocking_section();
    idle.store(true);
    EXPECT_TRUE(vorn_test::wait_until([&] { return release.load(); }));
    vorn_leave_blocking_section();
    moved.store(f[0] != before);
    intact.store(std::strcmp(String_val(f[0]), "kept by an idle domain") == 0);
    return Val_unit;
  }));
  ASSERT_TRUE(vorn_test::wait_until_polling([&] { return idle.load(); }));
  uintnat count = vorn_gc_count();
  vorn_gc_collect();
  EXPECT_EQ(vorn_gc_count(), count + 1);
  release.store(true);
  vorn_domain_join(h);
  EXPECT_TRUE(moved.load());
  EXPECT_TRUE(intact.load());
}

// Several initiators at once: each answers the others' collections before
// running its own, and all values stay intact.
TEST(StwTest, ConcurrentCollectionsFromSeveralDomains) {
  vorn_test::start_runtime();
  constexpr int kDomains = 3;
  constexpr int kCollections = 30;
  std::atomic<int> intact{0};
  uintnat count = vorn_gc_count();
  std::vector<vorn_domain_handle*> handles;
  for (int i = 0; i < kDomains; i++) {
    handles.push_back(vorn_domain_spawn(vorn::closure([&intact](value) {
      vorn::Frame<1> f;
      std::string text = "domain " + std::to_string(vorn_state->id);
      f[0] = vorn_copy_string(text.c_str());
      bool ok = true;
      for (int n = 0; n < kCollections; n++) {
        vorn_gc_collect();
        ok = ok && text == String_val(f[0]);
      }
      if (ok) intact.fetch_add(1);
      return Val_unit;
    })));
  }
  for (vorn_domain_handle* h : handles) vorn_domain_join(h);
  EXPECT_EQ(intact.load(), kDomains);
  EXPECT_GE(vorn_gc_count(), count + kDomains * kCollections);
}

// Domains that start and leave while another collects without pause: entering
// waits for the collection under way, leaving answers it first.
TEST(StwTest, DomainsComeAndGoDuringCollections) {
  vorn_test::start_runtime();
  std::atomic<bool> stop{false};
  vorn_domain_handle* collector = vorn_domain_spawn(vorn::closure([&stop](value) {
    while (!stop.load()) vorn_gc_collect();
    return Val_unit;
  }));
  for (int i = 0; i < 20; i++) {
    vorn_domain_handle* h =
        vorn_domain_spawn(vorn::closure([](value) { return vorn_copy_string("short-lived"); }));
    value res = vorn_domain_join(h);
    EXPECT_STREQ(String_val(res), "short-lived");
  }
  stop.store(true);
  vorn_domain_join(collector);
}

}  // namespace
