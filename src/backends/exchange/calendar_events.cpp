/*
 * Reads and writes calendar events through Microsoft Graph, turning Graph's JSON into occurrences
 * or event objects and turning edits back into requests. Occurrence reads let the server expand
 * each series, while reading a single series master works out its changed and removed instances by
 * comparing our own expansion with the server's list. A save rereads the event, applies the patch
 * to a copy and sends what differs, or creates a copy and deletes the source when the calendar
 * changes. Overrides are written last, because finding an instance needs the series to exist in
 * its new shape.
 */
#include <algorithm>

#include "backends/exchange/calendar_convert.h"
#include "backends/exchange/calendar_service.h"
#include "backends/exchange/graph_json.h"
#include "backends/exchange/timezone_names.h"
#include "base/answer_pager.h"
#include "base/json.h"
#include "base/json_object_builder.h"
#include "base/parallel.h"
#include "base/text.h"
#include "ical/duration.h"
#include "msgraph/pager.h"
#include "pim/answer_occurrences.h"
#include "pim/event.h"
#include "pim/patch.h"
#include "pim/recurrence.h"
#include "pim/series_start.h"

namespace corvane::exchange {

using msgraph::query;
using msgraph::seg;

namespace {

constexpr std::int64_t kOccurrenceDaySeconds = 86400;
// Makes Graph report start and end in UTC, whatever zone the event was made in. The event's own
// zone is then taken separately from originalStartTimeZone where local times are needed.
const msgraph::HeaderPairs kUTC = {{"Prefer", "outlook.timezone=\"UTC\""}};

// Graph returns just the selected properties, so a property newly read by occurrence_of has to be
// listed here too, or it will look absent.
const char* const kViewSelect =
    "id,subject,start,end,originalStartTimeZone,originalStart,isAllDay,isCancelled,isReminderOn,showAs,sensitivity,"
    "type,seriesMasterId,location,recurrence";
// Used by get_event. event_js, overrides and save_event all work on its result, so what they read
// from the event must be selected here.
const char* const kEventSelect =
    "id,iCalUId,subject,body,start,end,originalStartTimeZone,isAllDay,isCancelled,isOrganizer,isReminderOn,"
    "reminderMinutesBeforeStart,showAs,sensitivity,type,seriesMasterId,location,categories,recurrence,attendees,"
    "organizer,responseStatus,isOnlineMeeting,onlineMeetingProvider,onlineMeeting";

Instant plus_seconds(const Instant& t, std::int64_t s) { return Instant::from_unix(t.unix_seconds() + s, t.nanos()); }

// The start the series rule gave the instance, which stays the same when the instance is moved.
// Gives nothing when the property is missing: occurrence_of then falls back to the actual start,
// while overrides and instance_at pass over the instance.
std::optional<Instant> original_start(const Json& g) {
  std::string s = str(g, "originalStart");
  if (s.empty()) return std::nullopt;
  return Instant::parse_rfc3339(s);
}

// Midnight UTC of a date as "YYYY-MM-DDT00:00:00".
std::string day_text(const Instant& utc_midnight) { return pim::local_text(utc_midnight, nullptr); }

// All-day lengths are rounded to the nearest whole day and never fall below one. For example 47
// hours is 1.96 days, plus 0.5 is 2.46, cut to P2D; a length of zero gives P1D.
std::string format_dur(pim::Nanos length, bool all_day) {
  if (!all_day) return ical::format_duration(length);
  std::int64_t n = std::int64_t(double(length) / double(pim::kSecond) / 3600.0 / 24.0 + 0.5);
  return fmt::format("P{}D", n < 1 ? 1 : n);
}

// The time from a to b; spans of more than about 292 years do not fit.
pim::Nanos occurrence_length(const Instant& a, const Instant& b) {
  // Seconds are scaled first and the difference of the nanos, which may be negative, is added
  // after. From 10.5 s to 12.0 s this is 2 s minus 0.5 s, so 1.5 s. Both steps are checked, since
  // a wrapped value would pass for a valid length.
  pim::Nanos n;
  if (__builtin_mul_overflow(b.unix_seconds() - a.unix_seconds(), pim::kSecond, &n) ||
      __builtin_add_overflow(n, pim::Nanos(b.nanos() - a.nanos()), &n)) {
    throw Error("the event is too long");
  }
  return n;
}

// Lets deletions treat an object that is already gone as deleted.
bool is_not_found(const Error& e) { return msgraph::has_status(e, 404); }

// The target calendar of an event object: a calendar marked true.
std::string target_calendar(const Json& obj) {
  // Takes the first key whose value is the boolean true. An empty result means no calendar was
  // named: save_event then leaves the event where it is, and create_event posts to the general
  // events path.
  const Json* ids = member(obj, "calendarIds");
  if (!ids || !ids->is_object()) return {};
  for (auto it = ids->begin(); it != ids->end(); ++it) {
    if (it.value().is_boolean() && it.value().get<bool>()) return it.key();
  }
  return {};
}

// Copies by writing the object as text and parsing it again. If either step throws, the result is
// an empty object.
Json deep_copy(const Json& obj) {
  try {
    return Json::parse(obj.dump());
  } catch (...) {
    return Json::object();
  }
}

}  // namespace

// Converts one calendarView entry. An unreadable entry may throw an Error, which occurrence_answer
// catches for that entry alone.
pim::Occurrence occurrence_of(const Json& g, const std::string& calendar_id, pim::Zone zone) {
  auto [start, end] = graph_times(g);
  pim::Occurrence o;
  o.event_id = str(g, "id");
  o.calendar_id = calendar_id;
  o.title = str(g, "subject");
  o.start = start;
  o.end = end;
  o.all_day = boolean(g, "isAllDay");
  o.has_alerts = boolean(g, "isReminderOn");
  o.free_busy = "busy";
  o.status = "confirmed";
  std::string sens = str(g, "sensitivity");
  o.is_private = sens == "private" || sens == "personal" || sens == "confidential";
  if (o.all_day) {
    // An all-day event is a date, not a moment, so its dates are placed at local midnight in the
    // viewer's zone. One day on 10 March seen from UTC+2 runs from 22:00Z on the 9th to 22:00Z on
    // the 10th. The days are added to the local time before conversion, so a day with a clock
    // change comes out as 23 or 25 hours.
    int n = whole_days(start, end);
    std::int64_t day = start.unix_seconds();  // midnight UTC of the date
    o.start = pim::instant_of_local(day, 0, zone);
    o.end = pim::instant_of_local(day + n * kOccurrenceDaySeconds, 0, zone);
  }
  if (const Json* loc = member(g, "location")) o.location = str(*loc, "displayName");
  if (str(g, "showAs") == "free") o.free_busy = "free";
  // Cancellation is tested first and wins over tentative. A tentative event still counts as busy,
  // because free_busy changes only for "free".
  if (boolean(g, "isCancelled"))
    o.status = "cancelled";
  else if (str(g, "showAs") == "tentative")
    o.status = "tentative";
  // An instance is addressed by its series' id plus a recurrence id made from the original start
  // in the series' zone. An instance moved from 09:00 to 11:00 therefore keeps the 09:00
  // recurrence id, and its new time shows in o.start.
  std::string type = str(g, "type");
  if ((type == "occurrence" || type == "exception") && !str(g, "seriesMasterId").empty()) {
    o.event_id = str(g, "seriesMasterId");
    o.recurring = true;
    pim::Zone oz = load_zone(str(g, "originalStartTimeZone")).first;
    Instant rid = original_start(g).value_or(start);
    if (o.all_day) {
      o.recurrence_id = day_text(round_day(pim::in_zone(rid, oz)));
    } else {
      o.recurrence_id = pim::local_text(rid, oz);
    }
  }
  return o;
}

std::vector<pim::Occurrence> CalendarService::occurrences(const Context& ctx,
                                                          const std::vector<std::string>& calendar_ids,
                                                          const Instant& from, const Instant& to, pim::Zone zone) {
  // Hands back the bare list, so a caller who must know whether the answer was cut should use
  // occurrence_answer instead.
  return occurrence_answer(ctx, calendar_ids, from, to, zone, nullptr).occurrences;
}

pim::OccurrenceAnswer CalendarService::occurrence_answer(const Context& ctx,
                                                         const std::vector<std::string>& calendar_ids,
                                                         const Instant& from, const Instant& to, pim::Zone zone,
                                                         pim::ObjectBound* bound) {
  // The server expands the series: there is no object of ours to bound.
  (void)bound;
  std::vector<std::string> ids = calendar_ids;
  // No ids means the calendars that list returns.
  if (ids.empty()) {
    for (const auto& cal : list(ctx)) ids.push_back(str(cal, "id"));
  }
  std::set<std::string> scoped = scoped_calendars(ctx);
  // Every calendar's pages go into one answer within its bounds. The pages
  // come by start, so that once the answer is full with nothing later than
  // a page's last start, the calendar's later pages would add nothing it
  // keeps: they are not asked for.
  pim::AnswerOccurrences answer;
  // The answer's requests and time over all its calendars; what it keeps is
  // bounded by the answer itself.
  AnswerPager requests(page_bounds_);
  std::vector<std::optional<Error>> errs(ids.size());
  // The tasks share answer and requests, whereas errs[i] is written by task i alone. A failure is
  // kept in its slot, so one calendar's error does not stop the others.
  parallel_for(ids.size(), 4, [&](size_t i) {
    try {
      // The order by start is required: the early stop further down judges the remaining pages by
      // the latest start seen.
      msgraph::Pager pager(
          *c_,
          query(root_ + "/calendars/" + seg(ids[i]) + "/calendarView", {{"startDateTime", graph_time(from)},
                                                                        {"endDateTime", graph_time(to)},
                                                                        {"$select", kViewSelect},
                                                                        {"$orderby", "start/dateTime"},
                                                                        {"$top", "500"}}),
          {}, kUTC);
      requests.run(ctx, [&] {
        auto page = pager.next(ctx);
        if (!page) return false;
        Json* items = msgraph::page_items(*page);
        // A page without an item list is not taken as the end; paging goes on while the pager has
        // more.
        if (items == nullptr) return pager.more();
        std::vector<pim::Occurrence> occ;
        std::optional<Instant> latest;
        for (const auto& g : *items) {
          // Caught per event, so one unreadable entry costs neither its page nor its calendar.
          try {
            pim::Occurrence o = occurrence_of(g, ids[i], zone);
            // Events of scoped calendars carry the calendar's id before a "!". An instance gets
            // its series' id in occurrence_of first, so the prefix lands on that id.
            if (scoped.count(ids[i])) o.event_id = ids[i] + "!" + o.event_id;
            if (!latest || *latest < o.start) latest = o.start;
            occ.push_back(std::move(o));
          } catch (const Error& e) {
            log_.debug("skipping unreadable event", {{"id", str(g, "id")}, {"err", e}});
          }
        }
        answer.add(i, std::move(occ));
        if (latest && !answer.would_hold(*latest) && pager.more()) {
          // Returning false ends the run just as the last page does, so this mark is what records
          // that later events were left out.
          answer.mark_later_left_out();
          return false;
        }
        return pager.more();
      });
    } catch (...) {
      errs[i] = current_error();
    }
  });
  // Calendars the caller's leaving cut off would be missing unmarked: a
  // prefetch whose time ran out would keep the month without them.
  ctx.check();
  // The mark has to be set before take_answer, which produces the result handed to the caller.
  if (requests.cut()) {
    answer.mark_cut();
    log_.warn("calendar pages cut short", {{"requests", requests.requests()}, {"bound", requests.stopped_by()}});
  }
  pim::OccurrenceAnswer out = answer.take_answer();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (errs[i]) log_.warn("calendar query failed", {{"calendar", ids[i]}, {"err", *errs[i]}});
  }
  pim::settle_unread_calendars(out, ids, errs);
  if (out.cut) log_.warn("occurrences cut short", {{"kept", out.occurrences.size()}});
  return out;
}

