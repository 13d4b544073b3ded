/*
 * Checks that rule values out of range stop an expansion, whichever way the rule gets there: in an
 * event's own or excluded rules, passed straight to expand, or inside a time zone the event
 * defines. Events and rules are built from JSON text outside the try blocks, so decoding has to
 * succeed and the error has to come from the expansion. Values at the edge of a range run beside
 * those just past it, which shows that the checks refuse no more than they should.
 */
#include "pim/rule_ranges.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "pim/recurrence.h"

namespace corvane::pim {
namespace {

Instant ranges_utc(const char* text) { return *Instant::parse_rfc3339(text); }

// rule_members is spliced in right after the frequency, so it has to start with a comma. The plain
// monthly rule ahead of it gives the series something to expand when list names the excluded
// rules. With the default list the same key stands twice, and a refusal is seen only if the later
// one is read.
Event monthly_event(const std::string& rule_members, const char* list = "recurrenceRules") {
  return json::decode<Event>(
      fmt::format(R"({{"id":"e","start":"2024-01-01T10:00:00","timeZone":"Etc/UTC","duration":"PT1H",)"
                  R"("recurrenceRules":[{{"frequency":"monthly"}}],"{}":[{{"frequency":"monthly"{}}}]}})",
                  list, rule_members));
}

// Counting forces the expansion, which is where a bad rule throws.
std::size_t occurrences_in_2024(const Event& e) {
  return expand_event(e, ranges_utc("2024-01-01T00:00:00Z"), ranges_utc("2025-01-01T00:00:00Z"), nullptr).size();
}

// Values at either end of their range expand; one step beyond, and the
// values whose negation or index overflows, make the event invalid.
TEST(RuleRanges, ValuesBeyondTheirRangeMakeTheEventInvalid) {
  struct Case {
    const char* members;
    bool valid;
  } cases[] = {
      {R"(,"byDay":[{"day":"mo","nthOfPeriod":-2147483648}])", false},
      {R"(,"byDay":[{"day":"mo","nthOfPeriod":2147483647}])", false},
      {R"(,"byDay":[{"day":"mo","nthOfPeriod":54}])", false},
      {R"(,"byDay":[{"day":"mo","nthOfPeriod":-53}])", true},
      {R"(,"byDay":[{"day":"mo","nthOfPeriod":53}])", true},
      {R"(,"byYearDay":[-2147483648])", false},
      {R"(,"byYearDay":[367])", false},
      {R"(,"byYearDay":[0])", false},
      {R"(,"byYearDay":[-366])", true},
      {R"(,"byWeekNo":[-2147483648])", false},
      {R"(,"byWeekNo":[54])", false},
      {R"(,"byWeekNo":[-53])", true},
      {R"(,"byMonthDay":[-2147483648])", false},
      {R"(,"byMonthDay":[32])", false},
      {R"(,"byMonthDay":[0])", false},
      {R"(,"byMonthDay":[-31])", true},
      {R"(,"bySetPosition":[-2147483648])", false},
      {R"(,"bySetPosition":[367])", false},
      {R"(,"bySetPosition":[-366])", true},
      {R"(,"byMonth":["13"])", false},
      {R"(,"byMonth":["0"])", false},
      {R"(,"byMonth":["x"])", false},
      {R"(,"byMonth":["12"])", true},
      {R"(,"byMonth":["3L"])", true},
      {R"(,"byHour":[24])", false},
      {R"(,"byHour":[-1])", false},
      {R"(,"byHour":[23])", true},
      {R"(,"byMinute":[60])", false},
      {R"(,"bySecond":[61])", false},
      {R"(,"bySecond":[60])", true},
      {R"(,"interval":-1)", false},
      {R"(,"count":-1)", false},
      {R"(,"count":3)", true},
  };
  for (const auto& c : cases) {
    // Each row runs once as a rule that adds instances and once as one that takes them away, since
    // both lists have to be checked.
    for (const char* list : {"recurrenceRules", "excludedRecurrenceRules"}) {
      const Event e = monthly_event(c.members, list);
      if (c.valid) {
        // Only the absence of an error matters here; how many instances a row gives is left open.
        EXPECT_NO_THROW(occurrences_in_2024(e)) << list << c.members;
        continue;
      }
      try {
        occurrences_in_2024(e);
        // Reached only when nothing was thrown; it records the failure and the loop goes on to the
        // next list or row.
        ADD_FAILURE() << list << c.members << ": no error";
      } catch (const Error& err) {
        EXPECT_TRUE(is(err, ErrRuleOutOfRange)) << list << c.members << ": " << err.text();
        EXPECT_TRUE(is_hostile_object(err));
      }
    }
  }
}

// The walk of one rule is reached by every caller, not only by the event's.
TEST(RuleRanges, TheWalkOfOneRuleRefusesThemToo) {
  // -2147483648 still fits an int, so it decodes and is left for the walk to refuse.
  const auto rule =
      json::decode<RecurrenceRule>(R"({"frequency":"monthly","byDay":[{"day":"mo","nthOfPeriod":-2147483648}]})");
  try {
    expand(ranges_utc("2024-01-01T10:00:00Z"), nullptr, 0, {rule}, ranges_utc("2024-01-01T00:00:00Z"),
           ranges_utc("2025-01-01T00:00:00Z"));
    ADD_FAILURE() << "no error";
  } catch (const Error& err) {
    EXPECT_TRUE(is(err, ErrRuleOutOfRange)) << err.text();
  }
}

// A zone of the event's own with a rule out of range makes its events
// invalid, as their own rules do.
TEST(RuleRanges, AZoneRuleBeyondItsRangeMakesTheEventInvalid) {
  for (const auto& [nth, valid] : {std::pair{"-2147483648", false}, {"-1", true}}) {
    // The event has no rule of its own, so a range error can only come from the zone's yearly
    // change, which for -1 falls on the last Sunday of October.
    const Event e = json::decode<Event>(fmt::format(R"({{"id":"e","start":"2024-07-01T10:00:00","timeZone":"/own",
        "timeZones":{{"/own":{{"tzId":"/own","standard":[{{"start":"1996-10-27T03:00:00","offsetFrom":"+0200",
          "offsetTo":"+0100","recurrenceRules":[{{"frequency":"yearly","byMonth":["10"],
          "byDay":[{{"day":"su","nthOfPeriod":{}}}]}}]}}]}}}}}})",
                                                    nth));
    if (valid) {
      // Nothing repeats, so the start on 1 July is the one occurrence.
      EXPECT_EQ(occurrences_in_2024(e), 1u);
      continue;
    }
    try {
      occurrences_in_2024(e);
      ADD_FAILURE() << "no error";
    } catch (const Error& err) {
      EXPECT_TRUE(is(err, ErrRuleOutOfRange)) << err.text();
      // The message has to carry the quoted zone id, as the bad rule sits in the zone and not
      // among the event's own rules.
      EXPECT_NE(err.text().find("\"/own\""), std::string::npos) << err.text();
    }
  }
}

