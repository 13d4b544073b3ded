#pragma once
// Calendar objects whose expansion or conversion costs too much without
// bounds: a zone of the event's own that changes every second, a rule that
// names every second of the year, an event of 200,000 dates, events of many
// rules, zones of many counted rules, zones never used, many attendees, and
// a card of 300,000 addresses. All dates lie in 2025. Beside them, the
// series and single events real calendars keep, to show beside the costly.

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace corvane::testing {

inline std::string numbers_list(int first, int last, bool quoted = false) {
  std::string out;
  for (int i = first; i <= last; ++i) {
    if (i != first) out += ',';
    out += quoted ? fmt::format("\"{}\"", i) : std::to_string(i);
  }
  return out;
}

// BYxxx parts naming every second of every day of the year.
inline std::string every_second_parts() {
  return "BYMONTH=" + numbers_list(1, 12) + ";BYMONTHDAY=" + numbers_list(1, 31) + ";BYHOUR=" + numbers_list(0, 23) +
         ";BYMINUTE=" + numbers_list(0, 59) + ";BYSECOND=" + numbers_list(0, 59);
}

// The same as a JSCalendar rule of the given frequency; `more` adds members.
inline std::string every_second_rule(const char* frequency, const std::string& more = std::string()) {
  return fmt::format(R"({{"frequency":"{}","byMonth":[{}],"byMonthDay":[{}],"byHour":[{}],"byMinute":[{}],)"
                     R"("bySecond":[{}]{}}})",
                     frequency, numbers_list(1, 12, true), numbers_list(1, 31), numbers_list(0, 23),
                     numbers_list(0, 59), numbers_list(0, 59), more);
}

inline std::string calendar_of(const std::string& uid, const std::string& event_lines,
                               const std::string& zones = std::string()) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\n" + zones + "BEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:" + uid + "\r\n" + event_lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A weekly event in a zone whose two observances change every second.
inline std::string zone_storm_event() {
  const std::string rule = "RRULE:FREQ=YEARLY;" + every_second_parts() + "\r\n";
  const std::string zone = "BEGIN:VTIMEZONE\r\nTZID:Storm\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n" + rule +
                           "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\n"
                           "DTSTART:19700101T000000\r\n" +
                           rule + "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  return calendar_of("zone-storm", "DTSTART;TZID=Storm:20250303T100000\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY\r\n",
                     zone);
}

// A yearly event on every second of the year.
inline std::string rule_storm_event() {
  return calendar_of("rule-storm",
                     "DTSTART:20200101T000000Z\r\nDURATION:PT1S\r\nRRULE:FREQ=YEARLY;" + every_second_parts() + "\r\n");
}

// A daily event with `count` dates of property (RDATE or EXDATE), one a minute
// from 2025-03-01 on (28 days a month), `per_line` to a line.
inline std::string many_dates_event(const char* property, std::size_t count, std::size_t per_line = 1) {
  std::string lines = "DTSTART:20250301T000000Z\r\nDURATION:PT1M\r\nRRULE:FREQ=DAILY\r\n";
  lines.reserve(lines.size() + count * 26);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t minute = i % (24 * 60), day = i / (24 * 60);
    lines += i % per_line == 0 ? fmt::format("{}{}:", i == 0 ? "" : "\r\n", property) : ",";
    const std::size_t month = 2 + day / 28;  // from March 2025, 28 days each
    lines += fmt::format("{}{:02}{:02}T{:02}{:02}00Z", 2025 + month / 12, 1 + month % 12, 1 + day % 28, minute / 60,
                         minute % 60);
  }
  return calendar_of(std::string("many-") + property, lines + "\r\n");
}

// An event of `n` RRULE lines, each the given rule.
inline std::string many_rules_event(const std::string& uid, const std::string& dtstart, const std::string& rule,
                                    std::size_t n) {
  std::string lines = "DTSTART:" + dtstart + "\r\nDURATION:PT1S\r\n";
  for (std::size_t i = 0; i < n; ++i) lines += "RRULE:" + rule + "\r\n";
  return calendar_of(uid, lines);
}

// A daily event of `rules` rules, rule i on every hour at its own minute and
// second: 24 starts a day each.
inline std::string hourly_rules_event(const std::string& uid, int rules) {
  std::string lines = "DTSTART:20250101T000000Z\r\nDURATION:PT1S\r\n";
  for (int i = 0; i < rules; ++i) {
    lines +=
        fmt::format("RRULE:FREQ=DAILY;BYHOUR={};BYMINUTE={};BYSECOND={}\r\n", numbers_list(0, 23), i % 60, i / 60 % 60);
  }
  return calendar_of(uid, lines);
}