Json CalendarService::get_event(const Context& ctx, const EventRef& ref) {
  // The expanded calendar supplies the calendar id when the reference holds none; event_js and
  // save_event both fall back to it.
  return c_->get(
      ctx, query(event_path(ref.calendar, ref.event), {{"$select", kEventSelect}, {"$expand", "calendar($select=id)"}}),
      {{"Prefer", "outlook.timezone=\"UTC\""}, {"Prefer", "outlook.body-content-type=\"text\""}});
}

Json CalendarService::event_js(const Context& ctx, const EventRef& ref, const Json& g) {
  Json js = event_to_js(g);
  // Graph's own id is replaced by the reference's text, the form that parse_event_ref reads back
  // when the caller returns with it.
  js["id"] = ref.text();
  if (!ref.calendar.empty()) {
    js["calendarIds"] = {{ref.calendar, true}};
  } else if (const Json* cal = member(g, "calendar"); cal && !str(*cal, "id").empty()) {
    js["calendarIds"] = {{str(*cal, "id"), true}};
  }
  if (str(g, "type") == "seriesMaster") {
    // The event is still returned when its instances cannot be read; it then has no
    // recurrenceOverrides.
    try {
      Json ov = overrides(ctx, ref, g, js);
      if (!ov.empty()) js["recurrenceOverrides"] = ov;
    } catch (const Error& e) {
      log_.debug("could not read changed instances", {{"id", str(g, "id")}, {"err", e}});
    }
  }
  return js;
}

