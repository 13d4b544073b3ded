/*
 * Checks how recurrence rules are read, written and expanded, together with the duration, UID and
 * JSON comparison helpers that sit beside them. The tables pair an input with the exact text
 * expected, so the order of the parts and of the JSON members counts as well. Two tests go past
 * the text: one sends whole calendars through parsing, conversion and expansion, the other
 * compares the dates a rule gives with a published list. The table rows use EXPECT checks, so a
 * mismatch in one row does not stop the rows after it.
 */
#include "ical/rrule.h"

#include <gtest/gtest.h>

#include <date/tz.h>

#include <set>
#include <string_view>
#include <vector>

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

// Encodes the whole parsed rule, so that one string comparison covers every field written. A value
// that should have been dropped shows up as an extra member, which a check of single fields would
// miss.
std::string rule_json(std::string_view value, std::string_view zone, bool all_day = false) {
  return json::encode(parse_rrule(value, zone, all_day));
}

// A UTC UNTIL becomes wall-clock time of the zone: 23:00Z on 31 January is midnight on 1 February
// in Berlin. A bare date covers the whole day for a timed event, hence 23:59:59, but reads as
// 00:00:00 for an all-day one. Numbers that do not read are dropped one by one: "1, 15" keeps the
// 1 and loses " 15" because of its blank, and COUNT=x leaves no count. Unknown parts and parts
// without "=" are skipped, and a second BYSETPOS adds to the first.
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

// A missing FREQ fails in the same way as an unknown one, with an empty name in the message. The
// name is quoted in lower case whatever the case of the input.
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
      // Reached only when nothing was thrown. Without it a rule that is wrongly accepted would
      // pass its row unnoticed.
      ADD_FAILURE() << c.value;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.error);
    }
  }
  // Unlike COUNT=x, which is dropped, an UNTIL that is no date fails the whole rule. "2024" is too
  // short for a date, and "20241305" names a month 13.
  EXPECT_THROW(parse_rrule("FREQ=DAILY;UNTIL=2024", "", false), Error);
  EXPECT_THROW(parse_rrule("FREQ=DAILY;UNTIL=20241305", "", false), Error);
}

