/*
 * Runs the two caching wrappers against a scripted server in memory, a real cache store and a fake
 * tracker. The usual pattern is to fill the cache through live calls, then set a failure on the
 * server or a mark on the tracker, and check what is answered, what is refused and whether the
 * account is marked offline. Calendars and contacts share one account id, store, tracker and
 * server, so each test builds a new fixture to start with no entries or marks.
 */
#include "app/pim_cache.h"

#include <gtest/gtest.h>

#include <date/tz.h>

#include <functional>

#include "app/errors.h"
#include "pim/answer_occurrences.h"
#include "support/offline_stores.h"
#include "base/json.h"
#include "cache/store_json.h"

namespace corvane::app {
namespace {

using testing::FakeTracker;
using testing::Stores;

// The unreachable kind is what makes this count as a network failure: the wrappers mark the
// account offline on it and turn to the cache.
const Error kUnreachable("dial tcp 127.0.0.1:8443: connect: no route to host", NetKind::unreachable);

Instant at(std::int64_t unix) { return Instant::from_unix(unix); }

// The event id is the calendar followed by the start, so occ("A", 1000, 2000) is "A1000". Expected
// lists below name occurrences this way.
pim::Occurrence occ(const std::string& cal, std::int64_t start, std::int64_t end) {
  pim::Occurrence o;
  o.event_id = cal + std::to_string(start);
  o.calendar_id = cal;
  o.start = at(start);
  o.end = at(end);
  return o;
}

// A calendar and contact server in memory whose failure can be scripted.
struct FakePimStores : pim::CalendarStore, pim::ContactStore {
  // Answers keep this order, unsorted, so expected lists follow it rather than the start times.
  std::vector<pim::Occurrence> all;
  // Once set, it is thrown by each call until the test changes it.
  std::optional<Error> failure;
  // The ids as the server received them, for occurrence and contact requests alike, which shows
  // that the wrappers pass on the caller's order.
  std::vector<std::vector<std::string>> asked_ids;
  std::vector<std::string> writes;

