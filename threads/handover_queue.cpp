// The queue and the loan of a master lock under the prompt-resume policy;
// the account is in handover_queue.h.
#include "handover_queue.h"

#include <errno.h>

#include "st_clock.h"
#include "st_pthreads.h"

namespace {

void push(handover_list& list, handover_waiter* w) {
  w->next = nullptr;
  if (list.tail != nullptr)
    list.tail->next = w;
  else
    list.head = w;
  list.tail = w;
}

handover_waiter* pop(handover_list& list) {
  handover_waiter* w = list.head;
  if (w != nullptr) {
    list.head = w->next;
    if (list.head == nullptr) list.tail = nullptr;
  }
  return w;
}

// Relaxed counters, changed under the mutex only.
void count(atomic_uintnat& counter, intnat delta) {
  counter.store(counter.load(std::memory_order_relaxed) + static_cast<uintnat>(delta),
                std::memory_order_relaxed);
}

// The oldest returning thread spins for the domain (the process may spin).
bool heads_spin() { return handover_spin_before_ns.load(std::memory_order_relaxed) != 0; }

// The oldest returning thread, asleep until the lock changes hands or the
// slice may have moved, is woken to plan its spin again.
void wake_planning_head(handover_queue* q) {
  handover_waiter* head = q->prompt.head;
  if (head != nullptr && head->planning) pthread_cond_signal(&head->wake);
}

// First in `prompt`: a returning thread whose loan ended before its work
// did is the next to be lent the domain.
void push_front(handover_list& list, handover_waiter* w, handover_queue* q) {
  w->next = list.head;
  list.head = w;
  if (list.tail == nullptr) list.tail = w;
  count(q->prompt_queued, 1);
}

handover_waiter* take_prompt(handover_queue* q) {
  handover_waiter* w = pop(q->prompt);
  if (w != nullptr) {
    count(q->prompt_queued, -1);
    // The next returning thread is the oldest now: woken, it spins, so that
    // the lock passes to a thread on a CPU rather than to one that has to
    // wake first, with the domain idle meanwhile.
    handover_waiter* next = q->prompt.head;
    if (next != nullptr && next->asleep && heads_spin()) pthread_cond_signal(&next->wake);
  }
  return w;
}

handover_waiter* take_fifo(handover_queue* q) {
  handover_waiter* w = pop(q->fifo);
  if (w != nullptr) {
    count(q->fifo_queued, -1);
  }
  return w;
}

void begin_loan(handover_queue* q, handover_waiter* lender, uint64_t now) {
  if (q->figure_at_ns.load(std::memory_order_relaxed) == 0) {
    // The first loan: as if a whole window without loans lay behind it.
    q->figure_at_ns.store(now, std::memory_order_relaxed);
    q->figure_span_ns.store(handover_figure_window_ns, std::memory_order_relaxed);
  }
  q->on_loan = true;
  q->lender = lender;
  if (lender != nullptr) {
    q->lender_turn_since_ns = q->turn_since_ns;
    q->lender_turn_tick = q->held_tick;
  }
  // Half the holder's slice: beside a returning thread whose work between
  // blocking sections outlasts its loans, the lender keeps two thirds.
  q->loan_ends_ns = now + q->slice_ns.load(std::memory_order_relaxed) / 2;
  q->loan_tick = q->ticks.load(std::memory_order_relaxed);
  q->loan_began_ns.store(now, std::memory_order_relaxed);
}

// Ends the loan under way and charges it to the loans' figure.
void end_loan(handover_queue* q, uint64_t now) {
  uint64_t span = q->figure_span_ns.load(std::memory_order_relaxed) +
                  handover_elapsed(now, q->figure_at_ns.load(std::memory_order_relaxed));
  uint64_t loaned = q->loaned_ns.load(std::memory_order_relaxed) +
                    handover_elapsed(now, q->loan_began_ns.load(std::memory_order_relaxed));
  if (loaned > span) loaned = span;
  while (span > handover_figure_window_ns) {
    span /= 2;
    loaned /= 2;
  }
  q->figure_span_ns.store(span, std::memory_order_relaxed);
  q->loaned_ns.store(loaned, std::memory_order_relaxed);
  q->figure_at_ns.store(now, std::memory_order_relaxed);
  q->loan_began_ns.store(0, std::memory_order_relaxed);
  q->on_loan = false;
  q->lender = nullptr;
}

// Hold off cancellation for the timed wait, as for every wait for the lock.
int timed_wait_uncancelled(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t deadline_ns) {
  st_no_cancellation_scope no_cancellation;
  st_timeout deadline{static_cast<time_t>(deadline_ns / st_nanoseconds_per_second),
                      static_cast<long>(deadline_ns % st_nanoseconds_per_second)};
  return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &deadline);
}