// A number past the int reads as no other number: the rule is invalid, as
// one with a value one past its range is, wherever it is read (the event's
// rule, its zone's). A count past the int has no end.
TEST(RRule, NumbersPastTheIntMakeTheRuleInvalid) {
  struct Case {
    const char* rule;
    // True when the event must fail, whether while it is converted or while its rule is expanded.
    // The row does not say which of the two it is.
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
    // A null zone_rule leaves the observance without an RRULE line, so the zone has a single
    // change in 1970 and stays at +0100 for the event's dates.
    const std::string zone_rule = c.zone_rule ? fmt::format("RRULE:{}\r\n", c.zone_rule) : "";
    // The event names the zone defined in the same object by its TZID, so a bad number in either
    // rule has to be met on the way to the occurrences. The event begins on the first day of the
    // window used below.
    const std::string text = fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Own\r\nBEGIN:STANDARD\r\n"
        "DTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n{}END:STANDARD\r\nEND:VTIMEZONE\r\n"
        "BEGIN:VEVENT\r\nUID:u\r\nDTSTAMP:20250101T000000Z\r\nDTSTART;TZID=Own:20250101T100000\r\n"
        "DURATION:PT1H\r\nRRULE:{}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
        zone_rule, c.rule);
    std::size_t occurrences = 0;
    // Conversion and expansion share one try, because an error from either stage is an acceptable
    // outcome for an invalid row. What matters is that no list of occurrences comes out.
    try {
      const auto ev = json::from_json<pim::Event>(event_to_js(parse_one(text, "VCALENDAR")));
      occurrences = pim::expand_event(Context::background(), ev, *Instant::parse_rfc3339("2025-01-01T00:00:00Z"),
                                      *Instant::parse_rfc3339("2026-02-01T00:00:00Z"), nullptr)
                        .size();
      // Only a row that threw nothing gets here, so an invalid row fails at this line, and the
      // message shows how many occurrences it gave.
      EXPECT_FALSE(c.invalid) << c.rule << " " << (c.zone_rule ? c.zone_rule : "") << ": " << occurrences;
    } catch (const Error& e) {
      // A valid row that throws is caught here too, and fails because its invalid flag is false.
      EXPECT_TRUE(c.invalid) << c.rule << ": " << e.text();
      // The kind of the error counts, not just that there is one: vtimezone_to_js drops other
      // errors from an observance's rule and passes only this kind on. An error of another kind
      // would be lost there, and the zone would go on without its rule.
      EXPECT_TRUE(is(e, pim::ErrRuleOutOfRange)) << c.rule << ": " << e.text();
      EXPECT_TRUE(pim::is_hostile_object(e)) << c.rule;
    }
    // An interval of 2147483647 days puts the second occurrence more than five million years after
    // the first, so only the start lies in the window. A step that wrapped around could land
    // inside it and raise the number.
    if (std::string_view(c.rule).find("INTERVAL") != std::string_view::npos && !c.invalid) {
      EXPECT_EQ(occurrences, 1u) << c.rule;
    }
    // A count past the int must act as no end at all. One occurrence a day from 1 January 2025 to
    // 31 January 2026 makes 365 + 31 = 396, the whole window.
    if (std::string_view(c.rule).find("COUNT") != std::string_view::npos && !c.invalid) {
      EXPECT_EQ(occurrences, 396u) << c.rule;
    }
  }
  // Zero is the stored form of "no count". The largest int is still kept as it stands, and one
  // more gives 0 rather than the negative number a wrap would leave.
  EXPECT_EQ(parse_rrule("FREQ=DAILY;COUNT=2147483648", "", false).count, 0);
  EXPECT_EQ(parse_rrule("FREQ=DAILY;COUNT=2147483647", "", false).count, 2147483647);
  EXPECT_EQ(parse_rrule("FREQ=DAILY;INTERVAL=2147483647", "", false).interval, 2147483647);
  // The message repeats the number as it was written, although an int cannot hold it.
  try {
    parse_rrule("FREQ=DAILY;INTERVAL=2147483648", "", false);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "recurrence rule INTERVAL 2147483648 out of range");
  }
}

// An interval of 1 is the default and is not written. Midnight on 1 February in Berlin goes back
// to 23:00Z the day before, the reverse of the first row of Parse. An all-day rule gets a bare
// date, a floating one a time without "Z", and an until that already has its "Z" is not shifted by
// the zone. Where the zone is unknown or the until does not read, UNTIL is left out and the rest
// of the rule is still written. The last row fixes the order of the parts.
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

// The output is compared with the input as text, so the values here have to be in the order
// format_rrule writes: RSCALE stands before FREQ, BYSETPOS after the other BY parts. "5L" also
// shows that a month has to be kept as text, since a number would lose its suffix.
TEST(RRule, ExtraPartsSurviveARoundTrip) {
  for (const char* value :
       {"FREQ=YEARLY;BYYEARDAY=100,-1;BYWEEKNO=20,-2;BYHOUR=9,17;BYMINUTE=0,30;BYSECOND=5;BYSETPOS=2",
        "RSCALE=HEBREW;FREQ=YEARLY;BYMONTH=5L;SKIP=FORWARD"}) {
    auto rule = parse_rrule(value, "Europe/Berlin", false);
    EXPECT_EQ(format_rrule("Europe/Berlin", false, rule), value);
    // ... also through the JSON form the page edits.
    auto back = json::decode<pim::RecurrenceRule>(json::encode(rule));
    // Catches a field that parse_rrule fills but the JSON form does not carry. The check above
    // would still pass in that case, and the part would vanish once the rule had been through
    // JSON.
    EXPECT_EQ(format_rrule("Europe/Berlin", false, back), value);
  }
}

// In these raw strings \r and \n are JSON escapes, so the control characters exist only after
// json::decode. Written out unchanged they would end the content line, and what follows, such as
// END:VEVENT, would be read as a line of its own. Each row puts the break into a different text
// field, so a new text field needs a row here too.
TEST(RRule, FormatRefusesLineBreaks) {
  for (const char* rule :
       {R"({"frequency":"weekly\r\nEND:VEVENT"})", R"({"frequency":"weekly","byDay":[{"day":"mo\nX:1"}]})",
        R"({"frequency":"weekly","firstDayOfWeek":"su\r"})", R"({"frequency":"yearly","byMonth":["3\n"]})",
        R"({"frequency":"yearly","rscale":"hebrew\r\nX:1"})", R"({"frequency":"monthly","skip":"forward\n"})"}) {
    EXPECT_THROW(format_rrule("", false, json::decode<pim::RecurrenceRule>(rule)), Error) << rule;
  }
}

