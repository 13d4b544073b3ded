/*
 * Converts events between Microsoft Graph's JSON and the program's own event JSON. Reading goes
 * through event_to_js, which takes the times from graph_times, the repetition from rule_from_graph
 * and the people from participants_to_js. Writing goes through event_fields, which parses the
 * event once into a JsEvent and lets a table of writers fill in the Graph members; given a
 * previous event, it runs only the writers whose properties changed. A repetition that
 * rule_to_graph cannot place in a Graph pattern ends in ErrRepetitionUnsupported.
 */
#include "backends/exchange/calendar_convert.h"

#include <date/date.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "backends/exchange/graph_json.h"
#include "backends/exchange/timezone_names.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/json_object_builder.h"
#include "base/text.h"
#include "ical/duration.h"
#include "pim/recurrence.h"
#include "pim/rule_ranges.h"
#include "pim/stores.h"

namespace corvane::exchange {

const Error ErrRepetitionUnsupported = Error::known(
    "this repetition cannot be stored in Exchange (supported: daily, weekly, monthly or yearly on a day or weekday)",
    ErrorCode::invalid_argument);

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Monday must stay first: rule_to_graph indexes this table by weekday.
const std::vector<std::pair<std::string, std::string>> kGraphDays = {
    {"mo", "monday"}, {"tu", "tuesday"},  {"we", "wednesday"}, {"th", "thursday"},
    {"fr", "friday"}, {"sa", "saturday"}, {"su", "sunday"}};
// Used in both directions; -1 counts from the end of the period.
const std::vector<std::pair<int, std::string>> kWeekIndex = {
    {1, "first"}, {2, "second"}, {3, "third"}, {4, "fourth"}, {-1, "last"}};
// From Graph's response words to participationStatus. A word not listed here is read as
// needs-action.
const std::map<std::string, std::string> kParticipation = {
    {"accepted", "accepted"},  {"declined", "declined"}, {"tentativelyAccepted", "tentative"},
    {"organizer", "accepted"}, {"none", "needs-action"}, {"notResponded", "needs-action"}};
// Graph's provider keys with the names shown to the user; a provider outside this list is refused
// on writing.
const std::vector<std::pair<std::string, std::string>> kProviders = {
    {"teamsForBusiness", "Microsoft Teams"}, {"skypeForBusiness", "Skype for Business"}, {"skypeForConsumer", "Skype"}};

// Matches the two-letter code exactly. An unknown code gives an empty string: rule_to_graph
// refuses such a day but turns such a week start into Monday.
std::string graph_day(const std::string& code) {
  for (const auto& [c, n] : kGraphDays) {
    if (c == code) return n;
  }
  return {};
}
// Ignores the case of Graph's name; an unknown name gives an empty string.
std::string day_code(const std::string& graph_name) {
  std::string l = to_lower(graph_name);
  for (const auto& [c, n] : kGraphDays) {
    if (n == l) return c;
  }
  return {};
}

struct Civil {
  int y;
  unsigned m, d;
  int wd;  // 0 sunday
};
// Rounds down to the day, also before 1970, where plain division would round towards zero: -1
// second gives day -1, which is 1969-12-31, and not day 0.
Civil civil_of(std::int64_t local_seconds) {
  std::int64_t days =
      local_seconds >= 0 ? local_seconds / kSecondsPerDay : -((-local_seconds + kSecondsPerDay - 1) / kSecondsPerDay);
  date::sys_days sd{date::days{days}};
  date::year_month_day ymd{sd};
  date::weekday wd{sd};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), int(wd.c_encoding())};
}
std::string date_text(const Civil& c) { return fmt::format("{:04d}-{:02d}-{:02d}", c.y, c.m, c.d); }

// Local wall-clock seconds of t at its own kept offset.
std::int64_t own_local(const Instant& t) { return t.unix_seconds() + t.offset_seconds(); }

std::string local_text_own(const Instant& t) {
  std::int64_t l = own_local(t);
  Civil c = civil_of(l);
  // Subtracting the day rounded down keeps the time of day between 0 and 86399: for -1 it is -1 +
  // 86400 = 86399, or 23:59:59.
  std::int64_t tod = l - (l >= 0 ? l / kSecondsPerDay : -((-l + kSecondsPerDay - 1) / kSecondsPerDay)) * kSecondsPerDay;
  return fmt::format("{}T{:02d}:{:02d}:{:02d}", date_text(c), tod / 3600, tod / 60 % 60, tod % 60);
}

// The time from a to b; spans of more than about 292 years do not fit.
pim::Nanos event_length(const Instant& a, const Instant& b) {
  pim::Nanos n;
  // The builtins report an overflow instead of letting signed arithmetic run over, so too long a
  // span ends in the error and not in a wrong length.
  if (__builtin_mul_overflow(b.unix_seconds() - a.unix_seconds(), pim::kSecond, &n) ||
      __builtin_add_overflow(n, pim::Nanos(b.nanos() - a.nanos()), &n)) {
    throw Error("the event is too long");
  }
  return n;
}

// The offset is negative because the reminder comes before the start. Zero is written by hand so
// that it gets no minus sign.
Json alert_json(std::int64_t minutes) {
  return Json{
      {"@type", "Alert"},
      {"action", "display"},
      {"trigger",
       {{"@type", "OffsetTrigger"},
        {"offset", minutes == 0 ? std::string("PT0S") : "-" + ical::format_duration(minutes * 60 * pim::kSecond)},
        {"relativeTo", "start"}}}};
}

}  // namespace

