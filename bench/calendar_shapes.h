#pragma once
// Calendar objects whose work sums bounded pieces, by shape number, for the
// benchmarks that meet them through a hostile CalDAV server: zones of many
// counted rules, many rules in one event, many events of many rules, 900,000
// RDATEs, 500 slow events; and a plain calendar as their anchor.

#include <cstddef>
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
    "500 slow events walking from year 1 in a zone of 8 yearly-COUNT observances"};

// A calendar as a real account holds it: 40 weekly and daily events.
inline std::vector<std::string> plain_events() {
  return numbered(40, [](const std::string& uid) {
    const char* rule = uid.back() % 2 == 0 ? "FREQ=WEEKLY" : "FREQ=DAILY;COUNT=30";
    return testing::calendar_of(uid,
                                "DTSTART:20250303T100000Z\r\nDURATION:PT1H\r\nRRULE:" + std::string(rule) + "\r\n");
  });
}

}  // namespace corvane::bench
