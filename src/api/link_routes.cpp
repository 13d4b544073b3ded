/*
 * Serves a request to open a link: the key is checked first, then the trimmed target's size, then
 * its kind. Targets that pass as http or https URLs go to the desktop, others to the bus as an
 * event, and both paths answer an empty 204.
 */
#include "api/desktop_routes.h"
#include "api/json_io.h"
#include "app/bus.h"
#include "app/events.h"
#include "base/text.h"

namespace corvane::api {

const Error ErrInvalidLinkKey = Error::known("invalid link key", ErrorCode::permission_denied);

namespace {

constexpr size_t kMaxLinkBytes = 16384;

// Gathers the differences of all bytes rather than returning at the first, so timing does not tell
// how much of an equally long key matched.
bool same_key(std::string_view given, std::string_view key) {
  if (given.size() != key.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ key[i]);
  return diff == 0;
}

// Whether the target is a well-formed http or https URL: the scheme in any
// case, no control characters, no blank in the host.
bool web_link(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = to_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  auto rest = url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    auto host = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    if (host.find(' ') != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

void handle_open_link(Deps& d, Request& req, Response& res) {
  if (!same_key(req.query_value("k"), d.link_key)) {
    write_error(res, 403, ErrInvalidLinkKey);
    return;
  }
  std::string target = trim(req.query_value("u"));
  if (target.empty() || target.size() > kMaxLinkBytes) {
    write_error(res, 400, ErrBadRequest);
    return;
  }
  res.set_header("Cache-Control", "no-store");
  if (web_link(target)) {
    try {
      d.desktop.open_url(target);
    } catch (const Error& e) {
      // A failed open is only logged; the answer stays 204.
      d.log.warn("open link", {{"err", e}});
    }
  } else {
    d.manager.bus().publish(app::events::kUiOpenLink, req.query_value("acc"), Json{{"url", target}});
  }
  res.status = 204;
  res.body.clear();
}

}  // namespace corvane::api
