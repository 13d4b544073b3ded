/*
 * Translates between VALARM components and JSON alert objects, in both directions. Reading numbers
 * the alarms by position and skips those whose trigger is missing or unreadable; writing builds a
 * TRIGGER through trigger_of, which yields nothing for a time it can't parse. An update first
 * reads the stored alarms into the same JSON form, then compares old and new alert by key, so both
 * passes must count VALARMs alike.
 */
#include "ical/alerts.h"

#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "base/json_object_builder.h"
#include "base/json_object_index.h"
#include "base/text.h"
#include "ical/basic_time.h"
#include "ical/duration.h"
#include "ical/event_dates.h"
#include "ical/json_equal.h"
#include "pim/recurrence.h"
#include "pim/work_budget.h"

namespace corvane::ical {

CORVANE_JSON_RECORD(JsTrigger, json::field("@type", &JsTrigger::type), json::field("offset", &JsTrigger::offset),
                    json::field("relativeTo", &JsTrigger::relative_to), json::field("when", &JsTrigger::when))

CORVANE_JSON_RECORD(JsAlert, json::field("action", &JsAlert::action), json::field("trigger", &JsAlert::trigger))

Json alarms_to_js(const Component& vevent, const TzContext& ctx) {
  json::ObjectBuilder out;
  int n = 0;
  for (const auto& alarm : vevent.children) {
    if (alarm.name != "VALARM") continue;
    if (!pim::take_read_value()) break;
    // Counted before the trigger checks, so an alarm that is skipped still uses up its number:
    // with an unreadable second alarm the keys are a1 and a3. update_alarms counts the same way
    // and depends on it.
    ++n;
    const Prop* trigger = alarm.prop("TRIGGER");
    if (!trigger) continue;
    Json a = {{"@type", "Alert"}, {"action", iequals(alarm.text("ACTION"), "EMAIL") ? "email" : "display"}};
    if (iequals(trigger->param("VALUE"), "DATE-TIME")) {
      try {
        DateTime dt = ctx.parse(*trigger);
        a["trigger"] = {{"@type", "AbsoluteTrigger"}, {"when", dt.instant.in_utc().rfc3339()}};
      } catch (const Error&) {
        continue;
      }
    } else {
      std::string value = trim(trigger->value);
      try {
        // Called only to test the text; its result is dropped, and an Error leaves the alarm out
        // of the map.
        pim::parse_duration(value);
      } catch (const Error&) {
        continue;
      }
      a["trigger"] = {{"@type", "OffsetTrigger"},
                      {"offset", normalize_duration(value)},
                      {"relativeTo", iequals(trigger->param("RELATED"), "END") ? "end" : "start"}};
    }
    out["a" + std::to_string(n)] = std::move(a);
  }
  return out.take();
}

namespace {

// The TRIGGER of an alert; none when its time does not read.
std::optional<Prop> trigger_of(const JsTrigger& trigger) {
  if (trigger.type == "AbsoluteTrigger") {
    auto when = Instant::parse_rfc3339(trigger.when);
    if (!when) return std::nullopt;
    // VALUE=DATE-TIME is needed because a TRIGGER without it is read as a duration;
    // 2024-05-01T09:00:00Z becomes 20240501T090000Z.
    return Prop{"", "TRIGGER", {Param{"VALUE", {"DATE-TIME"}}}, format_basic_date_time(when->unix_seconds()) + "Z"};
  }
  try {
    pim::parse_duration(trigger.offset);
  } catch (const Error&) {
    return std::nullopt;
  }
  Prop trig{"", "TRIGGER", {}, trigger.offset};
  // Without RELATED the offset counts from the start, so only the end needs a parameter.
  if (trigger.relative_to == "end") trig.params.push_back(Param{"RELATED", {"END"}});
  return trig;
}

std::string alarm_text(const std::string& title) {
  return escape_text(title.empty() ? std::string("Reminder") : title);
}

// Changes in place what the alert changed, so that a sound, recipients,
// texts, ids and whatever else the alarm holds stay. False: the new trigger
// does not read.
bool change_alarm(Component& alarm, const Json& before, const Json& after, const JsAlert& alert,
                  const std::string& title) {
  // Runs before the other edits, so a false return leaves the alarm untouched; update_alarms then
  // drops it.
  if (!json_equal(member(before, "trigger"), member(after, "trigger"))) {
    auto trig = trigger_of(alert.trigger);
    if (!trig) return false;
    if (Prop* old = alarm.prop("TRIGGER")) {
      old->params = std::move(trig->params);
      old->value = std::move(trig->value);
    } else {
      alarm.add(std::move(*trig));
    }
  }
  const bool email = alert.action == "email";
  // Only a switch to or from email touches ACTION. An AUDIO alarm reads as display, so it keeps
  // AUDIO while the alert says display.
  if (email != iequals(alarm.text("ACTION"), "EMAIL")) {
    // Another kind: what the old kind alone allows goes (RFC 5545 3.6.6).
    if (Prop* action = alarm.prop("ACTION")) action->value = email ? "EMAIL" : "DISPLAY";
    if (email) {
      if (!alarm.prop("DESCRIPTION")) alarm.add(Prop{"", "DESCRIPTION", {}, alarm_text(title)});
      if (!alarm.prop("SUMMARY")) alarm.add(Prop{"", "SUMMARY", {}, alarm_text(title)});
    } else {
      alarm.remove({"SUMMARY", "ATTENDEE", "ATTACH"});
    }
  }
  return true;
}

}  // namespace

std::vector<Component> alarms_from_js(const std::map<std::string, JsAlert>& alerts, const std::string& title) {
  std::vector<Component> out;
  std::string text = alarm_text(title);
  for (const auto& [key, alert] : alerts) {
    Component alarm("VALARM");
    bool email = alert.action == "email";
    alarm.add(Prop{"", "ACTION", {}, email ? "EMAIL" : "DISPLAY"});
    auto trig = trigger_of(alert.trigger);
    // Abandons the half-built alarm, ACTION included.
    if (!trig) continue;
    alarm.add(std::move(*trig));
    alarm.add(Prop{"", "DESCRIPTION", {}, text});
    if (email) alarm.add(Prop{"", "SUMMARY", {}, text});
    out.push_back(std::move(alarm));
  }
  return out;
}

void update_alarms(Component& vevent, const TzContext& ctx, const Json& alerts,
                   const std::map<std::string, JsAlert>& records, const std::string& title) {
  // Taken before the loop moves the children out of the event.
  const Json before_map = alarms_to_js(vevent, ctx);
  const json::ObjectIndex before(before_map), after(alerts);
  const bool none = records.empty();
  std::vector<Component> children;
  int n = 0;
  for (auto& child : vevent.children) {
    if (child.name != "VALARM") {
      children.push_back(std::move(child));
      continue;
    }
    const std::string key = "a" + std::to_string(++n);
    if (before[key].is_null()) {
      // An alarm the map does not show stays unless every alert went.
      if (!none) children.push_back(std::move(child));
      continue;
    }
    auto rec = records.find(key);
    // Shown before but absent from the records: the alert was deleted, so the alarm is not carried
    // over.
    if (rec == records.end()) continue;
    const Json& now = after[key];
    if (json_equal(before[key], now) || change_alarm(child, before[key], now, rec->second, title)) {
      children.push_back(std::move(child));
    }
  }
  vevent.children = std::move(children);
  std::map<std::string, JsAlert> added;
  for (const auto& [key, alert] : records) {
    // A key with no shown alarm behind it counts as new, even if it is the number of a hidden
    // alarm. These are added after the children list is replaced, or the assignment would discard
    // them.
    if (before[key].is_null()) added.emplace(key, alert);
  }
  for (auto& a : alarms_from_js(added, title)) vevent.add(std::move(a));
}

}  // namespace corvane::ical
