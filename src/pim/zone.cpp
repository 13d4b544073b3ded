#include "pim/zone.h"

#include <date/tz.h>

#include <exception>

namespace corvane::pim {

Zone load_location(std::string_view name, Zone fallback) {
  // Names come from foreign data: they are only ever looked up in the
  // database's list of names, and nothing path-like gets that far.
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos ||
      name.find('\\') != std::string_view::npos) {
    return fallback;
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fallback;
  }
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return fallback;  // unknown name, or no database on this system
  }
}

}  // namespace corvane::pim
