#pragma once
// Series as another client writes them, one for each shape of rule whose
// parts limit its frequency rather than widen it, with the days of 2025 each
// falls on; the last has a part the expansion does not apply and shows its
// start alone. Every series starts on 2025-01-15 at 08:00 UTC.

#include <string>
#include <vector>

namespace corvane::testing {

struct RuleShape {
  std::string name;  // also the series' UID and title
  std::string rule;
  std::vector<std::string> days;
};

inline const std::vector<RuleShape>& rule_shapes() {
  static const std::vector<RuleShape> shapes = {
      {"daily-february", "FREQ=DAILY;COUNT=3;BYMONTH=2", {"2025-02-01", "2025-02-02", "2025-02-03"}},
      {"daily-month-days",
       "FREQ=DAILY;BYMONTHDAY=1,15,-1;UNTIL=20250401T000000Z",
       {"2025-01-15", "2025-01-31", "2025-02-01", "2025-02-15", "2025-02-28", "2025-03-01", "2025-03-15",
        "2025-03-31"}},
      {"weekly-months",
       "FREQ=WEEKLY;BYMONTH=2,3;BYDAY=MO,TH;UNTIL=20250220T000000Z",
       {"2025-02-03", "2025-02-06", "2025-02-10", "2025-02-13", "2025-02-17"}},
      {"friday-13th", "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13", {"2025-06-13"}},
      {"monthly-months", "FREQ=MONTHLY;BYMONTH=1,7;BYMONTHDAY=15", {"2025-01-15", "2025-07-15"}},
      {"election-day", "FREQ=YEARLY;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8", {"2025-11-04"}},
      {"monthly-week-number", "FREQ=MONTHLY;BYWEEKNO=20", {"2025-01-15"}},
  };
  return shapes;
}

// The shape's series as one iCalendar object.
inline std::string rule_shape_object(const RuleShape& s) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:" + s.name +
         "\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:" + s.name +
         "\r\nDTSTART:20250115T080000Z\r\nDURATION:PT1H\r\nRRULE:" + s.rule + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

}  // namespace corvane::testing
