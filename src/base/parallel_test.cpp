/*
 * Checks parallel_for by counting: runs per index, the most calls inside work at one time, and the
 * runs that still happen around a failure.
 */
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace corvane {
namespace {

TEST(ParallelFor, RunsEachIndexOnceWithinTheBound) {
  struct Case {
    std::size_t n, threads;
  };
  // Covers no work, more threads than work, and zero threads, which counts as one.
  for (Case c : {Case{0, 4}, Case{1, 4}, Case{9, 3}, Case{5, 0}, Case{40, 8}}) {
    std::vector<std::atomic<int>> runs(c.n);
    std::atomic<std::size_t> running{0}, most{0};
    parallel_for(c.n, c.threads, [&](std::size_t i) {
      std::size_t now = ++running;
      // Raises the maximum without a lock; a failed exchange reloads seen, and the loop ends once
      // another thread has stored a value at least as high.
      for (std::size_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      ++runs[i];
      --running;
    });
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(runs[i], 1) << c.n << "/" << i;
    EXPECT_LE(most.load(), std::max<std::size_t>(c.threads, 1)) << c.n;
  }
}

TEST(ParallelFor, ThrowsTheFailureAfterEveryOtherIndexRan) {
  std::atomic<int> ran{0};
  EXPECT_THROW(parallel_for(6, 2,
                            [&](std::size_t i) {
                              // Counted before the throw, so the failing index is among the six.
                              ++ran;
                              if (i == 1) throw std::runtime_error("boom");
                            }),
               std::runtime_error);
  EXPECT_EQ(ran, 6);
}

}  // namespace
}  // namespace corvane
