#pragma once
// What a "jmap" account's record must hold: an address whose domain stands
// in for a missing session address, and how it authenticates.

#include <string>

#include "base/json_fwd.h"
#include "config/account_rules.h"

namespace corvane::jmapmail {

// The fields of a "jmap" record of its own.
struct RecordPart {
  std::string jmap_url;  // session address or a bare host name

  bool operator==(const RecordPart&) const = default;
};
CORVANE_JSON_DECLARE(RecordPart);

config::AccountRules record_rules();

}  // namespace corvane::jmapmail