// Days are the largest unit: a week is P7D, and 26 hours are P1DT2H. Units that are zero are left
// out, except in PT0S, and the fraction of 1.5 seconds is cut off. INT64_MIN has no positive
// counterpart in 64 bits, so its sign cannot be removed by plain negation. Its 9223372036 whole
// seconds are 106751 days and 85636 seconds, which is 23:47:16.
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

// RFC 5545's own examples of rules that name months, days of the month,
// week days and set positions, with the dates the RFC lists for them (all at
// 09:00 in New York), each up to the end of the RFC's list.
TEST(RRule, ExpansionGivesTheRfcExamplesDates) {
  struct Case {
    const char* what;
    const char* start;  // basic form, America/New_York
    const char* rule;
    const char* until;  // the window's end, a date in that zone
    std::vector<std::string> dates;
  };
  // The 3 * 31 = 93 dates are shared by the first two rows, which state one schedule in two ways:
  // BYMONTH with all seven week days in a yearly rule, and BYMONTH as a filter on a daily one.
  std::vector<std::string> januaries;
  for (int y : {1998, 1999, 2000}) {
    for (int d = 1; d <= 31; ++d) januaries.push_back(fmt::format("{}01{:02d}", y, d));
  }
  // UNTIL is inclusive: 14:00Z on 31 January 2000 is 09:00 in New York, so that day still counts.
  // With every other week from Tuesday 5 August 1997, Sunday the 10th closes the first week if
  // weeks start on Monday, but opens the skipped week if they start on Sunday, so the 17th comes
  // instead. A start that does not match its rule is no occurrence, as 2 September 1997 shows for
  // Friday the 13th. The missing February 30 uses up none of its rule's COUNT.
  const Case cases[] = {
      {"every day in January for 3 years, yearly form", "19980101T090000",
       "FREQ=YEARLY;UNTIL=20000131T140000Z;BYMONTH=1;BYDAY=SU,MO,TU,WE,TH,FR,SA", "20010101", januaries},
      {"every day in January for 3 years, daily form", "19980101T090000", "FREQ=DAILY;UNTIL=20000131T140000Z;BYMONTH=1",
       "20010101", januaries},
      {"weekly on Tuesday and Thursday for five weeks",
       "19970902T090000",
       "FREQ=WEEKLY;UNTIL=19971007T000000Z;WKST=SU;BYDAY=TU,TH",
       "19980101",
       {"19970902", "19970904", "19970909", "19970911", "19970916", "19970918", "19970923", "19970925", "19970930",
        "19971002"}},
      {"every other week on Monday, Wednesday and Friday",
       "19970901T090000",
       "FREQ=WEEKLY;INTERVAL=2;UNTIL=19971224T000000Z;WKST=SU;BYDAY=MO,WE,FR",
       "19980101",
       {"19970901", "19970903", "19970905", "19970915", "19970917", "19970919", "19970929", "19971001", "19971003",
        "19971013", "19971015", "19971017", "19971027", "19971029", "19971031", "19971110", "19971112", "19971114",
        "19971124", "19971126", "19971128", "19971208", "19971210", "19971212", "19971222"}},
      {"monthly on the first Friday",
       "19970905T090000",
       "FREQ=MONTHLY;COUNT=10;BYDAY=1FR",
       "19990101",
       {"19970905", "19971003", "19971107", "19971205", "19980102", "19980206", "19980306", "19980403", "19980501",
        "19980605"}},
      {"every other month on the first and last Sunday",
       "19970907T090000",
       "FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU",
       "19990101",
       {"19970907", "19970928", "19971102", "19971130", "19980104", "19980125", "19980301", "19980329", "19980503",
        "19980531"}},
      {"monthly on the second-to-last Monday",
       "19970922T090000",
       "FREQ=MONTHLY;COUNT=6;BYDAY=-2MO",
       "19990101",
       {"19970922", "19971020", "19971117", "19971222", "19980119", "19980216"}},
      {"monthly on the third-to-last day",
       "19970928T090000",
       "FREQ=MONTHLY;BYMONTHDAY=-3",
       "19980227",
       {"19970928", "19971029", "19971128", "19971229", "19980129", "19980226"}},
      {"monthly on the 2nd and 15th",
       "19970902T090000",
       "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=2,15",
       "19990101",
       {"19970902", "19970915", "19971002", "19971015", "19971102", "19971115", "19971202", "19971215", "19980102",
        "19980115"}},
      {"monthly on the first and last day",
       "19970930T090000",
       "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=1,-1",
       "19990101",
       {"19970930", "19971001", "19971031", "19971101", "19971130", "19971201", "19971231", "19980101", "19980131",
        "19980201"}},
      {"every 18 months on the 10th to 15th",
       "19970910T090000",
       "FREQ=MONTHLY;INTERVAL=18;COUNT=10;BYMONTHDAY=10,11,12,13,14,15",
       "20010101",
       {"19970910", "19970911", "19970912", "19970913", "19970914", "19970915", "19990310", "19990311", "19990312",
        "19990313"}},
      {"every Tuesday, every other month",
       "19970902T090000",
       "FREQ=MONTHLY;INTERVAL=2;BYDAY=TU",
       "19980401",
       {"19970902", "19970909", "19970916", "19970923", "19970930", "19971104", "19971111", "19971118", "19971125",
        "19980106", "19980113", "19980120", "19980127", "19980303", "19980310", "19980317", "19980324", "19980331"}},
      {"yearly in June and July",
       "19970610T090000",
       "FREQ=YEARLY;COUNT=10;BYMONTH=6,7",
       "20030101",
       {"19970610", "19970710", "19980610", "19980710", "19990610", "19990710", "20000610", "20000710", "20010610",
        "20010710"}},
      {"every other year in January, February and March",
       "19970310T090000",
       "FREQ=YEARLY;INTERVAL=2;COUNT=10;BYMONTH=1,2,3",
       "20050101",
       {"19970310", "19990110", "19990210", "19990310", "20010110", "20010210", "20010310", "20030110", "20030210",
        "20030310"}},
      {"every Thursday in March",
       "19970313T090000",
       "FREQ=YEARLY;BYMONTH=3;BYDAY=TH",
       "19990401",
       {"19970313", "19970320", "19970327", "19980305", "19980312", "19980319", "19980326", "19990304", "19990311",
        "19990318", "19990325"}},
      {"every Thursday in June, July and August",
       "19970605T090000",
       "FREQ=YEARLY;BYDAY=TH;BYMONTH=6,7,8",
       "19990901",
       {"19970605", "19970612", "19970619", "19970626", "19970703", "19970710", "19970717", "19970724",
        "19970731", "19970807", "19970814", "19970821", "19970828", "19980604", "19980611", "19980618",
        "19980625", "19980702", "19980709", "19980716", "19980723", "19980730", "19980806", "19980813",
        "19980820", "19980827", "19990603", "19990610", "19990617", "19990624", "19990701", "19990708",
        "19990715", "19990722", "19990729", "19990805", "19990812", "19990819", "19990826"}},
      {"every Friday the 13th",
       "19970902T090000",
       "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13",
       "20001014",
       {"19980213", "19980313", "19981113", "19990813", "20001013"}},
      {"the first Saturday after the first Sunday",
       "19970913T090000",
       "FREQ=MONTHLY;BYDAY=SA;BYMONTHDAY=7,8,9,10,11,12,13",
       "19980614",
       {"19970913", "19971011", "19971108", "19971213", "19980110", "19980207", "19980307", "19980411", "19980509",
        "19980613"}},
      {"every 4 years, the first Tuesday after a Monday in November",
       "19961105T090000",
       "FREQ=YEARLY;INTERVAL=4;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8",
       "20041201",
       {"19961105", "20001107", "20041102"}},
      {"the third of Tuesday, Wednesday or Thursday",
       "19970904T090000",
       "FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3",
       "19990101",
       {"19970904", "19971007", "19971106"}},
      {"the second-to-last weekday",
       "19970929T090000",
       "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2",
       "19980331",
       {"19970929", "19971030", "19971127", "19971230", "19980129", "19980226", "19980330"}},
      {"week start Monday",
       "19970805T090000",
       "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO",
       "19990101",
       {"19970805", "19970810", "19970819", "19970824"}},
      {"week start Sunday",
       "19970805T090000",
       "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU",
       "19990101",
       {"19970805", "19970817", "19970819", "19970831"}},
      {"February 30 is left out",
       "20070115T090000",
       "FREQ=MONTHLY;BYMONTHDAY=15,30;COUNT=5",
       "20090101",
       {"20070115", "20070130", "20070215", "20070315", "20070330"}},
  };
  const char* zone = "America/New_York";
  pim::Zone z = date::locate_zone(zone);
  // Turns the basic form into the extended one for parse_local: "19980101T090000" gives
  // "1998-01-01T09:00:00". The eight characters of a bare date give "2001-01-01" without a time,
  // and the size check keeps substr from starting past their end.
  auto extended = [](std::string_view basic) {
    return fmt::format("{}-{}-{}{}", basic.substr(0, 4), basic.substr(4, 2), basic.substr(6, 2),
                       basic.size() > 8
                           ? fmt::format("T{}:{}:{}", basic.substr(9, 2), basic.substr(11, 2), basic.substr(13, 2))
                           : std::string());
  };
  for (const auto& c : cases) {
    const Instant start = pim::parse_local(extended(c.start), z);
    // Each window ends after the last date listed. For the rules with COUNT it ends well after:
    // the ten first Fridays stop in June 1998 but the window runs to January 1999, so a count that
    // is not kept shows as extra dates.
    const Instant end = pim::parse_local(extended(c.until), z);
    std::vector<std::string> got;
    for (const auto& k : pim::expand(start, z, 0, {parse_rrule(c.rule, zone, false)}, start, end)) {
      const std::string local = pim::local_text(k, z);
      // The wall-clock time has to stay at nine while the UTC time moves between 13:00 and 14:00
      // with daylight saving. A step in fixed 24-hour days would fail here after the first change.
      EXPECT_EQ(local.substr(10), "T09:00:00") << c.what;
      // Cuts the two hyphens out of the local date, "1997-09-02" to "19970902", to match the form
      // of the table.
      got.push_back(local.substr(0, 4) + local.substr(5, 2) + local.substr(8, 2));
    }
    // Comparing the whole lists also catches dates that are doubled, missing or out of order.
    EXPECT_EQ(got, c.dates) << c.what << ": " << c.rule;
  }
}

