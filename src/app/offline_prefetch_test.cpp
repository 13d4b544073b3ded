/*
 * Runs the prefetch against a fake mail backend and a stub calendar store, then counts the
 * requests that reached them. Tests of the whole mail pass mostly go through the CachedMail
 * wrapper, so they can also look at what landed in the store, while tests of the attachment limits
 * call prefetch_attachments on the fake directly. The calendar tests watch how the time and step
 * bounds arrive at the store and what their passing does to the account's offline mark.
 */
#include "app/offline_prefetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "app/mail_cache.h"
#include "app/pim_cache.h"
#include "support/offline_stores.h"
#include "cache/store.h"
#include "support/fake_mail_backend.h"

namespace corvane::app {
namespace {

using testing::FakeTracker;
using testing::Stores;

std::int64_t count_ops(const corvane::testing::FakeMailBackend& b, const std::string& op) {
  auto ops = b.call_ops();
  return std::count(ops.begin(), ops.end(), op);
}

// The fake backend, the store and the tracker are shared with the wrappers built from them, so a
// test can count requests on live while it runs through a wrapper. The limits are no wait, a 500
// MiB cache and 10 MiB per attachment; wrapper() takes over att_max as it is at the call, so
// change it beforehand.
struct PrefetchFixture {
  Stores stores;
  std::shared_ptr<FakeTracker> tracker = std::make_shared<FakeTracker>();
  std::shared_ptr<corvane::testing::FakeMailBackend> live = std::make_shared<corvane::testing::FakeMailBackend>();
  PrefetchLimits limits{std::chrono::milliseconds(0), 500LL << 20, 10 << 20};

  CachedMail wrapper() { return CachedMail("a1", live, stores.cache, TrackerRef(tracker), nullptr, limits.att_max); }

