#pragma once
// The work one calendar object may cost: one budget of steps that every
// part of its reading and expansion draws from (each rule's walk, its dates,
// exclusions and overrides, its zone's rules), under the Context of the
// request or the prefetch that asked, and taken in turn from the budget of
// the whole answer, so that neither many costly parts of one object nor
// many costly objects of one answer escape a bound.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>

#include "base/context.h"
#include "base/error.h"
#include "pim/expansion_bounds.h"

namespace corvane::pim {

// Work left undone because the answer's steps were spent by other objects.
extern const Error ErrAnswerWorkSpent;
// The whole reading of one object went past its bound.
extern const Error ErrTooLargeToOpen;

// The steps all objects of one answer share (safe to use from several
// threads).
class AnswerWork {
 public:
  explicit AnswerWork(std::int64_t steps = kMaxAnswerSteps) : left_(steps) {}
  AnswerWork(const AnswerWork&) = delete;
  AnswerWork& operator=(const AnswerWork&) = delete;

  // Takes up to n steps; gives how many it took.
  std::int64_t take(std::int64_t n);
  // Returns steps taken and not used.
  void give_back(std::int64_t n) { left_.fetch_add(n, std::memory_order_relaxed); }
  // Some object asked for more than was left: the answer was cut.
  bool spent() const { return spent_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> left_;
  std::atomic<bool> spent_{false};
};

// One object's budget; used by one thread at a time.
class WorkBudget {
 public:
  // share: the most it may take from the answer's steps (its first turn,
  // fair_answer.h); going over it spends the budget and says so.
  explicit WorkBudget(const Context& ctx, AnswerWork* answer = nullptr, std::int64_t steps = kMaxObjectSteps,
                      std::int64_t share = std::numeric_limits<std::int64_t>::max())
      : ctx_(ctx), answer_(answer), left_(steps), reading_left_(steps / kReadingShareOfSteps), share_left_(share) {}
  // A budget that takes every value and whose steps spent end the work:
  // every draw past them throws ErrTooLargeToOpen.
  struct Whole {};
  WorkBudget(const Context& ctx, std::int64_t steps, Whole)
      : ctx_(ctx),
        answer_(nullptr),
        left_(steps),
        reading_left_(0),
        share_left_(std::numeric_limits<std::int64_t>::max()),
        whole_(true) {}
  // What the object took from the answer and did not use goes back to it,
  // so that many cheap objects do not spend the answer's steps.
  ~WorkBudget();
  WorkBudget(const WorkBudget&) = delete;
  WorkBudget& operator=(const WorkBudget&) = delete;

  const Context& context() const { return ctx_; }
  // Draws n steps: false once the object's steps or the answer's are spent
  // (and from then on). Throws the context's error once it ended.
  bool draw(std::int64_t n = 1);
  // Draws n steps for reading the object's values, from the object's steps
  // alone: false also once the share of its steps reading may take is spent.
  bool draw_reading(std::int64_t n);
  // The work ahead surely draws at least n steps: when they could never be
  // granted (past the object's steps or its share) the budget is spent now,
  // as the draws would leave it, without the work.
  bool expect(std::int64_t n);
  bool spent() const { return spent_; }
  // A whole reading: every value is taken, and its steps spent end the work.
  bool whole() const { return whole_; }
  // The answer this object draws from has no steps left.
  bool answer_spent() const { return answer_ != nullptr && answer_->spent(); }
  std::int64_t drawn() const { return drawn_; }
  // It needed more of the answer's steps than its share.
  bool over_share() const { return over_share_; }
  // The least of the answer's steps it is known to need: what it drew from
  // them, and once over its share, what the refused draw would have made it.
  std::int64_t need() const { return need_; }
  // The most of the answer's steps its work said it would surely draw before
  // it began (expect()), counted from what it had drawn then: 0 when no walk
  // said so.
  std::int64_t foreseen() const { return foreseen_; }

  // A bound cut the object's work or output short.
  void mark_cut() { cut_ = true; }
  bool cut() const { return cut_; }

 private:
  bool draw_steps(std::int64_t n, AnswerWork* answer);
  void refuse_share(std::int64_t n);

  Context ctx_;
  AnswerWork* answer_;
  std::int64_t left_;
  std::int64_t reading_left_;
  std::int64_t share_left_;
  std::int64_t need_ = 0;
  std::int64_t foreseen_ = 0;
  std::int64_t granted_ = 0;  // taken from the answer, not drawn yet
  std::int64_t drawn_ = 0;
  bool spent_ = false;
  bool over_share_ = false;
  bool cut_ = false;
  bool whole_ = false;
  std::int64_t read_ = 0;  // a whole reading's values, in steps
};

// The budget of the object being read on this thread, for the work that
// runs deep below the calls that know it (a zone working out its offsets
// while a date is read or an occurrence placed). Set for the lifetime of
// the scope; scopes nest.
class BudgetScope {
 public:
  explicit BudgetScope(WorkBudget& budget);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

  // The innermost budget set on this thread, or nullptr.
  static WorkBudget* current();

 private:
  WorkBudget* outer_;
};

// Takes one value of outside input into the reading of the object in scope
// (a date, an exception, an attendee, an alarm...): false once its budget is
// spent, and the object is then marked cut. With no budget in scope every
// value is taken.
bool take_read_value();

// The reading of one object the user asked for itself, to show it whole or
// to change it: every value is taken, whatever budget is in scope around it,
// so that nothing a display left out can be written back (its values are
// bounded by the object's bytes). The rest of its work (its zones, their
// look-ups) has a generous bound of steps and time of its own: past it the
// reading stops and says that the event is too large to open.
class WholeReading {
 public:
  explicit WholeReading(const Context& ctx, std::int64_t steps = kMaxWholeReadingSteps);
  WholeReading(const WholeReading&) = delete;
  WholeReading& operator=(const WholeReading&) = delete;

  // Runs the reading; throws ErrTooLargeToOpen once its bound cut it, and
  // the request's own error once the request ended.
  void run(const std::function<void()>& work);

 private:
  Context outer_;
  Context own_;  // the request's, with the reading's time
  WorkBudget budget_;
  BudgetScope scope_{budget_};
};

}  // namespace corvane::pim
