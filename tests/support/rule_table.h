#pragma once
// The generated recurrence rules the expansion is cross-checked with against
// independent implementations: each rule from a few starts per zone, several
// of them the day before a clock change at a time the change affects.

#include <string>
#include <vector>

namespace corvane::testing {

struct RuleRow {
  std::string zone, start, rule;
};

inline std::vector<RuleRow> rule_table() {
  const std::vector<std::string> rules = {
      "FREQ=DAILY",
      "FREQ=DAILY;INTERVAL=3",
      "FREQ=DAILY;COUNT=5",
      "FREQ=DAILY;BYDAY=MO,WE,FR",
      "FREQ=DAILY;BYHOUR=8,20",
      "FREQ=DAILY;UNTIL=20240601T000000Z",
      "FREQ=WEEKLY",
      "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,FR",
      "FREQ=WEEKLY;BYDAY=SU,SA;WKST=SU",
      "FREQ=WEEKLY;BYDAY=TU;BYHOUR=9,15;BYMINUTE=0,30",
      "FREQ=WEEKLY;COUNT=10;BYDAY=TH",
      "FREQ=WEEKLY;UNTIL=20241231T235959Z;BYDAY=WE",
      "FREQ=MONTHLY",
      "FREQ=MONTHLY;BYMONTHDAY=-1",
      "FREQ=MONTHLY;BYMONTHDAY=1,15",
      "FREQ=MONTHLY;BYDAY=-1FR",
      "FREQ=MONTHLY;BYDAY=2TU",
      "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
      "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1,3",
      "FREQ=MONTHLY;INTERVAL=2;BYDAY=1MO",
      "FREQ=MONTHLY;BYMONTHDAY=10;BYHOUR=7,19;BYSETPOS=2",
      "FREQ=YEARLY",
      "FREQ=YEARLY;BYMONTH=3,10;BYDAY=-1SU",
      "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29",
      "FREQ=YEARLY;BYYEARDAY=1,100,-1",
      "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO",
      "FREQ=YEARLY;BYWEEKNO=1,-1;BYDAY=TH",
      "FREQ=YEARLY;BYYEARDAY=60;BYHOUR=6;BYMINUTE=15;BYSECOND=30",
      // Parts that limit a frequency rather than widen it.
      "FREQ=DAILY;BYMONTH=2",
      "FREQ=DAILY;BYMONTHDAY=1,15,-1",
      "FREQ=DAILY;INTERVAL=2;BYMONTH=6,7;BYDAY=SA,SU",
      "FREQ=DAILY;BYHOUR=8,12,18;BYSETPOS=-1",
      "FREQ=WEEKLY;BYMONTH=2,3;BYDAY=MO,TH",
      "FREQ=WEEKLY;BYDAY=MO,WE,FR;BYSETPOS=-1",
      "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13",
      "FREQ=MONTHLY;BYMONTH=1,7;BYMONTHDAY=15",
      "FREQ=MONTHLY;BYMONTH=3,9;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
      "FREQ=MONTHLY;COUNT=4;BYDAY=-1SU,1SU;BYMONTHDAY=1,2,3,4,5,6,7",
      "FREQ=YEARLY;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8",
      "FREQ=YEARLY;BYMONTH=5;BYDAY=MO;BYMONTHDAY=-1,-2,-3,-4,-5,-6,-7",
  };
  struct ZoneStarts {
    const char* zone;
    std::vector<std::string> starts;  // the day before a change, at a time the change affects
  };
  const std::vector<ZoneStarts> zones = {
      {"Europe/Berlin", {"2024-03-30T02:30:00", "2024-10-26T02:30:00"}},
      {"America/New_York", {"2024-03-09T02:30:00", "2024-11-02T01:30:00"}},
      {"Australia/Sydney", {"2024-04-06T02:30:00", "2024-10-05T02:30:00"}},
      {"Asia/Kolkata", {}},
  };
  const std::vector<std::string> common = {"2024-01-15T09:00:00", "2024-01-31T23:00:00", "2009-06-01T08:00:00"};
  std::vector<RuleRow> rows;
  for (const auto& z : zones) {
    std::vector<std::string> starts = common;
    starts.insert(starts.end(), z.starts.begin(), z.starts.end());
    for (const auto& s : starts) {
      for (const auto& r : rules) rows.push_back({z.zone, s, r});
    }
  }
  return rows;
}

}  // namespace corvane::testing
