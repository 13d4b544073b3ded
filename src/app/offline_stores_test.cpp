/*
 * Runs the stores, the account wrappers and the flusher on real folders in a temporary directory,
 * with a fake mail backend in place of a server. The store tests compare what the maps hand out
 * with what is on disk, above all around removal. The flush tests fill an outbox directly, call
 * flush once, then check the order of backend calls, the published events and what is still
 * queued.
 */
#include "app/offline_stores.h"

#include <gtest/gtest.h>

#include "app/errors.h"
#include "support/offline_stores.h"
#include "app/offline_wrap.h"
#include "app/mail_cache.h"
#include "base/json.h"
#include "cache/store.h"
#include "cache/store_json.h"
#include "config/account.h"
#include "support/fake_mail_backend.h"

namespace corvane::app {
namespace {

CacheSettings settings() {
  // Setting a key is what separates these settings from the default ones, which leave the cache
  // off in the first test. The limits are 1 GiB for a store and 1 MiB for an attachment.
  CacheSettings s;
  s.key = testing::test_key();
  s.cache_max = 1 << 30;
  s.att_max = 1 << 20;
  return s;
}

// Takes only the events already waiting. An event with data becomes its type, a space and the
// JSON, as in mail.sent {"count":1,"outbox":true}; one without data is the bare type. The account
// id is not part of the text.
std::vector<std::string> drain_types_and_data(Subscription& sub) {
  std::vector<std::string> out;
  while (auto ev = sub.try_receive()) out.push_back(ev->type + (ev->data ? " " + json::dump(*ev->data) : ""));
  return out;
}

TEST(OfflineStores, OffMeansNoStoreAndNoOutbox) {
  corvane::testing::TempDir dir;
  OfflineStores off(dir.path(), CacheSettings{}, Logger());
  Bus bus;
  EXPECT_EQ(off.store("a1"), nullptr);
  // Counting with the cache off gives zeros and no error, unlike outbox_or_error below.
  EXPECT_EQ(off.outbox_counts("a1").messages, 0);
  try {
    off.outbox_or_error("a1");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "the outbox is not available (offline cache disabled)");
  }
  EXPECT_THROW(queue_message(off, bus, Logger(), "a1", mail::Draft{}), Error);
}

TEST(OfflineStores, SizeClearAndRemove) {
  corvane::testing::TempDir dir;
  // Folders from an earlier run that this one never opens: "abc~2" must go with "abc", while
  // "abcd" only shares its first letters and must stay.
  for (const char* leftover : {"cache/old/x", "cache/abcd/x", "outbox/abc~2/x", "outbox/abcd/x"}) {
    corvane::testing::write_text(dir / leftover, "x");
  }
  OfflineStores stores(dir.path(), settings(), Logger());
  EXPECT_EQ(stores.cache_size(), 0);  // folders on disk but none opened
  stores.store("abc")->put("folders", std::vector<std::string>{"x"});
  stores.store("abc~1")->put("folders", std::vector<std::string>{"y"});
  stores.outbox("abc")->enqueue(mail::Draft{});
  EXPECT_GT(stores.cache_size(), 0);
  EXPECT_EQ(stores.outbox_counts("abc").messages, 1);
  // Asking for an outbox that does not exist must not create its folder.
  EXPECT_EQ(stores.existing_outbox("zzz"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "outbox" / "zzz"));

  stores.clear_cache();
  EXPECT_EQ(stores.cache_size(), 0);
  // The queued message survives clear_cache, which works on the cache stores alone.
  EXPECT_EQ(stores.outbox_counts("abc").messages, 1);

  stores.remove("abc");
  for (const char* gone : {"cache/abc", "cache/abc~1", "outbox/abc", "outbox/abc~2"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / gone)) << gone;
  }
  for (const char* kept : {"cache/abcd", "outbox/abcd", "cache/old"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / kept)) << kept;
  }
}

