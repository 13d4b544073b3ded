#pragma once
// Push announcements merged before they go on: a server may announce state
// changes far faster than anyone can act on them, and each announcement
// would become events for the page. Per account and data type only the last
// state counts, so what arrives within one window goes on as one
// announcement carrying the last state of each.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"

namespace corvane::jmap {

class StateCoalescer {
 public:
  // account id -> data type -> state
  using Changes = std::map<std::string, std::map<std::string, std::string>>;

  // Pairs of account and type waiting at once beyond this are dropped
  // (a real server has a handful of accounts and types).
  static constexpr std::size_t kMaxPending = 4096;

  StateCoalescer(std::chrono::milliseconds window, std::function<void(const Changes&)> deliver);

  // Merges the changes into what waits, later states over earlier ones.
  void add(const Changes& changes);

  // Delivers what waits, at most once per window (at once when the last
  // delivery is a window ago), until ctx ends; what waits then is dropped.
  void run(const Context& ctx);

 private:
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds window_;
  const std::function<void(const Changes&)> deliver_;
  std::mutex mu_;
  std::condition_variable cv_;
  Changes pending_;         // guarded by mu_
  std::size_t pairs_ = 0;   // entries of pending_, guarded by mu_
  bool stop_ = false;       // guarded by mu_
  Clock::time_point next_;  // no delivery before; guarded by mu_
};

}  // namespace corvane::jmap
