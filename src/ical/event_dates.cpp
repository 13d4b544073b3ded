/*
 * Reads date-time properties into a local text, a zone id and an instant, and turns wall clocks
 * back into basic-form text with matching parameters. TzContext indexes the VTIMEZONE components
 * whose TZID resolve_tzid does not know, keeping pointers into the calendar, and caches each
 * definition and zone on first use. That caching writes to a mutable map from const methods, so
 * threads sharing a context need their own locking. ensure_timezones replaces the calendar's child
 * list, so it must not run while a context on that calendar is in use.
 */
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

// format_dt and tz_param both ask this, so a UTC value gets its "Z" and no TZID beside it.
bool is_utc_name(std::string_view zone) { return zone == "Etc/UTC" || zone == "UTC"; }

// The JSCalendar id of a zone an object defines itself.
std::string own_zone_id(const std::string& tzid) { return tzid.starts_with('/') ? tzid : "/" + tzid; }

}  // namespace

std::string DateTime::in(pim::Zone z) const {
  if (!z || zone.empty() || all_day) return local;
  return pim::local_text(instant, z);
}

TzContext::TzContext(const Component* calendar) {
  if (!calendar) return;
  for (const auto& child : calendar->children) {
    if (child.name != "VTIMEZONE") continue;
    const std::string tzid = child.text("TZID");
    // parse tries resolve_tzid first as well, so for a name it knows, such as Europe/Berlin, the
    // database rules win over the object's own definition.
    if (tzid.empty() || !resolve_tzid(tzid).empty()) continue;
    // The first definition counts.
    own_.try_emplace(own_zone_id(tzid), Own{tzid, &child, std::nullopt, std::nullopt});
  }
}

TzContext::Own* TzContext::own(std::string_view id) const {
  auto it = own_.find(id);
  return it == own_.end() ? nullptr : &it->second;
}

const Json& TzContext::definition_of(Own& own) const {
  if (!own.definition) own.definition = vtimezone_to_js(*own.vtimezone);
  return *own.definition;
}

pim::Zone TzContext::zone_of(Own& own) const {
  // The optional records that the work was done, not that it gave a usable zone. If the conversion
  // throws, nothing is stored and the next call tries again.
  if (!own.zone) own.zone = pim::zone_from_jscalendar(own_zone_id(own.tzid), definition_of(own));
  return *own.zone;
}

pim::Zone TzContext::zone(std::string_view id) const {
  if (Own* o = own(id)) return zone_of(*o);
  return load_zone(id);
}

std::string TzContext::tzid(std::string_view id) const {
  if (Own* o = own(id)) return o->tzid;
  return std::string(id);
}

const Json* TzContext::definition(std::string_view id) const {
  if (Own* o = own(id)) return &definition_of(*o);
  return nullptr;
}

DateTime TzContext::parse(const Prop& prop) const {
  std::string v = trim(prop.value);
  DateTime dt;
  // Eight characters mean a date even without VALUE=DATE, so "20241301" is reported as an invalid
  // date, not an invalid date-time.
  if (iequals(prop.param("VALUE"), "DATE") || v.size() == 8) {
    auto day = parse_basic_date(v);
    if (!day) throw errorf("invalid date {}", quote(v));
    dt.local = format_local_text(*day);
    dt.all_day = true;
    dt.instant = Instant::from_unix(*day);
    return dt;
  }
  auto invalid = [&] { return errorf("invalid date-time {}", quote(v)); };
  // Tested before TZID is read, so a trailing "Z" wins over a TZID parameter.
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
      // Taken back from the instant, not from the input: 02:30 on 2024-03-31 in Berlin does not
      // exist, becomes 01:30Z and reads 03:30.
      dt.local = pim::local_text(dt.instant, z);
      dt.zone = name;
      return dt;
    }
    const std::string id = own_zone_id(tzid);
    if (Own* o = own(id)) {
      auto t = parse_basic_date_time(v);
      if (!t) throw invalid();
      const pim::Zone z = zone_of(*o);
      dt.instant = pim::instant_of_local(*t, 0, z);
      dt.local = pim::local_text(dt.instant, z);
      dt.zone = id;
      return dt;
    }
  }
  // Also reached when the TZID is neither known nor defined in the object; the value then becomes
  // floating and the name is dropped.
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
  // Read without a zone, so the seconds stand for the wall clock itself and no offset shifts the
  // written text.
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
      // The use test comes first, so only used ids enter the set; insert then reports false for a
      // second definition, which is dropped.
      if (used.count(id) && defined.insert(id).second) kept.push_back(std::move(child));
    } else {
      others.push_back(std::move(child));
    }
  }
  for (const auto& id : used) {
    if (defined.count(id)) continue;
    // The children have already been moved out of cal, so an Error leaving this loop would lose
    // them.
    try {
      kept.push_back(vtimezone(id));
    } catch (const Error&) {
      // a zone the database does not know stays referenced without a definition
    }
  }
  // Definitions go first, kept ones before generated ones, then the other components in their old
  // order.
  cal.children = std::move(kept);
  for (auto& o : others) cal.children.push_back(std::move(o));
}

}  // namespace corvane::ical
