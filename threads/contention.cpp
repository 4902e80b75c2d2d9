// Contention figures: a per-domain accumulator fed by the event paths.
//
// While any domain's accumulator is on, the event paths call it directly
// (not as a hook: see thread_events) with a reading of the figures' clock
// (st_clock.h), and it follows every thread through READY, RESUMED and
// SUSPENDED and adds the time between them to the thread's figures: READY
// to RESUMED is waiting, RESUMED to SUSPENDED is holding.  The figures are
// kept in ticks of that clock and turned into nanoseconds when they are read
// out, or folded into the ended threads' total.
//
// Who writes what.  A thread's figures are written only by the thread
// itself, at its own events.  After its first event since the switch-on, an
// event takes no lock, makes no atomic read-modify-write and no fence: the
// thread finds its entry through `entry_key`, makes the entry's sequence
// count odd, looks at the domain's gate, and, finding it open, writes its
// figures and makes the count even again.  Everything else is under the
// domain's lock, `lock`: the entries' lists and the table of live ones,
// ended threads and their folded total, switching on and off; a thread takes
// it for its first event after a switch-on (which makes or finds its entry),
// for its end, and for an event that finds the gate closed.
//
// A read takes the lock, closes the gate, and makes every thread of the
// process pass a full memory barrier (membarrier): the fence that the event
// paths leave out between their odd count and their look at the gate, made
// for them, once a read (where the kernel cannot, each event path makes its
// own).  Then an event path either had made its count odd before the
// barrier, and the read waits for it to be even, or looks at the gate after
// it and finds it closed, and waits for the read on the lock.  The read so
// sees every figure as of one moment, that of its clock reading, and no
// write under way.  An event stamped before a read that could not count it
// (it waited for the read) counts from that read's moment, so that no
// figure of a later read is less than the earlier read said.
//
// A thread first seen in the middle of its cycle, because the accumulator
// was switched on then, is counted from the switch: its first SUSPENDED
// means it held the lock since then (no other thread can have taken it in
// between), its first RESUMED that it waited since then.
//
// What an event costs does not depend on how many threads came and went: the
// entry is the thread's own, and a thread's first event finds it, if it has
// one, by its id in an open-addressed table that holds live threads only
// (linear probing, grown at half full, entries taken out by shifting back
// the ones after them).  At its EXITED a thread leaves the table: its wait
// quantiles are fixed then, and its histogram, the bulk of a live entry, is
// freed.  The last `ended_limit` ended threads keep their figures in full;
// older ones are folded into the domain's ended-threads total and freed, so
// the memory of ended threads is bounded.
//
// Switching off frees the entries of ended threads.  A live thread may be
// writing its own entry at that moment, past a gate it found open: its entry
// becomes an orphan, on the domain's list of them, and is freed by the
// thread itself, at its first event after a switch-on or at its end (the
// key's destructor), or in a fork child.
//
// Memory comes from the runtime's kept memory (vorn_stat_calloc_kept_noexc),
// not from the C allocator: an entry is made by its thread when it starts and
// outlives it, and from the C allocator it would stay in that thread's arena,
// one of thousands pinned over every arena the threads ever used.  A thread
// whose entry cannot be allocated is left out of the figures.
#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include "st_clock.h"
#include "thread_events.h"
#include "thread_safety.h"

