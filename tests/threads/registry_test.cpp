// The thread registry: initialization (once, only while one domain runs, and
// again after a failed attempt), the main thread's record and descriptor, the
// ring of records, records that cannot be made, and thread names.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>

#include "support/support.hpp"
#include "support/threads_support.hpp"
#include "threads.h"
#include "vorn/host.hpp"

namespace {

using vorn_test::raised_text;

// A second domain that runs until released, polling so that it answers
// collections.
struct parked_domain {
  // Set by the new domain once its closure is running. Atomic, because the two domains read and
  // write it from different threads.
  std::atomic<bool> running{false};
  std::atomic<bool> release{false};
  // Stays null until spawn() has run, so finish() must come after it.
  vorn_domain_handle* handle = nullptr;

  void spawn() {
    // The closure captures `this`, so the object has to outlive the domain: each test that calls
    // spawn() also calls finish() before the object leaves its scope.
    handle = vorn_domain_spawn(vorn::closure([this](value) {
      running.store(true);
      EXPECT_TRUE(vorn_test::wait_until_polling([this] { return release.load(); }));
      return Val_unit;
    }));
    // Returns only when the second domain is seen running, so the caller can count on several
    // domains from here on. A failed ASSERT leaves spawn() alone, not the calling test.
    ASSERT_TRUE(vorn_test::wait_until_polling([this] { return running.load(); }));
  }
  void finish() {
    // The flag goes up before the join: the closure returns only after its wait for `release`
    // ends, and the join waits for the domain.
    release.store(true);
    vorn_domain_join(handle);
  }
};

// Does nothing when called; the tests only compare its address, to see which hook is installed or
// saved.
void other_scan_hook(scanning_action, scanning_action_flags, void*, vorn_domain_state*) {}
void other_atfork_hook(void) {}

// --- initialization -------------------------------------------------------------

class RegistryInitialized : public testing::TestWithParam<bool> {};

// Runs twice, with and without a scan hook installed beforehand; apart from the saved previous
// hook, both runs must end in the same state.
TEST_P(RegistryInitialized, MainThreadIsThreadZeroInARingOfOne) {
  const bool had_hook = GetParam();
  vorn_test::start_runtime();
  // Must be stored before initialization, which exchanges the hook and keeps the old value in
  // prev_scan_roots_hook. Stored later, it would replace the library's own hook.
  if (had_hook) vorn_scan_roots_hook.store(other_scan_hook);
  vorn_thread_initialize(Val_unit);

  EXPECT_TRUE(threads_initialized.load());
  ASSERT_NE(thread_table, nullptr);
  vorn_thread_t main_record = thread_table[0].active_thread;
  ASSERT_NE(main_record, nullptr);
  // A ring of one links to itself both ways, so walking or inserting needs no null test.
  EXPECT_EQ(main_record->next, main_record);
  EXPECT_EQ(main_record->prev, main_record);
  EXPECT_EQ(main_record->domain_id, 0);
  EXPECT_EQ(st_tls_get(vorn_thread_key), main_record);
  // The initializing thread comes out holding its domain's master lock, with nobody queued for it.
  EXPECT_TRUE(vorn_test::masterlock_busy(0));
  EXPECT_EQ(st_masterlock_waiters(&thread_table[0].thread_lock), 0u);

  value self = vorn_thread_self(Val_unit);
  EXPECT_EQ(self, main_record->descr);
  EXPECT_EQ(vorn_thread_id(self), Val_int(0));
  EXPECT_EQ(Tag_val(self), 0u);
  // Of the descriptor's three fields, field 1 starts as unit and field 2 is a custom block,
  // recognized by its operations table.
  EXPECT_EQ(Wosize_val(self), 3u);
  EXPECT_EQ(Field(self, 1), Val_unit);
  EXPECT_EQ(Custom_ops_val(Field(self, 2)), &vorn_threadstatus_ops);
  EXPECT_EQ(main_record->backtrace_last_exn, Val_unit);

  // Without an earlier hook the saved pointer is null.
  EXPECT_EQ(prev_scan_roots_hook, had_hook ? other_scan_hook : nullptr);
  EXPECT_EQ(vorn_scan_roots_hook.load(), vorn_thread_scan_roots);
  EXPECT_EQ(vorn_enter_blocking_section_hook, vorn_thread_enter_blocking_section);
  EXPECT_EQ(vorn_leave_blocking_section_hook, vorn_thread_leave_blocking_section);
  EXPECT_EQ(vorn_domain_external_interrupt_hook, vorn_thread_interrupt_hook);
  EXPECT_EQ(vorn_domain_initialize_hook, vorn_thread_domain_initialize_hook);
  EXPECT_EQ(vorn_domain_stop_hook, vorn_thread_domain_stop_hook);
  EXPECT_EQ(vorn_atfork_hook, vorn_thread_reinitialize);
}

INSTANTIATE_TEST_SUITE_P(PreviousScanHook, RegistryInitialized, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Installed" : "None";
                         });

