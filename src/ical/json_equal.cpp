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
  if (!std::isfinite(d)) {
    out += "null";
  } else if (d == std::trunc(d) && std::fabs(d) < 1e21) {
    out += fmt::format("{:.0f}", d);
  } else {
    out += fmt::format("{}", d);
  }
}

void write(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::vector<const std::string*> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      out.push_back('{');
      bool first = true;
      for (const std::string* k : keys) {
        if (!first) out.push_back(',');
        first = false;
        out += Json(*k).dump(-1, ' ', false, Json::error_handler_t::replace);
        out.push_back(':');
        write(out, v.at(*k));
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
