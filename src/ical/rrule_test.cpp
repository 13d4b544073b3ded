#include "ical/rrule.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "ical/content_line.h"
#include "ical/duration.h"
#include "ical/event_convert.h"
#include "ical/json_equal.h"
#include "pim/event.h"
#include "pim/recurrence.h"
#include "pim/rule_ranges.h"

namespace corvane::ical {
namespace {

std::string rule_json(std::string_view value, std::string_view zone, bool all_day = false) {
  return json::encode(parse_rrule(value, zone, all_day));
}

TEST(RRule, Parse) {
  struct Case {
    const char* value;
    const char* zone;
    bool all_day;
    const char* want;
  } cases[] = {
      {"FREQ=WEEKLY;BYDAY=MO,WE;UNTIL=20240131T230000Z", "Europe/Berlin", false,
       R"({"frequency":"weekly","until":"2024-02-01T00:00:00","byDay":[{"day":"mo"},{"day":"we"}]})"},
      {"freq=monthly;byday=-1FR", "", false, R"({"frequency":"monthly","byDay":[{"day":"fr","nthOfPeriod":-1}]})"},
      {"FREQ=MONTHLY;BYMONTHDAY=1, 15", "", false, R"({"frequency":"monthly","byMonthDay":[1]})"},
      {"FREQ=YEARLY;BYMONTH=3,10", "", false, R"({"frequency":"yearly","byMonth":["3","10"]})"},
      {"FREQ=DAILY;UNTIL=20240105", "Europe/Berlin", false, R"({"frequency":"daily","until":"2024-01-05T23:59:59"})"},
      {"FREQ=DAILY;UNTIL=20240105", "", true, R"({"frequency":"daily","until":"2024-01-05T00:00:00"})"},
      {"FREQ=DAILY;UNTIL=20240105T100000", "", false, R"({"frequency":"daily","until":"2024-01-05T10:00:00"})"},
      // Without a zone a UTC until keeps its "Z": it stays a UTC time.
      {"FREQ=DAILY;UNTIL=20240105T100000Z", "", false, R"({"frequency":"daily","until":"2024-01-05T10:00:00Z"})"},
      {"FREQ=WEEKLY;INTERVAL=2;COUNT=x;WKST=SU;X-NAME=1;NOEQUALS", "", false,
       R"({"frequency":"weekly","interval":2,"firstDayOfWeek":"su"})"},
      {"FREQ=YEARLY;BYYEARDAY=1,-1;BYWEEKNO=20;BYHOUR=9,17;BYMINUTE=0,30;BYSECOND=15;BYSETPOS=1;BYSETPOS=-1", "", false,
       R"({"frequency":"yearly","bySetPosition":[1,-1],"byYearDay":[1,-1],"byWeekNo":[20],"byHour":[9,17],)"
       R"("byMinute":[0,30],"bySecond":[15]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_json(c.value, c.zone, c.all_day), c.want) << c.value;
}

TEST(RRule, ParseErrors) {
  struct Case {
    const char* value;
    const char* error;
  } cases[] = {
      {"FREQ=FORTNIGHTLY", "unsupported RRULE frequency \"fortnightly\""},
      {"INTERVAL=2", "unsupported RRULE frequency \"\""},
  };
  for (const auto& c : cases) {
    try {
      parse_rrule(c.value, "", false);
      ADD_FAILURE() << c.value;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.error);
    }
  }
  EXPECT_THROW(parse_rrule("FREQ=DAILY;UNTIL=2024", "", false), Error);
  EXPECT_THROW(parse_rrule("FREQ=DAILY;UNTIL=20241305", "", false), Error);
}

// A number past the int reads as no other number: the rule is invalid, as
// one with a value one past its range is, wherever it is read (the event's
// rule, its zone's). A count past the int has no end.
TEST(RRule, NumbersPastTheIntMakeTheRuleInvalid) {
  struct Case {
    const char* rule;
    bool invalid;
    const char* zone_rule;  // the observance's rule of the event's zone
  } cases[] = {
      {"FREQ=DAILY;INTERVAL=2147483648", true, nullptr},
      {"FREQ=DAILY;INTERVAL=+2147483648", true, nullptr},
      {"FREQ=DAILY;INTERVAL=99999999999999999999999999999999", true, nullptr},
      {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=2147483648", true, nullptr},
      {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=-2147483649", true, nullptr},
      {"FREQ=DAILY;BYHOUR=9,2147483648", true, nullptr},
      {"FREQ=MONTHLY;BYMONTHDAY=2147483648", true, nullptr},
      {"FREQ=MONTHLY;BYDAY=2147483648MO", true, nullptr},
      {"FREQ=MONTHLY;BYDAY=-2147483649MO", true, nullptr},
      {"FREQ=YEARLY;BYYEARDAY=2147483648", true, nullptr},
      {"FREQ=YEARLY;BYWEEKNO=2147483648", true, nullptr},
      {"FREQ=DAILY;BYMINUTE=2147483648", true, nullptr},
      {"FREQ=DAILY;BYSECOND=2147483648", true, nullptr},
      {"FREQ=DAILY;COUNT=-2147483649", true, nullptr},
      {"FREQ=DAILY", true, "FREQ=YEARLY;BYMONTH=3;BYDAY=2147483648SU"},
      // One past the range, as before.
      {"FREQ=DAILY;BYHOUR=24", true, nullptr},
      {"FREQ=MONTHLY;BYDAY=54MO", true, nullptr},
      {"FREQ=DAILY", true, "FREQ=YEARLY;BYMONTH=3;BYDAY=54SU"},
      // Within the int: one occurrence in the range, and a count without end.
      {"FREQ=DAILY;INTERVAL=2147483647", false, nullptr},
      {"FREQ=DAILY;COUNT=2147483648", false, nullptr},
      {"FREQ=DAILY;COUNT=99999999999999999999999999999999", false, nullptr},
  };
  for (const auto& c : cases) {
    const std::string zone_rule = c.zone_rule ? fmt::format("RRULE:{}\r\n", c.zone_rule) : "";
    const std::string text = fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Own\r\nBEGIN:STANDARD\r\n"
        "DTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n{}END:STANDARD\r\nEND:VTIMEZONE\r\n"
        "BEGIN:VEVENT\r\nUID:u\r\nDTSTAMP:20250101T000000Z\r\nDTSTART;TZID=Own:20250101T100000\r\n"
        "DURATION:PT1H\r\nRRULE:{}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
        zone_rule, c.rule);
    std::size_t occurrences = 0;
    try {
      const auto ev = json::from_json<pim::Event>(event_to_js(parse_one(text, "VCALENDAR")));
      occurrences = pim::expand_event(Context::background(), ev, *Instant::parse_rfc3339("2025-01-01T00:00:00Z"),
                                      *Instant::parse_rfc3339("2026-02-01T00:00:00Z"), nullptr)
                        .size();
      EXPECT_FALSE(c.invalid) << c.rule << " " << (c.zone_rule ? c.zone_rule : "") << ": " << occurrences;
    } catch (const Error& e) {
      EXPECT_TRUE(c.invalid) << c.rule << ": " << e.text();
      EXPECT_TRUE(is(e, pim::ErrRuleOutOfRange)) << c.rule << ": " << e.text();
      EXPECT_TRUE(pim::is_hostile_object(e)) << c.rule;
    }
    if (std::string_view(c.rule).find("INTERVAL") != std::string_view::npos && !c.invalid) {
      EXPECT_EQ(occurrences, 1u) << c.rule;
    }
    if (std::string_view(c.rule).find("COUNT") != std::string_view::npos && !c.invalid) {
      EXPECT_EQ(occurrences, 396u) << c.rule;
    }
  }
  EXPECT_EQ(parse_rrule("FREQ=DAILY;COUNT=2147483648", "", false).count, 0);
  EXPECT_EQ(parse_rrule("FREQ=DAILY;COUNT=2147483647", "", false).count, 2147483647);
  EXPECT_EQ(parse_rrule("FREQ=DAILY;INTERVAL=2147483647", "", false).interval, 2147483647);
  try {
    parse_rrule("FREQ=DAILY;INTERVAL=2147483648", "", false);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "recurrence rule INTERVAL 2147483648 out of range");
  }
}

TEST(RRule, Format) {
  struct Case {
    const char* rule;
    const char* zone;
    bool all_day;
    const char* want;
  } cases[] = {
      {R"({"frequency":"weekly","interval":1,"byDay":[{"day":"mo"},{"day":"we"}]})", "Europe/Berlin", false,
       "FREQ=WEEKLY;BYDAY=MO,WE"},
      {R"({"frequency":"weekly","until":"2024-02-01T00:00:00","byDay":[{"day":"mo"},{"day":"we"}]})", "Europe/Berlin",
       false, "FREQ=WEEKLY;UNTIL=20240131T230000Z;BYDAY=MO,WE"},
      {R"({"frequency":"daily","until":"2024-01-05T00:00:00"})", "", true, "FREQ=DAILY;UNTIL=20240105"},
      {R"({"frequency":"daily","until":"2024-01-05T00:00:00"})", "", false, "FREQ=DAILY;UNTIL=20240105T000000"},
      {R"({"frequency":"daily","until":"2024-01-05T10:00:00Z"})", "Europe/Berlin", false,
       "FREQ=DAILY;UNTIL=20240105T100000Z"},
      {R"({"frequency":"daily","until":"2024-01-05T00:00:00"})", "Mars/Olympus", false, "FREQ=DAILY"},
      {R"({"frequency":"daily","until":"soon"})", "", false, "FREQ=DAILY"},
      {R"({"frequency":"monthly","interval":3,"count":4,"byDay":[{"day":"fr","nthOfPeriod":-1}],"byMonthDay":[1,-1],)"
       R"("byMonth":["3"],"bySetPosition":[1],"firstDayOfWeek":"su"})",
       "", false, "FREQ=MONTHLY;INTERVAL=3;COUNT=4;BYDAY=-1FR;BYMONTHDAY=1,-1;BYMONTH=3;BYSETPOS=1;WKST=SU"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rrule(c.zone, c.all_day, json::decode<pim::RecurrenceRule>(c.rule)), c.want) << c.rule;
  }
}

TEST(RRule, ExtraPartsSurviveARoundTrip) {
  const char* value = "FREQ=YEARLY;BYYEARDAY=100,-1;BYWEEKNO=20,-2;BYHOUR=9,17;BYMINUTE=0,30;BYSECOND=5;BYSETPOS=2";
  auto rule = parse_rrule(value, "Europe/Berlin", false);
  EXPECT_EQ(format_rrule("Europe/Berlin", false, rule), value);
  // ... also through the JSON form the page edits.
  auto back = json::decode<pim::RecurrenceRule>(json::encode(rule));
  EXPECT_EQ(format_rrule("Europe/Berlin", false, back), value);
}

TEST(RRule, FormatRefusesLineBreaks) {
  for (const char* rule :
       {R"({"frequency":"weekly\r\nEND:VEVENT"})", R"({"frequency":"weekly","byDay":[{"day":"mo\nX:1"}]})",
        R"({"frequency":"weekly","firstDayOfWeek":"su\r"})", R"({"frequency":"yearly","byMonth":["3\n"]})"}) {
    EXPECT_THROW(format_rrule("", false, json::decode<pim::RecurrenceRule>(rule)), Error) << rule;
  }
}

TEST(Duration, Format) {
  struct Case {
    std::int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "PT0S"},
      {90 * 60 * pim::kSecond, "PT1H30M"},
      {36 * 3600 * pim::kSecond, "P1DT12H"},
      {7 * 86400 * pim::kSecond, "P7D"},
      {-15 * 60 * pim::kSecond, "-PT15M"},
      {3 * pim::kSecond / 2, "PT1S"},
      {26 * 3600 * pim::kSecond, "P1DT2H"},
      {86400 * pim::kSecond, "P1D"},
      {INT64_MIN, "-P106751DT23H47M16S"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.nanos), c.want) << c.nanos;
}

TEST(Duration, Normalize) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {{"P1W", "P7D"}, {"-PT0S", "PT0S"}, {"PT90M", "PT1H30M"}, {"", "PT0S"}, {"soon", "soon"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_duration(c.text), c.want) << c.text;
}

TEST(Uid, VersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string u = new_uid();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[23], '-');
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(JsonEqual, Table) {
  Json missing;
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"null", "false", true},      {"null", "\"\"", true},
      {"{}", "[]", true},           {R"({"a":1,"b":{"c":[1,2]}})", R"({"b":{"c":[1.0,2]},"a":1.0})", true},
      {R"({"a":""})", "{}", false}, {"0", "null", false},
      {"[1,2]", "[2,1]", false},    {R"({"x":null})", R"({})", false},
      {"\"a\"", "\"a\"", true},     {"1.5", "1.5", true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_equal(json::parse(c.a), json::parse(c.b)), c.equal) << c.a << " " << c.b;
  EXPECT_TRUE(json_equal(missing, json::parse("{}")));
  EXPECT_EQ(canonical(json::parse(R"({"b":1,"a":[true,"x"]})")), R"({"a":[true,"x"],"b":1})");
}

}  // namespace
}  // namespace corvane::ical
