/*
 * Checks reading, zone conversion, formatting and VTIMEZONE upkeep on small calendars parsed from
 * text. The reading tests run property lines through a TzContext and compare the local text, zone
 * id, all-day flag and instant, or the exact error text. Two of them share one calendar with zones
 * of its own, which each test keeps in a local variable because the context points into it. The
 * last test changes calendars in place and looks at the order of their children.
 */
#include "ical/event_dates.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "pim/recurrence.h"

namespace corvane::ical {
namespace {

// Only Standard has one observance and so stays at +01:00. Custom Central is at +01:00 in winter
// and +02:00 in summer, changing on the last Sundays of March and October, which in 2024 are the
// 31st and the 27th.
const char* kCustomZones =
    "BEGIN:VCALENDAR\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Only Standard\r\nBEGIN:STANDARD\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Custom Central\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
    "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
    "END:VCALENDAR\r\n";

Prop line(const char* text) { return parse_line(text); }

// The July case shows the rules at work: 09:00 at +02:00 is 07:00Z, where March 1 gives 08:00Z. On
// October 27 02:30 occurs twice, and 00:30Z is the first, still at +02:00. The Nowhere case has a
// TZID that nothing defines and comes out floating, and the last case shows blanks around the
// value being trimmed.
TEST(EventDates, Parse) {
  Component cal = parse_one(kCustomZones, "VCALENDAR");
  TzContext ctx(&cal);
  struct Case {
    const char* line;
    const char* local;
    const char* zone;
    bool all_day;
    const char* instant;
  } cases[] = {
      {"DTSTART;VALUE=DATE:20240301", "2024-03-01T00:00:00", "", true, "2024-03-01T00:00:00Z"},
      {"DTSTART:20240301", "2024-03-01T00:00:00", "", true, "2024-03-01T00:00:00Z"},
      {"DTSTART:20240301T090000Z", "2024-03-01T09:00:00", "Etc/UTC", false, "2024-03-01T09:00:00Z"},
      {"DTSTART;TZID=Europe/Berlin:20240301T090000", "2024-03-01T09:00:00", "Europe/Berlin", false,
       "2024-03-01T08:00:00Z"},
      {"DTSTART;TZID=W. Europe Standard Time:20240301T090000", "2024-03-01T09:00:00", "Europe/Berlin", false,
       "2024-03-01T08:00:00Z"},
      {"DTSTART;TZID=Europe/Berlin:20240331T023000", "2024-03-31T03:30:00", "Europe/Berlin", false,
       "2024-03-31T01:30:00Z"},
      {"DTSTART;TZID=Only Standard:20240301T090000", "2024-03-01T09:00:00", "/Only Standard", false,
       "2024-03-01T08:00:00Z"},
      // A zone of the object's own keeps its wall clock and takes the offset
      // its rules put in force, summer time included; a time in the gap moves
      // on, an ambiguous one is the earlier.
      {"DTSTART;TZID=Custom Central:20240301T090000", "2024-03-01T09:00:00", "/Custom Central", false,
       "2024-03-01T08:00:00Z"},
      {"DTSTART;TZID=Custom Central:20240715T090000", "2024-07-15T09:00:00", "/Custom Central", false,
       "2024-07-15T07:00:00Z"},
      {"DTSTART;TZID=Custom Central:20241215T090000", "2024-12-15T09:00:00", "/Custom Central", false,
       "2024-12-15T08:00:00Z"},
      {"DTSTART;TZID=Custom Central:20240331T023000", "2024-03-31T03:30:00", "/Custom Central", false,
       "2024-03-31T01:30:00Z"},
      {"DTSTART;TZID=Custom Central:20241027T023000", "2024-10-27T02:30:00", "/Custom Central", false,
       "2024-10-27T00:30:00Z"},
      {"DTSTART;TZID=Nowhere:20240301T090000", "2024-03-01T09:00:00", "", false, "2024-03-01T09:00:00Z"},
      {"DTSTART: 20240301T090000 ", "2024-03-01T09:00:00", "", false, "2024-03-01T09:00:00Z"},
  };
  for (const auto& c : cases) {
    DateTime dt = ctx.parse(line(c.line));
    EXPECT_EQ(dt.local, c.local) << c.line;
    EXPECT_EQ(dt.zone, c.zone) << c.line;
    EXPECT_EQ(dt.all_day, c.all_day) << c.line;
    // For dates and floating times the "Z" here only reflects the wall clock being read as UTC.
    EXPECT_EQ(dt.instant.in_utc().rfc3339(), c.instant) << c.line;
  }
}

// The wording depends on the branch taken: "2024030" has seven characters and counts as a date
// only through VALUE=DATE, while "20241301" does so by its length. The "Z" is cut off before
// parsing, yet the message quotes the whole value.
TEST(EventDates, ParseErrors) {
  // Without a calendar there are no own zones, but Europe/Berlin still resolves, so its case fails
  // on the value "x" and not on the zone.
  TzContext ctx(nullptr);
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"DTSTART:2024-03-01", "invalid date-time \"2024-03-01\""},
      {"DTSTART;VALUE=DATE:2024030", "invalid date \"2024030\""},
      {"DTSTART:20241301", "invalid date \"20241301\""},
      {"DTSTART:2024031T0900Z", "invalid date-time \"2024031T0900Z\""},
      {"DTSTART;TZID=Europe/Berlin:x", "invalid date-time \"x\""},
  };
  for (const auto& c : cases) {
    try {
      ctx.parse(line(c.line));
      // This records a failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << c.line;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

TEST(EventDates, SeenInZone) {
  Component cal = parse_one(kCustomZones, "VCALENDAR");
  TzContext ctx(&cal);
  auto in = [&](const char* l, const char* zone) { return ctx.parse(line(l)).in(ctx.zone(zone)); };
  EXPECT_EQ(in("DTSTART:20240301T080000Z", "Europe/Berlin"), "2024-03-01T09:00:00");
  // The same digits without "Z" are floating and stay at 08:00, where the UTC value above moves to
  // 09:00.
  EXPECT_EQ(in("DTSTART:20240301T080000", "Europe/Berlin"), "2024-03-01T08:00:00");
  EXPECT_EQ(in("DTSTART:20240301", "Europe/Berlin"), "2024-03-01T00:00:00");
  // An unknown zone name leaves the UTC text as it is instead of raising an error.
  EXPECT_EQ(in("DTSTART:20240301T080000Z", "Mars/Olympus"), "2024-03-01T08:00:00");
  EXPECT_EQ(in("DTSTART:20240301T080000Z", ""), "2024-03-01T08:00:00");
  // Asking for the zone by its id builds it from the VTIMEZONE; July puts it at +02:00, so 07:00Z
  // reads 09:00.
  EXPECT_EQ(in("DTSTART:20240715T070000Z", "/Custom Central"), "2024-07-15T09:00:00");
  EXPECT_EQ(ctx.tzid("/Custom Central"), "Custom Central");
  EXPECT_EQ(ctx.tzid("Europe/Berlin"), "Europe/Berlin");
  // Only zones the object defines itself have a definition to hand out; a database zone gives null
  // although it can be loaded.
  EXPECT_EQ(ctx.definition("Europe/Berlin"), nullptr);
  ASSERT_NE(ctx.definition("/Custom Central"), nullptr);
  // The lookup id carries the leading slash, but the tzId inside the definition is the bare TZID.
  EXPECT_EQ((*ctx.definition("/Custom Central"))["tzId"], "Custom Central");
}

TEST(EventDates, Formatting) {
  std::int64_t wall = pim::parse_local("2024-03-01T09:00:00", nullptr).unix_seconds();
  EXPECT_EQ(format_dt(wall, "UTC"), "20240301T090000Z");
  EXPECT_EQ(format_dt(wall, "Etc/UTC"), "20240301T090000Z");
  EXPECT_EQ(format_dt(wall, "Europe/Berlin"), "20240301T090000");
  EXPECT_EQ(format_dt(wall, ""), "20240301T090000");

  auto [v1, p1] = format_rid("2024-03-08T10:00:00", false, "Europe/Berlin");
  EXPECT_EQ(v1, "20240308T100000");
  // An assertion that ends the test, since the next lines index into the vector.
  ASSERT_EQ(p1.size(), 1u);
  EXPECT_EQ(p1[0].name, "TZID");
  EXPECT_EQ(p1[0].values[0], "Europe/Berlin");
  auto [v2, p2] = format_rid("2024-03-08T10:00:00", false, "Etc/UTC");
  EXPECT_EQ(v2, "20240308T100000Z");
  EXPECT_TRUE(p2.empty());
  // For an all-day event the key's 10:00 is dropped and the zone is ignored: VALUE=DATE is the
  // single parameter.
  auto [v3, p3] = format_rid("2024-03-08T10:00:00", true, "Europe/Berlin");
  EXPECT_EQ(v3, "20240308");
  ASSERT_EQ(p3.size(), 1u);
  EXPECT_EQ(p3[0].name, "VALUE");
  // The key is no local date-time, so the error from pim::parse_local passes through.
  EXPECT_THROW(format_rid("next week", false, ""), Error);
}

TEST(EventDates, EnsureTimezones) {
  // Berlin is defined twice and used, New York is defined but unused, and London is named only
  // inside an alarm, two levels down, without a definition.
  Component cal = parse_one(
      "BEGIN:VCALENDAR\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nX-N:first\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:1\r\nDTSTART;TZID=Europe/Berlin:20240301T090000\r\nEND:VEVENT\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nX-N:second\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:2\r\nBEGIN:VALARM\r\nX;TZID=Europe/London:1\r\nEND:VALARM\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n",
      "VCALENDAR");
  ensure_timezones(cal);
  // Four children remain: the first Berlin definition, a generated London one and the two events.
  ASSERT_EQ(cal.children.size(), 4u);
  EXPECT_EQ(cal.children[0].text("TZID"), "Europe/Berlin");
  EXPECT_EQ(cal.children[0].text("X-N"), "first");
  EXPECT_EQ(cal.children[1].text("TZID"), "Europe/London");
  // The definitions in the input have no observances, so having children shows that this one was
  // generated.
  EXPECT_FALSE(cal.children[1].children.empty());
  EXPECT_EQ(cal.children[2].text("UID"), "1");
  EXPECT_EQ(cal.children[3].text("UID"), "2");

  Component unknown = parse_one(
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART;TZID=Mars/Olympus:20240301T090000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      "VCALENDAR");
  ensure_timezones(unknown);
  // No definition can be generated for this name, so the event stays the sole child and no error
  // escapes.
  EXPECT_EQ(unknown.children.size(), 1u);
}

}  // namespace
}  // namespace corvane::ical
