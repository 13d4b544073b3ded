#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "pim/expansion_bounds.h"
#include "pim/recurrence.h"
#include "pim/work_budget.h"
#include "support/hostile_calendar_objects.h"

namespace corvane::pim {
namespace {

Instant bounds_utc(const char* text) { return *Instant::parse_rfc3339(text); }

using corvane::testing::every_second_rule;

std::string numbers(int first, int last) { return corvane::testing::numbers_list(first, last); }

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
      {"yearly", storm_event(every_second_rule("yearly")), "2024-06-10T00:00:00Z", "2024-06-10T01:00:00Z", 3600,
       "2024-06-10T00:00:00Z", true},
      {"monthly", storm_event(every_second_rule("monthly")), "2024-06-10T00:00:00Z", "2024-06-10T01:00:00Z", 3600,
       "2024-06-10T00:00:00Z", true},
      {"daily", storm_event(every_second_rule("daily")), "2024-06-10T00:00:00Z", "2024-06-10T01:00:00Z", 3600,
       "2024-06-10T00:00:00Z", true},
      {"a count that ends inside the range is counted from the series start",
       storm_event(every_second_rule("daily", fmt::format(R"(,"count":{})", 9 * 86400 + 1800)), "2024-06-01T00:00:00"),
       "2024-06-10T00:00:00Z", "2024-06-10T01:00:00Z", 1800, "2024-06-10T00:00:00Z", false},
      {"the last second of each month, picked without making the month's candidates",
       storm_event(every_second_rule("monthly", R"(,"bySetPosition":[-1])")), "2024-06-30T23:00:00Z",
       "2024-07-01T00:00:00Z", 1, "2024-06-30T23:59:59Z", false},
  };
  for (const auto& c : cases) {
    auto occ = expand_event(c.event, bounds_utc(c.from), bounds_utc(c.to), nullptr);
    ASSERT_EQ(occ.size(), c.count) << c.name;
    EXPECT_EQ(occ.front().start.rfc3339(), c.first) << c.name;
    EXPECT_EQ(occ.front().series_cut, c.cut) << c.name;
    EXPECT_EQ(occ.back().series_cut, c.cut) << c.name;
  }
}

TEST(RecurrenceBounds, CutIsInTheOccurrenceAnswer) {
  auto occ = expand_event(storm_event(every_second_rule("daily")), bounds_utc("2024-06-10T00:00:00Z"),
                          bounds_utc("2024-06-10T00:00:01Z"), nullptr);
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
      expand_event(ctx, storm_event(every_second_rule("daily")), bounds_utc("2024-06-10T00:00:00Z"),
                   bounds_utc("2024-06-11T00:00:00Z"), nullptr);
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
    auto occ = expand_event(event_in_own_zone(c.start, october, march), bounds_utc("2024-01-01T00:00:00Z"),
                            bounds_utc("2025-01-01T00:00:00Z"), nullptr);
    ASSERT_EQ(occ.size(), 1u) << c.start;
    EXPECT_EQ(occ[0].start.rfc3339(), c.want);
  }
}

// A zone whose rules change the offset every second is refused for its event.
TEST(RecurrenceBounds, OwnZoneChangingMoreOftenThanARealOneIsRefused) {
  const std::string march = R"({"frequency":"yearly","byMonth":["3"],"byDay":[{"day":"su","nthOfPeriod":-1}]})";
  const std::string weekly = R"({"frequency":"weekly"})";
  for (const auto& [name, standard, daylight] :
       {std::tuple{"every second", every_second_rule("yearly"), every_second_rule("yearly")},
        std::tuple{"every second of standard time", every_second_rule("daily"), march},
        std::tuple{"every week", weekly, weekly}}) {
    try {
      expand_event(event_in_own_zone("2024-07-01T10:00:00", standard, daylight), bounds_utc("2024-06-01T00:00:00Z"),
                   bounds_utc("2024-08-01T00:00:00Z"), nullptr);
      ADD_FAILURE() << name << ": no error";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrZoneTooManyChanges)) << name << ": " << e.text();
      EXPECT_NE(e.text().find("\"/own\""), std::string::npos) << e.text();
    }
  }
}

// Daily rules whose day code matches no day, each of its own count: from
// the start below, each walks to the range without yielding, some two fifths
// of an object's steps.
const std::string kFruitlessStart = fmt::format("{:04}-01-01T10:00:00", 2024 - kMaxObjectSteps * 2 / 5 / 366);

