/*
 * Checks the conversion between Graph events and event objects in both directions, then how
 * occurrences and composed event ids are built. Reading cases parse Graph JSON, run it through
 * event_to_js or rule_from_graph and compare the resulting members. Writing cases go through
 * event_fields, with a null previous event for a new one and an old event for a change. Small
 * helpers build a fixed base event and splice extra JSON text into it, so a case spells out just
 * what differs. Refusals arrive as thrown Error values, told apart by identity or by the start of
 * their text. The tests share no state and can run in any order.
 */
#include "backends/exchange/calendar_convert.h"
#include "backends/exchange/calendar_service.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.h"
#include "pim/rule_ranges.h"
#include "pim/stores.h"
#include "pim/zone.h"

namespace corvane::exchange {
namespace {

// The extra text goes in just before the closing brace, so it must be empty or start with a comma.
// The base event runs from 07:00 to 08:30 UTC on 1 May, which is 09:00 to 10:30 in Berlin summer
// time.
Json graph_event(const std::string& extra) {
  return Json::parse(R"({"id": "e1", "subject": "Plan", "originalStartTimeZone": "W. Europe Standard Time",
    "start": {"dateTime": "2024-05-01T07:00:00.0000000", "timeZone": "UTC"},
    "end": {"dateTime": "2024-05-01T08:30:00.0000000", "timeZone": "UTC"})" +
                     extra + "}");
}

TEST(GraphEventReading, TimedEventInItsZone) {
  Json js = event_to_js(graph_event(R"(, "showAs": "tentative", "sensitivity": "personal",
    "isReminderOn": true, "reminderMinutesBeforeStart": 0, "categories": ["Red"],
    "location": {"displayName": "Room 1"}, "body": {"contentType": "text", "content": "  "})"));
  // The clock time comes from originalStartTimeZone, not from the UTC written beside dateTime:
  // 07:00 plus two hours of summer time gives 09:00, under the IANA name of the Windows zone.
  EXPECT_EQ(js["start"], "2024-05-01T09:00:00");
  EXPECT_EQ(js["timeZone"], "Europe/Berlin");
  EXPECT_EQ(js["duration"], "PT1H30M");
  // One Graph value feeds two members: a tentative event gets the tentative status, and its time
  // still counts as busy.
  EXPECT_EQ(js["status"], "tentative");
  EXPECT_EQ(js["freeBusyStatus"], "busy");
  EXPECT_EQ(js["privacy"], "private");
  // Zero minutes is a real reminder at the start, so it must not be taken for "no reminder".
  EXPECT_EQ(js["alerts"]["a1"]["trigger"]["offset"], "PT0S");
  EXPECT_EQ(js["keywords"], Json::parse(R"({"Red": true})"));
  EXPECT_EQ(js["locations"]["l1"]["name"], "Room 1");
  // A body of blanks counts as no description, and an event without attendees or organizer gets no
  // participants member at all, rather than an empty one.
  EXPECT_FALSE(js.contains("description"));
  EXPECT_FALSE(js.contains("participants"));
}

TEST(GraphEventReading, AllDayEvents) {
  // 22:00 UTC on 30 April is midnight of 1 May in Berlin. Taking the date from the UTC text would
  // put the event a day early.
  Json g = Json::parse(R"({"isAllDay": true, "originalStartTimeZone": "W. Europe Standard Time",
    "start": {"dateTime": "2024-04-30T22:00:00", "timeZone": "UTC"},
    "end": {"dateTime": "2024-05-01T22:00:00", "timeZone": "UTC"}})");
  Json js = event_to_js(g);
  EXPECT_EQ(js["start"], "2024-05-01T00:00:00");
  // An all-day event is a plain date, so it carries a null zone even though the Graph event names
  // one.
  EXPECT_TRUE(js["timeZone"].is_null());
  EXPECT_EQ(js["duration"], "P1D");
  // With the end equal to the start, an all-day event is still stretched to one day.
  g["end"] = g["start"];
  EXPECT_EQ(event_to_js(g)["duration"], "P1D");
  Json same = graph_event("");
  // The one-day minimum is for all-day events: a timed event with equal ends keeps its zero
  // length.
  same["end"] = same["start"];
  EXPECT_EQ(event_to_js(same)["duration"], "PT0S");
}

TEST(GraphEventReading, Participants) {
  // The first attendee is the organizer again in other letter case, the second has an empty
  // address, and the third is a room with a usable address.
  Json g = graph_event(R"(, "organizer": {"emailAddress": {"name": "Olga", "address": "olga@example.com"}},
    "attendees": [
      {"type": "required", "status": {"response": "accepted"}, "emailAddress": {"address": "OLGA@example.com"}},
      {"type": "optional", "status": {"response": "weird"}, "emailAddress": {"address": ""}},
      {"type": "resource", "status": {"response": "tentativelyAccepted"}, "emailAddress": {"name": "Room", "address": "room@example.com"}}
    ])");
  Json js = event_to_js(g);
  EXPECT_EQ(js["organizerCalendarAddress"], "mailto:olga@example.com");
  ASSERT_TRUE(js["participants"].contains("o"));
  // Attendee ids are "a" plus the place in Graph's list, counted from 1. The repeated organizer
  // and the empty address are dropped but still use up their numbers, so the room is a3 and not
  // a1.
  EXPECT_FALSE(js["participants"].contains("a1"));
  EXPECT_FALSE(js["participants"].contains("a2"));
  EXPECT_EQ(js["participants"]["a3"]["kind"], "resource");
  EXPECT_EQ(js["participants"]["a3"]["participationStatus"], "tentative");
  // With no organizer there is neither an "o" participant nor an organizer address, and an
  // attendee without a status reads as not having answered.
  Json alone = graph_event(R"(, "attendees": [{"type": "required", "emailAddress": {"address": "b@example.com"}}])");
  Json js2 = event_to_js(alone);
  EXPECT_FALSE(js2["participants"].contains("o"));
  EXPECT_FALSE(js2.contains("organizerCalendarAddress"));
  EXPECT_EQ(js2["participants"]["a1"]["participationStatus"], "needs-action");
}

// Keyed collections keep the order and ids of the lists they come from; a
// category given twice keeps its first place.
TEST(GraphEventReading, KeyedCollectionsKeepOrderAndIds) {
  // The list holds a repeated category and a number. The second "zeta" adds nothing and the 7 is
  // skipped, as it is no string. The organizer stands second among the attendees, to leave a gap
  // in the ids.
  Json js = event_to_js(graph_event(R"(, "categories": ["zeta", "alpha", "zeta", 7, "mid"],
    "organizer": {"emailAddress": {"address": "olga@example.com"}},
    "attendees": [{"emailAddress": {"address": "z@example.com"}}, {"emailAddress": {"address": "olga@example.com"}},
      {"emailAddress": {"address": "b@example.com"}}])"));
  // Joins the keys in iteration order, each followed by a space, hence the trailing space in the
  // expected strings. Sorted keys would give "alpha mid zeta" and fail.
  auto keys = [](const Json& object) {
    std::string out;
    for (auto it = object.begin(); it != object.end(); ++it) out += it.key() + " ";
    return out;
  };
  EXPECT_EQ(keys(js["keywords"]), "zeta alpha mid ");
  EXPECT_EQ(keys(js["participants"]), "o a1 a3 ");
  EXPECT_EQ(js["participants"]["a3"]["calendarAddress"], "mailto:b@example.com");
}

// A single day with an index becomes nthOfPeriod, so the last Friday is -1. Several days with an
// index become plain days plus bySetPosition, since an nth on each day would give one date per
// weekday. An end date covers its whole day, hence the until at 23:59:59. A daily pattern drops
// its weekdays, and an interval of 0 reads as 1.
TEST(GraphEventReading, RecurrencePatterns) {
  struct Case {
    const char* graph;
    const char* rule;
  } cases[] = {
      {R"({"pattern": {"type": "relativeMonthly", "interval": 1, "daysOfWeek": ["Friday"], "index": "last"},
           "range": {"type": "noEnd", "startDate": "2024-01-01"}})",
       R"({"frequency": "monthly", "interval": 1, "byDay": [{"day": "fr", "nthOfPeriod": -1}]})"},
      // Several days with an index: the first day of the month that is one of them.
      {R"({"pattern": {"type": "relativeMonthly", "interval": 2, "daysOfWeek": ["monday", "tuesday"], "index": "first"},
           "range": {"type": "numbered", "startDate": "2024-01-01", "numberOfOccurrences": 4}})",
       R"({"frequency": "monthly", "interval": 2, "count": 4, "byDay": [{"day": "mo"}, {"day": "tu"}], "bySetPosition": [1]})"},
      {R"({"pattern": {"type": "relativeYearly", "interval": 1, "month": 3, "daysOfWeek": ["saturday", "sunday"], "index": "last"},
           "range": {"type": "endDate", "startDate": "2024-01-01", "endDate": "2026-12-31"}})",
       R"({"frequency": "yearly", "interval": 1, "until": "2026-12-31T23:59:59", "byDay": [{"day": "sa"}, {"day": "su"}], "byMonth": ["3"], "bySetPosition": [-1]})"},
      {R"({"pattern": {"type": "weekly", "interval": 2, "daysOfWeek": ["Monday"], "firstDayOfWeek": "sunday"},
           "range": {"type": "noEnd", "startDate": "2024-01-01"}})",
       R"({"frequency": "weekly", "interval": 2, "byDay": [{"day": "mo"}], "firstDayOfWeek": "su"})"},
      {R"({"pattern": {"type": "absoluteYearly", "interval": 1, "month": 2, "dayOfMonth": 29},
           "range": {"type": "noEnd", "startDate": "2024-01-01"}})",
       R"({"frequency": "yearly", "interval": 1, "byMonthDay": [29], "byMonth": ["2"]})"},
      {R"({"pattern": {"type": "daily", "interval": 0, "daysOfWeek": ["monday"]}, "range": {"type": "noEnd"}})",
       R"({"frequency": "daily", "interval": 1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_json(rule_from_graph(Json::parse(c.graph))), Json::parse(c.rule)) << c.graph;
  }
  // An unknown pattern type must throw and name the type, rather than fall back to some other
  // frequency. The missing range does not hide that message.
  try {
    rule_from_graph(Json::parse(R"({"pattern": {"type": "hourly"}})"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unknown recurrence pattern \"hourly\"");
  }
}

