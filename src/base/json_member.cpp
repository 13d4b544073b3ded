/*
 * Looks up a key in a JSON object and reads its member without throwing on a mismatch. Every
 * reader goes through find_member, which hands back a pointer into the object, and tests the type
 * before it converts. A caller who must tell a missing member from an empty one needs find_member
 * itself.
 */
#include "base/json_member.h"

#include "base/json_bounds.h"
#include "base/text.h"

namespace corvane::json {

const Json* find_member(const Json& obj, std::string_view key, KeyMatch match) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  if (match == KeyMatch::exact) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (iequals(it.key(), key)) return &*it;
  }
  return nullptr;
}

const Json& member_or_null(const Json& obj, std::string_view key, KeyMatch match) {
  // One null shared by all misses, so the reference outlives the call; a hit refers into obj
  // instead.
  static const Json null;
  const Json* v = find_member(obj, key, match);
  return v != nullptr ? *v : null;
}

std::string string_member(const Json& obj, std::string_view key, KeyMatch match) {
  const Json* v = find_member(obj, key, match);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool bool_member(const Json& obj, std::string_view key, KeyMatch match) {
  const Json* v = find_member(obj, key, match);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::int64_t int_member(const Json& obj, std::string_view key, KeyMatch match) {
  const Json* v = find_member(obj, key, match);
  // The fallback covers numbers as_int64 refuses, so 1e300 and a stored 0 read alike.
  return v != nullptr && v->is_number() ? as_int64(*v).value_or(0) : 0;
}

}  // namespace corvane::json
