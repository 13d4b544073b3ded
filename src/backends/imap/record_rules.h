#pragma once
// What an "imap" account's record must hold: the IMAP and SMTP servers, with
// the security and ports they default to, and at least one sender identity.

#include <string>

#include "base/json_fwd.h"
#include "config/account_rules.h"

namespace corvane::imapacct {

// The fields of an "imap" record of its own.
struct RecordPart {
  std::string imap_host;
  int imap_port = 0;
  std::string imap_security;  // "tls", "starttls" or "none"
  std::string smtp_host;
  int smtp_port = 0;
  std::string smtp_security;
  std::string smtp_username;

  bool operator==(const RecordPart&) const = default;
};
CORVANE_JSON_DECLARE(RecordPart);

config::AccountRules record_rules();

}  // namespace corvane::imapacct
