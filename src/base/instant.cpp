/*
 * Converts between calendar text, system clock times and a count of seconds and nanoseconds since
 * 1970 in UTC. Parsing subtracts the zone offset to reach UTC and writing adds it back, so the
 * offset changes the text but not the moment. The parser and the clock conversion both end in
 * from_unix, which brings the nanoseconds into 0 to 999999999.
 */
#include "base/instant.h"

#include <algorithm>
#include <cstring>

#include <date/date.h>
#include <fmt/format.h>

namespace corvane {

namespace {

// Reads exactly n decimal digits from pos. On failure, including text that ends too soon, out is
// left untouched.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Instant Instant::from_unix(std::int64_t seconds, std::int32_t nanos, std::int32_t offset_seconds) {
  Instant t;
  // Division truncates toward zero, so a negative rest borrows a second: 5 seconds and -1 nanos
  // become 4 and 999999999. Comparison works field by field and needs this single form for each
  // moment.
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    seconds -= 1;
  }
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  t.offset_ = offset_seconds;
  return t;
}

Instant Instant::from_system(std::chrono::system_clock::time_point tp, std::int32_t offset_seconds) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  // Times before 1970 leave a negative rest: half a second before it gives 0 and -500000000, which
  // becomes -1 and 500000000.
  if (rest < 0) {
    rest += 1000000000;
    secs -= 1;
  }
  return from_unix(secs, static_cast<std::int32_t>(rest), offset_seconds);
}

Instant Instant::now() { return from_system(std::chrono::system_clock::now()); }

// The offset plays no part: the zero moment shown in another zone still counts as missing.
bool Instant::is_zero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }

std::chrono::system_clock::time_point Instant::to_system() const {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(seconds_) + std::chrono::nanoseconds(nanos_)));
}

Instant Instant::with_offset(std::int32_t offset_seconds) const {
  Instant t = *this;
  t.offset_ = offset_seconds;
  return t;
}

std::optional<Instant> Instant::parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test must come before the separators are indexed; 19 is the length of a date and
  // time without fraction or zone.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    std::int64_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the value is cut, not rounded, and frac
      // cannot overflow.
      if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" has n = 1, and eight multiplications turn 5 into 500000000.
    for (size_t k = n; k < 9; ++k) frac *= 10;
    nanos = static_cast<std::int32_t>(frac);
  }
  // A zone is required; text that ends here is refused rather than taken as UTC.
  if (pos >= s.size()) return std::nullopt;
  std::int32_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" gives -(18000 + 1800) = -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Second 60 is refused, so leap seconds do not parse. The day is left to ymd.ok(), which knows
  // the month lengths and leap years.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
  std::int64_t local = days * 86400 + h * 3600 + mi * 60 + sec;
  // The text gives local time: 10:00 at +02:00 is 08:00 UTC, hence the subtraction.
  return from_unix(local - offset, nanos, offset);
}

std::string Instant::rfc3339() const {
  char buf[kRfc3339Max];
  return std::string(buf, rfc3339_to(buf));
}

// Writes no terminating zero; the returned length alone marks the end of the text.
std::size_t Instant::rfc3339_to(char* buf) const {
  std::int64_t local = seconds_ + offset_;
  std::int64_t days = local / 86400;
  std::int64_t rem = local % 86400;
  // Rounds down to the day before for local times before 1970: -1 becomes day -1 and second 86399,
  // which is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  date::year_month_day ymd{date::sys_days{date::days{days}}};
  const int year = static_cast<int>(ymd.year());
  const int off = offset_ < 0 ? -offset_ : offset_;
  // put() writes a fixed number of digits and would cut larger values, so years and offsets that
  // do not fit take the fmt path below.
  if (year >= 0 && year <= 9999 && off / 3600 <= 99 && nanos_ >= 0 && nanos_ < 1000000000) {
    // The common case by hand: this text is written for every date of every answer.
    char* p = buf;
    // Fills from the last digit back, which keeps leading zeros: 5 in two digits is "05".
    auto put = [&p](std::int64_t v, int digits) {
      for (int i = digits - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
      }
      p += digits;
    };
    put(year, 4);
    *p++ = '-';
    put(static_cast<unsigned>(ymd.month()), 2);
    *p++ = '-';
    put(static_cast<unsigned>(ymd.day()), 2);
    *p++ = 'T';
    put(rem / 3600, 2);
    *p++ = ':';
    put((rem % 3600) / 60, 2);
    *p++ = ':';
    put(rem % 60, 2);
    // The trimming loop relies on this test: a nonzero digit is sure to stop it before the point.
    if (nanos_ != 0) {
      *p++ = '.';
      put(nanos_, 9);
      while (p[-1] == '0') --p;
    }
    if (offset_ == 0) {
      *p++ = 'Z';
    } else {
      *p++ = offset_ < 0 ? '-' : '+';
      put(off / 3600, 2);
      *p++ = ':';
      put((off % 3600) / 60, 2);
    }
    return static_cast<std::size_t>(p - buf);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), rem / 3600, (rem % 3600) / 60, rem % 60);
  if (nanos_ != 0) {
    std::string frac = fmt::format("{:09}", nanos_);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_ == 0) {
    out += "Z";
  } else {
    out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
  }
  // Fits: at most 13 bytes of year, 15 of date and time, 10 of fraction, 10 of offset.
  std::size_t n = std::min(out.size(), kRfc3339Max);
  std::memcpy(buf, out.data(), n);
  return n;
}

}  // namespace corvane
