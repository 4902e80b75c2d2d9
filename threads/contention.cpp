// Contention figures: a per-domain accumulator built on the event hooks.
//
// While any domain's accumulator is on, the event paths call it directly
// (not as a hook: see thread_events), and it follows every thread through
// READY, RESUMED and SUSPENDED and adds the time between them
// to the thread's figures: READY to RESUMED is waiting, RESUMED to SUSPENDED
// is holding.  Each domain's figures are under the domain's own mutex, which
// the event paths take for a few additions; readers take it too.
//
// A thread first seen in the middle of its cycle, because the accumulator
// was switched on then, is counted from the switch: its first SUSPENDED
// means it held the lock since then (no other thread can have taken it in
// between), its first RESUMED that it waited since then.
//
// What an event costs does not depend on how many threads came and went.  A
// live thread's entry is found by its id in an open-addressed table that
// holds live threads only (linear probing, grown at half full, entries taken
// out by shifting back the ones after them).  At its EXITED a thread leaves
// the table: its wait quantiles are fixed then, and its histogram, the bulk
// of a live entry, is freed.  The last `ended_limit` ended threads keep their
// figures in full; older ones are folded into the domain's ended-threads
// total and freed, so the memory of ended threads is bounded.
//
// Memory comes from the runtime's kept memory (vorn_stat_calloc_kept_noexc),
// not from the C allocator: an entry is made by its thread when it starts and
// outlives it, and from the C allocator it would stay in that thread's arena,
// one of thousands pinned over every arena the threads ever used.  It is
// freed when the accumulator is switched off; a thread whose entry cannot be
// allocated is left out of the figures.
#include <pthread.h>
#include <sched.h>

#include <new>

#include "thread_events.h"
#include "thread_safety.h"

namespace {

// A domain's figures' lock.  The event paths hold it for a few additions, a
// read or a switch for a pass over the domain's threads: taken with one
// exchange and given back with a release store, it costs the event paths a
// third of what a mutex does.  A thread that finds it held yields after a
// few looks, since the holder may be a read that takes a while.
struct VORN_CAPABILITY("mutex") figures_lock {
  std::atomic<bool> held{false};  // acquire on taking, release on giving back
};

inline bool try_lock(figures_lock& l) VORN_TRY_ACQUIRE(true, l) {
  return !l.held.exchange(true, std::memory_order_acquire);
}

[[gnu::noinline]] void lock_held(figures_lock& l) VORN_ACQUIRE(l) {
  unsigned looks = 0;
  do {
    while (l.held.load(std::memory_order_relaxed)) {
      if (++looks > 64) sched_yield();
    }
  } while (!try_lock(l));
}

inline void lock(figures_lock& l) VORN_ACQUIRE(l) {
  if (!try_lock(l)) lock_held(l);
}

// The release store gives the lock back, which the analysis cannot see in a
// store: it takes VORN_RELEASE on trust here.
void unlock(figures_lock& l) VORN_RELEASE(l) VORN_NO_THREAD_SAFETY_ANALYSIS {
  l.held.store(false, std::memory_order_release);
}

class VORN_SCOPED_CAPABILITY figures_guard {
 public:
  explicit figures_guard(figures_lock& l) VORN_ACQUIRE(l) : lock_(l) { lock(lock_); }
  figures_guard(const figures_guard&) = delete;
  figures_guard& operator=(const figures_guard&) = delete;
  ~figures_guard() VORN_RELEASE() { unlock(lock_); }