// Builds the override map of a series in two passes. Server instances of type "exception" give
// entries with the fields that differ from the master, and starts that our expansion expects but
// the server does not list become excluded entries.
Json CalendarService::overrides(const Context& ctx, const EventRef& ref, const Json& g, const Json& js) {
  check_event(js);
  pim::Event ev = json::from_json<pim::Event>(js);
  ev.normalize();
  json::ObjectBuilder out;
  if (ev.recurrence_rules.empty()) return Json::object();
  const bool all_day = ev.show_without_time;
  pim::Zone zone = all_day ? nullptr : load_zone(str(g, "originalStartTimeZone")).first;
  Instant series_start = pim::parse_local(ev.start, zone);
  pim::Nanos dur = 0;
  pim::CalendarDuration series_length;
  try {
    dur = pim::parse_duration(ev.duration);
    series_length = pim::parse_calendar_duration(ev.duration);
  } catch (const Error&) {
  }
  Instant now = Instant::now();
  // The comparison covers one year back, but not before the series starts, and two years ahead. A
  // series starting beyond that window makes from reach to, and the map is empty.
  Instant from = std::max(series_start, plus_seconds(now, -365 * kOccurrenceDaySeconds));
  Instant to = plus_seconds(now, 730 * kOccurrenceDaySeconds);
  if (!(from < to)) return Json::object();
  pim::WorkBudget budget(ctx);
  auto expected = pim::expand(budget, series_start, zone, dur, ev.recurrence_rules, from, to);
  // Both passes must build keys this same way, since a server instance and an expected start are
  // matched by this text alone.
  auto key_of = [&](const Instant& t) { return all_day ? day_text(round_day(t)) : pim::local_text(t, zone); };
  // Asks for one day more on each side than is compared, so an instance moved slightly across an
  // edge is still listed and not mistaken for a removed one.
  auto instances = c_->get_all(ctx,
                               query(event_path(ref.calendar, ref.event) + "/instances",
                                     {{"startDateTime", graph_time(plus_seconds(from, -kOccurrenceDaySeconds))},
                                      {"endDateTime", graph_time(plus_seconds(to, kOccurrenceDaySeconds))},
                                      {"$select",
                                       "id,type,subject,start,end,isAllDay,originalStart,"
                                       "originalStartTimeZone,location"},
                                      {"$top", "500"}}),
                               0, kUTC);
  std::set<std::string> seen;
  const Json* mloc = member(g, "location");
  std::string master_loc = mloc ? str(*mloc, "displayName") : std::string();
  for (const auto& inst : instances) {
    auto os = original_start(inst);
    if (!os) continue;
    std::string key = key_of(*os);
    // Recorded before the type check on purpose: if only exceptions were recorded, each unchanged
    // instance would be reported as excluded below.
    seen.insert(key);
    if (str(inst, "type") != "exception") continue;
    Json o = Json::object();
    if (str(inst, "subject") != str(g, "subject")) o["title"] = str(inst, "subject");
    try {
      auto [s, e] = graph_times(inst);
      std::string sk = key_of(s);
      if (sk != key) o["start"] = sk;
      // All-day instances are compared by elapsed time. Timed ones are compared by the end reached
      // when the series' length is added to their start in the series' zone.
      if (all_day) {
        if (occurrence_length(s, e) != dur) o["duration"] = format_dur(occurrence_length(s, e), all_day);
      } else if (!(pim::add_duration(s, series_length, zone) == e)) {
        o["duration"] = ical::format_calendar_duration(pim::duration_between(s, e, zone));
      }
    } catch (const Error&) {
    }
    if (const Json* loc = member(inst, "location")) {
      std::string name = str(*loc, "displayName");
      if (name != master_loc) o["locations"] = {{"l1", {{"@type", "Location"}, {"name", name}}}};
    }
    // An exception that differs in none of these fields still gets an entry, an empty one.
    out[key] = o;
  }
  for (const auto& t : expected) {
    // Starts outside the window were not fully asked for, so their absence from seen would prove
    // nothing.
    if (t < from || !(t < to)) continue;
    std::string key = key_of(t);
    if (!seen.count(key)) out[key] = {{"excluded", true}};
  }
  return out.take();
}

