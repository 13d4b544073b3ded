/*
 * Checks how a Context ends and who learns of it: cancels and deadlines passing down to derived
 * contexts, sleeps cut short, and the lifetime of cancel callbacks. Where a second thread runs, it
 * is joined before the locals it captured by reference go away.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root;
  Context mid = root.child();
  Context leaf = mid.child();
  mid.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(mid.done());
  EXPECT_TRUE(leaf.done());
  ASSERT_TRUE(leaf.err());
  EXPECT_TRUE(is(*leaf.err(), ErrCancelled));
  EXPECT_THROW(leaf.check(), Error);
}

TEST(Context, DeadlineEndsContextAndChildren) {
  Context root;
  Context timed = root.with_timeout(30ms);
  Context leaf = timed.child();
  // leaf has no timeout of its own, so this wait returns only if the end of timed reaches it.
  leaf.wait();
  ASSERT_TRUE(leaf.err());
  EXPECT_TRUE(is(*leaf.err(), ErrDeadlineExceeded));
  EXPECT_EQ(net_kind(*leaf.err()), NetKind::timeout);
  EXPECT_FALSE(root.done());
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  Context parent = Context().with_timeout(1h);
  // Ten hours asked for under a parent with one: the earlier time wins, as the parent's exact time
  // point.
  Context child = parent.with_timeout(10h);
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  Context c = Context().with_deadline(Context::Clock::now() - 1s);
  EXPECT_TRUE(c.done());
}

TEST(Context, SleepIsInterruptedByCancel) {
  Context c;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  auto start = Context::Clock::now();
  EXPECT_FALSE(c.sleep_for(1h));
  EXPECT_LT(Context::Clock::now() - start, 1h);
  t.join();
  EXPECT_TRUE(Context().sleep_for(1ms));
}

TEST(Context, CancelCallbacksRunOnceAndCanBeReleased) {
  Context c;
  std::atomic<int> fired{0}, released{0};
  auto reg = c.on_cancel([&] { ++fired; });
  {
    // gone unregisters at the closing brace, before the cancel below, so released must stay 0.
    auto gone = c.on_cancel([&] { ++released; });
  }
  c.cancel();
  c.cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(released, 0);
  // Registering on an ended context runs the callback at once.
  auto late = c.on_cancel([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(Context, ReleasingWaitsForARunningCallback) {
  Context c;
  std::atomic<bool> entered{false}, finished{false};
  auto reg = c.on_cancel([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { c.cancel(); });
  while (!entered) std::this_thread::yield();
  // The callback has started and sleeps for 50 ms, so a release that did not block would return
  // with finished still false.
  reg.release();
  EXPECT_TRUE(finished) << "release returned while the callback still ran";
  canceller.join();
}

}  // namespace
}  // namespace corvane
