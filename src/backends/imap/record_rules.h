#pragma once
// What an "imap" account's record must hold: the IMAP and SMTP servers, with
// the security and ports they default to, and at least one sender identity.

#include "config/account_rules.h"

namespace corvane::imapacct {

config::AccountRules record_rules();

}  // namespace corvane::imapacct