  // Runs before anything is recorded, so a failed call leaves no trace in asked_ids or writes.
  void check() {
    if (failure) throw *failure;
  }
  std::vector<pim::Calendar> calendars(const Context&) override {
    check();
    return {pim::Calendar{"A", "Work"}};
  }
  void delete_calendar(const Context&, const std::string& id) override {
    check();
    writes.push_back("delete_calendar " + id);
  }
  void delete_event(const Context&, const std::string& id, bool) override {
    check();
    writes.push_back("delete_event " + id);
  }
  Json event(const Context&, const std::string& id) override {
    check();
    return Json{{"id", id}, {"title", "t"}};
  }
  std::vector<pim::Occurrence> occurrences(const Context&, const std::vector<std::string>& ids, const Instant& from,
                                           const Instant& to, pim::Zone) override {
    check();
    asked_ids.push_back(ids);
    std::vector<pim::Occurrence> out;
    for (const auto& o : all) {
      if (!ids.empty() && std::find(ids.begin(), ids.end(), o.calendar_id) == ids.end()) continue;
      // Wider than the cache's own filter: an occurrence that ends exactly at from is given here,
      // while the offline filter drops it unless it has no length.
      if (o.start < to && o.end >= from) out.push_back(o);
    }
    return out;
  }
  // The answer's bounds left out work that may fall anywhere in the range.
  bool cut_anywhere = false;
  // Calendars whose query fails while the others answer.
  std::vector<std::string> failing;
  pim::OccurrenceAnswer occurrence_answer(const Context& ctx, const std::vector<std::string>& ids, const Instant& from,
                                          const Instant& to, pim::Zone zone, pim::ObjectBound* bound) override {
    // The base class builds its answer from occurrences() above, so the scripted failure and
    // asked_ids work for this call too.
    pim::OccurrenceAnswer answer = CalendarStore::occurrence_answer(ctx, ids, from, to, zone, bound);
    if (cut_anywhere) {
      answer.cut = true;
      answer.whole_to_last = false;
    }
    if (!failing.empty()) {
      // No ids means all calendars, which in this server are A and B. They have to be spelled out
      // because each asked calendar needs its own entry in failures.
      std::vector<std::string> asked = ids.empty() ? std::vector<std::string>{"A", "B"} : ids;
      // Runs parallel to asked: with B failing, {"A","B"} gives {nothing, error}.
      std::vector<std::optional<Error>> failures;
      for (const auto& id : asked) {
        if (std::find(failing.begin(), failing.end(), id) != failing.end()) {
          failures.push_back(Error("dav: REPORT: 500 Internal Server Error"));
        } else {
          failures.push_back(std::nullopt);
        }
      }
      // A calendar that could not be read must add no occurrences, so its own are taken out before
      // the answer is settled.
      std::erase_if(answer.occurrences, [&](const pim::Occurrence& o) {
        return std::find(failing.begin(), failing.end(), o.calendar_id) != failing.end();
      });
      pim::settle_unread_calendars(answer, asked, failures);
    }
    return answer;
  }
  std::string save_calendar(const Context&, const std::string& id, const Json&) override {
    check();
    return id;
  }
  // The wrapper saves through save_event_reporting, which this class leaves to its base; that ends
  // up here. An empty id is recorded as "save_event " with nothing after the blank.
  std::string save_event(const Context&, const std::string& id, const Json&, bool) override {
    check();
    writes.push_back("save_event " + id);
    return id.empty() ? "new" : id;
  }
  std::vector<pim::AddressBook> address_books(const Context&) override {
    check();
    return {pim::AddressBook{"b1", "Friends"}};
  }
  std::vector<Json> contacts(const Context&, const std::vector<std::string>& ids) override {
    check();
    asked_ids.push_back(ids);
    // Joined in the order asked, so an answer given later shows which request filled the cache.
    return {Json{{"id", "c1"}, {"books", join(ids, "+")}}};
  }
  // Not what json::encode(contacts()) gives: shows whose text was answered.
  std::string contacts_text(const Context&, const std::vector<std::string>& ids) override {
    check();
    asked_ids.push_back(ids);
    return R"([{"id":"c1","text":")" + join(ids, "+") + R"("}])";
  }
  void delete_address_book(const Context&, const std::string&) override { check(); }
  void delete_contact(const Context&, const std::string&) override { check(); }
  std::string save_address_book(const Context&, const std::string& id, const std::string&) override {
    check();
    return id;
  }
  Json contact(const Context&, const std::string& id) override {
    check();
    return Json{{"id", id}};
  }
  std::string save_contact(const Context&, const std::string& id, const Json&) override {
    check();
    return id;
  }
};

// The wrappers are built from stores, tracker and live, so those must stay declared before them:
// members are initialized in order of declaration.
struct PimCacheFixture {
  Stores stores;
  std::shared_ptr<FakeTracker> tracker = std::make_shared<FakeTracker>();
  std::shared_ptr<FakePimStores> live = std::make_shared<FakePimStores>();
  CachedCalendars cal{"a1", live, stores.cache, TrackerRef(tracker)};
  CachedContacts con{"a1", live, stores.cache, TrackerRef(tracker)};
  Context ctx;
  pim::Zone utc = date::locate_zone("UTC");
  pim::Zone berlin = date::locate_zone("Europe/Berlin");
};

TEST(OccurrenceKey, SortedIdsZoneAndUtcTimes) {
  // The third argument is an offset of one hour. It changes how the time is written but not the
  // instant, so this must equal the record made from at(0).
  auto a = occurrence_range({"B", "A"}, Instant::from_unix(0, 0, 3600), at(86400), date::locate_zone("Europe/Berlin"));
  auto b = occurrence_range({"A", "B"}, at(0), at(86400), date::locate_zone("Europe/Berlin"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.calendars, "A,B");
  EXPECT_EQ(a.tz, "Europe/Berlin");
  EXPECT_EQ(a.from.rfc3339(), "1970-01-01T00:00:00Z");
  // A null zone is named UTC.
  EXPECT_EQ(occurrence_range({}, at(0), at(1), nullptr).tz, "UTC");
  EXPECT_NE(occurrence_range({}, at(0), at(1), date::locate_zone("UTC")).key, a.key);
}

TEST(CachedCalendars, OfflineOccurrencesComeFromACoveringRange) {
  PimCacheFixture f;
  f.live->all = {occ("A", 1000, 2000), occ("B", 1500, 1500), occ("A", 3000, 3000), occ("A", 5000, 5000),
                 occ("B", 500, 3000)};
  f.cal.occurrences(f.ctx, {}, at(0), at(10000), f.berlin);  // all calendars, wide
  // The index now holds the range for A in UTC first and the range for all in Berlin second. The
  // cases depend on both the order and the zones.
  f.cal.occurrences(f.ctx, {"A"}, at(0), at(20000), f.utc);  // A only, wider
  EXPECT_EQ(f.live->asked_ids.back(), std::vector<std::string>{"A"});
  f.live->failure = kUnreachable;

  // In the case of B and A, the UTC range comes first but its "A" is not "A,B", so the range for
  // all answers: A1000 and B500 run into 1500 to 3000, B1500 has no length but starts at the
  // range's start or later, and A3000 starts at the excluded end. The request up to 10001 fails
  // because the range for all ends at 10000 and the longer one holds only A.
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::int64_t from, to;
    pim::Zone zone;
    std::vector<std::string> events;  // empty with offline=true: ErrOffline
    bool offline;
  } cases[] = {
      {"all-calendar range serves A", {"A"}, 1000, 4000, f.berlin, {"A1000", "A3000"}, false},
      {"same zone first", {"A"}, 1000, 4000, f.utc, {"A1000", "A3000"}, false},
      {"range for A does not serve all", {}, 11000, 12000, f.utc, {}, true},
      {"one second past every range", {}, 0, 10001, f.berlin, {}, true},
      {"A and B from the all range", {"B", "A"}, 1500, 3000, f.utc, {"A1000", "B1500", "B500"}, false},
      {"instant at start in, at end out", {}, 3000, 5000, f.berlin, {"A3000"}, false},
      {"ends exactly at start: out", {"A"}, 2000, 2500, f.berlin, {}, false},
  };
  for (const auto& c : cases) {
    try {
      // The first case meets the failure and sets the offline mark; the later ones find the mark
      // and go straight to the cache.
      auto got = f.cal.occurrences(f.ctx, c.ids, at(c.from), at(c.to), c.zone);
      EXPECT_FALSE(c.offline) << c.name;
      std::vector<std::string> ids;
      for (const auto& o : got) ids.push_back(o.event_id);
      EXPECT_EQ(ids, c.events) << c.name;
    } catch (const Error& e) {
      EXPECT_TRUE(c.offline) << c.name << ": " << e.text();
      EXPECT_EQ(e.text(), ErrOffline.text()) << c.name;
    }
  }
  EXPECT_TRUE(f.tracker->is_offline("a1"));
}

// An answer cut where its occurrences cannot say so keeps its mark offline,
// for its range and the ranges it serves; one whole stays whole.
TEST(CachedCalendars, AnAnswerCutAnywhereStaysMarkedOffline) {
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut" : "whole");
    PimCacheFixture f;
    f.live->all = {occ("A", 5000, 5000)};
    f.live->cut_anywhere = cut;
    EXPECT_EQ(f.cal.occurrence_answer(f.ctx, {}, at(0), at(10000), f.utc, nullptr).cut_anywhere(), cut);
    f.live->failure = kUnreachable;
    // The narrower range holds no occurrence, since the only one is at 5000. Its mark can
    // therefore come only from the index record, not from an occurrence.
    for (const auto& [from, to] : {std::pair{0, 10000}, std::pair{1000, 2000}}) {
      const pim::OccurrenceAnswer offline = f.cal.occurrence_answer(f.ctx, {}, at(from), at(to), f.utc, nullptr);
      EXPECT_EQ(offline.cut_anywhere(), cut) << from << "-" << to;
    }
  }
}

// An answer without a calendar it could not read is kept as such: offline it
// is cut and names that calendar wherever the calendar was asked for.
TEST(CachedCalendars, AnAnswerWithoutACalendarItCouldNotReadStaysCutOffline) {
  PimCacheFixture f;
  f.live->all = {occ("A", 1000, 1000), occ("B", 2000, 2000)};
  // B's occurrence is left out of the live answer and so never reaches the cache.
  f.live->failing = {"B"};
  const pim::OccurrenceAnswer live = f.cal.occurrence_answer(f.ctx, {}, at(0), at(10000), f.utc, nullptr);
  EXPECT_EQ(live.unread_calendars, std::vector<std::string>{"B"});
  f.live->failure = kUnreachable;
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> unread;
  } cases[] = {
      {"all calendars", {}, {"B"}},
      {"the unread one asked for", {"B"}, {"B"}},
      {"only the one read", {"A"}, {}},
  };
  for (const auto& c : cases) {
    const pim::OccurrenceAnswer offline = f.cal.occurrence_answer(f.ctx, c.ids, at(0), at(5000), f.utc, nullptr);
    EXPECT_TRUE(f.tracker->is_offline("a1")) << c.name;
    if (!c.unread.empty()) {
      EXPECT_TRUE(offline.cut_anywhere()) << c.name;
    }
    EXPECT_EQ(offline.unread_calendars, c.unread) << c.name;
    // For B alone the list is empty: the answer names B as unread instead of passing off its
    // absence as an empty calendar.
    for (const auto& o : offline.occurrences) EXPECT_EQ(o.calendar_id, "A") << c.name;
  }
}

