#pragma once
// An ordered JSON object built key by key in time linear in its keys (a
// look-up by key in the ordered object is a linear search), and grown without
// copying the values it holds (its entries' keys are const, so the vector
// under it copies every value when it grows).

#include <cstddef>
#include <string>
#include <unordered_map>

#include "base/json.h"

namespace corvane::json {

// A key set again keeps its first place and takes the new value.
// The member key of an object set to value; a new key goes last.
void set_member(Json& object, const std::string& key, Json value);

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
