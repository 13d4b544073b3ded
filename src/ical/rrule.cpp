/*
 * Reads an RRULE value into a pim::RecurrenceRule and writes such a rule back as text. parse_rrule
 * splits the value at semicolons and treats each part by its name; the numbers go through
 * rule_number, which keeps apart a number, text that is no number, and a number too large for int.
 * A UTC time in UNTIL becomes local text in the event's zone on reading and turns back into UTC on
 * writing, so both calls need the same zone for the end to stay the same instant.
 */
#include "ical/rrule.h"

#include <charconv>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "ical/basic_time.h"
#include "ical/content_line.h"
#include "ical/timezones.h"
#include "pim/recurrence.h"
#include "pim/rule_ranges.h"

namespace corvane::ical {

namespace {

// What the text of a part holds: a number an int holds, a whole number past
// the int, or no number.
struct RuleNumber {
  // Empty both for text that is no number and for a number past the int; past_int tells the two
  // apart.
  std::optional<int> value;
  bool past_int = false;
};

RuleNumber rule_number(std::string_view s) {
  std::string_view digits = s;
  // from_chars takes a minus sign but no plus, so the plus of +1 is removed here.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Comes before the range check, as from_chars moves past all the digits even on overflow:
  // 99999999999x is no number, while 99999999999 is one past the int.
  if (digits.empty() || p != digits.data() + digits.size()) return {};
  if (ec == std::errc::result_out_of_range) return {std::nullopt, true};
  if (ec != std::errc()) return {};
  return {v, false};
}

// A number past the int would read as another one, or as none, and so as
// another rule: the rule is invalid, as one with a value out of its range.
[[noreturn]] void past_the_int(std::string_view part, std::string_view s) {
  const std::string shown = s.size() > 24 ? std::string(s.substr(0, 24)) + "\u2026" : std::string(s);
  throw Error::wrap(fmt::format("recurrence rule {} {} out of range", part, shown), pim::ErrRuleOutOfRange);
}

std::optional<int> rule_part_int(std::string_view part, std::string_view s) {
  RuleNumber n = rule_number(s);
  if (n.past_int) past_the_int(part, s);
  return n.value;
}

std::vector<int> int_list(std::string_view part, std::string_view v) {
  std::vector<int> out;
  for (const auto& item : split(v, ',')) {
    // Items that are no number are passed over: 1,x,3 gives 1 and 3.
    if (auto n = rule_part_int(part, item)) out.push_back(*n);
  }
  return out;
}

// A count past the int has no end in any calendar; a negative one is out of
// range whatever its size.
int rule_count(std::string_view v) {
  RuleNumber n = rule_number(v);
  if (n.past_int && v.starts_with('-')) past_the_int("COUNT", v);
  // Zero stands for no count, and format_rrule then writes no COUNT. An unreadable value ends up
  // here, and so does 99999999999.
  return n.value.value_or(0);
}

std::string join_ints(const std::vector<int>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(v[i]);
  }
  return out;
}

std::string parse_until(std::string_view v, std::string_view zone, bool all_day) {
  if (v.size() == 8) {
    auto day = parse_basic_date(v);
    if (!day) throw errorf("cannot parse {} as a date", quote(v));
    // A bare date includes its whole day: for a timed event 20240301 becomes the last second of
    // that day, for an all-day one its start.
    return format_local_text(*day + (all_day ? 0 : kDaySeconds - 1));
  }
  if (!v.empty() && v.back() == 'Z') {
    auto t = parse_basic_date_time(v.substr(0, v.size() - 1));
    if (!t) throw errorf("cannot parse {} as a date-time", quote(v));
    // A UTC time becomes wall time in the zone and loses its Z. Without a zone, or when load_zone
    // returns none, it stays in UTC and keeps the Z.
    if (pim::Zone z = zone.empty() ? nullptr : load_zone(zone)) {
      Instant at = Instant::from_unix(*t);
      return format_local_text(pim::local_seconds_of(at, z));
    }
    return format_local_text(*t) + "Z";
  }
  auto t = parse_basic_date_time(v);
  if (!t) throw errorf("cannot parse {} as a date-time", quote(v));
  return format_local_text(*t);
}

}  // namespace

