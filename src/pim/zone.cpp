#include "pim/zone.h"

#include <date/tz.h>

#include <exception>

namespace corvane::pim {

Zone load_location(std::string_view name, Zone fallback) {
  if (name.empty()) return fallback;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return fallback;  // unknown name, or no database on this system
  }
}

}  // namespace corvane::pim
