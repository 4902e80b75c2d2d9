// Domains: the runtime's start, the domain table, spawning and joining.
//
// The table holds one entry per possible domain (state and bookkeeping side
// by side), allocated once by vorn_runtime_init and never freed, so a pointer
// to a domain state stays valid for the life of the process; a signal handler
// walks it without a lock.  An id is in use from the spawn that picks it until
// the domain has fully left (its thread's very last step), and a reused id
// reuses its entry, reinitialised by the spawn.
//
// A domain's life, in its own OS thread:
//   bind to the id, make the execution context, take the domain lock, enter
//   the running set, initialize hook, closure, stop hook, leave the running
//   set (answering a pending stop-the-world first), stop the service thread,
//   free the context, give the domain lock back, free the id.
// The spawner starts the service thread before the domain's thread, so that
// both creation failures are reported to it as "Domain.spawn" errors.
#include <pthread.h>

#include <cstdlib>
#include <new>

#include "internal.h"

extern "C" {

__thread struct vorn_domain_state* vorn_state __attribute__((tls_model("initial-exec"))) = nullptr;

const struct vorn_parameters* vorn_params = nullptr;
std::atomic<intnat> vorn_num_domains_running{0};

}  // extern "C"

struct vorn_domain_handle {
  int id;
  pthread_t thread;
  // Until the domain runs it.  A generational global root while the handle
  // lives.  Written by the spawner, then by the domain's thread.
  value closure;
  // The closure's result, or what it raised.  A generational global root
  // while the handle lives; written by the domain's thread before it leaves,
  // read by the joiner after pthread_join.
  value result;
  bool raised;
};

namespace {

struct domain_entry {
  vorn_domain_state state;
  vorn_domain_internal internal;
  bool in_use;  // under domains_mutex
};

vorn_parameters parameters;
domain_entry* table = nullptr;  // written once by vorn_runtime_init
int table_size = 0;
std::atomic<bool> runtime_started{false};

// Guards the entries' `in_use` and the count of running domains' changes
// that pair with them.  Never held while waiting for anything else.
pthread_mutex_t domains_mutex = PTHREAD_MUTEX_INITIALIZER;

template <typename T>
T or_default(T v, T fallback) {
  return v > 0 ? v : fallback;
}

void fill_parameters(const vorn_runtime_config* config) {
  vorn_runtime_config none{};
  if (config == nullptr) config = &none;
  parameters.max_domains = static_cast<uintnat>(or_default(config->max_domains, 16));
  parameters.heap_size = or_default<size_t>(config->heap_size, size_t{4} << 20);
  parameters.max_heap_size = or_default<size_t>(config->max_heap_size, size_t{1} << 30);
  if (parameters.max_heap_size < parameters.heap_size) parameters.max_heap_size = parameters.heap_size;
  parameters.init_stack_wsize = or_default<size_t>(config->init_stack_wsize, 16384);
  parameters.gc_torture = config->gc_torture;
  // Read once, before any other thread of the runtime exists.
  if (const char* torture = std::getenv("VORN_GC_TORTURE")) {  // NOLINT(concurrency-mt-unsafe)
    parameters.gc_torture = std::strtoul(torture, nullptr, 10);
  }
}

// Makes entry `id` fit for a new domain: no request, no context, lock free.
// Its `id` and `internal` never change after start-up: other domains read
// them at any time.
void reset_entry(int id) {
  domain_entry& e = table[id];
  vorn_domain_state& d = e.state;
  vorn_exec_context_init(&d, nullptr);
  d.backtrace_active = 0;
  d.requested_external_interrupt.store(0, std::memory_order_relaxed);
  d.interrupt_pending.store(0, std::memory_order_relaxed);
  d.action_pending.store(0, std::memory_order_relaxed);
  d.memprof_current = nullptr;
  vorn_domain_internal_reset(&d);
}

// Picks the lowest free id and counts the domain running; -1 when none.
int claim_id() {
  vorn::mutex_guard g(&domains_mutex);
  for (int id = 0; id < table_size; id++) {
    if (!table[id].in_use) {
      table[id].in_use = true;
      vorn_num_domains_running.fetch_add(1, std::memory_order_seq_cst);
      return id;
    }
  }
  return -1;
}

void free_id(int id) {
  vorn::mutex_guard g(&domains_mutex);
  table[id].in_use = false;
}

// Undoes a spawn whose threads could not be started.
void abandon_spawn(vorn_domain_handle* h) {
  vorn_num_domains_running.fetch_sub(1, std::memory_order_seq_cst);
  free_id(h->id);
  vorn_remove_generational_global_root(&h->closure);
  vorn_remove_generational_global_root(&h->result);
  vorn_stat_free(h);
}

// Runs the hooks and the closure, leaving the outcome in the handle.  A hook
// that raises ends the domain with that exception; the stop hook is skipped
// when the initialize hook failed, for the library has no state to stop then.
void run_domain(vorn_domain_handle* h) {
  bool initialized = false;
  try {
    if (vorn_domain_initialize_hook != nullptr) vorn_domain_initialize_hook();
    initialized = true;
    // No allocation between taking the closure out of its root and the
    // callback, which keeps it on the domain's stack for the call.
    value closure = h->closure;
    vorn_modify_generational_global_root(&h->closure, Val_unit);
    value res = vorn_callback_exn(closure, Val_unit);
    h->raised = Is_exception_result(res);
    vorn_modify_generational_global_root(&h->result, h->raised ? Extract_exception(res) : res);
  } catch (const vorn_exception& e) {
    h->raised = true;
    vorn_modify_generational_global_root(&h->result, e.exn());
  }
  if (!initialized || vorn_domain_stop_hook == nullptr) return;
  try {
    vorn_domain_stop_hook();
  } catch (const vorn_exception& e) {
    if (!h->raised) {
      h->raised = true;
      vorn_modify_generational_global_root(&h->result, e.exn());
    }
  }
}

void* domain_main(void* arg) {
  auto* h = static_cast<vorn_domain_handle*>(arg);
  vorn_domain_state* d = &table[h->id].state;
  vorn_state = d;
  vorn_domain_context_init(d);
  vorn_acquire_domain_lock();
  vorn_stw_enter_running(d);
  try {
    run_domain(h);
  } catch (...) {
    // Only host exceptions are expected here; anything else has no host
    // caller to go to, and must not cross the thread's start routine.
    vorn_fatal_error("Domain.spawn: unexpected C++ exception in a domain's thread");
  }
  // The allocation buffer goes back while the domain is still a member of
  // the running set, so no collection resets it concurrently.
  vorn_heap_release_buffer(d);
  vorn_stw_leave_running(d);
  vorn_num_domains_running.fetch_sub(1, std::memory_order_seq_cst);
  vorn_service_stop(d);
  vorn_domain_context_free(d);
  vorn_release_domain_lock();
  vorn_state = nullptr;
  free_id(h->id);
  return nullptr;
}

}  // namespace