// A number of the pattern that is not an int wraps into no other rule: the
// rule is invalid, as one with a value out of its range; a count past the
// int has no end.
TEST(GraphEventReading, NumbersPastTheIntMakeTheRuleInvalid) {
  // The values are chosen so that cutting them to 32 bits would give a believable rule: 4294967297
  // and -4294967295 would both become 1, and 4294967301 would become 5. The last case holds the
  // largest int, which is still valid both as interval and as count.
  struct Case {
    const char* pattern;
    const char* range;
    const char* rule;  // null: invalid
  } cases[] = {
      {R"("type": "daily", "interval": 2147483648)", R"("type": "noEnd")", nullptr},
      {R"("type": "daily", "interval": 4294967297)", R"("type": "noEnd")", nullptr},
      {R"("type": "daily", "interval": 18446744073709551615)", R"("type": "noEnd")", nullptr},
      {R"("type": "daily", "interval": -4294967295)", R"("type": "noEnd")", nullptr},
      {R"("type": "absoluteMonthly", "interval": 1, "dayOfMonth": 4294967297)", R"("type": "noEnd")", nullptr},
      {R"("type": "absoluteYearly", "interval": 1, "month": 2, "dayOfMonth": 4294967297)", R"("type": "noEnd")",
       nullptr},
      {R"("type": "daily", "interval": 1)", R"("type": "numbered", "numberOfOccurrences": -4294967291)", nullptr},
      {R"("type": "daily", "interval": 1)", R"("type": "numbered", "numberOfOccurrences": 4294967301)",
       R"({"frequency": "daily", "interval": 1})"},
      {R"("type": "daily", "interval": 2147483647)", R"("type": "numbered", "numberOfOccurrences": 2147483647)",
       R"({"frequency": "daily", "interval": 2147483647, "count": 2147483647})"},
  };
  for (const auto& c : cases) {
    // Doubled braces are literal in a fmt string, so each case lists just the members and the
    // braces around them are added here.
    const Json recurrence = Json::parse(fmt::format(R"({{"pattern": {{{}}}, "range": {{{}}}}})", c.pattern, c.range));
    try {
      const Json rule = json::to_json(rule_from_graph(recurrence));
      // The assertion leaves the test when a rule that should be invalid was read, because the
      // next line parses c.rule and needs it to be non-null.
      ASSERT_NE(c.rule, nullptr) << c.pattern << " " << c.range << " read as " << rule.dump();
      EXPECT_EQ(rule, Json::parse(c.rule)) << c.pattern << " " << c.range;
    } catch (const Error& e) {
      // Getting here with an expected rule means that a valid one was refused.
      EXPECT_EQ(c.rule, nullptr) << c.pattern << " " << c.range << ": " << e.text();
      EXPECT_TRUE(is(e, pim::ErrRuleOutOfRange)) << e.text();
    }
  }
}

