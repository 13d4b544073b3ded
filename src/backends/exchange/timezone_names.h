#pragma once
// Windows time-zone names, as Microsoft Graph uses them in events and
// schedules, against the IANA names the rest of the program uses.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pim/zone.h"

namespace corvane::exchange {

// Windows name to the IANA zone that stands for it, one row per Windows name.
const std::vector<std::pair<std::string, std::string>>& windows_zone_rows();

// The IANA name of a Windows name, or the name itself when it is an IANA
// name the database knows (it must contain "/"); empty otherwise.
std::string iana_zone(std::string_view name);
// The zone of a Graph zone name and its IANA name; UTC ("Etc/UTC") when the
// name gives none. Never fails.
std::pair<pim::Zone, std::string> load_zone(std::string_view name);
// The Windows name of an IANA name of the table (empty when none).
std::string windows_name(std::string_view iana);
// The IANA name of the table that stands for another IANA name (empty when none).
std::string zone_alias(std::string_view iana);

}  // namespace corvane::exchange
