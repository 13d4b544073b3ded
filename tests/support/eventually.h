#pragma once
// Waiting for something another thread does, in tests.

#include <chrono>
#include <thread>

namespace corvane::testing {

// Polls pred every 10 ms until it holds or the limit has passed; its last
// answer. The limit only matters when the test is failing, so it is generous.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace corvane::testing
