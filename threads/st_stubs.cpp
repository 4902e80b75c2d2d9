// The thread registry, scheduling and lifecycle of the system-threads library.
//
// What is kept.  `thread_table` has one entry per possible domain: the
// domain's master lock, its active thread and its tick-thread fields.  The
// records of a domain's threads form a ring through `next`/`prev`; the active
// thread is the one that holds, or last held, the master lock, and its context
// is the one loaded in the domain state.  `vorn_thread_key` maps each
// registered OS thread to its own record.
//
// Who touches what.  A domain's ring, its records, its `active_thread` and
// its plain tick-thread fields change only in the hands of the thread that
// holds the domain's master lock; so do the context fields of its domain
// state.  The exceptions are the domain's first thread, before any other
// exists, and the only thread of a fork child.  There is no library-wide lock:
// `threads_initialized` is published last with a seq_cst store,
// `thread_next_id` is a seq_cst fetch-and-add, `tick_thread_stop` is written
// with release stores and read by the tick thread with acquire loads, and
// `requested_external_interrupt` is set by the tick thread with a release
// store and consumed by one compare-and-swap.  The tick thread takes no lock
// but its sleep's, which is innermost (tick_sleep), so the master-lock holder
// may join it.
//
// Orders that matter.  The master lock's mutex is always taken before the
// runtime's domain lock (see st_pthreads).  A thread that hands the domain
// over saves its context into its record while it still holds the master
// lock, and a thread that takes the domain restores its own record only after
// it has acquired the lock: the domain state is never written by two threads.
// A record becomes reachable from `active_thread`, and so from the root
// scanner, only once its descriptor and last exception are valid values.
//
// Host values held in C variables across an allocation or a blocking section
// are registered as local roots (local_roots_scope), which are taken off
// again on every way out, exceptions included.
#include <errno.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>

#include "foreign_exit.h"   // a registered foreign thread's end: call sites in registration
#include "thread_events.h"  // event hooks: single guarded calls at the hand-over points
#include "thread_info_internal.h"
#include "threads.h"
#include "tick_sleep.h"
#include "vorn/host.hpp"

extern "C" {

vorn_thread_table* thread_table = nullptr;
st_tlskey vorn_thread_key;
std::atomic<bool> threads_initialized{false};
scan_roots_hook prev_scan_roots_hook = nullptr;
atomic_uintnat thread_next_id{0};
__thread vorn_thread_t vorn_own_record = nullptr;

void thread_set_own_record(vorn_thread_t th) {
  vorn_own_record = th;
  st_tls_set(vorn_thread_key, th);
}

}  // extern "C"

namespace {

vorn_thread_table& current_entry() { return thread_table[vorn_state->id]; }

vorn_thread_t current_record() { return vorn_own_record; }

value descr_status(value descr) { return Field(descr, 2); }

}  // namespace

st_event& threadstatus_event(value wrapper) { return *static_cast<st_event*>(Data_custom_val(wrapper)); }

// A thread descriptor is a tag-0 block of three fields whose last is a status
// block, which its custom operations identify.  Primitives that take a
// descriptor from the program check it: anything else would be read as one.
// (Outside the unnamed namespace: the thread-information primitives use it.)
void check_descriptor(value v, const char* primitive_text) {
  if (Is_block(v) && Tag_val(v) == 0 && Wosize_val(v) == 3) {
    value status = descr_status(v);
    if (Is_block(status) && Tag_val(status) == Custom_tag && Custom_ops_val(status) == &vorn_threadstatus_ops)
      return;
  }
  vorn_invalid_argument(primitive_text);
}

namespace {

// Registers C variables as local roots of the current domain, one block each,
// each in front of the chain, and puts the chain back as it found it on every
// way out of the scope, a raise included.
class local_roots_scope {
 public:
  local_roots_scope() : saved_(vorn_state->local_roots) {}
  local_roots_scope(const local_roots_scope&) = delete;
  local_roots_scope& operator=(const local_roots_scope&) = delete;
  ~local_roots_scope() { vorn_state->local_roots = saved_; }
  void push(vorn__roots_block& block, value* var) {
    block = {vorn_state->local_roots, 1, 1, {var}};
    vorn_state->local_roots = &block;
  }