// The base event starts on 3 May 2024, a Friday, at 09:00. Rules that name no weekday and the
// until cases depend on that day and hour. The extra text must be empty or start with a comma.
Json event_object(const std::string& extra) {
  return Json::parse(
      R"({"title": "T", "start": "2024-05-03T09:00:00", "timeZone": "Europe/Vienna", "duration": "PT1H")" + extra +
      "}");
}

// Runs one rule through the whole of event_fields as a new event, so the start and zone of the
// base event shape the result. An unsupported rule leaves this helper as an exception.
Json recurrence_of(const std::string& rule) {
  return event_fields(event_object(R"(, "recurrenceRules": [)" + rule + "]"), nullptr, "me@example.com")["recurrence"];
}

// A daily rule limited to weekdays is written as a weekly pattern, which gives the same days while
// the interval is 1. A weekly rule without days takes Friday from the start. Graph's end date has
// no time of day, so it must be the date of the last real occurrence: an until of 08:00 on 10 May
// excludes that day's 09:00 occurrence and gives 9 May, while 09:00 includes it.
TEST(GraphEventWriting, RulesGraphCanHold) {
  struct Case {
    const char* rule;
    const char* pattern;
    const char* range;
  } cases[] = {
      {R"({"frequency": "monthly", "byDay": [{"day": "fr", "nthOfPeriod": -1}]})",
       R"({"index": "last", "interval": 1, "type": "relativeMonthly", "daysOfWeek": ["friday"]})",
       R"({"type": "noEnd", "startDate": "2024-05-03", "recurrenceTimeZone": "W. Europe Standard Time"})"},
      {R"({"frequency": "daily", "byDay": [{"day": "mo"}, {"day": "we"}]})",
       R"({"interval": 1, "type": "weekly", "daysOfWeek": ["monday", "wednesday"]})", nullptr},
      {R"({"frequency": "weekly", "interval": 3, "count": 5})",
       R"({"interval": 3, "type": "weekly", "daysOfWeek": ["friday"], "firstDayOfWeek": "monday"})",
       R"({"type": "numbered", "startDate": "2024-05-03", "recurrenceTimeZone": "W. Europe Standard Time", "numberOfOccurrences": 5})"},
      {R"({"frequency": "monthly", "byDay": [{"day": "mo"}, {"day": "tu"}, {"day": "we"}, {"day": "th"}, {"day": "fr"}], "bySetPosition": [-1]})",
       R"({"index": "last", "interval": 1, "type": "relativeMonthly", "daysOfWeek": ["monday", "tuesday", "wednesday", "thursday", "friday"]})",
       nullptr},
      {R"({"frequency": "yearly", "byMonth": ["11"], "byMonthDay": [4]})",
       R"({"interval": 1, "month": 11, "type": "absoluteYearly", "dayOfMonth": 4})", nullptr},
      // The last day's occurrence at 09:00 falls after an end at 08:00.
      {R"({"frequency": "daily", "until": "2024-05-10T08:00:00"})", R"({"interval": 1, "type": "daily"})",
       R"({"type": "endDate", "startDate": "2024-05-03", "recurrenceTimeZone": "W. Europe Standard Time", "endDate": "2024-05-09"})"},
      {R"({"frequency": "daily", "until": "2024-05-10T09:00:00"})", R"({"interval": 1, "type": "daily"})",
       R"({"type": "endDate", "startDate": "2024-05-03", "recurrenceTimeZone": "W. Europe Standard Time", "endDate": "2024-05-10"})"},
  };
  for (const auto& c : cases) {
    Json rec = recurrence_of(c.rule);
    EXPECT_EQ(rec["pattern"], Json::parse(c.pattern)) << c.rule;
    // A null range means that the case is about the pattern alone.
    if (c.range) {
      EXPECT_EQ(rec["range"], Json::parse(c.range)) << c.rule;
    }
  }
}

