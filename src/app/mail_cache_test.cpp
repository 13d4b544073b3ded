/*
 * Drives CachedMail over a fake live backend, a recording tracker and the cache and outbox stores,
 * and checks what reads and changes give while the server answers, after it fails and while the
 * account is marked offline. The usual path is a live call that fills the cache, then a backend
 * told to fail or a mark set by hand, then the same call again. The mark steers it: with it set,
 * cached reads go to the store without a live call, so a test that wants another live attempt
 * clears the marks first. A fresh fixture for each test or case keeps marks, queue and cache
 * apart. Smaller tests pin the key formats, which errors count as offline, and the filter that
 * answers queries from stored summaries.
 */
#include "app/mail_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "app/errors.h"
#include "app/offline_errors.h"
#include "support/offline_stores.h"
#include "base/json.h"
#include "cache/store_json.h"
#include "support/fake_mail_backend.h"

namespace corvane::app {
namespace {

using testing::ids_of;
using testing::FakeTracker;
using testing::Stores;

// Its NetKind makes this error count as a lost connection, so a call that fails with it marks the
// account offline. Its text shows up again in parentheses where a wrapped error is compared.
const Error kRefused("dial tcp 127.0.0.1:1: connect: connection refused", NetKind::refused);

// The unix seconds decide the place in date order, and seen feeds the unread filter and the unread
// counts.
mail::Message msg(const std::string& id, const std::string& folder, std::int64_t unix, bool seen = false) {
  mail::Message m;
  m.id = id;
  m.folder_ids = {folder};
  m.subject = "subject " + id;
  m.date = Instant::from_unix(unix);
  m.flags.seen = seen;
  return m;
}

// INBOX holds m1 (unread, date 100) and m2 (seen, date 200), Work holds m3 (unread, date 300), and
// Trash starts empty. The ids, totals and counts expected below rest on these, so INBOX read
// newest first is m2, m1.
struct MailCacheFixture {
  Stores stores;
  std::shared_ptr<FakeTracker> tracker = std::make_shared<FakeTracker>();
  std::shared_ptr<corvane::testing::FakeMailBackend> live = std::make_shared<corvane::testing::FakeMailBackend>();
  Context ctx;