Json CalendarService::event(const Context& ctx, const std::string& id) {
  EventRef ref = parse_event_ref(id);
  return event_js(ctx, ref, get_event(ctx, ref));
}

// ---- saving ------------------------------------------------------------------

std::string CalendarService::save_event(const Context& ctx, const std::string& id, const Json& patch, bool send) {
  // Without an id the patch is the whole new event. For an existing event the same id is returned,
  // except after a move, which returns the copy's id.
  if (id.empty()) return create_event(ctx, target_calendar(patch), patch, true);
  EventRef ref = parse_event_ref(id);
  Json g = get_event(ctx, ref);
  Json current = event_js(ctx, ref, g);
  Json next = deep_copy(current);
  Json p = patch.is_object() ? patch : Json::object();
  // Identity and calendar are not edited as fields. A wanted calendar is read from the untouched
  // patch below and leads to a move.
  p.erase("id");
  p.erase("uid");
  p.erase("calendarIds");
  pim::apply_patch(next, p);
  pim::follow_series_start(current, next);
  std::string cur_cal = ref.calendar;
  if (cur_cal.empty()) {
    if (const Json* cal = member(g, "calendar")) cur_cal = str(*cal, "id");
  }
  std::string target = target_calendar(patch);
  // Moves only when both calendars are known and differ. The move gets the patched object, so the
  // edit travels with the copy and the steps below are skipped.
  if (!cur_cal.empty() && !target.empty() && cur_cal != target) return move_event(ctx, ref, g, target, next);
  const bool organizer = boolean(g, "isOrganizer");
  // An attendee's own answer goes out as a separate reply, so the attendee list is then dropped
  // from the fields to be patched.
  if (!organizer) respond(ctx, ref, current, next, send);
  Json changes = event_fields(next, &current, self_);
  if (!organizer) changes.erase("attendees");
  if (!changes.empty()) c_->call(ctx, "PATCH", event_path(ref.calendar, ref.event), &changes, nullptr);
  // Has to follow the PATCH: instances are looked up by original start, and after a change of time
  // or rule the new starts exist only once the series is updated. Excluded instances are cancelled
  // with notice only when the organizer asked to send.
  save_overrides(ctx, ref, current, next, send && organizer);
  return id;
}

