#pragma once
// What an "exchange" account's record must hold: the address it signs in
// with, the protocol of its mail, the tenant and app registration of the
// sign-in, and the other people's mailboxes and calendars it opens.

#include <string>

#include "config/account_rules.h"

namespace corvane::exchange {

config::AccountRules record_rules();

// The record a Microsoft sign-in starts from: the address (a stand-in when
// empty), tenant, client id and protocol normalised and checked as an
// account's are; throws as validate does.
config::Account sign_in_record(const std::string& email, const std::string& tenant, const std::string& client_id,
                               const std::string& protocol);

}  // namespace corvane::exchange
