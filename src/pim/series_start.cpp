#include "pim/series_start.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/json_object_builder.h"
#include "base/text.h"
#include "pim/event.h"
#include "pim/recurrence.h"
#include "pim/zone.h"

namespace corvane::pim {

namespace {

bool all_day(const Json& event) {
  const Json& v = json::member_or_null(event, "showWithoutTime");
  return v.is_boolean() && v.get<bool>();
}

Zone zone_of(const Json& event) {
  if (all_day(event)) return nullptr;
  return load_location(json::string_member(event, "timeZone"), nullptr);
}

std::int64_t wall_of(std::string_view text) { return parse_local(text, nullptr).unix_seconds(); }

std::string wall_text(std::int64_t wall) { return local_text(Instant::from_unix(wall), nullptr); }

bool is_added_date(const Json& entry) { return entry.is_null() || (entry.is_object() && entry.empty()); }

// The longest a rule's period can be, in seconds; 0 for a frequency whose
// series is its start alone.
std::int64_t longest_period(const RecurrenceRule& rule) {
  constexpr std::int64_t kDay = 24 * 3600;
  static constexpr std::pair<std::string_view, std::int64_t> lengths[] = {
      {"daily", kDay}, {"weekly", 7 * kDay}, {"monthly", 31 * kDay}, {"yearly", 366 * kDay}};
  for (const auto& [frequency, seconds] : lengths) {
    if (iequals(rule.frequency, frequency)) return seconds * std::max(rule.interval, 1);
  }
  return 0;
}

// The last start a rule with an end and without a count gives from start.
// Only its last two periods are walked, so that the cost does not grow with
// the length of the series; a rule with no start there keeps its end.
std::optional<Instant> last_instance(const Instant& start, Zone zone, const RecurrenceRule& rule) {
  const std::int64_t period = longest_period(rule);
  if (rule.count > 0 || period == 0) return std::nullopt;
  // As the walk reads it: a time written in UTC stays UTC.
  const bool utc = rule.until.back() == 'Z' && rule.until.size() > 10;
  const std::int64_t until = parse_local(rule.until, utc ? nullptr : zone).unix_seconds();
  const Instant window_end = Instant::from_unix(until + 1);
  if (window_end < start) return std::nullopt;
  const Instant window_start = std::max(start, Instant::from_unix(until - 2 * period));
  WorkBudget budget(Context::background());
  const auto found = expand(budget, start, zone, 0, {rule}, window_start, window_end);
  if (budget.cut() || found.empty()) return std::nullopt;
  return found.back();
}

// Where the last instance of a rule goes when the series start moves by
// shift on the wall clock: with it, except that the days a rule names stay
// its days and the times it names its times.
std::int64_t moved_last(std::int64_t last_wall, std::int64_t shift, const RecurrenceRule& rule) {
  constexpr std::int64_t kDay = 24 * 3600;
  auto day_of = [](std::int64_t wall) { return (wall >= 0 ? wall : wall - kDay + 1) / kDay; };
  const std::int64_t moved = last_wall + shift;
  const bool own_days =
      !rule.by_day.empty() || !rule.by_month_day.empty() || !rule.by_year_day.empty() || !rule.by_week_no.empty();
  const bool own_times = !rule.by_hour.empty() || !rule.by_minute.empty() || !rule.by_second.empty();
  const std::int64_t day = day_of(own_days ? last_wall : moved);
  const std::int64_t time = own_times ? last_wall - day_of(last_wall) * kDay : moved - day_of(moved) * kDay;
  return day * kDay + time;
}

// A series' end moves with it as its instance ids do: each rule's until
// becomes its last instance's wall-clock time moved as the start was, so that
// a later start keeps the last instance. Rules the change set itself are left.
void follow_with_ends(const Json& before, Json& after, const Instant& old_start, Zone old_zone, std::int64_t shift) {
  const Json& old_rules = json::member_or_null(before, "recurrenceRules");
  if (!old_rules.is_array() || json::member_or_null(after, "recurrenceRules") != old_rules) return;
  for (Json& entry : after["recurrenceRules"]) {
    if (!entry.is_object()) continue;
    auto until = entry.find("until");
    if (until == entry.end() || !until->is_string() || until->get<std::string>().empty()) continue;
    try {
      const auto rule = json::from_json<RecurrenceRule>(entry);
      if (auto last = last_instance(old_start, old_zone, rule)) {
        *until = wall_text(moved_last(local_seconds_of(*last, old_zone), shift, rule));
      }
    } catch (const std::exception&) {
      // a rule that does not read keeps its end
    }
  }
}

}  // namespace

std::map<std::string, std::string> follow_series_start(const Json& before, Json& after) {
  std::map<std::string, std::string> renamed;
  const std::string old_start = json::string_member(before, "start");
  const std::string new_start = json::string_member(after, "start");
  const std::string old_zone_name = all_day(before) ? std::string() : json::string_member(before, "timeZone");
  const std::string new_zone_name = all_day(after) ? std::string() : json::string_member(after, "timeZone");
  if (old_start.empty() || new_start.empty()) return renamed;
  if (old_start == new_start && old_zone_name == new_zone_name && all_day(before) == all_day(after)) return renamed;

  const Zone old_zone = zone_of(before);
  const Zone new_zone = zone_of(after);
  Instant series_start;
  std::int64_t shift = 0;
  try {
    series_start = parse_local(new_start, new_zone);
    shift = wall_of(new_start) - wall_of(old_start);
    follow_with_ends(before, after, parse_local(old_start, old_zone), old_zone, shift);
  } catch (const Error&) {
    return renamed;
  }

  const Json& old_overrides = json::member_or_null(before, "recurrenceOverrides");
  if (!old_overrides.is_object() || old_overrides.empty()) return renamed;
  if (json::member_or_null(after, "recurrenceOverrides") != old_overrides) return renamed;
  Event series;
  try {
    series = json::from_json<Event>(after);
  } catch (const std::exception&) {
    return renamed;
  }
  series.normalize();
  if (series.recurrence_rules.empty()) return renamed;

  // An instance keeps its place in the series: its id moves on the wall clock
  // as the series start did, each read in its own zone, since two zones
  // change to and from summer time on different dates. A changed instance's
  // own start keeps the instant it named.
  const bool convert = old_zone && new_zone && old_zone != new_zone;
  auto in_new_wall = [&](std::string_view key) {
    if (!convert) return wall_of(key);
    return local_seconds_of(parse_local(key, old_zone), new_zone);
  };

  json::ObjectBuilder moved;
  for (const auto& [key, entry] : old_overrides.items()) {
    std::int64_t old_wall = 0;
    try {
      old_wall = wall_of(key);
    } catch (const Error&) {
      continue;  // an id that does not read names no instance
    }
    const std::string new_key = wall_text(old_wall + shift);
    Json value = entry;
    if (is_added_date(entry)) {
      moved[new_key] = value;
      continue;
    }
    const Instant at = parse_local(new_key, new_zone);
    const auto found =
        expand(series_start, new_zone, 0, series.recurrence_rules, at, Instant::from_unix(at.unix_seconds() + 1));
    if (found.empty() || !(found.front() == at)) continue;
    if (value.is_object()) {
      if (auto it = value.find("start"); it != value.end() && it->is_string()) {
        try {
          const std::string own = it->get<std::string>();
          if (wall_of(own) == old_wall) {
            *it = new_key;
          } else if (convert) {
            *it = wall_text(in_new_wall(own));
          }
        } catch (const Error&) {
        }
      }
    }
    moved[new_key] = std::move(value);
    renamed[key] = new_key;
  }
  if (moved.empty()) {
    after.erase("recurrenceOverrides");
  } else {
    after["recurrenceOverrides"] = moved.take();
  }
  return renamed;
}

}  // namespace corvane::pim
