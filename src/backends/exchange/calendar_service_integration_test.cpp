// The Graph calendar store against the Graph stand-in: calendars, views,
// series with exceptions, invitations, moves, free/busy, sharing and the
// change fingerprint.

#include <date/date.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "backends/exchange/calendar_convert.h"
#include "backends/exchange/calendar_service.h"
#include "base/json.h"
#include "oauth/oauth.h"
#include "pim/recurrence.h"
#include "pim/zone.h"
#include "support/ms_fake.h"
#include "support/ms_fake_calendar.h"
#include "support/graph_access.h"
#include "support/instant_at.h"

namespace corvane::exchange {
namespace {

using corvane::testing::MsFake;
using corvane::testing::MsFakeCalendar;
using ::testing::HasSubstr;

// "YYYY-MM-DD" of today (UTC) plus n days.
std::string day(int n) {
  // Flooring to whole days takes the UTC date, whatever the machine's zone. Each call reads the
  // clock anew.
  auto d = date::floor<date::days>(std::chrono::system_clock::now()) + date::days{n};
  return date::format("%F", d);
}

using ::corvane::testing::at;

// One fake server serves the whole suite, while SetUp() builds a new client and service for each
// test, so the service's remembered lists and probes start empty.
class GraphCalendar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server has to exist first, since both environment variables take their values from it.
    fake = new MsFake();
    ::setenv("CORVANE_MS_AUTHORITY", fake->authority().c_str(), 1);
    ::setenv("CORVANE_MS_GRAPH_URL", fake->graph_url().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  void SetUp() override {
    // The server outlives a test, so faults and a small page size left by one would otherwise
    // disturb the next.
    fake->clear_faults();
    cal().reset();
    cal().set_page_size(1000);
    netutil::TLSOptions tls;
    tls.ca_file = fake->ca_file();
    client = std::make_shared<msgraph::Client>(tls.http_client(std::chrono::seconds(120)), fake->graph_url(),
                                               std::make_shared<testing::Tokens>(*fake), Logger());
    // The sleep hook returns at once, so a pause the client asks for costs the tests no time.
    client->set_sleep([](const Context&, std::chrono::milliseconds) {});
    svc = std::make_shared<CalendarService>(client, "/me", "alice@example.com");
    def = cal().default_calendar();
    // Cleared last, so that requests() sees the test's own traffic only.
    fake->clear_log();
  }
  MsFakeCalendar& cal() { return fake->calendar(); }
  // Matches the method exactly and the target by substring. The target includes the query, so
  // "/calendars?" finds the list request and not one for a single calendar.
  std::vector<MsFake::Logged> requests(const std::string& method, const std::string& part) {
    std::vector<MsFake::Logged> out;
    for (const auto& l : fake->log()) {
      if (l.method == method && l.target.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // The event as the server holds it in Graph's form, without the service's conversion in between.
  Json stored(const std::string& id) { return Json::parse(cal().event(id).value()); }
  // Creates a one-hour meeting with one attendee three days ahead. It is saved with scheduling on,
  // so tests that count mails call clear_mails() afterwards.
  std::string meeting(const std::string& calendar, const std::string& title) {
    Json ev = Json::parse(R"({"title": "", "start": "", "timeZone": "Europe/Berlin", "duration": "PT1H",
      "participants": {"b": {"calendarAddress": "mailto:bob@example.com", "roles": {"attendee": true}}}})");
    ev["title"] = title;
    ev["start"] = day(3) + "T10:00:00";
    ev["calendarIds"] = {{calendar, true}};
    return svc->save_event(Context(), "", ev, true);
  }

  static MsFake* fake;
  std::shared_ptr<msgraph::Client> client;
  std::shared_ptr<CalendarService> svc;
  std::string def;
};
MsFake* GraphCalendar::fake = nullptr;

// The five calendars cover the default one, a known colour, an unknown colour, a foreign calendar
// that cannot be read, and one whose owner differs from the account only in case.
TEST_F(GraphCalendar, ListsCalendarsWithColoursRightsAndOwners) {
  std::string work = cal().add_calendar("", "Work", "lightTeal");
  cal().add_calendar("", "Odd", "purpleHaze");
  std::string theirs = cal().add_foreign_calendar("carol@example.com", "Carol", "Carol's", true, false);
  std::string open = cal().add_foreign_calendar("ALICE@example.com", "Alice", "Mine really", true, true);
  auto list = svc->calendars(Context());
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].id, def);
  EXPECT_TRUE(list[0].is_default);
  // calendars() withholds the delete right from the default calendar whatever isRemovable says.
  EXPECT_FALSE(list[0].my_rights.may_delete);
  EXPECT_EQ(list[0].right_names.size(), 7u);  // the delegate rights are offered for the default calendar
  EXPECT_EQ(list[1].id, work);
  EXPECT_EQ(list[1].color, "#46d6db");
  EXPECT_TRUE(list[1].my_rights.may_delete);
  EXPECT_EQ(list[1].right_names, (std::vector<std::string>{"freeBusyRead", "limitedRead", "read", "write", "custom"}));
  // "purpleHaze" is not in the colour table, so no hex value is found for it.
  EXPECT_EQ(list[2].color, "");
  EXPECT_EQ(list[3].id, theirs);
  // The probe was refused. That one answer turns off reading and writing, and without the write
  // right no meeting providers are collected either.
  EXPECT_TRUE(list[3].free_busy_only);
  EXPECT_FALSE(list[3].my_rights.may_read_items);
  EXPECT_FALSE(list[3].my_rights.may_write_all);
  EXPECT_TRUE(list[3].online_meeting_providers.empty());
  ASSERT_TRUE(list[3].owner.has_value());
  EXPECT_EQ(list[3].owner->email, "carol@example.com");
  EXPECT_EQ(list[4].id, open);
  EXPECT_FALSE(list[4].owner.has_value());  // the owner differs only in case
  EXPECT_EQ(list[4].online_meeting_providers, std::vector<std::string>{"teamsForBusiness"});
  // The unreadable calendar is probed once for the life of the service.
  svc->calendars(Context());
  // Two calls to calendars() but one probe: the second is answered from readable_.
  EXPECT_EQ(requests("GET", "/calendars/" + theirs + "/calendarView").size(), 1u);
}

// The person's calendar list is refused, so list() reads their one default calendar instead.
TEST_F(GraphCalendar, PersonWithoutCalendarListFallsBackToTheDefaultCalendar) {
  cal().add_person({"dave@example.com", "Dave", true, false, false});
  auto person = CalendarService::person(client, msgraph::User{"", "Dave", "dave@example.com", ""});
  auto list = person->calendars(Context());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].is_default);
  EXPECT_TRUE(list[0].my_rights.may_read_items);
  // A person's service grants no share right, even on a calendar that belongs to that person.
  EXPECT_FALSE(list[0].my_rights.may_share);
  fake->clear_log();
  person->calendars(Context());
  // The refusal is remembered in default_only_, so the second call goes straight to the default
  // calendar.
  EXPECT_TRUE(requests("GET", "/calendars?").empty());
  EXPECT_EQ(requests("GET", "/calendar?").size(), 1u);
}

