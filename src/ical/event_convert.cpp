/*
 * Converts a VCALENDAR object to a JSON event and writes a JSON event back over a stored object or
 * into a new one. Reading splits the VEVENTs into one master and its exceptions, turns each into a
 * JSON map, and keeps the exceptions as patches against the master's map. Writing compares the new
 * map with the old one and replaces only the property groups whose members differ, so the rest of
 * a stored object stays as it was. The master has to be finished before the exceptions, because
 * each of them is rebuilt from the master's new map and takes over its SEQUENCE. Time zone
 * definitions are completed last.
 */
#include "ical/event_convert.h"

#include <charconv>
#include <map>
#include <optional>

#include "base/error.h"
#include "base/instant.h"
#include "base/json.h"
#include "base/json_object_builder.h"
#include "base/text.h"
#include "ical/alerts.h"
#include "ical/basic_time.h"
#include "ical/duration.h"
#include "ical/event_dates.h"
#include "ical/json_equal.h"
#include "ical/participants.h"
#include "ical/rrule.h"
#include "ical/timezones.h"
#include "pim/event.h"
#include "pim/patch.h"
#include "pim/recurrence.h"
#include "pim/rule_ranges.h"
#include "pim/work_budget.h"

namespace corvane::ical {

namespace event_records {

// The typed form of the JSON event, used only for writing. An exception is read into the same
// record once its patch has been applied to the master's map.
struct JsEvent {
  std::string uid;
  std::string title;
  std::string description;
  std::string start;
  std::string time_zone;
  std::string duration;
  bool show_without_time = false;
  std::map<std::string, pim::EventLocation> locations;
  std::vector<pim::RecurrenceRule> recurrence_rules;
  // Keyed by recurrence id, a local time in the event's zone. The values stay raw JSON because a
  // patch can only be read as an event after it is applied. The map is sorted, so exceptions are
  // written in key order.
  std::map<std::string, Json> recurrence_overrides;
  std::string free_busy_status;
  std::string privacy;
  std::string status;
  std::map<std::string, bool> keywords;
  std::map<std::string, JsAlert> alerts;
  std::map<std::string, JsParticipant> participants;
  std::string organizer_calendar_address;
};

// The reader also puts "sequence" and "timeZones" into the JSON, but they have no field here: a
// sequence sent in an event has no effect on writing, which counts on from the stored SEQUENCE.
CORVANE_JSON_RECORD(JsEvent, json::field("uid", &JsEvent::uid), json::field("title", &JsEvent::title),
                    json::field("description", &JsEvent::description), json::field("start", &JsEvent::start),
                    json::field("timeZone", &JsEvent::time_zone), json::field("duration", &JsEvent::duration),
                    json::field("showWithoutTime", &JsEvent::show_without_time),
                    json::field("locations", &JsEvent::locations),
                    json::field("recurrenceRules", &JsEvent::recurrence_rules),
                    json::field("recurrenceOverrides", &JsEvent::recurrence_overrides),
                    json::field("freeBusyStatus", &JsEvent::free_busy_status),
                    json::field("privacy", &JsEvent::privacy), json::field("status", &JsEvent::status),
                    json::field("keywords", &JsEvent::keywords), json::field("alerts", &JsEvent::alerts),
                    json::field("participants", &JsEvent::participants),
                    json::field("organizerCalendarAddress", &JsEvent::organizer_calendar_address))

}  // namespace event_records

const Error ErrLargerThanBound =
    Error::known("the object written would be larger than its bound", ErrorCode::too_large);

namespace {

using event_records::JsEvent;

constexpr const char* kCalendarProdId = "-//Corvane//Corvane Groupware//EN";

// JSON members and iCalendar properties that are replaced as a unit. If one of the keys differs,
// the whole set of properties is written again: a new duration alone also rewrites DTSTART.
struct Group {
  std::vector<const char*> keys;
  std::vector<std::string_view> props;
};

// The first property of each group is the name write_group selects on, so reordering a props list
// breaks the writing of that group. Alerts have no group because update_alarms handles them.
const std::vector<Group>& event_groups() {
  static const std::vector<Group> groups = {
      {{"title"}, {"SUMMARY"}},
      {{"description"}, {"DESCRIPTION"}},
      {{"locations"}, {"LOCATION"}},
      {{"start", "timeZone", "duration", "showWithoutTime"}, {"DTSTART", "DTEND", "DURATION"}},
      {{"recurrenceRules"}, {"RRULE"}},
      {{"freeBusyStatus"}, {"TRANSP"}},
      {{"privacy"}, {"CLASS"}},
      {{"status"}, {"STATUS"}},
      {{"keywords"}, {"CATEGORIES"}},
      {{"participants", "organizerCalendarAddress"}, {"ORGANIZER", "ATTENDEE"}},
  };
  return groups;
}

// The members in which an exception may differ from its master. Keywords are not among them, so an
// exception's own categories never reach its patch and must survive in the stored component
// instead.
constexpr const char* kOverrideKeys[] = {"title",    "description",     "locations",      "start",
                                         "duration", "showWithoutTime", "freeBusyStatus", "status",
                                         "privacy",  "alerts",          "participants"};

// A change to one of these makes write_event rebuild the exceptions, EXDATE and RDATE. Master
// members count because an exception is the master's map plus a patch: a new master title has to
// reach each exception that does not set its own. A member missing from this list would leave old
// values in the exceptions.
constexpr const char* kOverrideRewriteKeys[] = {
    "recurrenceOverrides", "title",          "description", "locations", "start",  "timeZone",    "duration",
    "showWithoutTime",     "freeBusyStatus", "privacy",     "status",    "alerts", "participants"};

// Reads a whole number or nothing: "3" and " +3 " give 3, while "3x" and an empty text give no
// value. The plus is removed by hand because from_chars does not accept one.
std::optional<std::int64_t> sequence_number(std::string_view s) {
  s = trim_view(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

void remove_props(Component& c, const std::vector<std::string_view>& names) {
  std::erase_if(c.props, [&](const Prop& p) { return std::find(names.begin(), names.end(), p.name) != names.end(); });
}

std::string now_utc() { return format_basic_date_time(Instant::now().unix_seconds()) + "Z"; }

// Positions in the calendar's children, valid only until children are added, removed or reordered.
struct Split {
  size_t master;
  std::vector<size_t> exceptions;
};

// The first VEVENT without a RECURRENCE-ID is the master; a later one without it lands in neither
// field. For the children VTIMEZONE, VEVENT with RECURRENCE-ID, VEVENT the result is master 2 and
// exceptions {1}.
Split split_events(const Component& cal) {
  if (cal.name != "VCALENDAR") throw Error("not a VCALENDAR object");
  std::optional<size_t> master;
  std::vector<size_t> exceptions;
  for (size_t i = 0; i < cal.children.size(); ++i) {
    const Component& c = cal.children[i];
    if (c.name != "VEVENT") continue;
    if (c.prop("RECURRENCE-ID")) {
      exceptions.push_back(i);
    } else if (!master) {
      master = i;
    }
  }
  // An object may hold only changed occurrences of a series. The first then stands in as master
  // and leaves the exceptions, so that it is not converted twice.
  if (!master) {
    if (exceptions.empty()) throw Error("no VEVENT in calendar object");
    master = exceptions.front();
    exceptions.erase(exceptions.begin());
  }
  return {*master, std::move(exceptions)};
}

// Serves the master and the exceptions alike. The parsed start is returned next to the map because
// event_to_js needs it to express an exception's start in the master's zone.
std::pair<Json, DateTime> vevent_to_js(const Component& ev, const TzContext& ctx) {
  const Prop* dtstart = ev.prop("DTSTART");
  if (!dtstart) throw Error("VEVENT without DTSTART");
  DateTime start = ctx.parse(*dtstart);

  // Two lengths are kept side by side: this one in exact time, from which all-day events get their
  // number of days, and the calendar length below, which timed events write.
  pim::Nanos duration = 0;
  // Days on the start's wall clock, so that the end stays where it was
  // across a daylight-saving change.
  pim::CalendarDuration length;
  if (const Prop* dtend = ev.prop("DTEND")) {
    try {
      DateTime end = ctx.parse(*dtend);
      std::int64_t seconds = 0;
      // With a zone on both sides the moments are compared. If one side is floating there is no
      // common moment, so the wall clocks are compared: a zoned start at 10:00 and a floating end
      // at 11:30 give 1 h 30 min.
      if (start.all_day || (!start.zone.empty() && !end.zone.empty())) {
        seconds = end.instant.unix_seconds() - start.instant.unix_seconds();
        if (!start.all_day) length = pim::duration_between(start.instant, end.instant, ctx.zone(start.zone));
      } else {
        seconds =
            pim::parse_local(end.local, nullptr).unix_seconds() - pim::parse_local(start.local, nullptr).unix_seconds();
        length = pim::duration_between(pim::parse_local(start.local, nullptr), pim::parse_local(end.local, nullptr),
                                       nullptr);
      }
      // Nanoseconds hold about 292 years.
      if (__builtin_mul_overflow(seconds, pim::kSecond, &duration)) throw Error("event lasts too long");
    } catch (const Error&) {
      // Both lengths are cleared because the overflow check runs after the calendar length has
      // been set. An event whose end does not read is kept with no length rather than refused.
      duration = 0;
      length = {};
    }
  } else if (const Prop* dur = ev.prop("DURATION")) {
    try {
      duration = pim::parse_duration(trim(dur->value));
      length = pim::parse_calendar_duration(trim(dur->value));
    } catch (const Error&) {
      // The calendar length needs no reset: it is assigned last, so a failure in either parse
      // leaves it empty.
      duration = 0;
    }
  } else if (start.all_day) {
    // Without DTEND and DURATION an all-day event lasts one day, while a timed one keeps the zero
    // length and is written as PT0S.
    duration = 24 * 3600 * pim::kSecond;
  }
  // An end before the start counts as no length at all.
  if (duration < 0) duration = 0;
  if (length.days < 0 || length.exact < 0) length = {};

  Json m = Json::object();
  m["@type"] = "Event";
  m["uid"] = ev.text("UID");
  m["title"] = ev.text("SUMMARY");
  if (std::string d = ev.text("DESCRIPTION"); !d.empty()) m["description"] = d;
  m["start"] = start.local;
  m["showWithoutTime"] = start.all_day;
  std::string zone = start.all_day ? std::string() : start.zone;
  m["timeZone"] = zone.empty() ? Json() : Json(zone);
  if (start.all_day) {
    // Whole days, rounded down but at least one: a DURATION of PT36H gives P1D, and so does a
    // length of zero.
    std::int64_t days = std::max<std::int64_t>(1, duration / (24 * 3600 * pim::kSecond));
    m["duration"] = "P" + std::to_string(days) + "D";
  } else {
    m["duration"] = format_calendar_duration(length);
  }
  // The whole LOCATION text becomes one location. Several names written out by write_group
  // therefore come back as a single name joined with "; ".
  if (std::string loc = ev.text("LOCATION"); !loc.empty()) {
    m["locations"] = {{"l1", {{"@type", "Location"}, {"name", loc}}}};
  }
  Json rules = Json::array();
  for (const Prop* rr : ev.props_named("RRULE")) {
    // When the read budget is used up, the remaining rules are left out and the event is still
    // returned.
    if (!pim::take_read_value()) break;
    try {
      rules.push_back(json::to_json(parse_rrule(rr->value, zone, start.all_day)));
    } catch (const Error& e) {
      // A rule that does not read is dropped; one with a number past any
      // range makes the event invalid, as a value out of its range does.
      if (is(e, pim::ErrRuleOutOfRange)) throw;
    }
  }
  if (!rules.empty()) m["recurrenceRules"] = std::move(rules);
  m["freeBusyStatus"] = iequals(ev.text("TRANSP"), "TRANSPARENT") ? "free" : "busy";
  // Missing or unknown values fall to the defaults: CLASS to public, STATUS to confirmed, and
  // TRANSP above to busy.
  std::string cls = to_upper(ev.text("CLASS"));
  m["privacy"] = cls == "PRIVATE" ? "private" : cls == "CONFIDENTIAL" ? "secret" : "public";
  std::string st = to_upper(ev.text("STATUS"));
  m["status"] = st == "CANCELLED" ? "cancelled" : st == "TENTATIVE" ? "tentative" : "confirmed";
  if (auto seq = sequence_number(ev.text("SEQUENCE"))) m["sequence"] = *seq;
  auto categories = ev.props_named("CATEGORIES");
  if (!categories.empty()) {
    json::ObjectBuilder kw;
    for (const Prop* p : categories) {
      for (const auto& item : split_list(p->value)) {
        if (item.empty()) continue;
        // The break leaves only this property's list. A further CATEGORIES property asks the
        // budget again at its first item that is not empty.
        if (!pim::take_read_value()) break;
        kw[item] = true;
      }
    }
    json::set_member(m, "keywords", kw.take());
  }
  Json alerts = alarms_to_js(ev, ctx);
  if (!alerts.empty()) json::set_member(m, "alerts", std::move(alerts));
  auto [participants, organizer] = participants_to_js(ev);
  if (!participants.empty()) {
    json::set_member(m, "participants", std::move(participants));
    if (!organizer.empty()) json::set_member(m, "organizerCalendarAddress", organizer);
  }
  return {std::move(m), std::move(start)};
}

// Builds the patch that turns the master's map into the exception's. A member the exception lacks
// becomes null: a description on the master only gives "description": null. Since start is
// compared with the master's start, an exception on a later day carries its start even if it was
// not moved from its recurrence id.
Json diff_override(const Json& master, const Json& exception) {
  Json patch = Json::object();
  for (const char* k : kOverrideKeys) {
    if (!json_equal(member(master, k), member(exception, k))) {
      patch[k] = exception.contains(k) ? exception[k] : Json();
    }
  }
  return patch;
}

// Items of a multi-valued date property, each read with the property's
// parameters, as long as the object's budget takes them.
template <class F>
void each_date(const TzContext& ctx, const Prop& p, F&& f) {
  // Items are cut off one at a time and copied only after the budget has accepted them, so a very
  // long list costs no more than the budget allows.
  std::string_view rest = p.value;
  for (bool more = true; more;) {
    const std::size_t comma = rest.find(',');
    more = comma != std::string_view::npos;
    const std::string_view item = rest.substr(0, comma);
    if (more) rest.remove_prefix(comma + 1);
    if (!pim::take_read_value()) return;
    try {
      f(ctx.parse(Prop{p.group, p.name, p.params, std::string(item)}));
    } catch (const Error&) {
      // an item that does not read is skipped
    }
  }
}

// Writes one group, chosen by its first property. The caller must have removed the group's old
// properties, as the date and rule branches add lines rather than replace them. ORGANIZER is the
// exception: write_participants gets the component with its old lines still in place.
void write_group(Component& ev, std::string_view first, const JsEvent& rec, const TzContext& tz) {
  if (first == "SUMMARY") {
    ev.set_text("SUMMARY", rec.title);
  } else if (first == "DESCRIPTION") {
    ev.set_text("DESCRIPTION", rec.description);
  } else if (first == "LOCATION") {
    std::vector<std::string> names;
    for (const auto& [id, loc] : rec.locations) {
      if (!loc.name.empty()) names.push_back(loc.name);
    }
    ev.set_text("LOCATION", join(names, "; "));
  } else if (first == "DTSTART") {
    // Seconds of the wall clock, read without a zone. The zone comes in further down, and only for
    // timed events.
    std::int64_t wall;
    try {
      wall = pim::parse_local(rec.start, nullptr).unix_seconds();
    } catch (const Error&) {
      throw errorf("invalid start {}", quote(rec.start));
    }
    pim::Nanos dur;
    try {
      dur = pim::parse_duration(rec.duration);
    } catch (const Error&) {
      throw errorf("invalid duration {}", quote(rec.duration));
    }
    if (rec.show_without_time) {
      // Rounds down to midnight, also before 1970: for wall = -1 the remainder becomes 86399 and
      // the day -86400, where a plain % would give -1 and a day of 0.
      std::int64_t day = wall - (wall % kDaySeconds + kDaySeconds) % kDaySeconds;
      std::int64_t days = std::max<std::int64_t>(1, dur / (24 * 3600 * pim::kSecond));
      ev.add(Prop{"", "DTSTART", {Param{"VALUE", {"DATE"}}}, format_basic_date(day)});
      // DTEND is the first day after the event: P2D from 2024-05-01 writes 20240503.
      ev.add(Prop{"", "DTEND", {Param{"VALUE", {"DATE"}}}, format_basic_date(day + days * kDaySeconds)});
    } else {
      pim::Zone z = rec.time_zone.empty() ? nullptr : tz.zone(rec.time_zone);
      const std::string tzid = tz.tzid(rec.time_zone);
      ev.add(Prop{"", "DTSTART", tz_param(tzid), format_dt(wall, tzid)});
      // The length is added as a calendar duration in the event's zone and then turned back into
      // wall-clock time. When clocks go forward in between, noon plus P1D ends at noon, while noon
      // plus PT24H ends at 13:00.
      Instant start = pim::instant_of_local(wall, 0, z);
      std::int64_t end_wall =
          pim::local_seconds_of(pim::add_duration(start, pim::parse_calendar_duration(rec.duration), z), z);
      ev.add(Prop{"", "DTEND", tz_param(tzid), format_dt(end_wall, tzid)});
    }
  } else if (first == "RRULE") {
    for (const auto& rule : rec.recurrence_rules) {
      if (rule.frequency.empty()) continue;
      // A zone is passed only if the calendar object has its own definition for the name;
      // otherwise format_rrule gets null and has the name alone.
      pim::Zone own = tz.definition(rec.time_zone) ? tz.zone(rec.time_zone) : nullptr;
      ev.add(Prop{"", "RRULE", {}, format_rrule(rec.time_zone, rec.show_without_time, rule, own)});
    }
  } else if (first == "TRANSP") {
    ev.set("TRANSP", rec.free_busy_status == "free" ? "TRANSPARENT" : "OPAQUE");
  } else if (first == "CLASS") {
    ev.set("CLASS", rec.privacy == "secret" ? "CONFIDENTIAL" : rec.privacy == "private" ? "PRIVATE" : "PUBLIC");
  } else if (first == "STATUS") {
    // Another or an empty status writes nothing, and since the caller has removed the old line the
    // event then has no STATUS.
    if (rec.status == "cancelled") ev.set("STATUS", "CANCELLED");
    if (rec.status == "confirmed") ev.set("STATUS", "CONFIRMED");
    if (rec.status == "tentative") ev.set("STATUS", "TENTATIVE");
  } else if (first == "CATEGORIES") {
    if (!rec.keywords.empty()) {
      std::string value;
      for (const auto& [k, on] : rec.keywords) {
        if (!on) continue;
        // Each keyword is escaped before the separating commas go in, so that a comma inside a
        // keyword does not split it in two.
        if (!value.empty()) value.push_back(',');
        value += escape_text(k);
      }
      ev.set("CATEGORIES", value);
    }
  } else if (first == "ORGANIZER") {
    write_participants(ev, rec.participants, rec.organizer_calendar_address);
  }
}

// Turns failures of any exception type here into an Error with the same opening words, so callers
// of write_event have one type to handle.
JsEvent read_event(const Json& m) {
  try {
    return json::from_json<JsEvent>(m);
  } catch (const Error& e) {
    throw wrapf(e, "invalid event: {}", e);
  } catch (const std::exception& e) {
    throw errorf("invalid event: {}", e.what());
  }
}

// The participants without their own participation status: a reply changes
// only that, and must not count as a change of the event.
Json without_replies(const Json& participants) {
  if (!participants.is_object()) return participants;
  Json out = participants;
  for (auto& [key, p] : out.items()) {
    if (p.is_object()) p.erase("participationStatus");
  }
  return out;
}

// Rebuilds everything that hangs on single occurrences: EXDATE and RDATE on the master and the
// exception VEVENTs. The master must already be written, and old_exceptions must be the components
// as they were before the change.
void write_overrides(Component& cal, const Json& new_map, const JsEvent& rec, const std::string& uid,
                     std::vector<Component> old_exceptions, const std::string& old_zone,
                     const std::map<std::string, std::string>& renamed_ids) {
  size_t master_idx = split_events(cal).master;
  {
    Component& master = cal.children[master_idx];
    master.remove({"EXDATE", "RDATE"});
  }
  TzContext ctx(&cal);
  std::map<std::string, size_t> old_by_key;
  for (size_t i = 0; i < old_exceptions.size(); ++i) {
    if (const Prop* rid = old_exceptions[i].prop("RECURRENCE-ID")) {
      try {
        // Renamed ids are those of the series before the change, in its zone.
        const DateTime at = ctx.parse(*rid);
        // The key is the recurrence id in the new zone, as the new overrides use it, but a rename
        // is looked up in the old zone. If a series moves from 09:00 to 10:00, renamed_ids can map
        // 2024-05-08T09:00:00 to 2024-05-08T10:00:00, and the stored exception is then found under
        // the new id. One whose id does not read is not carried over.
        std::string key = at.in(ctx.zone(rec.time_zone));
        if (auto r = renamed_ids.find(at.in(ctx.zone(old_zone))); r != renamed_ids.end()) key = r->second;
        old_by_key[key] = i;
      } catch (const Error&) {
      }
    }
  }
  // The zones stay where they are while the exceptions are written.
  Component& master = cal.children[master_idx];
  std::vector<Component> exceptions;
  std::string now = now_utc();
  for (const auto& [key, entry] : rec.recurrence_overrides) {
    std::pair<std::string, std::vector<Param>> rid;
    try {
      rid = format_rid(key, rec.show_without_time, ctx.tzid(rec.time_zone));
    } catch (const Error&) {
      throw errorf("invalid recurrence id {}", quote(key));
    }
    const Json& excluded = member(entry, "excluded");
    if (excluded.is_boolean() && excluded.get<bool>()) {
      master.add(Prop{"", "EXDATE", rid.second, rid.first});
      continue;
    }
    // A null or empty patch names an occurrence without changing it. This mirrors event_to_js,
    // which reads an RDATE as an empty object.
    if (entry.is_null() || (entry.is_object() && entry.empty())) {
      master.add(Prop{"", "RDATE", rid.second, rid.first});
      continue;
    }
    // The exception is first built as a complete event: the master's members without the
    // recurrence, started at the recurrence id, then patched. The patch must come last so that a
    // start of its own wins; a patch with only a title keeps the start at its key.
    Json copy = new_map;
    copy.erase("recurrenceRules");
    copy.erase("recurrenceOverrides");
    copy["start"] = key;
    pim::apply_patch(copy, entry);
    JsEvent exc = json::from_json<JsEvent>(copy);
    auto old = old_by_key.find(key);
    bool had_old = old != old_by_key.end();
    // Starting from the stored component keeps what the JSON does not carry. Only the properties
    // written below are replaced.
    Component comp = had_old ? old_exceptions[old->second].clone() : Component("VEVENT");
    comp.remove({"RRULE", "EXDATE", "RDATE"});
    comp.set("UID", escape_text(uid));
    comp.set("DTSTAMP", now);
    comp.set("RECURRENCE-ID", rid.first, rid.second);
    // The exception takes the master's SEQUENCE, which write_event has already raised where
    // needed; calling this earlier would copy the old number.
    std::string seq = master.text("SEQUENCE");
    comp.set("SEQUENCE", seq.empty() ? "0" : escape_text(seq));
    for (const auto& g : event_groups()) {
      std::string_view first = g.props.front();
      if (first == "RRULE") continue;
      // An exception keeps its own categories; the map has none of its own.
      if (first == "CATEGORIES" && had_old) continue;
      if (first != "ORGANIZER") remove_props(comp, g.props);
      write_group(comp, first, exc, ctx);
    }
    update_alarms(comp, ctx, member(copy, "alerts"), exc.alerts, exc.title);
    exceptions.push_back(std::move(comp));
  }
  std::vector<Component> rest;
  for (size_t i = 0; i < cal.children.size(); ++i) {
    // The master and the children that are not events keep their order, and the rewritten
    // exceptions follow them. The old exceptions are dropped here, since what was kept of them is
    // in the new ones. The reference to the master must not be used after this loop, because its
    // component has been moved.
    if (i == master_idx || cal.children[i].name != "VEVENT") rest.push_back(std::move(cal.children[i]));
  }
  for (auto& e : exceptions) rest.push_back(std::move(e));
  cal.children = std::move(rest);
}

}  // namespace

Json event_to_js(const Component& cal) {
  Split sp = split_events(cal);
  TzContext ctx(&cal);
  const Component& master = cal.children[sp.master];
  auto [m, start] = vevent_to_js(master, ctx);
  std::string zone_name = m["timeZone"].is_string() ? m["timeZone"].get<std::string>() : std::string();
  if (const Json* def = ctx.definition(zone_name)) json::set_member(m, "timeZones", Json{{zone_name, *def}});
  // Override keys are local times in the master's zone, whatever zone the dates were written in.
  // With a master in Europe/Berlin, an EXDATE of 20240508T070000Z gets the key
  // 2024-05-08T09:00:00.
  const pim::Zone zone = zone_name.empty() ? nullptr : ctx.zone(zone_name);
  json::ObjectBuilder overrides;
  for (const Prop* p : master.props_named("EXDATE")) {
    each_date(ctx, *p, [&](const DateTime& dt) { overrides[dt.in(zone)] = {{"excluded", true}}; });
  }
  for (const Prop* p : master.props_named("RDATE")) {
    // A period brings its own end, which an empty override cannot express, so it is left out.
    if (iequals(p->param("VALUE"), "PERIOD")) continue;
    each_date(ctx, *p, [&](const DateTime& dt) { overrides[dt.in(zone)] = Json::object(); });
  }
  for (size_t idx : sp.exceptions) {
    const Component& exc = cal.children[idx];
    if (!pim::take_read_value()) break;
    try {
      DateTime rid = ctx.parse(*exc.prop("RECURRENCE-ID"));
      auto [em, estart] = vevent_to_js(exc, ctx);
      // The start is restated in the master's zone because a patch has no timeZone member: a bare
      // local time would be read in the wrong zone.
      json::set_member(em, "start", estart.in(zone));
      overrides[rid.in(zone)] = diff_override(m, em);
    } catch (const Error&) {
      // an exception that does not read is skipped
    }
  }
  if (!overrides.empty()) json::set_member(m, "recurrenceOverrides", overrides.take());
  // A structured binding may be copied by a plain return, hence the explicit move.
  return std::move(m);
}

namespace {

// The new VCALENDAR written over stored itself, or a new object when there is
// none.
// changed_only: stored_event holds only the members that may differ from
// event, as they were; the others are as in event.
Component write_event(const Json& event, std::optional<Component> stored,
                      const std::map<std::string, std::string>& renamed_ids, const Json* stored_event,
                      bool changed_only, std::size_t bound) {
  // Noted before stored is moved from and reset; the steps below still need to know whether this
  // is an update.
  const bool had_stored = stored.has_value();
  Component cal = had_stored ? std::move(*stored) : Component();
  stored.reset();
  std::optional<Json> read_map;
  const Json* old_map = nullptr;
  // Without a map from the caller the old state is read from the object itself. It has to happen
  // here, before anything in the object changes, and read_map keeps the result alive for the
  // pointer.
  if (had_stored) old_map = stored_event ? stored_event : &read_map.emplace(event_to_js(cal));
  // With no old map everything differs. With changed_only a key missing from the old map counts as
  // unchanged: if it holds only "title", no group but SUMMARY can be found changed.
  auto differs = [&](const char* key) {
    if (!old_map) return true;
    if (changed_only && !old_map->contains(key)) return false;
    return !json_equal(member(*old_map, key), member(event, key));
  };
  // Computed once, for the size check and for the ORGANIZER group below. A bound of 0 means no
  // limit.
  const bool participants_written = differs("participants") || differs("organizerCalendarAddress");
  // Every participant written gains its role and status: an object past the
  // bound from its attendees alone is refused before its records are built.
  if (bound > 0 && participants_written && attendee_lines_floor(member(event, "participants"), bound) > bound) {
    throw ErrLargerThanBound;
  }

  JsEvent rec = read_event(event);
  if (rec.start.empty()) throw Error("event start is missing");
  // Only the events change before the exceptions are rewritten: the zones
  // read here stay in place while they are used.
  const TzContext stored_zones(had_stored ? &cal : nullptr);
  if (!rec.time_zone.empty() && !stored_zones.zone(rec.time_zone)) {
    throw errorf("unknown time zone {}", quote(rec.time_zone));
  }

  std::vector<Component> old_exceptions;
  size_t master_idx = 0;
  if (had_stored) {
    Split sp = split_events(cal);
    master_idx = sp.master;
    // Copied, not moved: if the exceptions turn out not to need rewriting, the ones in the
    // calendar stay as they are.
    for (size_t i : sp.exceptions) old_exceptions.push_back(cal.children[i]);
  } else {
    cal = Component("VCALENDAR");
    cal.add(Prop{"", "VERSION", {}, "2.0"});
    cal.add(Prop{"", "PRODID", {}, escape_text(kCalendarProdId)});
    // The only child of a new object, which is why master_idx can stay 0.
    cal.add(Component("VEVENT"));
  }

  // The value before the change. It may only be called when there is an old map. For a member not
  // listed as changed it returns the one in event itself, so both sides can be the same object.
  auto old_member = [&](const char* key) -> const Json& {
    if (changed_only && !old_map->contains(key)) return member(event, key);
    return member(*old_map, key);
  };
  std::string uid = rec.uid;
  // The event's own uid comes first, then the stored one, and only then a new one, so an update
  // that leaves out the uid keeps the object's identity.
  if (uid.empty() && old_map && old_member("uid").is_string()) uid = old_member("uid").get<std::string>();
  if (uid.empty()) uid = new_uid();
  rec.uid = uid;

  std::string now = now_utc();
  {
    Component& master = cal.children[master_idx];
    master.set("UID", escape_text(uid));
    master.set("DTSTAMP", now);
    // CREATED is set once and then kept, while DTSTAMP and LAST-MODIFIED move on every write, even
    // if no member differs.
    if (!master.prop("CREATED")) master.add(Prop{"", "CREATED", {}, now});
    master.set("LAST-MODIFIED", now);

    // An until is kept in UTC, or as a date for all-day events: read in
    // another zone or kind of day it would name another moment.
    const bool ends_move = (differs("timeZone") || differs("showWithoutTime")) &&
                           std::any_of(rec.recurrence_rules.begin(), rec.recurrence_rules.end(),
                                       [](const auto& r) { return !r.until.empty(); });
    bool raise = false;
    for (const auto& g : event_groups()) {
      std::string_view first = g.props.front();
      const bool changed = first == "ORGANIZER"
                               ? participants_written
                               : std::any_of(g.keys.begin(), g.keys.end(), differs) || (first == "RRULE" && ends_move);
      if (!changed) continue;
      if (first != "ORGANIZER") remove_props(master, g.props);
      write_group(master, first, rec, stored_zones);
      // Only a new time, rule, organizer or set of participants raises SEQUENCE. A new title or
      // location leaves it alone.
      if (first == "DTSTART" || first == "RRULE") raise = true;
      if (first == "ORGANIZER") {
        auto participants_differ = [&] {
          const Json& before = old_member("participants");
          const Json& after = member(event, "participants");
          // Equal addresses mean the member was not listed as changed, which saves copying and
          // comparing the participants.
          return &before != &after && !json_equal(without_replies(before), without_replies(after));
        };
        // The test for an old map must stay ahead of participants_differ, which reads from it.
        raise = raise || !old_map || differs("organizerCalendarAddress") || participants_differ();
      }
    }
    if (differs("alerts")) update_alarms(master, stored_zones, member(event, "alerts"), rec.alerts, rec.title);
    if (raise || !had_stored) {
      // A stored 3 becomes 4, a stored text that is not a number becomes 1, and a new object
      // starts at 0.
      std::int64_t seq = sequence_number(master.text("SEQUENCE")).value_or(0) + (had_stored ? 1 : 0);
      master.set("SEQUENCE", std::to_string(seq));
    }
    // If none of these members differ, for example when only the keywords changed, the exceptions,
    // EXDATE and RDATE stay as stored.
    bool rewrite = !old_map || std::any_of(std::begin(kOverrideRewriteKeys), std::end(kOverrideRewriteKeys), differs);
    if (rewrite) {
      const Json& zone = old_map ? old_member("timeZone") : Json();
      write_overrides(cal, event, rec, uid, std::move(old_exceptions),
                      zone.is_string() ? zone.get<std::string>() : std::string(), renamed_ids);
    }
  }
  // Runs last, when the master and the exceptions have their final time zone names.
  ensure_timezones(cal);
  return cal;
}

}  // namespace

// Leaves the caller's stored object untouched by working on a clone. A stored_event given here
// must be the complete old map, since a member missing from it is compared as absent, not as
// unchanged.
Component event_from_js(const Json& event, const Component* stored,
                        const std::map<std::string, std::string>& renamed_ids, const Json* stored_event,
                        std::size_t bound) {
  if (!stored) return write_event(event, std::nullopt, renamed_ids, nullptr, false, bound);
  return write_event(event, stored->clone(), renamed_ids, stored_event, false, bound);
}

// Takes over the stored object without a clone and without reading it back. The caller must list
// each member that may have changed in changed.before: one left out is taken as unchanged, and its
// new value is not written to the master.
Component event_from_js(const Json& event, Component&& stored, const std::map<std::string, std::string>& renamed_ids,
                        const ChangedMembers& changed, std::size_t bound) {
  return write_event(event, std::move(stored), renamed_ids, &changed.before, true, bound);
}

}  // namespace corvane::ical
