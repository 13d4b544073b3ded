#pragma once
// Date-time values of events (DTSTART, DTEND, RECURRENCE-ID, EXDATE, RDATE,
// absolute alarm triggers) read with the time zones of their calendar object,
// and written back with TZID parameters; upkeep of the VTIMEZONE components.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/instant.h"
#include "base/json.h"
#include "ical/content_line.h"
#include "pim/zone.h"

namespace corvane::ical {

struct DateTime {
  std::string local;  // YYYY-MM-DDTHH:MM:SS
  // IANA name, "Etc/UTC", the id of a zone the object defines itself, or
  // empty for dates and floating times
  std::string zone;
  bool all_day = false;
  Instant instant;  // dates and floating times: the wall clock read as UTC

  // The local text as seen in that zone; unchanged for floating and all-day
  // values and for no zone.
  std::string in(pim::Zone z) const;
};

// The time zones of one calendar object: its VTIMEZONE definitions whose
// TZID names no IANA or Windows zone are zones of their own rules, known by
// the JSCalendar id "/" + TZID. A zone is worked out when first asked for,
// so that the zones an object defines and never uses cost nothing: the
// calendar must stay in place, unchanged, while the context is used.
class TzContext {
 public:
  explicit TzContext(const Component* calendar);
  // Throws Error "invalid date <quoted value>" / "invalid date-time <quoted value>".
  DateTime parse(const Prop& prop) const;
  // The zone of a JSCalendar time-zone id: one of the object's own, else the
  // database zone of that name, else none.
  pim::Zone zone(std::string_view id) const;
  // The TZID to write for a JSCalendar time-zone id.
  std::string tzid(std::string_view id) const;
  // The JSCalendar TimeZone object of one of the object's own zones, or null.
  const Json* definition(std::string_view id) const;

 private:
  struct Own {
    std::string tzid;
    const Component* vtimezone;
    std::optional<Json> definition;  // read when first asked for
    std::optional<pim::Zone> zone;   // worked out when first asked for
  };
  Own* own(std::string_view id) const;
  const Json& definition_of(Own& own) const;
  pim::Zone zone_of(Own& own) const;

  mutable std::map<std::string, Own, std::less<>> own_;  // by JSCalendar id
};

// The basic-form text of a wall clock, with "Z" for "Etc/UTC" and "UTC".
std::string format_dt(std::int64_t local_seconds, std::string_view zone);
// No parameter for floating and UTC zones, else TZID with the name.
std::vector<Param> tz_param(std::string_view zone);
// The value and parameters of a RECURRENCE-ID, EXDATE or RDATE for a
// recurrence key of an event; throws the key's reading error.
std::pair<std::string, std::vector<Param>> format_rid(std::string_view key, bool all_day, std::string_view zone);

// Keeps the first VTIMEZONE of every TZID in use, drops the rest, and adds
// generated ones for used zones without a definition.
void ensure_timezones(Component& calendar);

}  // namespace corvane::ical
