#pragma once
// RRULE property values and the recurrence rule records of the event map.

#include <string>
#include <string_view>

#include "pim/records.h"
#include "pim/zone.h"

namespace corvane::ical {

// zone: the event's IANA name, empty for floating and all-day events. An
// UNTIL in UTC becomes wall-clock time in that zone; without a zone it keeps
// its "Z", so that it stays a UTC time. Throws Error.
pim::RecurrenceRule parse_rrule(std::string_view value, std::string_view zone, bool all_day);

// The RRULE value of a rule of an event in that zone. Throws Error when a
// part holds a line break or another control character.
// own: the zone itself where the object defines it (zone is then its id).
std::string format_rrule(std::string_view zone, bool all_day, const pim::RecurrenceRule& rule, pim::Zone own = nullptr);

}  // namespace corvane::ical
