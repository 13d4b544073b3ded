#pragma once
// The record rules that the backends register with their account types at
// start-up, for test programs that validate records of those types without
// registering the backends themselves.

#include "backends/dav/record_rules.h"
#include "backends/exchange/record_rules.h"
#include "backends/imap/record_rules.h"
#include "backends/jmap/record_rules.h"

namespace corvane::testing {

inline void register_record_rules() {
  config::register_account_rules("imap", imapacct::record_rules());
  config::register_account_rules("jmap", jmapmail::record_rules());
  config::register_account_rules("dav", dav::record_rules());
  config::register_account_rules("exchange", exchange::record_rules());
}

}  // namespace corvane::testing