TEST_F(GraphCalendar, SavesCalendars) {
  // The name is trimmed before it is sent. The colour is 8 off lightOrange in green and in blue, a
  // squared distance of 64 + 64 = 128; lightRed is 1600 + 144 = 1744 away.
  std::string id = svc->save_calendar(Context(), "", Json::parse(R"({"name": " Trips ", "color": "#ffb070"})"));
  auto list = svc->calendars(Context());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name, "Trips");
  EXPECT_EQ(list[1].color, "#ffb878");  // nearest Graph colour: lightOrange
  fake->clear_log();
  // A blank name leaves the request body empty, so the id comes back and no PATCH is sent.
  EXPECT_EQ(svc->save_calendar(Context(), id, Json::parse(R"({"name": "  "})")), id);
  EXPECT_TRUE(requests("PATCH", "/calendars/").empty());
  try {
    // A colour alone cannot create a calendar; the error is raised before any request.
    svc->save_calendar(Context(), "", Json::parse(R"({"color": "#fff"})"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "a calendar name is required");
  }
  svc->delete_calendar(Context(), id);
  EXPECT_EQ(svc->calendars(Context()).size(), 1u);
  // The short form doubles each digit, so both texts are the same colour.
  EXPECT_EQ(nearest_color("#abc"), nearest_color("#aabbcc"));
  // Colour names are not looked up here: four letters are no hex colour, which gives "auto".
  EXPECT_EQ(nearest_color("blue"), "auto");
}

// Saves a timed event in the default calendar and an all-day one in a foreign calendar, then reads
// both back singly and as occurrences.
TEST_F(GraphCalendar, EventsReadBackAndListAsOccurrences) {
  std::string other = cal().add_foreign_calendar("carol@example.com", "Carol", "Carol's", true, true);
  Json ev = Json::parse(R"({"title": "Review", "timeZone": "Europe/Berlin", "duration": "PT1H30M",
    "locations": {"x": {"name": "Room 2"}}, "keywords": {"A": true},
    "alerts": {"a": {"trigger": {"@type": "OffsetTrigger", "offset": "-PT10M"}}}})");
  ev["start"] = day(2) + "T09:00:00";
  std::string id = svc->save_event(Context(), "", ev, false);
  Json back = svc->event(Context(), id);
  EXPECT_EQ(back["title"], "Review");
  EXPECT_EQ(back["start"], day(2) + "T09:00:00");
  EXPECT_EQ(back["timeZone"], "Europe/Berlin");
  EXPECT_EQ(back["duration"], "PT1H30M");
  // The alert was saved under the key "a" and comes back as "a1": keys are not kept, the offset
  // is.
  EXPECT_EQ(back["alerts"]["a1"]["trigger"]["offset"], "-PT10M");
  // The event named no calendar, so it went to the default one.
  EXPECT_EQ(back["calendarIds"], Json({{def, true}}));
  EXPECT_EQ(back["id"], id);

  Json day_ev = Json::parse(R"({"title": "Trip", "showWithoutTime": true, "duration": "P3D"})");
  day_ev["start"] = day(1);
  day_ev["calendarIds"] = {{other, true}};
  std::string trip = svc->save_event(Context(), "", day_ev, false);
  // An event in a foreign calendar carries that calendar in its id, which lets later calls address
  // it through the calendar.
  EXPECT_THAT(trip, ::testing::StartsWith(other + "!"));
  EXPECT_EQ(svc->event(Context(), trip)["calendarIds"], Json({{other, true}}));

  pim::Zone tokyo = pim::load_location("Asia/Tokyo", nullptr);
  // An empty list of calendars asks for all of them, so the foreign calendar's event appears too.
  auto occ = svc->occurrences(Context(), {}, at(day(0) + "T00:00:00Z"), at(day(10) + "T00:00:00Z"), tokyo);
  ASSERT_EQ(occ.size(), 2u);
  EXPECT_EQ(occ[0].event_id, trip);
  EXPECT_EQ(occ[0].calendar_id, other);
  EXPECT_TRUE(occ[0].all_day);
  // All-day events begin at midnight in the viewer's zone. Tokyo is nine hours ahead of UTC, so
  // placing them in UTC would show here.
  EXPECT_EQ(occ[0].start, pim::parse_local(day(1), tokyo));
  // The end is exclusive: three days from day(1) end at the start of day(4).
  EXPECT_EQ(occ[0].end, pim::parse_local(day(4), tokyo));
  EXPECT_EQ(occ[1].event_id, id);
  EXPECT_EQ(occ[1].location, "Room 2");
  EXPECT_TRUE(occ[1].has_alerts);
  for (const auto& l : requests("GET", "/calendarView")) EXPECT_THAT(l.prefer, HasSubstr("outlook.timezone=\"UTC\""));
}

// A failed calendar is an error only while the others yield nothing; once one of them has an
// event, that event is returned.
TEST_F(GraphCalendar, OneFailingCalendarDoesNotHideTheOthers) {
  std::string theirs = cal().add_foreign_calendar("carol@example.com", "Carol", "Carol's", false, false);
  std::string empty = cal().add_calendar("", "Empty");
  Instant a = at(day(0) + "T00:00:00Z"), b = at(day(5) + "T00:00:00Z");
  try {
    // The readable calendar is still empty, so the refusal is thrown and cannot be mistaken for an
    // empty period.
    svc->occurrences(Context(), {theirs, empty}, a, b, nullptr);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(msgraph::has_status(e, 403));
  }
  Json ev = Json::parse(R"({"title": "x", "timeZone": "Europe/Berlin", "duration": "PT1H"})");
  ev["start"] = day(1) + "T08:00:00";
  ev["calendarIds"] = {{empty, true}};
  svc->save_event(Context(), "", ev, false);
  // The same refused calendar and even an unknown id are now passed over, because one event could
  // be read.
  EXPECT_EQ(svc->occurrences(Context(), {theirs, empty, "no-such-calendar"}, a, b, nullptr).size(), 1u);
}

// A calendar refused, and one whose second page is refused: the answer holds
// what was read, is cut where its occurrences cannot say, and names both.
TEST_F(GraphCalendar, CalendarsThatCouldNotBeReadAreNamedAndCutTheAnswer) {
  std::string theirs = cal().add_foreign_calendar("carol@example.com", "Carol", "Carol's", false, false);
  std::string paged = cal().add_calendar("", "Paged");
  Instant a = at(day(0) + "T00:00:00Z"), b = at(day(5) + "T00:00:00Z");
  auto add = [&](const std::string& calendar, const std::string& title, int d) {
    Json ev = Json::parse(R"({"timeZone": "Europe/Berlin", "duration": "PT1H"})");
    ev["title"] = title;
    ev["start"] = day(d) + "T08:00:00";
    ev["calendarIds"] = {{calendar, true}};
    svc->save_event(Context(), "", ev, false);
  };
  add(def, "Read", 1);
  add(paged, "First page", 2);
  add(paged, "Second page", 3);
  // One event per page forces a second request for the calendar with two events, which is the one
  // the fault below hits.
  cal().set_page_size(1);
  fake->add_fault({"GET", "skip=1", 403});

  const pim::OccurrenceAnswer month = svc->occurrence_answer(Context(), {def, theirs, paged}, a, b, nullptr, nullptr);
  std::vector<std::string> titles;
  for (const auto& o : month.occurrences) {
    titles.push_back(o.title);
    // The event from the fully read default calendar is marked as well, since the answer as a
    // whole has gaps.
    EXPECT_TRUE(o.answer_cut) << o.title;
  }
  EXPECT_EQ(titles, std::vector<std::string>({"Read", "First page"}));
  EXPECT_TRUE(month.cut_anywhere());
  // Both the calendar refused outright and the one that broke off after its first page are named,
  // in the order they were asked for.
  EXPECT_EQ(month.unread_calendars, std::vector<std::string>({theirs, paged}));

  // The fault does not strike again, so the paged calendar is read to its end and nothing is
  // marked as cut.
  const pim::OccurrenceAnswer whole = svc->occurrence_answer(Context(), {def, paged}, a, b, nullptr, nullptr);
  EXPECT_EQ(whole.occurrences.size(), 3u);
  EXPECT_FALSE(whole.cut_anywhere());
  EXPECT_TRUE(whole.unread_calendars.empty());
}

// Covers the three kinds of exception, a deleted, a changed and a moved instance, from the saved
// event to Graph and back.
TEST_F(GraphCalendar, SeriesWithExceptionsGoesBothWays) {
  Json ev = Json::parse(R"({"title": "Standup", "timeZone": "Europe/Berlin", "duration": "PT15M",
    "recurrenceRules": [{"frequency": "daily", "count": 10}]})");
  ev["start"] = day(-3) + "T09:00:00";
  ev["recurrenceOverrides"] = {{day(-2) + "T09:00:00", {{"excluded", true}}},
                               {day(0) + "T09:00:00", {{"title", "Standup (long)"}, {"duration", "PT45M"}}},
                               {day(2) + "T09:00:00", {{"start", day(2) + "T11:00:00"}}}};
  std::string id = svc->save_event(Context(), "", ev, false);
  auto changes = cal().series_changes(id);
  EXPECT_EQ(changes.size(), 3u);
  Json back = svc->event(Context(), id);
  ASSERT_TRUE(back.contains("recurrenceOverrides")) << back.dump();
  const Json& ov = back["recurrenceOverrides"];
  EXPECT_EQ(ov[day(-2) + "T09:00:00"], Json({{"excluded", true}}));
  // Only what differs from the series comes back; the unchanged start is not repeated.
  EXPECT_EQ(ov[day(0) + "T09:00:00"], Json({{"title", "Standup (long)"}, {"duration", "PT45M"}}));
  EXPECT_EQ(ov[day(2) + "T09:00:00"], Json({{"start", day(2) + "T11:00:00"}}));
  EXPECT_EQ(ov.size(), 3u);

  auto occ = svc->occurrences(Context(), {def}, at(day(-3) + "T00:00:00Z"), at(day(10) + "T00:00:00Z"), nullptr);
  // Ten daily instances from day(-3) to day(6), less the excluded one.
  EXPECT_EQ(occ.size(), 9u);
  for (const auto& o : occ) {
    EXPECT_EQ(o.event_id, id);
    EXPECT_TRUE(o.recurring);
  }
  // Day(-2) is excluded, so the entries begin day(-3), day(-1), day(0). The recurrence id is the
  // instance's original local start.
  EXPECT_EQ(occ[2].recurrence_id, day(0) + "T09:00:00");
  EXPECT_EQ(occ[2].title, "Standup (long)");

  // An override that changes only the title still writes the whole instance.
  fake->clear_log();
  // The key is a path to one override, so the other exceptions are not part of this patch.
  Json patch = {{"recurrenceOverrides/" + day(4) + "T09:00:00", {{"title", "Demo"}}}};
  svc->save_event(Context(), id, patch, false);
  // The part with "_" after the series id matches requests to instances and not to the series
  // itself.
  auto patched = requests("PATCH", "/events/" + id + "_");
  ASSERT_EQ(patched.size(), 1u);
  Json body = Json::parse(patched[0].body);
  for (const char* k : {"subject", "location", "start", "end", "isAllDay"}) EXPECT_TRUE(body.contains(k)) << k;
  EXPECT_FALSE(body.contains("recurrence"));
  EXPECT_EQ(requests("PATCH", "/events/").size(), 1u);  // nothing of the series itself changed
}

// Exceptions are events of their own on Graph, found by their original
// start: a series moved by its start alone keeps its deleted and changed
// instances at the moved times, and no instance comes back or shows twice.
TEST_F(GraphCalendar, MovingASeriesStartMovesItsExceptions) {
  // Six daily instances from day(1) to day(6), with one deleted, one renamed and one moved to the
  // afternoon.
  Json ev = Json::parse(R"({"title": "Standup", "timeZone": "Europe/Berlin", "duration": "PT15M",
    "recurrenceRules": [{"frequency": "daily", "count": 6}]})");
  ev["start"] = day(1) + "T09:00:00";
  ev["recurrenceOverrides"] = {{day(2) + "T09:00:00", {{"excluded", true}}},
                               {day(3) + "T09:00:00", {{"title", "Demo"}}},
                               {day(4) + "T09:00:00", {{"start", day(4) + "T14:00:00"}}}};
  const std::string id = svc->save_event(Context(), "", ev, false);

  // The patch carries the start alone; the exceptions have to follow without being mentioned.
  svc->save_event(Context(), id, Json{{"start", day(1) + "T10:00:00"}}, false);
  const Json back = svc->event(Context(), id);
  EXPECT_EQ(back["start"], day(1) + "T10:00:00");
  // The keys shift by an hour with the series, but the moved instance keeps the 14:00 it was
  // given.
  const Json want{{day(2) + "T10:00:00", {{"excluded", true}}},
                  {day(3) + "T10:00:00", {{"title", "Demo"}}},
                  {day(4) + "T10:00:00", {{"start", day(4) + "T14:00:00"}}}};
  // The same members in any order.
  EXPECT_EQ(nlohmann::json::parse(back.value("recurrenceOverrides", Json()).dump()), nlohmann::json::parse(want.dump()))
      << back.dump();

  // What the calendar shows: five instances, each once, the changed ones as changed.
  auto occ = svc->occurrences(Context(), {def}, at(day(0) + "T00:00:00Z"), at(day(10) + "T00:00:00Z"), nullptr);
  std::vector<std::string> shown;
  for (const auto& o : occ) shown.push_back(o.recurrence_id + " " + o.title);
  // Day(2) stays deleted. The moved instance is still listed under its slot in the series, 10:00
  // on day(4).
  EXPECT_THAT(shown, ::testing::ElementsAre(day(1) + "T10:00:00 Standup", day(3) + "T10:00:00 Demo",
                                            day(4) + "T10:00:00 Standup", day(5) + "T10:00:00 Standup",
                                            day(6) + "T10:00:00 Standup"));
  ASSERT_EQ(occ.size(), 5u);
  // The slot says 10:00 while the actual start is 14:00, so the move itself survived.
  EXPECT_EQ(occ[2].start, pim::parse_local(day(4) + "T14:00:00", pim::load_location("Europe/Berlin", nullptr)));
}

