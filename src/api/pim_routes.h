#pragma once
// The calendar and contact routes with the settings and directory routes.

#include <string_view>

#include "api/deps.h"

namespace corvane::api {

class Router;

// Set ("1") on an occurrence answer that was cut where its occurrences'
// marks cannot say so: one that holds none, or work left out that may
// fall anywhere in the range.
inline constexpr std::string_view kAnswerCutHeader = "X-Corvane-Answer-Cut";
// The calendars an occurrence answer could not read: their ids, each
// percent-encoded, joined by ",".
inline constexpr std::string_view kUnreadCalendarsHeader = "X-Corvane-Unread-Calendars";

// Calendars, events, invitations, address books, contacts, online meetings,
// free/busy; then automatic replies, rules, sieve scripts, directory search
// and principals.
void register_pim_routes(Router& r, Deps& d);
void register_settings_routes(Router& r, Deps& d);

inline RouteGroup pim_routes() {
  return [](Router& r, Deps& d) { register_pim_routes(r, d); };
}

}  // namespace corvane::api
