// Graph recurrence patterns against the rules they are converted to and
// from: the dates Graph's documents give a pattern (as the Graph stand-in
// expands them) must be the dates of the converted rule, expanded by the
// project's own expansion and by libical.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#ifdef CORVANE_HAVE_LIBICAL
#include <libical/ical.h>
#endif

#include "backends/exchange/calendar_convert.h"
#include "base/json.h"
#include "base/text.h"
#include "ical/rrule.h"
#include "pim/recurrence.h"
#include "support/ms_fake_calendar.h"

namespace corvane::exchange {
namespace {

// Last day compared, itself included. Rules without an end need such a bound, and it has to agree
// with the end of the window in ours().
const std::string kLast = "2027-12-31";

// Expands the rule with the project's code from 09:00 on the first day and keeps the first ten
// characters of each result, the date. The window ends at midnight after kLast, so an occurrence
// at 09:00 on kLast still counts.
std::vector<std::string> ours(const std::string& first, const pim::RecurrenceRule& rule) {
  Instant start = pim::parse_local(first + "T09:00:00", nullptr);
  std::vector<std::string> out;
  for (const auto& t : pim::expand(start, nullptr, 0, {rule}, start, pim::parse_local("2028-01-01", nullptr))) {
    out.push_back(pim::local_text(t, nullptr).substr(0, 10));
  }
  return out;
}

#ifdef CORVANE_HAVE_LIBICAL
std::vector<std::string> libical(const std::string& first, const pim::RecurrenceRule& rule) {
  // Lets libical report a bad rule through its return values instead of aborting the whole test
  // run.
  icalerror_set_errors_are_fatal(0);
  std::string text = ical::format_rrule("", false, rule);
  std::string dt = first + "T090000";
  // Turns "2024-01-10T090000" into the basic form "20240110T090000" that libical reads.
  std::erase(dt, '-');
  icalrecurrencetype r = icalrecurrencetype_from_string(text.c_str());
  icalrecur_iterator* it = icalrecur_iterator_new(r, icaltime_from_string(dt.c_str()));
  // A refusal comes back as a single entry that is no date, so the comparison fails and prints the
  // rule.
  if (!it) return {"libical refused " + text};
  std::vector<std::string> out;
  for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
    std::string d = fmt::format("{:04d}-{:02d}-{:02d}", t.year, t.month, t.day);
    // Zero-padded year-month-day text sorts by date, so comparing strings is enough. Without this
    // break a rule with no end would run far past the compared range.
    if (d > kLast) break;
    out.push_back(d);
  }
  icalrecur_iterator_free(it);
  return out;
}
#endif

// Both expansions start from the first date Graph gives, not from the start of its range, which
// need not match the pattern: a range from 2024-01-10 with day 31 first falls on the 31st. The
// emptiness check must come first, and must be an ASSERT, because front() on an empty vector is
// undefined.
void compare(const std::string& what, const std::vector<std::string>& graph, const pim::RecurrenceRule& rule) {
  ASSERT_FALSE(graph.empty()) << what;
  EXPECT_EQ(ours(graph.front(), rule), graph) << what << " as " << ical::format_rrule("", false, rule);
#ifdef CORVANE_HAVE_LIBICAL
  EXPECT_EQ(libical(graph.front(), rule), graph) << what << " as " << ical::format_rrule("", false, rule);
#endif
}

TEST(GraphRecurrence, PatternsReadWithGraphsMeaning) {
  const std::vector<std::string> patterns = {
      R"({"type": "daily", "interval": 3})",
      R"({"type": "weekly", "interval": 2, "daysOfWeek": ["monday", "thursday"], "firstDayOfWeek": "sunday"})",
      R"({"type": "weekly", "interval": 1, "daysOfWeek": ["saturday", "sunday"], "firstDayOfWeek": "monday"})",
      R"({"type": "absoluteMonthly", "interval": 1, "dayOfMonth": 31})",
      R"({"type": "absoluteMonthly", "interval": 2, "dayOfMonth": 15})",
      R"({"type": "relativeMonthly", "interval": 1, "index": "first", "daysOfWeek": ["monday", "tuesday", "wednesday", "thursday", "friday"]})",
      R"({"type": "relativeMonthly", "interval": 1, "index": "last", "daysOfWeek": ["saturday", "sunday"]})",
      R"({"type": "relativeMonthly", "interval": 3, "index": "second", "daysOfWeek": ["tuesday"]})",
      R"({"type": "relativeMonthly", "interval": 1, "index": "fourth", "daysOfWeek": ["monday", "wednesday", "friday"]})",
      R"({"type": "absoluteYearly", "interval": 1, "month": 2, "dayOfMonth": 29})",
      R"({"type": "relativeYearly", "interval": 1, "month": 11, "index": "fourth", "daysOfWeek": ["thursday"]})",
      R"({"type": "relativeYearly", "interval": 1, "month": 3, "index": "last", "daysOfWeek": ["saturday", "sunday"]})",
  };
  const std::vector<std::string> ranges = {
      R"({"type": "noEnd", "startDate": "2024-01-10"})",
      R"({"type": "numbered", "startDate": "2024-01-10", "numberOfOccurrences": 7})",
      R"({"type": "endDate", "startDate": "2024-01-10", "endDate": "2025-06-30"})",
  };
  // Pairs the 12 patterns with the 3 ranges, 36 recurrences in all, so each kind of pattern is
  // tried without an end, with a count and with an end date.
  for (const auto& p : patterns) {
    for (const auto& r : ranges) {
      std::string rec = R"({"pattern": )" + p + R"(, "range": )" + r + "}";
      // The expected dates and the converted rule come from the same JSON text, so a difference
      // lies in the conversion or in one of the expansions.
      compare(rec, ::corvane::testing::graph_recurrence_dates(rec, kLast), rule_from_graph(Json::parse(rec)));
    }
  }
}

// Goes the other way: a rule is written as a Graph recurrence, and the dates of that recurrence
// are compared with the original rule, not with one read back, so two conversion errors cannot
// cancel out.
TEST(GraphRecurrence, RulesWrittenKeepTheirDates) {
  struct Case {
    const char* rule;
    const char* start;
  } cases[] = {
      {"FREQ=DAILY;BYDAY=MO,WE,FR", "2024-01-08"},
      {"FREQ=DAILY;INTERVAL=4;UNTIL=20250301T000000Z", "2024-01-10"},
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH;WKST=SU", "2024-01-09"},
      {"FREQ=WEEKLY;INTERVAL=3", "2024-01-10"},
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", "2024-01-31"},
      {"FREQ=MONTHLY;BYDAY=SA,SU;BYSETPOS=1;COUNT=9", "2024-01-06"},
      {"FREQ=MONTHLY;BYDAY=-1FR", "2024-01-26"},
      {"FREQ=MONTHLY;INTERVAL=2;BYDAY=1MO", "2024-01-01"},
      {"FREQ=MONTHLY;BYMONTHDAY=15;COUNT=6", "2024-01-15"},
      {"FREQ=MONTHLY;BYMONTHDAY=31", "2024-01-31"},
      {"FREQ=YEARLY;BYMONTH=11;BYDAY=4TH", "2024-11-28"},
      {"FREQ=YEARLY", "2024-03-10"},
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29", "2024-02-29"},
  };
  for (const auto& c : cases) {
    pim::RecurrenceRule rule = ical::parse_rrule(c.rule, "", false);
    Instant start = pim::parse_local(std::string(c.start) + "T09:00:00", nullptr);
    Json graph = rule_to_graph(start, nullptr, "UTC", rule);
    auto dates = ::corvane::testing::graph_recurrence_dates(graph.dump(), kLast);
    ASSERT_FALSE(dates.empty()) << c.rule;
    // Each start is itself an occurrence of its rule. compare() begins at the first Graph date, so
    // without this check it could miss a recurrence that skips the start.
    EXPECT_EQ(dates.front(), c.start) << c.rule;
    compare(std::string(c.rule) + " written as " + graph.dump(), dates, rule);
  }
}

// Rules whose Graph pattern would fall on other dates are refused.
TEST(GraphRecurrence, RulesGraphWouldChangeAreRefused) {
  // For instance, BYDAY=1MO,1TU asks for two days a month, whereas a relativeMonthly pattern with
  // two weekdays picks one of them; BYDAY=MO without a position means every Monday, and
  // BYMONTHDAY=-1 counts from the end of the month, which dayOfMonth cannot express.
  for (const char* r : {"FREQ=MONTHLY;BYDAY=1MO,1TU", "FREQ=DAILY;INTERVAL=2;BYDAY=MO,WE", "FREQ=MONTHLY;BYDAY=MO",
                        "FREQ=MONTHLY;BYMONTHDAY=-1", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO",
                        "FREQ=MONTHLY;BYSETPOS=2;BYDAY=2TU", "FREQ=WEEKLY;BYMONTH=3"}) {
    pim::RecurrenceRule rule = ical::parse_rrule(r, "", false);
    EXPECT_THROW(rule_to_graph(pim::parse_local("2024-01-01T09:00:00", nullptr), nullptr, "UTC", rule), Error) << r;
  }
}

}  // namespace
}  // namespace corvane::exchange