TEST(CachedCalendars, ASlowServerIsNotOffline) {
  // What the HTTP client makes of a time-out once the server took the request.
  const Error slow =
      wrapf(ErrServerTimeout, "webdav: REPORT u: {} (http: request time-out of 90000ms exceeded)", ErrServerTimeout);
  PimCacheFixture f;
  // With this range stored, an error below shows that the cache was left alone on purpose, not
  // that it had nothing to give.
  f.cal.occurrences(f.ctx, {}, at(0), at(10000), f.utc);  // a range the cache could answer
  f.live->failure = slow;
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { f.cal.occurrences(f.ctx, {}, at(0), at(10000), f.utc); },
           [&] { f.cal.save_event(f.ctx, "e1", Json::object(), false); },
           [&] { f.con.contacts(f.ctx, {}); },
           [&] { f.con.contacts_text(f.ctx, {}); },
       }) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), slow.text());
      EXPECT_EQ(e.code(), ErrorCode::deadline_exceeded);
    }
    // Checked after each call, because a mark set by one would keep the next from reaching the
    // server at all.
    EXPECT_FALSE(f.tracker->is_offline("a1"));
  }
}

// A call that ends with its caller's own deadline says nothing about the
// server: the calendars and contacts stay online and the call gives its error.
TEST(CachedCalendars, TheCallersOwnDeadlineIsNoNetworkFailure) {
  PimCacheFixture f;
  f.cal.occurrences(f.ctx, {}, at(0), at(10000), f.utc);  // a range the cache could answer
  f.con.contacts_text(f.ctx, {});
  // One error is the plain deadline, the other looks like a network time-out. With the caller's
  // time already over, neither may set the mark.
  for (const Error& err : {ErrDeadlineExceeded, Error("dial tcp 127.0.0.1:8443: i/o timeout", NetKind::timeout)}) {
    f.live->failure = err;
    // A time-out of zero ends the context before the call. The scripted server ignores contexts,
    // so the error seen is the one set above.
    const Context ended = f.ctx.with_timeout(Context::Clock::duration::zero());
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { f.cal.occurrences(ended, {}, at(0), at(10000), f.utc); },
             [&] { f.cal.event(ended, "e1"); },
             [&] { f.cal.save_event(ended, "e1", Json::object(), false); },
             [&] { f.con.contacts_text(ended, {}); },
             [&] { f.con.contact(ended, "c1"); },
             [&] { f.con.save_contact(ended, "c1", Json::object()); },
         }) {
      try {
        call();
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.text(), err.text());
      }
      EXPECT_FALSE(f.tracker->is_offline("a1")) << err.text();
    }
  }
}

