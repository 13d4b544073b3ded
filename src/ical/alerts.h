#pragma once
// VALARM components of a VEVENT and the "alerts" object of the event map.

#include <map>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "ical/content_line.h"

namespace corvane::ical {

class TzContext;

struct JsTrigger {
  std::string type;  // "@type"
  std::string offset;
  std::string relative_to;
  std::string when;
};

struct JsAlert {
  std::string action;
  JsTrigger trigger;
};
void read_json_value(const Json& j, JsTrigger& t);
void read_json_value(const Json& j, JsAlert& a);
void write_json_value(Json& j, const JsTrigger& t);
void write_json_value(Json& j, const JsAlert& a);

// The alerts object (possibly empty), keyed "a" + position among the VALARMs.
Json alarms_to_js(const Component& vevent, const TzContext& ctx);
// New VALARM components in key order; alerts that do not read are left out.
std::vector<Component> alarms_from_js(const std::map<std::string, JsAlert>& alerts, const std::string& title);
// Brings the VEVENT's VALARMs in line with the alerts (the map's "alerts"
// member and its records): an alarm whose alert is unchanged stays byte for
// byte, a changed one keeps all but what changed, one whose alert went is
// removed, new alerts are appended as by alarms_from_js. Alarms the map
// cannot show stay, unless no alert is left.
void update_alarms(Component& vevent, const TzContext& ctx, const Json& alerts,
                   const std::map<std::string, JsAlert>& records, const std::string& title);

}  // namespace corvane::ical
