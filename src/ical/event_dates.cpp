#include "ical/event_dates.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/error.h"
#include "base/text.h"
#include "ical/basic_time.h"
#include "ical/rrule.h"
#include "ical/timezones.h"
#include "pim/recurrence.h"

namespace corvane::ical {

namespace {

bool is_utc_name(std::string_view zone) { return zone == "Etc/UTC" || zone == "UTC"; }

// The offset a custom VTIMEZONE puts in force at a wall-clock time: that of
// the observance (STANDARD or DAYLIGHT) with the latest onset not after it.
std::optional<int> observance_offset(const Component& vtz, std::int64_t wall) {
  std::optional<std::int64_t> best_onset;
  std::optional<int> best;
  std::int64_t year_start = wall - 400 * kDaySeconds;
  for (const auto& sub : vtz.children) {
    if (sub.name != "STANDARD" && sub.name != "DAYLIGHT") continue;
    auto to = parse_offset(sub.text("TZOFFSETTO"));
    const Prop* dtstart = sub.prop("DTSTART");
    if (!to || !dtstart) continue;
    auto start = parse_basic_date_time(trim_view(dtstart->value));
    if (!start) continue;
    std::vector<std::int64_t> onsets;
    if (const Prop* rr = sub.prop("RRULE")) {
      try {
        auto rule = parse_rrule(rr->value, "", false);
        for (const auto& k : pim::expand_rule(Instant::from_unix(*start), nullptr, Instant::from_unix(year_start),
                                              Instant::from_unix(wall), rule)) {
          onsets.push_back(k.unix_seconds());
        }
      } catch (const Error&) {
        onsets.push_back(*start);
      }
    } else {
      onsets.push_back(*start);
    }
    for (const Prop* rd : sub.props_named("RDATE")) {
      for (const auto& item : split(rd->value, ',')) {
        if (auto t = parse_basic_date_time(trim_view(item))) onsets.push_back(*t);
      }
    }
    for (auto onset : onsets) {
      if (onset <= wall && (!best_onset || onset > *best_onset)) {
        best_onset = onset;
        best = *to;
      }
    }
  }
  if (!best) return fallback_offset(&vtz);
  return best;
}

}  // namespace

std::string DateTime::in(std::string_view zone_name) const {
  if (zone_name.empty() || zone.empty() || all_day) return local;
  pim::Zone z = load_zone(zone_name);
  if (!z) return local;
  return pim::local_text(instant, z);
}

TzContext::TzContext(const Component* calendar) {
  if (!calendar) return;
  for (const auto& child : calendar->children) {
    if (child.name == "VTIMEZONE") zones_[child.text("TZID")] = child;
  }
}

DateTime TzContext::parse(const Prop& prop) const {
  std::string v = trim(prop.value);
  DateTime dt;
  if (iequals(prop.param("VALUE"), "DATE") || v.size() == 8) {
    auto day = parse_basic_date(v);
    if (!day) throw errorf("invalid date {}", quote(v));
    dt.local = format_local_text(*day);
    dt.all_day = true;
    dt.instant = Instant::from_unix(*day);
    return dt;
  }
  auto invalid = [&] { return errorf("invalid date-time {}", quote(v)); };
  if (!v.empty() && v.back() == 'Z') {
    auto t = parse_basic_date_time(std::string_view(v).substr(0, v.size() - 1));
    if (!t) throw invalid();
    dt.local = format_local_text(*t);
    dt.zone = "Etc/UTC";
    dt.instant = Instant::from_unix(*t);
    return dt;
  }
  std::string tzid = prop.param("TZID");
  if (!tzid.empty()) {
    std::string name = resolve_tzid(tzid);
    if (!name.empty()) {
      pim::Zone z = load_zone(name);
      auto t = parse_basic_date_time(v);
      if (!t || !z) throw invalid();
      dt.instant = pim::instant_of_local(*t, 0, z);
      dt.local = pim::local_text(dt.instant, z);
      dt.zone = name;
      return dt;
    }
    if (auto it = zones_.find(tzid); it != zones_.end()) {
      auto t = parse_basic_date_time(v);
      if (!t) throw invalid();
      if (auto off = observance_offset(it->second, *t)) {
        std::int64_t utc = *t - *off;
        dt.local = format_local_text(utc);
        dt.zone = "Etc/UTC";
        dt.instant = Instant::from_unix(utc);
        return dt;
      }
    }
  }
  auto t = parse_basic_date_time(v);
  if (!t) throw invalid();
  dt.local = format_local_text(*t);
  dt.instant = Instant::from_unix(*t);
  return dt;
}

std::string format_dt(std::int64_t local_seconds, std::string_view zone) {
  std::string out = format_basic_date_time(local_seconds);
  if (is_utc_name(zone)) out.push_back('Z');
  return out;
}

std::vector<Param> tz_param(std::string_view zone) {
  if (zone.empty() || is_utc_name(zone)) return {};
  return {Param{"TZID", {std::string(zone)}}};
}

std::pair<std::string, std::vector<Param>> format_rid(std::string_view key, bool all_day, std::string_view zone) {
  std::int64_t wall = pim::parse_local(key, nullptr).unix_seconds();
  if (all_day) return {format_basic_date(wall), {Param{"VALUE", {"DATE"}}}};
  return {format_dt(wall, zone), tz_param(zone)};
}

namespace {

void collect_tzids(const Component& c, std::set<std::string>& used) {
  for (const auto& p : c.props) {
    std::string tz = p.param("TZID");
    if (!tz.empty()) used.insert(tz);
  }
  for (const auto& child : c.children) {
    if (child.name != "VTIMEZONE") collect_tzids(child, used);
  }
}

}  // namespace

void ensure_timezones(Component& cal) {
  std::set<std::string> used;
  for (const auto& p : cal.props) {
    std::string tz = p.param("TZID");
    if (!tz.empty()) used.insert(tz);
  }
  for (const auto& child : cal.children) {
    if (child.name != "VTIMEZONE") collect_tzids(child, used);
  }
  std::vector<Component> kept;
  std::vector<Component> others;
  std::set<std::string> defined;
  for (auto& child : cal.children) {
    if (child.name == "VTIMEZONE") {
      std::string id = child.text("TZID");
      if (used.count(id) && defined.insert(id).second) kept.push_back(std::move(child));
    } else {
      others.push_back(std::move(child));
    }
  }
  for (const auto& id : used) {
    if (defined.count(id)) continue;
    try {
      kept.push_back(vtimezone(id));
    } catch (const Error&) {
      // a zone the database does not know stays referenced without a definition
    }
  }
  cal.children = std::move(kept);
  for (auto& o : others) cal.children.push_back(std::move(o));
}

}  // namespace corvane::ical
