#pragma once
// The calendar and contact routes with the settings and directory routes.

#include "api/deps.h"

namespace corvane::api {

class Router;

// Calendars, events, invitations, address books, contacts, online meetings,
// free/busy; then automatic replies, rules, sieve scripts, directory search
// and principals.
void register_pim_routes(Router& r, Deps& d);
void register_settings_routes(Router& r, Deps& d);

inline RouteGroup pim_routes() {
  return [](Router& r, Deps& d) { register_pim_routes(r, d); };
}

}  // namespace corvane::api
