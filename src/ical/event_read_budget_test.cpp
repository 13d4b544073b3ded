// Reading an event under its object's budget: every kind of value a server
// may repeat stops when the budget is spent and the object says it was cut;
// a cancelled request stops the reading; a whole reading takes every value
// whatever budget is around it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "ical/event_convert.h"
#include "pim/expansion_bounds.h"
#include "pim/recurrence.h"
#include "pim/work_budget.h"

namespace corvane::ical {
namespace {

std::string repeated(int n, const std::function<std::string(int)>& one) {
  std::string out;
  for (int i = 0; i < n; ++i) out += one(i);
  return out;
}

std::string minute_of(int i) { return fmt::format("20250301T{:02}{:02}00Z", i / 60 % 24, i % 60); }

// A daily event in the object's own zone (one observance), with extra lines.
std::string calendar_with(const std::string& event_lines, const std::string& zone_parts = {},
                          const std::string& exceptions = {}) {
  const std::string standard =
      "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n";
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VTIMEZONE\r\nTZID:Own\r\n" +
         (zone_parts.empty() ? standard : zone_parts) +
         "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:u\r\nDTSTAMP:20250101T000000Z\r\n"
         "DTSTART;TZID=Own:20250301T000000\r\nDURATION:PT1M\r\nRRULE:FREQ=DAILY\r\n" +
         event_lines + "END:VEVENT\r\n" + exceptions + "END:VCALENDAR\r\n";
}

std::size_t size_at(const Json& m, std::initializer_list<const char*> path) {
  const Json* at = &m;
  for (const char* key : path) {
    if (!at->is_object() || !at->contains(key)) return 0;
    at = &(*at)[key];
  }
  return at->size();
}

struct RepeatedValue {
  const char* kind;
  std::function<std::string(int n)> calendar;
  std::function<std::size_t(const Json&)> count;
};

const std::vector<RepeatedValue>& repeated_values() {
  static const std::vector<RepeatedValue> shapes = {
      {"RDATE values on one line",
       [](int n) {
         return calendar_with("RDATE:" + repeated(n, [](int i) { return (i ? "," : "") + minute_of(i); }) + "\r\n");
       },
       [](const Json& m) { return size_at(m, {"recurrenceOverrides"}); }},
      {"EXDATE lines",
       [](int n) { return calendar_with(repeated(n, [](int i) { return "EXDATE:" + minute_of(i) + "\r\n"; })); },
       [](const Json& m) { return size_at(m, {"recurrenceOverrides"}); }},
      {"exceptions",
       [](int n) {
         return calendar_with("", {}, repeated(n, [](int i) {
                                return "BEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID:" + minute_of(i) +
                                       "\r\nDTSTART:" + minute_of(i) + "\r\nSUMMARY:moved\r\nEND:VEVENT\r\n";
                              }));
       },
       [](const Json& m) { return size_at(m, {"recurrenceOverrides"}); }},
      {"ATTENDEE lines",
       [](int n) {
         return calendar_with(repeated(n, [](int i) { return fmt::format("ATTENDEE:mailto:a{}@example.org\r\n", i); }));
       },
       [](const Json& m) { return size_at(m, {"participants"}); }},
      {"VALARM components",
       [](int n) {
         return calendar_with(repeated(n, [](int i) {
           return fmt::format("BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT{}M\r\nEND:VALARM\r\n", i + 1);
         }));
       },
       [](const Json& m) { return size_at(m, {"alerts"}); }},
      {"CATEGORIES items",
       [](int n) {
         return calendar_with("CATEGORIES:" + repeated(n, [](int i) { return fmt::format("{}c{}", i ? "," : "", i); }) +
                              "\r\n");
       },
       [](const Json& m) { return size_at(m, {"keywords"}); }},
      {"RRULE lines",
       [](int n) {
         return calendar_with(
             repeated(n - 1, [](int i) { return fmt::format("RRULE:FREQ=DAILY;BYMINUTE={}\r\n", i % 60); }));
       },
       [](const Json& m) { return size_at(m, {"recurrenceRules"}); }},
      {"zone RDATE values",
       [](int n) {
         return calendar_with(
             "", "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nRDATE:" +
                     repeated(n, [](int i) { return fmt::format("{}{}0101T000000", i ? "," : "", 1971 + i); }) +
                     "\r\nEND:STANDARD\r\n");
       },
       [](const Json& m) {
         const Json& own = m["timeZones"]["/Own"]["standard"];
         return own.is_array() && !own.empty() ? size_at(own[0], {"recurrenceOverrides"}) : 0;
       }},
      {"zone observances",
       [](int n) {
         return calendar_with("", repeated(n, [](int i) {
                                return fmt::format(
                                    "BEGIN:STANDARD\r\nDTSTART:{}0101T000000\r\nTZOFFSETFROM:+0100\r\n"
                                    "TZOFFSETTO:+0100\r\nEND:STANDARD\r\n",
                                    1970 + i);
                              }));
       },
       [](const Json& m) { return size_at(m["timeZones"]["/Own"], {"standard"}); }},
  };
  return shapes;
}

constexpr int kValues = 300;
// Room for a handful of values in all.
constexpr std::int64_t kFewValuesSteps = 8 * pim::kStepsPerReadValue;

TEST(EventReadBudget, EachRepeatedValueStopsWhenTheObjectsBudgetIsSpentAndMarksItCut) {
  for (const auto& shape : repeated_values()) {
    SCOPED_TRACE(shape.kind);
    const Component cal = parse_one(shape.calendar(kValues), "VCALENDAR");
    // Read for itself, the object keeps every value.
    EXPECT_EQ(shape.count(event_to_js(cal)), std::size_t{kValues});

    pim::WorkBudget budget(Context(), nullptr, kFewValuesSteps);
    Json cut;
    {
      pim::BudgetScope scope(budget);
      cut = event_to_js(cal);
    }
    EXPECT_LE(shape.count(cut), 8u);
    EXPECT_TRUE(budget.cut());
    // What it did read is still there.
    EXPECT_EQ(cut["uid"], "u");
  }
}

TEST(EventReadBudget, ACancelledRequestStopsTheReading) {
  const Component cal = parse_one(repeated_values().front().calendar(2000), "VCALENDAR");
  Context cancelled;
  cancelled.cancel();
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole reading" : "object's budget");
    pim::WorkBudget budget(cancelled);
    pim::BudgetScope scope(budget);
    std::optional<pim::WholeReading> reading;
    if (whole) reading.emplace(cancelled);
    try {
      event_to_js(cal);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrCancelled)) << e.text();
    }
  }
}