 private:
  vorn__roots_block* saved_;
};

// Takes back a registration that failed after its record was linked: the
// thread holds domain 0's master lock, and the record is domain 0's active
// record once thread_init_current has run.
void undo_registration(vorn_thread_t th, vorn_thread_t prev_active) {
  vorn_free_signal_stack(th->signal_stack);
  th->signal_stack = nullptr;
  if (current_entry().active_thread == th) {
    // What the failed raise left in the domain state (a backtrace buffer, for
    // one) is this thread's: saved into the record, it is freed with it.
    save_runtime_state();
    // The domain goes back to the state it had before: the thread that was
    // active then is active again, with its context loaded.
    if (prev_active != nullptr) restore_runtime_state(prev_active);
  }
  vorn_thread_remove_and_free(th);
  thread_set_own_record(nullptr);
}

// The state of a domain whose last record has gone names nothing that record
// owned: the domain has no thread, and a collection that another domain
// starts scans its state while it is idle.  The next thread to enter restores
// its own context over this one.
void forget_runtime_state(void) {
  vorn_exec_context none;
  vorn_exec_context_init(&none, nullptr);
  vorn_exec_context_load(vorn_state, &none);
}

// Takes `th` out of its domain's ring; the domain state stops naming its
// context, which is about to be freed.  The caller holds the master lock.
void unlink_record(vorn_thread_t th) {
  vorn_thread_table& entry = current_entry();
  if (th->next == th) {
    reset_active();
    forget_runtime_state();
  } else if (th == entry.active_thread) {
    restore_runtime_state(th->next);
  }
  th->next->prev = th->prev;
  th->prev->next = th->next;
}

}  // namespace

