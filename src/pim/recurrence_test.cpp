/*
 * Pins how recurrence rules, events and duration texts turn into concrete occurrences, with fixed
 * dates around daylight-saving changes in several zones. Helpers decode JSON into rules or events
 * and turn the resulting instants back into text, so expected values read as wall-clock times or
 * RFC 3339 strings. Two paths are exercised: expand takes a start and its rules directly, while
 * expand_event takes a whole event and also applies its zone, duration, exclusions, overrides and
 * all-day flag. The duration, local-time and zone-name parsers are checked separately. The tests
 * share no variables and need no order among themselves, but the expected offsets depend on the
 * time zone data in use.
 */
#include "pim/recurrence.h"

#include <gtest/gtest.h>

#include <date/tz.h>

#include "base/error.h"
#include "base/json.h"
#include "support/scoped.h"
#include "support/temp_dir.h"

namespace corvane::pim {
namespace {

// locate_zone throws on a name it does not know, so missing zone data shows up as an exception in
// the calling test and not as a wrong offset.
Zone zone(const char* name) { return date::locate_zone(name); }
// The parse result is dereferenced without a check, so the text has to be valid RFC 3339. It may
// carry any offset, not just Z: the all-day tests pass texts ending in -03:00.
Instant utc(const char* text) { return *Instant::parse_rfc3339(text); }

// Drops the offset by rendering each instant as a wall-clock time in z. Expected lists can then
// repeat the same hour on both sides of a clock change, such as 02:30 on 30 March and on 1 April.
std::vector<std::string> locals(const std::vector<Instant>& ks, Zone z) {
  std::vector<std::string> out;
  for (const auto& k : ks) out.push_back(local_text(k, z));
  return out;
}

RecurrenceRule rule_of(const char* json_text) { return json::decode<RecurrenceRule>(json_text); }

// One row of RuleTable. The start and the wanted times are Berlin wall-clock texts, while the
// range is given in UTC; a Berlin midnight in March is 23:00Z of the day before, so keep this in
// mind when placing an instance near the edge of a range.
struct RuleCase {
  const char* name;
  const char* start;  // local, Europe/Berlin
  const char* rule;
  const char* from;
  const char* to;
  // Compared element by element, so order counts as well as content. The row with byHour [17,9]
  // wants 09:30 before 17:30: instances come out by time, not in the order the rule lists its
  // parts.
  std::vector<std::string> want;
};

// Feeds each rule to expand alone, without an event around it, so a failure here points at the
// rule walking and not at overrides, exclusions or durations.
TEST(Recurrence, RuleTable) {
  Zone berlin = zone("Europe/Berlin");
  // Some rows traced. Every second week from Wednesday 6 March with mo,fr: Monday 4 lies before
  // the start, so Friday 8 comes first, the week of the 11th is skipped, then 18 and 22 follow. A
  // count of 3 from 1 March is used up on the 3rd, so a range from the 4th is empty. Until 08:30Z
  // is 09:30 in Berlin and still admits 09:00. A rule part that is not supported gives just the
  // start, not a series with that part ignored.
  const RuleCase cases[] = {
      {"weekly on the start's day",
       "2024-03-06T10:00:00",
       R"({"frequency":"weekly"})",
       "2024-03-01T00:00:00Z",
       "2024-03-21T00:00:00Z",
       {"2024-03-06T10:00:00", "2024-03-13T10:00:00", "2024-03-20T10:00:00"}},
      {"weekly mo,fr every second week skips the Monday before the start",
       "2024-03-06T10:00:00",
       R"({"frequency":"weekly","interval":2,"byDay":[{"day":"mo"},{"day":"fr"}]})",
       "2024-03-01T00:00:00Z",
       "2024-03-23T00:00:00Z",
       {"2024-03-08T10:00:00", "2024-03-18T10:00:00", "2024-03-22T10:00:00"}},
      {"week starting on Sunday",
       "2024-03-03T10:00:00",
       R"({"frequency":"weekly","firstDayOfWeek":"su","byDay":[{"day":"sa"},{"day":"su"}]})",
       "2024-03-01T00:00:00Z",
       "2024-03-10T00:00:00Z",
       {"2024-03-03T10:00:00", "2024-03-09T10:00:00"}},
      {"monthly on the 31st skips short months",
       "2024-01-31T09:00:00",
       R"({"frequency":"monthly"})",
       "2024-01-01T00:00:00Z",
       "2024-06-01T00:00:00Z",
       {"2024-01-31T09:00:00", "2024-03-31T09:00:00", "2024-05-31T09:00:00"}},
      {"monthly last day",
       "2024-01-31T09:00:00",
       R"({"frequency":"monthly","byMonthDay":[-1]})",
       "2024-01-01T00:00:00Z",
       "2024-04-01T00:00:00Z",
       {"2024-01-31T09:00:00", "2024-02-29T09:00:00", "2024-03-31T09:00:00"}},
      {"monthly last Friday",
       "2024-01-01T09:00:00",
       R"({"frequency":"monthly","byDay":[{"day":"fr","nthOfPeriod":-1}]})",
       "2024-01-01T00:00:00Z",
       "2024-04-01T00:00:00Z",
       {"2024-01-26T09:00:00", "2024-02-23T09:00:00", "2024-03-29T09:00:00"}},
      {"monthly fifth Friday",
       "2024-01-01T09:00:00",
       R"({"frequency":"monthly","byDay":[{"day":"fr","nthOfPeriod":5}]})",
       "2024-01-01T00:00:00Z",
       "2024-07-01T00:00:00Z",
       {"2024-03-29T09:00:00", "2024-05-31T09:00:00"}},
      {"last working day",
       "2024-01-01T09:00:00",
       R"({"frequency":"monthly","bySetPosition":[-1],"byDay":[{"day":"mo"},{"day":"tu"},{"day":"we"},{"day":"th"},{"day":"fr"}]})",
       "2024-01-01T00:00:00Z",
       "2024-04-01T00:00:00Z",
       {"2024-01-31T09:00:00", "2024-02-29T09:00:00", "2024-03-29T09:00:00"}},
      {"yearly by day without byMonth looks at the start's month",
       "2024-03-01T09:00:00",
       R"({"frequency":"yearly","byDay":[{"day":"mo","nthOfPeriod":1}]})",
       "2024-01-01T00:00:00Z",
       "2026-01-01T00:00:00Z",
       {"2024-03-04T09:00:00", "2025-03-03T09:00:00"}},
      {"count counts instances before the range",
       "2024-03-01T09:00:00",
       R"({"frequency":"daily","count":3})",
       "2024-03-04T00:00:00Z",
       "2024-03-10T00:00:00Z",
       {}},
      {"count within the range",
       "2024-03-01T09:00:00",
       R"({"frequency":"daily","count":3})",
       "2024-03-02T00:00:00Z",
       "2024-03-10T00:00:00Z",
       {"2024-03-02T09:00:00", "2024-03-03T09:00:00"}},
      {"until as a date alone stops before later instances that day",
       "2024-03-01T09:00:00",
       R"({"frequency":"daily","until":"2024-03-03"})",
       "2024-03-01T00:00:00Z",
       "2024-03-10T00:00:00Z",
       {"2024-03-01T09:00:00", "2024-03-02T09:00:00"}},
      {"until in UTC is read as UTC",
       "2024-03-01T09:00:00",
       R"({"frequency":"daily","until":"2024-03-03T08:30:00Z"})",
       "2024-03-01T00:00:00Z",
       "2024-03-10T00:00:00Z",
       {"2024-03-01T09:00:00", "2024-03-02T09:00:00", "2024-03-03T09:00:00"}},
      {"daily series begun fifteen years ago",
       "2009-03-01T09:00:00",
       R"({"frequency":"daily"})",
       "2024-03-01T00:00:00Z",
       "2024-03-03T00:00:00Z",
       {"2024-03-01T09:00:00", "2024-03-02T09:00:00"}},
      {"weekly series begun fifteen years ago",
       "2009-03-02T09:00:00",
       R"({"frequency":"weekly","interval":2})",
       "2024-03-01T00:00:00Z",
       "2024-03-20T00:00:00Z",
       {"2024-03-11T09:00:00"}},
      {"monthly series begun centuries ago",
       "1600-01-15T09:00:00",
       R"({"frequency":"monthly"})",
       "2024-03-01T00:00:00Z",
       "2024-05-01T00:00:00Z",
       {"2024-03-15T09:00:00", "2024-04-15T09:00:00"}},
      {"daily in the spring gap takes the offset before the gap",
       "2024-03-30T02:30:00",
       R"({"frequency":"daily","count":3})",
       "2024-03-30T00:00:00Z",
       "2024-04-02T00:00:00Z",
       {"2024-03-30T02:30:00", "2024-03-31T03:30:00", "2024-04-01T02:30:00"}},
      {"daily by hour",
       "2024-03-01T09:00:00",
       R"({"frequency":"daily","byHour":[17,9],"byMinute":[30]})",
       "2024-03-01T00:00:00Z",
       "2024-03-03T00:00:00Z",
       {"2024-03-01T09:30:00", "2024-03-01T17:30:00", "2024-03-02T09:30:00", "2024-03-02T17:30:00"}},
      {"monthly by set position over times",
       "2024-01-01T09:00:00",
       R"({"frequency":"monthly","byMonthDay":[1],"byHour":[8,12,18],"bySetPosition":[2]})",
       "2024-01-01T00:00:00Z",
       "2024-03-01T00:00:00Z",
       {"2024-01-01T12:00:00", "2024-02-01T12:00:00"}},
      {"yearly by year day",
       "2024-01-01T09:00:00",
       R"({"frequency":"yearly","byYearDay":[1,-1]})",
       "2024-01-01T00:00:00Z",
       "2025-06-01T00:00:00Z",
       {"2024-01-01T09:00:00", "2024-12-31T09:00:00", "2025-01-01T09:00:00"}},
      {"yearly by week number",
       "2024-01-01T09:00:00",
       R"({"frequency":"yearly","byWeekNo":[20],"byDay":[{"day":"mo"}]})",
       "2024-01-01T00:00:00Z",
       "2026-01-01T00:00:00Z",
       {"2024-05-13T09:00:00", "2025-05-12T09:00:00"}},
      {"yearly last week of the year",
       "2020-01-01T09:00:00",
       R"({"frequency":"yearly","byWeekNo":[-1],"byDay":[{"day":"th"}]})",
       "2020-01-01T00:00:00Z",
       "2021-06-01T00:00:00Z",
       {"2020-12-31T09:00:00"}},
      {"a year day in a monthly rule gives the start alone",
       "2024-03-01T09:00:00",
       R"({"frequency":"monthly","byYearDay":[1]})",
       "2024-01-01T00:00:00Z",
       "2025-01-01T00:00:00Z",
       {"2024-03-01T09:00:00"}},
      {"a week number in a daily rule gives the start alone",
       "2024-03-01T09:00:00",
       R"({"frequency":"daily","byWeekNo":[20],"count":3})",
       "2024-01-01T00:00:00Z",
       "2025-01-01T00:00:00Z",
       {"2024-03-01T09:00:00"}},
      {"a day of the month in a weekly rule gives the start alone",
       "2024-03-01T09:00:00",
       R"({"frequency":"weekly","byMonthDay":[1]})",
       "2024-01-01T00:00:00Z",
       "2025-01-01T00:00:00Z",
       {"2024-03-01T09:00:00"}},
      {"a leap month gives the start alone",
       "2024-03-01T09:00:00",
       R"({"frequency":"yearly","byMonth":["5L"]})",
       "2024-01-01T00:00:00Z",
       "2027-01-01T00:00:00Z",
       {"2024-03-01T09:00:00"}},
      {"another calendar's scale gives the start alone",
       "2024-03-01T09:00:00",
       R"({"frequency":"yearly","rscale":"hebrew"})",
       "2024-01-01T00:00:00Z",
       "2027-01-01T00:00:00Z",
       {"2024-03-01T09:00:00"}},
      {"days moved that a month lacks give the start alone",
       "2024-01-31T09:00:00",
       R"({"frequency":"monthly","rscale":"gregorian","skip":"forward"})",
       "2024-01-01T00:00:00Z",
       "2024-06-01T00:00:00Z",
       {"2024-01-31T09:00:00"}},
      {"the default scale and skip are applied",
       "2024-01-31T09:00:00",
       R"({"frequency":"monthly","rscale":"Gregorian","skip":"omit"})",
       "2024-01-01T00:00:00Z",
       "2024-06-01T00:00:00Z",
       {"2024-01-31T09:00:00", "2024-03-31T09:00:00", "2024-05-31T09:00:00"}},
      {"unknown frequency gives the start alone",
       "2024-03-01T09:00:00",
       R"({"frequency":"hourly"})",
       "2024-01-01T00:00:00Z",
       "2025-01-01T00:00:00Z",
       {"2024-03-01T09:00:00"}},
  };
  for (const auto& c : cases) {
    // parse_local applies the Berlin offset in force on the start's own date, so a January start
    // is at +01:00 even when later instances of the series fall in summer time.
    Instant start = parse_local(c.start, berlin);
    // The long-running rows check that the phase survives the way to the range: every two weeks
    // from 2009-03-02 reaches 2024-03-11 after 5488 days, exactly 392 steps of 14, and the next
    // step, 25 March, lies past the range.
    auto got = expand(start, berlin, 0, {rule_of(c.rule)}, utc(c.from), utc(c.to));
    // A non-fatal check with the row's name attached, so one wrong row does not hide the results
    // of those after it.
    EXPECT_EQ(locals(got, berlin), c.want) << c.name;
  }
}

// Covers the two local times that do not map to one instant: a time that occurs twice takes its
// first pass, and a time that is skipped is read with the offset from before the change. RuleTable
// relies on the second rule for its spring gap row.
TEST(Recurrence, FallBackAmbiguousTimeIsTheFirst) {
  Zone berlin = zone("Europe/Berlin");
  // Berlin passes 02:30 twice on this night, first at +02:00 and an hour later at +01:00. The
  // first is wanted, which is 00:30Z.
  Instant t = parse_local("2024-10-27T02:30:00", berlin);
  EXPECT_EQ(t.rfc3339(), "2024-10-27T02:30:00+02:00");
  // 02:30 does not exist on this day. Read at +01:00, the offset before the gap, it becomes
  // 01:30Z, which a Berlin clock shows as 03:30.
  Instant gap = parse_local("2024-03-31T02:30:00", berlin);
  EXPECT_EQ(gap.in_utc().rfc3339(), "2024-03-31T01:30:00Z");
  Zone ny = zone("America/New_York");
  // The same two rules west of Greenwich, where the offset is negative: 01:30 at -04:00 is 05:30Z,
  // and the skipped 02:30 at -05:00 is 07:30Z.
  EXPECT_EQ(parse_local("2024-11-03T01:30:00", ny).in_utc().rfc3339(), "2024-11-03T05:30:00Z");
  EXPECT_EQ(parse_local("2024-03-10T02:30:00", ny).in_utc().rfc3339(), "2024-03-10T07:30:00Z");
}

// An until that cannot be read makes expand throw; it is not treated as a missing limit, which
// would let the series run on without end.
TEST(Recurrence, InvalidUntil) {
  Zone berlin = zone("Europe/Berlin");
  try {
    expand(parse_local("2024-03-01T09:00:00", berlin), berlin, 0, {rule_of(R"({"frequency":"daily","until":"soon"})")},
           utc("2024-03-01T00:00:00Z"), utc("2024-03-02T00:00:00Z"));
    // Reached when expand returns normally. Without it the test would pass with no exception
    // thrown at all.
    FAIL();
  } catch (const Error& e) {
    // rfind with position 0 matches at the very beginning or not at all, so this is a prefix test.
    // The text after the colon gives the detail and is left open.
    EXPECT_EQ(e.text().rfind("invalid until \"soon\": ", 0), 0u) << e.text();
  }
}

// parse_duration folds the whole text into one exact length, a day being 24 hours and a week 168.
// ParseCalendarDuration covers the form that keeps days apart from hours.
TEST(Recurrence, ParseDuration) {
  // Accepted texts, including lenient ones. An empty body gives 0, and a number without a unit
  // adds nothing, so PT10 is 0. Of two signs the first decides: +-PT5S is 5 seconds and -+PT5S is
  // minus 5.
  struct Case {
    const char* text;
    Nanos want;
  } ok[] = {
      {"PT1H30M", 90 * 60 * kSecond},
      {"-P1D", -24 * 3600 * kSecond},
      {"P1W", 168 * 3600 * kSecond},
      {"P", 0},
      {"PT", 0},
      {"", 0},
      {"+-PT5S", 5 * kSecond},
      {"-+PT5S", -5 * kSecond},
      {"P1DT2H", 26 * 3600 * kSecond},
      {"PT10", 0},
  };
  for (const auto& c : ok) EXPECT_EQ(parse_duration(c.text), c.want) << c.text;
  // Rejected texts: months, fractions, hours without the T, a unit without digits, and a number
  // too large to hold. The error quotes what remains once the leading P is taken off, so P1H and
  // 1H give the same message.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"P1M", "invalid duration \"1M\""}, {"PT1.5S", "invalid duration \"T1.5S\""},
      {"P1H", "invalid duration \"1H\""}, {"1H", "invalid duration \"1H\""},
      {"PTH", "invalid duration \"TH\""}, {"P99999999999999999999D", "invalid duration \"99999999999999999999D\""},
  };
  for (const auto& c : bad) {
    try {
      parse_duration(c.text);
      // Records the failure without leaving the test, so the remaining texts are still tried.
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

TEST(Recurrence, ParseLocal) {
  Zone berlin = zone("Europe/Berlin");
  // A trailing Z is accepted but has no effect on the zone: 09:00 stays 09:00 in Berlin, at
  // +01:00, and is not moved to 10:00.
  EXPECT_EQ(parse_local("2024-03-01T09:00:00Z", berlin).rfc3339(), "2024-03-01T09:00:00+01:00");
  EXPECT_EQ(parse_local("2024-03-01", berlin).rfc3339(), "2024-03-01T00:00:00+01:00");
  // A null zone stands for UTC, and a fraction of a second is kept.
  EXPECT_EQ(parse_local("2024-03-01T09:00:00.25", nullptr).rfc3339(), "2024-03-01T09:00:00.25Z");
  // Days and hours are range-checked, not rolled over: 30 February does not become 1 March, and
  // 24:00 does not become the next midnight. The separator has to be a T.
  for (const char* bad : {"tomorrow", "2024-02-30T00:00:00", "2024-03-01 09:00:00", "2024-03-01T24:00:00"}) {
    EXPECT_THROW(parse_local(bad, berlin), Error) << bad;
  }
}

Event event_of(const char* json_text) { return json::decode<Event>(json_text); }

// Puts start, recurrence id and title into one string so a single comparison covers all three. The
// start keeps its offset, which also shows the zone the occurrence was placed in.
std::vector<std::string> starts_of(const std::vector<Occurrence>& occ) {
  std::vector<std::string> out;
  for (const auto& o : occ) out.push_back(o.start.rfc3339() + "|" + o.recurrence_id + "|" + o.title);
  return out;
}

TEST(Recurrence, ExpandEventOverridesAndExclusions) {
  Zone utcz = zone("Etc/UTC");
  // The rule gives the Mondays 4, 11, 18 and 25 March. The excluded rule removes the first two
  // through its count of 2, and an override removes the 18th. The 25th is moved to the 26th but
  // keeps its original date as its id. The 2020 key matches no instance of the series, so it adds
  // one, which inherits the title T. The key that is not a date is passed over without failing the
  // event.
  auto ev = event_of(R"({"id":"e","title":"T","start":"2024-03-04T10:00:00","timeZone":"Europe/Berlin",
    "duration":"PT1H","calendarIds":{"c":true},
    "recurrenceRules":[{"frequency":"weekly"}],
    "excludedRecurrenceRules":[{"frequency":"weekly","count":2}],
    "recurrenceOverrides":{
      "2024-03-18T10:00:00":{"excluded":true},
      "2024-03-25T10:00:00":{"title":"moved","start":"2024-03-26T12:00:00","duration":"PT2H"},
      "2020-01-06T10:00:00":{"start":"2024-03-27T08:00:00"},
      "bad key":{"title":"x"}}})");
  auto occ = expand_event(ev, utc("2024-03-01T00:00:00Z"), utc("2024-04-01T00:00:00Z"), utcz);
  EXPECT_EQ(starts_of(occ), (std::vector<std::string>{
                                "2024-03-26T12:00:00+01:00|2024-03-25T10:00:00|moved",
                                "2024-03-27T08:00:00+01:00|2020-01-06T10:00:00|T",
                            }));
  ASSERT_EQ(occ.size(), 2u);
  // 12:00 plus the override's own PT2H; the event's PT1H would give 13:00.
  EXPECT_EQ(occ[0].end.rfc3339(), "2024-03-26T14:00:00+01:00");
  EXPECT_EQ(occ[0].calendar_id, "c");
  EXPECT_TRUE(occ[0].recurring);
}

TEST(Recurrence, ExpandEventBoundariesAndZones) {
  Zone utcz = zone("Etc/UTC");
  Instant f = utc("2024-03-01T00:00:00Z"), t = utc("2024-03-02T00:00:00Z");
  // The range includes its start and excludes its end. An event of no length exactly at f counts,
  // one exactly at t does not, and neither does one that ends at f. An event starting at 23:30
  // counts although it runs past t.
  struct Case {
    const char* event;
    size_t count;
  } cases[] = {
      {R"({"start":"2024-03-01T00:00:00","timeZone":"Etc/UTC","duration":"PT0S"})", 1},
      {R"({"start":"2024-02-29T23:00:00","timeZone":"Etc/UTC","duration":"PT1H"})", 0},
      {R"({"start":"2024-03-02T00:00:00","timeZone":"Etc/UTC","duration":"PT0S"})", 0},
      {R"({"start":"2024-03-01T23:30:00","timeZone":"Etc/UTC","duration":"PT1H"})", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_event(event_of(c.event), f, t, utcz).size(), c.count) << c.event;

  // An all-day event is a date, not an instant, so its New York zone is ignored and it starts at
  // midnight in the display zone, Tokyo. That is 15:00Z on 29 February, before f, yet the event
  // still reaches into the range.
  auto allday = event_of(R"({"start":"2024-03-01T00:00:00","timeZone":"America/New_York","showWithoutTime":true,
                             "duration":"P1D"})");
  auto occ = expand_event(allday, f, t, zone("Asia/Tokyo"));
  ASSERT_EQ(occ.size(), 1u);
  EXPECT_EQ(occ[0].start.rfc3339(), "2024-03-01T00:00:00+09:00");
  EXPECT_TRUE(occ[0].all_day);

  // An override keyed by the start of an event without rules changes that one occurrence and gives
  // it a recurrence id. The id alone does not make it recurring.
  auto single = event_of(R"({"start":"2024-03-01T10:00:00","timeZone":"Etc/UTC",
                             "recurrenceOverrides":{"2024-03-01T10:00:00":{"title":"x"}}})");
  occ = expand_event(single, f, t, utcz);
  ASSERT_EQ(occ.size(), 1u);
  EXPECT_EQ(occ[0].recurrence_id, "2024-03-01T10:00:00");
  EXPECT_FALSE(occ[0].recurring);
  EXPECT_EQ(occ[0].title, "x");

  // The event's own start and duration have to be readable, otherwise the call throws. Unreadable
  // overrides are handled differently: they are skipped and logged.
  EXPECT_THROW(expand_event(event_of(R"({"start":"later"})"), f, t, utcz), Error);
  EXPECT_THROW(expand_event(event_of(R"({"start":"2024-03-01T10:00:00","duration":"P1Y"})"), f, t, utcz), Error);
}

// Every exclusion that reads holds, whatever else beside it does not read.
TEST(Recurrence, ExclusionsThatReadHoldBesideOnesThatDoNot) {
  // Without extra members the range holds the Mondays 4, 11, 18 and 25 March. In the first row the
  // rule with until "soon" is logged while the other still removes the 4th and 11th. In the third,
  // the value "x" leaves the 4th as it was, and the 18th is removed. In the last, the bad title is
  // dropped but the new start moves the 25th to the 26th.
  struct Case {
    const char* name;
    const char* extra;  // members added to a weekly Monday series at 10:00 Berlin from 2024-03-04
    std::vector<std::string> want;
    std::vector<std::string> logged;  // texts the log must hold
  } cases[] = {
      {"an excluded rule with an unreadable until beside one that reads",
       R"("excludedRecurrenceRules":[{"frequency":"weekly","until":"soon"},
                                     {"frequency":"weekly","count":2}])",
       {"2024-03-18T10:00:00", "2024-03-25T10:00:00"},
       {"event=e1", "invalid until"}},
      {"an excluded instance whose title is of the wrong type",
       R"("recurrenceOverrides":{"2024-03-11T10:00:00":{"excluded":true,"title":5}})",
       {"2024-03-04T10:00:00", "2024-03-18T10:00:00", "2024-03-25T10:00:00"},
       {"event=e1", "id=2024-03-11T10:00:00", "member=title"}},
      {"an unreadable id and an unreadable value beside an exclusion",
       R"("recurrenceOverrides":{"bad key":{"excluded":true},"2024-03-04T10:00:00":"x",
                                 "2024-03-18T10:00:00":{"excluded":true}})",
       {"2024-03-04T10:00:00", "2024-03-11T10:00:00", "2024-03-25T10:00:00"},
       {"event=e1", "id=\"bad key\"", "id=2024-03-04T10:00:00"}},
      {"the readable members of a change stay",
       R"("recurrenceOverrides":{"2024-03-25T10:00:00":{"title":["x"],"start":"2024-03-26T10:00:00"}})",
       {"2024-03-04T10:00:00", "2024-03-11T10:00:00", "2024-03-18T10:00:00", "2024-03-26T10:00:00"},
       {"event=e1", "member=title"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the log capture so that it is destroyed after it: the directory has to
    // outlast the capture whose log path lies inside it.
    testing::TempDir dir;
    testing::LogCapture log(dir / "log");
    // The fixed text ends in a comma, so extra has to be one or more complete JSON members without
    // a trailing comma. The joined string is a temporary that lives until the end of this
    // statement, so decoding has to finish within it.
    auto ev = event_of((std::string(R"({"id":"e1","start":"2024-03-04T10:00:00","timeZone":"Europe/Berlin",
      "duration":"PT1H","recurrenceRules":[{"frequency":"weekly"}],)") +
                        c.extra + "}")
                           .c_str());
    Zone berlin = zone("Europe/Berlin");
    std::vector<std::string> got;
    for (const auto& o : expand_event(ev, utc("2024-03-01T00:00:00Z"), utc("2024-03-31T00:00:00Z"), berlin)) {
      got.push_back(local_text(o.start, berlin));
    }
    EXPECT_EQ(got, c.want);
    const std::string text = log.text();
    // Each text is searched for separately in the whole log, so neither the order of the entries
    // nor their exact wording is fixed.
    for (const auto& want : c.logged) EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  }
}

