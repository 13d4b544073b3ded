/*
 * Checks ids and reads query values for the route handlers, and builds their common errors and
 * answers. Refusals are thrown as ErrBadRequest, so a handler can use a returned id directly.
 */
#include "api/route_support.h"

#include "app/bus.h"
#include "base/text.h"

namespace corvane::api {

Error bad_request(std::string_view detail) { return wrapf(ErrBadRequest, "{}: {}", ErrBadRequest, detail); }

Error feature_unsupported() { return bad_request("feature not supported by this account"); }

// Returns the very reference it was given, so the result lives no longer than the argument.
const std::string& checked_id(std::string_view kind, const std::string& id, bool allow_empty) {
  bool ok = (allow_empty || !id.empty()) && valid_utf8(id);
  // As signed values, UTF-8 bytes from 0x80 up would be negative and count as control characters.
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) ok = false;
  }
  if (ok) {
    for (const auto& seg : split(id, '/')) {
      // Only whole segments are refused: "a/../b" fails, "a..b" passes.
      if (seg == "." || seg == "..") ok = false;
    }
  }
  if (!ok) throw wrapf(ErrBadRequest, "{}: invalid {} id", ErrBadRequest, kind);
  return id;
}

const std::string& path_id(const Request& req, std::string_view name, std::string_view kind) {
  return checked_id(kind, req.path_value(name));
}

Json id_answer(const std::string& id) {
  Json j = Json::object();
  j["id"] = id;
  return j;
}

void publish(Deps& d, const Request& req, const std::string& type) {
  d.manager.bus().publish(type, req.path_value("acc"));
}

std::optional<std::vector<std::string>> query_values(const Request& req, std::string_view key) {
  std::optional<std::vector<std::string>> out;
  for (const auto& pair : split(req.raw_query, '&')) {
    auto eq = pair.find('=');
    auto k = unescape(std::string_view(pair).substr(0, eq), true);
    // A key that cannot be decoded is skipped, while such a value counts as empty.
    if (!k || *k != key) continue;
    std::string v;
    // For "a=1&b&a=2", key a gives "1" and "2", and b gives one empty text.
    if (eq != std::string::npos) v = unescape(std::string_view(pair).substr(eq + 1), true).value_or(std::string());
    if (!out) out.emplace();
    out->push_back(std::move(v));
  }
  return out;
}

}  // namespace corvane::api
