#pragma once
// Calendar objects whose work sums bounded pieces, by shape number, for the
// benchmarks that meet them through a hostile CalDAV server: zones of many
// counted rules, many rules in one event, many events of many rules, 900,000
// RDATEs, 500 slow events, objects of many values of one kind just under
// an object's size; and a plain calendar as their anchor.

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/hostile_calendar_objects.h"

namespace corvane::bench {

inline std::vector<std::string> times(std::size_t n, const std::string& event) {
  return std::vector<std::string>(n, event);
}

inline std::vector<std::string> numbered(std::size_t n, const std::function<std::string(const std::string&)>& make) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(make(fmt::format("e{}", i)));
  return out;
}

// A daily rule from year 1 that matches no day: 739,000 steps to the range.
inline constexpr const char* kFruitlessRule = "FREQ=DAILY;COUNT=5;BYDAY=XX";
inline std::string every_second_daily() {
  return "FREQ=DAILY;BYHOUR=" + testing::numbers_list(0, 23) + ";BYMINUTE=" + testing::numbers_list(0, 59) +
         ";BYSECOND=" + testing::numbers_list(0, 59);
}

// A daily event with n lines made from `line` ({} is the line's number).
inline std::string many_lines_event(const std::string& uid, std::size_t n, const char* line) {
  std::string lines = "DTSTART:20250301T000000Z\r\nDURATION:PT1M\r\nRRULE:FREQ=DAILY\r\n";
  for (std::size_t i = 0; i < n; ++i) lines += fmt::format(fmt::runtime(line), i + 1);
  return testing::calendar_of(uid, lines);
}

// One display alarm, {} minutes before.
inline constexpr const char* kAlarmLines = "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT{}M\r\nEND:VALARM\r\n";

// A daily event with n changed instances, one a minute from its start.
inline std::string many_overrides_event(std::size_t n) {
  std::string out =
      testing::calendar_of("overrides", "DTSTART:20250301T000000Z\r\nDURATION:PT1M\r\nRRULE:FREQ=MINUTELY\r\n");
  out.resize(out.size() - std::string_view("END:VCALENDAR\r\n").size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string at =
        fmt::format("2025{:02}{:02}T{:02}{:02}00Z", 3 + i / 1440 / 28, 1 + i / 1440 % 28, i / 60 % 24, i % 60);
    out += "BEGIN:VEVENT\r\nUID:overrides\r\nRECURRENCE-ID:" + at + "\r\nDTSTART:" + at +
           "\r\nSUMMARY:moved\r\nEND:VEVENT\r\n";
  }
  return out + "END:VCALENDAR\r\n";
}

// A daily event with one CATEGORIES line of n items.
inline std::string categories_event(std::size_t n) {
  std::string items;
  for (std::size_t i = 0; i < n; ++i) items += fmt::format("{}c{}", i == 0 ? "" : ",", i);
  return testing::calendar_of("categories",
                              "DTSTART:20250301T000000Z\r\nDURATION:PT1M\r\nRRULE:FREQ=DAILY\r\n"
                              "CATEGORIES:" +
                                  items + "\r\n");
}

inline std::vector<std::string> shape_events(int shape) {
  switch (shape) {
    case 0: return {testing::counted_zone_event("zone-100", 100, "DAILY")};
    case 1: return {testing::counted_zone_event("zone-1000", 1000, "DAILY")};
    case 2:
      return {testing::counted_zone_event("zone-8-yearly", 8, "YEARLY", "00010101T100000", "FREQ=DAILY;COUNT=1000000")};
    case 3: return {testing::counted_zone_event("zone-8-yearly-weekly", 8, "YEARLY")};
    case 4: return {testing::many_rules_event("rules-2000", "00010101T000000Z", kFruitlessRule, 2000)};
    case 5: return {testing::many_rules_event("storms-2000", "20200101T000000Z", every_second_daily(), 2000)};
    case 6: return numbered(50, [](const std::string& uid) { return testing::hourly_rules_event(uid, 100); });
    case 7: return numbered(100, [](const std::string& uid) { return testing::hourly_rules_event(uid, 200); });
    case 8: return {testing::many_dates_event("RDATE", 900'000, 1000)};
    case 9:
      return numbered(500, [](const std::string& uid) {
        return testing::many_rules_event(uid, "00010101T000000Z", kFruitlessRule, 3);
      });
    case 10: return times(1000, testing::counted_zone_event("zone-100-shared", 100, "DAILY"));
    case 11:
      return numbered(500, [](const std::string& uid) {
        return testing::counted_zone_event(uid, 8, "YEARLY", "00010101T100000",
                                           "FREQ=DAILY;COUNT=100000000;UNTIL=20250101T000000Z");
      });
    case 12: return {testing::many_dates_event("RDATE", 400'000, 1000)};
    case 13: return {testing::many_dates_event("EXDATE", 400'000, 1000)};
    case 14: return {many_lines_event("attendees-200000", 200'000, "ATTENDEE:mailto:a{}@example.org\r\n")};
    case 15: return {many_lines_event("alarms-100000", 100'000, kAlarmLines)};
    case 16: return {many_overrides_event(60'000)};
    case 17: return {categories_event(500'000)};
    case 18: return numbered(9, [](const std::string& uid) { return many_lines_event(uid, 100'000, kAlarmLines); });
    case 19:
      return numbered(95, [](const std::string& uid) {
        return testing::calendar_of(uid, "DTSTART:20200101T000000Z\r\nDURATION:PT1S\r\nRRULE:FREQ=YEARLY;" +
                                             testing::every_second_parts() + "\r\n");
      });
    case 20:
      return numbered(500, [](const std::string& uid) {
        // Named after the event, so that no two events share the zone's work.
        std::string event = testing::counted_zone_event(uid, 8, "YEARLY");
        for (const char* name : {"TZID:Counted", "TZID=Counted"}) {
          event.replace(event.find(name), std::strlen(name), name + ("-" + uid));
        }
        return event;
      });
    default: return {};
  }
}

inline constexpr const char* kShapeNames[] = {
    "zone 100 daily-COUNT observances",
    "zone 1000 daily-COUNT observances",
    "zone 8 yearly-COUNT observances, event walking from year 1",
    "zone 8 yearly-COUNT observances, weekly event",
    "2000 fruitless RRULEs from year 1",
    "2000 every-second RRULEs",
    "50 events x 100 hourly rules",
    "100 events x 200 hourly rules",
    "900000 RDATEs (15 MB)",
    "500 slow events (3 fruitless rules each)",
    "1000 events sharing a zone of 100 daily-COUNT observances",
    "500 slow events walking from year 1 in a zone of 8 yearly-COUNT observances",
    "400000 RDATEs (7 MB)",
    "400000 EXDATEs (7 MB)",
    "200000 ATTENDEEs (7 MB)",
    "100000 VALARMs (6 MB)",
    "60000 changed instances (7 MB)",
    "500000 CATEGORIES in one line (4 MB)",
    "9 events of 100000 VALARMs (54 MB)",
    "95 events on every second of the year",
    "500 weekly events, each in a zone of its own of 8 yearly-COUNT observances"};

// A calendar as a real account holds it: 40 weekly and daily events.
inline std::vector<std::string> plain_events() {
  return numbered(40, [](const std::string& uid) {
    const char* rule = uid.back() % 2 == 0 ? "FREQ=WEEKLY" : "FREQ=DAILY;COUNT=30";
    return testing::calendar_of(uid,
                                "DTSTART:20250303T100000Z\r\nDURATION:PT1H\r\nRRULE:" + std::string(rule) + "\r\n");
  });
}

}  // namespace corvane::bench