// A number past the int in a rule of a zone the event defines reads as no
// other number: the zone, and so the event, is invalid, as with a value out
// of its range.
TEST(RuleRanges, AZoneRuleWithANumberPastTheIntMakesTheEventInvalid) {
  // Cut down to 32 bits, several of these would pass as good values: 4294967297 becomes 1, the
  // hour 4294967299 becomes 3 and the count -2147483649 becomes 2147483647. The members have no
  // leading comma here, as the template below supplies it.
  struct Case {
    const char* members;
    bool valid;
  } cases[] = {
      {R"("interval":4294967297)", false},
      {R"("interval":2147483648)", false},
      {R"("interval":18446744073709551615)", false},
      {R"("count":-2147483649)", false},
      {R"("byDay":[{"day":"su","nthOfPeriod":-2147483649}])", false},
      {R"("byMonthDay":[1,4294967297])", false},
      {R"("byHour":[4294967299.0])", false},
      {R"("interval":2147483647)", true},
      {R"("interval":"x")", true},  // a rule that does not read is dropped, as before
  };
  for (const auto& c : cases) {
    const Event e = json::decode<Event>(fmt::format(R"({{"id":"e","start":"2024-07-01T10:00:00","timeZone":"/own",
        "timeZones":{{"/own":{{"tzId":"/own","standard":[{{"start":"1996-10-27T03:00:00","offsetFrom":"+0200",
          "offsetTo":"+0100","recurrenceRules":[{{"frequency":"yearly","byMonth":["10"],{}}}]}}]}}}}}})",
                                                    c.members));
    try {
      // A throw skips the next line, so both paths check valid: a row that expands but should not
      // fails right after this, and one that throws but should not fails in the catch.
      EXPECT_EQ(occurrences_in_2024(e), 1u) << c.members;
      EXPECT_TRUE(c.valid) << c.members;
    } catch (const Error& err) {
      EXPECT_FALSE(c.valid) << c.members << ": " << err.text();
      EXPECT_TRUE(is(err, ErrRuleOutOfRange)) << err.text();
      EXPECT_TRUE(is_hostile_object(err)) << err.text();
    }
  }
}

}  // namespace
}  // namespace corvane::pim
