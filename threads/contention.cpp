// Contention figures: a per-domain accumulator built on the event hooks.
//
// One hook, registered while any domain's accumulator is on, follows every
// thread through READY, RESUMED and SUSPENDED and adds the time between them
// to the thread's figures: READY to RESUMED is waiting, RESUMED to SUSPENDED
// is holding.  Each domain's figures are under the domain's own mutex, which
// the hook takes for a few additions; readers take it too.  A thread's
// entry is found by its id in a small hash table of the domain's.
//
// A thread first seen in the middle of its cycle, because the accumulator
// was switched on then, is counted from the switch: its first SUSPENDED
// means it held the lock since then (no other thread can have taken it in
// between), its first RESUMED that it waited since then.
//
// Entries are allocated with the runtime's allocator and freed when the
// accumulator is switched off; an entry that cannot be allocated leaves its
// thread out of the figures.
#include <pthread.h>
#include "thread_events.h"

namespace {

// Waits after a blocking section, in buckets of 1/32 of a power of two: a
// bucket's value is within 3 % of the values it holds, in 1920 counts.
constexpr int sub_bits = 5;
constexpr int sub_count = 1 << sub_bits;
constexpr int bucket_count = (64 - sub_bits + 1) * sub_count;

int bucket_of(uint64_t v) {
  if (v < sub_count) return static_cast<int>(v);
  int exp = 63 - __builtin_clzll(v);
  int sub = static_cast<int>((v >> (exp - sub_bits)) & (sub_count - 1));
  return (exp - sub_bits + 1) * sub_count + sub;
}

// The middle of bucket `b`.
uint64_t bucket_value(int b) {
  if (b < sub_count) return static_cast<uint64_t>(b);
  int exp = b / sub_count + sub_bits - 1;
  uint64_t low = static_cast<uint64_t>(sub_count + b % sub_count) << (exp - sub_bits);
  uint64_t width = uint64_t{1} << (exp - sub_bits);
  return low + width / 2;
}

enum class phase { unseen, waiting, holding, outside };

struct accum_thread {
  accum_thread* next;       // in the order first seen
  accum_thread* same_hash;  // the next entry of its bucket
  int64_t id;
  bool exited;
  phase at;
  vorn_thread_event_cause wait_cause;
  uint64_t since;  // start of the current phase
  uint64_t held_ns;
  uint64_t waiting_ns;
  uint64_t handovers;
  uint64_t samples;  // waits after a blocking section
  uint64_t sample_max;
  uint32_t buckets[bucket_count];
};

struct accum_domain {
  pthread_mutex_t lock;  // guards everything below
  bool on;
  uint64_t enabled_at;
  accum_thread* first;
  accum_thread* last;
  size_t count;
  accum_thread* by_id[256];  // buckets by thread id
};

// One per possible domain, made at the first switch-on and never freed;
// published with a release store.
std::atomic<accum_domain*> accum_domains{nullptr};
pthread_mutex_t setup_mutex = PTHREAD_MUTEX_INITIALIZER;
int accum_hook = 0;      // under setup_mutex
int domains_on = 0;      // under setup_mutex

// Under d.lock.
accum_thread* entry_for(accum_domain& d, int64_t id) {
  accum_thread*& bucket = d.by_id[static_cast<uint64_t>(id) % 256];
  accum_thread* e = bucket;
  while (e != nullptr && e->id != id) e = e->same_hash;
  if (e == nullptr) {
    e = static_cast<accum_thread*>(vorn_stat_calloc_noexc(1, sizeof(accum_thread)));
    if (e == nullptr) return nullptr;
    e->id = id;
    e->at = phase::unseen;
    if (d.last == nullptr) {
      d.first = e;
    } else {
      d.last->next = e;
    }
    d.last = e;
    d.count++;
    e->same_hash = bucket;
    bucket = e;
  }
  return e;
}

void add_wait_sample(accum_thread& e, uint64_t wait) {
  e.samples++;
  e.buckets[bucket_of(wait)]++;
  if (wait > e.sample_max) e.sample_max = wait;
}

void account(accum_domain& d, accum_thread& e, const vorn_thread_event_info& info) {
  uint64_t now = info.timestamp_ns;
  // A phase that began before the switch counts from the switch.
  uint64_t since = e.at == phase::unseen ? d.enabled_at : e.since;
  uint64_t span = now > since ? now - since : 0;
  switch (info.event) {
    case VORN_THREAD_READY:
      e.at = phase::waiting;
      e.wait_cause = info.cause;
      e.since = now;
      break;
    case VORN_THREAD_RESUMED:
      if (e.at == phase::waiting || e.at == phase::unseen) {
        e.waiting_ns += span;
        if (e.at == phase::waiting && e.wait_cause == VORN_THREAD_CAUSE_BLOCKING) add_wait_sample(e, span);
      }
      e.handovers++;
      e.at = phase::holding;
      e.since = now;
      break;
    case VORN_THREAD_SUSPENDED:
      if (e.at == phase::holding || e.at == phase::unseen) e.held_ns += span;
      e.at = phase::outside;
      e.since = now;
      break;
    case VORN_THREAD_EXITED:
      e.exited = true;
      e.at = phase::outside;
      break;
    default:
      break;
  }
}

void on_event(const vorn_thread_event_info* info, void* data) {
  accum_domain& d = static_cast<accum_domain*>(data)[info->domain_id];
  pthread_mutex_lock(&d.lock);
  if (d.on) {
    accum_thread* e = entry_for(d, info->thread_id);
    if (e != nullptr) account(d, *e, *info);
  }
  pthread_mutex_unlock(&d.lock);
}

// Under d.lock.
void drop_entries(accum_domain& d) {
  accum_thread* e = d.first;
  while (e != nullptr) {
    accum_thread* next = e->next;
    vorn_stat_free(e);
    e = next;
  }
  d.first = nullptr;
  d.last = nullptr;
  d.count = 0;
  for (accum_thread*& bucket : d.by_id) bucket = nullptr;
}

uint64_t quantile(const accum_thread& e, double q) {
  if (e.samples == 0) return 0;
  uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(e.samples) + 0.999999);
  if (rank == 0) rank = 1;
  uint64_t seen = 0;
  for (int b = 0; b < bucket_count; b++) {
    seen += e.buckets[b];
    if (seen >= rank) {
      uint64_t v = bucket_value(b);
      return v < e.sample_max ? v : e.sample_max;
    }
  }
  return e.sample_max;
}