 private:
  figures_lock& lock_;
};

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

constexpr size_t default_ended_limit = 4096;
constexpr size_t first_table_size = 16;  // a power of two

enum class phase { unseen, waiting, holding, outside };

struct wait_histogram {
  uint32_t buckets[bucket_count];
};

struct accum_thread {
  accum_thread* next;  // in the order first seen, live and kept ended alike
  accum_thread* prev;
  accum_thread* next_ended;  // ended threads, oldest first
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
  uint64_t median_ns;  // fixed at the thread's end
  uint64_t p99_ns;
  wait_histogram* waits;  // live threads only
};

// The entries, and the live table the pointers below lead to, are the
// domain's too: under `lock`, as the fields are.
struct accum_domain {
  figures_lock lock;  // guards everything below
  bool on VORN_GUARDED_BY(lock);
  uint64_t enabled_at VORN_GUARDED_BY(lock);
  // Threads with figures of their own.
  accum_thread* first VORN_GUARDED_BY(lock) VORN_PT_GUARDED_BY(lock);
  accum_thread* last VORN_GUARDED_BY(lock) VORN_PT_GUARDED_BY(lock);
  size_t count VORN_GUARDED_BY(lock);
  // Open-addressed by id; null slots are free.
  accum_thread** live VORN_GUARDED_BY(lock) VORN_PT_GUARDED_BY(lock);
  size_t live_size VORN_GUARDED_BY(lock);  // a power of two, or 0 before the first entry
  size_t live_count VORN_GUARDED_BY(lock);
  accum_thread* oldest_ended VORN_GUARDED_BY(lock) VORN_PT_GUARDED_BY(lock);
  accum_thread* newest_ended VORN_GUARDED_BY(lock) VORN_PT_GUARDED_BY(lock);
  size_t ended_kept VORN_GUARDED_BY(lock);
  // Kept across switching off and on.
  size_t ended_limit VORN_GUARDED_BY(lock) = default_ended_limit;
  // Ended threads beyond the limit, folded into one.
  size_t folded VORN_GUARDED_BY(lock);
  uint64_t folded_held_ns VORN_GUARDED_BY(lock);
  uint64_t folded_waiting_ns VORN_GUARDED_BY(lock);
  uint64_t folded_handovers VORN_GUARDED_BY(lock);
  uint64_t folded_samples VORN_GUARDED_BY(lock);
  uint64_t folded_sample_max VORN_GUARDED_BY(lock);
};

// One per possible domain, made at the first switch-on and never freed;
// published with a release store.
std::atomic<accum_domain*> accum_domains{nullptr};
constinit st_mutex setup_mutex;
// The event paths call the accumulator.
bool watching VORN_GUARDED_BY(setup_mutex) = false;
int domains_on VORN_GUARDED_BY(setup_mutex) = 0;

size_t slot_of(int64_t id, size_t size) {
  // Ids are handed out in order: a multiplicative hash spreads a run of them
  // over the table without collisions.
  return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9e3779b97f4a7c15ull) >> 20) & (size - 1);
}

// Under d.lock.  The live entry of `id`, or null.
accum_thread* live_entry(const accum_domain& d, int64_t id) VORN_REQUIRES(d.lock) {
  if (d.live_count == 0) return nullptr;
  for (size_t i = slot_of(id, d.live_size);; i = (i + 1) & (d.live_size - 1)) {
    accum_thread* e = d.live[i];
    if (e == nullptr || e->id == id) return e;
  }
}

void place_live(accum_thread** table, size_t size, accum_thread* e) {
  size_t i = slot_of(e->id, size);
  while (table[i] != nullptr) i = (i + 1) & (size - 1);
  table[i] = e;
}

// Under d.lock.
void free_live_table(accum_domain& d) VORN_REQUIRES(d.lock) {
  vorn_stat_free_kept(d.live, d.live_size * sizeof(accum_thread*));
}

// Under d.lock.  Room for one more live entry: false without memory.
bool make_room(accum_domain& d) VORN_REQUIRES(d.lock) {
  if (2 * (d.live_count + 1) <= d.live_size) return true;
  size_t size = d.live_size == 0 ? first_table_size : 2 * d.live_size;
  auto* table = static_cast<accum_thread**>(vorn_stat_calloc_kept_noexc(size * sizeof(accum_thread*)));
  if (table == nullptr) return false;
  for (size_t i = 0; i < d.live_size; i++) {
    if (d.live[i] != nullptr) place_live(table, size, d.live[i]);
  }
  free_live_table(d);
  d.live = table;
  d.live_size = size;
  return true;
}