bool known_meeting_provider(const std::string& provider) {
  return std::any_of(kProviders.begin(), kProviders.end(), [&](const auto& p) { return p.first == provider; });
}

// ---- reading -----------------------------------------------------------------

Instant graph_instant(const Json& dt) {
  std::string text = str(dt, "dateTime");
  // The zone is named in a member of its own, so a trailing Z is dropped and the timeZone member
  // decides.
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  // 19 characters are a full "2025-03-03T10:00:00"; a fraction may follow. Index 10 is the T
  // between date and time.
  if (text.size() < 19 || text[10] != 'T') throw errorf("invalid date-time {}", quote(text));
  return pim::parse_local(text, load_zone(str(dt, "timeZone")).first);
}

// Picks the nearest midnight of the instant's own local time by adding half a day and keeping the
// date: 23:00 goes on to the next day, 01:00 back to the start of its own. The result is that
// date's midnight counted in UTC.
Instant round_day(const Instant& t) {
  Civil c = civil_of(own_local(t) + kSecondsPerDay / 2);
  date::sys_days sd = date::year_month_day{date::year{c.y}, date::month{c.m}, date::day{c.d}};
  return Instant::from_unix(sd.time_since_epoch().count() * kSecondsPerDay);
}

int whole_days(const Instant& a, const Instant& b) {
  double hours = (double(b.unix_seconds() - a.unix_seconds()) + double(b.nanos() - a.nanos()) / 1e9) / 3600.0;
  // Rounds to the nearest day, with 1 as the least: 47 hours give trunc(1.96 + 0.5) = 2, and 10
  // hours give trunc(0.42 + 0.5) = 0, raised to 1. A day made an hour shorter or longer by a clock
  // change therefore still counts as one.
  int n = int(std::trunc(hours / 24.0 + 0.5));
  return n < 1 ? 1 : n;
}

// start and end may be given in another zone than originalStartTimeZone. Both are moved into that
// zone first, because round_day and event_to_js go by the local time an instant carries.
std::pair<Instant, Instant> graph_times(const Json& event) {
  pim::Zone zone = load_zone(str(event, "originalStartTimeZone")).first;
  const Json* s = member(event, "start");
  const Json* e = member(event, "end");
  Instant start = pim::in_zone(graph_instant(s ? *s : Json()), zone);
  Instant end = pim::in_zone(graph_instant(e ? *e : Json()), zone);
  if (boolean(event, "isAllDay")) {
    start = round_day(start);
    end = round_day(end);
    // An all-day event covers at least one day, so an end that is not after the start becomes the
    // next midnight.
    if (end <= start) end = Instant::from_unix(start.unix_seconds() + kSecondsPerDay);
  }
  return {start, end};
}

namespace {

// A number of the pattern that is not an int would wrap into another rule:
// the rule is invalid, as one with a value out of its range. A count past
// the int has no end in any calendar.
std::optional<int> graph_rule_number(const Json& obj, std::string_view key, bool past_is_no_end = false) {
  const Json* v = member(obj, key);
  // A missing number counts as 0, which rule_from_graph turns into an interval of 1 or into no
  // count.
  if (v == nullptr || !v->is_number_integer()) return 0;
  // Signed and unsigned values are read apart, since a large unsigned one read as signed would
  // change its value before the range check.
  const bool fits = v->is_number_unsigned() ? std::in_range<int>(v->get<std::uint64_t>())
                                            : std::in_range<int>(v->get<std::int64_t>());
  if (fits) return v->get<int>();
  // A count of 5000000000 gives nullopt and thus a series without end. A negative number below the
  // int range still throws.
  if (past_is_no_end && v->is_number_unsigned()) return std::nullopt;
  throw Error::wrap(fmt::format("recurrence {} {} out of range", key, v->dump()), pim::ErrRuleOutOfRange);
}

}  // namespace