// Graph ends a series on a date in its zone: a series moved to the next day,
// past midnight or into a zone further west keeps all its instances, the
// last one moved as the start was; a weekly one keeps its days.
TEST_F(GraphCalendar, MovedSeriesKeepTheirLastInstance) {
  // Each case creates a series from Thursday 5 March to 9 April 2026 and then applies one change.
  // The dates are fixed because the expected UTC times depend on the clock changes that fall
  // within the series.
  struct Case {
    const char* name;
    const char* frequency;
    const char* zone;
    Json change;
    // A date in the series' own zone. Past midnight in Berlin the last instance is at 00:30 on 10
    // April, although that is still 9 April, 22:30, in UTC.
    const char* end_date;
    // Both ends count: 27 days in March and 9 in April make 36 daily instances, and there are six
    // Thursdays.
    std::size_t count;
    // In the Santiago case the new start falls on Wednesday 4 March, yet the series stays on
    // Thursdays. It ends on 9 April at 19:00, by then four hours behind UTC, hence 23:00.
    const char* last;  // the last instance's start, UTC
  } cases[] = {
      {"daily, an hour later", "daily", "Europe/Berlin", Json{{"start", "2026-03-05T10:00:00"}}, "2026-04-09", 36,
       "2026-04-09T08:00:00Z"},
      {"daily, a day later", "daily", "Europe/Berlin", Json{{"start", "2026-03-06T09:00:00"}}, "2026-04-10", 36,
       "2026-04-10T07:00:00Z"},
      {"daily, past midnight", "daily", "Europe/Berlin", Json{{"start", "2026-03-06T00:30:00"}}, "2026-04-10", 36,
       "2026-04-09T22:30:00Z"},
      {"weekly, Berlin to New York", "weekly", "Europe/Berlin", Json{{"timeZone", "America/New_York"}}, "2026-04-09", 6,
       "2026-04-09T13:00:00Z"},
      {"weekly, Sydney to Santiago at the same instant", "weekly", "Australia/Sydney",
       Json{{"timeZone", "America/Santiago"}, {"start", "2026-03-04T19:00:00"}}, "2026-04-09", 6,
       "2026-04-09T23:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json ev = Json::parse(R"({"title": "Repeated", "start": "2026-03-05T09:00:00", "duration": "PT1H"})");
    ev["timeZone"] = c.zone;
    // The end is a local time equal to the last instance's start, so that instance still belongs
    // to the series.
    ev["recurrenceRules"] = Json::array({Json{{"frequency", c.frequency}, {"until", "2026-04-09T09:00:00"}}});
    const std::string id = svc->save_event(Context(), "", ev, false);

    svc->save_event(Context(), id, c.change, false);
    const Json g = stored(id);
    EXPECT_EQ(g["recurrence"]["range"]["endDate"], c.end_date) << g.dump();
    std::vector<std::string> starts;
    for (const auto& o :
         svc->occurrences(Context(), {def}, at("2026-03-01T00:00:00Z"), at("2026-05-01T00:00:00Z"), nullptr)) {
      if (o.event_id == id) starts.push_back(o.start.in_utc().rfc3339());
    }
    EXPECT_EQ(starts.size(), c.count);
    // A failed count does not stop the test, and back() on an empty vector would be undefined.
    if (!starts.empty()) {
      EXPECT_EQ(starts.back(), c.last);
    }
    // The next case starts without this series in the default calendar.
    svc->delete_event(Context(), id, false);
  }
}

TEST_F(GraphCalendar, RefusedRepetitionSendsNothing) {
  // The rule wants both the first Monday and the first Tuesday of a month, two weekdays that each
  // carry their own position.
  Json ev = Json::parse(R"({"title": "x", "timeZone": "Europe/Berlin", "duration": "PT1H",
    "recurrenceRules": [{"frequency": "monthly", "byDay": [{"day": "mo", "nthOfPeriod": 1}, {"day": "tu", "nthOfPeriod": 1}]}]})");
  ev["start"] = day(1) + "T09:00:00";
  try {
    svc->save_event(Context(), "", ev, false);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrRepetitionUnsupported));
  }
  // The refusal must come before the first request, so that no partly saved event is left behind.
  EXPECT_TRUE(requests("POST", "/events").empty());
}

