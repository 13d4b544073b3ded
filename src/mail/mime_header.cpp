// Header helpers for list entries: message ids, importance and dates.

#include <re2/re2.h>

#include <array>
#include <cctype>
#include <optional>

#include "base/text.h"
#include "mail/mime_parse.h"

namespace corvane::mail {

namespace {

// Latin1 makes RE2 match byte by byte, so a value that is not UTF-8 can still be searched.
const RE2& message_id_pattern() {
  static const RE2 re("<[^<>\\s]+>", RE2::Latin1);
  return re;
}

// RFC 5322 dates, with the obsolete forms: two- and three-digit years, zone
// names, comments anywhere, an optional seconds field.
class DateReader {
 public:
  explicit DateReader(std::string_view s) {
    // Comments become blanks (nested ones too); an unclosed one ends the text.
    int depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (depth > 0) {
        if (c == '\\') {
          // An escaped parenthesis must not change the depth, so the character after the backslash
          // is skipped.
          ++i;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          --depth;
          // The blank keeps the neighbours apart: "May(x)2024" reads as "May 2024".
          if (depth == 0) text_.push_back(' ');
        }
        continue;
      }
      if (c == '(') {
        depth = 1;
        continue;
      }
      text_.push_back(c);
    }
    s_ = text_;
  }

  // Takes the fields off s_ from left to right, so the calls must stay in this order. The day name
  // has to be a known one but is not compared with the date, and text after the zone is ignored.
  std::optional<Instant> read() {
    skip_space();
    // Optional day of week.
    if (!s_.empty() && std::isalpha(static_cast<unsigned char>(s_.front()))) {
      auto name = letters();
      if (!is_day_name(name)) return std::nullopt;
      skip_space();
      if (!consume(',')) return std::nullopt;
      skip_space();
    }
    auto day = number(1, 2);
    skip_space();
    auto month = month_number(letters());
    skip_space();
    auto year_start = s_;
    auto year = number(2, 4);
    if (!day || !month || !year) return std::nullopt;
    // The digits are counted from how far the view moved, since the number alone cannot tell
    // "0099" from "99". Two digits give 24 -> 2024 and 99 -> 1999; three give 124 -> 2024.
    auto year_digits = year_start.size() - s_.size();
    if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
    if (year_digits == 3) *year += 1900;
    skip_space();
    auto hour = number(1, 2);
    if (!hour || !consume(':')) return std::nullopt;
    auto minute = number(2, 2);
    if (!minute) return std::nullopt;
    int second = 0;
    if (consume(':')) {
      auto sec = number(2, 2);
      if (!sec) return std::nullopt;
      second = *sec;
    }
    skip_space();
    auto offset = zone();
    if (!offset) return std::nullopt;
    // The month is already known to be 1 to 12, which days_in_month needs for its table index. A
    // leap second, 60, is refused.
    if (*year < 1 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 || *minute > 59 || second > 59) {
      return std::nullopt;
    }
    // Local time minus the eastward offset is UTC: 10:11:12 +0200 becomes 08:11:12. The offset is
    // passed on too, so the instant can be shown in the sender's zone.
    std::int64_t secs = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + second - *offset;
    return Instant::from_unix(secs, 0, *offset);
  }

 private:
  void skip_space() {
    while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t' || s_.front() == '\r' || s_.front() == '\n')) {
      s_.remove_prefix(1);
    }
  }
  bool consume(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  std::string letters() {
    std::size_t i = 0;
    while (i < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i]))) ++i;
    auto out = to_lower(s_.substr(0, i));
    s_.remove_prefix(i);
    return out;
  }
  // Fails, leaving s_ unmoved, on too few digits or when another digit follows the longest allowed
  // run: number(2, 2) refuses "123" instead of reading 12. With at most four digits asked for, v
  // cannot overflow.
  std::optional<int> number(std::size_t min_digits, std::size_t max_digits) {
    std::size_t i = 0;
    int v = 0;
    while (i < s_.size() && i < max_digits && std::isdigit(static_cast<unsigned char>(s_[i])))
      v = v * 10 + (s_[i++] - '0');
    if (i < min_digits || (i < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i])))) return std::nullopt;
    s_.remove_prefix(i);
    return v;
  }

  static bool is_day_name(std::string_view n) {
    for (auto d : {"mon", "tue", "wed", "thu", "fri", "sat", "sun"}) {
      if (n == d) return true;
    }
    return false;
  }
  static std::optional<int> month_number(std::string_view n) {
    static constexpr std::array<const char*, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                            "jul", "aug", "sep", "oct", "nov", "dec"};
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
      if (n == kMonths[i]) return static_cast<int>(i + 1);
    }
    return std::nullopt;
  }

  // The zone offset in seconds east of UTC.
  std::optional<int> zone() {
    if (!s_.empty() && (s_.front() == '+' || s_.front() == '-')) {
      int sign = s_.front() == '-' ? -1 : 1;
      s_.remove_prefix(1);
      auto hhmm = number(4, 4);
      if (!hhmm) return std::nullopt;
      // For "-0930", hh is 9 and mm is 30, giving -(32400 + 1800) = -34200.
      int hh = *hhmm / 100, mm = *hhmm % 100;
      if (hh > 24 || mm > 59) return std::nullopt;
      return sign * (hh * 3600 + mm * 60);
    }
    // A missing zone yields an empty name, which matches no entry, so a date without a zone fails.
    auto name = letters();
    static const std::pair<const char*, int> kZones[] = {
        {"ut", 0},   {"utc", 0},  {"gmt", 0},  {"z", 0},    {"est", -5}, {"edt", -4},
        {"cst", -6}, {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7},
    };
    for (const auto& [n, h] : kZones) {
      if (name == n) return h * 3600;
    }
    return std::nullopt;
  }

  static bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
  static int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
  }
  // Days since 1970-01-01 of a proleptic Gregorian date.
  static std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // Years are counted from March, which puts the leap day last. For 2024-05-07: era 5, yoe 24,
    // doy 61 + 6 = 67, doe 8833, and 730485 + 8833 - 719468 = 19850 days.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
  }

  std::string text_;
  // Views text_ of this same object, so a copied or moved reader would still point at the old
  // one's text.
  std::string_view s_;
};

}  // namespace

std::vector<std::string> parse_message_ids(std::string_view value) {
  std::vector<std::string> ids;
  const RE2& re = message_id_pattern();
  re2::StringPiece text(value.data(), value.size());
  re2::StringPiece m;
  std::size_t pos = 0;
  // The one submatch asked for is the whole match, brackets included. It points into the text, so
  // its address gives the offset to resume from, past the closing bracket.
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    ids.emplace_back(m.data() + 1, m.size() - 2);
    pos = static_cast<std::size_t>(m.data() - text.data()) + m.size();
  }
  return ids;
}

// Importance decides when it says low or high. Anything else, "normal" included, leaves it to the
// first character of X-Priority: "2 (High)" is high, while 3 gives an empty result.
std::string parse_importance(std::string_view importance, std::string_view x_priority) {
  auto imp = to_lower(trim_view(importance));
  if (imp == "low" || imp == "high") return imp;
  auto prio = trim_view(x_priority);
  if (!prio.empty()) {
    switch (prio.front()) {
      case '1':
      case '2': return "high";
      case '4':
      case '5': return "low";
      default: break;
    }
  }
  return {};
}

Instant parse_date_lenient(std::string_view value) {
  if (auto t = DateReader(trim_view(value)).read()) return *t;
  return Instant{};
}

}  // namespace corvane::mail
