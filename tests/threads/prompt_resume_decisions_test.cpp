// The prompt-resume policy's decisions, rule by rule: each case is a view of
// a domain (a holder with returning threads, threads in turn for the tick, a
// loan, the loans' figure, the time) and the decision it must give.  The
// behaviour a user sees is tested in prompt_resume_test; here each rule is
// reached directly, on one CPU as well, with the clock where the case puts it.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "prompt_resume.h"
#include "threads.h"

namespace {

// Feeds hand-built views of a domain to the prompt-resume decision functions and compares the
// answers, without starting a thread or reading a clock. The table-driven cases start from one
// base view, apply small changes to it in order, and pass the result to a single decision: what to
// do with a request, whom to hand the lock to, whether to admit or to take over. The later tests
// check the wait plans, the cost and loan arithmetic, and the reset of a domain's state. All times
// are nanosecond counts, so the constants below scale everything up from one microsecond.
constexpr uint64_t us = 1000;
constexpr uint64_t ms = 1000 * us;
constexpr uint64_t slice = 200 * us;
constexpr uint64_t tick = 50 * ms;

// A holder 100 us into its slice and its turn, with one returning thread
// awake and one thread in turn, on several CPUs, no loan, no tick since its
// turn began, no loans lately.
prompt_resume_view base() {
  // The braces zero every field not set below: no loan, no tick, nobody outside, nothing handed to
  // a sleeper and no loaned time. A case therefore names only what differs from that.
  prompt_resume_view v{};
  // Far enough from zero that a change can subtract tens of milliseconds without the unsigned
  // times wrapping.
  v.now_ns = 10 * tick;
  v.policy_on = true;
  v.one_cpu = false;
  v.tick_interval_ns = tick;
  v.slice_ns = slice;
  // Half of the 200 us slice, so in the base view the slice is not yet up.
  v.held_since_ns = v.now_ns - 100 * us;
  v.turn_since_ns = v.now_ns - 100 * us;
  v.returning = 1;
  v.turn_waiters = 1;
  // A full window of history, which loans_took() multiplies by its fraction; with a span of zero
  // it would give no loaned time at all.
  v.span_ns = prompt_resume_figure_window_ns;
  return v;
}

// The holder lent the domain 50 us ago from a turn of 30 ms.
void on_loan(prompt_resume_view& v) {
  v.on_loan = true;
  v.loan_lent = true;
  // A loan lasts half a slice, 100 us, and 50 us of it are gone, so it ends 50 us after now.
  v.loan_ends_ns = v.now_ns + slice / 2 - 50 * us;
  v.held_since_ns = v.now_ns - 50 * us;
  // 30 ms is more than half of the 50 ms tick interval, so a tick that arrives during this loan
  // finds the turn old enough to rotate.
  v.turn_since_ns = v.now_ns - 30 * ms;
}

void one_cpu(prompt_resume_view& v) { v.one_cpu = true; }
// One nanosecond past the slice, the smallest time that is clearly over. It replaces the start
// that on_loan() sets, so it has to come after on_loan in a list of changes.
void slice_up(prompt_resume_view& v) { v.held_since_ns = v.now_ns - slice - 1; }
// Moves only the end of the loan. It goes after on_loan, which would otherwise put the end back
// into the future.
void loan_over(prompt_resume_view& v) { v.loan_ends_ns = v.now_ns - 1; }
// The loans took `fraction` of the recent wall time.
std::function<void(prompt_resume_view&)> loans_took(double fraction) {
  // The fraction is captured by value because the returned function runs later, in view(), when
  // the parameter is gone. The product is truncated to whole nanoseconds.
  return [fraction](prompt_resume_view& v) { v.loaned_ns = static_cast<uint64_t>(fraction * v.span_ns); };
}

using change = std::function<void(prompt_resume_view&)>;

// Works on a fresh copy of the base for each case, so cases cannot affect one another. Changes run
// in list order and a later one overwrites what an earlier one set.
prompt_resume_view view(const std::vector<change>& changes) {
  prompt_resume_view v = base();
  for (const change& c : changes) c(v);
  return v;
}

const char* name(prompt_resume_request r) {
  // Indexed by the request's numeric value without a bounds check, so the strings must stay in the
  // order of the enumerators, and a new enumerator needs its string here.
  static const char* names[] = {"KEEP", "KEEP_ASKING", "ROTATE", "LEND", "GIVE_BACK", "GIVE_BACK_NEXT"};
  return names[r];
}

// Turns a hand-off into text so that a failed comparison reads as a sentence. The tests compare
// these strings, so a field left out here would go unchecked: a new field of the hand-off must be
// added.
std::string describe(const prompt_resume_hand_off& h) {
  // These three tables are indexed by enumerator value too and must follow the order of their
  // enums.
  static const char* next[] = {"nobody", "free", "returning", "lender", "turn"};
  static const char* loan[] = {"as is", "begins", "begins lent", "ends"};
  static const char* wait[] = {"turn", "returning", "lender", "outside"};
  // Starting from a std::string makes each + a concatenation. The conditionals need their
  // parentheses, since + binds tighter than the question mark.
  return std::string("{to ") + next[h.next] + ", loan " + loan[h.loan] +
         (h.lender_waits_turn ? ", lender in turn" : "") + (h.starts_turn ? ", a new turn" : "") +
         ", yielder " + wait[h.yielder] +
         (h.ask_next ? ", asks the new holder" : "") + (h.may_take_over ? ", may be taken over" : "") + "}";
}

// One row of the request table; the rule is printed when the row fails, as the loop gives no other
// hint of which row it was.
struct request_case {
  const char* rule;
  std::vector<change> changes;
  prompt_resume_request expected;
};

TEST(PromptResumeDecisions, WhatTheHolderDoesWithARequest) {
  // The share cases work around two limits: a half with nobody in turn, a third with anyone in
  // turn. Loans at 0.4 of the time are over a third but under a half, so the answer flips when
  // turn_waiters drops to 0. With five in turn 0.3 still passes, which a share of one in seven
  // would not allow.
  const std::vector<request_case> cases = {
      {"slice not yet up: keeps, the oldest returning thread asks again", {}, PROMPT_RESUME_KEEP},
      {"slice not yet up on one CPU: keeps and asks itself again",
       {one_cpu},
       PROMPT_RESUME_KEEP_ASKING},
      {"slice up, a returning thread waits: lends", {slice_up}, PROMPT_RESUME_LEND},
      {"slice up, nobody returning, no tick, no loan: a served request, keeps",
       {slice_up, [](prompt_resume_view& v) { v.returning = 0; }},
       PROMPT_RESUME_KEEP},
      {"a tick in a turn of half a tick interval: rotates",
       {[](prompt_resume_view& v) {
         // The tick decides even though the slice is not up: the holder has had the lock for only
         // 100 us here.
         v.tick_in_turn = true;
         // Exactly 25 ms, the boundary itself, so the comparison must include equality. The next
         // case leaves the turn at 100 us and keeps the lock.
         v.turn_since_ns = v.now_ns - tick / 2;
       }},
       PROMPT_RESUME_ROTATE},
      {"a tick in a younger turn: keeps it to the next tick",
       {[](prompt_resume_view& v) { v.tick_in_turn = true; }},
       PROMPT_RESUME_KEEP},
      {"a turn stamped after the clock read (another thread's clock): no wrap, keeps",
       {[](prompt_resume_view& v) {
         v.tick_in_turn = true;
         // Subtracting this from now in unsigned arithmetic would give 2^64 - 1, a seemingly
         // endless turn, and the tick would then rotate the lock at once.
         v.turn_since_ns = v.now_ns + 1;
         // The slice's start is in the future as well, so its own subtraction is tested against
         // the same wrap.
         v.held_since_ns = v.now_ns + 1;
       }},
       PROMPT_RESUME_KEEP},
      {"on a loan within its time: keeps", {on_loan, slice_up}, PROMPT_RESUME_KEEP},
      {"past a loan's end within the share: back, then first among the returning threads",
       {on_loan, loan_over},
       PROMPT_RESUME_GIVE_BACK_NEXT},
      {"past a loan's end over the share: back, then in turn",
       {on_loan, loan_over, loans_took(0.4)},
       PROMPT_RESUME_GIVE_BACK},
      {"the share with nobody in turn is a half, not a third",
       {on_loan, loan_over, loans_took(0.4), [](prompt_resume_view& v) { v.turn_waiters = 0; }},
       PROMPT_RESUME_GIVE_BACK_NEXT},
      {"the share is never below a third",
       {on_loan, loan_over, loans_took(0.3), [](prompt_resume_view& v) { v.turn_waiters = 5; }},
       PROMPT_RESUME_GIVE_BACK_NEXT},
      {"a tick during a loan, the lender's turn long: rotates",
       {on_loan, [](prompt_resume_view& v) { v.tick_in_turn = v.tick_in_loan = true; }},
       PROMPT_RESUME_ROTATE},
  };
  for (const request_case& c : cases) {
    prompt_resume_view v = view(c.changes);
    // Compares the names rather than the numbers, so a failure shows for instance LEND against
    // KEEP.
    EXPECT_STREQ(name(prompt_resume_at_request(&v)), name(c.expected)) << c.rule;
  }
}

struct hand_off_case {
  const char* rule;
  std::vector<change> changes;
  prompt_resume_hand_off expected;
};

// Builds an expected hand-off. The defaults describe a plain release: the loan untouched and the
// former holder outside, waiting for nothing.
constexpr prompt_resume_hand_off to(prompt_resume_next next, prompt_resume_loan loan = PROMPT_RESUME_LOAN_AS_IS,
                                    prompt_resume_wait yielder = PROMPT_RESUME_OUTSIDE, bool lender_turn = false,
                                    bool ask_next = false) {
  // Zeroing leaves starts_turn and may_take_over false; new_turn() and taken_over() set them on a
  // copy, so the two can be nested around this in either order.
  prompt_resume_hand_off h{};
  h.next = next;
  h.loan = loan;
  h.lender_waits_turn = lender_turn;
  h.yielder = yielder;
  h.ask_next = ask_next;
  return h;
}

// The same, its new holder starting a turn of its own for the tick.
constexpr prompt_resume_hand_off new_turn(prompt_resume_hand_off h) {
  h.starts_turn = true;
  return h;
}

// The same, a hand-off that may be taken over while the new holder sleeps.
constexpr prompt_resume_hand_off taken_over(prompt_resume_hand_off h) {
  h.may_take_over = true;
  return h;
}


TEST(PromptResumeDecisions, WhomAReleaseHandsTheLockTo) {
  // Read the rows by priority: a running loan is settled first, then a thread outside while the
  // policy is on, then returning threads, then those in turn. In these rows a hand-off to the
  // lender or to a thread in turn may be taken over, one to a returning thread may not.
  const std::vector<hand_off_case> cases = {
      {"on a loan, the borrower's release: back to the lender, whoever waits",
       {on_loan},
       taken_over(to(PROMPT_RESUME_TO_LENDER, PROMPT_RESUME_LOAN_ENDS))},
      {"past a loan's end: back to the lender", {on_loan, loan_over}, taken_over(to(PROMPT_RESUME_TO_LENDER, PROMPT_RESUME_LOAN_ENDS))},
      {"a tick during a loan: the lender waits in turn, the oldest in turn gets it",
       {on_loan, [](prompt_resume_view& v) { v.tick_in_loan = true; }},
       taken_over(new_turn(to(PROMPT_RESUME_TO_TURN, PROMPT_RESUME_LOAN_ENDS, PROMPT_RESUME_OUTSIDE, true)))},
      {"a tick during a loan, nobody else in turn: the lender, now in turn",
       {on_loan,
        [](prompt_resume_view& v) {
          v.tick_in_loan = true;
          // The list is empty before the decision, yet the answer is a hand-off to it: the lender
          // joins it as part of the same hand-off and is then its oldest thread.
          v.turn_waiters = 0;
        }},
       taken_over(new_turn(to(PROMPT_RESUME_TO_TURN, PROMPT_RESUME_LOAN_ENDS, PROMPT_RESUME_OUTSIDE, true)))},
      {"a loan without a lender at its end: to the oldest in turn",
       {on_loan, loan_over, [](prompt_resume_view& v) { v.loan_lent = false; }},
       taken_over(new_turn(to(PROMPT_RESUME_TO_TURN, PROMPT_RESUME_LOAN_ENDS)))},
      {"a loan without a lender at its end, only returning threads: to the next",
       {on_loan, loan_over,
        [](prompt_resume_view& v) {
          // Nobody is owed the domain, so the end of this loan is decided by who waits, unlike the
          // rows where a lender gets it back.
          v.loan_lent = false;
          v.turn_waiters = 0;
        }},
       new_turn(to(PROMPT_RESUME_TO_RETURNING, PROMPT_RESUME_LOAN_ENDS))},
      {"returning threads beside threads in turn: to a returning thread, on a loan without a lender",
       {},
       new_turn(to(PROMPT_RESUME_TO_RETURNING, PROMPT_RESUME_LOAN_BEGINS))},
      {"only returning threads wait: to the oldest, no loan",
       {[](prompt_resume_view& v) { v.turn_waiters = 0; }},
       new_turn(to(PROMPT_RESUME_TO_RETURNING))},
      {"only threads in turn: to the oldest", {[](prompt_resume_view& v) { v.returning = 0; }}, taken_over(new_turn(to(PROMPT_RESUME_TO_TURN)))},
      {"a thread from before the policy waits outside: freed for it before those in turn",
       {[](prompt_resume_view& v) {
         v.returning = 0;
         // One thread is still in turn from the base view, so this row shows that the outside
         // thread wins over it and that the lock is freed, not handed on.
         v.outside = 1;
       }},
       to(PROMPT_RESUME_FREE)},
      {"one CPU: the lender given the domain back is asked to look at the returning thread still waiting",
       {on_loan, loan_over, one_cpu, [](prompt_resume_view& v) { v.returning = 2; }},
       taken_over(to(PROMPT_RESUME_TO_LENDER, PROMPT_RESUME_LOAN_ENDS, PROMPT_RESUME_OUTSIDE, false, true))},
      {"one CPU: a borrower is not asked, it gives the domain back at its release",
       {one_cpu, [](prompt_resume_view& v) { v.returning = 2; }},
       new_turn(to(PROMPT_RESUME_TO_RETURNING, PROMPT_RESUME_LOAN_BEGINS))},
      {"one CPU: with no returning thread left there is nobody to ask for",
       {on_loan, loan_over, one_cpu, [](prompt_resume_view& v) { v.returning = 0; }},
       taken_over(to(PROMPT_RESUME_TO_LENDER, PROMPT_RESUME_LOAN_ENDS))},
      {"the policy switched off: those in the list before those outside",
       {[](prompt_resume_view& v) {
         v.returning = 0;
         v.outside = 1;
         // The same view as the earlier outside row but for this flag, and the answer is reversed:
         // the listed thread now goes first.
         v.policy_on = false;
       }},
       taken_over(new_turn(to(PROMPT_RESUME_TO_TURN)))},
  };
  for (const hand_off_case& c : cases) {
    prompt_resume_view v = view(c.changes);
    EXPECT_EQ(describe(prompt_resume_at_release(&v)), describe(c.expected)) << c.rule;
  }
}

TEST(PromptResumeDecisions, WhomAYieldHandsTheLockToAndWhereTheYielderWaits) {
  // Unlike a release, a yield carries the request's decision, and the yielder stays a waiter, so
  // the expected hand-off also says where it waits.
  struct yield_case {
    const char* rule;
    prompt_resume_request why;
    std::vector<change> changes;
    prompt_resume_hand_off expected;
  };
  // A lend looks again at who is returning and keeps the lock if nobody is. On one CPU, a loan
  // given back within the share asks the lender even with returning at 0, because the yielder
  // itself becomes a returning thread; at a release the same count asks nobody.
  const std::vector<yield_case> cases = {
      {"a lend: to the oldest returning thread, the yielder its lender",
       PROMPT_RESUME_LEND,
       {slice_up},
       to(PROMPT_RESUME_TO_RETURNING, PROMPT_RESUME_LOAN_BEGINS_LENT, PROMPT_RESUME_LENDER)},
      {"a lend with nobody returning any more: keeps the lock",
       PROMPT_RESUME_LEND,
       {[](prompt_resume_view& v) { v.returning = 0; }},
       to(PROMPT_RESUME_NOBODY, PROMPT_RESUME_LOAN_AS_IS, PROMPT_RESUME_TURN)},
      {"a loan given back: to the lender, the yielder in turn",
       PROMPT_RESUME_GIVE_BACK,
       {on_loan, loan_over},
       taken_over(to(PROMPT_RESUME_TO_LENDER, PROMPT_RESUME_LOAN_ENDS, PROMPT_RESUME_TURN))},
      {"a loan given back within the share: the yielder first among the returning threads",
       PROMPT_RESUME_GIVE_BACK_NEXT,
       {on_loan, loan_over},
       taken_over(to(PROMPT_RESUME_TO_LENDER, PROMPT_RESUME_LOAN_ENDS, PROMPT_RESUME_RETURNING))},
      {"a tick's yield: the oldest in turn before the returning threads",
       PROMPT_RESUME_ROTATE,
       {},
       new_turn(to(PROMPT_RESUME_TO_TURN, PROMPT_RESUME_LOAN_AS_IS, PROMPT_RESUME_TURN))},
      {"a tick's yield on a loan: the lender last in turn, the oldest in turn gets it",
       PROMPT_RESUME_ROTATE,
       {on_loan},
       new_turn(to(PROMPT_RESUME_TO_TURN, PROMPT_RESUME_LOAN_ENDS, PROMPT_RESUME_TURN, true))},
      {"a tick's yield with only returning threads: one holds it on a loan without a lender",
       PROMPT_RESUME_ROTATE,
       {[](prompt_resume_view& v) { v.turn_waiters = 0; }},
       new_turn(to(PROMPT_RESUME_TO_RETURNING, PROMPT_RESUME_LOAN_BEGINS, PROMPT_RESUME_TURN))},
      {"a tick's yield with a thread from before the policy outside: freed for it",
       PROMPT_RESUME_ROTATE,
       {[](prompt_resume_view& v) { v.outside = 1; }},
       to(PROMPT_RESUME_FREE, PROMPT_RESUME_LOAN_AS_IS, PROMPT_RESUME_TURN)},
      {"one CPU: a tick's yield asks the thread in turn to look at the returning thread",
       PROMPT_RESUME_ROTATE,
       {one_cpu},
       new_turn(to(PROMPT_RESUME_TO_TURN, PROMPT_RESUME_LOAN_AS_IS, PROMPT_RESUME_TURN, false, true))},
      {"one CPU: a loan given back within the share asks the lender for the next",
       PROMPT_RESUME_GIVE_BACK_NEXT,
       {on_loan, loan_over, one_cpu, [](prompt_resume_view& v) { v.returning = 0; }},
       taken_over(to(PROMPT_RESUME_TO_LENDER, PROMPT_RESUME_LOAN_ENDS, PROMPT_RESUME_RETURNING, false, true))},
      {"a yield with the policy switched off: the listed thread, the yielder outside",
       PROMPT_RESUME_ROTATE,
       {[](prompt_resume_view& v) {
         v.policy_on = false;
         // Leaves only the returning thread listed. With the policy off it gets the lock without a
         // loan, and the yielder waits outside, in no list.
         v.turn_waiters = 0;
       }},
       new_turn(to(PROMPT_RESUME_TO_RETURNING))},
  };
  for (const yield_case& c : cases) {
    prompt_resume_view v = view(c.changes);
    EXPECT_EQ(describe(prompt_resume_at_yield(&v, c.why)), describe(c.expected)) << c.rule;
  }
}

TEST(PromptResumeDecisions, AReturningThreadIsAdmittedWithinTwiceTheShare) {
  struct admission_case {
    const char* rule;
    std::vector<change> changes;
    bool admitted;
  };
  // The limit is twice the share: two thirds with one thread in turn, so 0.5 passes and 0.7 does
  // not, and the whole time with nobody in turn, so 0.9 passes.
  const std::vector<admission_case> cases = {
      {"no loans lately", {}, true},
      {"loans at half the time beside one thread in turn: within twice a third", {loans_took(0.5)}, true},
      {"loans at seven tenths beside one thread in turn: over twice a third", {loans_took(0.7)}, false},
      {"loans at nine tenths with nobody in turn: within twice a half", {loans_took(0.9), [](prompt_resume_view& v) {
         v.turn_waiters = 0;
       }}, true},
  };
  for (const admission_case& c : cases) {
    prompt_resume_view v = view(c.changes);
    EXPECT_EQ(prompt_resume_admits(&v), c.admitted) << c.rule;
  }
}

TEST(PromptResumeDecisions, AReturningThreadTakesOverAHandOffToASleeperOncePerWait) {
  // A hand-off to a thread still asleep leaves the lock idle until it wakes; these rows say when a
  // returning thread may use that gap.
  struct take_over_case {
    const char* rule;
    std::vector<change> changes;
    bool takes;
  };
  auto handed_asleep = [](prompt_resume_view& v) { v.handed_asleep = true; };
  // Limits the take-overs to one per wait on several CPUs, so a sleeper is not passed over again
  // and again; the one-CPU row sets it as well and still expects a take-over.
  auto taken_from = [](prompt_resume_view& v) { v.handed_taken_from = true; };
  const std::vector<take_over_case> cases = {
      {"nobody handed the lock asleep", {}, false},
      {"a sleeper handed the lock", {handed_asleep}, true},
      {"a sleeper already taken from in this wait", {handed_asleep, taken_from}, false},
      {"one CPU: at every hand-off", {handed_asleep, taken_from, one_cpu}, true},
      {"the loans over twice their share", {handed_asleep, loans_took(0.7)}, false},
  };
  for (const take_over_case& c : cases) {
    prompt_resume_view v = view(c.changes);
    EXPECT_EQ(prompt_resume_takes_over(&v), c.takes) << c.rule;
  }
}

TEST(PromptResumeDecisions, HowTheOldestReturningThreadAndTheLenderWait) {
  using plan = prompt_resume_plan;
  constexpr uint64_t spin = prompt_resume_spin_ns;
  prompt_resume_view v = base();
  v.held_since_ns = v.now_ns - 10 * us;
  // Far longer than the usual 200 us slice, so its end lies 990 us ahead and leaves room for a nap
  // before the spin.
  v.slice_ns = 1 * ms;
  uint64_t slice_end = v.held_since_ns + v.slice_ns;
  // A plan reads as: how to wait, until when, whether to ask the holder at that time, and how long
  // to go on spinning afterwards. The second argument is the slice end already spun past, 0 for
  // none.
  EXPECT_EQ(prompt_resume_plan_oldest(&v, 0), (plan{plan::NAP, slice_end - spin, false, 0}))
      << "far from the slice's end: naps until shortly before it";
  prompt_resume_view near = v;
  // Half a spin before the slice's end, inside the stretch where napping would risk oversleeping
  // it.
  near.now_ns = slice_end - spin / 2;
  EXPECT_EQ(prompt_resume_plan_oldest(&near, 0), (plan{plan::SPIN, slice_end, true, slice_end + spin}))
      << "near it: spins to it, asks, and spins a while past it";
  // Passing this slice's end marks its spin as used up, so the thread does not burn a CPU for the
  // rest of a long hold. A deadline of 0 means no timeout.
  EXPECT_EQ(prompt_resume_plan_oldest(&near, slice_end), (plan{plan::SLEEP, 0, false, 0}))
      << "spun past this slice's end: sleeps until the lock changes hands";
  prompt_resume_view one = near;
  one.one_cpu = true;
  EXPECT_EQ(prompt_resume_plan_oldest(&one, 0), (plan{plan::SLEEP, 0, false, 0})) << "one CPU: never spins";

  prompt_resume_view lent = base();
  on_loan(lent);
  uint64_t yielded = lent.now_ns;
  // The two flags say whether the lender has already spun and whether it has already asked. The
  // loan has 50 us left, so this deadline stays under the cap of three spins only while 50 us is
  // at most two spins.
  EXPECT_EQ(prompt_resume_plan_lender(&lent, yielded, false, false),
            (plan{plan::SPIN, lent.loan_ends_ns + spin, false, 0}))
      << "a lender spins a while past its loan's end";
  prompt_resume_view long_loan = lent;
  // Ten spins away, so the end of the loan plus one spin would be eleven; the cap brings the
  // deadline down to three.
  long_loan.loan_ends_ns = yielded + 10 * spin;
  EXPECT_EQ(prompt_resume_plan_lender(&long_loan, yielded, false, false),
            (plan{plan::SPIN, yielded + 3 * spin, false, 0}))
      << "but three spins' time at most";
  EXPECT_EQ(prompt_resume_plan_lender(&lent, yielded, true, false), (plan{plan::SLEEP, lent.loan_ends_ns, true, 0}))
      << "then sleeps to the loan's end and asks for the domain back";
  EXPECT_EQ(prompt_resume_plan_lender(&lent, yielded, true, true), (plan{plan::SLEEP, 0, false, 0}))
      << "having asked once, it sleeps until handed the domain";
  lent.one_cpu = true;
  // Goes straight to the sleep that otherwise follows the spin, although the spun flag is false:
  // on one CPU spinning would only keep the borrower from running.
  EXPECT_EQ(prompt_resume_plan_lender(&lent, yielded, false, false), (plan{plan::SLEEP, lent.loan_ends_ns, true, 0}))
      << "one CPU: no spin";
}

TEST(PromptResumeDecisions, TheFiguresFollowTheCostsAndForgetOldLoans) {
  // The slice: twelve hand-overs' cost, between its floor and a fiftieth of
  // the tick interval.
  EXPECT_EQ(prompt_resume_slice(5 * us, 5 * us, tick), 120 * us);
  // Without any measured cost the product is zero and the floor of 20 us applies.
  EXPECT_EQ(prompt_resume_slice(0, 0, tick), 20 * us);
  // Twelve times 1 ms would be 12 ms; the upper limit cuts it to 1 ms, a fiftieth of 50 ms.
  EXPECT_EQ(prompt_resume_slice(500 * us, 500 * us, tick), tick / 50);
  // A loan lasts half a slice: a returning thread whose work outlasts its
  // loans, lent the domain after each of the lender's slices, holds it a
  // third of the time at most.
  EXPECT_EQ(prompt_resume_loan_end(tick, 300 * us), tick + 150 * us);
  // The averages: an eighth of the way, a cost capped at four times the
  // average; the first counts against the floor's figure.
  EXPECT_EQ(prompt_resume_fold(8 * us, 16 * us), 9 * us);
  // The sample is cut to 32 us, so the average moves by (32 - 8) / 8 = 3 us, to 11 us. One long
  // descheduling cannot blow up the slice.
  EXPECT_EQ(prompt_resume_fold(8 * us, 1000 * us), 8 * us + 24 * us / 8);
  EXPECT_EQ(prompt_resume_fold(8 * us, 0), 7 * us);
  // An average of 0 means nothing measured yet, so the cap comes from the floor's cost per
  // hand-over, 20 us / 12, about 1.67 us. Four times that, folded in at an eighth, is about 0.83
  // us, whereas an uncapped sample would give 1.25 ms.
  EXPECT_LT(prompt_resume_fold(0, 10 * ms), 20 * us / 12);
  // The loans' figure: a loan adds to both sums; past the window both halve.
  EXPECT_EQ(prompt_resume_charge({10 * ms, 100 * ms}, 5 * ms, 20 * ms), (prompt_resume_figure{15 * ms, 120 * ms}));
  // The sums reach 120 ms of 220 ms, past the window, and both halve to 60 and 110. The ratio is
  // kept while older loans lose weight.
  EXPECT_EQ(prompt_resume_charge({100 * ms, 190 * ms}, 20 * ms, 30 * ms), (prompt_resume_figure{60 * ms, 110 * ms}));
  // A program that stops lending sees its figure fall over a few windows.
  prompt_resume_figure f{prompt_resume_figure_window_ns, prompt_resume_figure_window_ns};
  // Each round adds a full window without loans and halves both sums: the span returns to one
  // window while the loaned part goes to 1/2, 1/4, 1/8 and then 1/16 of it. Three rounds would
  // leave exactly an eighth and fail the strict comparison below.
  for (int i = 0; i < 4; i++) f = prompt_resume_charge(f, 0, prompt_resume_figure_window_ns);
  EXPECT_LT(f.loaned_ns * 8, f.span_ns) << f.loaned_ns << " of " << f.span_ns;
}

// Unchecked: the entry is this test's own, shared with no thread.
void fill(vorn_thread_table& e) VORN_NO_THREAD_SAFETY_ANALYSIS {
  // Every value set here is nonzero, so a field that the reset forgets shows up as a leftover.
  prompt_resume_domain& d = e.prompt;
  e.prompt_counts.ticks.store(7);
  e.prompt_counts.returning.store(3);
  d.loan_began_ns = 5;
  d.loan_lent = true;
  d.loan_ends_ns = 9;
  d.turn_waiters = 2;
  d.loaned_ns = d.span_ns = d.figure_at_ns = 11;
  d.held_since_ns = d.turn_since_ns = d.turn_tick = 13;
  // The two costs are measurements of the machine, not state of the waiting threads, and the test
  // expects them to outlive the reset.
  d.lend_ns = 4 * us;
  d.return_ns = 6 * us;
}

TEST(PromptResumeDecisions, AResetDomainHasNoLoanNobodyListedAndKeepsItsCosts) VORN_NO_THREAD_SAFETY_ANALYSIS {
  vorn_thread_table e{};
  fill(e);
  prompt_resume_reset(&e);
  const prompt_resume_domain& d = e.prompt;
  EXPECT_EQ(d.loan_began_ns, 0u);
  EXPECT_FALSE(d.loan_lent);
  EXPECT_EQ(e.prompt_counts.returning.load(), 0u);
  EXPECT_EQ(d.turn_waiters, 0u);
  EXPECT_EQ(d.figure_at_ns, 0u);
  EXPECT_EQ(d.loaned_ns, 0u);
  EXPECT_EQ(e.prompt_counts.ticks.load(), 0u);
  EXPECT_EQ(d.turn_tick, 0u);
  EXPECT_EQ(d.lend_ns, 4 * us);
  // The slice is worked out again from the kept costs: 12 * (4 + 6) us = 120 us, between the 20 us
  // floor and the 1 ms limit. fill() leaves slice_ns at zero, so the value can only come from the
  // reset.
  EXPECT_EQ(d.slice_ns, prompt_resume_slice(4 * us, 6 * us, tick));
}

}  // namespace