namespace {

// A domain's figures' lock.  The event paths take it only for a thread's
// first event, its end, and an event that finds a read under way; a read or
// a switch holds it for a pass over the domain's threads.  Tickets, taken in
// turn: a thread that reads the figures again and again still lets each
// event path that waits for it through between two reads.  A thread whose
// turn has not come yields after a few looks, since the holder may be a read
// that takes a while.
struct VORN_CAPABILITY("mutex") figures_lock {
  std::atomic<uint32_t> next{0};     // the next ticket; relaxed fetch-and-add
  std::atomic<uint32_t> serving{0};  // the holder's ticket: release by the holder, acquire by the next
};

[[gnu::noinline]] void lock(figures_lock& l) VORN_ACQUIRE(l) VORN_NO_THREAD_SAFETY_ANALYSIS {
  uint32_t ticket = l.next.fetch_add(1, std::memory_order_relaxed);
  for (unsigned looks = 0; l.serving.load(std::memory_order_acquire) != ticket;) {
    if (++looks > 64) sched_yield();
  }
}

// The release store gives the lock back, which the analysis cannot see in a
// store: it takes VORN_RELEASE on trust here, as VORN_ACQUIRE above.
void unlock(figures_lock& l) VORN_RELEASE(l) VORN_NO_THREAD_SAFETY_ANALYSIS {
  l.serving.store(l.serving.load(std::memory_order_relaxed) + 1, std::memory_order_release);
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
// bucket's value is within 3 % of the values it holds, in 1920 counts.  The
// values are ticks; a tick is a fixed fraction of a nanosecond, so the
// buckets keep their precision in nanoseconds.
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

enum class phase : uint8_t { unseen, waiting, holding, outside };

// Where an entry is, under its domain's lock.
enum class place : uint8_t { live, ended, orphan };

// Counts, written by their thread with relaxed loads and stores (it is the
// only writer), read atomically by a read.
struct wait_histogram {
  uint32_t buckets[bucket_count];
};

struct accum_domain;

// On cache lines of its own: threads write their entries at once.
struct alignas(64) accum_thread {
  void* block;  // the kept memory it was made in
  // Under the domain's lock.
  accum_thread* next;  // live and kept ended threads in the order first seen; or orphans
  accum_thread* prev;
  accum_thread* next_ended;  // ended threads, oldest first
  accum_domain* domain;
  int64_t id;
  place at_place;
  // The switch-on the entry counts for: written by its thread under the
  // domain's lock, read by its thread without it.
  uint64_t epoch;
  uint64_t median_ticks;  // fixed at the thread's end
  uint64_t p99_ticks;
  // Written by the thread itself (under the domain's lock at its first event
  // and its end, between odd and even values of `seq` otherwise); read by
  // reads, between equal even values of `seq`.  Times are ticks.
  std::atomic<uint32_t> seq;
  std::atomic<phase> at;
  std::atomic<bool> after_blocking;  // the current wait follows a blocking section
  std::atomic<uint64_t> since;       // start of the current phase
  std::atomic<uint64_t> held;
  std::atomic<uint64_t> waiting;
  std::atomic<uint64_t> handovers;
  std::atomic<uint64_t> samples;  // waits after a blocking section
  std::atomic<uint64_t> sample_max;
  wait_histogram* waits;  // live threads only
};

// Nothing here moves an entry: the figures change in place.
template <typename T>
void add(std::atomic<T>& field, T amount) {
  field.store(field.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

// The domain's gate while off; while a read runs, the epoch with this bit.
constexpr uint64_t gate_off = 0;
constexpr uint64_t gate_closed = uint64_t{1} << 63;

// The entries, the live table and the orphans the pointers below lead to are
// the domain's too: under `lock`, as the fields are.  The gate has a cache
// line of its own, which every event of the domain reads and only switches
// and reads write.
struct accum_domain {
  // The epoch while on, gate_off while off, the epoch | gate_closed while a
  // read runs: an event path passes only when it equals its entry's epoch.
  // Written under `lock`, with release; the event paths load it acquire.
  alignas(64) std::atomic<uint64_t> gate{gate_off};
  // The clock reading of the last read, written under `lock` before the
  // gate opens again: no event is counted before it.
  std::atomic<uint64_t> read_at{0};
  alignas(64) figures_lock lock;  // guards everything below
  bool on VORN_GUARDED_BY(lock);
  uint64_t epoch VORN_GUARDED_BY(lock);  // counts the switch-ons, from 1
  uint64_t enabled_at VORN_GUARDED_BY(lock);  // ticks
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
  // Entries of live threads from an earlier switch-on, linked by `next`.
  accum_thread* orphans VORN_GUARDED_BY(lock) VORN_PT_GUARDED_BY(lock);
  // Kept across switching off and on.
  size_t ended_limit VORN_GUARDED_BY(lock) = default_ended_limit;
  // Ended threads beyond the limit, folded into one; nanoseconds.
  size_t folded VORN_GUARDED_BY(lock);
  uint64_t folded_held_ns VORN_GUARDED_BY(lock);
  uint64_t folded_waiting_ns VORN_GUARDED_BY(lock);
  uint64_t folded_handovers VORN_GUARDED_BY(lock);
  uint64_t folded_samples VORN_GUARDED_BY(lock);
  uint64_t folded_sample_max_ns VORN_GUARDED_BY(lock);
};

// One per possible domain, made at the first switch-on and never freed;
// published with a release store.
std::atomic<accum_domain*> accum_domains{nullptr};
constinit st_mutex setup_mutex;
// The event paths call the accumulator.
bool watching VORN_GUARDED_BY(setup_mutex) = false;
int domains_on VORN_GUARDED_BY(setup_mutex) = 0;
// Each thread's entry, or null.  Made at the first switch-on, before the
// event paths are told to call here.
pthread_key_t entry_key;
bool entry_key_made VORN_GUARDED_BY(setup_mutex) = false;
// The event paths make their own fence: the kernel has no membarrier for
// this process.  Set at the first switch-on (and in a fork child) before the
// event paths are told to call here.
std::atomic<bool> writers_fence{false};
bool barrier_asked VORN_GUARDED_BY(setup_mutex) = false;

// Asks the kernel for the reads' barrier; false when it will not make it.
bool register_barrier() {
  long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

// A read's barrier, after it closed the gate: every thread of the process
// has passed a full memory barrier when it returns.  Where the event paths
// fence themselves (their odd count and their look at the gate seq_cst, as
// the read's closing and its looks at the counts are), nothing more.  Once
// asked for, the barrier cannot be refused; should it be all the same, the
// event paths fence themselves from then on.
void barrier_for_read() {
  if (writers_fence.load(std::memory_order_relaxed)) return;
  if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
    writers_fence.store(true, std::memory_order_relaxed);
}

accum_thread* own_entry() { return static_cast<accum_thread*>(pthread_getspecific(entry_key)); }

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

// Kept memory comes in blocks of 16-byte alignment: an entry is placed in
// one large enough to start it on a line boundary.
constexpr size_t entry_block_size = sizeof(accum_thread) + alignof(accum_thread) - 16;

void free_entry(accum_thread* e) {
  vorn_stat_free_kept(e->waits, sizeof(wait_histogram));
  vorn_stat_free_kept(e->block, entry_block_size);
}

// Under d.lock.  A new live entry for thread `id`, seen first now: null
// without memory.
accum_thread* make_entry(accum_domain& d, int64_t id) VORN_REQUIRES(d.lock) {
  if (!make_room(d)) return nullptr;
  void* block = vorn_stat_calloc_kept_noexc(entry_block_size);
  if (block == nullptr) return nullptr;
  constexpr uintptr_t line = alignof(accum_thread);
  auto* e = new (reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block) + line - 1) & ~(line - 1)))
      accum_thread{};
  e->block = block;
  e->waits = static_cast<wait_histogram*>(vorn_stat_calloc_kept_noexc(sizeof(wait_histogram)));
  if (e->waits == nullptr) {
    vorn_stat_free_kept(block, entry_block_size);
    return nullptr;
  }
  e->domain = &d;
  e->id = id;
  e->at_place = place::live;
  e->epoch = d.epoch;
  e->at.store(phase::unseen, std::memory_order_relaxed);
  e->since.store(d.enabled_at, std::memory_order_relaxed);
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

// Under d.lock.  Takes orphan `e` off the domain's list and frees it.
void free_orphan(accum_domain& d, accum_thread* e) VORN_REQUIRES(d.lock) {
  accum_thread** link = &d.orphans;
  while (*link != e) link = &(*link)->next;
  *link = e->next;
  free_entry(e);
}

// Under d.lock.  Folds the oldest kept ended threads into the domain's total
// until no more than the limit are kept.
void fold_ended(accum_domain& d) VORN_REQUIRES(d.lock);

// By a path about to take a domain's lock to convert ticks (a read, a fold
// of ended threads): the first conversion may wait for the calibration, and
// the domain's events with it, unless the rate is fixed before.
void fix_rate_before_lock() { (void)st_ticks_rate(); }

void add_wait_sample(accum_thread& e, uint64_t wait) {
  add(e.samples, uint64_t{1});
  std::atomic_ref<uint32_t> bucket(e.waits->buckets[bucket_of(wait)]);
  bucket.store(bucket.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (wait > e.sample_max.load(std::memory_order_relaxed)) e.sample_max.store(wait, std::memory_order_relaxed);
}

// In ticks, of `samples` waits whose longest is `max`.
uint64_t quantile(wait_histogram& waits, uint64_t samples, uint64_t max, double q) {
  if (samples == 0) return 0;
  uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(samples) + 0.999999);
  if (rank == 0) rank = 1;
  uint64_t seen = 0;
  for (int b = 0; b < bucket_count; b++) {
    seen += std::atomic_ref<uint32_t>(waits.buckets[b]).load(std::memory_order_relaxed);
    if (seen >= rank) {
      uint64_t v = bucket_value(b);
      return v < max ? v : max;
    }
  }
  return max;
}

// The figures of one entry at one moment, in ticks.
struct entry_figures {
  phase at;
  uint64_t since;
  uint64_t held;
  uint64_t waiting;
  uint64_t handovers;
  uint64_t samples;
  uint64_t sample_max;
  uint64_t median;
  uint64_t p99;
};

// Under d.lock, with the gate closed and the barrier passed: waits until no
// write of `e` is under way.  None starts after.
void wait_for_writer([[maybe_unused]] const accum_domain& d, const accum_thread& e) VORN_REQUIRES(d.lock) {
  // On a thread that may have been preempted in the middle of its write.
  for (unsigned looks = 0; (e.seq.load(std::memory_order_seq_cst) & 1) != 0; looks++) {
    if (looks > 64) sched_yield();
  }
}

// Under d.lock, with no write of `e` under way.
entry_figures figures_of([[maybe_unused]] const accum_domain& d, accum_thread& e) VORN_REQUIRES(d.lock) {
  entry_figures f;
  f.at = e.at.load(std::memory_order_relaxed);
  f.since = e.since.load(std::memory_order_relaxed);
  f.held = e.held.load(std::memory_order_relaxed);
  f.waiting = e.waiting.load(std::memory_order_relaxed);
  f.handovers = e.handovers.load(std::memory_order_relaxed);
  f.samples = e.samples.load(std::memory_order_relaxed);
  f.sample_max = e.sample_max.load(std::memory_order_relaxed);
  if (e.waits == nullptr) {
    f.median = e.median_ticks;
    f.p99 = e.p99_ticks;
  } else {
    f.median = quantile(*e.waits, f.samples, f.sample_max, 0.5);
    f.p99 = quantile(*e.waits, f.samples, f.sample_max, 0.99);
  }
  return f;
}

// The span from `since` to `now`, 0 when `now` is not later.
uint64_t span(uint64_t since, uint64_t now) { return now > since ? now - since : 0; }

// Writes event `event` at `now` into `e`, its thread's entry.  Its thread
// is the only writer; the caller brackets the write (seq, hold version) or
// holds the domain's lock.
[[gnu::always_inline]] inline void account(accum_thread& e, unsigned event, vorn_thread_event_cause cause,
                                           uint64_t now) {
  phase at = e.at.load(std::memory_order_relaxed);
  // A phase that began before the switch counts from the switch, which is
  // where an unseen entry's `since` stands.
  uint64_t spent = span(e.since.load(std::memory_order_relaxed), now);
  switch (event) {
    case VORN_THREAD_READY:
      e.at.store(phase::waiting, std::memory_order_relaxed);
      e.after_blocking.store(cause == VORN_THREAD_CAUSE_BLOCKING, std::memory_order_relaxed);
      break;
    case VORN_THREAD_RESUMED:
      if (at == phase::waiting || at == phase::unseen) {
        add(e.waiting, spent);
        if (at == phase::waiting && e.after_blocking.load(std::memory_order_relaxed)) add_wait_sample(e, spent);
      }
      add(e.handovers, uint64_t{1});
      e.at.store(phase::holding, std::memory_order_relaxed);
      break;
    case VORN_THREAD_SUSPENDED:
      if (at == phase::holding || at == phase::unseen) add(e.held, spent);
      e.at.store(phase::outside, std::memory_order_relaxed);
      break;
    default:
      return;
  }
  e.since.store(now, std::memory_order_relaxed);
}

// The event path without the lock, in `e`, the calling thread's entry:
// false, with nothing written, when the gate is not open to it.
[[gnu::always_inline]] inline bool account_unlocked(accum_thread& e, unsigned event, vorn_thread_event_cause cause,
                                                    uint64_t now) {
  accum_domain& d = *e.domain;
  uint32_t s = e.seq.load(std::memory_order_relaxed);
  bool open;
  // The odd count before the look at the gate: a read's barrier orders the
  // two for the read, and only the compiler must be kept from swapping them;
  // without the barrier, seq_cst orders them.
  if (__builtin_expect(writers_fence.load(std::memory_order_relaxed), 0)) {
    e.seq.store(s + 1, std::memory_order_seq_cst);
    open = d.gate.load(std::memory_order_seq_cst) == e.epoch;
  } else {
    e.seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    open = d.gate.load(std::memory_order_acquire) == e.epoch;
  }
  if (open) {
    uint64_t read_at = d.read_at.load(std::memory_order_relaxed);
    account(e, event, cause, now > read_at ? now : read_at);
  }
  e.seq.store(s + 2, std::memory_order_release);
  return open;
}

// Under d.lock.  The thread of live entry `e` has ended at `now`: a wait or
// a hold under way (a thread that vanished at a fork) counts up to then.  The
// caller folds what is then beyond the limit.
void end_thread(accum_domain& d, accum_thread& e, uint64_t now) VORN_REQUIRES(d.lock) {
  phase at = e.at.load(std::memory_order_relaxed);
  uint64_t spent = span(e.since.load(std::memory_order_relaxed), now);
  if (at == phase::waiting) add(e.waiting, spent);
  if (at == phase::holding) add(e.held, spent);
  e.at.store(phase::outside, std::memory_order_relaxed);
  uint64_t samples = e.samples.load(std::memory_order_relaxed);
  uint64_t max = e.sample_max.load(std::memory_order_relaxed);
  e.median_ticks = quantile(*e.waits, samples, max, 0.5);
  e.p99_ticks = quantile(*e.waits, samples, max, 0.99);
  vorn_stat_free_kept(e.waits, sizeof(wait_histogram));
  e.waits = nullptr;
  e.at_place = place::ended;
  remove_live(d, &e);
  if (d.newest_ended == nullptr) {
    d.oldest_ended = &e;
  } else {
    d.newest_ended->next_ended = &e;
  }
  d.newest_ended = &e;
  d.ended_kept++;
}

// The key's destructor: the thread ends with an entry.  An orphan is freed;
// a live entry is put back, for the events its thread still reports from
// another key's destructor (a foreign thread that ends registered), whose
// EXITED then takes it.
void entry_key_gone(void* p) {
  auto* e = static_cast<accum_thread*>(p);
  accum_domain& d = *e->domain;
  figures_guard guard(d.lock);
  if (e->at_place == place::orphan) {
    free_orphan(d, e);
  } else {
    pthread_setspecific(entry_key, e);
  }
}

// An event that could not pass the gate: the thread's first since the
// switch-on, its end, one while a read runs, or one of a domain that is off
// while another is on.  `th` null means the calling thread.
[[gnu::noinline]] void account_locked(unsigned event, vorn_thread_t th, vorn_thread_event_cause cause,
                                      uint64_t now) {
  vorn_thread_t self = vorn_own_record;
  if (th == nullptr) th = self;
  if (th == nullptr) return;
  accum_domain* domains = accum_domains.load(std::memory_order_acquire);
  if (domains == nullptr) return;
  accum_domain& d = domains[th->domain_id];
  // The fork child reports the vanished threads' ends on the forking thread;
  // the thread that starts reports its READY before its record is its own.
  bool own = th == self;
  accum_thread* mine = own ? own_entry() : nullptr;
  if (mine != nullptr && mine->domain != &d) {
    // From a domain the thread belonged to with an earlier record.
    {
      figures_guard guard(mine->domain->lock);
      if (mine->at_place == place::orphan) free_orphan(*mine->domain, mine);
    }
    pthread_setspecific(entry_key, nullptr);
    mine = nullptr;
  }
  if (mine == nullptr && d.gate.load(std::memory_order_relaxed) == gate_off) return;
  if (event == VORN_THREAD_EXITED) fix_rate_before_lock();
  figures_guard guard(d.lock);
  if (mine != nullptr && mine->at_place != place::live) {
    if (mine->at_place == place::orphan) free_orphan(d, mine);
    pthread_setspecific(entry_key, nullptr);
    mine = nullptr;
  }
  if (!d.on) return;
  // Stamped before a read that could not count it: from the read's moment.
  uint64_t read_at = d.read_at.load(std::memory_order_relaxed);
  if (now < read_at) now = read_at;
  accum_thread* e = mine != nullptr ? mine : live_entry(d, th->id);
  if (event == VORN_THREAD_EXITED) {
    // A thread not seen since the switch has no figures to close.
    if (e != nullptr) {
      end_thread(d, *e, now);
      fold_ended(d);
      if (own) pthread_setspecific(entry_key, nullptr);
    }
    return;
  }
  if (e == nullptr) e = make_entry(d, th->id);
  if (e == nullptr) return;
  // Should the key not take it, every event of the thread comes here and
  // finds the entry by its id.
  if (own && e != mine) (void)pthread_setspecific(entry_key, e);
  account(*e, event, cause, now);
}

// Under d.lock.  The live entries become orphans, the others are freed.
void drop_entries(accum_domain& d) VORN_REQUIRES(d.lock) {
  accum_thread* e = d.first;
  while (e != nullptr) {
    accum_thread* next = e->next;
    if (e->at_place == place::live) {
      e->at_place = place::orphan;
      e->next = d.orphans;
      d.orphans = e;
    } else {
      free_entry(e);
    }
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
  d.folded_sample_max_ns = 0;
}

bool valid_domain(int domain_id) {
  return domain_id >= 0 && static_cast<uintnat>(domain_id) < vorn_params->max_domains;
}

// Under setup_mutex.  The accumulators and the entries' key, made at the
// first call; null without memory or a key.
accum_domain* domains_made() VORN_REQUIRES(setup_mutex) {
  if (!entry_key_made) {
    if (pthread_key_create(&entry_key, entry_key_gone) != 0) return nullptr;
    entry_key_made = true;
  }
  accum_domain* domains = accum_domains.load(std::memory_order_acquire);
  if (domains != nullptr) return domains;
  size_t count = vorn_params->max_domains;
  // Cache-line aligned, which the kept memory's 16-byte blocks are not.
  constexpr size_t line = alignof(accum_domain);
  void* memory = vorn_stat_calloc_kept_noexc(count * sizeof(accum_domain) + line);
  if (memory == nullptr) return nullptr;
  domains = reinterpret_cast<accum_domain*>((reinterpret_cast<uintptr_t>(memory) + line - 1) & ~(line - 1));
  for (size_t i = 0; i < count; i++) new (&domains[i]) accum_domain{};
  accum_domains.store(domains, std::memory_order_release);
  return domains;
}

// A thread's figures as a read gives them, up to `now`.
vorn_thread_contention thread_figures(const accum_thread& e, const entry_figures& f, uint64_t now) {
  uint64_t ongoing = span(f.since, now);
  vorn_thread_contention out{};
  out.thread_id = e.id;
  out.exited = e.at_place == place::ended ? 1 : 0;
  out.held_ns = st_ticks_to_ns(f.held + (f.at == phase::holding ? ongoing : 0));
  out.waiting_ns = st_ticks_to_ns(f.waiting + (f.at == phase::waiting ? ongoing : 0));
  out.handovers = f.handovers;
  out.blocking_sections = f.samples;
  out.wait_after_blocking_median_ns = st_ticks_to_ns(f.median);
  out.wait_after_blocking_p99_ns = st_ticks_to_ns(f.p99);
  out.wait_after_blocking_max_ns = st_ticks_to_ns(f.sample_max);
  return out;
}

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
    // As a read gives them, one by one: the total is the sum of what the
    // threads' own figures said.
    vorn_thread_contention f = thread_figures(*e, figures_of(d, *e), 0);
    d.folded_held_ns += f.held_ns;
    d.folded_waiting_ns += f.waiting_ns;
    d.folded_handovers += f.handovers;
    d.folded_samples += f.blocking_sections;
    if (f.wait_after_blocking_max_ns > d.folded_sample_max_ns) d.folded_sample_max_ns = f.wait_after_blocking_max_ns;
    free_entry(e);
  }
}

}  // namespace

extern "C" {

void thread_contention_account(unsigned event, vorn_thread_t th, vorn_thread_event_cause cause,
                               uint64_t ticks) noexcept {
  // The key exists: it was made before the event paths were told to call here.
  accum_thread* e = own_entry();
  if (e != nullptr && event != VORN_THREAD_EXITED && (th == nullptr || th->id == e->id) &&
      account_unlocked(*e, event, cause, ticks))
    return;
  account_locked(event, th, cause, ticks);
}

// Reads and writes the figures without their locks: in the fork child the
// calling thread is the only one, and the locks it finds held were held by
// threads that no longer exist.  It frees them first; no other thread can
// take one meanwhile.
VORN_NO_THREAD_SAFETY_ANALYSIS void thread_contention_after_fork(vorn_thread_t survivor) noexcept {
  vorn_mutex_reinit_in_child(&setup_mutex.m);
  st_ticks_after_fork();
  // The child is a process of its own, which the kernel may not count as
  // asked for the barrier; its threads are made after this.
  if (barrier_asked && !writers_fence.load(std::memory_order_relaxed) && !register_barrier())
    writers_fence.store(true, std::memory_order_relaxed);
  accum_domain* domains = accum_domains.load(std::memory_order_acquire);
  if (domains == nullptr) return;
  accum_thread* mine = own_entry();
  // Every other thread, of any domain, is gone: its figures end now.
  uint64_t now = st_ticks();
  for (uintnat i = 0; i < vorn_params->max_domains; i++) {
    accum_domain& d = domains[i];
    // A lock that a vanished thread held stays held for ever; a read it was
    // making left the gate closed.
    d.lock.serving.store(d.lock.next.load(std::memory_order_relaxed), std::memory_order_relaxed);
    d.gate.store(d.on ? d.epoch : gate_off, std::memory_order_relaxed);
    while (d.orphans != nullptr) {
      accum_thread* e = d.orphans;
      if (e == mine) pthread_setspecific(entry_key, nullptr);
      free_orphan(d, e);
    }
    if (!d.on) continue;
    for (accum_thread* e = d.first; e != nullptr; e = e->next) {
      bool survives =
          survivor != nullptr && survivor->domain_id == static_cast<int32_t>(i) && survivor->id == e->id;
      if (e->at_place != place::live || survives) continue;
      // A thread that vanished in the middle of a write left its count odd.
      uint32_t s = e->seq.load(std::memory_order_relaxed);
      e->seq.store(s + (s & 1), std::memory_order_relaxed);
      end_thread(d, *e, now);
    }
    fold_ended(d);
  }
}

int vorn_thread_contention_enable(int domain_id) {
  if (!threads_initialized.load(std::memory_order_seq_cst) || !valid_domain(domain_id)) return 0;
  st_mutex_lock guard(setup_mutex);
  accum_domain* domains = domains_made();
  if (domains == nullptr) return 0;
  // Chosen before the event paths are first told to call here, which they
  // learn with an acquire load.
  st_ticks_start();
  if (!barrier_asked) {
    barrier_asked = true;
    if (!register_barrier()) writers_fence.store(true, std::memory_order_relaxed);
  }
  if (!watching) {
    thread_events_watch_figures(VORN_THREAD_READY | VORN_THREAD_RESUMED | VORN_THREAD_SUSPENDED |
                                VORN_THREAD_EXITED);
    watching = true;
  }
  accum_domain& d = domains[domain_id];
  figures_guard figures(d.lock);
  if (!d.on) {
    d.on = true;
    d.epoch++;
    d.enabled_at = st_ticks_ordered();
    d.read_at.store(d.enabled_at, std::memory_order_relaxed);
    d.gate.store(d.epoch, std::memory_order_release);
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
      d.gate.store(gate_off, std::memory_order_relaxed);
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
  fix_rate_before_lock();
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
  fix_rate_before_lock();  // and before the gate closes
  accum_domain& d = domains[domain_id];
  figures_guard figures(d.lock);
  if (!d.on) return -1;
  d.gate.store(d.epoch | gate_closed, std::memory_order_seq_cst);
  barrier_for_read();
  for (const accum_thread* e = d.first; e != nullptr; e = e->next) {
    if (e->at_place == place::live) wait_for_writer(d, *e);
  }
  uint64_t now = st_ticks_ordered();
  uint64_t wall_ns = st_ticks_to_ns(span(d.enabled_at, now));
  uint64_t held_ns = d.folded_held_ns;
  size_t i = 0;
  for (accum_thread* e = d.first; e != nullptr; e = e->next, i++) {
    vorn_thread_contention f = thread_figures(*e, figures_of(d, *e), now);
    held_ns += f.held_ns;
    if (i < capacity && threads != nullptr) threads[i] = f;
  }
  d.read_at.store(now, std::memory_order_relaxed);
  d.gate.store(d.epoch, std::memory_order_release);
  auto share = [wall_ns](uint64_t held) {
    return wall_ns == 0 ? 0.0 : static_cast<double>(held) / static_cast<double>(wall_ns);
  };
  if (threads != nullptr) {
    for (size_t i = 0; i < capacity && i < d.count; i++) threads[i].held_share = share(threads[i].held_ns);
  }
  if (domain != nullptr) {
    domain->domain_id = domain_id;
    domain->wall_ns = wall_ns;
    domain->held_ns = held_ns;
    domain->held_share = share(held_ns);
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
    ended.wait_after_blocking_max_ns = d.folded_sample_max_ns;
    ended.held_share = share(d.folded_held_ns);
  }
  return static_cast<long>(d.count);
}

}  // extern "C"
