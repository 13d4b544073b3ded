#pragma once
// The calendar and contact routes with the settings and directory routes,
// and the file routes.

#include <string>
#include <string_view>

#include "api/deps.h"

namespace corvane::api {

class Router;

// Calendars, events, invitations, address books, contacts, online meetings,
// free/busy; then automatic replies, rules, sieve scripts, directory search
// and principals.
void register_pim_routes(Router& r, Deps& d);
void register_settings_routes(Router& r, Deps& d);
// Browsing, reading, uploading, folders, moves, deletes, saving to the disk,
// attaching stored files to mail and storing mail attachments.
void register_file_routes(Router& r, Deps& d);

inline RouteGroup pim_routes() {
  return [](Router& r, Deps& d) { register_pim_routes(r, d); };
}
inline RouteGroup file_routes() {
  return [](Router& r, Deps& d) { register_file_routes(r, d); };
}

// The last element of a store path: trailing slashes dropped; "." for an
// empty path and "/" for one of slashes only.
std::string path_base(std::string_view path);

}  // namespace corvane::api