TEST(Registry, InitializingAgainChangesNothingEvenWhileSeveralDomainsRun) {
  vorn_test::start_runtime();
  vorn_thread_initialize(Val_unit);
  parked_domain other;
  // Spawned after the first initialization, since that one is refused while several domains run;
  // only the repeated call gets past.
  other.spawn();
  vorn_thread_table* table = thread_table;
  st_tlskey key = vorn_thread_key;
  vorn_thread_t main_record = thread_table[0].active_thread;
  // A foreign function stands in the slot, so a second call that installed the hooks again would
  // be seen to overwrite it.
  vorn_atfork_hook = other_atfork_hook;

  // A new key would fail; a repeated domain-alone test would raise.
  vorn_posix_fault_inject(POSIX_KEY_CREATE, 0, 1, EAGAIN);
  EXPECT_EQ(vorn_thread_initialize(Val_unit), Val_unit);
  // Zero hits show that the call returned without reaching key creation, rather than failing there
  // and hiding it.
  EXPECT_EQ(vorn_posix_fault_hits(POSIX_KEY_CREATE), 0u);
  vorn_posix_fault_clear();

  EXPECT_EQ(thread_table, table);
  EXPECT_EQ(vorn_thread_key, key);
  EXPECT_EQ(thread_table[0].active_thread, main_record);
  EXPECT_EQ(st_tls_get(vorn_thread_key), main_record);
  // A second exchange would have made the library its own previous hook.
  EXPECT_EQ(prev_scan_roots_hook, nullptr);
  EXPECT_EQ(vorn_atfork_hook, other_atfork_hook);
  vorn_atfork_hook = vorn_thread_reinitialize;
  other.finish();
}

TEST(Registry, InitializationWhileSeveralDomainsRunRaisesAndLeavesNothing) {
  vorn_test::start_runtime();
  parked_domain other;
  other.spawn();
  // The exception is turned into text, so the test can go on and look at what the refused call
  // left behind.
  EXPECT_EQ(raised_text([] { vorn_thread_initialize(Val_unit); }),
            "Failure(\"vorn_thread_initialize: cannot initialize Thread while several domains are "
            "running.\")");
  // A refusal leaves no table at all, unlike a failed master lock, after which the table stays for
  // the next attempt (see RegistryRetry).
  EXPECT_EQ(thread_table, nullptr);
  EXPECT_FALSE(threads_initialized.load());
  EXPECT_EQ(vorn_scan_roots_hook.load(), nullptr);
  // Claims only that the library's function is absent; what the runtime keeps in this slot by
  // default is left open.
  EXPECT_NE(vorn_enter_blocking_section_hook, vorn_thread_enter_blocking_section);
  other.finish();

  // Alone again, the domain can initialize.
  vorn_thread_initialize(Val_unit);
  EXPECT_TRUE(threads_initialized.load());
  EXPECT_NE(thread_table, nullptr);
}

class RegistryRetry : public testing::TestWithParam<vorn_posix_call> {};

