#include "ical/alerts.h"

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "ical/basic_time.h"
#include "ical/duration.h"
#include "ical/event_dates.h"
#include "pim/recurrence.h"

namespace corvane::ical {

CORVANE_JSON_RECORD(JsTrigger, json::field("@type", &JsTrigger::type), json::field("offset", &JsTrigger::offset),
                    json::field("relativeTo", &JsTrigger::relative_to), json::field("when", &JsTrigger::when))

CORVANE_JSON_RECORD(JsAlert, json::field("action", &JsAlert::action), json::field("trigger", &JsAlert::trigger))

Json alarms_to_js(const Component& vevent, const TzContext& ctx) {
  Json out = Json::object();
  int n = 0;
  for (const auto& alarm : vevent.children) {
    if (alarm.name != "VALARM") continue;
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
  return out;
}

std::vector<Component> alarms_from_js(const std::map<std::string, JsAlert>& alerts, const std::string& title) {
  std::vector<Component> out;
  std::string text = escape_text(title.empty() ? std::string("Reminder") : title);
  for (const auto& [key, alert] : alerts) {
    Component alarm("VALARM");
    bool email = alert.action == "email";
    alarm.add(Prop{"", "ACTION", {}, email ? "EMAIL" : "DISPLAY"});
    if (alert.trigger.type == "AbsoluteTrigger") {
      auto when = Instant::parse_rfc3339(alert.trigger.when);
      if (!when) continue;
      alarm.add(
          Prop{"", "TRIGGER", {Param{"VALUE", {"DATE-TIME"}}}, format_basic_date_time(when->unix_seconds()) + "Z"});
    } else {
      try {
        pim::parse_duration(alert.trigger.offset);
      } catch (const Error&) {
        continue;
      }
      Prop trig{"", "TRIGGER", {}, alert.trigger.offset};
      if (alert.trigger.relative_to == "end") trig.params.push_back(Param{"RELATED", {"END"}});
      alarm.add(std::move(trig));
    }
    alarm.add(Prop{"", "DESCRIPTION", {}, text});
    if (email) alarm.add(Prop{"", "SUMMARY", {}, text});
    out.push_back(std::move(alarm));
  }
  return out;
}

}  // namespace corvane::ical