// A rule Graph cannot express exactly must be refused, since a near match would put events on
// wrong dates. A fifth Monday, for instance, is not the last one: in a month with four Mondays it
// does not occur, while "last" would give the fourth.
TEST(GraphEventWriting, RulesGraphCannotHoldAreRefused) {
  for (const char* rule : {
           R"({"frequency": "monthly", "byMonthDay": [-1]})",
           R"({"frequency": "monthly", "byDay": [{"day": "mo", "nthOfPeriod": 1}, {"day": "fr", "nthOfPeriod": 2}]})",
           R"({"frequency": "monthly", "byDay": [{"day": "mo"}], "bySetPosition": [1, 3]})",
           R"({"frequency": "monthly", "byDay": [{"day": "mo", "nthOfPeriod": 5}]})",
           R"({"frequency": "hourly"})",
           // the first Monday and the first Tuesday: two a month, Graph would give one
           R"({"frequency": "monthly", "byDay": [{"day": "mo", "nthOfPeriod": 1}, {"day": "tu", "nthOfPeriod": 1}]})",
           // every other day that is a Monday or Wednesday is not every other week
           R"({"frequency": "daily", "interval": 2, "byDay": [{"day": "mo"}, {"day": "we"}]})",
           R"({"frequency": "monthly", "byDay": [{"day": "mo"}]})",
           R"({"frequency": "weekly", "byMonth": ["1"]})",
           R"({"frequency": "yearly", "byWeekNo": [20], "byDay": [{"day": "mo"}]})",
           R"({"frequency": "daily", "byHour": [8, 20]})",
           R"({"frequency": "monthly", "byDay": [{"day": "mo", "nthOfPeriod": 2}], "bySetPosition": [2]})",
           R"({"frequency": "yearly", "rscale": "hebrew"})",
           R"({"frequency": "monthly", "skip": "forward"})",
       }) {
    try {
      recurrence_of(rule);
      ADD_FAILURE() << "accepted " << rule;
    } catch (const Error& e) {
      // Compared by identity, so the wording of the message can change without breaking the test.
      EXPECT_TRUE(is(e, ErrRepetitionUnsupported)) << rule << ": " << e.what();
    }
  }
  try {
    // A Graph event holds a single recurrence, so writing one of two rules would silently lose the
    // occurrences of the other.
    event_fields(event_object(R"(, "recurrenceRules": [{"frequency": "daily"}, {"frequency": "weekly"}])"), nullptr,
                 "");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrRepetitionUnsupported));
  }
}