bool valid_domain(int domain_id) {
  return domain_id >= 0 && static_cast<uintnat>(domain_id) < vorn_params->max_domains;
}

}  // namespace

extern "C" {

void thread_contention_after_fork(void) noexcept {
  vorn_mutex_reinit_in_child(&setup_mutex);
  thread_events_domain_array_after_fork(accum_domains.load(std::memory_order_acquire), &accum_domain::lock);
}

int vorn_thread_contention_enable(int domain_id) {
  if (!threads_initialized.load(std::memory_order_seq_cst) || !valid_domain(domain_id)) return 0;
  st_mutex_guard guard(&setup_mutex);
  accum_domain* domains = accum_domains.load(std::memory_order_acquire);
  if (domains == nullptr) {
    domains = thread_events_domain_array(&accum_domain::lock);
    if (domains == nullptr) return 0;
    accum_domains.store(domains, std::memory_order_release);
  }
  if (accum_hook == 0) {
    accum_hook = vorn_thread_event_hook_add(VORN_THREAD_READY | VORN_THREAD_RESUMED | VORN_THREAD_SUSPENDED |
                                                VORN_THREAD_EXITED,
                                            on_event, domains);
    if (accum_hook == 0) return 0;
  }
  accum_domain& d = domains[domain_id];
  pthread_mutex_lock(&d.lock);
  if (!d.on) {
    d.on = true;
    d.enabled_at = vorn_thread_event_clock();
    domains_on++;
  }
  pthread_mutex_unlock(&d.lock);
  return 1;
}

int vorn_thread_contention_disable(int domain_id) {
  if (!threads_initialized.load(std::memory_order_seq_cst) || !valid_domain(domain_id)) return 0;
  st_mutex_guard guard(&setup_mutex);
  accum_domain* domains = accum_domains.load(std::memory_order_acquire);
  if (domains == nullptr) return 0;
  accum_domain& d = domains[domain_id];
  pthread_mutex_lock(&d.lock);
  bool was_on = d.on;
  if (was_on) {
    d.on = false;
    drop_entries(d);
    domains_on--;
  }
  pthread_mutex_unlock(&d.lock);
  if (was_on && domains_on == 0 && accum_hook != 0 && vorn_thread_event_hook_remove(accum_hook) == 1)
    accum_hook = 0;
  return was_on ? 1 : 0;
}

long vorn_thread_contention_read(int domain_id, vorn_domain_contention* domain, vorn_thread_contention* threads,
                                 size_t capacity) {
  if (!threads_initialized.load(std::memory_order_seq_cst) || !valid_domain(domain_id)) return -1;
  accum_domain* domains = accum_domains.load(std::memory_order_acquire);
  if (domains == nullptr) return -1;
  accum_domain& d = domains[domain_id];
  pthread_mutex_lock(&d.lock);
  if (!d.on) {
    pthread_mutex_unlock(&d.lock);
    return -1;
  }
  uint64_t now = vorn_thread_event_clock();
  uint64_t wall = now - d.enabled_at;
  uint64_t held_total = 0;
  size_t i = 0;
  for (const accum_thread* e = d.first; e != nullptr; e = e->next, i++) {
    uint64_t since = e->at == phase::unseen ? d.enabled_at : e->since;
    uint64_t ongoing = now > since ? now - since : 0;
    uint64_t held = e->held_ns + (e->at == phase::holding ? ongoing : 0);
    held_total += held;
    if (i >= capacity || threads == nullptr) continue;
    vorn_thread_contention& out = threads[i];
    out.thread_id = e->id;
    out.exited = e->exited ? 1 : 0;
    out.held_ns = held;
    out.waiting_ns = e->waiting_ns + (e->at == phase::waiting ? ongoing : 0);
    out.handovers = e->handovers;
    out.blocking_sections = e->samples;
    out.wait_after_blocking_median_ns = quantile(*e, 0.5);
    out.wait_after_blocking_p99_ns = quantile(*e, 0.99);
    out.wait_after_blocking_max_ns = e->sample_max;
    out.held_share = wall == 0 ? 0.0 : static_cast<double>(held) / static_cast<double>(wall);
  }
  if (domain != nullptr) {
    domain->domain_id = domain_id;
    domain->wall_ns = wall;
    domain->held_ns = held_total;
    domain->held_share = wall == 0 ? 0.0 : static_cast<double>(held_total) / static_cast<double>(wall);
    domain->thread_count = d.count;
  }
  long count = static_cast<long>(d.count);
  pthread_mutex_unlock(&d.lock);
  return count;
}

}  // extern "C"
