/*
 * Checks the JSON form of a queued change, the overlay on a folder listing and the replay of the
 * queue against a fake mail server. The overlay tests are plain calls on hand-made listings. The
 * queue tests go through the outbox of a Stores fixture: they queue operations, replay them, then
 * compare the result, the operations left and the calls the fake saw.
 */
#include "app/change_queue.h"

#include <gtest/gtest.h>

#include "app/errors.h"
#include "support/offline_stores.h"
#include "base/json.h"
#include "cache/store_json.h"
#include "support/fake_mail_backend.h"

namespace corvane::app {
namespace {

using testing::ids_of;
using testing::Stores;

mail::Summary sum(const std::string& id, std::int64_t unix, const std::string& folder = "A") {
  mail::Summary s;
  s.id = id;
  s.folder_ids = {folder};
  s.date = Instant::from_unix(unix);
  return s;
}

// Leaves created and the other fields at their defaults, so a test that compares JSON must set
// created itself.
PendingOp op(std::string kind, std::vector<std::string> ids) {
  PendingOp p;
  p.kind = std::move(kind);
  p.ids = std::move(ids);
  return p;
}

PendingOp move_to(std::vector<std::string> ids, std::string target) {
  auto p = op("move", std::move(ids));
  p.target = std::move(target);
  return p;
}

PendingOp del(std::vector<std::string> ids, bool permanent) {
  auto p = op("delete", std::move(ids));
  p.permanent = permanent;
  return p;
}

PendingOp del_from(std::vector<std::string> ids, std::string folder) {
  auto p = del(std::move(ids), false);
  p.target = std::move(folder);
  return p;
}

TEST(PendingOpJson, KeysAndOmissions) {
  auto p = move_to({"m1"}, "B");
  p.created = Instant::from_unix(0);
  EXPECT_EQ(json::encode(p), R"({"kind":"move","ids":["m1"],"target":"B","created":"1970-01-01T00:00:00Z"})");
  auto f = op("flags", {"m1"});
  f.flags = mail::FlagChange{true, std::nullopt, std::nullopt, std::nullopt};
  f.created = Instant::from_unix(0);
  EXPECT_EQ(json::encode(f), R"({"kind":"flags","ids":["m1"],"flags":{"seen":true},"created":"1970-01-01T00:00:00Z"})");
}

TEST(Overlay, AppliesQueuedChangesToOneListing) {
  // Listing of folder A (stored order, oldest last) and cached summaries of
  // other folders' messages.
  const std::vector<mail::Summary> a = {sum("a2", 200), sum("a1", 100)};
  const std::vector<mail::Summary> trash = {sum("t1", 50, "T")};
  // b1 is cached under B, so a move into A must relabel it; unknown ids such as zz give no
  // summary.
  SummaryLookup lookup = [](const std::string& id) -> std::optional<mail::Summary> {
    if (id == "b1") return sum("b1", 150, "B");
    if (id == "a1") return sum("a1", 100, "A");
    return std::nullopt;
  };
  // For example, b1 dated 150 moved into A lands between a2 at 200 and a1 at 100, for a delta of
  // 1. Deleting a1 takes it out of A but brings it into T ahead of t1, since 100 is later than 50.
  struct Case {
    const char* name;
    std::vector<PendingOp> ops;
    std::string folder;
    std::string trash_id;
    const std::vector<mail::Summary>* listing;
    std::vector<std::string> ids;
    std::int64_t delta;
  } cases[] = {
      {"empty queue keeps the listing", {}, "A", "T", &a, {"a2", "a1"}, 0},
      {"moved in from B", {move_to({"b1"}, "A")}, "A", "T", &a, {"a2", "b1", "a1"}, 1},
      {"moved out", {move_to({"a2"}, "B")}, "A", "T", &a, {"a1"}, -1},
      {"moved in but not cached", {move_to({"zz"}, "A")}, "A", "T", &a, {"a2", "a1"}, 0},
      {"deleted leaves", {del({"a1"}, false)}, "A", "T", &a, {"a2"}, -1},
      {"deleted shows in trash", {del({"a1"}, false)}, "T", "T", &trash, {"a1", "t1"}, 1},
      {"permanent not in trash", {del({"a1"}, true)}, "T", "T", &trash, {"t1"}, 0},
      {"no trash known", {del({"a1"}, false)}, "T", "", &trash, {"t1"}, 0},
      {"deleted in trash stays", {del({"t1"}, false)}, "T", "T", &trash, {"t1"}, 0},
      {"deleted from its own folder leaves", {del_from({"a1"}, "A")}, "A", "T", &a, {"a2"}, -1},
      // A message in two folders deleted from the other one stays here.
      {"deleted from another folder stays", {del_from({"a1"}, "B")}, "A", "T", &a, {"a2", "a1"}, 0},
      {"unknown kind", {op("copy", {"a1"})}, "A", "T", &a, {"a2", "a1"}, 0},
  };
  for (const auto& c : cases) {
    auto [list, delta] = overlay_summaries(c.ops, c.folder, c.trash_id, lookup, *c.listing);
    EXPECT_EQ(ids_of(list), c.ids) << c.name;
    EXPECT_EQ(delta, c.delta) << c.name;
    // Messages brought in by lookup must name the folder on view, not the one in their cached
    // summary.
    for (const auto& s : list) {
      if (s.id == "b1" || (c.folder == "T" && s.id == "a1")) {
        EXPECT_EQ(s.folder_ids, std::vector<std::string>{c.folder}) << c.name;
      }
    }
  }
}

TEST(Overlay, FlagsAndCategories) {
  auto s = sum("m", 1);
  s.flags.flagged = true;
  s.categories = {"A", "B"};
  auto flags = op("flags", {"m"});
  flags.flags = mail::FlagChange{true, std::nullopt, std::nullopt, std::nullopt};
  auto cats = op("categories", {"m"});
  cats.add = {"B", "C"};
  cats.remove = {"A"};
  // Neither operation brings a message in, so the null lookup and the empty trash id are not
  // consulted.
  auto [list, delta] = overlay_summaries({flags, cats}, "A", "", nullptr, {s});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].flags.seen);
  EXPECT_TRUE(list[0].flags.flagged);
  EXPECT_EQ(list[0].categories, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(apply_categories({"X"}, {"Y", "Y", "X"}, {"Y"}), std::vector<std::string>{"X"});
}

// One outcome of replaying flags, move and delete in that order, where the move may be made to
// fail. applied and rejected count operations, not messages: the move carries two ids but counts
// once.
struct ReplayCase {
  const char* name;
  std::optional<Error> second_fails;
  std::int64_t applied;
  std::size_t rejected;
  std::vector<std::string> left;  // kinds still queued
  bool err;
};

TEST(ChangeQueue, ReplayOrderAndWhatStaysQueued) {
  const Error auth("NO [AUTHENTICATIONFAILED] Authentication failed.");
  // The replay learns from this predicate what a refused sign-in looks like. It separates the auth
  // case from the NONEXISTENT refusal: the first stops the replay and keeps move and delete
  // queued, the second drops the move and goes on to delete.
  const CredentialCheck rejected = [auth](const Error& e) { return e.text() == auth.text(); };
  ReplayCase cases[] = {
      {"all applied", std::nullopt, 3, 0, {}, false},
      {"network keeps the rest", Error("EOF", NetKind::unexpected_eof), 1, 0, {"move", "delete"}, true},
      {"refusal is dropped", Error("NO [NONEXISTENT] gone"), 2, 1, {}, false},
      {"rejected sign-in keeps the rest", auth, 1, 0, {"move", "delete"}, true},
  };
  for (const auto& c : cases) {
    Stores s;
    corvane::testing::FakeMailBackend live;
    live.add_folder({"A", "A", "", "", 0, 0, 0, true});
    live.add_folder({"B", "B", "", "", 0, 0, 1, true});
    for (const char* id : {"m1", "m2", "m3", "m4"}) {
      mail::Message m;
      m.id = id;
      m.folder_ids = {"A"};
      live.add_message(m);
    }
    // Clears what the setup may have recorded, so the call list below holds the replay alone.
    live.clear_calls();
    auto flags = op("flags", {"m1"});
    flags.flags = mail::FlagChange{std::nullopt, true, std::nullopt, std::nullopt};
    s.outbox->queue_op(flags);
    s.outbox->queue_op(move_to({"m2", "m3"}, "B"));
    s.outbox->queue_op(del({"m4"}, true));
    if (c.second_fails) live.fail_once("move", *c.second_fails);
    auto res = s.outbox->replay_ops(Context(), live, rejected);
    EXPECT_EQ(res.applied, c.applied) << c.name;
    EXPECT_EQ(res.rejected.size(), c.rejected) << c.name;
    if (c.rejected > 0) {
      EXPECT_EQ(res.rejected[0], "move: NO [NONEXISTENT] gone") << c.name;
    }
    EXPECT_EQ(res.err.has_value(), c.err) << c.name;
    std::vector<std::string> left;
    for (const auto& p : s.outbox->ops()) left.push_back(p.kind);
    EXPECT_EQ(left, c.left) << c.name;
    auto ops = live.call_ops();
    // A failed move still appears, because the fake records the call as well as failing it; delete
    // follows only when the replay was not stopped.
    std::vector<std::string> expect = {"set_flags", "move"};
    if (!c.err) expect.push_back("delete");
    EXPECT_EQ(ops, expect) << c.name;
  }
}

TEST(ChangeQueue, FlagsChangeWithoutFlagsCountsAsApplied) {
  Stores s;
  corvane::testing::FakeMailBackend live;
  s.outbox->queue_op(op("flags", {"m1"}));
  // The operation has no flag change to send, so it counts as applied without a server call, and
  // the emptied queue leaves no key in the store.
  auto res = s.outbox->replay_ops(Context(), live);
  EXPECT_EQ(res.applied, 1);
  EXPECT_TRUE(live.calls().empty());
  EXPECT_FALSE(s.outbox->store().has("ops"));
}

TEST(ChangeQueue, HoldsAtMost5000Changes) {
  Stores s;
  // Writing the store directly puts the queue one below the limit: the next delete is number 5000
  // and fits, the one after it must throw.
  s.outbox->store().put("ops", std::vector<PendingOp>(kMaxPendingOps - 1, op("flags", {"m"})));
  s.outbox->queue_op(op("delete", {"m"}));
  try {
    s.outbox->queue_op(op("delete", {"m"}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "too many changes made offline");
  }
  auto ops = s.outbox->ops();
  EXPECT_EQ(ops.size(), kMaxPendingOps);
  // op() did not set created, so queue_op must have filled in the time.
  EXPECT_FALSE(ops.back().created.is_zero());
}

}  // namespace
}  // namespace corvane::app
