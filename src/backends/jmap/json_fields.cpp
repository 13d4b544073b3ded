/*
 * Lenient readers for server records, so callers need no checks of their own for absent or
 * mistyped members. The list reader is stricter, because its callers walk the items as records.
 */
#include "backends/jmap/json_fields.h"

#include "base/json.h"
#include "base/json_bounds.h"
#include "base/json_member.h"

namespace corvane::jmapmail {

std::string str(const Json& o, const char* key) { return json::string_member(o, key); }

std::int64_t num(const Json& o, const char* key) { return json::int_member(o, key); }

bool boolean(const Json& o, const char* key) { return json::bool_member(o, key); }

std::vector<mail::Address> addresses(const Json& o, const char* key) {
  std::vector<mail::Address> out;
  if (!o.is_object()) return out;
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& a : *it) out.push_back({str(a, "name"), str(a, "email")});
  return out;
}

// Items that are not strings are dropped and the rest keep their order.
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

const Json& member(const Json& o, const char* key) { return json::member_or_null(o, key); }

// The result refers into args, which must outlive it, or to a static empty array.
const Json& list_of(const Json& args) {
  static const Json empty = Json::array();
  const Json& l = member(args, "list");
  if (!l.is_array()) return empty;
  // The count is checked before the items are looked at, so an oversized answer fails early.
  if (l.size() > kMaxListRecords) throw errorf("jmap: the answer lists more than {} records", kMaxListRecords);
  for (const auto& item : l) {
    if (!item.is_object()) throw Error("jmap: an item of the answer's list is not an object");
  }
  return l;
}

}  // namespace corvane::jmapmail
