#pragma once
// A minimal account type that lives outside the core: its descriptor, the
// part of the record that is its own and the checks of that part. It shows
// that a new type needs no change to the account manager, the API or the
// configuration.

#include <string>

#include "app/account_type.h"
#include "base/json_fwd.h"

namespace corvane::sample {

inline constexpr const char* kType = "sample";

// The fields of a "sample" record of its own.
struct RecordPart {
  std::string sample_server;

  bool operator==(const RecordPart&) const = default;
};
CORVANE_JSON_DECLARE(RecordPart);

// The type's descriptor: its record rules and a builder that connects when
// the record names a server and the password is "sample-secret".
app::AccountType descriptor();

}  // namespace corvane::sample