// An invitation is answered by changing the own participant's status; the service turns that
// change into Graph's answer request.
TEST_F(GraphCalendar, InvitationAnswers) {
  Json inv = Json::parse(R"({"subject": "Party", "isOrganizer": false,
    "organizer": {"emailAddress": {"name": "Olga", "address": "olga@example.com"}},
    "attendees": [{"type": "required", "status": {"response": "none"}, "emailAddress": {"address": "alice@example.com"}},
                  {"type": "required", "status": {"response": "none"}, "emailAddress": {"address": "bob@example.com"}}]})");
  inv["start"] = {{"dateTime", day(5) + "T18:00:00"}, {"timeZone", "UTC"}};
  inv["end"] = {{"dateTime", day(5) + "T20:00:00"}, {"timeZone", "UTC"}};
  std::string id = cal().add_event("", "", inv.dump());
  Json js = svc->event(Context(), id);
  // The service picks the participants' keys, so the own entry has to be found by its address.
  std::string own;
  for (auto it = js["participants"].begin(); it != js["participants"].end(); ++it) {
    if (it.value()["calendarAddress"] == "mailto:alice@example.com") own = it.key();
  }
  ASSERT_FALSE(own.empty());
  // The invitation is still unanswered, so setting this status changes nothing and no answer goes
  // out.
  svc->save_event(Context(), id, {{"participants/" + own + "/participationStatus", "needs-action"}}, true);
  EXPECT_TRUE(requests("POST", "/accept").empty());
  svc->save_event(Context(), id, {{"participants/" + own + "/participationStatus", "accepted"}}, true);
  auto posted = requests("POST", "/events/" + id + "/accept");
  ASSERT_EQ(posted.size(), 1u);
  // The flag corresponds to the last argument of save_event(), which asked for scheduling
  // messages.
  EXPECT_EQ(Json::parse(posted[0].body), Json({{"sendResponse", true}}));
  // The answer is the whole change; the event itself is not written as well.
  EXPECT_TRUE(requests("PATCH", "/events/").empty());
  ASSERT_EQ(cal().mails().size(), 1u);
  EXPECT_EQ(cal().mails()[0].kind, "accept");
}