  // Ids run folder-0, folder-1 and so on, with dates one second apart. The content set is 16
  // bytes, whatever size an attachment states.
  void add(const std::string& folder, int n, std::vector<mail::Attachment> atts = {}, bool has_attachment = false) {
    for (int i = 0; i < n; ++i) {
      mail::Message m;
      m.id = folder + "-" + std::to_string(i);
      m.folder_ids = {folder};
      m.date = Instant::from_unix(1000 + i);
      m.attachments = atts;
      m.has_attachment = has_attachment;
      live->add_message(m);
      for (const auto& a : atts) live->set_attachment_content(m.id, a.id, std::string(16, 'x'));
    }
  }
};

// There are 33 folders for 30 places: Hidden is passed over without taking one, INBOX and Trash
// take two, and the 28 left go to F0 to F27.
TEST(Prefetch, FolderBoundsAndMessageCounts) {
  PrefetchFixture f;
  f.live->add_folder({"INBOX", "Inbox", "", "inbox", 0, 0, 0, true});
  f.live->add_folder({"Hidden", "Hidden", "", "", 0, 0, 1, false});
  f.live->add_folder({"Trash", "Trash", "", "trash", 0, 0, 2, false});
  for (int i = 0; i < 30; ++i) {
    f.live->add_folder({"F" + std::to_string(i), "F", "", "", 0, 0, 3 + i, true});
  }
  f.add("INBOX", 150);
  f.add("Trash", 30);
  f.add("F0", 5);
  auto w = f.wrapper();
  prefetch_mail(Context(), w, *f.stores.cache, f.limits);

  std::vector<std::string> listed;
  for (const auto& c : f.live->calls()) {
    if (c.op == "list") listed.push_back(c.args[0]);
  }
  ASSERT_EQ(listed.size(), 30u);
  EXPECT_EQ(listed[0], "INBOX");
  EXPECT_EQ(listed[1], "Trash");  // unsubscribed, but has a role
  EXPECT_EQ(listed.back(), "F27");
  // INBOX has 150 messages but stops at 100, Trash has 30 and stops at 20, and F0 has just 5.
  EXPECT_EQ(count_ops(*f.live, "get"), 100 + 20 + 5);
  EXPECT_EQ(count_ops(*f.live, "identities"), 1);
  EXPECT_TRUE(f.stores.cache->has("folder:INBOX"));

  // A second pass reads no message again.
  f.live->clear_calls();
  prefetch_mail(Context(), w, *f.stores.cache, f.limits);
  EXPECT_EQ(count_ops(*f.live, "get"), 0);
}

// The empty part falls out because its size is 0, and the 6 MiB one because the fixed cap of 5 MiB
// is lower than the 10 MiB of att_max.
TEST(Prefetch, WhichAttachmentsAreRead) {
  const mail::Attachment plain{"2", "a.pdf", "application/pdf", 100, "", false};
  const mail::Attachment inline_img{"3", "i.png", "image/png", 100, "c", true};
  const mail::Attachment empty{"4", "e.txt", "text/plain", 0, "", false};
  const mail::Attachment huge{"5", "h.bin", "application/octet-stream", 6 << 20, "", false};
  struct Case {
    const char* name;
    bool inbox;
    std::int64_t att_max;
    std::vector<std::string> read;
  } cases[] = {
      {"inbox: every attachment within the cap", true, 10 << 20, {"2", "3"}},
      {"other folder: inline only", false, 10 << 20, {"3"}},
      {"attachments off", true, 0, {}},
  };
  for (const auto& c : cases) {
    PrefetchFixture f;
    f.limits.att_max = c.att_max;
    f.live->add_folder({"X", "X", "", c.inbox ? "inbox" : "", 0, 0, 0, true});
    f.add("X", 1, {plain, inline_img, empty, huge}, true);
    auto w = f.wrapper();
    prefetch_mail(Context(), w, *f.stores.cache, f.limits);
    std::vector<std::string> read;
    for (const auto& call : f.live->calls()) {
      if (call.op == "attachment") read.push_back(call.args[1]);
    }
    EXPECT_EQ(read, c.read) << c.name;
    // The text is read in the third case too: turning attachments off does not skip the message.
    EXPECT_EQ(count_ops(*f.live, "get"), 1) << c.name;
    for (const auto& id : c.read) EXPECT_TRUE(f.stores.cache->has(attachment_key("X-0", id))) << c.name;
  }
}

TEST(Prefetch, NetworkErrorStopsAttachmentsNotTexts) {
  PrefetchFixture f;
  f.live->add_folder({"INBOX", "Inbox", "", "inbox", 0, 0, 0, true});
  f.add("INBOX", 3, {{"2", "a.pdf", "application/pdf", 10, "", false}}, true);
  f.live->fail("attachment", Error("EOF", NetKind::unexpected_eof));
  // Straight at the backend: a wrapper would answer from the cache once
  // marked offline, hiding the prefetch's own stop.
  prefetch_mail(Context(), *f.live, *f.stores.cache, f.limits);
  // The first failure empties the budget, so the second and third messages are fetched without
  // their attachments.
  EXPECT_EQ(count_ops(*f.live, "attachment"), 1);
  EXPECT_EQ(count_ops(*f.live, "get"), 3);
}

TEST(Prefetch, BudgetAndRange) {
  PrefetchFixture f;
  mail::Message m;
  m.id = "m";
  m.attachments = {{"1", "a", "x/y", 60, "", false}, {"2", "b", "x/y", 60, "", false}};
  f.live->add_message(m);
  f.live->set_attachment_content("m", "1", std::string(60, 'a'));
  f.live->set_attachment_content("m", "2", std::string(60, 'b'));
  // {100} sets the bytes and leaves reads at its default. The first part takes 60 of the 100, and
  // another 60 does not fit into the 40 left.
  EXPECT_EQ(prefetch_attachments(Context(), *f.live, *f.stores.cache, m, true, {100}, 1 << 20).bytes, 40);
  EXPECT_EQ(count_ops(*f.live, "attachment"), 1);  // the second no longer fits

  auto [from, to] = prefetch_calendar_range(*Instant::parse_rfc3339("2026-03-15T12:00:00Z"));
  // The range runs from local midnight on 1 February to 1 July. The bounds leave a day or more of
  // play so that they hold in whatever zone the test runs: at UTC+14 the start is 31 January 10:00
  // UTC.
  EXPECT_LT(from, *Instant::parse_rfc3339("2026-02-02T00:00:00Z"));
  EXPECT_GT(from, *Instant::parse_rfc3339("2026-01-30T00:00:00Z"));
  EXPECT_GT(to, *Instant::parse_rfc3339("2026-06-29T00:00:00Z"));
  EXPECT_LT(to, *Instant::parse_rfc3339("2026-07-02T00:00:00Z"));
}

// 150 parts of one byte each meet two limits: the share of 100 per message, and a prefetch with 3
// reads left. The parts are tiny so that the byte budget cannot be what stops the loop.
TEST(Prefetch, AMessageOfManyPartsCostsABoundedNumberOfReads) {
  struct Case {
    const char* name;
    int reads_left;
    int read;
  } cases[] = {
      {"one message reads at most its share", kPrefetchAttachmentReads, kPrefetchAttachmentsPerMessage},
      {"nor more than the prefetch has left", 3, 3},
  };
  for (const auto& c : cases) {
    PrefetchFixture f;
    mail::Message m;
    m.id = "m";
    for (int i = 0; i < kPrefetchAttachmentsPerMessage + 50; ++i) {
      m.attachments.push_back({std::to_string(i), "p", "x/y", 1, "", false});
    }
    f.live->add_message(m);
    for (const auto& a : m.attachments) f.live->set_attachment_content("m", a.id, "p");
    auto left = prefetch_attachments(Context(), *f.live, *f.stores.cache, m, true, {1 << 20, c.reads_left}, 1 << 20);
    EXPECT_EQ(count_ops(*f.live, "attachment"), c.read) << c.name;
    EXPECT_EQ(left.reads, c.reads_left - c.read) << c.name;
    EXPECT_EQ(left.bytes, (1 << 20) - c.read) << c.name;
  }
}

// Parts already in the cache take their place in the message's share and in
// the prefetch's: a later start reads no further parts of the same message.
TEST(Prefetch, CachedPartsCountTowardTheBounds) {
  constexpr int kShare = kPrefetchAttachmentsPerMessage;
  // With a share of 100, 40 cached parts leave 60 to request, and 100 or 120 leave none. The
  // cached parts stand first in the list, so they use up the share before the others are reached.
  struct Case {
    int cached;  // the first parts, already in the cache
    int read;
  } cases[] = {{0, kShare}, {kShare * 2 / 5, kShare - kShare * 2 / 5}, {kShare, 0}, {kShare + 20, 0}};
  for (const auto& c : cases) {
    PrefetchFixture f;
    mail::Message m;
    m.id = "m";
    for (int i = 0; i < kShare + 50; ++i) m.attachments.push_back({std::to_string(i), "p", "x/y", 1, "", false});
    f.live->add_message(m);
    for (const auto& a : m.attachments) f.live->set_attachment_content("m", a.id, "p");
    for (int i = 0; i < c.cached; ++i) f.stores.cache->put_bytes(attachment_key("m", std::to_string(i)), "p");
    auto left = prefetch_attachments(Context(), *f.live, *f.stores.cache, m, true, {1 << 20, 1000}, 1 << 20);
    EXPECT_EQ(count_ops(*f.live, "attachment"), c.read) << c.cached;
    // The count drops by the full share in each case, from 1000 to 900, however many parts were
    // cached.
    EXPECT_EQ(left.reads, 1000 - kShare) << c.cached;
  }
}

TEST(Prefetch, NothingWhenTheAccountEndsFirst) {
  PrefetchFixture f;
  f.live->add_folder({"INBOX", "Inbox", "", "inbox", 0, 0, 0, true});
  auto w = f.wrapper();
  Context ctx = Context().child();
  ctx.cancel();
  // An hour, so that a wait which ignored the cancelled context would show up as a hang.
  f.limits.wait = std::chrono::hours(1);
  EXPECT_FALSE(prefetch(ctx, &w, nullptr, nullptr, f.stores.cache.get(), f.limits, Logger(), "a"));
  EXPECT_TRUE(f.live->calls().empty());
  // The missing store must be noticed before the wait, because this context is live and the hour
  // is still set.
  EXPECT_FALSE(prefetch(Context(), &w, nullptr, nullptr, nullptr, f.limits, Logger(), "a"));
}

// A calendar store whose expansion would never end by itself.
class EndlessCalendars : public pim::CalendarStore {
 public:
  std::vector<pim::Calendar> calendars(const Context&) override { return {}; }
  void delete_calendar(const Context&, const std::string&) override {}
  void delete_event(const Context&, const std::string&, bool) override {}
  Json event(const Context&, const std::string&) override { return Json::object(); }
  // Records nothing: if the prefetch came this way, ended would stay empty and the tests'
  // ASSERT_TRUE would fail.
  std::vector<pim::Occurrence> occurrences(const Context&, const std::vector<std::string>&, const Instant&,
                                           const Instant&, pim::Zone) override {
    return {};
  }
  // Keeps what the prefetch passed down: the steps of its bound, 0 without one, and the error of
  // the context that cut the sleep short, empty after the full 30 seconds.
  pim::OccurrenceAnswer occurrence_answer(const Context& ctx, const std::vector<std::string>&, const Instant&,
                                          const Instant&, pim::Zone, pim::ObjectBound* bound) override {
    walk_steps = bound != nullptr ? bound->walk_steps() : 0;
    // Works until the context ends (a safety stop keeps a failure from hanging).
    ended = ctx.sleep_for(std::chrono::seconds(30)) ? std::optional<Error>() : ctx.err();
    ctx.check();
    return {};
  }
  std::string save_calendar(const Context&, const std::string&, const Json&) override { return {}; }
  std::string save_event(const Context&, const std::string&, const Json&, bool) override { return {}; }
  std::int64_t walk_steps = 0;
  std::optional<Error> ended;
};

// The prefetch's calendars have one bound of time and of steps for the
// whole walk, besides each object's, within the account's context.
TEST(Prefetch, TheCalendarsHaveOneBoundForTheWholeWalk) {
  PrefetchFixture f;
  f.limits.calendar_time = std::chrono::milliseconds(100);
  EndlessCalendars calendars;
  // True, since the account's own context is still live; time ran out on the one derived from it
  // for the calendars.
  EXPECT_TRUE(prefetch(Context(), nullptr, &calendars, nullptr, f.stores.cache.get(), f.limits, Logger(), "a"));
  ASSERT_TRUE(calendars.ended);
  EXPECT_TRUE(is(*calendars.ended, ErrDeadlineExceeded)) << calendars.ended->text();
  EXPECT_EQ(calendars.walk_steps, pim::kMaxPrefetchSteps);
}

// The walk's bound passing, as it does when the program is starved of CPU,
// says nothing about the server: the account is not marked offline.
TEST(Prefetch, TheCalendarsBoundPassingLeavesTheAccountOnline) {
  PrefetchFixture f;
  f.limits.calendar_time = std::chrono::milliseconds(10);
  auto live = std::make_shared<EndlessCalendars>();
  // The cache wrapper sits in between here, as the part that could mistake a time-out for a lost
  // server.
  CachedCalendars calendars("a1", live, f.stores.cache, TrackerRef(f.tracker));
  EXPECT_TRUE(prefetch(Context(), nullptr, &calendars, nullptr, f.stores.cache.get(), f.limits, Logger(), "a"));
  ASSERT_TRUE(live->ended);
  EXPECT_TRUE(is(*live->ended, ErrDeadlineExceeded)) << live->ended->text();
  EXPECT_FALSE(f.tracker->is_offline("a1"));
  // Catches a mark that was set and then taken back, which is_offline alone would miss.
  EXPECT_EQ(std::count(f.tracker->set_calls.begin(), f.tracker->set_calls.end(), true), 0);
}

}  // namespace
}  // namespace corvane::app
