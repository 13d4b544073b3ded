/*
 * Exercises the outbox through its public interface on a store opened for each test or case, with
 * a fake mail backend standing in for the server. Mail goes from enqueue into the store, then
 * through flush to the backend by way of the two callbacks in Sender, and the checks compare what
 * the backend received with what stayed queued. Changes go through queue_op and come back out
 * through replay_ops. Some tests write store entries directly, or open a second Outbox on the same
 * folder, to reach states the interface alone would not produce.
 */
#include "app/outbox.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/errors.h"
#include "support/offline_stores.h"
#include "cache/store_json.h"
#include "support/fake_mail_backend.h"

namespace corvane::app {
namespace {

using testing::Stores;

// The NetKind is what sets this apart from a plain server refusal: it ends a flush or a replay and
// leaves the rest queued, whereas an Error built from text alone marks just the one message
// failed.
const Error kReset("read 127.0.0.1:993: connection reset by peer", NetKind::reset);

mail::Draft draft(const std::string& subject) {
  mail::Draft d;
  d.subject = subject;
  d.to = {{"Bo", "bo@example.org"}};
  return d;
}

// Both callbacks capture this, so a Sender has to stay where it was built; a copy's callbacks
// would still reach the first object's backend.
struct Sender {
  corvane::testing::FakeMailBackend live;
  UploadFn upload = [this](const Context& c, const std::string& n, const std::string& t, Reader& r) {
    return live.upload(c, n, t, r);
  };
  SendFn send = [this](const Context& c, const mail::Draft& d) { live.send(c, d); };
};

std::vector<std::string> draft_subjects(const std::vector<mail::Draft>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.subject);
  return out;
}

TEST(Outbox, EnqueueListRemoveRetry) {
  Stores s;
  auto& box = *s.outbox;
  auto a = box.enqueue(draft("a"));
  auto b = box.enqueue(draft("b"));
  EXPECT_EQ(a.id.size(), 16u);
  EXPECT_EQ(box.get(b.id).draft, draft("b"));
  auto list = box.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].subject, "a");
  EXPECT_EQ(list[1].to, draft("b").to);

  // Removing an unknown id is silent, while retry and get throw for one.
  box.remove("not-there");
  EXPECT_EQ(box.count(), 2);
  box.remove(a.id);
  EXPECT_EQ(box.count(), 1);
  EXPECT_THROW(box.get(a.id), Error);
  try {
    box.retry("nope");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "outbox item nope not found");
    EXPECT_EQ(e.code(), ErrorCode::not_found);
  }
}