TEST(CachedCalendars, IndexKeepsTheNewest40Ranges) {
  PimCacheFixture f;
  // Stores 41 ranges starting at 0, 10 and so on to 400; the last one pushes out the range at 0.
  for (int i = 0; i < 41; ++i) f.cal.occurrences(f.ctx, {}, at(i * 10), at(i * 10 + 5), f.utc);
  // The range at 100 is already indexed, so it moves without a second record and the size stays
  // 40: 100, then 400, 390 and so on down to 10.
  f.cal.occurrences(f.ctx, {}, at(100), at(105), f.utc);  // again: moves to the front
  std::vector<OccRange> index;
  ASSERT_TRUE(f.stores.cache->get("occ:index", index));
  ASSERT_EQ(index.size(), kMaxOccRanges);
  EXPECT_EQ(index[0].from, at(100));
  EXPECT_EQ(index[1].from, at(400));
  EXPECT_EQ(index.back().from, at(10));  // the first range was pushed out
}

TEST(CachedCalendars, WritesFailOfflineAndSavedEventsAreForgotten) {
  PimCacheFixture f;
  f.cal.event(f.ctx, "e1");
  f.cal.event(f.ctx, "e2");
  f.cal.save_event(f.ctx, "e1", Json::object(), false);
  // Creating an event removes no stored copy, so e2 can still be read below.
  f.cal.save_event(f.ctx, "", Json::object(), false);
  // The mark is set by hand while the server still works, so the answers below depend on the mark
  // alone.
  f.tracker->marks["a1"] = true;
  EXPECT_EQ(f.cal.event(f.ctx, "e2")["id"], "e2");
  try {
    f.cal.event(f.ctx, "e1");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), ErrOffline.text());
  }
  EXPECT_THROW(f.cal.delete_event(f.ctx, "e2", false), Error);
  // The refused deletion is missing here: it never reached the server. The line below shows that
  // it left the stored event in place too.
  EXPECT_EQ(f.live->writes, (std::vector<std::string>{"save_event e1", "save_event "}));
  EXPECT_TRUE(f.stores.cache->has("event:e2"));
}