  MailCacheFixture() {
    live->add_folder({"INBOX", "Inbox", "", "inbox", 0, 0, 0, true});
    live->add_folder({"Trash", "Trash", "", "trash", 0, 0, 1, true});
    live->add_folder({"Work", "Work", "", "", 0, 0, 2, true});
    live->add_message(msg("m1", "INBOX", 100));
    live->add_message(msg("m2", "INBOX", 200, true));
    live->add_message(msg("m3", "Work", 300));
  }
  // Each call makes a new wrapper over the same stores and tracker, so a second one finds what the
  // first one cached. Without live it gets a null backend and can serve from the cache only.
  // att_max is the largest attachment to keep, in bytes.
  CachedMail wrapper(bool with_live = true, std::int64_t att_max = 1 << 20) {
    return CachedMail("a1", with_live ? live : nullptr, stores.cache, TrackerRef(tracker), stores.outbox, att_max);
  }
  // Sets the mark without a failed call. The backend would still answer; it is the mark alone that
  // keeps calls away from it.
  void go_offline() { tracker->marks["a1"] = true; }
};

// Pins both the JSON form of a query and the key made for it. Empty text, false flags and an unset
// sort are left out of the JSON, while offset 0 stays. A change to either would leave entries
// stored earlier out of reach.
TEST(MailCacheKeys, ListKeyHashesTheQueryAsHandedIn) {
  mail::Query q;
  q.folder_id = "INBOX";
  q.limit = 50;
  Json arr = Json::array();
  arr.push_back(json::to_json(q));
  EXPECT_EQ(json::dump(arr), R"([{"folderId":"INBOX","offset":0,"limit":50}])");
  EXPECT_EQ(list_key(q), "list:caeb2f2ad34274b21f35a7a4");
  // A query with its sort filled in gets another key, so reading and writing have to derive the
  // key from the same form of the query.
  mail::Query normalised = q;
  normalised.sort = "date";
  EXPECT_NE(list_key(normalised), list_key(q));
  // The key holds a NUL between message id and part id, hence the explicit length: 6 bytes for
  // att:m1, one for the NUL, 3 for 2.1. The literal is split because \0 followed by 2 would be
  // read as a single octal escape.
  EXPECT_EQ(attachment_key("m1", "2.1"), std::string("att:m1\0"
                                                     "2.1",
                                                     10));
}

TEST(MailCacheErrors, OfflineErrorTextAndWrapping) {
  EXPECT_EQ(ErrOffline.text(), "no connection to the server \xe2\x80\x93 the action is not possible offline");
  // Wrapping adds the cause in parentheses and keeps the error recognisable as ErrOffline.
  // Wrapping it a second time changes nothing, so an error that passes two guards does not nest
  // its parentheses.
  Error wrapped = offline_err(kRefused);
  EXPECT_EQ(wrapped.text(), ErrOffline.text() + " (" + kRefused.text() + ")");
  EXPECT_TRUE(is(wrapped, ErrOffline));
  EXPECT_EQ(offline_err(wrapped).text(), wrapped.text());
}

// A refused connection and a cut stream count as offline. A refused certificate or a server's NO
// must not: the wrapper would then answer from the cache and hide from the user what the server
// said.
TEST(MailCacheErrors, CertificateRefusalIsNotOffline) {
  struct Case {
    Error err;
    bool offline;
  } cases[] = {
      {kRefused, true},
      {Error("EOF", NetKind::unexpected_eof), true},
      {Error("server certificate does not match the pinned fingerprint", NetKind::other), false},
      {Error("tls: SSL certificate problem: self-signed certificate", NetKind::other), false},
      {wrapf(Error("tls: failed to verify certificate: expired"), "imap: {}", "x"), false},
      // Known by its code, whatever the TLS library's words.
      {Error::wrap("imap: peer not accepted", Error("tls: unknown", NetKind::other, ErrorCode::certificate_refused)),
       false},
      {Error("NO [AUTHENTICATIONFAILED]"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_offline_failure(c.err), c.offline) << c.err.text();
}

TEST(MailCache, ReadsAreAnsweredFromTheCacheAfterANetworkError) {
  MailCacheFixture f;
  auto w = f.wrapper();
  // Queries are filled by position: folder, text, unread only, flagged only, sort, ascending,
  // offset, limit.
  mail::Query q{"INBOX", "", false, false, "date", false, 0, 50};
  auto folders = w.folders(f.ctx);
  auto listed = w.list(f.ctx, q);
  auto got = w.get(f.ctx, "m1");
  auto idents = w.identities(f.ctx);
  ASSERT_EQ(listed.messages.size(), 2u);
  EXPECT_EQ(w.list_json(f.ctx, q), json::encode(listed));

  // From here each backend method fails. The next list_json still goes live, sets the mark and
  // falls back to the store; the list after it finds the mark and does not try.
  f.live->fail("*", kRefused);
  // The stored text is handed out as it was written, the same as the page.
  EXPECT_EQ(w.list_json(f.ctx, q), json::encode(listed));
  EXPECT_TRUE(f.tracker->is_offline("a1"));
  EXPECT_EQ(w.list(f.ctx, q), listed);
  EXPECT_TRUE(f.tracker->is_offline("a1"));
  // Drops the record of the failed attempt, so the check for no calls below covers just the reads
  // made under the mark.
  f.live->clear_calls();
  // marked offline: no further live calls
  EXPECT_EQ(w.folders(f.ctx), folders);
  EXPECT_EQ(w.get(f.ctx, "m1"), got);
  EXPECT_EQ(w.identities(f.ctx), idents);
  EXPECT_TRUE(f.live->calls().empty());
  try {
    // Nothing was stored under this key, so there is nothing to fall back on and the read throws
    // plain ErrOffline, with no cause added.
    w.get(f.ctx, "never-read");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), ErrOffline.text());
  }
  // the server answers again: the next live read clears the mark
  f.live->clear_failures();
  // Reads under the mark skip the backend, so the mark has to go before quotas can reach the
  // server.
  f.tracker->marks.clear();
  w.quotas(f.ctx);
  EXPECT_FALSE(f.tracker->is_offline("a1"));
}

// A refusal is an answer from the server. It passes through with its text as it was, sets no mark
// and leaves nothing stored for the message.
TEST(MailCache, ServerRefusalsPassUnchanged) {
  for (const auto& err : {Error("NO [NONEXISTENT] no such message"),
                          Error("server certificate does not match the pinned fingerprint", NetKind::other)}) {
    MailCacheFixture f;
    auto w = f.wrapper();
    f.live->fail("get", err);
    try {
      w.get(f.ctx, "m1");
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), err.text());
    }
    EXPECT_FALSE(f.tracker->is_offline("a1"));
    EXPECT_FALSE(f.stores.cache->has("msg:m1"));
  }
}