// A move creates the event in the target calendar and removes the original, so the id changes. A
// title changed in the same save must arrive with the copy.
TEST_F(GraphCalendar, MovingAMeetingLeavesOneCopyAndInvitesOnce) {
  std::string work = cal().add_calendar("", "Work");
  std::string id = meeting(def, "Sync");
  cal().clear_mails();
  std::string moved = svc->save_event(Context(), id, {{"calendarIds", {{work, true}}}, {"title", "Sync 2"}}, true);
  EXPECT_NE(moved, id);
  EXPECT_FALSE(cal().event(id).has_value());
  EXPECT_TRUE(cal().event_ids(def).empty());
  ASSERT_EQ(cal().event_ids(work), std::vector<std::string>{moved});
  Json copy = stored(moved);
  EXPECT_EQ(copy["subject"], "Sync 2");
  ASSERT_EQ(copy["attendees"].size(), 1u);
  // The attendees learn of the old meeting's end and of the new one, once each.
  auto mails = cal().mails();
  ASSERT_EQ(mails.size(), 2u);
  // The cancellation precedes the invitation, and no second invitation with the old title appears.
  EXPECT_EQ(mails[0].kind, "cancel");
  EXPECT_EQ(mails[1].kind, "invite");
  EXPECT_EQ(mails[1].subject, "Sync 2");
  EXPECT_EQ(mails[1].to, std::vector<std::string>{"bob@example.com"});
}

