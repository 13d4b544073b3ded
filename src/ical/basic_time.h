#pragma once
// Date and date-time texts of iCalendar (basic form) and of the event map
// (extended form), as wall-clock seconds since 1970-01-01T00:00:00.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::ical {

inline constexpr std::int64_t kDaySeconds = 86400;

// YYYYMMDD; midnight of that date.
std::optional<std::int64_t> parse_basic_date(std::string_view s);
// YYYYMMDDTHHMMSS.
std::optional<std::int64_t> parse_basic_date_time(std::string_view s);

std::string format_basic_date(std::int64_t local_seconds);       // YYYYMMDD
std::string format_basic_date_time(std::int64_t local_seconds);  // YYYYMMDDTHHMMSS
std::string format_local_text(std::int64_t local_seconds);       // YYYY-MM-DDTHH:MM:SS

}  // namespace corvane::ical