TEST(GraphEventWriting, Alerts) {
  auto fields = [](const char* alerts) {
    return event_fields(event_object(std::string(R"(, "alerts": )") + alerts), nullptr, "");
  };
  // Graph has room for one reminder, so the earliest offset wins: of 15 and 60 minutes before the
  // start, 60 is written. The absolute trigger does not affect the result.
  Json f = fields(R"({"a": {"trigger": {"@type": "OffsetTrigger", "offset": "-PT15M"}},
                      "b": {"trigger": {"@type": "OffsetTrigger", "offset": "-PT1H", "relativeTo": "start"}},
                      "c": {"trigger": {"@type": "AbsoluteTrigger", "when": "2024-05-01T00:00:00Z"}}})");
  EXPECT_EQ(f["isReminderOn"], true);
  EXPECT_EQ(f["reminderMinutesBeforeStart"], 60);
  EXPECT_EQ(fields(R"({"a": {"trigger": {"@type": "OffsetTrigger", "offset": "PT0S"}}})")["reminderMinutesBeforeStart"],
            0);
  // An empty set of alerts is written as an explicit false, not left out.
  EXPECT_EQ(fields("{}")["isReminderOn"], false);
  // An alert after the start is not quietly moved before it.
  try {
    fields(R"({"a": {"trigger": {"@type": "OffsetTrigger", "offset": "PT15M"}}})");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, pim::ErrInvalidInput));
    EXPECT_NE(std::string(e.what()).find("after the start"), std::string::npos);
  }
}