TEST(MailCache, OfflineListAnswers) {
  // What a live run stored: the folder's first page, and one filtered query.
  struct Case {
    const char* name;
    mail::Query q;
    // Marks m1 as seen while offline, which changes the source of the answer. Without queued
    // changes the stored result of the very same query wins; with them the folder's first page is
    // filtered anew, and m1, now seen, drops out of the unread list.
    bool queue_change;
    std::vector<std::string> ids;
    // Counts the matches before paging: offset 50 over two messages gives no ids but a total of 2.
    std::int64_t total;
  } cases[] = {
      {"own result wins without changes", {"INBOX", "", true, false, "", false, 0, 50}, false, {"m1"}, 1},
      {"first page wins with changes", {"INBOX", "", true, false, "", false, 0, 50}, true, {}, 0},
      {"page past the end", {"INBOX", "", false, false, "", false, 50, 50}, false, {}, 2},
      {"no limit, negative offset", {"INBOX", "", false, false, "from", true, -3, 0}, false, {"m1", "m2"}, 2},
      {"blank text filters nothing", {"INBOX", "  ", false, false, "", false, 0, 1}, false, {"m2"}, 2},
      {"text matches subject", {"INBOX", " SUBJECT M2 ", false, false, "", false, 0, 10}, false, {"m2"}, 1},
  };
  for (const auto& c : cases) {
    MailCacheFixture f;
    auto w = f.wrapper();
    // The unfiltered list is what later serves as the folder's first page; the unread one below is
    // kept for its own query.
    w.list(f.ctx, {"INBOX", "", false, false, "date", false, 0, 50});
    w.list(f.ctx, {"INBOX", "", true, false, "", false, 0, 50});
    w.get(f.ctx, "m1");
    f.go_offline();
    if (c.queue_change) w.set_flags(f.ctx, {"m1"}, mail::FlagChange{true, {}, {}, {}});
    auto res = w.list(f.ctx, c.q);
    EXPECT_EQ(w.list_json(f.ctx, c.q), json::encode(res)) << c.name;
    EXPECT_EQ(ids_of(res.messages), c.ids) << c.name;
    EXPECT_EQ(res.total, c.total) << c.name;
    // The offset comes back as it was asked, even the -3, although the page itself then starts at
    // the first message.
    EXPECT_EQ(res.offset, c.q.offset) << c.name;
  }
}

