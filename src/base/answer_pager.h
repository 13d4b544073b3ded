#pragma once
// The one loop that asks a server for the next page, folder or batch of an
// answer. It holds the answer's bounds over all of them (items kept, bytes of
// text kept, requests, wall time) and stops asking as soon as one is
// reached, so that a bound stops the reading itself, not the answer after
// it was read; the answer is then cut, and its caller marks it so.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace corvane {

class Context;

struct PageBounds {
  std::size_t items = SIZE_MAX;     // items kept over all pages
  std::size_t bytes = SIZE_MAX;     // bytes of text those items keep
  std::size_t requests = SIZE_MAX;  // pages, folders or batches asked for
  std::chrono::steady_clock::duration time = std::chrono::steady_clock::duration::max();
};

// Safe to use from several threads (calendars read side by side, batches
// fetched ahead of their reader).
class AnswerPager {
 public:
  using Clock = std::chrono::steady_clock;

  // The time bound runs from here.
  explicit AnswerPager(PageBounds bounds);

  // Calls fetch for one request at a time while it says more follows (true)
  // and no bound is reached; a bound reached with more to come cuts the
  // answer. The context is checked before each request and its error thrown.
  void run(const Context& ctx, const std::function<bool()>& fetch);

  // Another request may be made, and is counted. False once a bound is
  // reached, and the answer is cut: call it only when more would follow.
  // The first request is always made (a slow one is bounded by its own
  // time-out); the time bound stops the ones after it.
  bool ask(const Context& ctx);

  // An item read that keeps so many bytes of text: true when it may be kept
  // (and it is counted); false past the items bound, and the answer is cut.
  // Bytes past their bound stop the next request rather than this item: a
  // page already read is bounded by what one answer may be.
  bool keep(std::size_t bytes = 0);

  // Items that may still be kept, to size the next request.
  std::size_t items_left() const;
  // A bound is reached: no other request will be made.
  bool full() const { return stopped_by() != nullptr; }
  // Something the pager did not see was left out.
  void mark_cut();
  bool cut() const;

  std::size_t requests() const;
  std::size_t items() const;
  std::size_t bytes() const;
  // The bound reached ("items", "bytes", "requests", "time"), for logs; null
  // when none is.
  const char* stopped_by() const;

 private:
  const char* stopped_by_locked() const;

  const PageBounds bounds_;
  const Clock::time_point start_;
  mutable std::mutex mu_;
  std::size_t requests_ = 0;  // guarded by mu_, as are the three below
  std::size_t items_ = 0;
  std::size_t bytes_ = 0;
  bool cut_ = false;
};

}  // namespace corvane