std::string fruitless_rules(const std::string& first, int n) {
  std::string out = first;
  for (int i = 0; i < n; ++i) {
    out +=
        (out.empty() ? "" : ",") + fmt::format(R"({{"frequency":"daily","count":{},"byDay":[{{"day":"xx"}}]}})", 5 + i);
  }
  return out;
}

// A weekly series beside more rules, and more members.
Event weekly_from(const std::string& start, const std::string& more_rules, const std::string& more = "") {
  return json::decode<Event>(fmt::format(R"({{"id":"e","start":"{}","timeZone":"Etc/UTC","duration":"PT1H",)"
                                         R"("recurrenceRules":[{}]{}}})",
                                         start, R"({"frequency":"weekly"})" + more_rules, more));
}

// Every part of an event draws from one budget: rules, excluded rules and
// overrides that each fit within it alone are cut when together they do
// not, and the occurrences found so far say so.
TEST(RecurrenceBounds, AllPartsOfAnEventDrawFromOneBudget) {
  std::string far_dates;
  for (int i = 0; i < 3000; ++i)
    far_dates +=
        fmt::format(R"({}"1990-01-{:02}T{:02}:{:02}:00":{{}})", i ? "," : "", 1 + i / 1440, i / 60 % 24, i % 60);
  struct Case {
    const char* name;
    Event event;
    std::int64_t steps;
    bool cut;
  } cases[] = {
      {"three fruitless rules", weekly_from(kFruitlessStart, "," + fruitless_rules("", 3)), kMaxObjectSteps, true},
      {"two fruitless rules", weekly_from(kFruitlessStart, "," + fruitless_rules("", 2)), kMaxObjectSteps, false},
      {"three fruitless excluded rules",
       weekly_from(kFruitlessStart, "", fmt::format(R"(,"excludedRecurrenceRules":[{}])", fruitless_rules("", 3))),
       kMaxObjectSteps, true},
      {"dates far from the range",
       weekly_from("0001-01-01T10:00:00", "", fmt::format(R"(,"recurrenceOverrides":{{{}}})", far_dates)), 2000, true},
      {"the same dates within a budget that holds them",
       weekly_from("0001-01-01T10:00:00", "", fmt::format(R"(,"recurrenceOverrides":{{{}}})", far_dates)), 200'000,
       false},
      // Each day of a year looked at is a step, not only each year.
      {"a counted rule from year 1 looking at every day of each year and matching none",
       weekly_from(
           "0001-01-01T10:00:00",
           fmt::format(R"(,{{"frequency":"yearly","count":5,"byYearDay":[{}],"byMonth":["2"],"byMonthDay":[31]}})",
                       numbers(1, 366))),
       kMaxObjectSteps, true},
  };
  for (const auto& c : cases) {
    WorkBudget budget(Context(), nullptr, c.steps);
    auto occ =
        expand_event(budget, c.event, bounds_utc("2024-06-01T00:00:00Z"), bounds_utc("2024-07-01T00:00:00Z"), nullptr);
    ASSERT_FALSE(occ.empty()) << c.name;
    EXPECT_EQ(occ.front().series_cut, c.cut) << c.name;
    EXPECT_EQ(budget.spent(), c.cut) << c.name;
  }
}

std::string repeated(const std::string& first, const std::string& each, int n) {
  std::string out = first;
  for (int i = 0; i < n; ++i) out += (out.empty() ? "" : ",") + each;
  return out;
}