void make_wake(handover_waiter* w) {
  if (w->wake_made) return;
  pthread_cond_init(&w->wake, nullptr);
  w->wake_made = true;
}

void wait_uncancelled(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  st_no_cancellation_scope no_cancellation;
  pthread_cond_wait(cond, mutex);
}

// The oldest returning thread, `lock` held, between grants: naps until
// shortly before the holder's slice ends, then spins until shortly after it,
// asking the holder to yield as the slice ends, for the holder's next poll;
// returns true after either.  False once it has spun past the end of this
// holder's slice: the holder did not yield within it, and the thread sleeps
// until the lock changes hands or the slice does.  Only the oldest spins:
// the others would take CPUs from the threads that hand the lock on.
bool head_waits_awake(handover_queue* q, pthread_mutex_t* lock, handover_waiter* w) {
  uint64_t before = handover_spin_before_ns.load(std::memory_order_relaxed);
  uint64_t after = handover_spin_after_ns.load(std::memory_order_relaxed);
  uint64_t slice_end =
      q->held_since_ns.load(std::memory_order_relaxed) + q->slice_ns.load(std::memory_order_relaxed);
  if (before == 0 || w->spun_for == slice_end) return false;
  uint64_t now = st_clock_ns(CLOCK_MONOTONIC);
  if (now + before < slice_end) {
    w->asleep = true;
    timed_wait_uncancelled(&w->wake, lock, slice_end - before);
    w->asleep = false;
    return true;
  }
  // Once for each end of a slice: a holder past its slice yields at its
  // next poll, which this thread asks for as the slice ends.
  w->spun_for = slice_end;
  void (*ask)(void*) = q->ask;
  void* ask_arg = q->ask_arg;
  pthread_mutex_unlock(lock);
  handover_spin(w, lock, slice_end);
  if (!w->granted.load(std::memory_order_acquire) && ask != nullptr) ask(ask_arg);
  handover_spin(w, lock, std::max(slice_end, now) + after);
  pthread_mutex_lock(lock);
  return true;
}

}  // namespace