// Days and weeks keep the time of day across a daylight-saving change; hours
// are exact; an all-day event ends at midnight of the day after its last.
TEST(Recurrence, DaysAreCalendarDaysAcrossDaylightSaving) {
  // Noon on 28 March 2026 in Berlin is 11:00Z. P1D ends at noon the next day, just 23 hours later,
  // while PT24H ends at 11:00Z, which the clock then shows as 13:00. For an all-day event PT24H
  // counts as one day: 24 exact hours from midnight on the 29th would end at 01:00 on the 30th.
  struct Case {
    const char* name;
    const char* event;  // display zone Europe/Berlin
    const char* at;     // an instant inside the occurrence
    const char* want_end;
  } cases[] = {
      {"P1D into summer time", R"({"start":"2026-03-28T12:00:00","timeZone":"Europe/Berlin","duration":"P1D"})",
       "2026-03-28T12:00:00Z", "2026-03-29T12:00:00+02:00"},
      {"P1D out of summer time", R"({"start":"2026-10-24T12:00:00","timeZone":"Europe/Berlin","duration":"P1D"})",
       "2026-10-24T12:00:00Z", "2026-10-25T12:00:00+01:00"},
      {"P1W into summer time", R"({"start":"2026-03-25T09:00:00","timeZone":"Europe/Berlin","duration":"P1W"})",
       "2026-03-28T12:00:00Z", "2026-04-01T09:00:00+02:00"},
      {"P1DT2H: the day on the wall clock, the hours after it",
       R"({"start":"2026-03-28T12:00:00","timeZone":"Europe/Berlin","duration":"P1DT2H"})", "2026-03-28T12:00:00Z",
       "2026-03-29T14:00:00+02:00"},
      {"PT24H stays 24 hours", R"({"start":"2026-03-28T12:00:00","timeZone":"Europe/Berlin","duration":"PT24H"})",
       "2026-03-28T12:00:00Z", "2026-03-29T13:00:00+02:00"},
      {"P1D in New York", R"({"start":"2026-03-07T18:00:00","timeZone":"America/New_York","duration":"P1D"})",
       "2026-03-08T00:00:00Z", "2026-03-08T18:00:00-04:00"},
      {"four all-day days over the spring change", R"({"start":"2026-03-27","showWithoutTime":true,"duration":"P4D"})",
       "2026-03-28T12:00:00Z", "2026-03-31T00:00:00+02:00"},
      {"three all-day days over the autumn change", R"({"start":"2026-10-23","showWithoutTime":true,"duration":"P3D"})",
       "2026-10-24T12:00:00Z", "2026-10-26T00:00:00+01:00"},
      {"an all-day day written in hours", R"({"start":"2026-03-29","showWithoutTime":true,"duration":"PT24H"})",
       "2026-03-29T12:00:00Z", "2026-03-30T00:00:00+02:00"},
      {"an instance of a weekly series",
       R"({"start":"2026-03-21T12:00:00","timeZone":"Europe/Berlin","duration":"P1D",
           "recurrenceRules":[{"frequency":"weekly"}]})",
       "2026-03-28T12:00:00Z", "2026-03-29T12:00:00+02:00"},
      {"a changed instance's own duration",
       R"({"start":"2026-03-21T12:00:00","timeZone":"Europe/Berlin","duration":"PT1H",
           "recurrenceRules":[{"frequency":"weekly"}],
           "recurrenceOverrides":{"2026-03-28T12:00:00":{"duration":"P1D"}}})",
       "2026-03-28T12:00:00Z", "2026-03-29T12:00:00+02:00"},
  };
  Zone berlin = zone("Europe/Berlin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Instant at = utc(c.at);
    // A range of one minute picks out the single occurrence under at. In the last row the series'
    // PT1H would end exactly at 12:00Z, where the range begins, so the instance is found just when
    // the override's P1D is used for the range check too.
    auto occ = expand_event(event_of(c.event), at, Instant::from_unix(at.unix_seconds() + 60), berlin);
    ASSERT_EQ(occ.size(), 1u);
    EXPECT_EQ(occ[0].end.rfc3339(), c.want_end);
  }
}