// Under d.lock.  Takes `e` out of the live table; the entries after it in
// its run move back into the hole where their probe would otherwise stop.
void remove_live(accum_domain& d, const accum_thread* e) VORN_REQUIRES(d.lock) {
  size_t mask = d.live_size - 1;
  size_t hole = slot_of(e->id, d.live_size);
  while (d.live[hole] != e) hole = (hole + 1) & mask;
  for (size_t i = (hole + 1) & mask; d.live[i] != nullptr; i = (i + 1) & mask) {
    size_t home = slot_of(d.live[i]->id, d.live_size);
    // Movable unless its home lies cyclically in (hole, i].
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      d.live[hole] = d.live[i];
      hole = i;
    }
  }
  d.live[hole] = nullptr;
  d.live_count--;
}

// Under d.lock.  The live entry of `id`, made when there is none.
accum_thread* entry_for(accum_domain& d, int64_t id) VORN_REQUIRES(d.lock) {
  accum_thread* e = live_entry(d, id);
  if (e != nullptr || !make_room(d)) return e;
  e = static_cast<accum_thread*>(vorn_stat_calloc_kept_noexc(sizeof(accum_thread)));
  if (e == nullptr) return nullptr;
  e->waits = static_cast<wait_histogram*>(vorn_stat_calloc_kept_noexc(sizeof(wait_histogram)));
  if (e->waits == nullptr) {
    vorn_stat_free_kept(e, sizeof(accum_thread));
    return nullptr;
  }
  e->id = id;
  e->at = phase::unseen;
  e->prev = d.last;
  if (d.last == nullptr) {
    d.first = e;
  } else {
    d.last->next = e;
  }
  d.last = e;
  d.count++;
  place_live(d.live, d.live_size, e);
  d.live_count++;
  return e;
}

void free_entry(accum_thread* e) {
  vorn_stat_free_kept(e->waits, sizeof(wait_histogram));
  vorn_stat_free_kept(e, sizeof(accum_thread));
}

// Under d.lock.  Folds the oldest kept ended threads into the domain's total
// until no more than the limit are kept.
void fold_ended(accum_domain& d) VORN_REQUIRES(d.lock) {
  while (d.ended_kept > d.ended_limit) {
    accum_thread* e = d.oldest_ended;
    d.oldest_ended = e->next_ended;
    if (d.oldest_ended == nullptr) d.newest_ended = nullptr;
    d.ended_kept--;
    (e->prev == nullptr ? d.first : e->prev->next) = e->next;
    (e->next == nullptr ? d.last : e->next->prev) = e->prev;
    d.count--;
    d.folded++;
    d.folded_held_ns += e->held_ns;
    d.folded_waiting_ns += e->waiting_ns;
    d.folded_handovers += e->handovers;
    d.folded_samples += e->samples;
    if (e->sample_max > d.folded_sample_max) d.folded_sample_max = e->sample_max;
    free_entry(e);
  }
}

void add_wait_sample(accum_thread& e, uint64_t wait) {
  e.samples++;
  e.waits->buckets[bucket_of(wait)]++;
  if (wait > e.sample_max) e.sample_max = wait;
}

uint64_t quantile(const accum_thread& e, double q) {
  if (e.samples == 0) return 0;
  uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(e.samples) + 0.999999);
  if (rank == 0) rank = 1;
  uint64_t seen = 0;
  for (int b = 0; b < bucket_count; b++) {
    seen += e.waits->buckets[b];
    if (seen >= rank) {
      uint64_t v = bucket_value(b);
      return v < e.sample_max ? v : e.sample_max;
    }
  }
  return e.sample_max;
}

uint64_t median_of(const accum_thread& e) { return e.waits == nullptr ? e.median_ns : quantile(e, 0.5); }
uint64_t p99_of(const accum_thread& e) { return e.waits == nullptr ? e.p99_ns : quantile(e, 0.99); }

// Under d.lock.  The thread of live entry `e` has ended at `now`: a wait or
// a hold under way (a thread that vanished at a fork) counts up to then.  The
// caller folds what is then beyond the limit.
void end_thread(accum_domain& d, accum_thread& e, uint64_t now) VORN_REQUIRES(d.lock) {
  uint64_t since = e.at == phase::unseen ? d.enabled_at : e.since;
  uint64_t span = now > since ? now - since : 0;
  if (e.at == phase::waiting) e.waiting_ns += span;
  if (e.at == phase::holding) e.held_ns += span;
  e.exited = true;
  e.at = phase::outside;
  e.median_ns = quantile(e, 0.5);
  e.p99_ns = quantile(e, 0.99);
  vorn_stat_free_kept(e.waits, sizeof(wait_histogram));
  e.waits = nullptr;
  remove_live(d, &e);
  if (d.newest_ended == nullptr) {
    d.oldest_ended = &e;
  } else {
    d.newest_ended->next_ended = &e;
  }
  d.newest_ended = &e;
  d.ended_kept++;
}

