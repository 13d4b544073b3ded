/*
 * Drives gates with tiny light shares so that few bytes make a call heavy, then watches the turns
 * held, the queue length and the order of service. Threads stand for concurrent calls, and
 * eventually() polls the gate's counters until a waiter is in line. Dropping the last pointer to a
 * meter is how these tests release a turn.
 */
#include "base/read_gate.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "support/eventually.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(ReadGate, LightCallsNeverWaitForHeavyOnes) {
  ReadGate gate(100, 1);
  auto heavy = gate.meter();
  heavy->draw(Context(), 150);
  EXPECT_TRUE(heavy->has_turn());
  // Every turn is taken: a call within its light share reads on anyway.
  auto light = gate.meter();
  light->draw(Context(), 60);
  // 60 + 40 reaches the share of 100 exactly, which still needs no turn.
  light->draw(Context(), 40);
  EXPECT_FALSE(light->has_turn());
  EXPECT_EQ(light->drawn(), 100u);
  EXPECT_EQ(gate.turns_taken(), 1);
}

TEST(ReadGate, HeavyCallsTakeTurnsInTheOrderTheyCame) {
  ReadGate gate(100, 1);
  auto first = gate.meter();
  first->draw(Context(), 101);
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> waiting;
  std::vector<std::shared_ptr<ReadMeter>> meters;
  for (int i = 0; i < 3; ++i) {
    meters.push_back(gate.meter());
    // The thread holds its own pointer, so a meter goes only when both this copy and the one in
    // meters are gone.
    auto m = meters.back();
    waiting.emplace_back([&, m, i] {
      m->draw(Context(), 500);
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    // Each is in line before the next comes.
    ASSERT_TRUE(testing::eventually([&] { return gate.waiting() == i + 1; }));
  }
  // Frees the only turn, which starts the chain: each reset below lets the next in line through.
  first.reset();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard lock(mu);
      return static_cast<int>(order.size()) == i + 1;
    }));
    EXPECT_EQ(gate.turns_taken(), 1);
    meters[static_cast<std::size_t>(i)].reset();
  }
  for (auto& t : waiting) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(gate.most_turns_taken(), 1);
  EXPECT_EQ(gate.turns_taken(), 0);
}

TEST(ReadGate, AWaitEndsWithItsContext) {
  ReadGate gate(10, 1);
  auto holder = gate.meter();
  holder->draw(Context(), 11);
  // The context ends either while the call is in line or before it draws; both must throw, take no
  // turn and leave the queue empty.
  for (bool already_ended : {false, true}) {
    Context ctx = Context().child();
    if (already_ended) ctx.cancel();
    auto m = gate.meter();
    auto waited = std::async(std::launch::async, [&] {
      try {
        m->draw(ctx, 11);
      } catch (const Error& e) {
        return is(e, ErrCancelled);
      }
      return false;
    });
    if (!already_ended) {
      // Cancelling before the call is in line would only repeat the other case.
      ASSERT_TRUE(testing::eventually([&] { return gate.waiting() == 1; }));
      ctx.cancel();
    }
    EXPECT_TRUE(waited.get()) << already_ended;
    EXPECT_FALSE(m->has_turn());
    EXPECT_EQ(gate.waiting(), 0);
  }
  EXPECT_EQ(gate.turns_taken(), 1);
}

TEST(ReadGate, ManyHeavyCallsAtOnceHoldAtMostTheTurns) {
  ReadGate gate(1000, 3);
  std::vector<std::thread> calls;
  for (int i = 0; i < 12; ++i) {
    calls.emplace_back([&] {
      auto m = gate.meter();
      // Two threads of one call share its meter and its one turn.
      std::thread helper([&] {
        // The two threads draw 2 x 50 x 100 = 10000 bytes against a share of 1000, so each call
        // needs a turn. If both queue, the one served first gets the turn for the meter and the
        // other leaves without taking a second.
        for (int k = 0; k < 50; ++k) m->draw(Context(), 100);
      });
      for (int k = 0; k < 50; ++k) m->draw(Context(), 100);
      helper.join();
      EXPECT_TRUE(m->has_turn());
      std::this_thread::sleep_for(1ms);
    });
  }
  // Each call's meter dies with its thread, so after the joins no turn may remain held.
  for (auto& t : calls) t.join();
  EXPECT_LE(gate.most_turns_taken(), 3);
  EXPECT_GE(gate.most_turns_taken(), 1);
  EXPECT_EQ(gate.turns_taken(), 0);
  EXPECT_EQ(gate.waiting(), 0);
}

TEST(ReadGate, AContextCarriesItsCallsMeter) {
  ReadGate gate(10, 1);
  EXPECT_EQ(Context().meter(), nullptr);
  auto m = gate.meter();
  Context call = Context().with_meter(m);
  EXPECT_EQ(call.meter(), m.get());
  // Derived contexts must carry the same meter, or a call could split its count among them.
  EXPECT_EQ(call.child().with_timeout(1h).meter(), m.get());
  // The call's meter and turn go with its last context.
  call.meter()->draw(call, 11);
  EXPECT_EQ(gate.turns_taken(), 1);
  m.reset();
  // m is already empty, so replacing the context drops the last owner and gives the turn back.
  call = Context();
  EXPECT_EQ(gate.turns_taken(), 0);
}

}  // namespace
}  // namespace corvane
