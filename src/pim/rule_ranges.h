#pragma once
// The ranges RFC 5545 gives the parts of a recurrence rule (and JSCalendar
// its members): a rule with a value outside them is refused when it is read,
// so that no expansion negates or indexes with it.

#include "base/error.h"
#include "pim/records.h"

namespace corvane::pim {

// A recurrence rule with a value outside its range.
extern const Error ErrRuleOutOfRange;

// Throws ErrRuleOutOfRange, naming the part and its value, for the first
// value out of range: interval and count below 0, nthOfPeriod beyond ±53,
// byMonthDay beyond ±31, byYearDay and bySetPosition beyond ±366, byWeekNo
// beyond ±53 (none of these 0 where given), byMonth other than 1 to 12 with an
// optional "L", byHour beyond 0–23, byMinute beyond 0–59, bySecond beyond 0–60.
void check_rule_ranges(const RecurrenceRule& rule);

// Whether err marks an object no real calendar holds (a rule value out of
// range, a zone that changes too often): worth a warning with its id, where
// other unreadable objects are common.
bool is_hostile_object(const Error& err);

}  // namespace corvane::pim