extern "C" {

int vorn_domain_table_size(void) { return table_size; }

struct vorn_domain_state* vorn_domain_state_of(int id) {
  if (id < 0 || id >= table_size) return nullptr;
  return &table[id].state;
}

int vorn_domain_alone(void) { return vorn_num_domains_running.load(std::memory_order_seq_cst) == 1; }

void vorn_init_domain_self(int id) { vorn_state = &table[id].state; }

void vorn_runtime_init(const struct vorn_runtime_config* config) {
  if (runtime_started.exchange(true, std::memory_order_acq_rel)) {
    vorn_fatal_error("vorn_runtime_init: the runtime is already initialized");
  }
  fill_parameters(config);
  vorn_params = &parameters;
  vorn_heap_init(&parameters);
  table_size = static_cast<int>(parameters.max_domains);
  table = new (std::nothrow) domain_entry[table_size]();
  if (table == nullptr) vorn_fatal_error("vorn_runtime_init: cannot allocate the domain table");
  for (int id = 0; id < table_size; id++) {
    vorn_domain_internal& in = table[id].internal;
    if (pthread_mutex_init(&in.service_mutex, nullptr) != 0 ||
        pthread_cond_init(&in.service_cond, nullptr) != 0) {
      vorn_fatal_error("vorn_runtime_init: cannot initialize a domain service thread's mutex");
    }
    table[id].state.id = id;
    table[id].state.internal = &in;
    reset_entry(id);
  }

  int id = claim_id();
  reset_entry(id);
  vorn_domain_state* d = &table[id].state;
  vorn_state = d;
  vorn_domain_context_init(d);
  if (vorn_service_start(d) != 0)
    vorn_fatal_error("vorn_runtime_init: cannot start the domain service thread");
  vorn_acquire_domain_lock();
  vorn_stw_enter_running(d);
}

vorn_domain_handle* vorn_domain_spawn(value closure) {
  auto* h = static_cast<vorn_domain_handle*>(vorn_runtime_alloc(sizeof(vorn_domain_handle)));
  h->closure = closure;
  h->result = Val_unit;
  h->raised = false;
  vorn_register_generational_global_root(&h->closure);
  vorn_register_generational_global_root(&h->result);
  h->id = claim_id();
  if (h->id < 0) {
    vorn_remove_generational_global_root(&h->closure);
    vorn_remove_generational_global_root(&h->result);
    vorn_stat_free(h);
    vorn_failwith("Domain.spawn: maximum number of domains reached");
  }
  reset_entry(h->id);
  vorn_domain_state* d = &table[h->id].state;
  if (int code = vorn_service_start(d)) {
    abandon_spawn(h);
    vorn_check_error(code, "Domain.spawn");
  }
  if (int code = pthread_create(&h->thread, nullptr, domain_main, h)) {
    vorn_service_stop(d);
    abandon_spawn(h);
    vorn_check_error(code, "Domain.spawn");
  }
  return h;
}

value vorn_domain_join(vorn_domain_handle* h) {
  vorn_enter_blocking_section();
  pthread_join(h->thread, nullptr);
  vorn_leave_blocking_section();
  value res = h->result;
  bool raised = h->raised;
  vorn_remove_generational_global_root(&h->closure);
  vorn_remove_generational_global_root(&h->result);
  vorn_stat_free(h);
  if (raised) vorn_raise(res);
  return res;
}

int vorn_domain_handle_id(vorn_domain_handle* h) { return h->id; }

}  // extern "C"

// --- fork ---------------------------------------------------------------------

extern "C" {

void vorn_domains_fork_prepare(void) { pthread_mutex_lock(&domains_mutex); }

void vorn_domains_fork_parent(void) { pthread_mutex_unlock(&domains_mutex); }

// Only the forking domain survives: the ids of domains that were still on
// their way out are free in the child, whose copies of them have no thread.
void vorn_domains_fork_child(void) {
  vorn_mutex_reinit_in_child(&domains_mutex);
  for (int id = 0; id < table_size; id++) {
    table[id].in_use = (&table[id].state == vorn_state);
    // A domain that was leaving at the fork may have left its service
    // thread's mutex taken; the child's next domain with that id starts
    // from fresh ones.
    if (!table[id].in_use) vorn_service_forget(&table[id].state);
  }
}

}  // extern "C"