// A reading for a change must never be cut by a budget around it: what it
// left out would be written back as gone.
TEST(EventReadBudget, AWholeReadingTakesEveryValueWhateverBudgetIsAround) {
  for (const auto& shape : repeated_values()) {
    SCOPED_TRACE(shape.kind);
    const Component cal = parse_one(shape.calendar(kValues), "VCALENDAR");
    pim::WorkBudget small(Context(), nullptr, kFewValuesSteps);
    pim::BudgetScope scope(small);
    const pim::WholeReading whole{Context()};
    EXPECT_EQ(shape.count(event_to_js(cal)), std::size_t{kValues});
    EXPECT_FALSE(small.cut());
  }
}

// A zone of the object's own whose daily counted rule from year 1 on, on
// each Monday the 13th, costs a zone's whole bound to work out.
std::string costly_zone(const std::string& tzid) {
  return "BEGIN:VTIMEZONE\r\nTZID:" + tzid +
         "\r\nBEGIN:STANDARD\r\nDTSTART:00010101T020000\r\nRRULE:FREQ=DAILY;COUNT=2147483647;BYDAY=MO;BYMONTHDAY=13\r\n"
         "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
}

// An event in a plain zone of its own, with `zones` more it may name in
// the lines given.
std::string zoned_calendar(int zones, const std::string& event_lines) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\n" +
         repeated(zones, [](int i) { return costly_zone("Z" + std::to_string(i)); }) +
         "BEGIN:VTIMEZONE\r\nTZID:Own\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0100\r\n"
         "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:u\r\n"
         "DTSTAMP:20250101T000000Z\r\nSUMMARY:Zoned\r\nDTSTART;TZID=Own:20250301T100000\r\nDURATION:PT1H\r\n" +
         event_lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A whole reading's bound that a second costly zone passes.
