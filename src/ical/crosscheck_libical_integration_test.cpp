// Cross-check of the recurrence expansion against libical's iterator over
// the same generated rules as the python3-dateutil check.

#include <gtest/gtest.h>

#include <date/tz.h>

#include <algorithm>
#include <set>

#ifdef CORVANE_HAVE_LIBICAL
#include <libical/ical.h>
#endif

#include "base/text.h"
#include "ical/rrule.h"
#include "pim/recurrence.h"
#include "support/rule_table.h"

namespace corvane::ical {
namespace {

#ifdef CORVANE_HAVE_LIBICAL

std::string basic_form(std::string text) {
  std::erase(text, '-');
  std::erase(text, ':');
  return text;
}

TEST(CrossCheck, ExpansionAgreesWithLibical) {
  icalerror_set_errors_are_fatal(0);
  const std::string from = "2024-01-01T00:00:00Z", to = "2025-03-01T00:00:00Z";
  Instant a = *Instant::parse_rfc3339(from), b = *Instant::parse_rfc3339(to);
  auto rows = ::corvane::testing::rule_table();
  int mismatches = 0, compared = 0;
  // libical 3.0 searches a long while and then gives up (MALFORMEDDATA) on
  // BYSETPOS over hours within a month; the dateutil check covers this rule.
  const std::set<std::string> libical_refuses = {"FREQ=MONTHLY;BYMONTHDAY=10;BYHOUR=7,19;BYSETPOS=2"};
  // libical 3.0 leaves out a negative BYMONTHDAY in a daily rule and ignores
  // BYSETPOS in daily and weekly rules; the dateutil check covers these.
  const std::set<std::string> libical_differs = {"FREQ=DAILY;BYMONTHDAY=1,15,-1",
                                                 "FREQ=DAILY;BYHOUR=8,12,18;BYSETPOS=-1",
                                                 "FREQ=WEEKLY;BYDAY=MO,WE,FR;BYSETPOS=-1"};
  std::set<std::string> refused;
  for (const auto& r : rows) {
    pim::Zone z = date::locate_zone(r.zone);
    std::vector<std::string> ours;
    for (const auto& k : pim::expand(pim::parse_local(r.start, z), z, 0, {parse_rrule(r.rule, r.zone, false)}, a, b)) {
      ours.push_back(k.in_utc().rfc3339());
    }

    // libical expands in floating wall-clock time and the project's zone code
    // places each start: with a zoned start, libical 3.0's own zone handling
    // shifts starts by an hour for days to weeks after a clock change, which
    // would compare its zone tables instead of the rule expansion. The zone
    // placement itself is checked against zoneinfo by the dateutil test.
    icaltimetype dtstart = icaltime_from_string(basic_form(r.start).c_str());
    icalrecurrencetype rule = icalrecurrencetype_from_string(r.rule.c_str());
    if (!icaltime_is_null_time(rule.until)) {
      // UNTIL is in UTC; as wall-clock time in the zone it bounds the floating walk the same way.
      auto until = pim::local_seconds_of(Instant::from_unix(icaltime_as_timet(rule.until)), z);
      rule.until = icaltime_from_timet_with_zone(static_cast<time_t>(until), 0, nullptr);
    }
    if (refused.contains(r.rule) || libical_differs.contains(r.rule)) continue;
    icalrecur_iterator* it = icalrecur_iterator_new(rule, dtstart);
    if (!it) {
      EXPECT_TRUE(libical_refuses.contains(r.rule)) << "libical refused " << r.rule;
      refused.insert(r.rule);
      continue;
    }
    std::set<std::string> found;
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
      std::int64_t local = icaltime_as_timet(t);
      if (local < a.unix_seconds() - 86400) continue;  // no zone is a day away from UTC
      Instant k = pim::instant_of_local(local, 0, z);
      if (k.unix_seconds() >= b.unix_seconds()) break;
      if (k.unix_seconds() >= a.unix_seconds()) found.insert(k.in_utc().rfc3339());
    }
    icalrecur_iterator_free(it);
    std::vector<std::string> theirs(found.begin(), found.end());
    std::string mine = join(ours, " "), their = join(theirs, " ");
    ++compared;
    if (mine != their) {
      if (++mismatches <= 10) {
        ADD_FAILURE() << r.zone << " " << r.start << " " << r.rule << "\n ours:    " << mine.substr(0, 400)
                      << "\n libical: " << their.substr(0, 400);
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << compared << " rules";
  EXPECT_GE(compared * 10, static_cast<int>(rows.size()) * 9) << "libical refused too many of the rules";
}

#else

TEST(CrossCheck, ExpansionAgreesWithLibical) { GTEST_SKIP() << "libical-dev was not found when building"; }

#endif

}  // namespace
}  // namespace corvane::ical
