#include "pim/series_start.h"

#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/json_object_builder.h"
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

}  // namespace

std::map<std::string, std::string> follow_series_start(const Json& before, Json& after) {
  std::map<std::string, std::string> renamed;
  const Json& old_overrides = json::member_or_null(before, "recurrenceOverrides");
  if (!old_overrides.is_object() || old_overrides.empty()) return renamed;
  if (json::member_or_null(after, "recurrenceOverrides") != old_overrides) return renamed;
  const std::string old_start = json::string_member(before, "start");
  const std::string new_start = json::string_member(after, "start");
  const std::string old_zone_name = all_day(before) ? std::string() : json::string_member(before, "timeZone");
  const std::string new_zone_name = all_day(after) ? std::string() : json::string_member(after, "timeZone");
  if (old_start.empty() || new_start.empty()) return renamed;
  if (old_start == new_start && old_zone_name == new_zone_name && all_day(before) == all_day(after)) return renamed;

  Event series;
  try {
    series = json::from_json<Event>(after);
  } catch (const std::exception&) {
    return renamed;
  }
  series.normalize();
  if (series.recurrence_rules.empty()) return renamed;

  const Zone old_zone = zone_of(before);
  const Zone new_zone = zone_of(after);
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
  Instant series_start;
  std::int64_t shift = 0;
  try {
    series_start = parse_local(new_start, new_zone);
    shift = wall_of(new_start) - wall_of(old_start);
  } catch (const Error&) {
    return renamed;
  }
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