// The pattern gives the frequency and the by-parts, the range gives the end. Without a range the
// series has no end; without a pattern the type is empty and ends in the error for an unknown
// pattern.
pim::RecurrenceRule rule_from_graph(const Json& recurrence) {
  static const Json none = Json::object();
  const Json* pp = member(recurrence, "pattern");
  const Json* rp = member(recurrence, "range");
  const Json& p = pp ? *pp : none;
  const Json& r = rp ? *rp : none;
  pim::RecurrenceRule rule;
  // The dereference needs no check: nullopt comes back only when past_is_no_end is set, as for the
  // count below.
  int interval = *graph_rule_number(p, "interval");
  rule.interval = interval < 1 ? 1 : interval;
  std::vector<std::string> days;
  for (const auto& d : items(p, "daysOfWeek")) {
    if (!d.is_string()) continue;
    if (auto c = day_code(d.get<std::string>()); !c.empty()) days.push_back(c);
  }
  // Stays 0 for a missing or unknown index, and the days are then added without a position.
  int nth = 0;
  std::string index = str(p, "index");
  for (const auto& [n, name] : kWeekIndex) {
    if (name == index) nth = n;
  }
  // Graph's relative pattern falls on the first day of the period that is
  // one of the days (the index-th such day): with several days that is one
  // set position, not the index-th of each day.
  auto relative = [&] {
    if (days.size() > 1 && nth != 0) {
      // For example, tuesday and thursday with index "second" become tu and th with set position
      // 2, the second day among all Tuesdays and Thursdays of the period.
      for (const auto& d : days) rule.by_day.push_back({d, 0});
      rule.by_set_position = {nth};
    } else {
      for (const auto& d : days) rule.by_day.push_back({d, nth});
    }
  };
  std::string type = str(p, "type");
  if (type == "daily") {
    rule.frequency = "daily";
  } else if (type == "weekly") {
    rule.frequency = "weekly";
    for (const auto& d : days) rule.by_day.push_back({d, 0});
    std::string fd = day_code(str(p, "firstDayOfWeek"));
    // Monday is the default start of the week and is left unset, as is a name that day_code does
    // not know.
    if (fd != "mo") rule.first_day_of_week = fd;
  } else if (type == "absoluteMonthly") {
    rule.frequency = "monthly";
    rule.by_month_day = {*graph_rule_number(p, "dayOfMonth")};
  } else if (type == "relativeMonthly") {
    rule.frequency = "monthly";
    relative();
  } else if (type == "absoluteYearly") {
    rule.frequency = "yearly";
    rule.by_month_day = {*graph_rule_number(p, "dayOfMonth")};
    rule.by_month = {std::to_string(integer(p, "month"))};
  } else if (type == "relativeYearly") {
    rule.frequency = "yearly";
    rule.by_month = {std::to_string(integer(p, "month"))};
    relative();
  } else {
    throw errorf("unknown recurrence pattern {}", quote(type));
  }
  std::string rtype = str(r, "type");
  if (rtype == "endDate" && !str(r, "endDate").empty()) {
    // Graph's end date still belongs to the series, so the end is the last second of that day:
    // 2025-03-31 becomes 2025-03-31T23:59:59.
    rule.until = str(r, "endDate") + "T23:59:59";
  } else if (rtype == "numbered") {
    rule.count = graph_rule_number(r, "numberOfOccurrences", true).value_or(0);
  }
  return rule;
}

// Returns the participants by key and the organizer's mailto address. The organizer is entry "o"
// and appears only when the event has attendees; otherwise the returned address is empty, and
// event_to_js then sets no organizer.
std::pair<Json, std::string> participants_to_js(const Json& event) {
  json::ObjectBuilder out;
  std::string organizer;
  const auto& attendees = items(event, "attendees");
  const Json* org = member(event, "organizer");
  const Json* org_addr = org ? member(*org, "emailAddress") : nullptr;
  if (org_addr && !str(*org_addr, "address").empty() && !attendees.empty()) {
    organizer = "mailto:" + str(*org_addr, "address");
    Json p{{"@type", "Participant"},
           {"calendarAddress", organizer},
           {"roles", {{"owner", true}, {"attendee", true}}},
           {"participationStatus", "accepted"}};
    if (!str(*org_addr, "name").empty()) p["name"] = str(*org_addr, "name");
    out["o"] = p;
  }
  int i = 0;
  for (const auto& a : attendees) {
    // Counted before anything is skipped, so a key follows the place in Graph's list: when the
    // first attendee is the organizer, the second is still "a2".
    ++i;
    const Json* ea = member(a, "emailAddress");
    std::string addr = ea ? str(*ea, "address") : std::string();
    // An attendee who is also the organizer is already present as "o".
    if (addr.empty() || iequals("mailto:" + addr, organizer)) continue;
    std::string type = str(a, "type");
    Json roles{{"attendee", true}};
    if (type == "optional") roles["optional"] = true;
    const Json* st = member(a, "status");
    std::string resp = st ? str(*st, "response") : std::string();
    auto ps = kParticipation.find(resp);
    Json p{{"@type", "Participant"},
           {"calendarAddress", "mailto:" + addr},
           {"roles", roles},
           {"participationStatus", ps == kParticipation.end() ? "needs-action" : ps->second},
           {"expectReply", true}};
    if (type == "resource") p["kind"] = "resource";
    // ea is not null here, since a non-empty address was read from it above.
    if (!str(*ea, "name").empty()) p["name"] = str(*ea, "name");
    out["a" + std::to_string(i)] = p;
  }
  return {out.take(), organizer};
}

