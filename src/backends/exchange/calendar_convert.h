#pragma once
// Graph events and JSCalendar-shaped event objects, both ways. Pure
// functions: no network, no state.

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/instant.h"
#include "base/json_fwd.h"
#include "pim/records.h"
#include "pim/zone.h"

namespace corvane::exchange {

// The event member that carries the online-meeting provider.
inline constexpr const char* kOnlineMeetingProp = "corvane.app:onlineMeeting";

// "this repetition cannot be stored in Exchange (supported: ...)"
extern const Error ErrRepetitionUnsupported;

// Graph's online-meeting providers that the program knows.
bool known_meeting_provider(const std::string& provider);

// ---- reading ----

// A Graph {"dateTime", "timeZone"} as an instant.
Instant graph_instant(const Json& date_time_tz);
// Start and end of a Graph event in its zone; all-day events as midnight
// UTC of their dates, at least one day long.
std::pair<Instant, Instant> graph_times(const Json& event);
// Midnight UTC of the date of t + 12 h at t's own offset.
Instant round_day(const Instant& t);
// Whole days between two instants, rounded, at least 1.
int whole_days(const Instant& a, const Instant& b);
pim::RecurrenceRule rule_from_graph(const Json& recurrence);
// The event object of a Graph event (without id and calendar ids).
Json event_to_js(const Json& event);
// The participants object and the organizer's calendar address.
std::pair<Json, std::string> participants_to_js(const Json& event);

// ---- writing ----

// Equal JSON encodings with members in ascending key order; absent is null.
bool json_same(const Json& a, const Json& b);
// The address of a JSCalendar participant object ("" when none).
std::string participant_address(const Json& participant);
// The Graph recurrence of one rule for a series starting at start (in zone).
Json rule_to_graph(const Instant& start, pim::Zone zone, const std::string& windows_zone,
                   const pim::RecurrenceRule& rule);
// The Graph fields of a new event (prev null) or of what changed since prev.
Json event_fields(const Json& event, const Json* prev, const std::string& self);
// Checks that an event object reads (start present, members of the right
// types); throws "invalid event: ..." or "event start is missing".
void check_event(const Json& event);
// The participation status of the participant with the address self.
std::string own_status(const Json& event, const std::string& self);

}  // namespace corvane::exchange