// Work of a removed account that still runs (a prefetch, a flush, a request)
// holds its stores or asks for them again: nothing of it reaches the disk.
TEST(OfflineStores, ARemovedAccountsWorkStillRunningBringsNoFolderBack) {
  corvane::testing::TempDir dir;
  OfflineStores stores(dir.path(), settings(), Logger());
  auto cache = stores.store("abc");
  auto child = stores.store("abc~1");
  auto box = stores.outbox("abc");
  cache->put_bytes("k", "v");
  box->enqueue(mail::Draft{});

  stores.remove("abc");
  // These pointers were taken before the removal and are still valid objects, but their stores are
  // closed, so a write throws and the folder is not made again.
  EXPECT_THROW(cache->put_bytes("k", "w"), Error);
  EXPECT_THROW(child->put_bytes("k", "w"), Error);
  EXPECT_THROW(box->enqueue(mail::Draft{}), Error);
  EXPECT_EQ(stores.store("abc"), nullptr);
  // This child was never opened; it is refused because its parent was removed.
  EXPECT_EQ(stores.store("abc~2"), nullptr);
  EXPECT_EQ(stores.outbox("abc"), nullptr);
  EXPECT_EQ(stores.existing_outbox("abc"), nullptr);
  Bus bus;
  EXPECT_THROW(queue_message(stores, bus, Logger(), "abc", mail::Draft{}), Error);
  for (const char* gone : {"cache/abc", "cache/abc~1", "cache/abc~2", "outbox/abc"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / gone)) << gone;
  }
  // Another account whose id starts alike is untouched.
  ASSERT_NE(stores.store("abcd"), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir / "cache" / "abcd"));
}

TEST(OfflineStores, RememberedChildren) {
  corvane::testing::TempDir dir;
  OfflineStores stores(dir.path(), settings(), Logger());
  config::Account a, b;
  a.id = "p~1";
  a.name = "Shared one";
  b.id = "p~2";
  stores.remember_shared("p", {a, b});
  auto got = stores.remembered_shared("p");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "Shared one");
  // An empty list is written as "[]" and replaces the earlier one, so children that are gone are
  // not remembered.
  stores.remember_shared("p", {});
  EXPECT_EQ(stores.store("p")->get_bytes("shared"), "[]");
  EXPECT_TRUE(stores.remembered_shared("p").empty());
}

TEST(OfflineWrap, CacheOnlyAccountFromStoredCapabilities) {
  corvane::testing::TempDir dir;
  OfflineStores stores(dir.path(), settings(), Logger());
  auto tracker = std::make_shared<testing::FakeTracker>();
  config::Account cfg;
  cfg.id = "a1";
  EXPECT_FALSE(offline_account(cfg, stores, tracker).has_value());  // never connected with the cache on

  Account live;
  live.config = cfg;
  live.mail = std::make_shared<corvane::testing::FakeMailBackend>();
  // "mail" is false although a mail backend is set: wrapping goes by the backend, while the
  // offline account further down goes by the stored capabilities.
  Capabilities caps{{"mail", false}, {"calendars", true}, {"files", true}};
  wrap_account(live, caps, stores, tracker);
  EXPECT_NE(dynamic_cast<CachedMail*>(live.mail.get()), nullptr);

  auto served = offline_account(cfg, stores, tracker);
  ASSERT_TRUE(served.has_value());
  // Only three names are carried over: "files" is dropped, and "contacts", which was never stored,
  // reads as false.
  EXPECT_EQ(served->second, (Capabilities{{"calendars", true}, {"contacts", false}, {"mail", false}}));
  EXPECT_TRUE(served->first->offline);
  EXPECT_EQ(served->first->mail, nullptr);
  EXPECT_NE(served->first->calendars, nullptr);
  EXPECT_EQ(served->first->contacts, nullptr);
}