extern "C" {

// --- master lock by domain ----------------------------------------------------

void st_bt_lock_acquire(void) {
  // The service thread answers for an idle domain; it must stop before a
  // thread of the domain runs host code again.  Leaving answering mode and
  // taking the domain lock are one compare-and-swap while the lock is free.
  vorn_bt_acquire();
}

void st_bt_lock_release(bool other_threads_waiting) {
  // Only a domain that nobody is about to take goes idle, entering answering
  // mode as it gives the lock back (one exchange); with a waiter the domain
  // is handed over directly.
  if (!other_threads_waiting)
    vorn_bt_release_idle();
  else
    vorn_release_domain_lock();
}

void thread_lock_acquire(int32_t dom_id) {
  if (prompt_resume_on())
    prompt_resume_acquire_turn(dom_id);
  else
    st_masterlock_acquire(&thread_table[dom_id].thread_lock);
}

void thread_lock_release(int32_t dom_id) { st_masterlock_release(&thread_table[dom_id].thread_lock); }

// --- records, table and initialization ----------------------------------------

value vorn_thread_initialize(value) {
  if (threads_initialized.load(std::memory_order_seq_cst)) return Val_unit;
  if (!vorn_domain_alone())
    vorn_failwith("vorn_thread_initialize: cannot initialize Thread while several domains are running.");
  // The tick interval's starting value; raises, before anything is made, for
  // a bad one.
  thread_info_read_environment();
  prompt_resume_read_environment();
  // A table left by an earlier call, whose domain initialization raised, is
  // taken up again with the key made together with it: making them anew would
  // lose the first ones.
  if (thread_table == nullptr) {
    vorn_thread_table* table = static_cast<vorn_thread_table*>(
        vorn_stat_calloc_noexc(vorn_params->max_domains, sizeof(vorn_thread_table)));
    if (table == nullptr) vorn_fatal_error("vorn_thread_initialize: failed to allocate thread table");
    // Without a key of its own the library would store its records under
    // whatever key the variable happens to name, another user's: refused,
    // with nothing kept, so that a later call tries both again.
    st_retcode rc = st_tls_newkey(&vorn_thread_key);
    if (rc != 0) {
      vorn_stat_free(table);
      vorn_check_error(rc, "vorn_thread_initialize");
    }
    thread_table = table;
  }
  vorn_thread_domain_initialize_hook();
  prev_scan_roots_hook = vorn_scan_roots_hook.exchange(vorn_thread_scan_roots, std::memory_order_seq_cst);
  vorn_enter_blocking_section_hook = vorn_thread_enter_blocking_section;
  vorn_leave_blocking_section_hook = vorn_thread_leave_blocking_section;
  vorn_domain_external_interrupt_hook = vorn_thread_interrupt_hook;
  vorn_domain_initialize_hook = vorn_thread_domain_initialize_hook;
  vorn_domain_stop_hook = vorn_thread_domain_stop_hook;
  vorn_atfork_hook = vorn_thread_reinitialize;
  // Foreign threads test this flag before they touch the table or the key.
  threads_initialized.store(true, std::memory_order_seq_cst);
  return Val_unit;
}

void vorn_thread_domain_initialize_hook(void) {
  vorn_thread_table& entry = current_entry();
  entry.tick_thread_stop.store(0, std::memory_order_release);
  vorn_check_error(st_masterlock_init(&entry.thread_lock), "vorn_thread_domain_initialize_hook");
  prompt_resume_reset(&entry);
  vorn_thread_t th = static_cast<vorn_thread_t>(vorn_stat_alloc(sizeof(vorn_thread_struct)));
  // The context fields stay zero until the first save fills them: the main
  // thread's context lives in the domain state while it is active.
  *th = vorn_thread_struct{};
  th->domain_id = vorn_state->id;
  thread_info_started(th);  // the kernel id, for the thread-information primitives
  try {
    th->descr = vorn_thread_new_descriptor(Val_unit);
  } catch (const vorn_exception&) {
    // The record is not registered anywhere yet; without this it would be
    // lost with the error.
    vorn_stat_free(th);
    throw;
  }
  th->next = th;
  th->prev = th;
  th->backtrace_last_exn = Val_unit;
  th->memprof = vorn_memprof_main_thread(vorn_state);
  th->signal_stack = nullptr;
  thread_set_own_record(th);
  // Only now is the record reachable by the root scanner: the descriptor
  // above was allocated on the heap, and a collection then must not see a
  // half-made record.
  entry.active_thread = th;
  vorn_memprof_enter_thread(th->memprof);
  th->id = Long_val(Field(th->descr, 0));  // for the event hooks
  thread_events_begin(th);
}

vorn_thread_t vorn_thread_new_info(void) {
  vorn_domain_state* domain_state = vorn_state;
  uintnat stack_wsize = vorn_get_init_stack_wsize();
  vorn_thread_t th = static_cast<vorn_thread_t>(vorn_stat_alloc_noexc(sizeof(vorn_thread_struct)));
  if (th == nullptr) return nullptr;
  th->descr = Val_unit;
  th->next = nullptr;
  th->prev = nullptr;
  th->domain_id = domain_state->id;
  th->signal_stack = nullptr;
  vorn_exec_context_init(th, vorn_alloc_main_stack(stack_wsize));
  if (th->current_stack == nullptr) {
    vorn_stat_free(th);
    return nullptr;
  }
  th->memprof = vorn_memprof_new_thread(domain_state);
  if (th->memprof == nullptr) {
    vorn_free_stack(th->current_stack);
    vorn_stat_free(th);
    return nullptr;
  }
  th->native_id = 0;  // not known until the thread runs
  th->foreign = false;
  return th;
}

vorn_thread_t thread_alloc_and_add(void) {
  vorn_thread_t th = vorn_thread_new_info();
  if (th == nullptr) return nullptr;
  vorn_thread_t active = current_entry().active_thread;
  th->next = active->next;
  th->prev = active;
  active->next->prev = th;
  active->next = th;
  return th;
}

void vorn_thread_free_info(vorn_thread_t th) {
  vorn_memprof_delete_thread(th->memprof);
  vorn_free_stack(th->current_stack);
  vorn_free_backtrace_buffer(th->backtrace_buffer);
  vorn_free_gc_regs_buckets(th->gc_regs_buckets);
  vorn_stat_free(th);
}

value vorn_thread_self(value) { return current_entry().active_thread->descr; }

value vorn_thread_id(value th) {
  check_descriptor(th, "vorn_thread_id: not a thread descriptor");
  return Field(th, 0);
}

value vorn_set_current_thread_name(value name) {
  st_thread_set_name(String_val(name));
  return Val_unit;
}

// --- descriptors, status and join ---------------------------------------------

// No hash, serialization or fixed length: a status is compared only by identity.
const struct custom_operations vorn_threadstatus_ops = {
    .identifier = "_threadstatus",
    .finalize = vorn_threadstatus_finalize,
    .compare = vorn_threadstatus_compare,
    .hash = nullptr,
    .serialize = nullptr,
    .deserialize = nullptr,
    .compare_ext = nullptr,
    .fixed_length = nullptr,
};

value vorn_threadstatus_new(void) {
  st_event ts = nullptr;
  vorn_check_error(st_event_create(&ts), "Thread.create");
  value wrapper;
  try {
    // The data area is the event pointer itself.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    wrapper = vorn_alloc_custom(&vorn_threadstatus_ops, sizeof(st_event), 0, 1);
  } catch (...) {
    // No block will ever own the event, so no finalizer will destroy it.
    st_event_destroy(ts);
    throw;
  }
  threadstatus_event(wrapper) = ts;
  return wrapper;
}

void vorn_threadstatus_terminate(value wrapper) { st_event_trigger(threadstatus_event(wrapper)); }

st_retcode vorn_threadstatus_wait(value wrapper) {
  local_roots_scope roots;
  vorn__roots_block wrapper_roots;
  roots.push(wrapper_roots, &wrapper);
  // Read before the blocking section: once the master lock is given away a
  // collection may move the block, but the event itself stays put.
  st_event ts = threadstatus_event(wrapper);
  // Entering runs pending signal handlers first, which may raise.  Left on
  // every way out: a joiner cancelled in the wait ends like a thread
  // cancelled in host code, holding its domain, and the roots above are
  // taken off by the holder.
  vorn::BlockingSection section;
  return st_event_wait(ts);
}

void vorn_threadstatus_finalize(value wrapper) { st_event_destroy(threadstatus_event(wrapper)); }

int vorn_threadstatus_compare(value wrapper1, value wrapper2) {
  uintptr_t ts1 = reinterpret_cast<uintptr_t>(threadstatus_event(wrapper1));
  uintptr_t ts2 = reinterpret_cast<uintptr_t>(threadstatus_event(wrapper2));
  return ts1 == ts2 ? 0 : ts1 < ts2 ? -1 : 1;
}

value vorn_thread_new_descriptor(value clos) {
  value status = Val_unit;
  local_roots_scope roots;
  vorn__roots_block clos_roots, status_roots;
  roots.push(clos_roots, &clos);
  roots.push(status_roots, &status);
  status = vorn_threadstatus_new();
  // Taken only once the status exists, so that a failed attempt uses no id.
  uintnat id = thread_next_id.fetch_add(1, std::memory_order_seq_cst);
  return vorn_alloc_3(0, Val_long(static_cast<intnat>(id)), clos, status);
}

value vorn_thread_join(value th) {
  check_descriptor(th, "vorn_thread_join: not a thread descriptor");
  // Only the caller's own end could trigger its own status, and it never
  // comes while the caller waits: refuse instead of hanging.
  if (th == current_entry().active_thread->descr) vorn_check_error(EDEADLK, "Thread.join");
  st_retcode rc = vorn_threadstatus_wait(descr_status(th));
  vorn_check_error(rc, "Thread.join");
  return Val_unit;
}

// --- state switching, blocking sections and yield -------------------------------

void save_runtime_state(void) {
  static_cast<vorn_exec_context&>(*current_record()) = *vorn_state;
}

void restore_runtime_state(vorn_thread_t th) {
  vorn_domain_state* domain_state = vorn_state;
  // First, so that the record whose context is being loaded is already the
  // one the root scanner treats as running.
  thread_table[domain_state->id].active_thread = th;
  vorn_exec_context_load(domain_state, th);
  vorn_memprof_enter_thread(th->memprof);
}

void restore_unless_current(vorn_thread_t th) {
  // While `th` is still the active thread, no other thread has held the
  // domain since `th` saved its context: a thread that takes the domain
  // makes itself active as it restores its own, and one that leaves it
  // (an ending thread, a failed registration) restores another's.  The
  // domain state then still holds what the save copied out, as it was
  // left: a collection meanwhile updated the domain state's copy of each
  // moved value (the active thread's record is not read for its context),
  // and a signal handler that ran host code on this thread left and
  // entered a blocking section itself, saving what it found.  Restoring
  // would write the same context back.
  if (thread_table[th->domain_id].active_thread != th) restore_runtime_state(th);
}

void thread_init_current(vorn_thread_t th) {
  thread_set_own_record(th);
  restore_runtime_state(th);
  th->signal_stack = vorn_init_signal_stack();
}

void vorn_thread_enter_blocking_section(void) {
  save_runtime_state();
  thread_event_suspended(nullptr, VORN_THREAD_CAUSE_BLOCKING);
  thread_lock_release(vorn_state->id);
}

void vorn_thread_leave_blocking_section(void) {
  vorn_thread_t th = current_record();
  uint64_t waited_from = thread_event_ready(th, VORN_THREAD_CAUSE_BLOCKING);
  if (prompt_resume_on())
    prompt_resume_acquire(th);
  else
    st_masterlock_acquire(&thread_table[th->domain_id].thread_lock);
  restore_unless_current(th);
  thread_event_resumed(th, VORN_THREAD_CAUSE_BLOCKING, waited_from);
}

// A yield: a rotation, or what the prompt-resume policy decided.
static void yield_for(prompt_resume_request why) {
  st_masterlock* m = &current_entry().thread_lock;
  // Without the mutex: when nobody waits, a tick costs this one load.  A
  // waiter missed here is seen by a later tick.
  if (st_masterlock_waiters(m) == 0) return;
  save_runtime_state();
  // A yield that lends the domain to a returning thread, which asked for it.
  vorn_thread_event_cause cause = why == PROMPT_RESUME_LEND ? VORN_THREAD_CAUSE_PROMPT : VORN_THREAD_CAUSE_YIELD;
  uint64_t waited_from = thread_events_yielding(cause);
  if (why == PROMPT_RESUME_ROTATE)
    st_thread_yield(m);
  else
    prompt_resume_yield(m, why);
  restore_unless_current(current_record());
  thread_event_resumed(nullptr, cause, waited_from);
  // Signals that arrived while another thread ran must not wait for this
  // thread's next blocking section to be handled.
  if (vorn_check_pending_signals()) vorn_set_action_pending(vorn_state);
}

void thread_yield(void) { yield_for(PROMPT_RESUME_ROTATE); }

value vorn_thread_yield(value) {
  vorn_process_pending_actions();
  thread_yield();
  return Val_unit;
}

void vorn_thread_interrupt_hook(void) {
  // The service thread may run the hook for an idle domain; it holds no
  // record and must not yield.  The request stays for the running thread.
  if (vorn_bt_is_self()) return;
  uintnat requested = 1;
  if (vorn_state->requested_external_interrupt.compare_exchange_strong(
          requested, 0, std::memory_order_acquire, std::memory_order_relaxed)) {
    if (!prompt_resume_on()) {
      thread_yield();
      return;
    }
    prompt_resume_request why = prompt_resume_on_request();
    if (why != PROMPT_RESUME_KEEP && why != PROMPT_RESUME_KEEP_ASKING) yield_for(why);
  }
}

// --- tick thread and cleanup ----------------------------------------------------

st_retcode create_tick_thread(void) {
  vorn_thread_table& entry = current_entry();
  if (entry.tick_thread_running != 0) return 0;
  // The tick thread inherits the mask in force at its creation: with every
  // signal blocked there, signals to the process go to threads that run host
  // code.
  sigset_t mask, old_mask;
  sigfillset(&mask);
  pthread_sigmask(SIG_BLOCK, &mask, &old_mask);
  vorn_thread_tick_args* args =
      static_cast<vorn_thread_tick_args*>(vorn_stat_alloc_noexc(sizeof(vorn_thread_tick_args)));
  if (args == nullptr) vorn_fatal_error("create_tick_thread: failed to allocate thread args");
  args->domain_id = vorn_state->id;
  args->stop = &entry.tick_thread_stop;
  st_retcode rc = st_thread_create(&entry.tick_thread_id, vorn_thread_tick, args);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (rc != 0) {
    vorn_stat_free(args);
    return rc;
  }
  entry.tick_thread_running = 1;
  return 0;
}

// Runs on a thread with no record and no host code: every call below is one
// that cannot raise, so nothing crosses the start routine.
void* vorn_thread_tick(void* arg) {
  vorn_thread_tick_args* args = static_cast<vorn_thread_tick_args*>(arg);
  int domain_id = args->domain_id;
  atomic_uintnat* stop = args->stop;
  tick_schedule schedule;
  vorn_stat_free(args);
  // Named so that ps -L, top -H and gdb tell it from the threads it serves.
  char name[32];
  (void)snprintf(name, sizeof name, "vorn-tick-%d", domain_id);
  st_thread_set_name(name);
  vorn_init_domain_self(domain_id);
  vorn_domain_state* domain_state = vorn_state;
  tick_schedule_start(&schedule);
  while (stop->load(std::memory_order_acquire) == 0) {
    tick_sleep(&schedule, stop);                  // to the end of the period, or a stop request
    thread_stall_watch(domain_id, domain_state);  // stall report: looks at the request before renewing it
    // The prompt-resume policy's rotation counts the requests.
    if (prompt_resume_on()) thread_table[domain_id].prompt_counts.ticks.fetch_add(1, std::memory_order_relaxed);
    probe_tick(domain_id, domain_state);
    domain_state->requested_external_interrupt.store(1, std::memory_order_release);
    vorn_interrupt_self();
  }
  return nullptr;
}

value vorn_thread_cleanup(value) {
  vorn_thread_table& entry = current_entry();
  if (entry.tick_thread_running != 0) {
    entry.tick_thread_stop.store(1, std::memory_order_release);
    tick_sleep_wake();  // ends its sleep now, not at the end of the interval
    st_thread_join(entry.tick_thread_id);
    entry.tick_thread_stop.store(0, std::memory_order_release);
    entry.tick_thread_running = 0;
  }
  return Val_unit;
}

void reset_active(void) {
  current_entry().active_thread = nullptr;
  vorn_thread_cleanup(Val_unit);
}

// --- root scanning ----------------------------------------------------------------

void vorn_thread_scan_roots(scanning_action action, scanning_action_flags fflags, void* fdata,
                            vorn_domain_state* domain_state) {
  // The domain scanned need not be the caller's: its own entry is used.
  vorn_thread_t active = thread_table[domain_state->id].active_thread;
  if (active != nullptr) {
    vorn_thread_t th = active;
    do {
      action(fdata, th->descr, &th->descr);
      action(fdata, th->backtrace_last_exn, &th->backtrace_last_exn);
      // The running thread's stack, local roots and registers are the domain
      // state's, which the runtime reports itself; its record's copies are
      // stale.
      if (th != active && th->current_stack != nullptr)
        vorn_do_local_roots(action, fflags, fdata, th->local_roots, th->current_stack, th->gc_regs);
      th = th->next;
    } while (th != active);
  }
  if (prev_scan_roots_hook != nullptr) prev_scan_roots_hook(action, fflags, fdata, domain_state);
}

// --- creation and start -------------------------------------------------------------

value vorn_thread_new(value clos) {
  local_roots_scope roots;
  vorn__roots_block clos_roots;
  roots.push(clos_roots, &clos);
  if (vorn_debugger_in_use) vorn_fatal_error("queltdebug does not support multithreaded programs");
  vorn_check_error(create_tick_thread(), "Thread.create");
  vorn_thread_t th = thread_alloc_and_add();
  if (th == nullptr) vorn_raise_out_of_memory();
  try {
    th->descr = vorn_thread_new_descriptor(clos);
  } catch (...) {
    // A record without a descriptor must not stay in the ring: the stop hook
    // would join it.  Removed, the ring and the ids are as if the call had
    // failed before linking.
    vorn_thread_remove_and_free(th);
    throw;
  }
  th->id = Long_val(Field(th->descr, 0));  // for the event hooks
  st_retcode rc = st_thread_create(nullptr, vorn_thread_start, th);
  if (rc != 0) {
    vorn_thread_remove_and_free(th);
    vorn_check_error(rc, "Thread.create");
  }
  // The new thread cannot free the record before the creator has given the
  // master lock away.
  return th->descr;
}

// The start routine of every thread made by vorn_thread_new.  Only the closure
// can raise, and it runs inside vorn_callback_exn, which returns whatever it
// raised as an exception result; nothing else called here raises, so nothing
// crosses into the platform's thread code but the unwind that ends a thread
// by pthread_exit or cancellation.
void* vorn_thread_start(void* arg) {
  vorn_thread_t th = static_cast<vorn_thread_t>(arg);
  // First: a lock holder may be waiting to learn the kernel id.
  thread_info_started(th);
  int32_t domain_id = th->domain_id;
  // Bound first: the lock's notifications act on the calling thread's domain.
  vorn_init_domain_self(domain_id);
  uint64_t waited_from = thread_events_starting(th);
  thread_lock_acquire(domain_id);
  thread_init_current(th);
  thread_event_resumed(th, VORN_THREAD_CAUSE_START, waited_from);
  value clos = Field(th->descr, 1);
  // The descriptor must not keep the closure, and all it reaches, alive for
  // as long as the program keeps the descriptor.
  vorn_modify(&Field(th->descr, 1), Val_unit);
  try {
    (void)vorn_callback_exn(clos, Val_unit);
  } catch (...) {
    // Only the unwind of pthread_exit or of a cancellation passes the
    // callback.  It has handed back the domain with this thread's context, so
    // the thread leaves as one whose closure returned; then the unwind ends
    // the OS thread.
    thread_detach_from_runtime();
    throw;
  }
  thread_detach_from_runtime();
  return nullptr;
}

// --- termination and domain stop --------------------------------------------------

void thread_detach_from_runtime(void) {
  // Half done, a departure would leave the domain for ever to a thread that
  // is gone: joining the tick thread below is no cancellation point here.
  st_no_cancellation_scope no_cancellation;
  vorn_thread_t th = current_record();
  // After the save the record names the live stack, backtrace buffer and
  // register buckets, which the free below releases.
  save_runtime_state();
  thread_events_end(th);
  vorn_threadstatus_terminate(descr_status(th->descr));
  unlink_record(th);
  // The profiler record may be the domain state's current one.
  vorn_memprof_delete_thread(th->memprof);
  th->memprof = nullptr;
  thread_set_own_record(nullptr);
  // Joiners of this domain run only once they hold the lock, and by then the
  // record has left the ring.
  thread_lock_release(vorn_state->id);
  // Out of the ring, the record and what it names are this thread's alone:
  // given back without the lock, so that a give-back that waits for the
  // system (stack pages returned in a batch) holds up no other thread of the
  // domain.
  vorn_free_signal_stack(th->signal_stack);
  vorn_thread_free_info(th);
}

void vorn_thread_remove_and_free(vorn_thread_t th) {
  unlink_record(th);
  vorn_thread_free_info(th);
}

value vorn_thread_uncaught_exception(value exn) {
  char* msg = vorn_format_exception(exn);
  // Read after the formatting, which may allocate and move the descriptor.
  value id = Field(current_entry().active_thread->descr, 0);
  // A report that cannot be written has nowhere else to go.
  (void)fprintf(stderr, "Thread %" PRIdPTR " killed on uncaught exception %s\n", Long_val(id), msg);
  vorn_stat_free(msg);
  if (vorn_state->backtrace_active) vorn_print_exception_backtrace();
  (void)fflush(stderr);
  return Val_unit;
}

void vorn_thread_domain_stop_hook(void) {
  // The last domain leaves with the process; its threads are not waited for.
  if (vorn_num_domains_running.load(std::memory_order_acquire) == 1) return;
  for (;;) {
    // Afresh each pass: the joined thread unlinked itself before the join
    // returned with the master lock.
    vorn_thread_t active = current_entry().active_thread;
    if (active->next == active) break;
    vorn_thread_join(active->next->descr);
  }
  thread_events_end(nullptr);
  vorn_threadstatus_terminate(descr_status(current_entry().active_thread->descr));
  reset_active();
  // The runtime frees what the domain state names (stack, buffers, profiler
  // record) when the domain ends; only the record itself is the library's.
  vorn_stat_free(current_record());
  // The thread may outlive the domain; its key must not name freed memory.
  thread_set_own_record(nullptr);
}

// --- foreign threads ----------------------------------------------------------------

// Foreign code calls in here from threads the library did not create: no C++
// exception may leave either function, and neither is a cancellation point,
// since a caller in C could not take part in an unwind that stopped half-way.
int vorn_c_thread_register(void) {
  if (!threads_initialized.load(std::memory_order_seq_cst)) return 0;
  st_no_cancellation_scope no_cancellation;
  if (current_record() != nullptr) return 0;
  vorn_init_domain_self(0);
  thread_lock_acquire(0);
  vorn_thread_t th = nullptr;
  vorn_thread_t prev_active = nullptr;
  try {
    if (foreign_exit_prepare() == 0 && create_tick_thread() == 0) {
      prev_active = current_entry().active_thread;
      if (prev_active != nullptr) {
        th = thread_alloc_and_add();
      } else {
        // Domain 0's last record has gone (all its threads ended): the new
        // record starts a ring of its own, as a domain's first thread does,
        // and becomes the active thread below.
        th = vorn_thread_new_info();
        if (th != nullptr) {
          th->next = th;
          th->prev = th;
        }
      }
      if (th != nullptr) {
        thread_info_started(th);  // the kernel id, for the thread-information primitives
        thread_init_current(th);
        th->descr = vorn_thread_new_descriptor(Val_unit);
        th->id = Long_val(Field(th->descr, 0));  // for the event hooks
        // Should the thread end still registered, its end unregisters it.
        if (foreign_exit_watch(th) == 0) {
          thread_events_begin(th);
          vorn_enter_blocking_section_no_pending();
          th->foreign = true;
          return 1;
        }
        undo_registration(th, prev_active);
      }
    }
  } catch (...) {
    if (th != nullptr) undo_registration(th, prev_active);
  }
  thread_lock_release(0);
  return 0;
}

int vorn_c_thread_unregister(void) {
  // Before initialization the key names nothing of the library's.  A domain's
  // main thread or a created thread also has a record, but leaving it through
  // unregistration would free the record under its own feet.
  if (!threads_initialized.load(std::memory_order_seq_cst)) return 0;
  vorn_thread_t th = current_record();
  if (th == nullptr || !th->foreign) return 0;
  th->foreign = false;
  foreign_exit_forget();
  st_no_cancellation_scope no_cancellation;
  try {
    vorn_leave_blocking_section();
    thread_detach_from_runtime();
  } catch (...) {
    // Neither raises; if one ever did, the thread would be half gone with
    // domain 0's master lock possibly held: no state to return to.
    vorn_fatal_error("vorn_c_thread_unregister: unexpected exception while leaving the runtime");
  }
  return 1;
}

// --- fork ---------------------------------------------------------------------------

void vorn_thread_reinitialize(void) {
  // First, while the ring still names them: the hooks' locks and counts, which
  // vanished threads may have held, and the vanished threads' end for them.
  thread_events_after_fork();
  vorn_thread_table& entry = current_entry();
  vorn_thread_t active = entry.active_thread;
  vorn_thread_t th = active->next;
  uintnat vanished = 0;  // for the fork_repair probe
  while (th != active) {
    vorn_thread_t next = th->next;
    vanished++;
    // The thread is gone in the child: its status says so, so that a join
    // on its descriptor returns instead of waiting forever.  Set without its
    // mutex, which a vanished thread may hold: the child has one thread, and
    // the event's locks are remade below.
    st_event_trigger_in_child(threadstatus_event(descr_status(th->descr)));
    // Its signal stack is memory of the child's like any other; only the
    // thread that used it is gone.
    vorn_free_signal_stack(th->signal_stack);
    vorn_thread_free_info(th);
    th = next;
  }
  active->next = active;
  active->prev = active;
  thread_info_started(active);  // the survivor has a new kernel id in the child
  // The parent's tick thread does not exist here: with the fields cleared,
  // cleanup has nothing to join and the next creation starts a fresh one.
  entry.tick_thread_running = 0;
  entry.tick_thread_stop.store(0, std::memory_order_release);
  tick_sleep_after_fork();
  vorn_reset_domain_lock();
  vorn_acquire_domain_lock();
  // The inherited mutex and condition variable may be in any state their
  // vanished users left; they are abandoned, not touched.
  entry.thread_lock.init = false;
  if (st_masterlock_init(&entry.thread_lock) != 0)
    vorn_fatal_error("Unix.fork: failed to reinitialize master lock");
  prompt_resume_reset(&entry);
  vorn_channels_reinit_mutexes();
  // Every status alive at the fork, the surviving thread's and those of
  // threads that ended before it included, may have had its mutex held or
  // waiters counted by vanished threads (joiners), which would keep a join
  // or the status's finalizer waiting forever; made afresh, each keeping its
  // status, they can be waited on, triggered and finalized in the child.  A
  // status that cannot be made afresh would keep that wait: the child cannot
  // keep its promises and ends, as it does when the master lock fails.
  if (st_event_reinit_all_in_child() != 0)
    vorn_fatal_error("Unix.fork: failed to reinitialize thread status");
  probe_fork_repair(vanished);
}

}  // extern "C"
