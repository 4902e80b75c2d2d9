// A blocking section with nobody else in the domain: the domain goes idle
// through the master lock's word, in answering mode, so that another
// domain's collections are answered while the thread is away; the thread
// comes back to the context the domain state still holds, with every value
// the collector moved meanwhile, its errno and the hooks' events in order;
// and a thread that another has run in between gets its own context back.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "internal.h"
#include "support/support.hpp"
#include "support/threads_support.hpp"
#include "threads.h"
#include "vorn/host.hpp"
#include "vorn/thread_events.h"

namespace {

using vorn_test::own_record;

void start(unsigned long gc_torture = 0) {
  vorn_runtime_config config{};
  config.gc_torture = gc_torture;
  vorn_test::start_runtime(&config);
  vorn_thread_initialize(Val_unit);
}

struct event {
  int64_t thread;
  vorn_thread_event what;
  vorn_thread_event_cause cause;
  bool operator==(const event&) const = default;
};

std::mutex events_mutex;
std::vector<event> events;  // under events_mutex

void record(const vorn_thread_event_info* info, void*) {
  std::lock_guard<std::mutex> guard(events_mutex);
  events.push_back({info->thread_id, info->event, info->cause});
}

// Another domain allocates, and so collects at every allocation, while this
// one sits in a blocking section that it entered through the word: the
// collections are answered for it, and the values they moved are read
// right after the section from the context it kept.
TEST(BlockingSectionAlone, CollectionsAreAnsweredMeanwhileAndMovedValuesReadBack) {
  start(1);
  vorn::Frame<2> kept;
  kept[0] = vorn_alloc(1, 0);
  Field(kept[0], 0) = Val_long(1234);
  kept[1] = vorn_alloc(1, 0);
  Field(kept[1], 0) = Val_long(77);
  vorn_modify_generational_global_root(&vorn_state->backtrace_last_exn, kept[1]);
  value block_before = kept[0];
  vorn_thread_t self = own_record();
  {
    std::lock_guard<std::mutex> guard(events_mutex);
    events.clear();
  }
  int handle = vorn_thread_event_hook_add(VORN_THREAD_READY | VORN_THREAD_RESUMED | VORN_THREAD_SUSPENDED,
                                          record, nullptr);
  ASSERT_GT(handle, 0);

  std::atomic<bool> inside{false};
  std::atomic<bool> collected{false};
  uintnat collections_before = vorn_gc_count();
  vorn_domain_handle* other = vorn_domain_spawn(vorn::closure([&](value) {
    EXPECT_TRUE(vorn_test::wait_until_polling([&] { return inside.load(); }));
    vorn::Frame<1> garbage;
    for (int i = 0; i < 8; i++) garbage[0] = vorn_alloc(2, 0);
    collected.store(true);
    return Val_unit;
  }));

  uint32_t word_inside = 0;
  int lock_word_inside = 0;
  bool collected_inside = false;
  int errno_after = 0;
  {
    vorn::BlockingSection section;
    word_inside = thread_table[0].thread_lock.busy.load();
    // The service thread may hold the lock a moment, answering a request
    // that the other domain's start made: read it once it is free.
    std::atomic<int>& lock_word = vorn_state->internal->lock_word;
    EXPECT_TRUE(vorn_test::wait_until([&] { return (lock_word.load() & domain_lock_state) == domain_lock_free; }));
    lock_word_inside = lock_word.load();
    inside.store(true);
    collected_inside = vorn_test::wait_until([&] { return collected.load(); });
    errno = E2BIG;
  }
  errno_after = errno;
  vorn_thread_event_hook_remove(handle);
  // Answers the collections still waiting for this domain, should the
  // section have left them unanswered, so that the join below fails the test
  // instead of freezing it.
  EXPECT_TRUE(vorn_test::wait_until_polling([&] { return collected.load(); }));
  vorn_domain_join(other);

  // Given back through the word, with nobody waiting: free and unguarded,
  // the domain lock free in answering mode.
  EXPECT_EQ(word_inside, 0u);
  EXPECT_EQ(lock_word_inside, domain_lock_free | domain_lock_answering);
  EXPECT_TRUE(collected_inside) << "the other domain's collections waited for this domain";
  EXPECT_GT(vorn_gc_count(), collections_before);
  EXPECT_EQ(errno_after, E2BIG);
  EXPECT_EQ(thread_table[0].active_thread, self);
  EXPECT_NE(kept[0], block_before) << "no collection moved the block";
  EXPECT_EQ(Field(kept[0], 0), Val_long(1234));
  EXPECT_EQ(vorn_state->backtrace_last_exn, kept[1]);
  EXPECT_EQ(Field(vorn_state->backtrace_last_exn, 0), Val_long(77));
  std::vector<event> mine;
  {
    std::lock_guard<std::mutex> guard(events_mutex);
    for (const event& e : events)
      if (e.thread == self->id) mine.push_back(e);
  }
  std::vector<event> expected = {
      {self->id, VORN_THREAD_SUSPENDED, VORN_THREAD_CAUSE_BLOCKING},
      {self->id, VORN_THREAD_READY, VORN_THREAD_CAUSE_BLOCKING},
      {self->id, VORN_THREAD_RESUMED, VORN_THREAD_CAUSE_BLOCKING},
  };
  EXPECT_EQ(mine, expected);
  vorn_modify_generational_global_root(&vorn_state->backtrace_last_exn, Val_unit);
}

// A thread comes back to the context the domain state holds only while no
// other thread has run in the domain since it left; otherwise to its own
// record's.  The record is marked while the thread is away, so that which
// of the two came back shows.
class ContextOnReturn : public testing::TestWithParam<bool> {};

TEST_P(ContextOnReturn, IsTheRecordsOnlyWhenAnotherThreadRanMeanwhile) {
  const bool another_runs = GetParam();
  start();
  vorn_thread_t self = own_record();
  void* handler_before = vorn_state->exn_handler;
  int marker = 0;
  std::atomic<bool> started{false};
  std::atomic<bool> go{false};
  std::atomic<bool> away_again{false};
  std::atomic<bool> finish{false};
  vorn::Frame<1> descr;
  descr[0] = vorn_test::spawn([&] {
    started.store(true);
    {
      vorn::BlockingSection away;
      EXPECT_TRUE(vorn_test::wait_until([&] { return go.load(); }));
    }
    // Back in the domain, and away again: it stays the active thread.
    vorn::BlockingSection away;
    away_again.store(true);
    EXPECT_TRUE(vorn_test::wait_until([&] { return finish.load(); }));
  });
  // Let it start and wait outside the domain.
  {
    vorn::BlockingSection outside;
    ASSERT_TRUE(vorn_test::wait_until([&] { return started.load(); }));
  }
  ASSERT_EQ(thread_table[0].active_thread, self);
  {
    vorn::BlockingSection section;
    // Only the record: what a restore would load.
    self->exn_handler = &marker;
    if (another_runs) {
      // The other thread takes the domain and gives it back.
      go.store(true);
      EXPECT_TRUE(vorn_test::wait_until([&] { return away_again.load(); }));
    }
  }
  void* handler_after = vorn_state->exn_handler;
  vorn_state->exn_handler = handler_before;
  go.store(true);
  finish.store(true);
  vorn_thread_join(descr[0]);
  EXPECT_EQ(thread_table[0].active_thread, self);
  EXPECT_EQ(handler_after, another_runs ? static_cast<void*>(&marker) : handler_before);
}

INSTANTIATE_TEST_SUITE_P(Threads, ContextOnReturn, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AfterAnotherThread" : "Alone");
                         });

}  // namespace
