#pragma once
// ORGANIZER and ATTENDEE properties of a VEVENT and the "participants" object
// of the event map, both ways.

#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "base/json_fwd.h"
#include "ical/content_line.h"

namespace corvane::ical {

// One participant as written back from the map.
struct JsParticipant {
  std::string name;
  std::string calendar_address;
  std::string send_to_imip;  // sendTo.imip when it is a text
  std::string email;
  std::map<std::string, bool> roles;
  std::string participation_status;
  bool expect_reply = false;

  // calendarAddress, else sendTo.imip, else "mailto:" + email, else "".
  std::string address() const;
  bool has_role(const char* role) const;
};
void read_json_value(const Json& j, JsParticipant& p);
void write_json_value(Json& j, const JsParticipant& p);

// The participants object (possibly empty) and the organizer's address.
std::pair<Json, std::string> participants_to_js(const Component& vevent);

// Replaces the VEVENT's ORGANIZER and ATTENDEE properties. Throws Error when
// an address holds a line break or another control character.
void write_participants(Component& vevent, const std::map<std::string, JsParticipant>& participants,
                        const std::string& organizer_address);

// The octets that the ATTENDEE lines write_participants writes for this
// "participants" object take at the least: without the parameters an
// attendee keeps from before, and unfolded. Counting stops past `enough`.
std::size_t attendee_lines_floor(const Json& participants, std::size_t enough);

}  // namespace corvane::ical