// A week becomes seven days, 90 minutes carry over into the hour, and a zero loses its sign. Empty
// text counts as zero, while text that is no duration comes back unchanged instead of throwing.
TEST(Duration, Normalize) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {{"P1W", "P7D"}, {"-PT0S", "PT0S"}, {"PT90M", "PT1H30M"}, {"", "PT0S"}, {"soon", "soon"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_duration(c.text), c.want) << c.text;
}

// Looks at the fixed places of a version 4 UUID: the digit at index 14 is the version, and the one
// at 19 holds the variant, whose two top bits leave only 8, 9, a or b.
TEST(Uid, VersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string u = new_uid();
    // An ASSERT rather than an EXPECT, since the lines below index up to 23 and must not run on a
    // shorter string.
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[23], '-');
    seen.insert(u);
  }
  // The set drops duplicates, so a repeated UID leaves fewer than 50.
  EXPECT_EQ(seen.size(), 50u);
}

// At the top level null, false, "" and the empty containers are interchangeable, but 0 is not one
// of them. Inside an object a member that is null or "" still differs from one that is absent. The
// order of members does not matter, nor does 1 against 1.0, while the order of array elements
// does.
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
  // The canonical text sorts the object's members by name but leaves the array in its order.
  EXPECT_EQ(canonical(json::parse(R"({"b":1,"a":[true,"x"]})")), R"({"a":[true,"x"],"b":1})");
}

}  // namespace
}  // namespace corvane::ical
