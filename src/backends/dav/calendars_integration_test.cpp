#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <date/tz.h>

#include "app/offline_prefetch.h"
#include "support/offline_stores.h"
#include "app/pim_cache.h"
#include "backends/dav/calendars.h"
#include "backends/dav/ids.h"
#include "base/json.h"
#include "cache/store.h"
#include "ical/content_line.h"
#include "pim/expansion_bounds.h"
#include "pim/work_budget.h"
#include "pim/zone.h"
#include "support/hostile_calendar_objects.h"
#include "support/dav_env.h"
#include "support/forwarding_dav.h"
#include "support/instant_at.h"
#include "support/failure.h"
#include "support/temp_dir.h"

namespace corvane::dav {
namespace {

using ::corvane::testing::at;

using ::corvane::testing::failure;
using testing::radicale_client;
using testing::radicale_endpoint;
using testing::throws_is;

CalendarService alice() { return CalendarService(radicale_endpoint("caldav"), default_logger()); }

// A calendar of its own for each test, so that tests do not see each other's events.
std::string new_calendar(CalendarService& s, const std::string& name) {
  return s.save_calendar(Context(), "", Json{{"name", name}});
}

Json event_json(const std::string& title, const std::string& start, const std::string& cal_id) {
  return Json{{"title", title},
              {"start", start},
              {"timeZone", "Europe/Berlin"},
              {"duration", "PT1H"},
              {"calendarIds", {{cal_id, true}}}};
}

const pim::Calendar* find(const std::vector<pim::Calendar>& cals, const std::string& id) {
  for (const auto& c : cals) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

TEST(CalDAV, DiscoveryGivesHomeWithoutOutbox) {
  auto s = alice();
  EXPECT_EQ(s.home(), "/alice/");
  // Radicale does no scheduling: no outbox, so no free/busy.
  EXPECT_FALSE(s.can_schedule());
  EXPECT_TRUE(throws_is(
      [&] { s.availability(Context(), {"bob@example.org"}, at("2025-03-01T00:00:00Z"), at("2025-03-02T00:00:00Z")); },
      ErrNoFreeBusy));
}

TEST(CalDAV, ListingRightsOrderColourAndComponentFilter) {
  auto s = alice();
  Context ctx;
  auto cals = s.calendars(ctx);
  const auto* work = find(cals, encode_id("/alice/work/"));
  const auto* holidays = find(cals, encode_id("/alice/holidays/"));
  ASSERT_NE(work, nullptr);
  ASSERT_NE(holidays, nullptr);
  EXPECT_EQ(work->name, "Work");
  EXPECT_TRUE(work->my_rights.may_write_all);
  EXPECT_FALSE(holidays->my_rights.may_write_all);
  EXPECT_FALSE(holidays->my_rights.may_delete);
  EXPECT_TRUE(holidays->my_rights.may_read_items);
  // Holidays sorts first by name but is read-only: the default is the first writable one.
  EXPECT_FALSE(holidays->is_default);
  EXPECT_EQ(std::count_if(cals.begin(), cals.end(), [](const pim::Calendar& c) { return c.is_default; }), 1);
  // The address books of the home set are no calendars.
  EXPECT_EQ(find(cals, encode_id("/alice/people/")), nullptr);

  std::string coloured =
      s.save_calendar(ctx, "", Json{{"name", " zz colour "}, {"color", "#11223344"}, {"description", "d <&>"}});
  // A task list is not a calendar for events.
  auto raw = radicale_client();
  raw.mkcalendar(ctx, "/alice/tasks-only/",
                 "<D:displayname>Tasks</D:displayname><C:supported-calendar-component-set><C:comp name=\"VTODO\"/>"
                 "</C:supported-calendar-component-set>");
  std::string later = new_calendar(s, "zz later");
  std::string first = new_calendar(s, "zz first");
  raw.proppatch(ctx, decode_id(later, s.home(), IdKind::collection), "<A:calendar-order>1</A:calendar-order>");
  raw.proppatch(ctx, decode_id(first, s.home(), IdKind::collection), "<A:calendar-order>-1</A:calendar-order>");
  // A three-digit colour and a colour name pass unchanged.
  std::string named = s.save_calendar(ctx, "", Json{{"name", "zz named"}, {"color", "red"}});

  cals = s.calendars(ctx);
  const auto* c = find(cals, coloured);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, "zz colour");
  EXPECT_EQ(c->color, "#112233");
  EXPECT_EQ(c->description, "d <&>");
  EXPECT_EQ(find(cals, named)->color, "red");
  EXPECT_EQ(find(cals, encode_id("/alice/tasks-only/")), nullptr);
  EXPECT_EQ(cals.front().id, first);  // order -1 before the zeros
  EXPECT_EQ(cals.back().id, later);   // order 1 after them
  EXPECT_EQ(cals.front().sort_order, -1);
  EXPECT_TRUE(cals.front().is_default);  // writable and first

  // Renaming changes the name only; an empty patch sends nothing.
  EXPECT_EQ(s.save_calendar(ctx, named, Json{{"name", "zz renamed"}}), named);
  EXPECT_EQ(s.save_calendar(ctx, named, Json{{"colour", 1}}), named);
  cals = s.calendars(ctx);
  EXPECT_EQ(find(cals, named)->name, "zz renamed");
  EXPECT_EQ(find(cals, named)->color, "red");

  EXPECT_EQ(failure([&] { s.save_calendar(ctx, "", Json{{"name", "  "}}); }), "calendar name is required");
  EXPECT_EQ(failure([&] { s.save_calendar(ctx, "", Json{{"name", 3}}); }), "calendar name is required");

  for (const auto& id : {coloured, later, first, named}) s.delete_calendar(ctx, id);
  raw.remove(ctx, "/alice/tasks-only/", "");
  cals = s.calendars(ctx);
  EXPECT_EQ(find(cals, first), nullptr);
}

TEST(CalDAV, EventLifecycleReadChangeMoveDelete) {
  auto s = alice();
  Context ctx;
  std::string a = new_calendar(s, "life a");
  std::string b = new_calendar(s, "life b");

  Json ev = event_json("Standup", "2025-03-03T09:00:00", a);
  ev["uid"] = "x/y z";
  ev["recurrenceRules"] = Json::array({{{"frequency", "daily"}, {"count", 5}}});
  std::string id = s.save_event(ctx, "", ev, false);
  const std::string href = decode_id(id, s.home(), IdKind::object);
  EXPECT_EQ(href, decode_id(a, s.home(), IdKind::collection) + "x_y_z.ics");

  Json got = s.event(ctx, id);
  EXPECT_EQ(got["id"], id);
  EXPECT_EQ(got["calendarIds"], Json({{a, true}}));
  EXPECT_EQ(got["title"], "Standup");
  EXPECT_EQ(got["uid"], "x/y z");

  auto occ = s.occurrences(ctx, {a}, at("2025-03-04T00:00:00Z"), at("2025-03-06T00:00:00Z"), nullptr);
  ASSERT_EQ(occ.size(), 2u);
  EXPECT_EQ(occ[0].event_id, id);
  EXPECT_EQ(occ[0].calendar_id, a);
  EXPECT_TRUE(occ[0].recurring);
  EXPECT_EQ(occ[0].start, at("2025-03-04T08:00:00Z"));
  EXPECT_EQ(occ[1].start, at("2025-03-05T08:00:00Z"));

  // Same calendar named: changed in place, same id.
  EXPECT_EQ(s.save_event(ctx, id, Json{{"title", "Daily"}, {"calendarIds", {{a, true}}}}, false), id);
  EXPECT_EQ(s.event(ctx, id)["title"], "Daily");
  // The UID in a patch is ignored.
  EXPECT_EQ(s.save_event(ctx, id, Json{{"uid", "other"}}, false), id);
  EXPECT_EQ(s.event(ctx, id)["uid"], "x/y z");

  // Another calendar: changed, then moved, with a new id.
  std::string moved = s.save_event(ctx, id, Json{{"title", "Moved"}, {"calendarIds", {{b, true}}}}, false);
  EXPECT_NE(moved, id);
  EXPECT_EQ(s.event(ctx, moved)["title"], "Moved");
  EXPECT_EQ(s.event(ctx, moved)["calendarIds"], Json({{b, true}}));
  EXPECT_TRUE(s.occurrences(ctx, {a}, at("2025-03-01T00:00:00Z"), at("2025-03-10T00:00:00Z"), nullptr).empty());
  EXPECT_EQ(s.occurrences(ctx, {b}, at("2025-03-01T00:00:00Z"), at("2025-03-10T00:00:00Z"), nullptr).size(), 5u);

  // A calendar outside the home set fails before anything is written.
  EXPECT_EQ(failure([&] {
              s.save_event(ctx, moved, Json{{"title", "X"}, {"calendarIds", {{encode_id("/bob/cal/"), true}}}}, false);
            }),
            "dav: object not found: id outside of the account");
  EXPECT_EQ(s.event(ctx, moved)["title"], "Moved");

  // A second event with the same UID may not replace the first.
  Json again = event_json("Dup", "2025-03-03T09:00:00", b);
  again["uid"] = "x/y z";
  EXPECT_TRUE(throws_is([&] { s.save_event(ctx, "", again, false); }, webdav::ErrPrecondition));

  s.delete_event(ctx, moved, false);
  EXPECT_TRUE(throws_is([&] { s.event(ctx, moved); }, webdav::ErrResourceNotFound));
  s.delete_calendar(ctx, a);
  s.delete_calendar(ctx, b);
}

TEST(CalDAV, NewEventTargetsAndNames) {
  auto s = alice();
  Context ctx;
  // Without a listing there is no default yet.
  Json plain{{"title", "No target"}, {"start", "2025-04-01T10:00:00"}, {"timeZone", "UTC"}};
  EXPECT_EQ(failure([&] { s.save_event(ctx, "", plain, false); }), "no calendar selected");

  std::string cal = new_calendar(s, "names");
  Json long_uid = event_json("Long", "2025-04-01T10:00:00", cal);
  long_uid["uid"] = std::string(300, 'u');
  std::string id = s.save_event(ctx, "", long_uid, false);
  std::string name = webdav::base_name(decode_id(id, s.home(), IdKind::object));
  EXPECT_EQ(name.size(), 36u + 4u);  // a new identifier and ".ics"
  EXPECT_TRUE(name.ends_with(".ics"));

  // After a listing the default calendar takes events without a target.
  auto cals = s.calendars(ctx);
  auto def = std::find_if(cals.begin(), cals.end(), [](const pim::Calendar& c) { return c.is_default; });
  ASSERT_NE(def, cals.end());
  std::string in_default = s.save_event(ctx, "", plain, false);
  EXPECT_EQ(parent_of(decode_id(in_default, s.home(), IdKind::object)),
            decode_id(def->id, s.home(), IdKind::collection));
  s.delete_event(ctx, in_default, false);
  s.delete_calendar(ctx, cal);
}

TEST(CalDAV, OccurrencesWidenedWindowAndFailingCalendars) {
  auto s = alice();
  Context ctx;
  std::string one = new_calendar(s, "occ one");
  std::string two = new_calendar(s, "occ two");
  // Starts 30 hours before the window, in another zone, and lasts into it.
  Json early{{"title", "Early"},
             {"start", "2025-05-31T08:00:00"},
             {"timeZone", "Pacific/Auckland"},
             {"duration", "PT40H"},
             {"calendarIds", {{one, true}}}};
  s.save_event(ctx, "", early, false);
  s.save_event(ctx, "", event_json("Two", "2025-06-01T12:00:00", two), false);
  // An event entirely before the window is not listed.
  s.save_event(ctx, "", event_json("Before", "2025-05-30T12:00:00", two), false);
  const std::string missing = encode_id("/alice/no-such-calendar/");

  auto occ = s.occurrences(ctx, {one, two, missing}, at("2025-06-01T00:00:00Z"), at("2025-06-02T00:00:00Z"),
                           pim::load_location("Europe/Berlin", nullptr));
  ASSERT_EQ(occ.size(), 2u);
  EXPECT_EQ(occ[0].title, "Early");  // sorted by start
  EXPECT_EQ(occ[1].title, "Two");
  EXPECT_EQ(occ[1].calendar_id, two);

  EXPECT_TRUE(
      throws_is([&] { s.occurrences(ctx, {missing}, at("2025-06-01T00:00:00Z"), at("2025-06-02T00:00:00Z"), nullptr); },
                webdav::ErrResourceNotFound));
  // An empty calendar gives an empty list, not an error.
  std::string empty = new_calendar(s, "occ empty");
  EXPECT_TRUE(s.occurrences(ctx, {empty}, at("2025-06-01T00:00:00Z"), at("2025-06-02T00:00:00Z"), nullptr).empty());
  for (const auto& id : {one, two, empty}) s.delete_calendar(ctx, id);
}

// A month of four calendars through a server in front of the real one that
// refuses one calendar's query, cuts another's answer in the middle and drops
// the connection in the middle of a third: the answer holds the calendar
// read, is cut where its occurrences cannot say, and names the other three.
TEST(CalDAV, CalendarsThatCouldNotBeReadAreNamedAndCutTheAnswer) {
  auto s = alice();
  Context ctx;
  const std::vector<std::string> cals = {new_calendar(s, "month read"), new_calendar(s, "month refused"),
                                         new_calendar(s, "month cut"), new_calendar(s, "month dropped")};
  for (std::size_t i = 0; i < cals.size(); ++i) {
    s.save_event(ctx, "",
                 event_json("Event " + std::to_string(i), "2025-06-0" + std::to_string(i + 2) + "T12:00:00", cals[i]),
                 false);
  }
  std::map<std::string, std::function<void(webdav::testing::FakeReply&)>> alter_report = {
      {decode_id(cals[1], s.home(), IdKind::collection),
       [](webdav::testing::FakeReply& r) {
         r = {500, {{"Content-Type", "text/plain"}}, "500 Internal Server Error\n\nServer got itself in trouble"};
       }},
      {decode_id(cals[2], s.home(), IdKind::collection),
       [](webdav::testing::FakeReply& r) { r.body.resize(r.body.size() / 2); }},
      {decode_id(cals[3], s.home(), IdKind::collection),
       [](webdav::testing::FakeReply& r) {
         r.declared = r.body.size();
         r.drop_after = r.body.size() / 2;
       }},
  };
  webdav::testing::ForwardingDav front(webdav::testing::radicale().port(),
                                       [&](const webdav::testing::FakeRequest& q, webdav::testing::FakeReply& r) {
                                         auto it = alter_report.find(q.target);
                                         if (q.method == "REPORT" && it != alter_report.end()) it->second(r);
                                       });
  CalendarService through(
      webdav::discover(ctx, testing::http(), front.url("/"), "caldav", nullptr, {"alice", "secret", ""}),
      default_logger());

  const auto month = through.occurrence_answer(ctx, cals, at("2025-06-01T00:00:00Z"), at("2025-07-01T00:00:00Z"),
                                               pim::load_location("Europe/Berlin", nullptr), nullptr);
  ASSERT_EQ(month.occurrences.size(), 1u);
  EXPECT_EQ(month.occurrences[0].title, "Event 0");
  EXPECT_TRUE(month.occurrences[0].answer_cut);
  EXPECT_TRUE(month.cut_anywhere());
  EXPECT_EQ(month.unread_calendars, std::vector<std::string>({cals[1], cals[2], cals[3]}));

  // The same calendars read whole through it answer as before, unmarked;
  // with nothing read, the failure is the answer.
  const auto whole = through.occurrence_answer(ctx, {cals[0]}, at("2025-06-01T00:00:00Z"), at("2025-07-01T00:00:00Z"),
                                               nullptr, nullptr);
  EXPECT_FALSE(whole.cut_anywhere());
  EXPECT_TRUE(whole.unread_calendars.empty());
  EXPECT_FALSE(failure([&] {
                 through.occurrence_answer(ctx, {cals[1], cals[2]}, at("2025-06-01T00:00:00Z"),
                                           at("2025-07-01T00:00:00Z"), nullptr, nullptr);
               }).empty());
  for (const auto& id : cals) s.delete_calendar(ctx, id);
}

// More events than one batch of conversion: each comes back once, in order.
TEST(CalDAV, ManyEventsComeBackOnceEachInStartOrder) {
  auto s = alice();
  Context ctx;
  std::string cal = new_calendar(s, "occ many");
  constexpr int kEvents = 150;
  for (int i = 0; i < kEvents; ++i) {
    // Saved out of order: from the last hour of the day back to the first.
    const int at_minute = (kEvents - 1 - i) * 5;
    char start[32];
    std::snprintf(start, sizeof start, "2025-06-01T%02d:%02d:00", at_minute / 60, at_minute % 60);
    s.save_event(ctx, "", event_json("E" + std::to_string(kEvents - 1 - i), start, cal), false);
  }
  auto occ = s.occurrences(ctx, {cal}, at("2025-05-31T00:00:00Z"), at("2025-06-02T00:00:00Z"), nullptr);
  ASSERT_EQ(occ.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_EQ(occ[static_cast<std::size_t>(i)].title, "E" + std::to_string(i));
    EXPECT_EQ(occ[static_cast<std::size_t>(i)].calendar_id, cal);
  }
  s.delete_calendar(ctx, cal);
}

// The prefetch at start gives each calendar object a bound of its own. One
// that reached it is named in the log once and, after the program starts
// again, left out of the prefetch until it changes.
TEST(CalDAV, PrefetchLeavesOutAnObjectThatReachedItsBoundUntilItChanges) {
  using namespace std::chrono_literals;
  auto live = std::make_shared<CalendarService>(radicale_endpoint("caldav"), default_logger());
  Context ctx;
  const std::string cal = new_calendar(*live, "prefetch bound");
  const auto [from, to] = app::prefetch_calendar_range(Instant::now());
  const std::string day = Instant::from_unix(from.unix_seconds() + 40 * 86400).rfc3339().substr(0, 10);
  const std::string slow = live->save_event(ctx, "", event_json("Slow", day + "T10:00:00", cal), false);
  const std::string quick = live->save_event(ctx, "", event_json("Quick", day + "T12:00:00", cal), false);

  corvane::testing::TempDir dir;
  auto tracker = std::make_shared<app::testing::FakeTracker>();
  const int log_fd = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const Logger log(std::make_shared<LogSink>(std::vector<int>{log_fd}, LogLevel::debug));
  // One start of the program: the cache opened anew, the prefetch run, and
  // the titles the offline calendar then holds.
  auto start = [&](std::chrono::milliseconds object_time) {
    auto store = cache::Store::open(dir / "cache", std::string(32, 'k'), 1 << 30);
    app::CachedCalendars cached("a1", live, store, app::TrackerRef(tracker));
    app::PrefetchLimits limits{0ms, 1 << 30, 0};
    limits.object_time = object_time;
    EXPECT_TRUE(app::prefetch(ctx, nullptr, &cached, nullptr, store.get(), limits, log, "Alice"));
    app::CachedCalendars offline("a1", nullptr, store, app::TrackerRef());
    std::vector<std::string> titles;
    for (const auto& o : offline.occurrences(ctx, {}, from, to, date::current_zone())) {
      if (o.calendar_id == cal) titles.push_back(o.title);
    }
    std::sort(titles.begin(), titles.end());
    return titles;
  };
  // No time at all: every object reaches its bound.
  EXPECT_TRUE(start(0ms).empty());
  // Plenty of time, but both are remembered.
  EXPECT_TRUE(start(1h).empty());
  live->save_event(ctx, quick, Json{{"title", "Quick changed"}}, false);
  EXPECT_EQ(start(1h), std::vector<std::string>{"Quick changed"});

  ::close(log_fd);
  std::ifstream in(dir / "log");
  std::stringstream lines;
  lines << in.rdbuf();
  const std::string text = lines.str();
  std::size_t named = 0;
  for (std::size_t at = text.find(slow); at != std::string::npos; at = text.find(slow, at + 1)) ++named;
  EXPECT_EQ(named, 1u) << text;
  live->delete_calendar(ctx, cal);
}

TEST(CalDAV, IdsOfTheWrongKindNeverDeleteCollections) {
  auto s = alice();
  Context ctx;
  std::string cal = new_calendar(s, "kept");
  std::string ev = s.save_event(ctx, "", event_json("Kept", "2025-07-01T10:00:00", cal), false);
  const std::string home_id = encode_id(s.home());
  struct Case {
    std::function<void()> call;
    const char* text;
  };
  const Case cases[] = {
      {[&] { s.delete_event(ctx, cal, false); }, "dav: object not found: not an object id"},
      {[&] { s.delete_event(ctx, home_id, false); }, "dav: object not found: not an object id"},
      {[&] { s.delete_calendar(ctx, home_id); }, "dav: object not found: not a collection id"},
      {[&] { s.delete_calendar(ctx, ev); }, "dav: object not found: not a collection id"},
      {[&] { s.delete_calendar(ctx, encode_id("/alice/../bob/")); },
       "dav: object not found: id outside of the account"},
      {[&] { s.delete_calendar(ctx, encode_id("/bob/")); }, "dav: object not found: id outside of the account"},
      {[&] { s.delete_event(ctx, "not base64!", false); }, "dav: object not found: invalid id"},
      {[&] { s.event(ctx, ""); }, "dav: object not found: invalid id"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.call), c.text);
  EXPECT_EQ(s.event(ctx, ev)["title"], "Kept");
  EXPECT_NE(find(s.calendars(ctx), cal), nullptr);
  s.delete_calendar(ctx, cal);
}

TEST(CalDAV, MovingASeriesStartMovesItsExceptions) {
  auto s = alice();
  std::string cal = new_calendar(s, "moving series");
  testing::expect_series_move_keeps_exceptions(s, radicale_client(), cal);
  s.delete_calendar(Context(), cal);
}

TEST(CalDAV, SeriesMovedToAnotherZoneKeepsItsExceptions) {
  auto s = alice();
  std::string cal = new_calendar(s, "zone series");
  testing::expect_zone_change_keeps_exceptions(s, radicale_client(), cal);
  s.delete_calendar(Context(), cal);
}

TEST(CalDAV, MovedSeriesKeepTheirLastInstance) {
  auto s = alice();
  std::string cal = new_calendar(s, "series ends");
  testing::expect_series_moves_keep_their_last_instance(s, radicale_client(), cal);
  s.delete_calendar(Context(), cal);
}

// In Santiago 2026-09-06 starts at 01:00: an all-day event on it, and a
// weekly all-day series through it, end at midnight of the next day; a
// weekly all-day series starting on it keeps midnight on its later days, and
// a day deleted by date, by another client or here, stays deleted.
TEST(CalDAV, AllDayOnADayWithoutMidnightEndsAtTheNextDaysStart) {
  auto s = alice();
  Context ctx;
  std::string cal = new_calendar(s, "no midnight");
  const std::string folder = decode_id(cal, s.home(), IdKind::collection);
  auto raw = radicale_client();
  for (const auto& [name, extra] :
       {std::pair<std::string, std::string>{"single", "DTSTART;VALUE=DATE:20260906"},
        {"weekly", "DTSTART;VALUE=DATE:20260830\r\nRRULE:FREQ=WEEKLY"},
        {"from-it", "DTSTART;VALUE=DATE:20260906\r\nRRULE:FREQ=WEEKLY\r\nEXDATE;VALUE=DATE:20260913"}}) {
    raw.put(ctx, folder + name + ".ics", "text/calendar",
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:" + name +
                "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:" + name + "\r\n" + extra +
                "\r\nDURATION:P1D\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
            "", true);
  }
  const pim::Zone santiago = pim::load_location("America/Santiago", nullptr);
  std::vector<std::string> got;
  for (const auto& o : s.occurrences(ctx, {cal}, at("2026-09-06T04:00:00Z"), at("2026-09-06T05:00:00Z"), santiago)) {
    got.push_back(o.title + " " + o.start.rfc3339() + " " + o.end.rfc3339());
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"from-it 2026-09-06T01:00:00-03:00 2026-09-07T00:00:00-03:00",
                                           "single 2026-09-06T01:00:00-03:00 2026-09-07T00:00:00-03:00",
                                           "weekly 2026-09-06T01:00:00-03:00 2026-09-07T00:00:00-03:00"}));