// Under d.lock.
void account(accum_domain& d, accum_thread& e, const vorn_thread_event_info& info) VORN_REQUIRES(d.lock) {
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
    default:
      break;
  }
}

constexpr unsigned figures_events = VORN_THREAD_READY | VORN_THREAD_RESUMED | VORN_THREAD_SUSPENDED | VORN_THREAD_EXITED;

void on_event(const vorn_thread_event_info* info, accum_domain* domains) {
  accum_domain& d = domains[info->domain_id];
  figures_guard guard(d.lock);
  if (d.on) {
    if (info->event == VORN_THREAD_EXITED) {
      // A thread not seen since the switch has no figures to close.
      accum_thread* e = live_entry(d, info->thread_id);
      if (e != nullptr) {
        end_thread(d, *e, info->timestamp_ns);
        fold_ended(d);
      }
    } else {
      accum_thread* e = entry_for(d, info->thread_id);
      if (e != nullptr) account(d, *e, *info);
    }
  }
}

// Under d.lock.
void drop_entries(accum_domain& d) VORN_REQUIRES(d.lock) {
  accum_thread* e = d.first;
  while (e != nullptr) {
    accum_thread* next = e->next;
    free_entry(e);
    e = next;
  }
  d.first = nullptr;
  d.last = nullptr;
  d.count = 0;
  free_live_table(d);
  d.live = nullptr;
  d.live_size = 0;
  d.live_count = 0;
  d.oldest_ended = nullptr;
  d.newest_ended = nullptr;
  d.ended_kept = 0;
  d.folded = 0;
  d.folded_held_ns = 0;
  d.folded_waiting_ns = 0;
  d.folded_handovers = 0;
  d.folded_samples = 0;
  d.folded_sample_max = 0;
}

bool valid_domain(int domain_id) {
  return domain_id >= 0 && static_cast<uintnat>(domain_id) < vorn_params->max_domains;
}

// Under setup_mutex.  The accumulators, made at the first call; null without
// memory.
accum_domain* domains_made() VORN_REQUIRES(setup_mutex) {
  accum_domain* domains = accum_domains.load(std::memory_order_acquire);
  if (domains != nullptr) return domains;
  size_t count = vorn_params->max_domains;
  void* memory = vorn_stat_calloc_kept_noexc(count * sizeof(accum_domain));
  if (memory == nullptr) return nullptr;
  domains = static_cast<accum_domain*>(memory);
  for (size_t i = 0; i < count; i++) new (&domains[i]) accum_domain{};
  accum_domains.store(domains, std::memory_order_release);
  return domains;
}

}  // namespace

