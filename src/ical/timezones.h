#pragma once
// Time-zone names of calendar objects resolved to IANA zones of the system
// database, fixed-offset fallbacks from an object's own VTIMEZONE, and
// VTIMEZONE components generated from the database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "ical/content_line.h"
#include "pim/zone.h"

namespace corvane::ical {

// The database zone of that name, or nullptr. The name is only ever looked up
// in the database's list of names: empty names, names with "..", a leading
// "/", a backslash or control characters are refused before any look-up.
pim::Zone load_zone(std::string_view name);

// An IANA name for a TZID as calendar objects write it (IANA, Windows or
// behind a vendor prefix path), or "" when none is found.
std::string resolve_tzid(std::string_view tzid);

// A VTIMEZONE for an IANA name with one sub-component per offset change of
// the current year; throws Error when the name is no zone of the database.
Component vtimezone(std::string_view name);

// A VTIMEZONE as a JSCalendar TimeZone object: "tzId", and "standard" and
// "daylight" lists of rules ("start", "offsetFrom", "offsetTo",
// "recurrenceRules", RDATEs as "recurrenceOverrides"). Parts without an
// offset or with an unreadable start are left out.
Json vtimezone_to_js(const Component& vtimezone);

// The TZOFFSETTO of the first STANDARD (then DAYLIGHT) sub-component that has one.
std::optional<int> fallback_offset(const Component* vtimezone);

std::string format_offset(int seconds);
std::optional<int> parse_offset(std::string_view text);

struct Transition {
  std::int64_t at;  // Unix seconds
  int from;         // offset before, seconds east of UTC
  int to;
  std::string abbr;
};
std::vector<Transition> find_transitions(pim::Zone zone, int year);

int days_in(int year, int month);
// Day of month of the n-th (n from 1; negative: last) weekday (0 Sunday) of the month.
int nth_weekday(int year, int month, int weekday, int n);

// "SU" ... "SA" for 0 ... 6.
std::string_view weekday_code(int weekday);

}  // namespace corvane::ical
