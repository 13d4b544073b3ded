#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "pim/recurrence.h"

namespace corvane::pim {
namespace {

Instant utc(const char* text) { return *Instant::parse_rfc3339(text); }

std::string numbers(int first, int last, bool quoted = false) {
  std::string out;
  for (int i = first; i <= last; ++i) {
    if (!out.empty()) out += ',';
    out += quoted ? fmt::format("\"{}\"", i) : std::to_string(i);
  }
  return out;
}

// A rule that names every second of every day of its periods.
std::string every_second(const char* frequency, const std::string& more = "") {
  return fmt::format(R"({{"frequency":"{}","byMonth":[{}],"byMonthDay":[{}],"byHour":[{}],"byMinute":[{}],)"
                     R"("bySecond":[{}]{}}})",
                     frequency, numbers(1, 12, true), numbers(1, 31), numbers(0, 23), numbers(0, 59), numbers(0, 59),
                     more);
}

Event storm_event(const std::string& rule, const char* start = "2020-01-01T00:00:00") {
  return json::decode<Event>(fmt::format(
      R"({{"id":"storm","start":"{}","timeZone":"Etc/UTC","duration":"PT1S","recurrenceRules":[{}]}})", start, rule));
}

// A series of more candidates than the bound on kept starts shows the start
// of the range asked for, and says that it was cut.
TEST(RecurrenceBounds, EverySecondRulesShowTheRangeAndAreMarkedCut) {
  struct Case {
    const char* name;
    Event event;
    const char* from;
    const char* to;
    std::size_t count;
    const char* first;
    bool cut;
  } cases[] = {
      {"yearly", storm_event(every_second("yearly")), "2024-06-10T00:00:00Z", "2024-06-10T01:00:00Z", 3600,
       "2024-06-10T00:00:00Z", true},
      {"monthly", storm_event(every_second("monthly")), "2024-06-10T00:00:00Z", "2024-06-10T01:00:00Z", 3600,
       "2024-06-10T00:00:00Z", true},
      {"daily", storm_event(every_second("daily")), "2024-06-10T00:00:00Z", "2024-06-10T01:00:00Z", 3600,
       "2024-06-10T00:00:00Z", true},
      {"a count that ends inside the range is counted from the series start",
       storm_event(every_second("daily", fmt::format(R"(,"count":{})", 9 * 86400 + 1800)), "2024-06-01T00:00:00"),
       "2024-06-10T00:00:00Z", "2024-06-10T01:00:00Z", 1800, "2024-06-10T00:00:00Z", false},
      {"the last second of each month, picked without making the month's candidates",
       storm_event(every_second("monthly", R"(,"bySetPosition":[-1])")), "2024-06-30T23:00:00Z", "2024-07-01T00:00:00Z",
       1, "2024-06-30T23:59:59Z", false},
  };
  for (const auto& c : cases) {
    auto occ = expand_event(c.event, utc(c.from), utc(c.to), nullptr);
    ASSERT_EQ(occ.size(), c.count) << c.name;
    EXPECT_EQ(occ.front().start.rfc3339(), c.first) << c.name;
    EXPECT_EQ(occ.front().series_cut, c.cut) << c.name;
    EXPECT_EQ(occ.back().series_cut, c.cut) << c.name;
  }
}

TEST(RecurrenceBounds, CutIsInTheOccurrenceAnswer) {
  auto occ = expand_event(storm_event(every_second("daily")), utc("2024-06-10T00:00:00Z"), utc("2024-06-10T00:00:01Z"),
                          nullptr);
  ASSERT_EQ(occ.size(), 1u);
  EXPECT_EQ(json::to_json(occ[0]).value("seriesCut", false), true);
}

TEST(RecurrenceBounds, AnEndedContextStopsTheExpansion) {
  Context cancelled;
  cancelled.cancel();
  Context expired = Context().with_timeout(std::chrono::seconds(-1));
  for (const auto& [name, ctx, want] : {std::tuple{"cancelled", cancelled, ErrCancelled},
                                        std::tuple{"past its deadline", expired, ErrDeadlineExceeded}}) {
    try {
      expand_event(ctx, storm_event(every_second("daily")), utc("2024-06-10T00:00:00Z"), utc("2024-06-11T00:00:00Z"),
                   nullptr);
      ADD_FAILURE() << name << ": no error";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, want)) << name << ": " << e.text();
    }
  }
}

// A zone of the event's own: "standard" and "daylight" rules as a JSCalendar
// TimeZone object.
Event event_in_own_zone(const char* start, const std::string& standard_rule, const std::string& daylight_rule) {
  return json::decode<Event>(fmt::format(R"({{"id":"e","start":"{}","timeZone":"/own","duration":"PT1H",
      "timeZones":{{"/own":{{"tzId":"/own",
        "standard":[{{"start":"1996-10-27T03:00:00","offsetFrom":"+0200","offsetTo":"+0100","recurrenceRules":[{}]}}],
        "daylight":[{{"start":"1981-03-29T02:00:00","offsetFrom":"+0100","offsetTo":"+0200","recurrenceRules":[{}]}}]
      }}}}}})",
                                         start, standard_rule, daylight_rule));
}

TEST(RecurrenceBounds, OwnZonesOfRealRulesGiveTheirOffsets) {
  const std::string october = R"({"frequency":"yearly","byMonth":["10"],"byDay":[{"day":"su","nthOfPeriod":-1}]})";
  const std::string march = R"({"frequency":"yearly","byMonth":["3"],"byDay":[{"day":"su","nthOfPeriod":-1}]})";
  struct Case {
    const char* start;
    const char* want;
  } cases[] = {
      {"2024-07-01T10:00:00", "2024-07-01T10:00:00+02:00"},
      {"2024-12-01T10:00:00", "2024-12-01T10:00:00+01:00"},
      {"2024-03-31T03:30:00", "2024-03-31T03:30:00+02:00"},
      {"2024-10-27T03:30:00", "2024-10-27T03:30:00+01:00"},
  };
  for (const auto& c : cases) {
    auto occ = expand_event(event_in_own_zone(c.start, october, march), utc("2024-01-01T00:00:00Z"),
                            utc("2025-01-01T00:00:00Z"), nullptr);
    ASSERT_EQ(occ.size(), 1u) << c.start;
    EXPECT_EQ(occ[0].start.rfc3339(), c.want);
  }
}

// A zone whose rules change the offset every second is refused for its event.
TEST(RecurrenceBounds, OwnZoneChangingMoreOftenThanARealOneIsRefused) {
  const std::string march = R"({"frequency":"yearly","byMonth":["3"],"byDay":[{"day":"su","nthOfPeriod":-1}]})";
  const std::string weekly = R"({"frequency":"weekly"})";
  for (const auto& [name, standard, daylight] :
       {std::tuple{"every second", every_second("yearly"), every_second("yearly")},
        std::tuple{"every second of standard time", every_second("daily"), march},
        std::tuple{"every week", weekly, weekly}}) {
    try {
      expand_event(event_in_own_zone("2024-07-01T10:00:00", standard, daylight), utc("2024-06-01T00:00:00Z"),
                   utc("2024-08-01T00:00:00Z"), nullptr);
      ADD_FAILURE() << name << ": no error";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrZoneTooManyChanges)) << name << ": " << e.text();
      EXPECT_NE(e.text().find("\"/own\""), std::string::npos) << e.text();
    }
  }
}

}  // namespace
}  // namespace corvane::pim
