// Cross-checks against independent implementations installed as Debian
// packages: python3-dateutil expands a generated table of rules,
// python3-icalendar and python3-vobject read what we write, and zdump
// confirms the generated VTIMEZONE components.

#include <gtest/gtest.h>

#include <date/tz.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "ical/card_convert.h"
#include "ical/event_convert.h"
#include "ical/rrule.h"
#include "ical/timezones.h"
#include "pim/recurrence.h"
#include "support/process.h"
#include "support/rule_table.h"
#include "support/temp_dir.h"

namespace corvane::ical {
namespace {

// Without the environment variable the scripts are looked up from the working directory, which
// then has to be the root of the source tree.
std::string source_dir() {
  const char* d = std::getenv("CORVANE_SOURCE_DIR");
  return d ? d : ".";
}

std::string python_script(const char* name) { return source_dir() + "/src/ical/testdata/" + name; }

// Tries the import in a separate interpreter and takes exit status 0 as present. Callers skip
// their test when it fails, so a machine without the package reports no failure.
bool have_python_module(const char* module) {
  return ::corvane::testing::run_program({"/usr/bin/python3", "-c", std::string("import ") + module},
                                         {.quiet = true}) == 0;
}

TEST(CrossCheck, ExpansionAgreesWithDateutil) {
  if (!have_python_module("dateutil")) GTEST_SKIP() << "python3-dateutil is not installed";
  const std::string from = "2024-01-01T00:00:00Z", to = "2025-03-01T00:00:00Z";
  auto rows = ::corvane::testing::rule_table();
  std::string input;
  // One line per rule with tab-separated fields. The answers carry no key, so they have to come
  // back one line per rule in the same order: line i is compared with row i below.
  for (const auto& r : rows) input += r.zone + "\t" + r.start + "\t" + r.rule + "\t" + from + "\t" + to + "\n";
  std::string output;
  ASSERT_EQ(::corvane::testing::run_program({"/usr/bin/python3", python_script("expand_dateutil.py")},
                                            {.input = &input, .output = &output}),
            0);
  auto theirs = split(output, '\n');
  // Guards the indexing of theirs; a surplus piece, such as an empty one after the last line
  // break, does no harm.
  ASSERT_GE(theirs.size(), rows.size());
  Instant a = *Instant::parse_rfc3339(from), b = *Instant::parse_rfc3339(to);
  int mismatches = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    pim::Zone z = date::locate_zone(r.zone);
    auto rule = parse_rrule(r.rule, r.zone, false);
    auto starts = pim::expand(pim::parse_local(r.start, z), z, 0, {rule}, a, b);
    std::vector<std::string> ours;
    for (const auto& k : starts) ours.push_back(k.in_utc().rfc3339());
    // Both sides are compared as UTC instants joined by single spaces, so a differing offset,
    // order or count shows up as a different string. A rule without occurrences in the window
    // gives an empty string.
    std::string mine = join(ours, " ");
    if (mine != theirs[i]) {
      // Details are printed for the first ten mismatches only, each cut to 400 characters, while
      // the count goes on for the total below.
      if (++mismatches <= 10) {
        ADD_FAILURE() << r.zone << " " << r.start << " " << r.rule << "\n ours:   " << mine.substr(0, 400)
                      << "\n theirs: " << theirs[i].substr(0, 400);
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << rows.size() << " rules";
}

TEST(CrossCheck, ForeignReadersAcceptWhatWeWrite) {
  if (!have_python_module("icalendar") || !have_python_module("vobject")) {
    GTEST_SKIP() << "python3-icalendar or python3-vobject is not installed";
  }
  ::corvane::testing::TempDir dir;
  std::string long_text;
  // Each round is 22 octets in UTF-8, 880 in all, so the description is folded many times in the
  // midst of multi-octet characters.
  for (int i = 0; i < 40; ++i) long_text += "Grüße aus Köln – ";
  // The JSON is a format string, so its literal braces are doubled and the single pair "{}" takes
  // long_text. The series starts on the day Berlin changes to summer time, half an hour before the
  // change, so its first start and the later ones have different offsets.
  Component ev = event_from_js(json::parse(fmt::format(R"({{
    "title":"Planung; Q3, \"final\"","description":"{}","start":"2024-03-31T01:30:00","timeZone":"Europe/Berlin",
    "duration":"PT1H","recurrenceRules":[{{"frequency":"weekly","byDay":[{{"day":"su"}}],"until":"2024-06-30T00:00:00"}}],
    "participants":{{"o":{{"name":"Ann, Boss","email":"ann@example.org","roles":{{"owner":true}}}},
                     "a1":{{"name":"Bob","email":"bob@example.org","roles":{{"attendee":true}},"expectReply":true}}}},
    "alerts":{{"a1":{{"action":"display","trigger":{{"@type":"OffsetTrigger","offset":"-PT15M"}}}}}},
    "recurrenceOverrides":{{"2024-04-07T01:30:00":{{"title":"Moved","start":"2024-04-07T09:00:00"}},
                           "2024-04-14T01:30:00":{{"excluded":true}}}}}})",
                                                       long_text)),
                               nullptr);
  ::corvane::testing::write_text(dir / "event.ics", ev.bytes());
  Component v3 =
      card_from_js(json::parse(R"({"name":{"full":"Jane Doe"},"emails":{"e1":{"address":"jane@x.example","pref":1}},
    "organizations":{"o1":{"name":"Corp; Inc","units":[{"name":"R&D"}]}}})"),
                   nullptr);
  ::corvane::testing::write_text(dir / "card3.vcf", v3.bytes());
  // The stored card is passed to the conversion as its second argument, where the card before had
  // null. Its FN differs from the new name, so the check on "Zoë Example" also shows that the old
  // one was replaced.
  Component stored4 = parse_one("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:x\r\nFN:Old\r\nEND:VCARD\r\n", "VCARD");
  Component v4 = card_from_js(
      json::parse(
          R"({"name":{"full":"Zoë Example"},"emails":{"e1":{"address":"z@x.example","contexts":{"work":true}}}})"),
      &stored4);
  ::corvane::testing::write_text(dir / "card4.vcf", v4.bytes());