constexpr std::int64_t kTwoZonesPassSteps = pim::kMaxZoneSteps + pim::kMaxZoneSteps / 2;

// Zones an event defines and never names cost nothing: an object of many
// costly ones opens whole.
TEST(EventReadBudget, AWholeReadingWorksOutOnlyTheZonesTheEventUses) {
  const Component cal = parse_one(zoned_calendar(20, ""), "VCALENDAR");
  Json m;
  pim::WholeReading(Context(), kTwoZonesPassSteps).run([&] { m = event_to_js(cal); });
  EXPECT_EQ(m["title"], "Zoned");
  EXPECT_EQ(m["start"], "2025-03-01T10:00:00");
  EXPECT_EQ(m["timeZone"], "/Own");
}

// The zones an event does name are worked out within the whole reading's
// own bound: past it the event is too large to open, in plain words.
TEST(EventReadBudget, AWholeReadingPastItsBoundSaysTheEventIsTooLargeToOpen) {
  const Component cal = parse_one(
      zoned_calendar(3,
                     repeated(3, [](int i) { return fmt::format("RDATE;TZID=Z{}:202503{:02}T100000\r\n", i, 2 + i); })),
      "VCALENDAR");
  try {
    pim::WholeReading(Context(), kTwoZonesPassSteps).run([&] { event_to_js(cal); });
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, pim::ErrTooLargeToOpen)) << e.text();
    EXPECT_EQ(e.code(), ErrorCode::too_large);
    EXPECT_EQ(e.text(), "the event is too large to open");
  }
}

// Busy calendars as real servers keep them, met by the year view: every
// event in a zone of its own definition (two observances of yearly rules,
// as most clients write them), with attendees, an alarm and categories,
// and weekly series with some exceptions. One answer reads and places it
// all, none of it cut.
TEST(EventReadBudget, ABusyRealYearIsReadAndPlacedWholeInOneAnswer) {
  const std::string zone =
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:19810329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
      "BEGIN:STANDARD\r\nDTSTART:19961027T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  const auto event = [&](int i, const std::string& rule) {
    const int day = i % 365;
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\n" + zone + "BEGIN:VEVENT\r\nUID:e" +
           std::to_string(i) + "\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:Besprechung " + std::to_string(i) +
           fmt::format("\r\nDTSTART;TZID=Europe/Berlin:2025{:02}{:02}T{:02}0000\r\n", 1 + day / 31 % 12, 1 + day % 28,
                       8 + i % 10) +
           "DURATION:PT1H\r\n" + rule +
           repeated(8,
                    [&](int k) {
                      return fmt::format("ATTENDEE;CN=P{};PARTSTAT=ACCEPTED:mailto:p{}@example.org\r\n", k, k);
                    }) +
           "CATEGORIES:Arbeit,Projekt\r\n"
           "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:x\r\nEND:VALARM\r\n"
           "END:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  std::vector<std::string> calendars;
  for (int i = 0; i < 5800; ++i) calendars.push_back(event(i, ""));
  for (int i = 0; i < 200; ++i) {
    calendars.push_back(event(i, "RRULE:FREQ=WEEKLY\r\n" + repeated(10, [](int k) {
                                   return fmt::format("EXDATE;TZID=Europe/Berlin:2025{:02}01T100000\r\n", 1 + k);
                                 })));
  }
  pim::AnswerWork work;
  const Instant from = *Instant::parse_rfc3339("2025-01-01T00:00:00Z");
  const Instant to = *Instant::parse_rfc3339("2026-02-01T00:00:00Z");
  std::size_t cut = 0;
  for (const auto& text : calendars) {
    pim::WorkBudget budget(Context(), &work);
    pim::Event ev;
    {
      pim::BudgetScope scope(budget);
      ev = json::from_json<pim::Event>(event_to_js(parse_one(text, "VCALENDAR")));
    }
    pim::expand_event(budget, ev, from, to, nullptr);
    cut += budget.cut() ? 1 : 0;
  }
  EXPECT_EQ(cut, 0u);
  EXPECT_FALSE(work.spent());
}

}  // namespace
}  // namespace corvane::ical
