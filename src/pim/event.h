#pragma once
// The members of a JSCalendar event that the program itself reads (for
// recurrence expansion and the occurrence lists). Read one from an event
// object with json::from_json<Event>; other members are ignored.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "pim/records.h"

namespace corvane::pim {

struct EventLocation {
  std::string name;
};
CORVANE_JSON_DECLARE(EventLocation);

struct Event {
  std::string id;
  std::map<std::string, bool> calendar_ids;  // true marks membership
  std::string title;
  std::string start;                       // local date-time in the event's zone
  std::string time_zone;                   // IANA name or a key of time_zones; empty for floating time
  std::map<std::string, Json> time_zones;  // zones the event defines (JSCalendar TimeZone objects)
  std::string duration;                    // ISO 8601; empty means zero
  bool show_without_time = false;
  std::vector<RecurrenceRule> recurrence_rules;
  std::optional<RecurrenceRule> recurrence_rule;     // the older single-rule form some servers send
  std::map<std::string, Json> recurrence_overrides;  // recurrence id to patch object
  std::vector<RecurrenceRule> excluded_rules;
  std::map<std::string, EventLocation> locations;
  std::string free_busy_status;
  std::string status;
  std::string privacy;  // "private" and "secret" mark a private event
  std::map<std::string, Json> alerts;

  // The non-empty location names in ascending byte order, joined with "; ".
  std::string location() const;
  // Moves the single-rule form into the rule list when the list is empty;
  // the single rule is gone afterwards in every case.
  void normalize();
};
CORVANE_JSON_DECLARE(Event);

// One value of recurrence_overrides, as the expansion reads it.
struct Override {
  bool excluded = false;
  std::optional<std::string> title;
  std::optional<std::string> start;     // local date-time
  std::optional<std::string> duration;  // ISO 8601
  std::map<std::string, EventLocation> locations;
};
CORVANE_JSON_DECLARE(Override);

}  // namespace corvane::pim