  std::string output;
  ASSERT_EQ(::corvane::testing::run_program(
                {"/usr/bin/python3", python_script("parse_foreign.py"), (dir / "event.ics").string(),
                 (dir / "card3.vcf").string(), (dir / "card4.vcf").string()},
                {.output = &output}),
            0)
      << output;
  // 01:30 on 31 March is still +01:00. The empty rid marks the series itself, and only the
  // participant with the attendee role is counted, not the owner.
  EXPECT_NE(
      output.find("icalendar event.ics Planung; Q3, \"final\" 2024-03-31T01:30:00+01:00 rid= attendees=1 alarms=1"),
      std::string::npos)
      << output;
  // The moved occurrence keeps its original start, 01:30, as its rid while it begins at 09:00; a
  // week after the change both are at +02:00.
  EXPECT_NE(output.find("icalendar event.ics Moved 2024-04-07T09:00:00+02:00 rid=2024-04-07T01:30:00+02:00"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("vobject event.ics 2 Planung; Q3, \"final\""), std::string::npos) << output;
  EXPECT_NE(output.find("vobject card3.vcf Jane Doe jane@x.example"), std::string::npos) << output;
  EXPECT_NE(output.find("vobject card4.vcf Zoë Example z@x.example"), std::string::npos) << output;
}

// The generated rules name the same instants as the zone database: for each
// sub-component, zdump lists a change at that instant to TZOFFSETTO.
TEST(CrossCheck, GeneratedTimezonesAgreeWithZdump) {
  if (!::corvane::testing::on_path("zdump")) GTEST_SKIP() << "zdump is not installed";
  int year = 0;
  {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900. The checks below all concern the current year.
    year = local.tm_year + 1900;
  }
  // Two zones of the northern hemisphere on different change dates, one of the southern, and one
  // without clock changes, which takes the branch for an empty RRULE.
  for (const char* zone : {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Kolkata"}) {
    Component vtz = vtimezone(zone);
    std::string output;
    ASSERT_EQ(::corvane::testing::run_program({"zdump", "-v", "-c", fmt::format("{},{}", year, year + 1), zone},
                                              {.output = &output}),
              0);
    for (const auto& sub : vtz.children) {
      std::string rrule = sub.text("RRULE");
      auto from = parse_offset(sub.text("TZOFFSETFROM"));
      auto to = parse_offset(sub.text("TZOFFSETTO"));
      ASSERT_TRUE(from && to);
      if (rrule.empty()) {
        // A sub-component without a rule stands for a fixed offset, so both offsets must agree.
        EXPECT_EQ(*from, *to);
        // No change at all this year.
        EXPECT_EQ(output.find(fmt::format(" {} UT", year)), std::string::npos) << zone << "\n" << output;
        continue;
      }
      // Where the rule falls this year, at DTSTART's time of day in the old offset.
      auto rule = parse_rrule(rrule, "", false);
      std::string dtstart = sub.text("DTSTART");
      // Rebuilds the compact form with dashes and colons and puts 1970 in place of its year:
      // "19700329T020000" becomes "1970-03-29T02:00:00".
      std::string first = fmt::format("{}-{}-{}T{}:{}:{}", 1970, dtstart.substr(4, 2), dtstart.substr(6, 2),
                                      dtstart.substr(9, 2), dtstart.substr(11, 2), dtstart.substr(13, 2));
      Instant window_from = *Instant::parse_rfc3339(fmt::format("{}-01-01T00:00:00Z", year));
      Instant window_to = *Instant::parse_rfc3339(fmt::format("{}-01-01T00:00:00Z", year + 1));
      // Expanded without a zone, so the wall clock time is counted as if it were UTC; the real
      // offset is taken off afterwards.
      auto onsets = pim::expand(pim::parse_local(first, nullptr), nullptr, 0, {rule}, window_from, window_to);
      ASSERT_EQ(onsets.size(), 1u) << zone << " " << rrule;
      // The rule gives the time in the offset valid before the change, so subtracting that offset
      // yields UTC: 02:00 at +3600 is 01:00, and 02:00 at -18000 is 07:00.
      std::time_t utc = static_cast<std::time_t>(onsets[0].unix_seconds() - *from);
      std::tm tm{};
      gmtime_r(&utc, &tm);
      char buf[64];
      // Follows the way zdump prints a time, with %e padding a one-digit day with a space, since
      // the match below is on plain text.
      std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y UT", &tm);
      bool found = false;
      std::istringstream lines(output);
      for (std::string line; std::getline(lines, line);) {
        // Both must be on the same line: zdump also lists the second before a change, still with
        // the old offset, so the instant has to appear together with the new one.
        if (line.find(buf) != std::string::npos && line.find(fmt::format("gmtoff={}", *to)) != std::string::npos) {
          found = true;
        }
      }
      EXPECT_TRUE(found) << zone << " " << sub.name << " expected a change at " << buf << " to " << *to << "\n"
                         << output;
    }
  }
}

}  // namespace
}  // namespace corvane::ical