std::string CalendarService::create_event(const Context& ctx, const std::string& calendar, const Json& event,
                                          bool with_attendees) {
  Json fields = event_fields(event, nullptr, self_);
  if (!with_attendees) fields["attendees"] = Json::array();
  std::string path = calendar.empty() ? root_ + "/events" : root_ + "/calendars/" + seg(calendar) + "/events";
  Json created;
  c_->call(ctx, "POST", path, &fields, &created);
  EventRef ref = ref_in(ctx, calendar, str(created, "id"));
  const Json* ov = member(event, "recurrenceOverrides");
  if (ov && ov->is_object() && !ov->empty()) {
    // Comparing against the event without its overrides makes each entry count as new. The series
    // already exists by now, so a failure here is logged and its id is still returned.
    Json old = deep_copy(event);
    old.erase("recurrenceOverrides");
    try {
      save_overrides(ctx, ref, old, event, false);
    } catch (const Error& e) {
      log_.warn("could not store changed instances of the new series", {{"err", e}});
    }
  }
  return ref.text();
}

// Graph's part is done in the order copy, delete source, add attendees. If the delete fails for a
// reason other than not found, the copy is removed again and the error is thrown; if that removal
// fails as well, it is logged and both copies remain.
std::string CalendarService::move_event(const Context& ctx, const EventRef& ref, const Json& g,
                                        const std::string& target, Json event) {
  event.erase("recurrenceOverrides");
  // The copy goes out without attendees, so that nobody is invited to a
  // copy that may have to be taken back.
  std::string new_id = create_event(ctx, target, event, false);
  EventRef copy = parse_event_ref(new_id);
  try {
    try {
      c_->call(ctx, "DELETE", event_path(ref.calendar, ref.event), nullptr, nullptr);
    } catch (const Error& e) {
      if (!is_not_found(e)) throw;
    }
  } catch (const Error& e) {
    try {
      c_->call(ctx, "DELETE", event_path(copy.calendar, copy.event), nullptr, nullptr);
    } catch (const Error& undo) {
      log_.warn("event copied but neither copy removed", {{"err", undo}});
    }
    throw wrapf(e, "the event could not be moved: {}", e);
  }
  // The meeting now lives in the copy: its organizer's attendees follow it.
  if (boolean(g, "isOrganizer")) {
    // Runs only after the source is gone, so invitations go out for a copy that will stay. When
    // the user is not the organizer, the copy keeps its empty attendee list.
    Json fields = event_fields(event, nullptr, self_);
    const Json& att = fields["attendees"];
    if (att.is_array() && !att.empty()) {
      Json body{{"attendees", att}};
      c_->call(ctx, "PATCH", event_path(copy.calendar, copy.event), &body, nullptr);
    }
  }
  return new_id;
}

