#pragma once
// Instants written as RFC 3339 text in tests.

#include <string_view>

#include "base/instant.h"

namespace corvane::testing {

inline Instant at(std::string_view rfc3339) { return *Instant::parse_rfc3339(rfc3339); }

}  // namespace corvane::testing
