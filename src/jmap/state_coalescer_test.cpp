/*
 * Each test runs the coalescer on a second thread and collects its deliveries in a vector. The
 * mutex guards that vector, since deliveries arrive on the run thread while the test polls it.
 * Each test ends with cancel and then join: run returns only on the cancel, and after the join no
 * further delivery can arrive.
 */
#include "jmap/state_coalescer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/eventually.h"

namespace corvane::jmap {
namespace {

using Changes = StateCoalescer::Changes;

TEST(StateCoalescer, WhatArrivesWithinAWindowGoesOnOnceWithTheLastStates) {
  std::mutex mu;
  std::vector<Changes> got;
  // A window far longer than the test: only the first delivery can come
  // before the context ends, and what arrives after it waits.
  StateCoalescer merged(std::chrono::hours(1), [&](const Changes& c) {
    std::lock_guard lock(mu);
    got.push_back(c);
  });
  Context ctx = Context().child();
  std::thread run([&] { merged.run(ctx); });
  // Nothing has been delivered yet, so this goes out without waiting for the window.
  merged.add({{"u1", {{"Email", "1"}}}});
  ASSERT_TRUE(corvane::testing::eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 1;
  }));
  // These 999 rounds find the window closed for an hour. They merge into the waiting map, and the
  // cancel drops them.
  for (int i = 2; i <= 1000; ++i) merged.add({{"u1", {{"Email", std::to_string(i)}}}, {"u2", {{"Mailbox", "m"}}}});
  ctx.cancel();
  run.join();
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Changes{{"u1", {{"Email", "1"}}}}));
}

TEST(StateCoalescer, TheNextWindowCarriesTheLastStateOfEachAccountAndType) {
  std::mutex mu;
  std::vector<Changes> got;
  StateCoalescer merged(std::chrono::seconds(1), [&](const Changes& c) {
    std::lock_guard lock(mu);
    got.push_back(c);
  });
  Context ctx = Context().child();
  std::thread run([&] { merged.run(ctx); });
  merged.add({{"u1", {{"Email", "0"}}}});
  ASSERT_TRUE(corvane::testing::eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 1;
  }));
  // All of these arrive within the window that follows the first delivery.
  for (int i = 1; i <= 1000; ++i) {
    merged.add({{"u1", {{"Email", std::to_string(i)}, {"Mailbox", "b" + std::to_string(i)}}}});
    merged.add({{"u2", {{"CalendarEvent", "c" + std::to_string(i)}}}});
  }
  // Later states replace earlier ones, so of each pair's thousand states only the last is left.
  const Changes last{{"u1", {{"Email", "1000"}, {"Mailbox", "b1000"}}}, {"u2", {{"CalendarEvent", "c1000"}}}};
  EXPECT_TRUE(corvane::testing::eventually([&] {
    std::lock_guard lock(mu);
    return !got.empty() && got.back() == last;
  }));
  ctx.cancel();
  run.join();
  std::lock_guard lock(mu);
  EXPECT_LE(got.size(), 3u);  // the first, then one or two windows for the thousand
}

TEST(StateCoalescer, PairsWaitingAtOnceAreBounded) {
  std::mutex mu;
  std::vector<Changes> got;
  StateCoalescer merged(std::chrono::milliseconds(0), [&](const Changes& c) {
    std::lock_guard lock(mu);
    got.push_back(c);
  });
  Changes many;
  for (std::size_t i = 0; i < StateCoalescer::kMaxPending + 100; ++i) many["a" + std::to_string(i)]["Email"] = "1";
  // Added before run starts, so that all 4196 pairs wait at once and the last 100 find the map
  // full. With run already going, a zero window could empty the map in between.
  merged.add(many);
  Context ctx = Context().child();
  std::thread run([&] { merged.run(ctx); });
  ASSERT_TRUE(corvane::testing::eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 1;
  }));
  ctx.cancel();
  run.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(got[0].size(), StateCoalescer::kMaxPending);
}

}  // namespace
}  // namespace corvane::jmap
