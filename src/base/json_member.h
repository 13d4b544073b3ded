#pragma once
// Members of JSON objects read leniently: a value that is not an object, a
// missing member or one of another type reads as empty, zero or false.
// Include it from .cpp files only (it brings in the JSON library).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace corvane::json {

enum class KeyMatch {
  exact,
  // The key as written first, else the first key that differs only in case
  // (the way records are read).
  exact_then_any_case,
};

// The member, or nullptr.
const Json* find_member(const Json& obj, std::string_view key, KeyMatch match = KeyMatch::exact);
// The member, or a null value.
const Json& member_or_null(const Json& obj, std::string_view key, KeyMatch match = KeyMatch::exact);

std::string string_member(const Json& obj, std::string_view key, KeyMatch match = KeyMatch::exact);
bool bool_member(const Json& obj, std::string_view key, KeyMatch match = KeyMatch::exact);
// Any number that converts (as_int64), else 0.
std::int64_t int_member(const Json& obj, std::string_view key, KeyMatch match = KeyMatch::exact);

}  // namespace corvane::json
