#pragma once
// What became of the invitations a save asked a scheduling server to send,
// read from what the server tells per attendee afterwards.

#include <string>
#include <vector>

#include "pim/stores.h"

namespace corvane::pim {

// One attendee as the server keeps it after the write.
struct AttendeeSchedule {
  std::string address;
  // The server's request status ("1.2", "3.7;Invalid calendar user", or a
  // list whose first code decides); empty when it gave none.
  std::string status;
  bool left_to_client = false;  // the server schedules nothing for it
};

// Fills saved.invitations and saved.undelivered: "sent" when the server gave
// some attendee a status, "not-sent" when it scheduled no attendee,
// "requested" when it said nothing of any. Once it told of some, an attendee
// without a status got nothing; an attendee left to the client never does.
void report_invitations(const std::vector<AttendeeSchedule>& attendees, EventSaved& saved);

}  // namespace corvane::pim
