#pragma once
// Members of an ordered JSON object found by key in constant time (a look-up
// by key in the ordered object is a linear search). The object must outlive
// the index and keep its members.

#include <string_view>
#include <unordered_map>

#include "base/json.h"

namespace corvane::json {

class ObjectIndex {
 public:
  // Anything but an object has no members; a key given twice finds its first.
  explicit ObjectIndex(const Json& object);
  // The member, or a null value.
  const Json& operator[](std::string_view key) const;

 private:
  std::unordered_map<std::string_view, const Json*> members_;
};

}  // namespace corvane::json