// In Santiago the clocks go from 00:00 to 01:00 on 2026-09-06: that day
// starts at 01:00, and an all-day event still ends at the first instant of its
// end date, midnight on the days after it.
TEST(Recurrence, AnAllDayEventEndsAtTheFirstInstantOfItsEndDate) {
  // The change happens at 04:00Z, so 01:00-03:00 on the 6th is the same instant as midnight at
  // -04:00. The event of the 5th therefore ends at 01:00. PT24H from there would reach 01:00 on
  // the 7th if counted exactly, but midnight is wanted.
  struct Case {
    const char* name;
    const char* event;  // all day, display zone America/Santiago
    const char* want_start;
    const char* want_end;
  } cases[] = {
      {"the day without midnight", R"({"start":"2026-09-06","duration":"P1D"})", "2026-09-06T01:00:00-03:00",
       "2026-09-07T00:00:00-03:00"},
      {"two days from it", R"({"start":"2026-09-06","duration":"P2D"})", "2026-09-06T01:00:00-03:00",
       "2026-09-08T00:00:00-03:00"},
      {"a day written in hours", R"({"start":"2026-09-06","duration":"PT24H"})", "2026-09-06T01:00:00-03:00",
       "2026-09-07T00:00:00-03:00"},
      {"the day before, ending where that day starts", R"({"start":"2026-09-05","duration":"P1D"})",
       "2026-09-05T00:00:00-04:00", "2026-09-06T01:00:00-03:00"},
      {"a weekly series through it",
       R"({"start":"2026-08-30","duration":"P1D","recurrenceRules":[{"frequency":"weekly"}]})",
       "2026-09-06T01:00:00-03:00", "2026-09-07T00:00:00-03:00"},
      {"a changed instance of a daily series on it, with its own length",
       R"({"start":"2026-09-01","duration":"P1D","recurrenceRules":[{"frequency":"daily"}],
           "recurrenceOverrides":{"2026-09-06T00:00:00":{"duration":"P2D"}}})",
       "2026-09-06T01:00:00-03:00", "2026-09-08T00:00:00-03:00"},
  };
  Zone santiago = zone("America/Santiago");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event ev = event_of(c.event);
    // Set here for all rows instead of in their JSON. It has to precede expand_event, which would
    // otherwise treat the dates as timed starts.
    ev.show_without_time = true;
    const Instant want_start = utc(c.want_start);
    // The wanted start also serves as the beginning of the range. The daily instance of the 5th
    // ends at that very instant and so stays out.
    auto occ = expand_event(ev, want_start, Instant::from_unix(want_start.unix_seconds() + 60), santiago);
    ASSERT_FALSE(occ.empty());
    // Compares the last occurrence returned, so a row's target has to be the latest one within its
    // minute.
    EXPECT_EQ(occ.back().start.rfc3339(), c.want_start);
    EXPECT_EQ(occ.back().end.rfc3339(), c.want_end);
  }
}