TEST(GraphEventWriting, NewAndChangedEvents) {
  // Without a previous event, empty members are written too: a null recurrence, empty lists and a
  // reminder that is off. The online meeting is the exception and stays out unless the event asks
  // for one.
  Json f = event_fields(event_object(""), nullptr, "me@example.com");
  EXPECT_EQ(f["subject"], "T");
  EXPECT_EQ(f["start"], Json::parse(R"({"dateTime": "2024-05-03T09:00:00", "timeZone": "W. Europe Standard Time"})"));
  EXPECT_EQ(f["end"], Json::parse(R"({"dateTime": "2024-05-03T10:00:00", "timeZone": "W. Europe Standard Time"})"));
  EXPECT_TRUE(f["recurrence"].is_null());
  EXPECT_EQ(f["isReminderOn"], false);
  EXPECT_EQ(f["categories"], Json::array());
  EXPECT_EQ(f["attendees"], Json::array());
  EXPECT_EQ(f["showAs"], "busy");
  EXPECT_EQ(f["sensitivity"], "normal");
  EXPECT_FALSE(f.contains("isOnlineMeeting"));

  Json old = event_object("");
  Json now = event_object("");
  now["title"] = "U";
  // With a previous event, just the differing fields are sent, so an update leaves everything else
  // on the server alone. Equal events give an empty object.
  EXPECT_EQ(event_fields(now, &old, ""), Json::parse(R"({"subject": "U"})"));
  EXPECT_EQ(event_fields(old, &old, ""), Json::object());

  // No duration is given, so the event lasts one day. Graph's end is exclusive, hence midnight of
  // 2 May, and both ends are written in UTC.
  Json day = Json::parse(R"({"title": "D", "start": "2024-05-01", "showWithoutTime": true})");
  Json d = event_fields(day, nullptr, "");
  EXPECT_EQ(d["start"], Json::parse(R"({"dateTime": "2024-05-01T00:00:00", "timeZone": "UTC"})"));
  EXPECT_EQ(d["end"], Json::parse(R"({"dateTime": "2024-05-02T00:00:00", "timeZone": "UTC"})"));
  EXPECT_EQ(d["isAllDay"], true);

  // Not every zone goes out under a Windows name: this one keeps its IANA name.
  Json salta = event_object("");
  salta["timeZone"] = "America/Argentina/Salta";
  EXPECT_EQ(event_fields(salta, nullptr, "")["start"]["timeZone"], "America/Argentina/Salta");
}

TEST(GraphEventWriting, Attendees) {
  // "z" is the user's own address in other letter case and is left out, as are the owner "o" and
  // "c", which has no address. The other two show further places for an address: sendTo.imip,
  // whose mailto prefix may be in capitals, and email, whose blanks are trimmed. The result
  // follows the ids, so "a" comes before "b".
  Json ev = event_object(R"(, "participants": {
      "z": {"calendarAddress": "mailto:Me@Example.com", "roles": {"attendee": true}},
      "o": {"calendarAddress": "mailto:boss@example.com", "roles": {"owner": true}},
      "b": {"name": "Bea", "sendTo": {"imip": "MAILTO:bea@example.com"}, "roles": {"optional": true}},
      "a": {"email": " room@example.com ", "kind": "location"},
      "c": {"name": "nobody"}})");
  Json f = event_fields(ev, nullptr, "me@example.com");
  EXPECT_EQ(f["attendees"], Json::parse(R"([
      {"type": "resource", "status": {"response": ""}, "emailAddress": {"name": "", "address": "room@example.com"}},
      {"type": "optional", "status": {"response": ""}, "emailAddress": {"name": "Bea", "address": "bea@example.com"}}])"));
}

