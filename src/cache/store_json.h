/*
 * JSON layer over put_bytes and get_bytes: a missing entry and a failed decode both come back as
 * false, while errors from writing pass through.
 */
#pragma once
// The JSON forms of Store::put and Store::get.

#include <exception>

#include "base/json.h"
#include "cache/store.h"

namespace corvane::cache {

template <class T>
void Store::put(std::string_view key, const T& value) {
  put_bytes(key, json::encode(value));
}

template <class T>
bool Store::get(std::string_view key, T& target) {
  auto bytes = get_bytes(key);
  if (!bytes) return false;
  try {
    // Assigned only once decode has returned, so a throw leaves target as it was.
    target = json::decode<T>(*bytes);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace corvane::cache