// A weekly event (from dtstart, with the given rule) in a zone of its own
// whose `observances` observances each change on a counted rule of the
// frequency from year 1 on, for ever.
inline std::string counted_zone_event(const std::string& uid, int observances, const char* frequency,
                                      const std::string& dtstart = "20250303T100000",
                                      const std::string& rule = "FREQ=WEEKLY") {
  std::string zone = "BEGIN:VTIMEZONE\r\nTZID:Counted\r\n";
  for (int i = 0; i < observances; ++i) {
    zone += fmt::format(
        "BEGIN:STANDARD\r\nDTSTART:0001{:02}{:02}T020000\r\nRRULE:FREQ={};COUNT=2147483647\r\n"
        "TZOFFSETFROM:+0{}00\r\nTZOFFSETTO:+0{}00\r\nEND:STANDARD\r\n",
        1 + i % 12, 1 + i / 12 % 28, frequency, (i + 9) % 10, i % 10);
  }
  zone += "END:VTIMEZONE\r\n";
  return calendar_of(uid, "DTSTART;TZID=Counted:" + dtstart + "\r\nDURATION:PT1H\r\nRRULE:" + rule + "\r\n", zone);
}

// A weekly event in a plain zone of its own, beside `unused` zones it never
// names, each costly to work out: a daily rule counted from year 1 on, on
// each Monday the 13th.
inline std::string unused_zones_event(const std::string& uid, int unused) {
  std::string zones;
  zones.reserve(static_cast<std::size_t>(unused) * 200);
  for (int i = 0; i < unused; ++i) {
    zones += fmt::format(
        "BEGIN:VTIMEZONE\r\nTZID:U{}\r\nBEGIN:STANDARD\r\nDTSTART:00010101T020000\r\n"
        "RRULE:FREQ=DAILY;COUNT=2147483647;BYDAY=MO;BYMONTHDAY=13\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:"
        "STANDARD\r\n"
        "END:VTIMEZONE\r\n",
        i);
  }
  zones +=
      "BEGIN:VTIMEZONE\r\nTZID:Plain\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0100\r\n"
      "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  return calendar_of(uid, "DTSTART;TZID=Plain:20250303T100000\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY\r\n", zones);
}

// An event of `n` attendees and no organizer: whoever saves it organizes it.
inline std::string many_attendees_event(std::size_t n) {
  std::string lines = "DTSTART:20250303T100000Z\r\nDURATION:PT1H\r\n";
  lines.reserve(lines.size() + n * 36);
  for (std::size_t i = 0; i < n; ++i) lines += fmt::format("ATTENDEE:mailto:p{}@example.org\r\n", i);
  return calendar_of("many-attendees", lines);
}

// A daily series counted from year 1400 on: its walk to 2025 takes nearly
// all the steps one object may take.
inline std::string near_bound_event(const std::string& uid) {
  return calendar_of(uid, "DTSTART:14000101T090000Z\r\nDURATION:PT30M\r\nRRULE:FREQ=DAILY;COUNT=300000\r\n");
}

// A series whose first rule, counted from 1400, matches no day (the 31st
// of February): its walk says it takes 5 steps before it begins and takes
// 228,000. A weekly rule beside it shows in any range.
inline std::string fruitless_walk_event(const std::string& uid) {
  return calendar_of(uid,
                     "DTSTART:14000101T090000Z\r\nDURATION:PT30M\r\n"
                     "RRULE:FREQ=DAILY;COUNT=5;BYMONTH=2;BYMONTHDAY=31\r\nRRULE:FREQ=WEEKLY\r\n");
}

// Calendars of `costly` near-bound series and one weekly event each; the
// first calendar holds `first_costly` of them instead, when given.
inline std::vector<std::vector<std::string>> costly_calendars(std::size_t calendars, std::size_t costly,
                                                              std::size_t first_costly) {
  std::vector<std::vector<std::string>> out(calendars);
  for (std::size_t c = 0; c < calendars; ++c) {
    const std::size_t n = c == 0 ? first_costly : costly;
    for (std::size_t i = 0; i < n; ++i) out[c].push_back(near_bound_event(fmt::format("costly-{}-{}", c, i)));
    out[c].push_back(
        calendar_of(fmt::format("plain-{}", c), "DTSTART:20250303T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY\r\n"));
  }
  return out;
}

