#include "base/json.h"

namespace corvane::json {

namespace {
const char* kind_name(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::binary: return "binary";
    case Json::value_t::discarded: return "value";
    default: return "number";
  }
}

// The parser's messages start with an internal tag in brackets; the reason is what follows.
std::string parser_reason(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}
}  // namespace

void type_mismatch(const Json& j, std::string_view expected, std::string_view key) {
  if (key.empty()) throw Error(fmt::format("json: cannot read {} as {}", kind_name(j), expected));
  throw Error(fmt::format("json: cannot read {} into field {} of type {}", kind_name(j), quote(key), expected));
}

void out_of_range(const Json& j, std::string_view key) {
  if (key.empty()) throw Error(fmt::format("json: number {} out of range", j.dump()));
  throw Error(fmt::format("json: number {} out of range for field {}", j.dump(), quote(key)));
}

void expect_object(const Json& j) {
  if (!j.is_object()) throw Error(fmt::format("json: cannot read {} as an object", kind_name(j)));
}

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw Error("json: " + parser_reason(e));
  }
}

std::string dump(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace corvane::json
