/*
 * Translates between the ORGANIZER and ATTENDEE properties of an event and a JSON object of
 * participants. participants_to_js builds the object and returns the organizer's address beside
 * it; JSON is read into JsParticipant records, from which write_participants rebuilds the
 * properties. There the old properties are taken out first, while parameters that the JSON does
 * not carry are set aside by address and put back on the new lines. attendee_of makes the ATTENDEE
 * lines both for writing and for the estimate of attendee_lines_floor, so the two agree on who
 * gets a line.
 */
#include "ical/participants.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_object_builder.h"
#include "base/text.h"
#include "pim/work_budget.h"

namespace corvane::ical {

namespace participant_records {

struct ParticipantFields {
  std::string name;
  std::string calendar_address;
  Json send_to;
  std::string email;
  std::map<std::string, bool> roles;
  std::string participation_status;
  bool expect_reply = false;
};

CORVANE_JSON_RECORD(ParticipantFields, json::field("name", &ParticipantFields::name),
                    json::field("calendarAddress", &ParticipantFields::calendar_address),
                    json::field("sendTo", &ParticipantFields::send_to), json::field("email", &ParticipantFields::email),
                    json::field("roles", &ParticipantFields::roles),
                    json::field("participationStatus", &ParticipantFields::participation_status),
                    json::field("expectReply", &ParticipantFields::expect_reply))

}  // namespace participant_records

using participant_records::ParticipantFields;

void read_json_value(const Json& j, JsParticipant& p) {
  ParticipantFields f;
  // Picks the overload for ParticipantFields, not this function again. p is then overwritten field
  // by field, so nothing of an earlier value survives.
  read_json_value(j, f);
  p.name = std::move(f.name);
  p.calendar_address = std::move(f.calendar_address);
  p.send_to_imip.clear();
  // A sendTo that is no object, or whose imip is no string, counts as absent.
  if (f.send_to.is_object()) {
    auto it = f.send_to.find("imip");
    if (it != f.send_to.end() && it->is_string()) p.send_to_imip = it->get<std::string>();
  }
  p.email = std::move(f.email);
  p.roles = std::move(f.roles);
  p.participation_status = std::move(f.participation_status);
  p.expect_reply = f.expect_reply;
}

std::string JsParticipant::address() const {
  if (!calendar_address.empty()) return calendar_address;
  if (!send_to_imip.empty()) return send_to_imip;
  if (!email.empty()) return "mailto:" + email;
  return {};
}

// A role listed with the value false counts as not held.
bool JsParticipant::has_role(const char* role) const {
  auto it = roles.find(role);
  return it != roles.end() && it->second;
}

std::pair<Json, std::string> participants_to_js(const Component& vevent) {
  json::ObjectBuilder out;
  std::string organizer;
  if (const Prop* org = vevent.prop("ORGANIZER")) {
    organizer = trim(org->value);
    Json o = {{"@type", "Participant"}, {"calendarAddress", organizer}, {"roles", {{"owner", true}}}};
    if (std::string cn = org->param("CN"); !cn.empty()) o["name"] = cn;
    out["o"] = std::move(o);
  }
  int n = 0;
  for (const auto& p : vevent.props) {
    if (p.name != "ATTENDEE") continue;
    // When this returns false, the remaining attendees are left out and those read so far are
    // returned.
    if (!pim::take_read_value()) break;
    // Counts the organizer's own line too: if that is the first ATTENDEE, it goes under o and the
    // next one is a2.
    ++n;
    std::string addr = trim(p.value);
    Json roles = {{"attendee", true}};
    std::string role = to_upper(p.param("ROLE"));
    if (role == "CHAIR") roles["chair"] = true;
    if (role == "OPT-PARTICIPANT") roles["optional"] = true;
    // Assigns instead of adding, so attendee is dropped; the owner role has to be set after this.
    if (role == "NON-PARTICIPANT") roles = {{"informational", true}};
    bool is_organizer = !organizer.empty() && iequals(addr, organizer);
    if (is_organizer) roles["owner"] = true;
    Json a = {{"@type", "Participant"}, {"calendarAddress", addr}, {"roles", roles}};
    if (std::string cn = p.param("CN"); !cn.empty()) a["name"] = cn;
    std::string ps = to_lower(p.param("PARTSTAT"));
    a["participationStatus"] = ps.empty() ? "needs-action" : ps;
    if (iequals(p.param("RSVP"), "TRUE")) a["expectReply"] = true;
    // An attendee with the organizer's address replaces the whole entry made from ORGANIZER.
    out[is_organizer ? std::string("o") : "a" + std::to_string(n)] = std::move(a);
  }
  return {out.take(), organizer};
}

namespace {

// The ATTENDEE property of a participant, if one is written: the parameters
// kept from before (none of those written here) come first.
template <class Kept>
std::optional<Prop> attendee_of(const JsParticipant& p, Kept&& kept) {
  std::string addr = p.address();
  if (addr.empty()) return std::nullopt;
  bool attends = p.has_role("attendee"), optional = p.has_role("optional"), chair = p.has_role("chair"),
       informational = p.has_role("informational");
  // The owner role alone gives no ATTENDEE line.
  if (!attends && !optional && !chair && !informational) return std::nullopt;
  // Braced initializers run from left to right, so kept reads addr before it is moved from.
  Prop a{"", "ATTENDEE", kept(addr), std::move(addr)};
  if (!p.name.empty()) a.set_param("CN", {p.name});
  // ROLE gets a single value, so chair with optional gives CHAIR, and informational together with
  // attendee gives REQ-PARTICIPANT.
  std::string role = chair                       ? "CHAIR"
                     : optional                  ? "OPT-PARTICIPANT"
                     : informational && !attends ? "NON-PARTICIPANT"
                                                 : "REQ-PARTICIPANT";
  a.set_param("ROLE", {role});
  std::string ps = to_upper(p.participation_status);
  a.set_param("PARTSTAT", {ps.empty() ? "NEEDS-ACTION" : ps});
  if (p.expect_reply) a.set_param("RSVP", {"TRUE"});
  return a;
}

}  // namespace

void write_participants(Component& vevent, const std::map<std::string, JsParticipant>& participants,
                        const std::string& organizer_address) {
  // Check before anything changes, so that a refused value leaves the event as it was.
  check_raw_value("organizer address", organizer_address);
  for (const auto& [key, p] : participants) check_raw_value("participant address", p.address());

  // Of the old attendees only the parameters written back are held (the
  // last one of an address counts): an event may have very many.
  auto written_back = [](const Param& param) {
    static constexpr std::string_view own[] = {"CN", "ROLE", "RSVP", "PARTSTAT", "SCHEDULE-STATUS"};
    return std::none_of(std::begin(own), std::end(own), [&](std::string_view n) { return iequals(param.name, n); });
  };
  // Keyed by lower-cased address, so that a change of case alone does not lose the parameters.
  std::map<std::string, std::vector<Param>> old_attendees;
  std::optional<Prop> old_organizer;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < vevent.props.size(); ++i) {
    Prop& p = vevent.props[i];
    if (p.name == "ATTENDEE") {
      std::vector<Param> params;
      for (auto& param : p.params) {
        if (written_back(param)) params.push_back(std::move(param));
      }
      // A later line with nothing to keep also cancels what an earlier line of the same address
      // left here.
      if (params.empty()) {
        old_attendees.erase(to_lower(p.value));
      } else {
        old_attendees[to_lower(p.value)] = std::move(params);
      }
    } else if (p.name == "ORGANIZER") {
      if (!old_organizer) old_organizer = std::move(p);
    } else {
      // Moves the other properties down over the removed ones in their old order; the test avoids
      // moving an element onto itself.
      if (kept != i) vevent.props[kept] = std::move(p);
      ++kept;
    }
  }
  vevent.props.erase(vevent.props.begin() + static_cast<std::ptrdiff_t>(kept), vevent.props.end());
  // Without participants the event ends up with no ORGANIZER either, even when an organizer
  // address is given.
  if (participants.empty()) return;
  vevent.props.reserve(kept + participants.size() + 1);