// A folder listed while empty (as the prefetch at connect does) and counted
// with mail afterwards has no copy offline; one still counted empty is empty.
TEST(MailCache, AnEmptyListOfAFolderCountedWithMailSinceIsNoCopy) {
  MailCacheFixture f;
  f.live->add_folder({"Sent", "Sent", "", "sent", 0, 0, 3, true});
  auto w = f.wrapper();
  const mail::Query first{"Sent", "", false, false, "date", false, 0, 100};
  // Stores an empty list for Sent and, below, for Trash while both are empty on the server.
  EXPECT_TRUE(w.list(f.ctx, first).messages.empty());
  EXPECT_TRUE(w.list(f.ctx, {"Trash", "", false, false, "date", false, 0, 100}).messages.empty());
  // The new message reaches the cache only through the folder counts that folders stores next. The
  // stored list stays empty, and this disagreement is what the offline read must notice.
  f.live->add_message(msg("m4", "Sent", 400));
  w.folders(f.ctx);
  f.go_offline();
  // The same query, the page's own query, and its text answer.
  for (const auto& q : {first, mail::Query{"Sent", "", false, false, "date", false, 0, 50}}) {
    try {
      w.list(f.ctx, q);
      ADD_FAILURE() << "an empty list of a folder holding mail";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrOffline)) << e.text();
    }
    EXPECT_THROW(w.list_json(f.ctx, q), Error);
  }
  // What may well be empty stays so.
  EXPECT_TRUE(w.list(f.ctx, {"Trash", "", false, false, "date", false, 0, 50}).messages.empty());
}

TEST(MailCache, OnlyUnfilteredQueriesStoreTheFirstPage) {
  MailCacheFixture f;
  auto w = f.wrapper();
  // Two spaces filter nothing offline, yet a query carrying them does not count as unfiltered when
  // the first page is stored. Sort, direction and limit do not matter: the next list, by size and
  // seven long, does write the folder's entry.
  w.list(f.ctx, {"INBOX", "  ", false, false, "", false, 0, 50});
  EXPECT_FALSE(f.stores.cache->has("folder:INBOX"));
  w.list(f.ctx, {"INBOX", "", false, false, "size", true, 0, 7});
  EXPECT_TRUE(f.stores.cache->has("folder:INBOX"));
  f.go_offline();
  // changes pending and no first page: the query's own result, without the changes
  w.set_flags(f.ctx, {"m3"}, mail::FlagChange{true, {}, {}, {}});
  // Work was never listed, so there is neither a result for this query nor a first page, and the
  // list throws rather than show the folder as empty.
  EXPECT_THROW(w.list(f.ctx, {"Work", "", false, false, "", false, 0, 50}), Error);
}

