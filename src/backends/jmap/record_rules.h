#pragma once
// What a "jmap" account's record must hold: an address whose domain stands
// in for a missing session address, and how it authenticates.

#include "config/account_rules.h"

namespace corvane::jmapmail {

config::AccountRules record_rules();

}  // namespace corvane::jmapmail