TEST(Outbox, HoldsAtMost500Messages) {
  Stores s;
  std::vector<std::string> ids;
  for (int i = 0; i < 500; ++i) ids.push_back("id" + std::to_string(i));
  // Writes the index alone, with no item entries behind it. That reaches the limit without 500
  // enqueues and shows that the limit counts ids, while list() leaves out what it cannot read.
  s.outbox->store().put("index", ids);  // unreadable items still count
  try {
    s.outbox->enqueue(draft("x"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "the outbox is full");
  }
  EXPECT_TRUE(s.outbox->list().empty());
  // An unreadable id still frees its place: 500 falls to 499, and the next enqueue brings it back
  // to 500.
  s.outbox->remove("id7");
  EXPECT_NO_THROW(s.outbox->enqueue(draft("x")));
  EXPECT_EQ(s.outbox->count(), 500);
}

// In each failing case only the first send fails. A refusal lets "b" and "c" go out and leaves one
// item; a network failure sends nothing and leaves all three. The certificate case carries
// NetKind::other and must stop the run just the same.
TEST(Outbox, FlushSendsInOrderMarksRefusalsAndStopsOnTheNetwork) {
  struct Case {
    const char* name;
    std::optional<Error> first_fails;
    std::vector<std::string> sent;
    std::int64_t left;
    bool stopped;
  } cases[] = {
      {"all go out", std::nullopt, {"a", "b", "c"}, 0, false},
      {"refusal marks failed", Error("550 no such user"), {"b", "c"}, 1, false},
      {"network stops", kReset, {}, 3, true},
      {"refused certificate stops",
       Error("server certificate does not match the pinned fingerprint", NetKind::other),
       {},
       3,
       true},
  };
  for (const auto& c : cases) {
    Stores s;
    Sender snd;
    auto a = s.outbox->enqueue(draft("a"));
    s.outbox->enqueue(draft("b"));
    s.outbox->enqueue(draft("c"));
    if (c.first_fails) snd.live.fail_once("send", *c.first_fails);
    auto res = s.outbox->flush(Context(), snd.upload, snd.send);
    std::vector<std::string> sent = draft_subjects(snd.live.sent());
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(res.sent, static_cast<std::int64_t>(c.sent.size())) << c.name;
    EXPECT_EQ(res.err.has_value(), c.stopped) << c.name;
    EXPECT_EQ(s.outbox->count(), c.left) << c.name;
    if (c.first_fails) {
      auto item = s.outbox->get(a.id);
      EXPECT_EQ(item.attempts, 1) << c.name;
      EXPECT_EQ(item.last_error, c.first_fails->text()) << c.name;
      // The attempt and its error are recorded either way, but an item that met a stopping failure
      // stays unmarked, so the next flush tries it again without a retry.
      EXPECT_EQ(item.failed, !c.stopped) << c.name;
    }
  }
}

TEST(Outbox, FailedMessageWaitsForRetry) {
  Stores s;
  Sender snd;
  auto a = s.outbox->enqueue(draft("a"));
  snd.live.fail_once("send", Error("554 rejected"));
  s.outbox->flush(Context(), snd.upload, snd.send);
  // The injected failure is already used up, so a send would succeed now; zero sent means the
  // marked item was skipped.
  EXPECT_EQ(s.outbox->flush(Context(), snd.upload, snd.send).sent, 0);
  s.outbox->retry(a.id);
  auto item = s.outbox->get(a.id);
  EXPECT_FALSE(item.failed);
  EXPECT_EQ(item.last_error, "");
  // retry clears the mark and the error text but keeps the count of attempts.
  EXPECT_EQ(item.attempts, 1);
  EXPECT_EQ(s.outbox->flush(Context(), snd.upload, snd.send).sent, 1);
  EXPECT_EQ(s.outbox->count(), 0);
}

TEST(Outbox, LocalAttachmentsAreUploadedThenDropped) {
  Stores s;
  Sender snd;
  // The explicit length keeps the leading zero byte, at which a plain C string would end: 1 + 1 +
  // 7 = 9 bytes.
  std::string bytes = std::string("\0\xff binary", 9);
  StringReader r(bytes);
  auto up = s.outbox->store_attachment("b.bin", "application/octet-stream", r);
  auto d = draft("with file");
  d.attachments = {up};
  auto item = s.outbox->enqueue(d);
  EXPECT_EQ(s.outbox->flush(Context(), snd.upload, snd.send).sent, 1);
  ASSERT_EQ(snd.live.sent().size(), 1u);
  // The sent draft must carry the id the upload returned, since the backend looks the content up
  // by it.
  EXPECT_EQ(snd.live.upload_content(snd.live.sent()[0].attachments[0].id), bytes);
  EXPECT_FALSE(s.outbox->store().has("att:" + up.id));

  // bytes gone: marked failed with the attachment's name
  d.attachments[0].id = "local:0000000000000000";
  item = s.outbox->enqueue(d);
  s.outbox->flush(Context(), snd.upload, snd.send);
  auto failed = s.outbox->get(item.id);
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.last_error, "attachment \"b.bin\" added offline is missing");
}

// Two limits apply. The store refuses an entry well before the outbox's own cap, which is 25 << 20
// = 26,214,400 bytes, so the last case is one byte over it.
TEST(Outbox, OfflineAttachmentLimits) {
  struct Case {
    std::size_t size;
    std::string err;
  } cases[] = {
      {12'582'909, ""},
      {12'582'910, "cache: entry"},
      {26'214'401, "attachments added offline are limited to 25 MB"},
  };
  for (const auto& c : cases) {
    Stores s;
    StringReader r(std::string(c.size, 'a'));
    try {
      auto up = s.outbox->store_attachment("big", "", r);
      EXPECT_EQ(c.err, "");
      EXPECT_EQ(up.size, static_cast<std::int64_t>(c.size));
    } catch (const Error& e) {
      // Needed beside the prefix check, because every text starts with an empty string and an
      // unexpected error would otherwise pass.
      EXPECT_NE(c.err, "") << e.text();
      EXPECT_TRUE(e.text().starts_with(c.err)) << e.text();
    }
  }
}