extern "C" {

void thread_contention_account(const vorn_thread_event_info* info) noexcept {
  // Published before the event paths were told to call here.
  accum_domain* domains = accum_domains.load(std::memory_order_acquire);
  if (domains != nullptr) on_event(info, domains);
}

// Reads and writes the figures without their locks: in the fork child the
// calling thread is the only one, and the locks it finds held were held by
// threads that no longer exist.  It frees them first; no other thread can
// take one meanwhile.
VORN_NO_THREAD_SAFETY_ANALYSIS void thread_contention_after_fork(vorn_thread_t survivor) noexcept {
  vorn_mutex_reinit_in_child(&setup_mutex.m);
  accum_domain* domains = accum_domains.load(std::memory_order_acquire);
  if (domains == nullptr) return;
  // A lock that a vanished thread held stays held for ever.
  for (uintnat i = 0; i < vorn_params->max_domains; i++) domains[i].lock.held.store(false, std::memory_order_relaxed);
  // Every other thread, of any domain, is gone: its figures end now.
  uint64_t now = vorn_thread_event_clock();
  for (uintnat i = 0; i < vorn_params->max_domains; i++) {
    accum_domain& d = domains[i];
    if (!d.on) continue;
    for (accum_thread* e = d.first; e != nullptr; e = e->next) {
      bool survives =
          survivor != nullptr && survivor->domain_id == static_cast<int32_t>(i) && survivor->id == e->id;
      if (!e->exited && !survives) end_thread(d, *e, now);
    }
    fold_ended(d);
  }
}

int vorn_thread_contention_enable(int domain_id) {
  if (!threads_initialized.load(std::memory_order_seq_cst) || !valid_domain(domain_id)) return 0;
  st_mutex_lock guard(setup_mutex);
  accum_domain* domains = domains_made();
  if (domains == nullptr) return 0;
  if (!watching) {
    thread_events_watch_figures(figures_events);
    watching = true;
  }
  accum_domain& d = domains[domain_id];
  figures_guard figures(d.lock);
  if (!d.on) {
    d.on = true;
    d.enabled_at = vorn_thread_event_clock();
    domains_on++;
  }
  return 1;
}

int vorn_thread_contention_disable(int domain_id) {
  if (!threads_initialized.load(std::memory_order_seq_cst) || !valid_domain(domain_id)) return 0;
  st_mutex_lock guard(setup_mutex);
  accum_domain* domains = accum_domains.load(std::memory_order_acquire);
  if (domains == nullptr) return 0;
  accum_domain& d = domains[domain_id];
  bool was_on;
  {
    figures_guard figures(d.lock);
    was_on = d.on;
    if (was_on) {
      d.on = false;
      drop_entries(d);
      domains_on--;
    }
  }
  if (was_on && domains_on == 0 && watching) {
    thread_events_watch_figures(0);
    watching = false;
  }
  return was_on ? 1 : 0;
}

int vorn_thread_contention_keep_ended(int domain_id, size_t count) {
  if (!threads_initialized.load(std::memory_order_seq_cst) || !valid_domain(domain_id)) return 0;
  st_mutex_lock guard(setup_mutex);
  accum_domain* domains = domains_made();
  if (domains == nullptr) return 0;
  accum_domain& d = domains[domain_id];
  figures_guard figures(d.lock);
  d.ended_limit = count;
  fold_ended(d);
  return 1;
}

long vorn_thread_contention_read(int domain_id, vorn_domain_contention* domain, vorn_thread_contention* threads,
                                 size_t capacity) {
  if (!threads_initialized.load(std::memory_order_seq_cst) || !valid_domain(domain_id)) return -1;
  accum_domain* domains = accum_domains.load(std::memory_order_acquire);
  if (domains == nullptr) return -1;
  accum_domain& d = domains[domain_id];
  figures_guard figures(d.lock);
  if (!d.on) return -1;
  uint64_t now = vorn_thread_event_clock();
  uint64_t wall = now - d.enabled_at;
  auto share = [wall](uint64_t held) {
    return wall == 0 ? 0.0 : static_cast<double>(held) / static_cast<double>(wall);
  };
  uint64_t held_total = d.folded_held_ns;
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
    out.wait_after_blocking_median_ns = median_of(*e);
    out.wait_after_blocking_p99_ns = p99_of(*e);
    out.wait_after_blocking_max_ns = e->sample_max;
    out.held_share = share(held);
  }
  if (domain != nullptr) {
    domain->domain_id = domain_id;
    domain->wall_ns = wall;
    domain->held_ns = held_total;
    domain->held_share = share(held_total);
    domain->thread_count = d.count;
    domain->ended_folded = d.folded;
    vorn_thread_contention& ended = domain->ended_total;
    ended = vorn_thread_contention{};
    ended.thread_id = -1;
    ended.exited = 1;
    ended.held_ns = d.folded_held_ns;
    ended.waiting_ns = d.folded_waiting_ns;
    ended.handovers = d.folded_handovers;
    ended.blocking_sections = d.folded_samples;
    ended.wait_after_blocking_max_ns = d.folded_sample_max;
    ended.held_share = share(d.folded_held_ns);
  }
  return static_cast<long>(d.count);
}

}  // extern "C"