TEST(MailCache, QueuedChangesShowOnCachedListsAndFolders) {
  MailCacheFixture f;
  auto w = f.wrapper();
  w.folders(f.ctx);
  for (const char* folder : {"INBOX", "Trash", "Work"}) w.list(f.ctx, {folder, "", false, false, "", false, 0, 50});
  // m3 can appear in INBOX after its move because its whole copy is stored here. m2 gets no such
  // copy, which decides what Trash shows below.
  w.get(f.ctx, "m1");
  w.get(f.ctx, "m3");
  // The mark is not set yet, so the first change goes live, is refused, marks the account and is
  // queued. The two after it are queued under the mark.
  f.live->fail("*", kRefused);

  w.set_flags(f.ctx, {"m1"}, mail::FlagChange{true, std::nullopt, std::nullopt, std::nullopt});
  w.move(f.ctx, {"m3"}, "INBOX");
  w.delete_messages(f.ctx, {"m2"}, false, "");
  EXPECT_EQ(f.tracker->queued_ids, (std::vector<std::string>{"a1", "a1", "a1"}));
  EXPECT_EQ(f.stores.outbox->ops().size(), 3u);

  auto inbox = w.list(f.ctx, {"INBOX", "", false, false, "", false, 0, 50});
  // INBOX held m2 and m1. The delete takes out m2 and the move brings in m3, whose date of 300
  // puts it ahead of m1 at 100.
  EXPECT_EQ(ids_of(inbox.messages), (std::vector<std::string>{"m3", "m1"}));
  EXPECT_TRUE(inbox.messages[1].flags.seen);
  EXPECT_EQ(inbox.messages[0].folder_ids, std::vector<std::string>{"INBOX"});
  EXPECT_TRUE(w.list(f.ctx, {"Work", "", false, false, "", false, 0, 50}).messages.empty());
  // m2 was never read whole, so the trash cannot show it
  EXPECT_TRUE(w.list(f.ctx, {"Trash", "", false, false, "", false, 0, 50}).messages.empty());

  std::map<std::string, std::pair<std::int64_t, std::int64_t>> counts;  // total, unread
  for (const auto& fo : w.folders(f.ctx)) counts[fo.id] = {fo.total, fo.unread};
  // INBOX starts at 2 total, 1 unread. Without m2 and with m3 the total is 2 again; m1 is now seen
  // and m3 unread, so unread stays 1. Work loses its one unread message and drops to zero.
  EXPECT_EQ(counts["INBOX"], std::make_pair(std::int64_t{2}, std::int64_t{1}));
  EXPECT_EQ(counts["Work"], std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_TRUE(w.get(f.ctx, "m1").flags.seen);
}

// These calls cannot be queued, so under the mark they fail without reaching the backend. That
// holds for raw too: the stored copy of m1 does not stand in for its raw text.
TEST(MailCache, GuardedWritesAndRawFailOffline) {
  MailCacheFixture f;
  auto w = f.wrapper();
  w.get(f.ctx, "m1");
  f.go_offline();
  // FAIL returns from the lambda only, so one call that wrongly succeeds does not keep the others
  // from being checked.
  auto check = [&](const std::function<void()>& fn) {
    try {
      fn();
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), ErrOffline.text());
    }
  };
  check([&] { w.copy(f.ctx, {"m1"}, "Work"); });
  check([&] { w.raw(f.ctx, "m1"); });
  check([&] { w.create_folder(f.ctx, "x", ""); });
  check([&] { w.send(f.ctx, mail::Draft{}); });
  EXPECT_TRUE(f.live->calls().size() == 1);  // only the first get

  // a network failure during a live write: marked offline, cause in parentheses
  f.tracker->marks.clear();
  f.live->fail("empty_folder", kRefused);
  try {
    w.empty_folder(f.ctx, "Trash");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), offline_err(kRefused).text());
  }
  EXPECT_TRUE(f.tracker->is_offline("a1"));
}

// A call that ends with its caller's own deadline says nothing about the
// server, whatever error the transport gave for it: on every path of the
// wrapper the account stays online and the call gives that error. The same
// error under a context still running marks the account offline.
TEST(MailCache, TheCallersOwnDeadlineIsNoNetworkFailure) {
  const Error io_timeout("dial tcp 127.0.0.1:993: i/o timeout", NetKind::timeout);
  const struct {
    Error err;
    bool deadline_passed;
  } cases[] = {{ErrDeadlineExceeded, true}, {io_timeout, true}, {io_timeout, false}};
  mail::Query q{"INBOX", "", false, false, "date", false, 0, 50};
  for (const auto& c : cases) {
    MailCacheFixture f;
    auto w = f.wrapper();
    // What the cache could answer offline.
    w.folders(f.ctx);
    w.list(f.ctx, q);
    w.get(f.ctx, "m1");
    // Covers cached reads as objects and as text, the uncached raw text, a guarded write and a
    // change that can be queued. The context is a parameter so that each call runs under the
    // expired one or the running one.
    const std::vector<std::pair<const char*, std::function<void(const Context&)>>> calls = {
        {"folders", [&](const Context& ctx) { w.folders(ctx); }},
        {"list", [&](const Context& ctx) { w.list(ctx, q); }},
        {"list_json", [&](const Context& ctx) { w.list_json(ctx, q); }},
        {"get", [&](const Context& ctx) { w.get(ctx, "m1"); }},
        {"attachment", [&](const Context& ctx) { w.attachment(ctx, "m1", "a1", "", ""); }},
        {"raw", [&](const Context& ctx) { w.raw(ctx, "m1"); }},
        {"empty_folder", [&](const Context& ctx) { w.empty_folder(ctx, "Trash"); }},
        {"set_flags",
         [&](const Context& ctx) {
           w.set_flags(ctx, {"m1"}, mail::FlagChange{true, {}, {}, {}});
         }},
        {"send", [&](const Context& ctx) { w.send(ctx, mail::Draft{}); }},
    };
    f.live->fail("*", c.err);
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(fmt::format("{} after {}, deadline passed: {}", name, c.err.text(), c.deadline_passed));
      // A mark left by the call before would turn this one away before it reached the backend.
      f.tracker->marks.clear();
      // A timeout of zero gives a context whose deadline has already passed when the call looks at
      // it.
      const Context ctx = c.deadline_passed ? f.ctx.with_timeout(Context::Clock::duration::zero()) : f.ctx;
      std::optional<Error> got;
      try {
        call(ctx);
      } catch (const Error& e) {
        got = e;
      }
      EXPECT_EQ(f.tracker->is_offline("a1"), !c.deadline_passed);
      // Under a running context the outcomes differ: cached reads answer, the flag change is
      // queued and the rest throw. There only the mark is compared.
      if (c.deadline_passed) {
        ASSERT_TRUE(got);
        EXPECT_EQ(got->text(), c.err.text());
      }
    }
    // The mark must not have been set even for a moment. Nor may the flag change sit in the queue:
    // its caller was told that it failed, and a queued copy would still be applied later. Only
    // true is counted, as the live reads that filled the cache report false.
    if (c.deadline_passed) {
      EXPECT_EQ(std::count(f.tracker->set_calls.begin(), f.tracker->set_calls.end(), true), 0);
      EXPECT_EQ(f.stores.outbox->ops().size(), 0u);
    }
  }
}