// If the original cannot be removed, the copy must go again, or the meeting would exist twice.
TEST_F(GraphCalendar, AMoveWhoseOriginalStaysFailsAndTakesTheCopyBack) {
  std::string work = cal().add_calendar("", "Work");
  std::string id = meeting(def, "Sync");
  cal().clear_mails();
  // The fault is tied to the original's id, so removing the copy, which has another id, still
  // works.
  fake->add_fault({"DELETE", "/me/events/" + id, 500, "", 1});
  try {
    svc->save_event(Context(), id, {{"calendarIds", {{work, true}}}}, true);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("could not be moved"));
  }
  EXPECT_TRUE(cal().event(id).has_value());
  EXPECT_TRUE(cal().event_ids(work).empty());
  EXPECT_TRUE(cal().mails().empty());  // nobody was invited to the copy
}

// With notify set, a meeting is cancelled and an event without attendees is simply deleted;
// deleting a missing event is no error.
TEST_F(GraphCalendar, Deleting) {
  std::string id = meeting(def, "Sync");
  cal().clear_mails();
  svc->delete_event(Context(), id, true);
  EXPECT_EQ(requests("POST", "/events/" + id + "/cancel").size(), 1u);
  // Cancelling already removes the meeting, so no separate DELETE follows.
  EXPECT_TRUE(requests("DELETE", "/events/" + id).empty());
  ASSERT_EQ(cal().mails().size(), 1u);
  EXPECT_EQ(cal().mails()[0].kind, "cancel");
  svc->delete_event(Context(), id, false);  // already gone
  Json ev = Json::parse(R"({"title": "x", "timeZone": "Europe/Berlin", "duration": "PT1H"})");
  ev["start"] = day(1) + "T08:00:00";
  std::string plain = svc->save_event(Context(), "", ev, false);
  svc->delete_event(Context(), plain, true);
  EXPECT_FALSE(cal().event(plain).has_value());
  // There is nobody to tell, so notify makes no difference here.
  EXPECT_TRUE(requests("POST", "/events/" + plain + "/cancel").empty());
}

