#pragma once
// Recurrence expansion: the occurrences of events in a time range, worked out
// in the wall-clock time of each event's zone.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/instant.h"
#include "pim/event.h"
#include "pim/expansion_bounds.h"
#include "pim/records.h"
#include "pim/work_budget.h"
#include "pim/zone.h"

namespace corvane::pim {

// Durations are signed nanosecond counts; as a count a day is 24 hours.
using Nanos = std::int64_t;
inline constexpr Nanos kSecond = 1'000'000'000;

// A duration as a calendar adds it: days and weeks move the wall clock by
// whole days, so that they keep the time of day across a daylight-saving
// change; hours, minutes and seconds are exact.
struct CalendarDuration {
  std::int64_t days = 0;
  Nanos exact = 0;
};

// Wall-clock seconds since 1970-01-01T00:00:00 (as if it were UTC) of the
// instant seen in zone (nullptr: UTC).
std::int64_t local_seconds_of(const Instant& t, Zone zone);
// The instant of a wall-clock time in zone. A time in a gap takes the offset
// in force before the gap, an ambiguous time the first of its two instants.
// The result carries the zone's offset at that instant.
Instant instant_of_local(std::int64_t local_seconds, std::int32_t nanos, Zone zone);
// The instant shown with the offset zone has at that moment.
Instant in_zone(const Instant& t, Zone zone);
// YYYY-MM-DDTHH:MM:SS of the instant's wall clock in zone.
std::string local_text(const Instant& t, Zone zone);

// A local date-time ("2024-03-01T09:00:00", a date alone, fractional seconds
// and one trailing "Z" accepted) as wall-clock time in zone.
Instant parse_local(std::string_view text, Zone zone);
// A signed ISO 8601 duration of weeks, days, hours, minutes and seconds.
Nanos parse_duration(std::string_view text);
// The same, keeping its days apart (weeks as seven days).
CalendarDuration parse_calendar_duration(std::string_view text);
// t plus d, the days counted on the wall clock in zone (nullptr: UTC); the
// result carries the zone's offset at that instant.
Instant add_duration(const Instant& t, const CalendarDuration& d, Zone zone);
// The whole days on the wall clock in zone from start to end, and the exact
// rest: add_duration of it to start gives end. Zero when end is before start.
CalendarDuration duration_between(const Instant& start, const Instant& end, Zone zone);

// Whether the instant's week day in zone is one of the listed day codes.
bool matches_day(const Instant& t, Zone zone, const std::vector<NDay>& days);

// The starts one rule yields from window_start to window_end, in the order
// produced. Without a count the walk begins at the period holding
// window_start, so a long-running series costs no more than a new one; with a
// count, the instances before the window are counted, not kept. Every
// candidate, period and day passed over draws a step from the budget before
// it is made, and at most max_kept starts in the window are kept: cut (when
// given) is set when the budget or max_kept ended the rule before the window
// did. Throws ErrRuleOutOfRange for a value out of its range, and the
// budget's context's error once it ends.
std::vector<Instant> expand_rule(WorkBudget& budget, const Instant& start, Zone zone, const Instant& window_start,
                                 const Instant& window_end, const RecurrenceRule& rule,
                                 std::size_t max_kept = kMaxObjectOccurrences, bool* cut = nullptr);

// The starts of the series that overlap [from, to), from all rules, once each,
// ascending: the earliest within the object's bound on occurrences, all rules
// drawing from one budget, which is marked cut when a bound left any out.
std::vector<Instant> expand(WorkBudget& budget, const Instant& start, Zone zone, Nanos duration,
                            const std::vector<RecurrenceRule>& rules, const Instant& from, const Instant& to);
// For a window too short to need cancelling, with a budget of its own.
std::vector<Instant> expand(const Instant& start, Zone zone, Nanos duration, const std::vector<RecurrenceRule>& rules,
                            const Instant& from, const Instant& to);

// The zone of the event's times: its own definition in "timeZones", else the
// database zone of its name; all-day events and events without a known zone
// take display.
Zone event_zone(const Event& event, Zone display);

// The occurrences of the event overlapping [from, to); all-day events and
// events without a zone are placed in display. An occurrence ends its
// duration after its start (add_duration); an all-day one at the first
// instant of its end date, which is not midnight on a day that starts with a
// gap. Excluded rules, changed-instance ids and members that do not read are
// logged with the event's id and left out one by one. All of the event's
// work (its rules, exclusions, overrides and dates, its zone's rules) draws
// from the budget, and it yields at most the object's bound of occurrences,
// the earliest; occurrences of a series that a bound cut short are marked
// series_cut. Throws ErrRuleOutOfRange for a rule with a value out of its
// range, the budget's context's error once it ends, and an error for a zone
// of the event's own that is not a real one.
std::vector<Occurrence> expand_event(WorkBudget& budget, const Event& event, const Instant& from, const Instant& to,
                                     Zone display);
// With a budget of its own under ctx.
std::vector<Occurrence> expand_event(const Context& ctx, const Event& event, const Instant& from, const Instant& to,
                                     Zone display);
std::vector<Occurrence> expand_event(const Event& event, const Instant& from, const Instant& to, Zone display);

}  // namespace corvane::pim