// Times that cannot be read or span too long fail the whole event, with the same prefix for both.
// Many optional members, such as location or categories, simply leave their property out when
// absent.
Json event_to_js(const Json& g) {
  std::pair<Instant, Instant> t;
  try {
    t = graph_times(g);
  } catch (const Error& e) {
    throw wrapf(e, "invalid event time: {}", e);
  }
  auto [start, end] = t;
  try {
    event_length(start, end);  // a span too long for the duration fails here
  } catch (const Error& e) {
    throw wrapf(e, "invalid event time: {}", e);
  }
  bool all_day = boolean(g, "isAllDay");
  auto zone = load_zone(str(g, "originalStartTimeZone"));
  Json o = Json::object();
  o["@type"] = "Event";
  o["uid"] = str(g, "iCalUId");
  o["title"] = str(g, "subject");
  o["showWithoutTime"] = all_day;
  // graph_times has moved start into the event's zone, so its own offset gives the wall-clock time
  // that belongs to the timeZone set below.
  o["start"] = local_text_own(start);
  if (all_day) {
    // An all-day event has no zone and is counted in whole days: midnight of 1 March to midnight
    // of 3 March gives P2D.
    o["timeZone"] = nullptr;
    o["duration"] = fmt::format("P{}D", whole_days(start, end));
  } else {
    o["timeZone"] = zone.second;
    // The zone goes along because a day across a clock change does not have 24 hours.
    o["duration"] = ical::format_calendar_duration(pim::duration_between(start, end, zone.first));
  }
  if (const Json* body = member(g, "body")) {
    std::string content = str(*body, "content");
    // Trimming serves only the test for blank text; the content is kept as it came.
    if (!trim(content).empty()) o["description"] = content;
  }
  if (const Json* loc = member(g, "location")) {
    std::string name = str(*loc, "displayName");
    if (!name.empty()) o["locations"] = {{"l1", {{"@type", "Location"}, {"name", name}}}};
  }
  if (const Json* rec = member(g, "recurrence"); rec && rec->is_object()) {
    o["recurrenceRules"] = Json::array({json::to_json(rule_from_graph(*rec))});
  }
  std::string show = str(g, "showAs");
  // showAs feeds two properties: "tentative" gives busy here and the status tentative below, while
  // "free" gives free and confirmed. A cancelled event is cancelled whatever showAs says.
  o["freeBusyStatus"] = show == "free" ? "free" : "busy";
  o["status"] = boolean(g, "isCancelled") ? "cancelled" : show == "tentative" ? "tentative" : "confirmed";
  std::string sens = str(g, "sensitivity");
  // Graph's private and personal both become private, so write_privacy can only give back private.
  o["privacy"] = sens == "private" || sens == "personal" ? "private" : sens == "confidential" ? "secret" : "public";
  json::ObjectBuilder kw;
  for (const auto& c : items(g, "categories")) {
    if (c.is_string()) kw[c.get<std::string>()] = true;
  }
  if (!kw.empty()) o["keywords"] = kw.take();
  if (boolean(g, "isReminderOn")) o["alerts"] = {{"a1", alert_json(integer(g, "reminderMinutesBeforeStart"))}};
  if (boolean(g, "isOnlineMeeting")) {
    std::string provider = str(g, "onlineMeetingProvider");
    // Kept even when there is no join link, so that the provider survives a read followed by a
    // write.
    o[kOnlineMeetingProp] = {{"provider", provider}};
    const Json* om = member(g, "onlineMeeting");
    std::string url = om ? str(*om, "joinUrl") : std::string();
    if (url.size() >= 8 && url.compare(0, 8, "https://") == 0) {
      // Stays in place for a provider that kProviders does not list.
      std::string name = "Online";
      for (const auto& [p, n] : kProviders) {
        if (p == provider) name = n;
      }
      o["virtualLocations"] = {{"online",
                                {{"@type", "VirtualLocation"},
                                 {"name", name},
                                 {"uri", url},
                                 {"features", {{"audio", true}, {"video", true}, {"chat", true}, {"screen", true}}}}}};
    }
  }
  auto [parts, organizer] = participants_to_js(g);
  if (!parts.empty()) {
    o["participants"] = parts;
    if (!organizer.empty()) o["organizerCalendarAddress"] = organizer;
  }
  return o;
}

// ---- writing -----------------------------------------------------------------

// Typed views of event objects; read only, but declared with their JSON form.
namespace js_event {

struct JsLocation {
  std::string name;
};
CORVANE_JSON_RECORD(JsLocation, json::field("name", &JsLocation::name))

struct JsTrigger {
  std::string type, offset, relative_to;
};
CORVANE_JSON_RECORD(JsTrigger, json::field("@type", &JsTrigger::type), json::field("offset", &JsTrigger::offset),
                    json::field("relativeTo", &JsTrigger::relative_to))

struct JsAlert {
  std::string action;
  JsTrigger trigger;
};
CORVANE_JSON_RECORD(JsAlert, json::field("action", &JsAlert::action), json::field("trigger", &JsAlert::trigger))

struct JsParticipant {
  std::string name, calendar_address, email, kind, participation_status;
  // Held as raw JSON, so that a value that is no string does not fail the whole event;
  // typed_participant_address sorts it out.
  std::map<std::string, Json> send_to;
  std::map<std::string, bool> roles;
};
CORVANE_JSON_RECORD(JsParticipant, json::field("name", &JsParticipant::name),
                    json::field("calendarAddress", &JsParticipant::calendar_address),
                    json::field("email", &JsParticipant::email), json::field("sendTo", &JsParticipant::send_to),
                    json::field("kind", &JsParticipant::kind), json::field("roles", &JsParticipant::roles),
                    json::field("participationStatus", &JsParticipant::participation_status))

struct JsMeeting {
  std::string provider;
};
CORVANE_JSON_RECORD(JsMeeting, json::field("provider", &JsMeeting::provider))

struct JsEvent {
  std::string title, description, start, time_zone, duration;
  bool show_without_time = false;
  std::map<std::string, JsLocation> locations;
  std::vector<pim::RecurrenceRule> recurrence_rules;
  // The single-rule form of the property. parse_js_event moves it into recurrence_rules when that
  // list is empty, so the writers read only the list.
  std::optional<pim::RecurrenceRule> recurrence_rule;
  std::string free_busy_status, status, privacy;
  std::map<std::string, bool> keywords;
  std::map<std::string, JsAlert> alerts;
  std::map<std::string, JsParticipant> participants;
  // Unset when the event has no such property, which write_meeting takes as nothing to write.
  std::optional<JsMeeting> online_meeting;
};
CORVANE_JSON_RECORD(JsEvent, json::field("title", &JsEvent::title), json::field("description", &JsEvent::description),
                    json::field("start", &JsEvent::start), json::field("timeZone", &JsEvent::time_zone),
                    json::field("duration", &JsEvent::duration),
                    json::field("showWithoutTime", &JsEvent::show_without_time),
                    json::field("locations", &JsEvent::locations),
                    json::field("recurrenceRules", &JsEvent::recurrence_rules),
                    json::field("recurrenceRule", &JsEvent::recurrence_rule),
                    json::field("freeBusyStatus", &JsEvent::free_busy_status), json::field("status", &JsEvent::status),
                    json::field("privacy", &JsEvent::privacy), json::field("keywords", &JsEvent::keywords),
                    json::field("alerts", &JsEvent::alerts), json::field("participants", &JsEvent::participants),
                    json::field(kOnlineMeetingProp, &JsEvent::online_meeting))

}  // namespace js_event