TEST_F(GraphCalendar, Availability) {
  cal().add_person({"dave@example.com", "Dave", false, false, true});
  Json ev = Json::parse(R"({"title": "Busy", "timeZone": "Etc/UTC", "duration": "PT1H"})");
  ev["start"] = day(1) + "T08:00:00";
  svc->save_event(Context(), "", ev, false);
  // Same hour as the first event but marked as free, so only the first one may show up as busy.
  Json fr = ev;
  fr["title"] = "Free";
  fr["freeBusyStatus"] = "free";
  svc->save_event(Context(), "", fr, false);
  Instant a = at(day(0) + "T00:00:00Z");
  auto got = svc->availability(Context(), {"Alice@Example.com", "dave@example.com", "nobody@example.com"}, a,
                               at(day(3) + "T00:00:00Z"));
  ASSERT_EQ(got.size(), 3u);
  // Addresses are matched in lower case, but the record keeps the spelling of the request.
  EXPECT_EQ(got[0].email, "Alice@Example.com");
  EXPECT_TRUE(got[0].known);
  ASSERT_EQ(got[0].busy.size(), 1u);
  EXPECT_EQ(got[0].busy[0].status, "confirmed");
  EXPECT_EQ(got[0].busy[0].title, "Busy");
  EXPECT_EQ(got[0].busy[0].start, at(day(1) + "T08:00:00Z"));
  EXPECT_TRUE(got[1].known);
  // Known and without access: the person exists, but their times are closed to this account.
  EXPECT_TRUE(got[1].no_access);
  // An address nobody has is neither known nor reported as an error.
  EXPECT_FALSE(got[2].known);
  EXPECT_EQ(got[2].error, "");
  std::vector<std::string> thirty(30, "x@example.com"), more(31, "x@example.com");
  Instant end62 = Instant::from_unix(a.unix_seconds() + 62 * 86400);
  // Both limits are inclusive: thirty people and exactly 62 days pass. The equal addresses still
  // get a record each.
  EXPECT_EQ(svc->availability(Context(), thirty, a, end62).size(), 30u);
  // One person too many, one second too long, and a period whose end equals its start.
  for (auto [who, to] : {std::pair{more, end62}, std::pair{thirty, Instant::from_unix(end62.unix_seconds() + 1)},
                         std::pair{thirty, a}}) {
    try {
      svc->availability(Context(), who, a, to);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "too many people or too long a period");
    }
  }
}

TEST_F(GraphCalendar, FingerprintFollowsChanges) {
  Json ev = Json::parse(R"({"title": "x", "timeZone": "Europe/Berlin", "duration": "PT1H"})");
  ev["start"] = day(1) + "T08:00:00";
  std::string id = svc->save_event(Context(), "", ev, false);
  std::string f1 = svc->fingerprint(Context());
  // The text ends in the tracker's generation, which is still 0 after the first run.
  EXPECT_EQ(f1.back(), '0');
  // Without a change the second run gives the same text, although the delta window is computed
  // from a later time.
  EXPECT_EQ(svc->fingerprint(Context()), f1);
  svc->save_event(Context(), id, {{"title", "y"}}, false);
  std::string f2 = svc->fingerprint(Context());
  EXPECT_NE(f2, f1);
  // The changed event shows in the generation and not in the calendar properties, which stayed the
  // same.
  EXPECT_EQ(f2.back(), '1');
  svc->save_calendar(Context(), def, {{"name", "Renamed"}});
  std::string f3 = svc->fingerprint(Context());
  EXPECT_NE(f3, f2);
  // A renamed calendar is visible in the text itself, since its name is part of it.
  EXPECT_THAT(f3, HasSubstr("|Renamed|"));
  cal().expire_delta_tokens();
  std::string f4 = svc->fingerprint(Context());
  // After the delta tokens expire the counter stands at 2, and the following run repeats it, so
  // the fingerprint settles again.
  EXPECT_EQ(f4.back(), '2');
  EXPECT_EQ(svc->fingerprint(Context()), f4);
}