void CalendarService::respond(const Context& ctx, const EventRef& ref, const Json& old_obj, const Json& new_obj,
                              bool send) {
  // Replies only when the user's own status has changed. Going from "tentative" to "accepted"
  // posts to /accept, while a status outside the three below sends nothing.
  std::string now = own_status(new_obj, self_);
  if (now.empty() || now == own_status(old_obj, self_)) return;
  const char* action = now == "accepted"    ? "accept"
                       : now == "declined"  ? "decline"
                       : now == "tentative" ? "tentativelyAccept"
                                            : nullptr;
  if (!action) return;
  Json body{{"sendResponse", send}};
  c_->call(ctx, "POST", event_path(ref.calendar, ref.event) + "/" + action, &body, nullptr);
}

// Writes the entries of new_obj that differ from old_obj, each to its own instance. Repeating a
// save with unchanged entries sends no requests for them.
void CalendarService::save_overrides(const Context& ctx, const EventRef& ref, const Json& old_obj, const Json& new_obj,
                                     bool cancel) {
  const Json* ov = member(new_obj, "recurrenceOverrides");
  if (!ov || !ov->is_object() || ov->empty()) return;
  check_event(new_obj);
  pim::Event ev = json::from_json<pim::Event>(new_obj);
  pim::Zone zone = nullptr;
  // The zone stays null for all-day events and events without a zone. An unknown name is refused
  // here, before an instance is touched.
  if (!ev.show_without_time && !ev.time_zone.empty()) {
    zone = pim::load_location(ev.time_zone, nullptr);
    if (!zone) throw Error::wrap(fmt::format("unknown time zone {}", quote(ev.time_zone)), pim::ErrInvalidInput);
  }
  const Json* old_ov = member(old_obj, "recurrenceOverrides");
  std::vector<std::string> keys;
  for (auto it = ov->begin(); it != ov->end(); ++it) keys.push_back(it.key());
  // Keys are local date-times in text form, so sorting them handles the instances from earliest to
  // latest.
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    const Json& value = (*ov)[key];
    // Stays null for an entry the old object lacks, so a new entry is compared with null.
    Json old_value;
    if (old_ov && old_ov->is_object() && old_ov->contains(key)) old_value = (*old_ov)[key];
    if (json_same(value, old_value)) continue;
    // The key is local time in the series' zone. 2024-07-01T09:00:00 in Europe/Berlin becomes
    // 07:00Z, and instance_at looks for that original start.
    Instant t;
    try {
      t = pim::parse_local(key, zone);
    } catch (const Error&) {
      throw Error::wrap(fmt::format("invalid recurrence id {}", quote(key)), pim::ErrInvalidInput);
    }
    std::string inst = instance_at(ctx, ref, ev.show_without_time, t);
    // No instance has this original start, for example because it was removed earlier, so there is
    // nothing to change.
    if (inst.empty()) continue;
    std::string path = event_path(ref.calendar, inst);
    if (value.is_object() && value.contains("excluded") && value["excluded"] == true) {
      try {
        // Cancelling makes Graph notify the attendees; a plain DELETE is used when no notice is
        // wanted.
        if (cancel) {
          Json empty = Json::object();
          c_->call(ctx, "POST", path + "/cancel", &empty, nullptr);
        } else {
          c_->call(ctx, "DELETE", path, nullptr, nullptr);
        }
      } catch (const Error& e) {
        if (!is_not_found(e)) throw;
      }
      continue;
    }
    // Builds the instance in full: the series' fields without its rules, the key as start, then
    // the override's values on top. An override with its own start thus replaces the key, and one
    // with only a title keeps the series' time.
    Json obj = deep_copy(new_obj);
    obj.erase("recurrenceOverrides");
    obj.erase("recurrenceRules");
    obj.erase("recurrenceRule");
    obj["start"] = key;
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) obj[it.key()] = it.value();
    }
    // A base that matches no value, so that these writers always run and the
    // instance gets its subject, location, start, end and all-day flag even
    // where the series has none of them.
    Json base = obj;
    for (const char* k : {"start", "title", "locations", "duration"}) base[k] = Json::array({"\x01"});
    Json changes = event_fields(obj, &base, self_);
    changes.erase("recurrence");
    c_->call(ctx, "PATCH", path, &changes, nullptr);
  }
}

