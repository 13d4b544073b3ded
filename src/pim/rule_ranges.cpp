/*
 * Refuses a recurrence rule that holds a number or month outside its range. check_rule_ranges goes
 * through the parts in a fixed order and hands the values to small checks; the first to fail
 * throws, so later parts stay unread. Each failure wraps the one shared error, so that is() still
 * matches it while the text names the part and the value.
 */
#include "pim/rule_ranges.h"

#include <string_view>

#include <fmt/format.h>

#include "base/text.h"
#include "pim/zone.h"

namespace corvane::pim {

const Error ErrRuleOutOfRange = Error::known("recurrence rule value out of range");

namespace {

[[noreturn]] void out_of_range(std::string_view part, const std::string& value) {
  throw Error::wrap(fmt::format("recurrence rule {} {} out of range", part, value), ErrRuleOutOfRange);
}

void check_within(std::string_view part, int v, int lo, int hi) {
  if (v < lo || v > hi) out_of_range(part, std::to_string(v));
}

// Counted from either end: 1 to max or -max to -1.
void check_signed(std::string_view part, int v, int max) {
  // Negates max, not v: the negative of -2147483648 does not fit an int.
  if (v == 0 || v < -max || v > max) out_of_range(part, std::to_string(v));
}

bool is_month(std::string_view m) {
  if (!m.empty() && (m.back() == 'L' || m.back() == 'l')) m.remove_suffix(1);
  // Two characters at most keep v below 100, so a long run of digits cannot overflow it. "3L"
  // arrives here as "3", a lone "L" as empty.
  if (m.empty() || m.size() > 2) return false;
  int v = 0;
  for (char c : m) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 12;
}

}  // namespace

void check_rule_ranges(const RecurrenceRule& rule) {
  if (rule.interval < 0) out_of_range("interval", std::to_string(rule.interval));
  if (rule.count < 0) out_of_range("count", std::to_string(rule.count));
  for (const auto& d : rule.by_day) {
    // 0 passes here, unlike in the lists below, where check_signed refuses it.
    if (d.nth_of_period != 0) check_signed("nthOfPeriod", d.nth_of_period, 53);
  }
  for (int v : rule.by_month_day) check_signed("byMonthDay", v, 31);
  for (int v : rule.by_year_day) check_signed("byYearDay", v, 366);
  for (int v : rule.by_week_no) check_signed("byWeekNo", v, 53);
  for (int v : rule.by_set_position) check_signed("bySetPosition", v, 366);
  for (const auto& m : rule.by_month) {
    if (!is_month(trim_view(m))) out_of_range("byMonth", quote(m));
  }
  for (int v : rule.by_hour) check_within("byHour", v, 0, 23);
  for (int v : rule.by_minute) check_within("byMinute", v, 0, 59);
  for (int v : rule.by_second) check_within("bySecond", v, 0, 60);
}

bool is_hostile_object(const Error& err) { return is(err, ErrRuleOutOfRange) || is(err, ErrZoneTooManyChanges); }

}  // namespace corvane::pim