// The members are declared in the order they depend on each other: the stores need the folder, and
// the flusher keeps references to the stores and the bus. The subscription exists before any
// flush, so no event is missed. The needs_password hook stays empty, which the replay takes as no
// credential check.
struct FlushFixture {
  corvane::testing::TempDir dir;
  OfflineStores stores{dir.path(), settings(), Logger()};
  Bus bus;
  Subscription sub = bus.subscribe();
  std::shared_ptr<corvane::testing::FakeMailBackend> live = std::make_shared<corvane::testing::FakeMailBackend>();
  // Set to false, it makes the live hook return null, as for an account that is not connected.
  bool reachable = true;
  std::vector<bool> marks;
  OutboxFlusher flusher{stores, bus, Logger(),
                        OutboxFlusher::Hooks{
                            [this](const std::string&) { return reachable ? live : nullptr; },
                            [this](const std::string&, bool offline) { marks.push_back(offline); },
                            [] { return Context(); },
                        }};

  FlushFixture() {
    mail::Message m;
    m.id = "m1";
    live->add_message(m);
  }
};

TEST(OutboxFlush, RefusedMessageMarkedFailedOthersSent) {
  FlushFixture f;
  auto box = f.stores.outbox("a1");
  mail::Draft bad, good;
  bad.subject = "bad";
  good.subject = "good";
  box->enqueue(bad);
  box->enqueue(good);
  PendingOp op;
  op.kind = "flags";
  op.ids = {"m1"};
  op.flags = mail::FlagChange{true, {}, {}, {}};
  box->queue_op(op);
  // Only the first send fails, so "bad" is refused and "good" goes out after it.
  f.live->fail_once("send", Error("550 refused"));
  f.flusher.flush("a1");
  EXPECT_EQ(f.live->call_ops(), (std::vector<std::string>{"set_flags", "send", "send"}));
  // The first mail.changed comes from the replayed flag change, the second from the message sent.
  EXPECT_EQ(drain_types_and_data(f.sub),
            (std::vector<std::string>{"mail.changed", "mail.changed", R"(mail.sent {"count":1,"outbox":true})",
                                      "outbox.changed"}));
  // The refused message stays in the outbox, marked failed, and still counts. Since the refusal is
  // not a network error, the account is not marked offline either.
  EXPECT_EQ(box->count(), 1);
  EXPECT_TRUE(f.marks.empty());
}

TEST(OutboxFlush, NetworkFailureDuringReplayStopsBeforeSending) {
  FlushFixture f;
  auto box = f.stores.outbox("a1");
  box->enqueue(mail::Draft{});
  PendingOp op;
  op.kind = "delete";
  op.ids = {"m1"};
  box->queue_op(op);
  // An unexpected end of the connection counts as a network error, so the change is kept for a
  // later flush, where a refusal by the server would discard it.
  f.live->fail_once("delete", Error("EOF", NetKind::unexpected_eof));
  f.flusher.flush("a1");
  // No "send" follows: the flush ends once the replay reports an error.
  EXPECT_EQ(f.live->call_ops(), std::vector<std::string>{"delete"});
  EXPECT_EQ(f.marks, std::vector<bool>{true});
  EXPECT_EQ(drain_types_and_data(f.sub), std::vector<std::string>{"outbox.changed"});
  EXPECT_EQ(box->ops().size(), 1u);
}

TEST(OutboxFlush, NothingHappensOfflineOrWithoutAnOutbox) {
  FlushFixture f;
  f.flusher.flush("a1");  // no outbox folder: none is made
  EXPECT_FALSE(std::filesystem::exists(f.dir / "outbox" / "a1"));
  f.stores.outbox("a1")->enqueue(mail::Draft{});
  f.reachable = false;
  f.flusher.flush("a1");
  EXPECT_TRUE(f.live->calls().empty());
  // The message was put in the outbox directly, without queue_message, so no event comes from
  // there, and a flush without a live backend returns before publishing.
  EXPECT_TRUE(drain_types_and_data(f.sub).empty());
}

}  // namespace
}  // namespace corvane::app