TEST(MailCache, LiveMoveForgetsTheStoredMessage) {
  MailCacheFixture f;
  auto m = msg("m9", "INBOX", 50);
  m.attachments = {{"2", "a.pdf", "application/pdf", 3, "", false}};
  f.live->add_message(m);
  f.live->set_attachment_content("m9", "2", "abc");
  auto w = f.wrapper();
  w.list(f.ctx, {"INBOX", "", false, false, "", false, 0, 50});
  w.get(f.ctx, "m9");
  // The copy is stored only once the attachment has been read to its end, so the reader has to be
  // drained before the cache is checked.
  read_all(*w.attachment(f.ctx, "m9", "2", "a.pdf", "application/pdf"));
  ASSERT_TRUE(f.stores.cache->has(attachment_key("m9", "2")));
  // The server took the move, so nothing is queued, and the stored message, which still names
  // INBOX as its folder, goes together with its attachment.
  w.move(f.ctx, {"m9"}, "Work");
  EXPECT_FALSE(f.stores.cache->has("msg:m9"));
  EXPECT_FALSE(f.stores.cache->has(attachment_key("m9", "2")));
  EXPECT_TRUE(f.stores.outbox->ops().empty());
  f.go_offline();
  // The stored INBOX page is not rewritten by a live move. m9 still stands in it, last by its date
  // of 50.
  EXPECT_EQ(ids_of(w.list(f.ctx, {"INBOX", "", false, false, "", false, 0, 50}).messages),
            (std::vector<std::string>{"m2", "m1", "m9"}));
}