namespace {

using js_event::JsLocation, js_event::JsTrigger, js_event::JsAlert, js_event::JsParticipant, js_event::JsMeeting,
    js_event::JsEvent;

// start and end are in the form Graph takes; the instant, the zone and its name are what
// rule_to_graph works from. An all-day event has a null zone and the name UTC.
struct GraphTimes {
  Json start, end;
  Instant at;
  pim::Zone zone = nullptr;
  std::string zone_name;
};

// The one way from JSON to a JsEvent for whole events. Its errors carry ErrInvalidInput, and a
// JsEvent it returns has a non-empty start.
JsEvent parse_js_event(const Json& event) {
  JsEvent ev;
  try {
    ev = json::from_json<JsEvent>(event);
  } catch (const Error& e) {
    throw Error::wrap(fmt::format("invalid event: {}", e.text()), pim::ErrInvalidInput);
  }
  if (ev.start.empty()) throw Error::wrap("event start is missing", pim::ErrInvalidInput);
  if (ev.recurrence_rules.empty() && ev.recurrence_rule) ev.recurrence_rules.push_back(*ev.recurrence_rule);
  return ev;
}

std::string typed_participant_address(const JsParticipant& p) {
  std::vector<std::string> cands{p.calendar_address};
  if (auto it = p.send_to.find("imip"); it != p.send_to.end() && !it->second.is_null()) {
    cands.push_back(it->second.is_string() ? it->second.get<std::string>() : it->second.dump());
  }
  cands.push_back(p.email);
  for (const auto& c : cands) {
    std::string t = trim(c);
    if (t.empty()) continue;
    if (t.size() > 7 && iequals(t.substr(0, 7), "mailto:")) t = t.substr(7);
    return t;
  }
  return {};
}

// Gives Graph's start and end from the event's local start, zone and duration. Timed events keep
// their zone; all-day events are laid out as UTC midnights.
GraphTimes times_of(const JsEvent& ev) {
  GraphTimes out;
  // An all-day event ignores its time zone, so even an unknown name in it does no harm.
  std::string name = ev.show_without_time ? std::string() : ev.time_zone;
  pim::Zone zone = nullptr;
  if (!name.empty()) {
    zone = pim::load_location(name, nullptr);
    if (!zone) throw Error::wrap(fmt::format("unknown time zone {}", quote(name)), pim::ErrInvalidInput);
  }
  Instant start;
  pim::Nanos dur = 0;
  try {
    start = pim::parse_local(ev.start, zone);
  } catch (const Error& e) {
    throw Error::wrap(fmt::format("invalid start: {}", e.text()), pim::ErrInvalidInput);
  }
  try {
    // The day count of an all-day event comes from this. For a timed event it only shows that the
    // duration can be read, as its end is worked out from the calendar form below.
    dur = pim::parse_duration(ev.duration);
  } catch (const Error& e) {
    throw Error::wrap(fmt::format("invalid duration: {}", e.text()), pim::ErrInvalidInput);
  }
  std::string graph_zone = "UTC";
  if (!name.empty()) {
    // Tries the Windows name of the zone, then that of its alias, and falls back to the name as
    // given.
    graph_zone = windows_name(name);
    if (graph_zone.empty()) {
      std::string alias = zone_alias(name);
      if (!alias.empty()) graph_zone = windows_name(alias);
    }
    if (graph_zone.empty()) graph_zone = name;
  }
  out.zone = zone;
  out.zone_name = graph_zone;
  if (ev.show_without_time) {
    std::int64_t day = pim::local_seconds_of(start, zone);
    // Goes back to midnight. The double remainder keeps the amount positive before 1970: for -1 it
    // is 86399, which gives -86400, the start of 1969-12-31.
    day -= ((day % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay;
    // Rounds as whole_days does: PT36H is 1.5 days and becomes 2, and a duration of zero is raised
    // to 1.
    std::int64_t n = std::int64_t(std::trunc(double(dur) / double(pim::kSecond) / 3600.0 / 24.0 + 0.5));
    if (n < 1) n = 1;
    Instant d0 = Instant::from_unix(day), d1 = Instant::from_unix(day + n * kSecondsPerDay);
    out.start = {{"dateTime", date_text(civil_of(day)) + "T00:00:00"}, {"timeZone", "UTC"}};
    // The end is the midnight after the last day: one day from 2025-03-03 ends at
    // 2025-03-04T00:00:00.
    out.end = {{"dateTime", date_text(civil_of(day + n * kSecondsPerDay)) + "T00:00:00"}, {"timeZone", "UTC"}};
    out.at = d0;
    // The repetition must be worked out in the zone of the midnights above, not in the event's
    // own.
    out.zone = nullptr;
    out.zone_name = "UTC";
    (void)d1;
  } else {
    Instant end = pim::add_duration(start, pim::parse_calendar_duration(ev.duration), zone);
    out.start = {{"dateTime", pim::local_text(start, zone)}, {"timeZone", graph_zone}};
    out.end = {{"dateTime", pim::local_text(end, zone)}, {"timeZone", graph_zone}};
    out.at = start;
  }
  return out;
}

[[noreturn]] void unsupported() { throw ErrRepetitionUnsupported; }

using Writer = void (*)(const JsEvent&, const std::string&, Json&);

void write_title(const JsEvent& ev, const std::string&, Json& out) { out["subject"] = ev.title; }
void write_description(const JsEvent& ev, const std::string&, Json& out) {
  out["body"] = {{"contentType", "text"}, {"content", ev.description}};
}
void write_locations(const JsEvent& ev, const std::string&, Json& out) {
  std::vector<std::string> names;
  for (const auto& [k, l] : ev.locations) {
    if (!l.name.empty()) names.push_back(l.name);
  }
  // The map is ordered by location key. Sorting by name gives the same text whatever the keys are,
  // for example "Hall; Room 2".
  std::sort(names.begin(), names.end());
  out["location"] = {{"displayName", join(names, "; ")}};
}
void write_times(const JsEvent& ev, const std::string&, Json& out) {
  GraphTimes t = times_of(ev);
  out["start"] = t.start;
  out["end"] = t.end;
  out["isAllDay"] = ev.show_without_time;
  if (ev.recurrence_rules.empty()) {
    // An explicit null, because in an update a member left out keeps its old value and the
    // repetition would stay.
    out["recurrence"] = nullptr;
  } else if (ev.recurrence_rules.size() == 1) {
    out["recurrence"] = rule_to_graph(t.at, t.zone, t.zone_name, ev.recurrence_rules[0]);
  } else {
    // A Graph event holds a single recurrence, so several rules cannot be stored.
    unsupported();
  }
}
void write_show_as(const JsEvent& ev, const std::string&, Json& out) {
  // Free is tested first: an event that is both free and tentative is stored as free.
  out["showAs"] = ev.free_busy_status == "free" ? "free" : ev.status == "tentative" ? "tentative" : "busy";
}
void write_privacy(const JsEvent& ev, const std::string&, Json& out) {
  out["sensitivity"] = ev.privacy == "secret" ? "confidential" : ev.privacy == "private" ? "private" : "normal";
}
void write_keywords(const JsEvent& ev, const std::string&, Json& out) {
  Json cats = Json::array();
  for (const auto& [k, on] : ev.keywords) {
    if (on) cats.push_back(k);  // std::map: ascending
  }
  out["categories"] = cats;
}
// Graph keeps one reminder for an event, in minutes before its start. Of several alerts the one
// furthest ahead wins: 10 minutes and 1 hour before give 60. Alerts at a fixed time, relative to
// the end or with an unreadable offset are passed over.
void write_alerts(const JsEvent& ev, const std::string&, Json& out) {
  bool on = false;
  std::int64_t minutes = 0;
  for (const auto& [k, a] : ev.alerts) {
    if (a.trigger.type != "OffsetTrigger") continue;
    if (!a.trigger.relative_to.empty() && a.trigger.relative_to != "start") continue;
    pim::Nanos off = 0;
    try {
      off = pim::parse_duration(a.trigger.offset);
    } catch (const Error&) {
      continue;
    }
    // Graph reminds only before the start; an alert after it is not moved.
    if (off > 0) {
      throw Error::wrap("an alert after the start of an event cannot be stored in Exchange", pim::ErrInvalidInput);
    }
    // off is zero or negative here. Part minutes are cut, so 90 seconds before the start give 1.
    std::int64_t m = -off / (60 * pim::kSecond);
    if (!on || m > minutes) minutes = m;
    on = true;
  }
  out["isReminderOn"] = on;
  if (on) out["reminderMinutesBeforeStart"] = minutes;
}
// Writes the list even when it is empty, which in an update clears the attendees.
void write_attendees(const JsEvent& ev, const std::string& self, Json& out) {
  Json list = Json::array();
  for (const auto& entry : ev.participants) {
    const JsParticipant& p = entry.second;
    std::string addr = typed_participant_address(p);
    // The owner and the account itself are left out, as the organizer has a place of its own in
    // Graph and is not written from here.
    if (addr.empty() || (p.roles.count("owner") && p.roles.at("owner")) || iequals(addr, self)) continue;
    auto role = [&p](const char* r) { return p.roles.count(r) && p.roles.at(r); };
    // The kind is tested before the roles, so a room with the optional role is still a resource.
    std::string type = p.kind == "resource" || p.kind == "location" ? "resource"
                       : role("optional") || role("informational")  ? "optional"
                                                                    : "required";
    list.push_back(
        {{"type", type}, {"status", {{"response", ""}}}, {"emailAddress", {{"name", p.name}, {"address", addr}}}});
  }
  out["attendees"] = list;
}
void write_meeting(const JsEvent& ev, const std::string&, Json& out) {
  // Taking the property away writes nothing, so an update leaves an existing online meeting as it
  // is.
  if (!ev.online_meeting) return;
  if (!known_meeting_provider(ev.online_meeting->provider)) {
    throw Error::wrap(fmt::format("unsupported online meeting provider {}", quote(ev.online_meeting->provider)),
                      pim::ErrInvalidInput);
  }
  out["isOnlineMeeting"] = true;
  out["onlineMeetingProvider"] = ev.online_meeting->provider;
}

// props names the event properties that the writer reads, and event_fields runs the writer only
// when one of them changed. A writer that starts to read another property must list it here, or a
// change to that property alone would not be saved.
struct FieldWriter {
  std::vector<const char*> props;
  Writer write;
};
// The time properties share one row because start, end and recurrence are worked out together: a
// new zone or start also moves the recurrence's start date and end.
const std::vector<FieldWriter>& field_writers() {
  static const std::vector<FieldWriter> w = {
      {{"title"}, write_title},
      {{"description"}, write_description},
      {{"locations"}, write_locations},
      {{"start", "timeZone", "duration", "showWithoutTime", "recurrenceRules", "recurrenceRule"}, write_times},
      {{"freeBusyStatus", "status"}, write_show_as},
      {{"privacy"}, write_privacy},
      {{"keywords"}, write_keywords},
      {{"alerts"}, write_alerts},
      {{"participants", "organizerCalendarAddress"}, write_attendees},
      {{kOnlineMeetingProp}, write_meeting},
  };
  return w;
}

}  // namespace

// Compares the sorted texts, so the order of members does not matter, but the order of array
// elements does, and 1 differs from 1.0.
bool json_same(const Json& a, const Json& b) {
  // nlohmann::json (not ordered) writes object members sorted by key.
  return nlohmann::json::parse(a.dump()).dump() == nlohmann::json::parse(b.dump()).dump();
}

// A participant that cannot be parsed gives an empty address instead of an error, the same as one
// without any address.
std::string participant_address(const Json& participant) {
  try {
    return typed_participant_address(json::from_json<JsParticipant>(participant));
  } catch (const Error&) {
    return {};
  }
}

// Tests whether the event parses and has a start. An unknown zone or a bad duration shows up only
// when event_fields writes the times.
void check_event(const Json& event) { (void)parse_js_event(event); }

// Empty both when the event cannot be parsed and when self is not among the participants; callers
// cannot tell the two apart.
std::string own_status(const Json& event, const std::string& self) {
  JsEvent ev;
  try {
    ev = parse_js_event(event);
  } catch (const Error&) {
    return {};
  }
  for (const auto& [k, p] : ev.participants) {
    if (iequals(typed_participant_address(p), self)) return p.participation_status;
  }
  return {};
}

// start must be the first occurrence. Read in zone, it gives the range's start date, and also the
// weekday of a weekly rule or the month day of a monthly one where the rule names none.
Json rule_to_graph(const Instant& start, pim::Zone zone, const std::string& windows_zone,
                   const pim::RecurrenceRule& r) {
  // Graph has no counterpart for these parts; dropping them would store a
  // different series.
  if (!r.by_year_day.empty() || !r.by_week_no.empty() || !r.by_hour.empty() || !r.by_minute.empty() ||
      !r.by_second.empty() || (!r.rscale.empty() && to_lower(r.rscale) != "gregorian") ||
      (!r.skip.empty() && to_lower(r.skip) != "omit")) {
    unsupported();
  }
  int interval = r.interval < 1 ? 1 : r.interval;
  std::vector<std::string> days;
  // Gathers the distinct positions: the same one on several days counts once here, while two
  // different ones would be two series and are refused.
  std::set<int> nths;
  for (const auto& d : r.by_day) {
    std::string g = graph_day(d.day);
    if (g.empty()) unsupported();
    if (std::find(days.begin(), days.end(), g) == days.end()) days.push_back(g);
    if (d.nth_of_period != 0) nths.insert(d.nth_of_period);
  }
  if (nths.size() > 1) unsupported();
  int n = nths.empty() ? 0 : *nths.begin();
  // Graph's index picks one day of the period among all the days given: the
  // n-th of each of several days is another series.
  if (n != 0 && days.size() > 1) unsupported();
  if (r.by_set_position.size() > 1) unsupported();
  if (r.by_set_position.size() == 1) {
    int sp = r.by_set_position[0];
    if (days.empty()) unsupported();
    // Plain days with one set position are Graph's relative pattern: Monday to Friday with
    // position -1 becomes n = -1, the last working day, with index "last". This undoes what
    // rule_from_graph does for several days.
    if (n == 0)
      n = sp;
    else if (sp != 1 && sp != -1)
      unsupported();  // one day per period: only its first or last position exists
  }
  std::int64_t local = pim::local_seconds_of(start, zone);
  Civil c = civil_of(local);
  int month = int(c.m);
  if (r.by_month.size() > 1) unsupported();
  if (r.by_month.size() == 1) {
    std::string m = r.by_month[0];
    if (!m.empty() && m.back() == 'L') m.pop_back();
    // At most two characters, all digits, so stoi below can neither throw nor overflow.
    if (m.empty() || !std::all_of(m.begin(), m.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) || m.size() > 2) {
      unsupported();
    }
    month = std::stoi(m);
    if (month < 1 || month > 12) unsupported();
  }
  int day_of_month = int(c.d);
  // A negative month day counts from the end of the month, which dayOfMonth cannot say.
  if (r.by_month_day.size() > 1 || (r.by_month_day.size() == 1 && r.by_month_day[0] <= 0)) unsupported();
  if (r.by_month_day.size() == 1) day_of_month = r.by_month_day[0];
  bool relative = n != 0 && !days.empty();
  Json p = Json::object();
  if (relative) {
    auto it = std::find_if(kWeekIndex.begin(), kWeekIndex.end(), [&](const auto& w) { return w.first == n; });
    // A position without a word in kWeekIndex, such as 5 or -2, is refused.
    if (it == kWeekIndex.end()) unsupported();
    p["index"] = it->second;
  }
  const bool has_month_day = !r.by_month_day.empty(), has_month = !r.by_month.empty();
  p["interval"] = interval;
  if (r.frequency == "daily") {
    // A daily rule limited to some weekdays is a weekly pattern only while
    // its interval is 1: Graph would count the interval in weeks.
    if (has_month || has_month_day || n != 0 || (!days.empty() && interval != 1)) unsupported();
    if (!days.empty()) {
      p["type"] = "weekly";
      p["daysOfWeek"] = days;
    } else {
      p["type"] = "daily";
    }
  } else if (r.frequency == "weekly") {
    if (has_month || has_month_day || n != 0) unsupported();
    p["type"] = "weekly";
    // wd counts from Sunday as 0, the table from Monday: Sunday gives (0 + 6) % 7 = 6 and
    // Wednesday (3 + 6) % 7 = 2.
    p["daysOfWeek"] = days.empty() ? std::vector<std::string>{kGraphDays[size_t((c.wd + 6) % 7)].second} : days;
    std::string fd = graph_day(r.first_day_of_week);
    p["firstDayOfWeek"] = fd.empty() ? "monday" : fd;
  } else if (r.frequency == "monthly") {
    // Every such weekday of the month, or a month day limited to weekdays,
    // has no Graph pattern.
    if (has_month || (!days.empty() && !relative) || (relative && has_month_day)) unsupported();
    if (relative) {
      p["type"] = "relativeMonthly";
      p["daysOfWeek"] = days;
    } else {
      p["type"] = "absoluteMonthly";
      p["dayOfMonth"] = day_of_month;
    }
  } else if (r.frequency == "yearly") {
    if ((!days.empty() && !relative) || (relative && has_month_day)) unsupported();
    p["month"] = month;
    if (relative) {
      p["type"] = "relativeYearly";
      p["daysOfWeek"] = days;
    } else {
      p["type"] = "absoluteYearly";
      p["dayOfMonth"] = day_of_month;
    }
  } else {
    unsupported();
  }
  Json range{{"type", "noEnd"}, {"startDate", date_text(c)}, {"recurrenceTimeZone", windows_zone}};
  // The count goes first: when a rule has both a count and an end, the end is not written.
  if (r.count > 0) {
    range["type"] = "numbered";
    range["numberOfOccurrences"] = r.count;
  } else if (!r.until.empty()) {
    Instant until;
    try {
      until = pim::parse_local(r.until, zone);
    } catch (const Error& e) {
      throw Error::wrap(fmt::format("invalid end of repetition: {}", e.text()), pim::ErrInvalidInput);
    }
    // Graph ends on a whole date: when the last day's occurrence would start
    // after the end, that day is not part of the series.
    std::int64_t ul = pim::local_seconds_of(until, zone);
    std::int64_t utod = ((ul % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay,
                 stod = ((local % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay;
    // With occurrences at 10:00 and an end of 2025-03-31T09:00:00, 32400 is less than 36000 and
    // the end date becomes 2025-03-30. An end at 23:59:59, as rule_from_graph sets it, keeps its
    // own day.
    if (utod < stod) ul -= kSecondsPerDay;
    range["type"] = "endDate";
    range["endDate"] = date_text(civil_of(ul));
  }
  return Json{{"pattern", p}, {"range", range}};
}

// Without prev, for a new event, each writer runs. With prev, only members whose properties
// changed are returned, so an update leaves the rest in Graph alone; the object is empty when
// nothing changed. event must be the whole event in both cases, because a writer reads all its
// properties from it.
Json event_fields(const Json& event, const Json* prev, const std::string& self) {
  JsEvent ev = parse_js_event(event);
  Json out = Json::object();
  for (const auto& w : field_writers()) {
    if (prev) {
      bool changed = false;
      for (const char* key : w.props) {
        // A property that is absent on one side and null on the other counts as unchanged.
        if (!json_same(json::member_or_null(event, key), json::member_or_null(*prev, key))) changed = true;
      }
      if (!changed) continue;
    }
    w.write(ev, self, out);
  }
  return out;
}

}  // namespace corvane::exchange
