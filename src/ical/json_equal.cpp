/*
 * Turns a JSON value into one canonical text and tests equality by comparing two such texts.
 * canonical filters out the empty values first and hands the rest to write, which recurses through
 * objects and arrays and appends to a single string. Empty values therefore vanish only at the
 * top: inside an object, null, false and "" are written out and stay distinct.
 */
#include "ical/json_equal.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_member.h"

namespace corvane::ical {

namespace {

void write_number(std::string& out, double d) {
  // JSON has no notation for NaN or infinity, so both become null.
  if (!std::isfinite(d)) {
    out += "null";
  } else if (d == std::trunc(d) && std::fabs(d) < 1e21) {
    // Whole numbers get neither fraction nor exponent, so the integer 5 and the float 5.0 both
    // give 5.
    out += fmt::format("{:.0f}", d);
  } else {
    out += fmt::format("{}", d);
  }
}

void write(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      // Members sorted with their values: a look-up by key in the ordered
      // object is a linear search.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out.push_back(',');
        first = false;
        // Replaces bytes that are not valid UTF-8, where the default error handler would throw.
        out += Json(*key).dump(-1, ' ', false, Json::error_handler_t::replace);
        out.push_back(':');
        write(out, *value);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write(out, e);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Integers go through double as well, so two that differ only past 53 bits of precision give
    // the same text.
    case Json::value_t::number_float: write_number(out, v.get<double>()); break;
    default: out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string canonical(const Json& v) {
  if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
      (v.is_structured() && v.empty())) {
    return {};
  }
  std::string out;
  write(out, v);
  return out;
}

bool json_equal(const Json& a, const Json& b) { return canonical(a) == canonical(b); }

const Json& member(const Json& v, const char* key) { return json::member_or_null(v, key); }

}  // namespace corvane::ical