// Nine series of the kinds real calendars keep, all running through 2025:
// daily ones counted from 1970 and 2000, every other day counted from 1995,
// weekly and monthly ones counted from 1990 and 1980, a birthday from 1970,
// the first Friday of each month counted from 2010, and weekday and weekly
// ones of recent years.
inline std::vector<std::string> real_series(const std::string& prefix) {
  const char* shapes[][2] = {
      {"19700101T080000Z", "FREQ=DAILY;COUNT=30000"},
      {"20000101T083000Z", "FREQ=DAILY;COUNT=15000"},
      {"19950101T070000Z", "FREQ=DAILY;INTERVAL=2;COUNT=10000"},
      {"19900105T100000Z", "FREQ=WEEKLY;COUNT=3000"},
      {"19800115T120000Z", "FREQ=MONTHLY;BYMONTHDAY=15;COUNT=1000"},
      {"19700310T000000Z", "FREQ=YEARLY"},
      {"20100101T170000Z", "FREQ=MONTHLY;BYDAY=1FR;COUNT=500"},
      {"20240101T090000Z", "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR"},
      {"20250303T140000Z", "FREQ=WEEKLY;BYDAY=MO,TH"},
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    out.push_back(calendar_of(fmt::format("{}-series-{}", prefix, i),
                              fmt::format("DTSTART:{}\r\nDURATION:PT30M\r\nRRULE:{}\r\n", shapes[i][0], shapes[i][1])));
  }
  return out;
}

// Single events of an hour, the i-th on day i % 28 + 1 of month i / 28 % 12
// + 1 of the year, at 8:00 UTC and the i % 10 hours after.
inline std::vector<std::string> single_events(const std::string& prefix, int year, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(calendar_of(fmt::format("{}-single-{}", prefix, i),
                              fmt::format("DTSTART:{}{:02}{:02}T{:02}0000Z\r\nDURATION:PT1H\r\n", year, i / 28 % 12 + 1,
                                          i % 28 + 1, 8 + i % 10)));
  }
  return out;
}

// A card of `count` EMAIL lines.
inline std::string many_emails_card(std::size_t count) {
  std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:many-emails\r\nFN:Many\r\n";
  card.reserve(card.size() + count * 24);
  for (std::size_t i = 0; i < count; ++i) card += fmt::format("EMAIL:a{}@example.com\r\n", i);
  return card + "END:VCARD\r\n";
}

// Cards beside the calendar objects: one of `count` ADR lines, each some 25
// bytes, after its name, e-mail and phone.
inline std::string many_addresses_card(const std::string& uid, std::size_t count) {
  std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:Many " + uid + "\r\nN:" + uid +
                     ";Many;;;\r\nEMAIL:many@example.com\r\nTEL:+49 30 1\r\n";
  card.reserve(card.size() + count * 26);
  for (std::size_t i = 0; i < count; ++i) card += fmt::format("ADR:;;Street {};Town;;;\r\n", i);
  return card + "END:VCARD\r\n";
}

// A real card: a few e-mails, phones and addresses, an organisation, a
// title, a link, a note, a birthday and keywords.
inline std::string ordinary_card(const std::string& uid) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//t//t//EN\r\nUID:" + uid +
         "\r\nFN:Ann Example\r\nN:Example;Ann;Maria;Dr.;\r\nNICKNAME:Annie\r\n"
         "EMAIL;TYPE=INTERNET,WORK,pref:ann@example.com\r\nEMAIL;TYPE=INTERNET,HOME:ann@home.example\r\n"
         "EMAIL;TYPE=INTERNET:a@example.org\r\nTEL;TYPE=CELL:+49 170 1\r\nTEL;TYPE=WORK,VOICE:+49 30 2\r\n"
         "TEL;TYPE=HOME,VOICE:+49 30 3\r\nADR;TYPE=WORK:;;Main Street 1;Berlin;;10115;Germany\r\n"
         "ADR;TYPE=HOME:;;Side Road 2;Potsdam;;14467;Germany\r\nADR:PO Box 7;;;Hamburg;;20095;Germany\r\n"
         "ORG:Example Ltd;Sales;North\r\nTITLE:Account manager\r\nROLE:Buyer\r\nURL:https://example.com/ann\r\n"
         "BDAY:1980-04-12\r\nNOTE:Met at the fair\\, spring\r\nCATEGORIES:customers,fair\r\nEND:VCARD\r\n";
}

}  // namespace corvane::testing
