#include "backends/jmap/json_fields.h"

#include "base/json.h"
#include "base/json_bounds.h"

namespace corvane::jmapmail {

std::string str(const Json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::int64_t num(const Json& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  return json::as_int64(*it).value_or(0);
}

bool boolean(const Json& o, const char* key) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

std::vector<mail::Address> addresses(const Json& o, const char* key) {
  std::vector<mail::Address> out;
  if (!o.is_object()) return out;
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& a : *it) out.push_back({str(a, "name"), str(a, "email")});
  return out;
}

std::vector<std::string> strings(const Json& o, const char* key) {
  std::vector<std::string> out;
  if (!o.is_object()) return out;
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& s : *it) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

const Json& member(const Json& o, const char* key) {
  static const Json null;
  if (!o.is_object()) return null;
  auto it = o.find(key);
  return it == o.end() ? null : *it;
}

const Json& list_of(const Json& args) {
  static const Json empty = Json::array();
  const Json& l = member(args, "list");
  if (!l.is_array()) return empty;
  if (l.size() > kMaxListRecords) throw errorf("jmap: the answer lists more than {} records", kMaxListRecords);
  for (const auto& item : l) {
    if (!item.is_object()) throw Error("jmap: an item of the answer's list is not an object");
  }
  return l;
}

}  // namespace corvane::jmapmail
