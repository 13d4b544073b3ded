/*
 * Merges states into one map under mu_ while run, on a thread of its own, swaps the map out and
 * hands it on.
 */
#include "jmap/state_coalescer.h"

#include <utility>

namespace corvane::jmap {

StateCoalescer::StateCoalescer(std::chrono::milliseconds window, std::function<void(const Changes&)> deliver)
    : window_(window), deliver_(std::move(deliver)) {}

void StateCoalescer::add(const Changes& changes) {
  {
    std::lock_guard lock(mu_);
    for (const auto& [account, types] : changes) {
      for (const auto& [type, state] : types) {
        auto found = pending_.find(account);
        if (found != pending_.end()) {
          if (auto t = found->second.find(type); t != found->second.end()) {
            t->second = state;
            continue;
          }
        }
        // A full map still takes new states for the pairs it holds; only new pairs are dropped.
        if (pairs_ >= kMaxPending) continue;
        pending_[account][type] = state;
        ++pairs_;
      }
    }
  }
  cv_.notify_one();
}

void StateCoalescer::run(const Context& ctx) {
  auto stop = ctx.on_cancel([this] {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !pending_.empty(); });
    if (stop_) return;
    if (Clock::now() < next_) {
      // Only a stop ends this wait early; states added meanwhile gather in pending_.
      cv_.wait_until(lock, next_, [this] { return stop_; });
      continue;
    }
    Changes out = std::exchange(pending_, {});
    pairs_ = 0;
    next_ = Clock::now() + window_;
    // Delivering unlocked lets add go on merging during a slow delivery.
    lock.unlock();
    deliver_(out);
    lock.lock();
  }
}

}  // namespace corvane::jmap