TEST(GraphEventWriting, BadInput) {
  struct Case {
    const char* event;
    const char* text;
  } cases[] = {
      {R"({"title": "x"})", "event start is missing"},
      {R"({"start": "2024-05-01T09:00:00", "timeZone": "Mars/Base"})", "unknown time zone \"Mars/Base\""},
      {R"({"start": "soon"})", "invalid start: "},
      {R"({"start": "2024-05-01T09:00:00", "duration": "1 hour"})", "invalid duration: "},
      {R"({"start": "2024-05-01T09:00:00", "locations": []})", "invalid event: "},
      {R"({"start": "2024-05-01T09:00:00", "corvane.app:onlineMeeting": {"provider": "zoom"}})",
       "unsupported online meeting provider \"zoom\""},
  };
  for (const auto& c : cases) {
    try {
      event_fields(Json::parse(c.event), nullptr, "");
      ADD_FAILURE() << c.event;
    } catch (const Error& e) {
      // rfind from position 0 tests that the message starts with the expected text; some messages
      // go on with details that are not compared here.
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace corvane::exchange

namespace corvane::exchange {
namespace {

TEST(GraphOccurrences, FromCalendarViewEvents) {
  // This occurrence was moved from 17:00 to 19:00 UTC, so its recurrence id must come from
  // originalStart. On that day Pacific time is already seven hours behind UTC, which gives 10:00;
  // the winter offset would give 09:00.
  Json g = Json::parse(R"({"id": "i1", "subject": "S", "showAs": "tentative", "isCancelled": true,
    "sensitivity": "confidential", "type": "exception", "seriesMasterId": "m1",
    "originalStartTimeZone": "Pacific Standard Time", "originalStart": "2024-03-10T17:00:00Z",
    "start": {"dateTime": "2024-03-10T19:00:00.0000000", "timeZone": "UTC"},
    "end": {"dateTime": "2024-03-10T20:00:00.0000000", "timeZone": "UTC"}})");
  pim::Occurrence o = occurrence_of(g, "c1", nullptr);
  // Being cancelled outranks the tentative mark in showAs, while the time still reads as busy.
  EXPECT_EQ(o.status, "cancelled");
  EXPECT_EQ(o.free_busy, "busy");
  EXPECT_TRUE(o.is_private);
  // An occurrence points to its series master, not to its own id "i1".
  EXPECT_EQ(o.event_id, "m1");
  EXPECT_TRUE(o.recurring);
  EXPECT_EQ(o.recurrence_id, "2024-03-10T10:00:00");  // in the series' zone, after the clock change

  Json day = Json::parse(R"({"id": "d1", "isAllDay": true, "originalStartTimeZone": "UTC",
    "start": {"dateTime": "2024-05-01T00:00:00", "timeZone": "UTC"},
    "end": {"dateTime": "2024-05-04T00:00:00", "timeZone": "UTC"}})");
  // An all-day event keeps its dates in the zone passed in: midnight in Tokyo, which is 15:00 UTC
  // of the day before, and not the instant written in the Graph event. The exclusive end on 4 May
  // makes it three days.
  pim::Zone tokyo = pim::load_location("Asia/Tokyo", nullptr);
  pim::Occurrence d = occurrence_of(day, "c1", tokyo);
  EXPECT_EQ(d.start, *Instant::parse_rfc3339("2024-05-01T00:00:00+09:00"));
  EXPECT_EQ(d.end, *Instant::parse_rfc3339("2024-05-04T00:00:00+09:00"));
  EXPECT_FALSE(d.recurring);
}

// The id splits at the first "!", so "c!e!f" is calendar "c" and event "e!f". If either side would
// be empty, the whole text is the event id and the calendar stays empty.
TEST(GraphEventRefs, ComposedIds) {
  struct Case {
    const char* id;
    const char* calendar;
    const char* event;
  } cases[] = {{"c!e", "c", "e"}, {"e", "", "e"}, {"!e", "", "!e"}, {"c!", "", "c!"}, {"c!e!f", "c", "e!f"}};
  for (const auto& c : cases) {
    EventRef r = parse_event_ref(c.id);
    EXPECT_EQ(r.calendar, c.calendar) << c.id;
    EXPECT_EQ(r.event, c.event) << c.id;
    // Turning the parsed reference back into text must give the same id in every case, including
    // those that did not split.
    EXPECT_EQ(r.text(), c.id) << c.id;
  }
}

}  // namespace
}  // namespace corvane::exchange
