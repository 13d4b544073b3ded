/*
 * Adds members to an ordered object by working on the vector of entries under it. Both ways in
 * make room first, so that emplace_back never has to grow the vector itself and copy the values.
 * set_member searches the object for the key, while ObjectBuilder keeps an index from key to
 * position.
 */
#include "base/json_object_builder.h"

#include <utility>

namespace corvane::json {

namespace {

using Entries = Json::object_t::Container;

// Room for one more entry, the values moved rather than copied.
void make_room(Entries& entries) {
  if (entries.size() < entries.capacity()) return;
  Entries grown;
  // Doubling (8, 16, 32) keeps the total work of appending linear.
  grown.reserve(entries.empty() ? 8 : 2 * entries.size());
  for (auto& [key, value] : entries) grown.emplace_back(key, std::move(value));
  entries = std::move(grown);
}

}  // namespace

void set_member(Json& object, const std::string& key, Json value) {
  if (object.is_null()) object = Json::object();
  if (auto it = object.find(key); it != object.end()) {
    *it = std::move(value);
    return;
  }
  auto& entries = static_cast<Entries&>(object.get_ref<Json::object_t&>());
  make_room(entries);
  entries.emplace_back(key, std::move(value));
}

Json& ObjectBuilder::operator[](const std::string& key) {
  auto& entries = static_cast<Entries&>(object_.get_ref<Json::object_t&>());
  // The size before the append is the position the new key gets; positions, unlike pointers, stay
  // right when the entries move.
  auto [it, fresh] = index_.try_emplace(key, entries.size());
  if (fresh) {
    make_room(entries);
    entries.emplace_back(key, Json());
  }
  // This reference holds only until a new key makes the entries grow.
  return entries[it->second].second;
}

Json ObjectBuilder::take() {
  index_.clear();
  return std::exchange(object_, Json::object());
}

}  // namespace corvane::json
