#pragma once
// What a "dav" account's record must hold: a CalDAV/CardDAV or WebDAV
// server and a user name; an address is optional.

#include "config/account_rules.h"

namespace corvane::dav {

config::AccountRules record_rules();

}  // namespace corvane::dav