  // The later days of the series from it, by the id each is deleted under.
  const std::string from_it = encode_id(folder + "from-it.ics");
  auto later = [&] {
    std::vector<std::string> out;
    for (const auto& o : s.occurrences(ctx, {cal}, at("2026-09-07T03:00:00Z"), at("2026-09-28T03:00:00Z"), santiago)) {
      if (o.event_id == from_it) out.push_back(o.recurrence_id + " " + o.start.rfc3339() + " " + o.end.rfc3339());
    }
    return out;
  };
  EXPECT_EQ(later(),
            (std::vector<std::string>{"2026-09-20T00:00:00 2026-09-20T00:00:00-03:00 2026-09-21T00:00:00-03:00",
                                      "2026-09-27T00:00:00 2026-09-27T00:00:00-03:00 2026-09-28T00:00:00-03:00"}));
  // As the calendar page deletes one day of a series.
  s.save_event(ctx, from_it, Json{{"recurrenceOverrides/2026-09-20T00:00:00", {{"excluded", true}}}}, false);
  EXPECT_EQ(later(),
            (std::vector<std::string>{"2026-09-27T00:00:00 2026-09-27T00:00:00-03:00 2026-09-28T00:00:00-03:00"}));
  const std::string stored = raw.get(ctx, folder + "from-it.ics", kMaxObject).data;
  EXPECT_NE(stored.find("20260920"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("20260920T"), std::string::npos) << stored;
  s.delete_calendar(ctx, cal);
}

TEST(CalDAV, ZoneDefinedInTheObjectHoldsAcrossSummerTimeAndRoundTrips) {
  auto s = alice();
  Context ctx;
  std::string cal = new_calendar(s, "own zone");
  const std::string href = decode_id(cal, s.home(), IdKind::collection) + "own-zone.ics";
  auto raw = radicale_client();
  raw.put(ctx, href, "text/calendar",
          "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//other//EN\r\n"
          "BEGIN:VTIMEZONE\r\nTZID:Custom/Berlin\r\n"
          "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:19700329T020000\r\n"
          "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
          "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\n"
          "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
          "BEGIN:VEVENT\r\nUID:own-zone\r\nDTSTAMP:20260101T000000Z\r\n"
          "DTSTART;TZID=Custom/Berlin:20260306T090000\r\nDTEND;TZID=Custom/Berlin:20260306T100000\r\n"
          "RRULE:FREQ=WEEKLY\r\nSUMMARY:Weekly\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
          "", true);
  const std::string id = encode_id(href);
  auto starts = [&] {
    std::vector<std::string> out;
    for (const auto& o : s.occurrences(ctx, {cal}, at("2026-03-20T00:00:00Z"), at("2026-04-04T00:00:00Z"), nullptr)) {
      out.push_back(o.start.in_utc().rfc3339());
    }
    return out;
  };
  const std::vector<std::string> want{"2026-03-20T08:00:00Z", "2026-03-27T08:00:00Z", "2026-04-03T07:00:00Z"};
  EXPECT_EQ(starts(), want);

  // A change of title and then of the hour keep the zone and its definition.
  s.save_event(ctx, id, Json{{"title", "Renamed"}}, false);
  s.save_event(ctx, id, Json{{"start", "2026-03-06T10:00:00"}}, false);
  const std::string stored = raw.get(ctx, href, kMaxObject).data;
  EXPECT_NE(stored.find("DTSTART;TZID=Custom/Berlin:20260306T100000"), std::string::npos) << stored;
  EXPECT_NE(stored.find("TZID:Custom/Berlin"), std::string::npos) << stored;
  EXPECT_EQ(s.event(ctx, id)["timeZone"], "/Custom/Berlin");
  EXPECT_EQ(starts(),
            (std::vector<std::string>{"2026-03-20T09:00:00Z", "2026-03-27T09:00:00Z", "2026-04-03T08:00:00Z"}));
  s.delete_calendar(ctx, cal);
}

// Opening an event and changing it read every value it has, whatever budget
// a walk may have set around them: a value a bounded reading left out would
// be written back as gone.
TEST(CalDAV, AnEventIsOpenedAndSavedWholeUnderAnyBudget) {
  auto s = alice();
  Context ctx;
  std::string cal = new_calendar(s, "many dates");
  const std::string href = decode_id(cal, s.home(), IdKind::collection) + "many-dates.ics";
  constexpr std::size_t kDates = 300;
  auto raw = radicale_client();
  raw.put(ctx, href, "text/calendar", ::corvane::testing::many_dates_event("EXDATE", kDates), "", true);
  const std::string id = encode_id(href);
  auto exdate_lines = [&] {
    std::istringstream stored(raw.get(ctx, href, kMaxObject).data);
    std::size_t n = 0;
    for (std::string line; std::getline(stored, line);) n += line.starts_with("EXDATE");
    return n;
  };
  ASSERT_EQ(exdate_lines(), kDates);

  pim::WorkBudget few(ctx, nullptr, 10 * pim::kStepsPerReadValue);
  pim::BudgetScope scope(few);
  EXPECT_EQ(s.event(ctx, id)["recurrenceOverrides"].size(), kDates);
  s.save_event(ctx, id, Json{{"title", "Renamed"}}, false);
  EXPECT_EQ(exdate_lines(), kDates);
  EXPECT_FALSE(few.cut());
  s.delete_calendar(ctx, cal);
}

TEST(CalDAV, InvitationsWithoutOutboxSaveTheEventAndSayNotSent) {
  CalendarService s(radicale_endpoint("caldav"), default_logger(), "alice@localhost");
  Context ctx;
  std::string cal = new_calendar(s, "invites");
  // As the editor sends it for an account whose address it does not know.
  Json ev = event_json("Meeting", "2025-08-01T10:00:00", cal);
  ev["organizerCalendarAddress"] = "mailto:";
  ev["participants"] = {{"owner", {{"calendarAddress", "mailto:"}, {"roles", {{"owner", true}, {"attendee", true}}}}},
                        {"p0", {{"calendarAddress", "mailto:bob@example.org"}, {"roles", {{"attendee", true}}}}}};
  pim::EventSaved saved = s.save_event_reporting(ctx, "", ev, true);
  EXPECT_EQ(saved.invitations, "not-sent");
  EXPECT_TRUE(saved.undelivered.empty());
  ASSERT_EQ(s.occurrences(ctx, {cal}, at("2025-08-01T00:00:00Z"), at("2025-08-02T00:00:00Z"), nullptr).size(), 1u);

  const std::string href = decode_id(saved.id, s.home(), IdKind::object);
  const std::string stored = radicale_client().get(ctx, href, kMaxObject).data;
  EXPECT_NE(stored.find("ORGANIZER:mailto:alice@localhost\r\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("REQ-PARTICIPANT:mailto:bob@example.org\r\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("REQ-PARTICIPANT:mailto:alice@localhost\r\n"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("mailto:\r\n"), std::string::npos) << stored;

  // A change sent with invitations is saved too, and says the same.
  saved = s.save_event_reporting(ctx, saved.id, Json{{"title", "Changed"}}, true);
  EXPECT_EQ(saved.invitations, "not-sent");
  EXPECT_EQ(s.event(ctx, saved.id)["title"], "Changed");
  // Without invitations asked for, nothing is said of them.
  EXPECT_EQ(s.save_event_reporting(ctx, saved.id, Json{{"title", "Quiet"}}, false).invitations, "");
  s.delete_calendar(ctx, cal);
}

TEST(CalDAV, ReadOnlyCalendarRefusesWrites) {
  auto s = alice();
  Context ctx;
  const std::string holidays = encode_id("/alice/holidays/");
  auto err = [&] {
    try {
      s.save_event(ctx, "", event_json("No", "2025-09-01T10:00:00", holidays), false);
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "the server refused to save the event: this account may not do that");
      EXPECT_EQ(e.code(), ErrorCode::permission_denied);
      return webdav::http_status(e);
    }
    return std::optional<int>();
  }();
  EXPECT_EQ(err, 403);
}

TEST(CalDAV, FingerprintFollowsChanges) {
  auto s = alice();
  Context ctx;
  std::string cal = new_calendar(s, "fp");
  const std::string before = s.fingerprint(ctx);
  EXPECT_EQ(s.fingerprint(ctx), before);  // same state, same text
  // The home itself and each collection: one sorted line each.
  auto lines = split(before, '\n');
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("/alice/|"); }));
  std::string id = s.save_event(ctx, "", event_json("Change", "2025-10-01T10:00:00", cal), false);
  const std::string after = s.fingerprint(ctx);
  EXPECT_NE(after, before);
  s.save_event(ctx, id, Json{{"title", "Again"}}, false);
  EXPECT_NE(s.fingerprint(ctx), after);
  s.delete_calendar(ctx, cal);
}

}  // namespace
}  // namespace corvane::dav
