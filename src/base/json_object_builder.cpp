#include "base/json_object_builder.h"

#include <utility>

namespace corvane::json {

Json& ObjectBuilder::operator[](const std::string& key) {
  auto& entries = static_cast<Json::object_t::Container&>(object_.get_ref<Json::object_t&>());
  auto [it, fresh] = index_.try_emplace(key, entries.size());
  if (fresh) entries.emplace_back(key, Json());
  return entries[it->second].second;
}

Json ObjectBuilder::take() {
  index_.clear();
  return std::exchange(object_, Json::object());
}

}  // namespace corvane::json