// An all-day series walks on dates: one that starts on the day without
// midnight keeps midnight for its later days, and its instances are named
// by their dates, so that a deletion or change stored by date finds them.
TEST(Recurrence, AnAllDaySeriesIsWalkedOnDates) {
  // Ids carry T00:00:00 even for 6 September, when the day starts at 01:00, and a key of the date
  // alone, such as 2026-09-20, finds its instance as well. An until of 2026-09-13 still includes
  // the 13th, because the walk is at midnight. An until of 02:00Z on the 20th is 23:00 on the 19th
  // in Santiago, so the 20th is left out.
  struct Case {
    const char* name;
    const char* event;              // all day, weekly, display zone America/Santiago
    std::vector<std::string> want;  // recurrence id, start and end of each in 09-06 .. 09-21
  } cases[] = {
      {"starting on the day without midnight",
       R"({"start":"2026-09-06","duration":"P1D","recurrenceRules":[{"frequency":"weekly"}]})",
       {"2026-09-06T00:00:00 2026-09-06T01:00:00-03:00 2026-09-07T00:00:00-03:00 Weekly",
        "2026-09-13T00:00:00 2026-09-13T00:00:00-03:00 2026-09-14T00:00:00-03:00 Weekly",
        "2026-09-20T00:00:00 2026-09-20T00:00:00-03:00 2026-09-21T00:00:00-03:00 Weekly"}},
      {"starting on it, a later day deleted and one changed by date",
       R"({"start":"2026-09-06","duration":"P1D","recurrenceRules":[{"frequency":"weekly"}],
           "recurrenceOverrides":{"2026-09-13T00:00:00":{"excluded":true},"2026-09-20":{"title":"Changed"}}})",
       {"2026-09-06T00:00:00 2026-09-06T01:00:00-03:00 2026-09-07T00:00:00-03:00 Weekly",
        "2026-09-20T00:00:00 2026-09-20T00:00:00-03:00 2026-09-21T00:00:00-03:00 Changed"}},
      {"through it, that day deleted by date",
       R"({"start":"2026-08-30","duration":"P1D","recurrenceRules":[{"frequency":"weekly"}],
           "recurrenceOverrides":{"2026-09-06T00:00:00":{"excluded":true}}})",
       {"2026-09-13T00:00:00 2026-09-13T00:00:00-03:00 2026-09-14T00:00:00-03:00 Weekly",
        "2026-09-20T00:00:00 2026-09-20T00:00:00-03:00 2026-09-21T00:00:00-03:00 Weekly"}},
      {"starting on it, its first day excluded by a rule and the rest ended by a date",
       R"({"start":"2026-09-06","duration":"P1D","recurrenceRules":[{"frequency":"weekly","until":"2026-09-13"}],
           "excludedRecurrenceRules":[{"frequency":"weekly","count":1}]})",
       {"2026-09-13T00:00:00 2026-09-13T00:00:00-03:00 2026-09-14T00:00:00-03:00 Weekly"}},
      {"ended by a time in UTC that is the evening before a day in the zone",
       R"({"start":"2026-09-06","duration":"P1D","recurrenceRules":[{"frequency":"weekly","until":"2026-09-20T02:00:00Z"}]})",
       {"2026-09-06T00:00:00 2026-09-06T01:00:00-03:00 2026-09-07T00:00:00-03:00 Weekly",
        "2026-09-13T00:00:00 2026-09-13T00:00:00-03:00 2026-09-14T00:00:00-03:00 Weekly"}},
  };
  Zone santiago = zone("America/Santiago");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event ev = event_of(c.event);
    ev.title = "Weekly";
    ev.show_without_time = true;
    std::vector<std::string> got;
    // From the first instant of 6 September, 01:00-03:00, to midnight at the start of the 21st.
    // The instance of 30 August is over by then, and the 20th is the last Sunday that fits.
    for (const auto& o : expand_event(ev, utc("2026-09-06T04:00:00Z"), utc("2026-09-21T03:00:00Z"), santiago)) {
      got.push_back(o.recurrence_id + " " + o.start.rfc3339() + " " + o.end.rfc3339() + " " + o.title);
    }
    EXPECT_EQ(got, c.want);
  }
}

