/*
 * Spreads indexes over threads through one shared counter: whichever worker is free takes the
 * next, so slow items do not hold up a fixed share.
 */
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

#include "base/thread.h"

namespace corvane {

void parallel_for(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;  // guards first
  std::exception_ptr first;
  auto worker = [&] {
    // Each worker may step the counter once past n, which only ends its loop.
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        work(i);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!first) first = std::current_exception();
      }
    }
  };
  // With n = 0 this gives 0: no helper starts and the caller's own worker finds nothing. The
  // caller counts as one thread, hence the loop from 1.
  threads = std::min(std::max<std::size_t>(threads, 1), n);
  {
    // Joined on the way out, also when starting one more thread failed.
    std::vector<OwnedThread> helpers;
    helpers.reserve(threads);
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back("parallel", worker);
    worker();
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace corvane