// Parts may come in any order. When a name occurs twice, a later single value replaces the earlier
// one, while lists grow. Parts with an unknown name or without an equals sign are skipped.
pim::RecurrenceRule parse_rrule(std::string_view value, std::string_view zone, bool all_day) {
  pim::RecurrenceRule r;
  for (const auto& part : split(value, ';')) {
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string name = to_upper(std::string_view(part).substr(0, eq));
    std::string_view v = std::string_view(part).substr(eq + 1);
    if (name == "FREQ") {
      r.frequency = to_lower(v);
    } else if (name == "RSCALE") {
      r.rscale = to_lower(v);
    } else if (name == "SKIP") {
      r.skip = to_lower(v);
    } else if (name == "WKST") {
      r.first_day_of_week = to_lower(v);
    } else if (name == "BYDAY") {
      for (const auto& raw : split(v, ',')) {
        std::string_view item = trim_view(raw);
        if (item.size() < 2) continue;
        pim::NDay d;
        // The last two characters are the day and what stands before them is the number: -1FR
        // gives fr and -1, MO gives mo and 0.
        d.day = to_lower(item.substr(item.size() - 2));
        d.nth_of_period = rule_part_int("BYDAY", item.substr(0, item.size() - 2)).value_or(0);
        r.by_day.push_back(std::move(d));
      }
    } else if (name == "COUNT") {
      r.count = rule_count(v);
    } else if (name == "INTERVAL") {
      // An INTERVAL that is no number gives 0, which format_rrule leaves out just like 1.
      r.interval = rule_part_int(name, v).value_or(0);
    } else if (name == "UNTIL") {
      r.until = parse_until(v, zone, all_day);
    } else if (name == "BYMONTH") {
      for (const auto& item : split(v, ',')) {
        auto t = trim(item);
        // Months stay text, so a value such as 5L is kept as it is.
        if (!t.empty()) r.by_month.push_back(std::move(t));
      }
    } else if (name == "BYMONTHDAY") {
      auto l = int_list(name, v);
      r.by_month_day.insert(r.by_month_day.end(), l.begin(), l.end());
    } else if (name == "BYSETPOS") {
      auto l = int_list(name, v);
      r.by_set_position.insert(r.by_set_position.end(), l.begin(), l.end());
    } else if (name == "BYYEARDAY") {
      auto l = int_list(name, v);
      r.by_year_day.insert(r.by_year_day.end(), l.begin(), l.end());
    } else if (name == "BYWEEKNO") {
      auto l = int_list(name, v);
      r.by_week_no.insert(r.by_week_no.end(), l.begin(), l.end());
    } else if (name == "BYHOUR") {
      auto l = int_list(name, v);
      r.by_hour.insert(r.by_hour.end(), l.begin(), l.end());
    } else if (name == "BYMINUTE") {
      auto l = int_list(name, v);
      r.by_minute.insert(r.by_minute.end(), l.begin(), l.end());
    } else if (name == "BYSECOND") {
      auto l = int_list(name, v);
      r.by_second.insert(r.by_second.end(), l.begin(), l.end());
    }
  }
  static constexpr std::string_view accepted[] = {"secondly", "minutely", "hourly", "daily",
                                                  "weekly",   "monthly",  "yearly"};
  // Has to wait for the end of the loop, because FREQ may stand anywhere in the value.
  if (std::find(std::begin(accepted), std::end(accepted), r.frequency) == std::end(accepted)) {
    throw errorf("unsupported RRULE frequency {}", quote(r.frequency));
  }
  return r;
}

