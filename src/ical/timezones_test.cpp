/*
 * Pins down how zone names resolve, which names the database look-up refuses, how offsets are
 * written and read, and what generated VTIMEZONE components contain. The expected values are
 * literals, so the zone tests need a system database that holds these zones with the rules written
 * here. Most tests call the free functions directly; the generated components are first flattened
 * to text so that one comparison covers both content and order.
 */
#include "ical/timezones.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace corvane::ical {
namespace {

TEST(Timezones, ResolveTzid) {
  struct Case {
    const char* tzid;
    const char* want;
  } cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {"  \"Europe/Berlin\" ", "Europe/Berlin"},
      {"W. Europe Standard Time", "Europe/Berlin"},
      {"Coordinated Universal Time", "Etc/UTC"},
      {"Z", "Etc/UTC"},
      {"UTC", "Etc/UTC"},
      {"GMT", "Etc/UTC"},
      {"Local", ""},
      {"", ""},
      {"/example.com/20240101_1/America/New_York", "America/New_York"},
      {"/vendor/prefix/Berlin", ""},
      {"Mars/Olympus", ""},
      {"../../../../etc/passwd", ""},
      {"Europe/../Europe/Berlin", "Europe/Berlin"},  // a prefix, stripped like a vendor path
      {"Europe\\Berlin", ""},
      {"Europe/Berlin\n", "Europe/Berlin"},  // surrounding white space is trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_tzid(c.tzid), c.want) << c.tzid;
}

// The escape in the last name ends after 01, because the letter l is no hex digit, so the name
// carries a real control character.
TEST(Timezones, LoadZoneRefusesPathLikeNames) {
  EXPECT_NE(load_zone("America/New_York"), nullptr);
  for (const char* bad : {"", "/etc/localtime", "../zoneinfo/UTC", "Europe\\Berlin", "Europe/Ber\x01lin"}) {
    EXPECT_EQ(load_zone(bad), nullptr) << bad;
  }
}

TEST(Timezones, Offsets) {
  EXPECT_EQ(format_offset(19800), "+0530");
  EXPECT_EQ(format_offset(-12600), "-0330");
  EXPECT_EQ(format_offset(0), "+0000");
  // Seconds are dropped, not rounded: 3659 is one hour and 59 seconds and still prints as +0100.
  EXPECT_EQ(format_offset(3600 + 59), "+0100");
  // Sign, hours and minutes are required. Two more digits count as seconds (3600 + 1800 + 45 =
  // 5445), while other trailing text is ignored, so +0130x reads as 5400.
  struct Case {
    const char* text;
    std::optional<int> want;
  } cases[] = {
      {"+0100", 3600},          {"-0330", -12600},      {"+013045", 5445},     {"+0130x", 5400},
      {"+01:00", std::nullopt}, {"0100", std::nullopt}, {"+01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_offset(c.text), c.want) << c.text;
}

// DAYLIGHT comes first in the text, so taking the first offset found would give 7200 instead of
// 3600.
TEST(Timezones, FallbackOffsetPrefersStandard) {
  auto vtz = parse_one(
      "BEGIN:VTIMEZONE\nTZID:Custom\nBEGIN:DAYLIGHT\nTZOFFSETTO:+0200\nEND:DAYLIGHT\n"
      "BEGIN:STANDARD\nTZOFFSETTO:+0100\nEND:STANDARD\nEND:VTIMEZONE\n",
      "VTIMEZONE");
  EXPECT_EQ(fallback_offset(&vtz), 3600);
  EXPECT_EQ(fallback_offset(nullptr), std::nullopt);
}

TEST(Timezones, NthWeekdayAndDays) {
  // 1 March 1970 was a Sunday, which puts that month's Sundays on 1, 8, 15, 22 and 29.
  EXPECT_EQ(nth_weekday(1970, 3, 0, -1), 29);
  EXPECT_EQ(nth_weekday(1970, 3, 0, 2), 8);
  EXPECT_EQ(nth_weekday(1970, 11, 0, 1), 1);
  EXPECT_EQ(days_in(2024, 2), 29);
  EXPECT_EQ(days_in(2023, 2), 28);
}

// Writes one line per sub-component in stored order. A property that is absent shows as an empty
// field, as the rule does in the Tokyo line.
std::string sub_summary(const Component& vtz) {
  std::string out;
  for (const auto& sub : vtz.children) {
    out += sub.name + ":" + sub.text("DTSTART") + ":" + sub.text("RRULE") + ":" + sub.text("TZOFFSETFROM") + ">" +
           sub.text("TZOFFSETTO") + ":" + sub.text("TZNAME") + "\n";
  }
  return out;
}

TEST(Timezones, GeneratedDefinitions) {
  EXPECT_EQ(sub_summary(vtimezone("Europe/Berlin")),
            "DAYLIGHT:19700329T020000:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU:+0100>+0200:CEST\n"
            "STANDARD:19701025T030000:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU:+0200>+0100:CET\n");
  EXPECT_EQ(sub_summary(vtimezone("America/New_York")),
            "DAYLIGHT:19700308T020000:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU:-0500>-0400:EDT\n"
            "STANDARD:19701101T020000:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU:-0400>-0500:EST\n");
  EXPECT_EQ(sub_summary(vtimezone("Asia/Tokyo")), "STANDARD:19700101T000000::+0900>+0900:JST\n");
  // In the southern hemisphere the year's first change ends daylight time, so STANDARD is expected
  // ahead of DAYLIGHT.
  auto sydney = vtimezone("Australia/Sydney");
  ASSERT_EQ(sydney.children.size(), 2u);
  EXPECT_EQ(sydney.children[0].name, "STANDARD");
  EXPECT_EQ(sydney.children[1].name, "DAYLIGHT");
  EXPECT_EQ(vtimezone("Asia/Kolkata").children[0].text("TZOFFSETTO"), "+0530");
  EXPECT_EQ(vtimezone("Europe/Berlin").text("TZID"), "Europe/Berlin");
  EXPECT_THROW(vtimezone("Mars/Olympus"), Error);
}

}  // namespace
}  // namespace corvane::ical
