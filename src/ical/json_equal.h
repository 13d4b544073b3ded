#pragma once
// Canonical JSON and the equality test with which the conversions decide
// what changed: object keys in ascending byte order at every depth, numbers
// compared as floats, and at the top level an absent value, null, false, "",
// {} and [] all alike.

#include <string>

#include "base/json_fwd.h"

namespace corvane::ical {

// Compact JSON with sorted keys; no bytes at all for null, false, "", {} and [].
std::string canonical(const Json& v);
bool json_equal(const Json& a, const Json& b);
// The member of an object, or null when absent (or when v is no object).
const Json& member(const Json& v, const char* key);

}  // namespace corvane::ical
