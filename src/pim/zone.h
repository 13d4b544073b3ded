#pragma once
// Time zones as the calendar code passes them around: a zone of the system's
// IANA database (a pointer into it, valid for the whole run), or a zone that
// a calendar object defines by its own rules (shared, read-only).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pim/records.h"

namespace date {
class time_zone;
}

namespace corvane::pim {

// One observance of a zone defined by its own rules (a STANDARD or DAYLIGHT
// part of a VTIMEZONE, a JSCalendar TimeZoneRule).
struct ZoneObservance {
  std::int64_t start = 0;  // wall clock of the first onset, in the offset before it
  int offset_from = 0;     // seconds east of UTC
  int offset_to = 0;
  std::vector<RecurrenceRule> rules;  // further onsets
  std::vector<std::int64_t> dates;    // further onsets, wall clock
};

class RuleZone;

// A zone of its own rules that changes its offset more often in a year than
// any real zone does, or whose rules cost too much to work out: looking up
// its offsets throws this.
extern const Error ErrZoneTooManyChanges;

class Zone {
 public:
  Zone() = default;
  Zone(std::nullptr_t) {}                             // NOLINT: UTC, as the null pointer was
  Zone(const date::time_zone* tz) : database_(tz) {}  // NOLINT: a database zone
  // A zone evaluated from its observances for every instant; none: UTC.
  static Zone from_rules(std::string name, std::vector<ZoneObservance> observances);

  explicit operator bool() const { return database_ != nullptr || rules_ != nullptr; }
  bool operator==(const Zone& other) const { return database_ == other.database_ && rules_ == other.rules_; }

  // The database zone, or nullptr for a zone of its own rules and UTC.
  const date::time_zone* database() const { return database_; }
  std::string name() const;

  // Seconds east of UTC in force at the instant (Unix seconds).
  int offset_at(std::int64_t unix_seconds) const;
  struct LocalOffsets {
    int first = 0;   // the offset before a gap, the earlier of two ambiguous ones, else the only one
    int second = 0;  // the offset after a gap, the later of two ambiguous ones, else the only one
    bool gap = false;
  };
  // The offsets a wall-clock time can have.
  LocalOffsets offsets_of_local(std::int64_t local_seconds) const;

 private:
  friend Zone zone_from_jscalendar(const std::string& name, const Json& time_zone);
  const date::time_zone* database_ = nullptr;
  std::shared_ptr<const RuleZone> rules_;
};

// The zone of that name; the fallback when the name is empty, names no known
// zone, or looks like a path (a leading "/", "..", a backslash) or holds
// control characters. Never fails.
Zone load_location(std::string_view name, Zone fallback);

// A JSCalendar TimeZone object ("standard" and "daylight" lists of rules
// with "start", "offsetFrom", "offsetTo", "recurrenceRules" and
// "recurrenceOverrides") as a zone named name; rules that do not read are
// left out. Its onsets are worked out under the budget of the object being
// read (BudgetScope) and kept for later queries by the definition's
// content. A zone with a rule value out of range, more changes than a real
// one or rules too costly to work out throws at every look-up: its object
// is left out.
Zone zone_from_jscalendar(const std::string& name, const Json& time_zone);

}  // namespace corvane::pim