TEST(CachedContacts, KeysAndOfflineAnswers) {
  PimCacheFixture f;
  f.con.contacts(f.ctx, {"b2", "b1"});
  f.con.contacts(f.ctx, {});
  f.con.address_books(f.ctx);
  EXPECT_EQ(f.live->asked_ids[0], (std::vector<std::string>{"b2", "b1"}));
  EXPECT_TRUE(f.stores.cache->has("contacts:b1,b2"));
  EXPECT_TRUE(f.stores.cache->has("contacts:"));

  f.live->failure = kUnreachable;
  // Asked as b1, b2 but answered "b2+b1", the order of the first request: the text comes from the
  // shared cache entry.
  EXPECT_EQ(f.con.contacts(f.ctx, {"b1", "b2"})[0]["books"], "b2+b1");
  EXPECT_TRUE(f.tracker->is_offline("a1"));
  EXPECT_EQ(f.con.address_books(f.ctx).size(), 1u);
  // The stored list of all contacts does not stand in for b3. Contact lists are found by their
  // exact key, with no search for a wider one as for occurrences.
  EXPECT_THROW(f.con.contacts(f.ctx, {"b3"}), Error);
  EXPECT_THROW(f.con.save_contact(f.ctx, "c1", Json::object()), Error);
  // A card read whole is read for a change, which needs the server.
  EXPECT_THROW(f.con.contact(f.ctx, "c1"), Error);

  // a network failure of a write: marked offline, cause kept as text
  f.tracker->marks.clear();
  // With the mark cleared, the deletion reaches the server and fails there, which adds the cause
  // to the text. Under a standing mark the call would be refused without being tried.
  try {
    f.con.delete_contact(f.ctx, "c1");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), ErrOffline.text() + " (" + kUnreachable.text() + ")");
  }
}

// The list's text goes from the server's store to the cache and the answer
// as it is, and offline the same entry answers both forms.
TEST(CachedContacts, ListTextIsKeptAsItCameAndAnswersOffline) {
  PimCacheFixture f;
  const std::string text = f.con.contacts_text(f.ctx, {"b2", "b1"});
  EXPECT_EQ(text, R"([{"id":"c1","text":"b2+b1"}])");
  EXPECT_EQ(f.stores.cache->get_bytes("contacts:b1,b2"), text);
  // Valid JSON but no list, put in to show that a readable entry of the wrong shape counts as
  // missing.
  f.stores.cache->put_bytes("contacts:b9", R"({"not":"a list"})");

  f.live->failure = kUnreachable;
  EXPECT_EQ(f.con.contacts_text(f.ctx, {"b1", "b2"}), text);
  EXPECT_TRUE(f.tracker->is_offline("a1"));
  // The entry was stored by contacts_text, yet contacts() decodes it: the "text" field exists only
  // in that form.
  EXPECT_EQ(f.con.contacts(f.ctx, {"b1", "b2"})[0]["text"], "b2+b1");
  CachedContacts only("a1", nullptr, f.stores.cache, TrackerRef(f.tracker));
  EXPECT_EQ(only.contacts_text(f.ctx, {"b2", "b1"}), text);
  for (const char* missing_or_unreadable : {"b3", "b9"}) {
    try {
      only.contacts_text(f.ctx, {missing_or_unreadable});
      ADD_FAILURE() << missing_or_unreadable;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), ErrOffline.text());
    }
  }
}

TEST(CachedContacts, CacheOnlyAnswersFromTheStore) {
  PimCacheFixture f;
  f.con.address_books(f.ctx);
  // Cleared after the live read, so that calls found at the end can only come from the wrapper
  // without a live store.
  f.tracker->set_calls.clear();
  CachedContacts only("a1", nullptr, f.stores.cache, TrackerRef(f.tracker));
  EXPECT_EQ(only.address_books(f.ctx)[0].name, "Friends");
  EXPECT_THROW(only.save_address_book(f.ctx, "b1", "x"), Error);
  // Without a live store nothing is learned about the server, so neither the read nor the refused
  // change may touch the mark.
  EXPECT_TRUE(f.tracker->set_calls.empty());
}

}  // namespace
}  // namespace corvane::app
