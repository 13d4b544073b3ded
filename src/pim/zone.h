#pragma once
// Time zones of the system's IANA database, as the calendar code passes them
// around: a pointer into the database, valid for the whole run.

#include <string_view>

namespace date {
class time_zone;
}

namespace corvane::pim {

using Zone = const date::time_zone*;

// The zone of that name; the fallback when the name is empty, names no known
// zone, or looks like a path (a leading "/", "..", a backslash) or holds
// control characters. Never fails.
Zone load_location(std::string_view name, Zone fallback);

}  // namespace corvane::pim