  std::string organizer = organizer_address;
  if (organizer.empty()) {
    // The first owner in key order that has an address stands in for a missing organizer address.
    for (const auto& [key, p] : participants) {
      if (p.has_role("owner") && !p.address().empty()) {
        organizer = p.address();
        break;
      }
    }
  }
  if (!organizer.empty()) {
    Prop org{"", "ORGANIZER", {}, organizer};
    // Scheduling details of an unchanged organizer (SENT-BY, SCHEDULE-AGENT ...) stay.
    if (old_organizer && iequals(trim(old_organizer->value), organizer)) {
      for (const auto& param : old_organizer->params) {
        if (!iequals(param.name, "CN") && !iequals(param.name, "SCHEDULE-STATUS")) org.params.push_back(param);
      }
    }
    // CN comes from the first named participant with this address, whatever its roles.
    for (const auto& [key, p] : participants) {
      if (!p.name.empty() && iequals(p.address(), organizer)) {
        org.set_param("CN", {p.name});
        break;
      }
    }
    vevent.add(std::move(org));
  }
  // Lines follow the key order of the map, which is by text: a10 comes before a2.
  for (const auto& [key, p] : participants) {
    auto a = attendee_of(p, [&](const std::string& addr) {
      auto it = old_attendees.find(to_lower(addr));
      return it != old_attendees.end() ? it->second : std::vector<Param>();
    });
    if (a) vevent.add(std::move(*a));
  }
}

std::size_t attendee_lines_floor(const Json& participants, std::size_t enough) {
  if (!participants.is_object()) return 0;
  std::size_t total = 0;
  std::string line;
  for (const auto& [key, j] : participants.items()) {
    if (j.is_null()) continue;
    JsParticipant p;
    try {
      read_json_value(j, p);
    } catch (const std::exception&) {
      continue;  // refused when the event is read
    }
    auto a = attendee_of(p, [](const std::string&) { return std::vector<Param>(); });
    if (!a) continue;
    line.clear();
    append_unfolded(line, *a);
    // Two octets more for the CRLF that ends the line.
    total += line.size() + 2;
    if (total > enough) break;
  }
  return total;
}

}  // namespace corvane::ical

namespace corvane::ical {

void write_json_value(Json& j, const JsParticipant& p) {
  // Starts from a fresh object, so that members of an earlier value do not linger. Fields that are
  // empty or false are then left out, matching the defaults of JsParticipant.
  j = Json::object();
  if (!p.name.empty()) j["name"] = p.name;
  if (!p.calendar_address.empty()) j["calendarAddress"] = p.calendar_address;
  if (!p.send_to_imip.empty()) j["sendTo"] = {{"imip", p.send_to_imip}};
  if (!p.email.empty()) j["email"] = p.email;
  if (!p.roles.empty()) j["roles"] = p.roles;
  if (!p.participation_status.empty()) j["participationStatus"] = p.participation_status;
  if (p.expect_reply) j["expectReply"] = true;
}

}  // namespace corvane::ical
