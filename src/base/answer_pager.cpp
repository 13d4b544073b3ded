/*
 * Counts the requests, items and bytes of one answer under a mutex and compares them with fixed
 * bounds. run() passes through ask() before each fetch, and the fetch reports its items with
 * keep(), so a bound reached within one page stops the next request.
 */
#include "base/answer_pager.h"

#include "base/context.h"

namespace corvane {

AnswerPager::AnswerPager(PageBounds bounds) : bounds_(bounds), start_(Clock::now()) {}

// Needs mu_ held. If several bounds are reached, the first in this order is named.
const char* AnswerPager::stopped_by_locked() const {
  if (items_ >= bounds_.items) return "items";
  if (bytes_ >= bounds_.bytes) return "bytes";
  if (requests_ >= bounds_.requests) return "requests";
  if (requests_ > 0 && Clock::now() - start_ >= bounds_.time) return "time";
  return nullptr;
}

const char* AnswerPager::stopped_by() const {
  std::lock_guard lock(mu_);
  return stopped_by_locked();
}

bool AnswerPager::ask(const Context& ctx) {
  ctx.check();
  std::lock_guard lock(mu_);
  if (stopped_by_locked() != nullptr) {
    cut_ = true;
    return false;
  }
  ++requests_;
  return true;
}

bool AnswerPager::keep(std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (items_ >= bounds_.items) {
    cut_ = true;
    return false;
  }
  ++items_;
  // Stops at SIZE_MAX instead of wrapping, which would bring the count back under its bound.
  bytes_ = bytes > SIZE_MAX - bytes_ ? SIZE_MAX : bytes_ + bytes;
  return true;
}

std::size_t AnswerPager::items_left() const {
  std::lock_guard lock(mu_);
  return items_ < bounds_.items ? bounds_.items - items_ : 0;
}

void AnswerPager::mark_cut() {
  std::lock_guard lock(mu_);
  cut_ = true;
}

bool AnswerPager::cut() const {
  std::lock_guard lock(mu_);
  return cut_;
}

std::size_t AnswerPager::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t AnswerPager::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

std::size_t AnswerPager::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void AnswerPager::run(const Context& ctx, const std::function<bool()>& fetch) {
  while (ask(ctx)) {
    // mu_ is not held here, so fetch can call keep().
    if (!fetch()) return;
  }
}

}  // namespace corvane
