#include "ical/duration.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/random.h"
#include "base/text.h"
#include "pim/recurrence.h"

namespace corvane::ical {
namespace {

// The time part of a duration ("T1H30M"), nothing for no time.
void append_time(std::string& out, std::uint64_t secs) {
  const std::uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (!(h || m || s)) return;
  out += 'T';
  if (h) out += fmt::format("{}H", h);
  if (m) out += fmt::format("{}M", m);
  if (s) out += fmt::format("{}S", s);
}

}  // namespace

std::string format_duration(std::int64_t nanos) {
  if (nanos == 0) return "PT0S";
  std::string out = nanos < 0 ? "-P" : "P";
  // The absolute value in seconds; the most negative span cannot be negated in nanoseconds.
  std::uint64_t secs = nanos < 0 ? static_cast<std::uint64_t>(-(nanos / pim::kSecond))
                                 : static_cast<std::uint64_t>(nanos / pim::kSecond);
  std::uint64_t days = secs / 86400;
  if (days) out += fmt::format("{}D", days);
  append_time(out, secs % 86400);
  return out;
}

std::string format_calendar_duration(const pim::CalendarDuration& d) {
  if (d.days == 0 && d.exact == 0) return "PT0S";
  auto magnitude = [](std::int64_t v) {
    return v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  };
  std::string out = d.days < 0 || d.exact < 0 ? "-P" : "P";
  if (d.days != 0) out += fmt::format("{}D", magnitude(d.days));
  // Hours stay hours: a day here would be a calendar day.
  append_time(out, magnitude(d.exact / pim::kSecond));
  return out;
}

std::string normalize_duration(std::string_view text) {
  try {
    return format_duration(pim::parse_duration(text));
  } catch (const Error&) {
    return std::string(text);
  }
}

std::string new_uid() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string hex = hex_lower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace corvane::ical
