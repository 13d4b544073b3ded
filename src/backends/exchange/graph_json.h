/*
 * Lookups that give an empty default for a missing or mistyped member, so callers can read Graph
 * answers field by field without checks.
 */
#pragma once
// Reading Graph records: keys match without regard to case, other keys and
// values of another type are ignored.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_member.h"

namespace corvane::exchange {

inline const Json* member(const Json& obj, std::string_view key) {
  return json::find_member(obj, key, json::KeyMatch::exact_then_any_case);
}

inline std::string str(const Json& obj, std::string_view key) {
  return json::string_member(obj, key, json::KeyMatch::exact_then_any_case);
}

inline bool boolean(const Json& obj, std::string_view key) {
  return json::bool_member(obj, key, json::KeyMatch::exact_then_any_case);
}

// A number written with a fraction, such as 2.0, counts as no integer and gives 0.
inline std::int64_t integer(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_number_integer() ? v->get<std::int64_t>() : 0;
}

// The static empty array lets a reference be returned even without a match; otherwise it points
// into obj, which must outlive it.
inline const Json& items(const Json& obj, std::string_view key) {
  static const Json empty = Json::array();
  const Json* v = member(obj, key);
  return v != nullptr && v->is_array() ? *v : empty;
}

}  // namespace corvane::exchange