TEST(MailCache, AttachmentsAreStoredOnlyWhenReadWholeWithinTheLimit) {
  // Past a megabyte the copy spans several blocks, which must join in order.
  constexpr std::size_t kLarge = (3u << 20) + 5;
  // The limit itself is still allowed: 10 bytes of 10 are stored, 11 of 10 are not.
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool read_all;
    bool stored;
  } cases[] = {{10, 10, true, true},
               {11, 10, true, false},
               {10, 10, false, false},
               {kLarge, kLarge, true, true},
               {kLarge + 1, kLarge, true, false}};
  for (const auto& c : cases) {
    MailCacheFixture f;
    std::string bytes(c.size, 'x');
    // The letters depend on the position, and i / 4093 shifts the pattern along the way, so blocks
    // joined in the wrong order do not pass as equal just because the length is right.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 31 + i / 4093) % 26);
    f.live->set_attachment_content("m1", "2", bytes);
    auto w = f.wrapper(true, static_cast<std::int64_t>(c.limit));
    auto r = w.attachment(f.ctx, "m1", "2", "a", "text/plain");
    if (c.read_all) {
      EXPECT_TRUE(read_all(*r) == bytes);
    } else {
      // Takes four of the ten bytes and closes. The size is within the limit, but a partial copy
      // must not be stored.
      char buf[4];
      r->read(buf, sizeof buf);
      r->close();
    }
    EXPECT_EQ(f.stores.cache->get_bytes(attachment_key("m1", "2")).has_value(), c.stored) << c.size;
    // Asks again with the server gone. A stored copy gives the whole content; without one the
    // error names its cause, as the failure came from a live attempt.
    f.live->fail("attachment", kRefused);
    try {
      auto again = w.attachment(f.ctx, "m1", "2", "a", "text/plain");
      EXPECT_TRUE(c.stored);
      EXPECT_TRUE(read_all(*again) == bytes);
    } catch (const Error& e) {
      EXPECT_FALSE(c.stored);
      EXPECT_EQ(e.text(), offline_err(kRefused).text());
    }
  }
}

TEST(MailCache, AnAttachmentTheMessageNamesAsTooLargeIsNeverCopied) {
  // What the cached message says of the part decides before any byte is read;
  // a size it understates still meets the limit as the bytes go by.
  struct Case {
    // Against a limit of 10, a named size of 20 gets no copying reader at all. Named 5 with 20
    // actual bytes starts a copy that is given up past the limit. Named 0 rules nothing out, and
    // the actual 8 bytes are stored.
    std::int64_t named;
    std::size_t actual;
    bool copied;
    bool stored;
  } cases[] = {{20, 20, false, false}, {8, 8, true, true}, {5, 20, true, false}, {0, 8, true, true}};
  for (const auto& c : cases) {
    MailCacheFixture f;
    auto m = msg("m9", "INBOX", 50);
    m.attachments = {{"2", "a.bin", "application/octet-stream", c.named, "", false}};
    f.live->add_message(m);
    const std::string bytes(c.actual, 'z');
    f.live->set_attachment_content("m9", "2", bytes);
    auto w = f.wrapper(true, 10);
    // Puts the message, and with it the named size, into the cache, where the attachment call
    // finds it.
    w.get(f.ctx, "m9");
    auto r = w.attachment(f.ctx, "m9", "2", "a.bin", "application/octet-stream");
    // The reader's type tells whether a copy is being made. The caller gets the full content
    // either way.
    EXPECT_EQ(dynamic_cast<CachingReader*>(r.get()) != nullptr, c.copied) << c.named;
    EXPECT_EQ(read_all(*r), bytes);
    EXPECT_EQ(f.stores.cache->get_bytes(attachment_key("m9", "2")).has_value(), c.stored) << c.named;
  }
}

TEST(MailCache, FullChangeQueueFailsTheChange) {
  MailCacheFixture f;
  auto w = f.wrapper();
  // Writes a full queue straight into the outbox store, so the next change is the first one too
  // many.
  f.stores.outbox->store().put("ops", std::vector<PendingOp>(kMaxPendingOps, PendingOp{"flags", {"m1"}}));
  f.go_offline();
  try {
    w.set_flags(f.ctx, {"m1"}, mail::FlagChange{true, {}, {}, {}});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), ErrOffline.text() + " (too many changes made offline)");
    EXPECT_TRUE(is(e, ErrOffline));
  }
  // A change that was turned away must not be announced as queued.
  EXPECT_TRUE(f.tracker->queued_ids.empty());
}

