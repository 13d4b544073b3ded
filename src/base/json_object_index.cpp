/*
 * Builds a map from each key to its value once, so that later look-ups need no search through the
 * object.
 */
#include "base/json_object_index.h"

namespace corvane::json {

ObjectIndex::ObjectIndex(const Json& object) {
  if (!object.is_object()) return;
  members_.reserve(object.size());
  // try_emplace leaves an existing entry alone, so the first of two equal keys stays.
  for (auto it = object.begin(); it != object.end(); ++it) members_.try_emplace(it.key(), &it.value());
}

const Json& ObjectIndex::operator[](std::string_view key) const {
  static const Json null;
  auto it = members_.find(key);
  return it != members_.end() ? *it->second : null;
}

}  // namespace corvane::json
