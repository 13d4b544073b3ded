/*
 * Checks the event bus through its public interface: delivery into bounded queues, the end of
 * subscriptions, blocking receives and the JSON form of events. Outside the blocking cases, events
 * are mostly read with try_receive, which never waits, so a missing event shows up as a failed
 * comparison and not as a hang. The cases with threads join them before they look at the results.
 */
#include "app/bus.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/json.h"

namespace corvane::app {
namespace {

// Reads oldest first and stops at the first empty answer, so the publishers must be finished
// before it is called.
std::vector<std::string> drain_types(Subscription& sub) {
  std::vector<std::string> out;
  while (auto ev = sub.try_receive()) out.push_back(ev->type);
  return out;
}

TEST(BusQueue, FullSubscriberMissesEventsOthersGetAll) {
  Bus bus;
  auto idle = bus.subscribe();
  auto prompt = bus.subscribe();
  std::vector<std::string> published, got;
  // The prompt subscriber reads after each publication and never holds more than one event. The
  // idle one keeps e0 to e63; the 136 after them are dropped and do not push out older ones.
  for (int i = 0; i < 200; ++i) {  // returns although idle's queue is full after 64
    published.push_back("e" + std::to_string(i));
    bus.publish(published.back(), "acc");
    auto ev = prompt.try_receive();
    ASSERT_TRUE(ev);
    got.push_back(ev->type);
  }
  EXPECT_EQ(got, published);
  auto kept = drain_types(idle);
  EXPECT_EQ(kept, std::vector<std::string>(published.begin(), published.begin() + Bus::kQueueSize));

  // Room again after reading: the next event gets in.
  bus.publish("later");
  EXPECT_EQ(drain_types(idle), std::vector<std::string>{"later"});
}

TEST(BusQueue, NoHistoryForLaterSubscribers) {
  Bus bus;
  bus.publish("before");
  auto sub = bus.subscribe();
  bus.publish("after", "a1");
  auto ev = sub.try_receive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "after");
  EXPECT_EQ(ev->account, "a1");
  EXPECT_FALSE(sub.try_receive());
}

TEST(BusQueue, EndingRemovesAndClosesOnce) {
  Bus bus;
  auto sub = bus.subscribe();
  auto other = bus.subscribe();
  bus.publish("queued");
  EXPECT_FALSE(sub.closed());
  sub.end();
  sub.end();
  EXPECT_TRUE(sub.closed());
  bus.publish("after-end");
  Context ctx;
  auto ev = sub.receive(ctx);  // what was queued before the end can still be read
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "queued");
  // An empty answer could also mean an ended context; the check of ctx.done() below rules that out
  // and leaves the closed queue as the reason.
  EXPECT_FALSE(sub.receive(ctx));  // closed and empty: no wait
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(drain_types(other), (std::vector<std::string>{"queued", "after-end"}));
}

TEST(BusQueue, DestroyingASubscriptionEndsIt) {
  Bus bus;
  auto keep = bus.subscribe();
  {
    auto gone = bus.subscribe();
    // The move leaves gone without a queue, so its destructor does nothing. The queue is ended
    // once, by the destructor of moved.
    Subscription moved = std::move(gone);
  }
  for (size_t i = 0; i < Bus::kQueueSize + 1; ++i) bus.publish("x");
  EXPECT_EQ(drain_types(keep).size(), Bus::kQueueSize);
}

TEST(BusReceive, WakesForAnEventAClosedQueueOrAnEndedContext) {
  Bus bus;
  struct Case {
    const char* name;
    std::function<void(Subscription&, const Context&)> wake;
    bool want_event;
  } cases[] = {
      {"event", [&](Subscription&, const Context&) { bus.publish("mail.changed", "a1"); }, true},
      {"end", [](Subscription& s, const Context&) { s.end(); }, false},
      {"cancel", [](Subscription&, const Context& c) { c.cancel(); }, false},
  };
  for (const auto& c : cases) {
    auto sub = bus.subscribe();
    Context ctx = Context().child();
    std::optional<Event> got;
    std::thread receiver([&] { got = sub.receive(ctx); });
    // May run before or after the receiver starts to wait. Both orders work, because a queued
    // event, a closed queue and an ended context all last until receive checks for them.
    c.wake(sub, ctx);
    receiver.join();
    EXPECT_EQ(got.has_value(), c.want_event) << c.name;
    if (got) {
      EXPECT_EQ(got->type, "mail.changed");
    }
  }
}

TEST(BusReceive, AnAlreadyEndedContextDoesNotWait) {
  Bus bus;
  auto sub = bus.subscribe();
  Context ctx = Context().child();
  ctx.cancel();
  EXPECT_FALSE(sub.receive(ctx));
  bus.publish("ready");
  // The ended context stops the wait, but receive then looks at the queue before giving up, so the
  // event wins.
  auto ev = sub.receive(ctx);  // a queued event is still handed out
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "ready");
}

TEST(BusQueue, EachPublisherKeepsItsOrder) {
  Bus bus;
  auto sub = bus.subscribe();
  constexpr int kPerPublisher = 30;  // two publishers together stay within one queue
  std::vector<std::thread> publishers;
  for (int p = 0; p < 2; ++p) {
    publishers.emplace_back([&bus, p] {
      for (int i = 0; i < kPerPublisher; ++i) bus.publish("p" + std::to_string(p), std::to_string(i));
    });
  }
  for (auto& t : publishers) t.join();
  // Holds the number expected next from each publisher. The two may interleave freely, but the
  // events of one must arrive as 0, 1, 2 and so on.
  int next[2] = {0, 0};
  while (auto ev = sub.try_receive()) {
    int p = ev->type == "p1" ? 1 : 0;
    EXPECT_EQ(ev->account, std::to_string(next[p]));
    ++next[p];
  }
  // The loop alone would not notice events missing at the end of a sequence; the totals do.
  EXPECT_EQ(next[0], kPerPublisher);
  EXPECT_EQ(next[1], kPerPublisher);
}

TEST(BusEventJson, Forms) {
  Bus bus;
  auto sub = bus.subscribe();
  bus.publish("accounts.changed");
  bus.publish("mail.sent", "0123456789abcdef", Json{{"count", 2}, {"outbox", true}});
  // Zero is real data and is kept, while the null in the next event counts as no data and its key
  // is left out. The empty account is left out too.
  bus.publish("ui.activate", "", Json(0));
  bus.publish("calendar.changed", "acc~shared", Json(nullptr));
  std::vector<std::string> got;
  while (auto ev = sub.try_receive()) got.push_back(json::encode(*ev));
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"type":"accounts.changed"})",
                     R"({"type":"mail.sent","account":"0123456789abcdef","data":{"count":2,"outbox":true}})",
                     R"({"type":"ui.activate","data":0})",
                     R"({"type":"calendar.changed","account":"acc~shared"})",
                 }));
  auto back = json::decode<Event>(got[1]);
  EXPECT_EQ(back.account, "0123456789abcdef");
  ASSERT_TRUE(back.data);
  EXPECT_EQ((*back.data)["count"], 2);
}

}  // namespace
}  // namespace corvane::app