// Days and weeks are kept as a day count and the part after the T as an exact length, which lets
// expand_event add days on the wall clock and hours afterwards. P1W2DT30M gives 7 + 2 = 9 days and
// 1800 seconds. PT36H stays 0 days and 36 hours, with nothing carried over. A minus sign applies
// to both parts.
TEST(Recurrence, ParseCalendarDuration) {
  struct Case {
    const char* text;
    std::int64_t days;
    Nanos exact;
  } cases[] = {
      {"P1D", 1, 0},
      {"P2W", 14, 0},
      {"-P1DT1H", -1, -3600 * kSecond},
      {"PT36H", 0, 36 * 3600 * kSecond},
      {"P1W2DT30M", 9, 30 * 60 * kSecond},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    CalendarDuration d = parse_calendar_duration(c.text);
    EXPECT_EQ(d.days, c.days) << c.text;
    EXPECT_EQ(d.exact, c.exact) << c.text;
  }
  // This day count would fit in 64 bits but is rejected all the same, so the limit is lower than
  // what the field can hold.
  EXPECT_THROW(parse_calendar_duration("P99999999999999D"), Error);
}

// 5639 daily instances come before the range and have to be passed without using up any limit on
// the walk. The start is in winter at -05:00 and the result in June at -04:00, yet the clock time
// stays 08:00. The display zone may be null here because the event names a zone of its own.
TEST(Recurrence, DailyFifteenYearsBackThroughExpandEvent) {
  auto ev = event_of(R"({"start":"2010-01-01T08:00:00","timeZone":"America/New_York","duration":"PT30M",
                         "recurrenceRules":[{"frequency":"daily"}]})");
  auto occ = expand_event(ev, utc("2025-06-10T00:00:00Z"), utc("2025-06-13T00:00:00Z"), nullptr);
  ASSERT_EQ(occ.size(), 3u);
  EXPECT_EQ(occ[0].start.rfc3339(), "2025-06-10T08:00:00-04:00");
}

}  // namespace
}  // namespace corvane::pim