TEST_P(RegistryRetry, AfterTheMasterLockFailedReusesTheTableAndKey) {
  vorn_test::start_runtime();
  vorn_posix_fault_inject(GetParam(), 0, 1, EAGAIN);
  // EAGAIN supplies the words after the colon. The name before it is the per-domain hook's,
  // although the test called vorn_thread_initialize.
  EXPECT_EQ(raised_text([] { vorn_thread_initialize(Val_unit); }),
            "Sys_error(\"vorn_thread_domain_initialize_hook: Resource temporarily unavailable\")");
  EXPECT_EQ(vorn_posix_fault_hits(GetParam()), 1u);
  EXPECT_FALSE(threads_initialized.load());
  ASSERT_NE(thread_table, nullptr);
  // The table survives, but domain 0's entry must look unused, with no active record and no
  // initialized lock, so that the retry can fill it.
  EXPECT_EQ(thread_table[0].active_thread, nullptr);
  EXPECT_FALSE(thread_table[0].thread_lock.init);
  // Hooks may go in only after everything that can fail; otherwise the runtime would call into a
  // half-made library.
  EXPECT_EQ(vorn_scan_roots_hook.load(), nullptr);
  vorn_thread_table* table = thread_table;
  st_tlskey key = vorn_thread_key;

  // A second key would fail to be made, and a second table would leak.
  vorn_posix_fault_inject(POSIX_KEY_CREATE, 0, 1, EAGAIN);
  vorn_thread_initialize(Val_unit);
  EXPECT_EQ(vorn_posix_fault_hits(POSIX_KEY_CREATE), 0u);
  vorn_posix_fault_clear();
  EXPECT_TRUE(threads_initialized.load());
  EXPECT_EQ(thread_table, table);
  EXPECT_EQ(vorn_thread_key, key);
  ASSERT_NE(thread_table[0].active_thread, nullptr);
  // The retry has to bind the calling thread to the new record too, though the key itself is the
  // old one.
  EXPECT_EQ(st_tls_get(vorn_thread_key), thread_table[0].active_thread);
  EXPECT_TRUE(thread_table[0].thread_lock.init);
  EXPECT_EQ(vorn_thread_id(vorn_thread_self(Val_unit)), Val_int(0));
}

// The lock's one POSIX object; its hand-overs need no condition variable.
INSTANTIATE_TEST_SUITE_P(FailingCreation, RegistryRetry, testing::Values(POSIX_MUTEX_INIT),
                         [](const testing::TestParamInfo<vorn_posix_call>&) { return "Mutex"; });

// --- records ---------------------------------------------------------------------

TEST(Registry, NewRecordsGoRightAfterTheActiveOne) {
  vorn_test::start_runtime();
  vorn_thread_initialize(Val_unit);
  vorn_thread_t a = thread_table[0].active_thread;
  vorn_thread_t b = thread_alloc_and_add();
  vorn_thread_t c = thread_alloc_and_add();
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);

  // With `a` active, adding `b` gives a, b; adding `c` gives a, c, b. The later record comes
  // first, and the ring closes from `b` back to `a`.
  EXPECT_EQ(a->next, c);
  EXPECT_EQ(c->next, b);
  EXPECT_EQ(b->next, a);
  EXPECT_EQ(a->prev, b);
  EXPECT_EQ(b->prev, c);
  EXPECT_EQ(c->prev, a);
  // Adding makes no record active and binds no thread to it.
  EXPECT_EQ(thread_table[0].active_thread, a);
  EXPECT_EQ(st_tls_get(vorn_thread_key), a);

  // What the root scanner and the first restore read of a record that never
  // ran.
  EXPECT_EQ(b->descr, Val_unit);
  EXPECT_EQ(b->backtrace_last_exn, Val_unit);
  EXPECT_EQ(b->domain_id, 0);
  ASSERT_NE(b->current_stack, nullptr);
  // Equal pointers mean an empty stack: a scan from base up to sp finds no slots.
  EXPECT_EQ(b->current_stack->sp, b->current_stack->base);
  EXPECT_EQ(b->current_stack->wsize, vorn_get_init_stack_wsize());
  EXPECT_EQ(b->c_stack, nullptr);
  EXPECT_EQ(b->local_roots, nullptr);
  EXPECT_EQ(b->gc_regs, nullptr);
  EXPECT_EQ(b->gc_regs_buckets, nullptr);
  EXPECT_EQ(b->backtrace_pos, 0);
  EXPECT_EQ(b->backtrace_buffer, nullptr);
  EXPECT_EQ(b->exn_handler, nullptr);
  EXPECT_NE(b->memprof, nullptr);
  // Each record owns a profiler record of its own; sharing one would mix up two threads.
  EXPECT_NE(b->memprof, c->memprof);
  EXPECT_EQ(b->signal_stack, nullptr);
  EXPECT_EQ(b->trap_sp_off, 1);
  EXPECT_EQ(b->trap_barrier_off, 2);
  EXPECT_EQ(b->external_raise, nullptr);

  // Unlinking reads the record's own links, so it comes before the free. Taking out `b` leaves a,
  // c; taking out `c` leaves `a` linked to itself.
  for (vorn_thread_t th : {b, c}) {
    th->prev->next = th->next;
    th->next->prev = th->prev;
    vorn_thread_free_info(th);
  }
  EXPECT_EQ(a->next, a);
  EXPECT_EQ(a->prev, a);
}

