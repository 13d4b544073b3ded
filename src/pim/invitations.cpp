/*
 * Sorts attendees into delivered and undelivered by what the server told of each, then derives the
 * overall result from the numbers.
 */
#include "pim/invitations.h"

#include <set>

namespace corvane::pim {

void report_invitations(const std::vector<AttendeeSchedule>& attendees, EventSaved& saved) {
  std::set<std::string> all;
  std::set<std::string> silent;
  bool told = false;
  for (const auto& a : attendees) {
    all.insert(a.address);
    if (a.left_to_client) {
      saved.undelivered.emplace(a.address, "");
    } else if (a.status.empty()) {
      silent.insert(a.address);
    } else {
      told = true;
      // "1.2" counts as delivered, "3.7" does not.
      const char cls = a.status.front();
      if (cls != '1' && cls != '2') saved.undelivered.emplace(a.address, a.status);
    }
  }
  // Waits for the whole loop, as a later attendee may be the first with a status.
  if (told) {
    for (const auto& who : silent) saved.undelivered.emplace(who, "");
  }
  // The sizes compare only when saved.undelivered came in empty.
  if (!all.empty() && saved.undelivered.size() == all.size()) {
    saved.invitations = "not-sent";
  } else {
    saved.invitations = told ? "sent" : "requested";
  }
}

}  // namespace corvane::pim