TEST(MailCache, OfflineUploadGoesToTheOutboxAndIsSentLater) {
  MailCacheFixture f;
  auto w = f.wrapper();
  f.go_offline();
  StringReader data("hello");
  auto up = w.upload(f.ctx, "h.txt", "text/plain", data);
  // The prefix marks content that lies in the outbox and has to be uploaded before a send can name
  // it.
  ASSERT_TRUE(up.id.starts_with("local:"));
  EXPECT_EQ(up.size, 5);
  f.tracker->marks.clear();

  mail::Draft d;
  d.subject = "s";
  d.attachments = {up};
  // The stored content must outlive a refused send, or the second attempt would have nothing to
  // upload.
  f.live->fail_once("send", Error("550 recipient refused"));
  EXPECT_THROW(w.send(f.ctx, d), Error);
  EXPECT_TRUE(f.stores.outbox->store().has("att:" + up.id));
  w.send(f.ctx, d);
  ASSERT_EQ(f.live->sent().size(), 1u);
  const auto sent = f.live->sent()[0].attachments;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].id.starts_with("local:"));
  EXPECT_EQ(f.live->upload_content(sent[0].id), "hello");
  EXPECT_FALSE(f.stores.outbox->store().has("att:" + up.id));
  // The caller's draft keeps the local id although the sent one names the server's. That is what
  // lets the same draft be sent again after a failure.
  EXPECT_EQ(d.attachments[0].id, up.id);
}

TEST(MailCache, CacheOnlyAccountNeverTouchesTheMark) {
  MailCacheFixture f;
  // A wrapper with a backend fills the cache with the folder list. The recorded calls are cleared
  // afterwards, so that only those of the cache-only wrapper would show.
  f.wrapper().folders(f.ctx);
  f.tracker->set_calls.clear();
  auto w = f.wrapper(false);
  EXPECT_EQ(w.folders(f.ctx).size(), 3u);
  // There is no backend to write to, and INBOX was never listed, so both calls throw; neither
  // failure says anything about the connection.
  EXPECT_THROW(w.rename_folder(f.ctx, "Work", "W", std::nullopt), Error);
  EXPECT_THROW(w.list(f.ctx, {"INBOX", "", false, false, "", false, 0, 50}), Error);
  EXPECT_TRUE(f.tracker->set_calls.empty());
}

TEST(MailCacheFilter, DateOrderFilterAndPage) {
  std::vector<mail::Summary> s(4);
  const char* subjects[] = {"Über uns", "plain", "Report", "other"};
  for (int i = 0; i < 4; ++i) {
    s[i].id = "s" + std::to_string(i);
    s[i].subject = subjects[i];
    // The dates are 100, 101, 102, 100. The tie shows that equal dates keep their input order in
    // both directions.
    s[i].date = Instant::from_unix(i == 3 ? 100 : 100 + i);  // s0 and s3 share a date
    s[i].flags.seen = i % 2 == 1;
  }
  s[1].from = {{"Ann", "ann@example.org"}};
  s[2].flags.flagged = true;
  // Sorting by subject still comes out by date, newest first. Ascending, the order is s0, s3, s1,
  // s2, so offset 1 with limit 2 gives s3, s1. Text is matched against subject and sender
  // regardless of case, beyond ASCII too.
  struct Case {
    mail::Query q;
    std::vector<std::string> ids;
  } cases[] = {
      {{"f", "", false, false, "subject", false, 0, 0}, {"s2", "s1", "s0", "s3"}},
      {{"f", "", false, false, "", true, 1, 2}, {"s3", "s1"}},
      {{"f", "", true, false, "", false, 0, 0}, {"s2", "s0"}},
      {{"f", "", false, true, "", false, 0, 0}, {"s2"}},
      {{"f", "ÜBER", false, false, "", false, 0, 0}, {"s0"}},
      {{"f", "ann@EXAMPLE", false, false, "", false, 0, 0}, {"s1"}},
      {{"f", "", false, false, "", false, 4, 10}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(filter_offline(s, c.q).messages), c.ids) << c.q.text;
}

}  // namespace
}  // namespace corvane::app