std::string format_rrule(std::string_view zone, bool all_day, const pim::RecurrenceRule& rule, pim::Zone own) {
  // These texts enter the line unchanged but for case, so they are checked before anything is
  // built. until is not among them, because it is parsed and written anew from its number of
  // seconds.
  check_raw_value("recurrence frequency", rule.frequency);
  check_raw_value("recurrence week start", rule.first_day_of_week);
  for (const auto& d : rule.by_day) check_raw_value("recurrence day", d.day);
  for (const auto& m : rule.by_month) check_raw_value("recurrence month", m);
  check_raw_value("recurrence scale", rule.rscale);
  check_raw_value("recurrence skip", rule.skip);

  std::vector<std::string> parts;
  if (!rule.rscale.empty()) parts.push_back("RSCALE=" + to_upper(rule.rscale));
  parts.push_back("FREQ=" + to_upper(rule.frequency));
  if (rule.interval > 1) parts.push_back(fmt::format("INTERVAL={}", rule.interval));
  if (rule.count > 0) parts.push_back(fmt::format("COUNT={}", rule.count));
  if (!rule.until.empty()) {
    try {
      bool utc = rule.until.back() == 'Z' && rule.until.size() > 10;
      Instant t = pim::parse_local(rule.until, nullptr);
      // Seconds of the time as written, not yet tied to a zone; the branches below decide how to
      // read them.
      std::int64_t wall = t.unix_seconds();
      if (all_day) {
        parts.push_back("UNTIL=" + format_basic_date(wall));
      } else if (utc) {
        parts.push_back("UNTIL=" + format_basic_date_time(wall) + "Z");
      } else if (!zone.empty()) {
        // A zone handed in by the caller takes precedence over a look-up by name.
        if (pim::Zone z = own ? own : load_zone(zone)) {
          // With a zone, UNTIL is written in UTC: 23:59:59 on 1 March 2024 at +01:00 becomes
          // 20240301T225959Z.
          Instant at = pim::instant_of_local(wall, 0, z);
          parts.push_back("UNTIL=" + format_basic_date_time(at.unix_seconds()) + "Z");
        }
      } else {
        parts.push_back("UNTIL=" + format_basic_date_time(wall));
      }
    } catch (const Error&) {
      // an until that does not read is left out
    }
  }
  if (!rule.by_day.empty()) {
    std::string days;
    for (size_t i = 0; i < rule.by_day.size(); ++i) {
      if (i) days.push_back(',');
      // 0 means no number, so mo gives MO, while fr with -1 gives -1FR.
      if (rule.by_day[i].nth_of_period != 0) days += std::to_string(rule.by_day[i].nth_of_period);
      days += to_upper(rule.by_day[i].day);
    }
    parts.push_back("BYDAY=" + days);
  }
  if (!rule.by_month_day.empty()) parts.push_back("BYMONTHDAY=" + join_ints(rule.by_month_day));
  if (!rule.by_month.empty()) parts.push_back("BYMONTH=" + join(rule.by_month, ","));
  if (!rule.by_year_day.empty()) parts.push_back("BYYEARDAY=" + join_ints(rule.by_year_day));
  if (!rule.by_week_no.empty()) parts.push_back("BYWEEKNO=" + join_ints(rule.by_week_no));
  if (!rule.by_hour.empty()) parts.push_back("BYHOUR=" + join_ints(rule.by_hour));
  if (!rule.by_minute.empty()) parts.push_back("BYMINUTE=" + join_ints(rule.by_minute));
  if (!rule.by_second.empty()) parts.push_back("BYSECOND=" + join_ints(rule.by_second));
  if (!rule.by_set_position.empty()) parts.push_back("BYSETPOS=" + join_ints(rule.by_set_position));
  if (!rule.first_day_of_week.empty()) parts.push_back("WKST=" + to_upper(rule.first_day_of_week));
  if (!rule.skip.empty()) parts.push_back("SKIP=" + to_upper(rule.skip));
  return join(parts, ";");
}

}  // namespace corvane::ical
