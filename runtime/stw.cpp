// Stop-the-world.
//
// One stop-the-world at a time, under a global mutex that no fast path takes.
// The initiator, holding its domain lock, opens a new epoch, asks every other
// member of the running set to answer it (their `stw_request`, then their poll
// word, then a wake-up of their service thread) and waits until all have
// answered.  A domain answers through whoever holds its domain lock: its
// running thread at a poll, or its service thread while it is idle and in
// answering mode.  An answer is recorded under the mutex, after which the
// answerer parks, still holding its domain lock, until the epoch ends.  The
// initiator then runs the work with every other domain parked, ends the epoch
// and wakes them.
//
// The running set changes only under the mutex and never during an epoch:
// a domain entering waits for the epoch to end, a leaving domain answers a
// pending request first.  So the set the initiator counted is the set the work
// iterates.  A domain whose running thread never polls, or that went idle
// without entering answering mode, keeps the initiator waiting: intended.
#include <pthread.h>

#include "internal.h"

namespace {

pthread_mutex_t stw_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t stw_answered = PTHREAD_COND_INITIALIZER;  // the initiator waits here
pthread_cond_t stw_ended = PTHREAD_COND_INITIALIZER;     // the parked wait here

// All under stw_mutex.
uint64_t epoch = 0;        // the current or last epoch
bool in_progress = false;  // an epoch is open
int answers_needed = 0;
int answers = 0;

// Records the answer of the calling thread's domain and parks until the epoch
// ends.  Under stw_mutex, with the domain's request for the current epoch.
void answer_locked(vorn_domain_internal* in) {
  uint64_t e = epoch;
  in->stw_request.store(0, std::memory_order_relaxed);
  answers++;
  if (answers == answers_needed) pthread_cond_signal(&stw_answered);
  while (in_progress && epoch == e) pthread_cond_wait(&stw_ended, &stw_mutex);
}

// Under stw_mutex: returns once no epoch is open, answering any that asks the
// calling thread's domain.
void settle_locked(vorn_domain_internal* in) {
  while (in_progress) {
    if (in->stw_request.load(std::memory_order_relaxed) == epoch) {
      answer_locked(in);
    } else {
      pthread_cond_wait(&stw_ended, &stw_mutex);
    }
  }
}

// Ends the epoch even when the work raises.
struct epoch_end {
  epoch_end() = default;
  epoch_end(const epoch_end&) = delete;
  epoch_end& operator=(const epoch_end&) = delete;
  ~epoch_end() {
    pthread_mutex_lock(&stw_mutex);
    in_progress = false;
    pthread_cond_broadcast(&stw_ended);
    pthread_mutex_unlock(&stw_mutex);
  }
};

}  // namespace

extern "C" {

void vorn_stop_the_world(void (*work)(void* data), void* data) {
  vorn_domain_state* self = vorn_state;
  pthread_mutex_lock(&stw_mutex);
  settle_locked(self->internal);
  epoch++;
  in_progress = true;
  answers = 0;
  answers_needed = 0;
  int n = vorn_domain_table_size();
  for (int id = 0; id < n; id++) {
    vorn_domain_state* d = vorn_domain_state_of(id);
    if (d == self || d->internal->running.load(std::memory_order_relaxed) == 0) continue;
    answers_needed++;
    // Both seq_cst against exit_quelt's mode store and its loads of the
    // poll word and the request; the service thread is woken whatever its
    // mode and looks for itself.
    d->internal->stw_request.store(epoch, std::memory_order_seq_cst);
    d->interrupt_pending.store(1, std::memory_order_seq_cst);
    vorn_service_notify(d);
  }
  while (answers < answers_needed) pthread_cond_wait(&stw_answered, &stw_mutex);
  pthread_mutex_unlock(&stw_mutex);
  epoch_end end;
  work(data);
}

void vorn_for_each_running_domain(void (*f)(struct vorn_domain_state* domain, void* data), void* data) {
  int n = vorn_domain_table_size();
  for (int id = 0; id < n; id++) {
    vorn_domain_state* d = vorn_domain_state_of(id);
    if (d->internal->running.load(std::memory_order_acquire) != 0) f(d, data);
  }
}

void vorn_stw_answer_if_pending(void) {
  vorn_domain_state* d = vorn_state;
  if (d == nullptr || d->internal->stw_request.load(std::memory_order_acquire) == 0) return;
  pthread_mutex_lock(&stw_mutex);
  if (in_progress && d->internal->stw_request.load(std::memory_order_relaxed) == epoch)
    answer_locked(d->internal);
  pthread_mutex_unlock(&stw_mutex);
}

void vorn_stw_enter_running(struct vorn_domain_state* d) {
  pthread_mutex_lock(&stw_mutex);
  while (in_progress) pthread_cond_wait(&stw_ended, &stw_mutex);
  d->internal->stw_request.store(0, std::memory_order_relaxed);
  d->internal->running.store(1, std::memory_order_release);
  pthread_mutex_unlock(&stw_mutex);
}

void vorn_stw_leave_running(struct vorn_domain_state* d) {
  pthread_mutex_lock(&stw_mutex);
  settle_locked(d->internal);
  d->internal->running.store(0, std::memory_order_release);
  pthread_mutex_unlock(&stw_mutex);
}

// --- fork ---------------------------------------------------------------------

void vorn_stw_fork_prepare(void) { pthread_mutex_lock(&stw_mutex); }

void vorn_stw_fork_parent(void) { pthread_mutex_unlock(&stw_mutex); }

// The forking domain is the only one left running; no epoch can be open, as
// the forking thread holds the mutex and was at no stop-the-world.
void vorn_stw_fork_child(void) {
  vorn_mutex_reinit_in_child(&stw_mutex);
  vorn_cond_reinit_in_child(&stw_answered);
  vorn_cond_reinit_in_child(&stw_ended);
  in_progress = false;
  answers = 0;
  answers_needed = 0;
  int n = vorn_domain_table_size();
  for (int id = 0; id < n; id++) {
    vorn_domain_state* d = vorn_domain_state_of(id);
    d->internal->stw_request.store(0, std::memory_order_relaxed);
    d->internal->running.store(d == vorn_state ? 1 : 0, std::memory_order_relaxed);
  }
}

}  // extern "C"
