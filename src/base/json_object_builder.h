#pragma once
// An ordered JSON object built key by key in time linear in its keys (a
// look-up by key in the ordered object is a linear search).

#include <cstddef>
#include <string>
#include <unordered_map>

#include "base/json.h"

namespace corvane::json {

// A key set again keeps its first place and takes the new value.
class ObjectBuilder {
 public:
  Json& operator[](const std::string& key);
  bool empty() const { return index_.empty(); }
  // The object; the builder is empty again.
  Json take();

 private:
  Json object_ = Json::object();
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace corvane::json