// A rule given again, or a value named again in a rule's list, gives what
// one copy gives and costs what one copy costs (a step for each copy looked
// at), however many copies an object holds.
TEST(RecurrenceBounds, RepeatedRulesAndValuesCostWhatOneCopyCosts) {
  const std::string fridays = repeated(R"({"day":"mo"})", R"({"day":"fr"})", 3000);
  std::string unknown_days;
  for (int i = 0; i < 3000; ++i) unknown_days += fmt::format(R"(,{{"day":"x{}"}})", i);
  struct Case {
    const char* name;
    std::string once;
    std::string copies;
    int copy_count;
  } cases[] = {
      {"a daily rule given 1,000 times", R"({"frequency":"daily","byHour":[9,12]})",
       repeated("", R"({"frequency":"daily","byHour":[9,12]})", 1000), 1000},
      {"a monthly rule naming Friday 3,000 times",
       R"({"frequency":"monthly","byDay":[{"day":"mo"},{"day":"fr"}],"bySetPosition":[-2]})",
       fmt::format(R"({{"frequency":"monthly","byDay":[{}],"bySetPosition":[-2,-2]}})", fridays), 3000},
      {"a monthly rule naming 3,000 days that are none beside Friday",
       R"({"frequency":"monthly","byDay":[{"day":"mo"},{"day":"fr"}],"bySetPosition":[-2]})",
       fmt::format(R"({{"frequency":"monthly","byDay":[{{"day":"mo"}},{{"day":"fr"}}{}],"bySetPosition":[-2]}})",
                   unknown_days),
       0},
      {"a counted yearly rule naming January twice", R"({"frequency":"yearly","count":3,"byMonth":["1"]})",
       R"({"frequency":"yearly","count":3,"byMonth":["1","01"]})", 1},
  };
  for (const auto& c : cases) {
    auto event = [](const std::string& rules) {
      return json::decode<Event>(fmt::format(
          R"({{"id":"e","start":"2024-01-05T09:00:00","timeZone":"Etc/UTC","duration":"PT1H","recurrenceRules":[{}]}})",
          rules));
    };
    WorkBudget once(Context(), nullptr);
    WorkBudget copies(Context(), nullptr);
    const auto from = bounds_utc("2024-01-01T00:00:00Z");
    const auto to = bounds_utc("2027-01-01T00:00:00Z");
    const auto want = expand_event(once, event(c.once), from, to, nullptr);
    const auto got = expand_event(copies, event(c.copies), from, to, nullptr);
    ASSERT_FALSE(want.empty()) << c.name;
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].start, want[i].start) << c.name << " #" << i;
    EXPECT_FALSE(got.front().series_cut) << c.name;
    EXPECT_LE(copies.drawn(), once.drawn() + c.copy_count) << c.name;
  }
}

std::string minutes_rule(int parity) {
  std::string minutes;
  for (int m = parity; m < 60; m += 2) minutes += fmt::format("{}{}", minutes.empty() ? "" : ",", m);
  return fmt::format(R"({{"frequency":"daily","until":"2024-06-14T23:59:59","byHour":[{}],"byMinute":[{}]}})",
                     numbers(0, 23), minutes);
}

std::string dates_from(const char* day, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format(R"({}"{}T{:02}:{:02}:00":{{}})", i ? "," : "", day, i / 60, i % 60);
  return out;
}

// One bound on the occurrences of an event over all its rules, dates and
// overrides: the earliest are kept, and the series says it was cut.
TEST(RecurrenceBounds, OneEventYieldsItsBoundOfOccurrencesOverAllItsRulesAndDates) {
  const std::string base = R"("id":"e","start":"2024-06-10T00:00:00","timeZone":"Etc/UTC","duration":"PT1M")";
  struct Case {
    const char* name;
    std::string event;
    std::size_t count;
    const char* last;
    bool cut;
  } cases[] = {
      {"two rules of 3,600 minutes each",
       fmt::format(R"({{{},"recurrenceRules":[{},{}]}})", base, minutes_rule(0), minutes_rule(1)), 5000,
       "2024-06-13T11:19:00Z", true},
      {"one of them alone", fmt::format(R"({{{},"recurrenceRules":[{}]}})", base, minutes_rule(0)), 3600,
       "2024-06-14T23:58:00Z", false},
      {"6,000 dates",
       fmt::format(R"({{{},"recurrenceOverrides":{{{}}}}})", base,
                   dates_from("2024-06-11", 1440) + "," + dates_from("2024-06-12", 1440) + "," +
                       dates_from("2024-06-13", 1440) + "," + dates_from("2024-06-14", 1440) + "," +
                       dates_from("2024-06-15", 240)),
       5000, "2024-06-14T11:18:00Z", true},
      {"a rule and dates",
       fmt::format(R"({{{},"recurrenceRules":[{}],"recurrenceOverrides":{{{}}}}})", base, minutes_rule(0),
                   dates_from("2024-06-10", 1440) + "," + dates_from("2024-06-11", 1440) + "," +
                       dates_from("2024-06-12", 1440)),
       5000, "2024-06-13T22:38:00Z", true},
      {"4,999 dates and the start",
       fmt::format(R"({{{},"recurrenceOverrides":{{{}}}}})", base,
                   dates_from("2024-06-11", 1440) + "," + dates_from("2024-06-12", 1440) + "," +
                       dates_from("2024-06-13", 1440) + "," + dates_from("2024-06-14", 679)),
       5000, "2024-06-14T11:18:00Z", false},
  };
  for (const auto& c : cases) {
    auto occ = expand_event(json::decode<Event>(c.event), bounds_utc("2024-06-10T00:00:00Z"),
                            bounds_utc("2024-06-15T00:00:00Z"), nullptr);
    ASSERT_EQ(occ.size(), c.count) << c.name;
    EXPECT_EQ(occ.front().start.rfc3339(), "2024-06-10T00:00:00Z") << c.name;
    // Rule starts come before added dates: the latest is anywhere.
    const auto latest = std::max_element(occ.begin(), occ.end(),
                                         [](const Occurrence& a, const Occurrence& b) { return a.start < b.start; });
    EXPECT_EQ(latest->start.rfc3339(), c.last) << c.name;
    EXPECT_EQ(occ.back().series_cut, c.cut) << c.name;
  }
}