TEST_F(GraphCalendar, Sharing) {
  std::string work = cal().add_calendar("", "Work");
  cal().add_permission(work, R"({"id": "p-old", "emailAddress": {"name": "Old", "address": "old@example.com"},
    "isRemovable": true, "role": "read", "allowedRoles": ["none", "freeBusyRead", "limitedRead", "read", "write"]})");
  // The allowed roles stop at freeBusyRead; one of the refused wishes below asks this person's
  // entry for more.
  cal().add_permission(work, R"({"id": "p-lim", "emailAddress": {"address": "lim@example.com"},
    "isRemovable": true, "role": "freeBusyRead", "allowedRoles": ["none", "freeBusyRead"]})");
  auto list = svc->calendars(Context());
  EXPECT_EQ(list[1].share_with["old@example.com"], (std::map<std::string, bool>{{"read", true}}));
  EXPECT_EQ(list[1].share_names["old@example.com"], "Old");
  // An entry without an address is left out and not filed under an empty key.
  EXPECT_FALSE(list[1].share_with.count(""));

  // Besides the error text this checks that nothing was written: only GET requests may have been
  // logged since the call began.
  auto fails = [&](const char* share, const char* text) {
    size_t before = fake->log().size();
    try {
      svc->save_calendar(Context(), work, Json::parse(std::string(R"({"shareWith": )") + share + "}"));
      ADD_FAILURE() << share;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(text)) << share;
    }
    for (size_t i = before; i < fake->log().size(); ++i) EXPECT_EQ(fake->log()[i].method, "GET");
  };
  // "custom" is not an access level that could be given to somebody new.
  fails(R"({"new@example.com": {"custom": true}})", "no access level given for new@example.com");
  // Delegate rights are offered for the default calendar only, and this is another one.
  fails(R"({"new@example.com": {"delegateWithPrivateEventAccess": true}})", "is not available for this calendar");
  fails(R"({"lim@example.com": {"read": true}})", "lim@example.com cannot get the access level \"read\"");
  fails(R"({"not an address": {"read": true}})", "invalid address");
  // Refused by the type check in save_calendar(), before any request.
  fails(R"([])", "shareWith must be an object");

  // Name and sharing travel in one patch. The address is taken out of its display form and
  // lowercased, write wins over read, and "custom" keeps the level already there. Whoever the map
  // leaves out loses access.
  svc->save_calendar(Context(), work, Json::parse(R"({"name": "Work 2", "shareWith": {
    "Ann <ANN@Example.com>": {"read": true, "write": true}, "lim@example.com": {"custom": true},
    "ext@partner.org": {"read": true}}})"));
  std::map<std::string, Json> perms;
  for (const auto& p : cal().permissions(work)) {
    Json j = Json::parse(p);
    // Entries without an address are skipped here, as they have no key for the map.
    if (j["emailAddress"].contains("address")) perms[j["emailAddress"]["address"]] = j;
  }
  EXPECT_FALSE(perms.count("old@example.com"));
  ASSERT_TRUE(perms.count("ann@example.com"));
  EXPECT_EQ(perms["ann@example.com"]["role"], "write");
  EXPECT_EQ(perms["ann@example.com"]["isInsideOrganization"], true);
  EXPECT_EQ(perms["lim@example.com"]["role"], "freeBusyRead");
  ASSERT_TRUE(perms.count("ext@partner.org"));
  // The other domain makes this person an outsider to the organization, unlike the entry above.
  EXPECT_EQ(perms["ext@partner.org"]["isInsideOrganization"], false);
  EXPECT_EQ(svc->calendars(Context())[1].name, "Work 2");

  // Null shares with nobody: the removable entries go, and those that cannot be removed stay.
  svc->save_calendar(Context(), work, Json::parse(R"({"shareWith": null})"));
  for (const auto& p : cal().permissions(work)) EXPECT_FALSE(Json::parse(p)["isRemovable"].get<bool>()) << p;

  std::string theirs = cal().add_foreign_calendar("carol@example.com", "Carol", "Carol's", true, true);
  try {
    // Even an empty wish is refused on a calendar that belongs to somebody else.
    svc->save_calendar(Context(), theirs, Json::parse(R"({"shareWith": {}})"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "this calendar cannot be shared");
  }
}

}  // namespace
}  // namespace corvane::exchange
