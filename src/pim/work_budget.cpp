#include "pim/work_budget.h"

#include <algorithm>

namespace corvane::pim {

const Error ErrAnswerWorkSpent = Error::known("the answer's work is spent");
const Error ErrTooLargeToOpen = Error::known("the event is too large to open", ErrorCode::too_large);

namespace {

constinit thread_local WorkBudget* t_current = nullptr;

}  // namespace

std::int64_t AnswerWork::take(std::int64_t n) {
  std::int64_t left = left_.load(std::memory_order_relaxed);
  for (;;) {
    const std::int64_t given = std::clamp<std::int64_t>(left, 0, n);
    if (given == 0) {
      spent_.store(true, std::memory_order_relaxed);
      return 0;
    }
    if (left_.compare_exchange_weak(left, left - given, std::memory_order_relaxed)) return given;
  }
}

bool WorkBudget::draw(std::int64_t n) { return draw_steps(n, answer_); }

bool WorkBudget::draw_steps(std::int64_t n, AnswerWork* answer) {
  const std::int64_t before = drawn_;
  drawn_ += n;
  if (drawn_ / kStepsPerContextCheck != before / kStepsPerContextCheck || n >= kStepsPerContextCheck) ctx_.check();
  if (spent_ || n > left_) {
    spent_ = true;
    if (whole_) throw ErrTooLargeToOpen;
    return false;
  }
  if (answer != nullptr) {
    if (n > share_left_) {
      refuse_share(n);
      return false;
    }
    // Taken in chunks, so that objects on many threads rarely meet; never
    // more than the object may still draw, so that shares that fill the
    // answer's steps exactly are all granted.
    while (granted_ < n) {
      const std::int64_t most = std::min(left_, share_left_) - granted_;
      const std::int64_t got = answer->take(std::clamp(kStepsPerContextCheck, n - granted_, most));
      if (got == 0) {
        spent_ = true;
        return false;
      }
      granted_ += got;
    }
    granted_ -= n;
    share_left_ -= n;
    need_ += n;
  }
  left_ -= n;
  return true;
}

void WorkBudget::refuse_share(std::int64_t n) {
  spent_ = over_share_ = true;
  need_ += n;
}

bool WorkBudget::expect(std::int64_t n) {
  if (spent_) return false;
  if (n > left_) {
    spent_ = true;
    if (whole_) throw ErrTooLargeToOpen;
    return false;
  }
  if (answer_ != nullptr) {
    foreseen_ = std::max(foreseen_, need_ + n);
    if (n > share_left_) {
      refuse_share(n);
      return false;
    }
  }
  return true;
}

bool WorkBudget::draw_reading(std::int64_t n) {
  if (whole_) {
    // Every value is taken; the request's end and the reading's time still stop it.
    const std::int64_t before = read_;
    read_ += n;
    if (read_ / kStepsPerContextCheck != before / kStepsPerContextCheck) ctx_.check();
    return true;
  }
  // What is left beyond the share is for placing what was read. The answer's
  // reading is bounded by the bytes one call may keep, so that a busy real
  // calendar's many values leave the answer's steps to the walks.
  if (n > reading_left_ || !draw_steps(n, nullptr)) return false;
  reading_left_ -= n;
  return true;
}

WorkBudget::~WorkBudget() {
  if (answer_ != nullptr && granted_ > 0) answer_->give_back(granted_);
}

BudgetScope::BudgetScope(WorkBudget& budget) : outer_(t_current) { t_current = &budget; }

BudgetScope::~BudgetScope() { t_current = outer_; }

WorkBudget* BudgetScope::current() { return t_current; }

bool take_read_value() {
  WorkBudget* budget = t_current;
  if (budget == nullptr) return true;
  if (budget->whole()) return budget->draw_reading(kStepsPerReadValue);
  // Values skipped once it is spent cost nothing more.
  if (!budget->spent() && budget->draw_reading(kStepsPerReadValue)) return true;
  budget->mark_cut();
  return false;
}

WholeReading::WholeReading(const Context& ctx, std::int64_t steps)
    : outer_(ctx), own_(ctx.with_timeout(kWholeReadingTime)), budget_(own_, steps, WorkBudget::Whole{}) {}

void WholeReading::run(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    outer_.check();
    if (budget_.spent() || own_.done()) throw ErrTooLargeToOpen;
    throw;
  }
  // A step refused deep in the reading may have been taken for a value that
  // does not read, and a zone whose time ran out may have been left as cut:
  // the reading is not whole then.
  outer_.check();
  if (budget_.spent() || own_.done()) throw ErrTooLargeToOpen;
}

}  // namespace corvane::pim
