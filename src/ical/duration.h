#pragma once
// Durations as ISO 8601 text, and the random identifiers of new objects.

#include <cstdint>
#include <string>
#include <string_view>

#include "pim/recurrence.h"

namespace corvane::ical {

// A signed nanosecond span as "P1DT2H", "PT1H30M", "-PT15M"; zero is "PT0S".
// Days count 24 hours; weeks and fractions of a second are never written.
std::string format_duration(std::int64_t nanos);
// A calendar duration as "P1DT2H", "PT24H": its days alone as days, its
// exact part in hours, minutes and seconds; zero is "PT0S".
std::string format_calendar_duration(const pim::CalendarDuration& d);
// The text in the form format_duration writes when it reads as a duration,
// otherwise unchanged.
std::string normalize_duration(std::string_view text);

// A random version-4 UUID in lower-case text form with hyphens.
std::string new_uid();

}  // namespace corvane::ical