namespace corvane::pim {
namespace {

// load_location answers a name it refuses with the fallback zone and does not throw. Several of
// these names would lead to a real zone file if joined to a directory, and the last two carry line
// breaks after a valid name.
TEST(Recurrence, ZoneNamesAreNeverPaths) {
  Zone utcz = date::locate_zone("Etc/UTC");
  for (const char* bad : {"/usr/share/zoneinfo/Europe/Berlin", "Europe/../Europe/Berlin", "..", "Europe\\Berlin",
                          "Europe/Berlin\n", "Europe/Berlin\r\nX"}) {
    EXPECT_EQ(load_location(bad, utcz), utcz) << bad;
  }
  // Guards the loop above: a function that returned the fallback for every name would pass it.
  EXPECT_NE(load_location("Europe/Berlin", utcz), utcz);
  // An event with such a zone is placed in the display zone instead.
  auto ev = json::decode<Event>(R"({"start":"2024-03-01T10:00:00","timeZone":"/etc/localtime"})");
  // The refused zone does not fail the event; 10:00 is read in the display zone, here UTC.
  auto occ = expand_event(ev, *Instant::parse_rfc3339("2024-03-01T00:00:00Z"),
                          *Instant::parse_rfc3339("2024-03-02T00:00:00Z"), utcz);
  ASSERT_EQ(occ.size(), 1u);
  EXPECT_EQ(occ[0].start.rfc3339(), "2024-03-01T10:00:00Z");
}

}  // namespace
}  // namespace corvane::pim
