/*
 * Checks the thread's name and that dropping, replacing or moving an owned thread still ends in a
 * join. Gates block a thread until its stop callback runs, so a missing stop call shows up as a
 * hang, not as a passing test.
 */
#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace corvane {
namespace {

// A flag a thread waits on until its owner raises it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void raise() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    // The predicate makes a raise() that came before the wait count.
    cv.wait(lock, [this] { return open; });
  }
};

TEST(OwnedThread, RunsUnderItsNameCutToWhatTheSystemKeeps) {
  // Below, exactly at and above the 15-byte limit.
  for (std::string name : {"short", "fifteen-bytes-x", "a-name-longer-than-fifteen"}) {
    std::string seen;
    OwnedThread t(name, [&] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
    });
    // seen is a plain string, so it may be read only after the join.
    t.join();
    EXPECT_EQ(seen, name.substr(0, 15));
  }
}

TEST(OwnedThread, DroppingAsksTheThreadToStopAndWaitsForIt) {
  Gate gate;
  std::atomic<bool> returned{false};
  {
    // At the end of the block the destructor raises the gate, then joins, so returned is set by
    // the check below.
    OwnedThread t(
        "waiter",
        [&] {
          gate.wait();
          returned = true;
        },
        [&] { gate.raise(); });
    EXPECT_TRUE(t.joinable());
  }
  EXPECT_TRUE(returned);
}

TEST(OwnedThread, ReplacingEndsTheThreadHeldBefore) {
  Gate first_gate;
  std::atomic<bool> first_returned{false};
  OwnedThread t(
      "first",
      [&] {
        first_gate.wait();
        first_returned = true;
      },
      [&] { first_gate.raise(); });
  std::atomic<bool> second_ran{false};
  // The assignment ends the first thread before it returns; the second has no stop callback and
  // ends by itself.
  t = OwnedThread("second", [&] { second_ran = true; });
  EXPECT_TRUE(first_returned);
  // second_ran is declared after t and destroyed before it, so the thread has to end here.
  t.join();
  EXPECT_TRUE(second_ran);
  EXPECT_FALSE(t.joinable());
}

TEST(OwnedThread, MovedThreadIsJoinedByItsNewOwner) {
  std::atomic<bool> ran{false};
  OwnedThread moved;
  {
    OwnedThread t("moved", [&] { ran = true; });
    moved = std::move(t);
    // The emptied handle has nothing to join when the block ends.
    EXPECT_FALSE(t.joinable());  // NOLINT(bugprone-use-after-move)
  }
  EXPECT_TRUE(moved.joinable());
  moved.join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace corvane