// A zone of counted rules from year 1: each of eight observances changes
// once a year, for ever.
Event event_in_counted_zone(const char* start, const std::string& rule, int observances) {
  std::string standard;
  for (int i = 0; i < observances; ++i) {
    standard += fmt::format(
        R"({}{{"start":"0001-{:02}-01T02:00:00","offsetFrom":"+0{}00","offsetTo":"+0{}00","recurrenceRules":[{{"frequency":"yearly","count":2147483647}}]}})",
        i ? "," : "", 1 + i, (i + observances - 1) % observances, i);
  }
  return json::decode<Event>(fmt::format(R"({{"id":"e","start":"{}","timeZone":"/counted","duration":"PT1H",
      "recurrenceRules":[{}],"timeZones":{{"/counted":{{"tzId":"/counted","standard":[{}]}}}}}})",
                                         start, rule, standard));
}

// Counted zone rules are worked out once for all years asked and kept
// with the zone, so that a series walking from long ago costs its own steps
// only, and the zone's work draws from the event's budget.
TEST(RecurrenceBounds, ZonesOfCountedRulesAreWorkedOutOnceUnderTheEventsBudget) {
  const Event daily = event_in_counted_zone("1900-01-01T10:00:00", R"({"frequency":"daily","count":1000000})", 8);
  WorkBudget budget{Context()};
  auto occ =
      expand_event(budget, daily, bounds_utc("2024-06-01T00:00:00Z"), bounds_utc("2024-06-03T00:00:00Z"), nullptr);
  ASSERT_EQ(occ.size(), 2u);
  EXPECT_EQ(occ[0].start.rfc3339(), "2024-06-01T10:00:00+05:00");
  EXPECT_FALSE(occ[0].series_cut);

  // The same zone again costs nothing more; a budget too small for its
  // work when new is spent by it.
  WorkBudget again{Context()};
  expand_event(again, daily, bounds_utc("2024-06-01T00:00:00Z"), bounds_utc("2024-06-03T00:00:00Z"), nullptr);
  EXPECT_LT(again.drawn(), budget.drawn());
  const Event other = event_in_counted_zone("2024-05-01T10:00:00", R"({"frequency":"weekly"})", 7);
  WorkBudget small(Context(), nullptr, 1000);
  occ = expand_event(small, other, bounds_utc("2024-06-01T00:00:00Z"), bounds_utc("2024-07-01T00:00:00Z"), nullptr);
  EXPECT_TRUE(small.spent());
  EXPECT_TRUE(occ.empty() || occ.front().series_cut);
}