class RegistryNewInfoFailure : public testing::TestWithParam<vorn_fault> {};

// Under LeakSanitizer, whatever a failed attempt allocated and did not free
// is reported at exit.
TEST_P(RegistryNewInfoFailure, ReturnsNullAndFreesWhatItMade) {
  vorn_test::start_runtime();
  vorn_thread_initialize(Val_unit);
  vorn_thread_t a = thread_table[0].active_thread;

  // Armed for one failure, so it is spent by the first call and has to be armed again below.
  // Arming also restarts the hit count, which is why 1 is expected both times.
  vorn_fault_inject(GetParam(), 0, 1);
  EXPECT_EQ(vorn_thread_new_info(), nullptr);
  EXPECT_EQ(vorn_fault_hits(GetParam()), 1u);

  vorn_fault_inject(GetParam(), 0, 1);
  EXPECT_EQ(thread_alloc_and_add(), nullptr);
  EXPECT_EQ(vorn_fault_hits(GetParam()), 1u);
  vorn_fault_clear();
  // A record may join the ring only once it is complete: after a failure the ring is still the one
  // record it was.
  EXPECT_EQ(a->next, a);
  EXPECT_EQ(a->prev, a);
  EXPECT_EQ(thread_table[0].active_thread, a);
}

// Each value makes a different allocation fail, so each run checks the cleanup from another stage
// of making a record.
INSTANTIATE_TEST_SUITE_P(Faults, RegistryNewInfoFailure,
                         testing::Values(VORN_FAULT_STAT_ALLOC_NOEXC, VORN_FAULT_MAIN_STACK,
                                         VORN_FAULT_MEMPROF_THREAD),
                         [](const testing::TestParamInfo<vorn_fault>& info) -> std::string {
                           switch (info.param) {
                             case VORN_FAULT_STAT_ALLOC_NOEXC:
                               return "Record";
                             case VORN_FAULT_MAIN_STACK:
                               return "Stack";
                             default:
                               return "ProfilerRecord";
                           }
                         });

// --- names -----------------------------------------------------------------------

std::string own_kernel_name() {
  // Goes by the calling thread's kernel id, because /proc/self/comm would give the main thread's
  // name whichever thread asks.
  std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::string name;
  // Drops the newline that ends the file. If the file could not be opened, the name stays empty
  // and matches none of the cases.
  std::getline(comm, name);
  return name;
}

TEST(Registry, ThreadNameIsSetAndCutAtACharacterBoundary) {
  vorn_test::start_runtime();
  vorn_thread_initialize(Val_unit);
  struct {
    const char* given;
    // What the kernel should report. Linux keeps 15 bytes of a thread name and a final zero, so
    // the 26-letter case ends at its 15th letter, `o`.
    const char* kept;
  } cases[] = {
      {"worker", "worker"},
      {"fifteen-bytes-x", "fifteen-bytes-x"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmno"},
      // A two-byte character ending at byte 15 fits; one at bytes 15 and 16
      // does not and goes whole.
      {"abcdefghijklm\xC3\xA9z", "abcdefghijklm\xC3\xA9"},
      {"abcdefghijklmn\xC3\xA9z", "abcdefghijklmn"},
      // Three-byte characters: bytes 13-15 fit, 14-16 do not.
      {"abcdefghijkl\xE2\x82\xACxyz", "abcdefghijkl\xE2\x82\xAC"},
      {"abcdefghijklm\xE2\x82\xAC", "abcdefghijklm"},
      // Four-byte characters: the fourth would end at byte 16.
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      // No character starts in the first 16 bytes: there is no boundary to
      // back off to, and the cut is at the limit.
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80",
       "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80"},
  };
  // All cases rename the same thread, and neighbouring cases expect different names, so a call
  // that set nothing would show up as the previous case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(vorn_set_current_thread_name(vorn_copy_string(c.given)), Val_unit);
    // Compares contents byte by byte, not pointers, so a character cut in half would be noticed.
    EXPECT_EQ(own_kernel_name(), c.kept);
  }
}

}  // namespace
