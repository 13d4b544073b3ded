#pragma once
// What an "exchange" account's record must hold: the address it signs in
// with, the protocol of its mail, the tenant and app registration of the
// sign-in, and the other people's mailboxes and calendars it opens.

#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "config/account_rules.h"

namespace corvane::exchange {

// A mailbox or calendar of another person that an Exchange account opens.
struct SharedMailbox {
  std::string email;
  std::string name;

  bool operator==(const SharedMailbox&) const = default;
};
CORVANE_JSON_DECLARE(SharedMailbox);

// The fields of an "exchange" record of its own.
struct RecordPart {
  std::string exchange_protocol;  // "graph" or "ews"
  std::string ms_tenant;
  std::string ms_client_id;
  std::vector<SharedMailbox> shared_mailboxes;
  std::vector<SharedMailbox> shared_calendars;

  bool operator==(const RecordPart&) const = default;
};
CORVANE_JSON_DECLARE(RecordPart);

config::AccountRules record_rules();

// The record a Microsoft sign-in starts from: the address (a stand-in when
// empty), tenant, client id and protocol normalised and checked as an
// account's are; throws as validate does.
config::Account sign_in_record(const std::string& email, const std::string& tenant, const std::string& client_id,
                               const std::string& protocol);

}  // namespace corvane::exchange