// Once an answer's steps are spent by other objects, a zone of counted rules
// new to the program is not worked out for it, and what was left undone is
// not kept as the zone's refusal for the next query.
TEST(RecurrenceBounds, AZoneIsNotWorkedOutForAnAnswerWhoseStepsAreSpent) {
  const Event e = event_in_counted_zone("2024-05-01T10:00:00", R"({"frequency":"weekly"})", 5);
  const auto from = bounds_utc("2024-06-01T00:00:00Z");
  const auto to = bounds_utc("2024-07-01T00:00:00Z");
  AnswerWork answer(10);
  WorkBudget other(Context(), &answer);
  other.draw(20);
  WorkBudget budget(Context(), &answer);
  try {
    expand_event(budget, e, from, to, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const Error& err) {
    EXPECT_TRUE(is(err, ErrAnswerWorkSpent)) << err.text();
  }
  EXPECT_LT(budget.drawn(), 100);
  const auto occ = expand_event(e, from, to, nullptr);
  ASSERT_EQ(occ.size(), 4u);
  EXPECT_FALSE(occ.front().series_cut);
}

// A zone whose text is not UTF-8 (as a server may send it) is read like any
// other, and is not taken for another zone of the same shape.
TEST(RecurrenceBounds, AZoneWhoseTextIsNotUtf8IsWorkedOutForItsObject) {
  auto event_in = [](const char* id, const char* offset) {
    Event e = json::decode<Event>(R"({"id":"e","start":"2024-06-01T10:00:00","duration":"PT1H"})");
    e.time_zone = "/odd";
    e.time_zones["/odd"] = json::parse(fmt::format(
        R"({{"tzId":"/odd","standard":[{{"start":"1970-01-01T00:00:00","offsetFrom":"{0}","offsetTo":"{0}"}}]}})",
        offset));
    e.time_zones["/odd"]["tzId"] = std::string("/odd") + id;
    return e;
  };
  for (const auto& [id, offset, start] :
       {std::tuple{"\xff", "+0200", "2024-06-01T10:00:00+02:00"}, {"\xfe", "+0300", "2024-06-01T10:00:00+03:00"}}) {
    const auto occ = expand_event(event_in(id, offset), bounds_utc("2024-06-01T00:00:00Z"),
                                  bounds_utc("2024-06-02T00:00:00Z"), nullptr);
    ASSERT_EQ(occ.size(), 1u);
    EXPECT_EQ(occ[0].start.rfc3339(), start);
  }
}

// Observances of daily counted rules change more often than any real zone:
// refused at once, however long their counts, without walking them.
TEST(RecurrenceBounds, ZonesOfDailyCountedRulesAreRefusedWithinTheirBound) {
  std::string standard;
  for (int i = 0; i < 100; ++i) {
    standard += fmt::format(
        R"({}{{"start":"0001-01-01T02:00:00","offsetFrom":"+0100","offsetTo":"+0{}00","recurrenceRules":[{{"frequency":"daily","count":2147483647}}]}})",
        i ? "," : "", i % 10);
  }
  const Event e = json::decode<Event>(fmt::format(R"({{"id":"e","start":"2024-06-01T10:00:00","timeZone":"/daily",
      "timeZones":{{"/daily":{{"tzId":"/daily","standard":[{}]}}}}}})",
                                                  standard));
  WorkBudget budget{Context()};
  try {
    expand_event(budget, e, bounds_utc("2024-06-01T00:00:00Z"), bounds_utc("2024-07-01T00:00:00Z"), nullptr);
    ADD_FAILURE() << "no error";
  } catch (const Error& err) {
    EXPECT_TRUE(is(err, ErrZoneTooManyChanges)) << err.text();
  }
  EXPECT_LE(budget.drawn(), kMaxZoneSteps);
}