std::string CalendarService::instance_at(const Context& ctx, const EventRef& ref, bool all_day, const Instant& t) {
  // The window selects by actual time, while the match below is by original start. The 36 hours on
  // each side leave room for an instance that was moved and for all-day dates whose midnight lies
  // off UTC.
  auto list = c_->get_all(ctx,
                          query(event_path(ref.calendar, ref.event) + "/instances",
                                {{"startDateTime", graph_time(plus_seconds(t, -36 * 3600))},
                                 {"endDateTime", graph_time(plus_seconds(t, 36 * 3600))},
                                 {"$select", "id,originalStart"}}),
                          0, kUTC);
  for (const auto& inst : list) {
    auto os = original_start(inst);
    if (!os) continue;
    // Timed instances must match exactly; all-day ones need only fall on the same day after
    // rounding.
    if (*os == t || (all_day && round_day(*os) == round_day(t))) return str(inst, "id");
  }
  return {};
}

void CalendarService::delete_event(const Context& ctx, const std::string& id, bool notify) {
  EventRef ref = parse_event_ref(id);
  std::string path = event_path(ref.calendar, ref.event);
  if (notify) {
    Json g = c_->get(ctx, query(path, {{"$select", "isOrganizer,attendees"}}));
    // Without attendees there is nobody to tell, and the plain DELETE below is enough.
    if (!items(g, "attendees").empty()) {
      if (boolean(g, "isOrganizer")) {
        Json empty = Json::object();
        c_->call(ctx, "POST", path + "/cancel", &empty, nullptr);
        // Cancelling also removes the event from the organizer's calendar, so no DELETE follows.
        return;
      }
      // Declining does go on to the DELETE. Should the decline have removed the event already, the
      // not-found answer is accepted there.
      Json body{{"sendResponse", true}};
      c_->call(ctx, "POST", path + "/decline", &body, nullptr);
    }
  }
  try {
    c_->call(ctx, "DELETE", path, nullptr, nullptr);
  } catch (const Error& e) {
    if (!is_not_found(e)) throw;
  }
}

}  // namespace corvane::exchange