TEST(Outbox, EntriesUnderAnotherKeyAreMovedAsideNotDeleted) {
  Stores s;
  s.outbox->enqueue(draft("queued before the key changed"));
  s.outbox->queue_op(PendingOp{"flags", {"m1"}, mail::FlagChange{true, {}, {}, {}}});
  const auto folder = s.outbox->store().folder();

  // Same folder, different key: nothing written above can be decrypted through this store.
  Outbox replaced(cache::Store::open(folder, testing::test_key('z'), kOutboxStoreLimit, cache::Kind::outbox));
  EXPECT_EQ(replaced.count(), 0);
  EXPECT_TRUE(replaced.ops().empty());
  Sender snd;
  EXPECT_EQ(replaced.flush(Context(), snd.upload, snd.send).sent, 0);
  // The unreadable index, item and change queue are all kept aside.
  std::size_t kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder / "rejected")) {
    kept += e.is_regular_file() ? 1 : 0;
  }
  // Items are reached through the ids in the index, so once that is unreadable nothing leads to
  // the item's entry.
  EXPECT_EQ(kept, 2u);  // "index" and "ops"; the item was never read
  // New work goes on under the new key.
  replaced.enqueue(draft("new"));
  EXPECT_EQ(replaced.count(), 1);
}

TEST(Outbox, ChangeQueueKeptInOneEntryIsTakenOver) {
  Stores s;
  const auto folder = s.outbox->store().folder();
  auto flag = [](const std::string& id) { return PendingOp{"flags", {id}, mail::FlagChange{true, {}, {}, {}}}; };
  {
    auto store = cache::Store::open(folder, testing::test_key(), kOutboxStoreLimit, cache::Kind::outbox);
    store->put("ops", std::vector<PendingOp>{flag("m1"), flag("m2")});
  }
  auto ids = [](Outbox& box) {
    std::vector<std::string> out;
    for (const auto& op : box.ops()) out.push_back(op.ids.front());
    return out;
  };
  auto open = [&] {
    return std::make_unique<Outbox>(
        cache::Store::open(folder, testing::test_key(), kOutboxStoreLimit, cache::Kind::outbox));
  };
  // Opened only after the older entry is written, because an Outbox reads the change queue from
  // the store once and then works from memory.
  auto box = open();
  box->queue_op(flag("m3"));
  box->queue_op(flag("m4"));
  EXPECT_EQ(ids(*box), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  // A newly opened Outbox has nothing in memory, so this checks what was stored, while the line
  // before checks the running copy.
  EXPECT_EQ(ids(*open()), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));

  // Replays that stop early keep the rest in order, within the older form
  // and past it.
  struct Replayer : OpReplayer {
    int calls_left = 0;  // the server goes away after this many
    void delete_messages(const Context&, const std::vector<std::string>&, bool, const std::string&) override {}
    void move(const Context&, const std::vector<std::string>&, const std::string&) override {}
    void set_categories(const Context&, const std::vector<std::string>&, const std::vector<std::string>&,
                        const std::vector<std::string>&) override {}
    void set_flags(const Context&, const std::vector<std::string>&, const mail::FlagChange&) override {
      // The count is compared before it drops: with 1, the first call passes and the second
      // throws. It ends below zero, so it is set again before each replay.
      if (calls_left-- <= 0) throw kReset;
    }
  } r;
  r.calls_left = 1;
  EXPECT_EQ(box->replay_ops(Context(), r).applied, 1);
  EXPECT_EQ(ids(*box), (std::vector<std::string>{"m2", "m3", "m4"}));
  EXPECT_EQ(ids(*open()), (std::vector<std::string>{"m2", "m3", "m4"}));
  // Crosses the boundary between the forms: "m2" comes from the single entry and "m3" was queued
  // after it, then "m4" meets the reset and stays.
  r.calls_left = 2;
  EXPECT_EQ(box->replay_ops(Context(), r).applied, 2);
  EXPECT_EQ(ids(*box), (std::vector<std::string>{"m4"}));
  EXPECT_EQ(ids(*open()), (std::vector<std::string>{"m4"}));
  box->queue_op(flag("m5"));
  r.calls_left = 9;
  EXPECT_EQ(box->replay_ops(Context(), r).applied, 2);
  EXPECT_TRUE(box->ops().empty());
  EXPECT_TRUE(open()->ops().empty());
  // Once its changes are applied the older entry must be gone, or a later open would take them
  // over again.
  EXPECT_FALSE(box->store().has("ops"));
}

}  // namespace
}  // namespace corvane::app
