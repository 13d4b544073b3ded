/*
 * Converts between calendar texts and a count of wall-clock seconds, with no zone involved. The
 * parsers check length, digits and calendar validity and return nothing on failure; the formatters
 * share parts_of, which splits a count back into date and time fields.
 */
#include "ical/basic_time.h"

#include <date/date.h>

#include <fmt/format.h>

namespace corvane::ical {

namespace {

// The caller must have checked that s reaches at + n, as there is no bounds test here.
std::optional<int> digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Rounds towards minus infinity where C++ division rounds towards zero. For -1 second, -1 / 86400
// gives 0 and is lowered to -1, so parts_of gets a time of day of 86399, which is 23:59:59 on
// 1969-12-31.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Parts {
  int y, m, d, h, mi, s;
};

Parts parts_of(std::int64_t local) {
  std::int64_t days = floor_div(local, kDaySeconds);
  std::int64_t tod = local - days * kDaySeconds;
  date::year_month_day ymd{date::sys_days{date::days{days}}};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(tod / 3600),
          static_cast<int>(tod / 60 % 60),
          static_cast<int>(tod % 60)};
}

}  // namespace

std::optional<std::int64_t> parse_basic_date(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  auto y = digits(s, 0, 4), m = digits(s, 4, 2), d = digits(s, 6, 2);
  if (!y || !m || !d) return std::nullopt;
  date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*m)},
                           date::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  return static_cast<std::int64_t>(date::sys_days{ymd}.time_since_epoch().count()) * kDaySeconds;
}

std::optional<std::int64_t> parse_basic_date_time(std::string_view s) {
  if (s.size() != 15 || s[8] != 'T') return std::nullopt;
  auto day = parse_basic_date(s.substr(0, 8));
  auto h = digits(s, 9, 2), mi = digits(s, 11, 2), sec = digits(s, 13, 2);
  if (!day || !h || !mi || !sec || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  // A leap second 60 is accepted but stored as 59, so 20161231T235960 and 20161231T235959 give the
  // same count.
  return *day + *h * 3600 + *mi * 60 + std::min(*sec, 59);
}

std::string format_basic_date(std::int64_t local) {
  Parts p = parts_of(local);
  return fmt::format("{:04d}{:02d}{:02d}", p.y, p.m, p.d);
}

std::string format_basic_date_time(std::int64_t local) {
  Parts p = parts_of(local);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}", p.y, p.m, p.d, p.h, p.mi, p.s);
}

std::string format_local_text(std::int64_t local) {
  Parts p = parts_of(local);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", p.y, p.m, p.d, p.h, p.mi, p.s);
}

}  // namespace corvane::ical