extern "C" {

std::atomic<uint64_t> handover_lender_spin_ns{0};
std::atomic<uint64_t> handover_spin_before_ns{0};
std::atomic<uint64_t> handover_spin_after_ns{0};
std::atomic<bool> handover_takes_repeat{false};

void handover_queue_init(handover_queue* q) {
  q->fifo = {};
  q->prompt = {};
  q->lender = nullptr;
  q->reserved = nullptr;
  q->on_loan = false;
  q->loan_ends_ns = 0;
  q->loan_tick = 0;
  q->held_since_ns.store(0, std::memory_order_relaxed);
  q->turn_since_ns = 0;
  q->held_tick = 0;
  q->lender_turn_since_ns = 0;
  q->lender_turn_tick = 0;
  q->next_yield = HANDOVER_ROTATE;
  q->ask = nullptr;
  q->ask_arg = nullptr;
  q->ticks.store(0, std::memory_order_relaxed);
  q->prompt_queued.store(0, std::memory_order_relaxed);
  q->fifo_queued.store(0, std::memory_order_relaxed);
  q->loaned_ns.store(0, std::memory_order_relaxed);
  q->figure_span_ns.store(0, std::memory_order_relaxed);
  q->figure_at_ns.store(0, std::memory_order_relaxed);
  q->loan_began_ns.store(0, std::memory_order_relaxed);
}

uintnat handover_queued(const handover_queue* q) {
  return q->prompt_queued.load(std::memory_order_relaxed) + q->fifo_queued.load(std::memory_order_relaxed);
}

bool handover_queue_in_use(const handover_queue* q) { return q->on_loan || handover_queued(q) != 0; }

void handover_took(handover_queue* q, uint64_t now) {
  wake_planning_head(q);  // it plans by the holder's slice
  q->held_since_ns.store(now, std::memory_order_relaxed);
  q->turn_since_ns = now;
  q->held_tick = q->ticks.load(std::memory_order_relaxed);
  q->next_yield = HANDOVER_ROTATE;
}

void handover_enqueue_prompt(handover_queue* q, handover_waiter* w) {
  wake_planning_head(q);  // this thread may have moved the slice
  push(q->prompt, w);
  count(q->prompt_queued, 1);
}

void handover_enqueue_fifo(handover_queue* q, handover_waiter* w) {
  push(q->fifo, w);
  count(q->fifo_queued, 1);
}

handover_waiter* handover_next_for_release(handover_queue* q, uint64_t now, bool others_waiting,
                                           handover_grant_kind* grant) {
  *grant = HANDOVER_GRANT_PLAIN;
  if (q->on_loan) {
    bool tick_came = q->ticks.load(std::memory_order_relaxed) != q->loan_tick;
    // Within its slice, the loan passes from one returning thread to the next
    // that is awake; one that would first have to wake goes back to the lender.
    if (!tick_came && q->prompt.head != nullptr && !q->prompt.head->asleep && now < q->loan_ends_ns)
      return take_prompt(q);
    handover_waiter* owed = q->lender;
    if (tick_came && owed != nullptr) {
      // The tick ended the lender's turn as well: it waits its turn again.
      handover_enqueue_fifo(q, owed);
      owed = nullptr;
    }
    end_loan(q, now);
    if (owed != nullptr) {
      *grant = HANDOVER_GRANT_LOAN_BACK;
      return owed;
    }
    if (q->fifo.head != nullptr) return take_fifo(q);
    if (others_waiting) return nullptr;  // freed, for the threads outside the queue
    return take_prompt(q);               // only returning threads wait
  }
  if (q->prompt.head != nullptr) {
    if (q->fifo.head != nullptr || others_waiting) begin_loan(q, nullptr, now);
    return take_prompt(q);
  }
  // The oldest waiter's turn.  Granted while it sleeps, it is the lender of
  // whatever returning thread comes for the domain before it has woken.
  if (q->fifo.head != nullptr) *grant = HANDOVER_GRANT_TURN;
  return take_fifo(q);
}

handover_waiter* handover_next_for_yield(handover_queue* q, handover_kind kind, handover_waiter* yielder,
                                         bool queue_yielder, bool others_waiting, uint64_t now,
                                         bool* yielder_queued, handover_grant_kind* grant) {
  *yielder_queued = false;
  *grant = HANDOVER_GRANT_PLAIN;
  if (kind == HANDOVER_LEND && queue_yielder && !q->on_loan && q->prompt.head != nullptr) {
    begin_loan(q, yielder, now);
    *yielder_queued = true;
    return take_prompt(q);
  }
  if ((kind == HANDOVER_LOAN_BACK || kind == HANDOVER_LOAN_RETURN) && q->on_loan && q->lender != nullptr) {
    handover_waiter* owed = q->lender;
    end_loan(q, now);
    *grant = HANDOVER_GRANT_LOAN_BACK;
    if (queue_yielder) {
      if (kind == HANDOVER_LOAN_RETURN)
        push_front(q->prompt, yielder, q);
      else
        handover_enqueue_fifo(q, yielder);
      *yielder_queued = true;
    }
    return owed;
  }
  // A tick's or an explicit yield: the oldest waiter, the lender of a loan
  // under way taking its place last.
  if (q->on_loan) {
    if (q->lender != nullptr) handover_enqueue_fifo(q, q->lender);
    end_loan(q, now);
  }

  handover_waiter* w = take_fifo(q);
  if (w == nullptr) {
    w = take_prompt(q);
    if (w != nullptr && (queue_yielder || others_waiting)) begin_loan(q, nullptr, now);
  }
  if (w != nullptr && queue_yielder) {
    handover_enqueue_fifo(q, yielder);
    *yielder_queued = true;
  }
  return w;
}

void handover_grant(handover_queue* q, handover_waiter* w, uint64_t now, handover_grant_kind kind) {
  handover_took(q, now);
  if (kind == HANDOVER_GRANT_LOAN_BACK) {
    q->turn_since_ns = q->lender_turn_since_ns;
    q->held_tick = q->lender_turn_tick;
  }
  w->granted_asleep = w->asleep;
  // A lender woken to take its domain back, or the oldest waiter woken for
  // its turn, may take long to run: until it has, a returning thread may
  // take the domain instead, on a loan from it; once in each of its waits
  // where the thread could have run beside them (a thread that returning
  // threads took every such grant from would never run), at every grant with
  // one CPU, where it runs only once they block, whatever they take.
  bool may_take = !w->taken_from || handover_takes_repeat.load(std::memory_order_relaxed);
  q->reserved = kind != HANDOVER_GRANT_PLAIN && w->asleep && may_take ? w : nullptr;
  w->granted.store(true, std::memory_order_release);
  if (w->asleep) pthread_cond_signal(&w->wake);
}

void handover_spin(handover_waiter* w, pthread_mutex_t* lock, uint64_t until) {
  if (until == 0 || st_clock_ns(CLOCK_MONOTONIC) >= until) return;
  for (unsigned i = 1; !w->granted.load(std::memory_order_acquire); i++) {
    __builtin_ia32_pause();
    if (i % 64 == 0 && st_clock_ns(CLOCK_MONOTONIC) >= until) return;
  }
  // Granted: the granter unlocks at once; a waiter that sleeps on the mutex
  // now would pay a wake-up for those few instructions.
  for (int i = 0; i < 1000; i++) {
    if (pthread_mutex_trylock(lock) == 0) {
      pthread_mutex_unlock(lock);
      return;
    }
    __builtin_ia32_pause();
  }
}

void handover_wait(handover_queue* q, pthread_mutex_t* lock, handover_waiter* w) {
  uint64_t asked_for = 0;  // the end of the loan the holder was asked to give back
  for (;;) {
    if (w->granted.load(std::memory_order_relaxed)) break;
    make_wake(w);
    if (q->lender == w && asked_for != q->loan_ends_ns) {
      // A lender wakes at its loan's end: a holder on the loan that has not
      // given the lock back by then is asked to, at its next poll.
      w->asleep = true;
      int rc = timed_wait_uncancelled(&w->wake, lock, q->loan_ends_ns);
      w->asleep = false;
      if (rc == ETIMEDOUT && !w->granted.load(std::memory_order_relaxed) && q->lender == w &&
          q->ask != nullptr) {
        asked_for = q->loan_ends_ns;
        void (*ask)(void*) = q->ask;
        void* ask_arg = q->ask_arg;
        pthread_mutex_unlock(lock);
        ask(ask_arg);
        pthread_mutex_lock(lock);
      }
      continue;
    }
    if (q->prompt.head == w && head_waits_awake(q, lock, w)) continue;
    // Woken at a grant, or, as the oldest returning thread, when the lock
    // changes hands, to plan its spin anew.
    w->planning = q->prompt.head == w && heads_spin();
    w->asleep = true;
    wait_uncancelled(&w->wake, lock);
    w->asleep = false;
    w->planning = false;
  }
  if (q->reserved == w) q->reserved = nullptr;
  if (w->wake_made) pthread_cond_destroy(&w->wake);
}

void handover_loan_figure(const handover_queue* q, uint64_t now, uint64_t* loaned, uint64_t* span) {
  uint64_t at = q->figure_at_ns.load(std::memory_order_relaxed);
  if (at == 0) {
    *loaned = 0;
    *span = handover_figure_window_ns;
    return;
  }
  *span = q->figure_span_ns.load(std::memory_order_relaxed) + handover_elapsed(now, at);
  *loaned = q->loaned_ns.load(std::memory_order_relaxed);
  uint64_t began = q->loan_began_ns.load(std::memory_order_relaxed);
  if (began != 0) *loaned += handover_elapsed(now, began);
}

bool handover_take_reserved(handover_queue* q, uint64_t now) {
  handover_waiter* lender = q->reserved;
  if (lender == nullptr) return false;
  q->reserved = nullptr;
  lender->taken_from = true;
  lender->granted.store(false, std::memory_order_relaxed);
  // The loan keeps the turn just granted to the lender, a turn going on or
  // one begun now, for the lender to take up when the loan comes back.
  begin_loan(q, lender, now);
  handover_took(q, now);
  return true;
}

bool handover_owes_ask(const handover_queue* q) { return q->prompt.head != nullptr && !q->on_loan; }

}  // extern "C"