// The occurrences an answer makes draw from its steps, not only the walks
// that find them: objects whose series find their starts cheaply spend the
// answer by their number of occurrences, and those after are cut.
TEST(RecurrenceBounds, OccurrencesDrawFromTheAnswersSteps) {
  const Event every_minute = json::decode<Event>(
      fmt::format(R"({{"id":"m","start":"2024-06-01T00:00:00","timeZone":"Etc/UTC","duration":"PT1M",)"
                  R"("recurrenceRules":[{{"frequency":"daily","byHour":[{}],"byMinute":[{}]}}]}})",
                  numbers(0, 23), numbers(0, 59)));
  AnswerWork answer(200'000);
  std::vector<std::size_t> counts;
  bool last_cut = false;
  for (int i = 0; i < 10; ++i) {
    WorkBudget budget(Context(), &answer);
    const auto occ = expand_event(budget, every_minute, bounds_utc("2024-06-10T00:00:00Z"),
                                  bounds_utc("2024-06-20T00:00:00Z"), nullptr);
    counts.push_back(occ.size());
    last_cut = budget.cut();
  }
  EXPECT_EQ(counts.front(), kMaxObjectOccurrences);
  EXPECT_TRUE(answer.spent());
  EXPECT_EQ(counts.back(), 0u);
  EXPECT_TRUE(last_cut);
}

// Real calendars fit the bounds whole: each series below expands over its
// range without a cut, alone or with the others of its answer.
TEST(RecurrenceBounds, RealSeriesExpandWholeWithinTheBudgets) {
  auto event = [](const std::string& id, const char* start, const std::string& rule, const std::string& more = "") {
    return json::decode<Event>(fmt::format(
        R"({{"id":"{}","start":"{}","timeZone":"Europe/Berlin","duration":"PT1H","recurrenceRules":[{}]{}}})", id,
        start, rule, more));
  };
  std::string exceptions;
  for (int i = 0; i < 1500; ++i) {
    exceptions += fmt::format(R"({}"{}T09:00:00":{{"excluded":true}})", i ? "," : "",
                              date::format("%F", date::sys_days{date::year{2020} / 1 / 1} + date::days{2 * i}));
  }
  struct Case {
    const char* name;
    std::vector<Event> events;
    const char* from;
    const char* to;
    std::size_t count;
  } cases[] = {
      {"a weekly count rule from 1990",
       {event("w", "1990-01-01T09:00:00", R"({"frequency":"weekly","count":3000})")},
       "2024-06-01T00:00:00Z",
       "2024-07-01T00:00:00Z",
       4},
      {"an hourly count rule over 400 days",
       {event("h", "2024-01-01T00:00:00",
              fmt::format(R"({{"frequency":"daily","count":9600,"byHour":[{}]}})", numbers(0, 23)))},
       "2024-06-01T00:00:00Z",
       "2024-07-01T00:00:00Z",
       720},
      {"a daily series with an exception every other day",
       {event("d", "2020-01-01T09:00:00", R"({"frequency":"daily"})",
              fmt::format(R"(,"recurrenceOverrides":{{{}}})", exceptions))},
       "2028-01-01T00:00:00Z",
       "2028-02-01T00:00:00Z",
       15},
      {"a year of 20 daily events", {}, "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z", 20 * 366},
      {"5,000 weekly events of a month", {}, "2024-06-01T00:00:00Z", "2024-07-01T00:00:00Z", 5000 * 4},
  };
  for (int i = 0; i < 20; ++i) {
    cases[3].events.push_back(event(fmt::format("y{}", i), "2020-01-01T07:00:00", R"({"frequency":"daily"})"));
  }
  for (int i = 0; i < 5000; ++i) {
    cases[4].events.push_back(event(fmt::format("m{}", i), "2015-01-05T08:00:00",
                                    R"({"frequency":"weekly","until":"2030-01-01T00:00:00Z","byDay":[{"day":"mo"}]})"));
  }
  for (const auto& c : cases) {
    AnswerWork answer;
    std::size_t count = 0;
    for (const auto& e : c.events) {
      WorkBudget budget(Context(), &answer);
      for (const auto& o : expand_event(budget, e, bounds_utc(c.from), bounds_utc(c.to), nullptr)) {
        ++count;
        ASSERT_FALSE(o.series_cut) << c.name << " " << e.id;
      }
    }
    EXPECT_EQ(count, c.count) << c.name;
    EXPECT_FALSE(answer.spent()) << c.name;
  }
}

// A counted walk says before it begins what it surely costs: one that could
// never finish within its share costs nothing, and says what it needs. A
// counted series whose walk fits its share exactly is never refused early,
// whatever its frequency, interval, parts, until or zone.
TEST(RecurrenceBounds, ACountedWalkBeyondItsShareIsRefusedBeforeItBegins) {
  const Instant from = bounds_utc("2026-03-01T00:00:00Z"), to = bounds_utc("2026-04-01T00:00:00Z");
  auto event = [](const char* start, const char* zone, const char* rule) {
    return json::decode<Event>(fmt::format(
        R"({{"id":"s","start":"{}","timeZone":{},"duration":"PT1H","recurrenceRules":[{}]}})", start, zone, rule));
  };
  struct Result {
    std::vector<std::int64_t> starts;
    bool over_share;
    std::int64_t need, drawn;
  };
  auto run = [&](const Event& ev, std::int64_t share) {
    AnswerWork work(kMaxAnswerSteps);
    WorkBudget budget(Context(), &work, kMaxObjectSteps, share);
    Result r{{}, false, 0, 0};
    for (const auto& o : expand_event(budget, ev, from, to, nullptr)) r.starts.push_back(o.start.unix_seconds());
    r.over_share = budget.over_share();
    r.need = budget.need();
    r.drawn = budget.drawn();
    return r;
  };
  const char* kBerlin = R"("Europe/Berlin")";
  struct Case {
    const char* start;
    const char* zone;
    const char* rule;
  } fitting[] = {
      {"1970-01-01T08:00:00", "null", R"({"frequency":"daily","count":30000})"},
      {"1970-01-01T08:00:00", kBerlin, R"({"frequency":"daily","count":30000})"},
      {"1990-01-01T08:00:00", "null", R"({"frequency":"daily","interval":3,"count":5000})"},
      {"1990-01-01T08:00:00", "null", R"({"frequency":"daily","count":9000,"byDay":[{"day":"mo"},{"day":"we"}]})"},
      {"2020-01-01T00:00:00", "null", R"({"frequency":"daily","count":20000,"byHour":[1,9,17]})"},
      {"1990-01-05T10:00:00", kBerlin, R"({"frequency":"weekly","count":3000,"byDay":[{"day":"mo"},{"day":"fr"}]})"},
      {"1980-01-31T12:00:00", "null", R"({"frequency":"monthly","count":1000,"byMonthDay":[31]})"},
      {"1980-01-31T12:00:00", "null",
       R"({"frequency":"monthly","count":1000,"bySetPosition":[-1],"byDay":[{"day":"mo"},{"day":"fr"}]})"},
      {"1904-02-29T00:00:00", "null", R"({"frequency":"yearly","count":100,"byMonth":["2"],"byMonthDay":[29]})"},
      {"1980-01-01T08:00:00", kBerlin, R"({"frequency":"daily","count":90000,"until":"2030-01-01T00:00:00"})"},
      {"1980-01-01T08:00:00", "null", R"({"frequency":"daily","count":90000,"until":"2026-03-15T00:00:00Z"})"},
      {"1970-01-01T08:00:00", "null", R"({"frequency":"daily","count":20400})"},
      // Counts that end before the range, a few starts a period.
      {"1990-01-05T10:00:00", "null", R"({"frequency":"weekly","count":1000,"byDay":[{"day":"mo"},{"day":"fr"}]})"},
      {"1980-01-15T12:00:00", "null", R"({"frequency":"monthly","count":300,"byMonthDay":[1,15]})"},
      {"1990-01-05T10:00:00", "null",
       R"({"frequency":"monthly","count":200,"byDay":[{"day":"fr","nthOfPeriod":1},{"day":"mo","nthOfPeriod":-1}]})"},
      {"1990-01-05T10:00:00", "null", R"({"frequency":"monthly","count":500,"byDay":[{"day":"fr"}]})"},
      {"1970-02-01T10:00:00", "null", R"({"frequency":"yearly","count":40,"byMonth":["2","8"],"byMonthDay":[1,15]})"},
      {"1970-02-01T10:00:00", "null", R"({"frequency":"yearly","count":40,"byMonthDay":[1,15]})"},
  };
  for (const auto& c : fitting) {
    SCOPED_TRACE(c.rule);
    const Event ev = event(c.start, c.zone, c.rule);
    const Result alone = run(ev, std::numeric_limits<std::int64_t>::max());
    ASSERT_FALSE(alone.over_share);
    const Result exact = run(ev, alone.need);
    EXPECT_FALSE(exact.over_share);
    EXPECT_EQ(exact.starts, alone.starts);
    EXPECT_TRUE(run(ev, alone.need - 1).over_share);
  }
  // Walks that could never finish within the share say so before they
  // begin: a daily series counted from 1400 walks 228,000 days to 2026, a
  // weekly one from 1990 1,880 weeks, a monthly one from 1980 550 months.
  struct Refused {
    const char* start;
    const char* rule;
    std::int64_t share, least_need;
  } refused[] = {
      {"1400-01-01T09:00:00", R"({"frequency":"daily","count":300000})", 60'000, 228'000},
      {"1990-01-05T10:00:00", R"({"frequency":"weekly","count":3000})", 1'000, 1'880},
      {"1980-01-15T12:00:00", R"({"frequency":"monthly","count":1000,"byMonthDay":[15]})", 300, 540},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.rule);
    const Result costly = run(event(c.start, "null", c.rule), c.share);
    EXPECT_TRUE(costly.over_share);
    EXPECT_TRUE(costly.starts.empty());
    EXPECT_LT(costly.drawn, 100);
    EXPECT_GE(costly.need, c.least_need);
  }
}

}  // namespace
}  // namespace corvane::pim
