/*
 * Decides whether a clicked address stays in the window, and writes the scripts that hand links
 * and click places to the page. Values enter a script as JSON, so quotes in a URL cannot end the
 * string.
 */
#include "shell/frame_links.h"

#include "base/json.h"
#include "base/text.h"

namespace corvane::shell {

bool leaves_page(std::string_view url, std::string_view origin) {
  // Without a colon, npos + 1 wraps to 0 and the scheme is empty.
  std::string lower = to_lower(url.substr(0, url.find(':') + 1));
  if (lower == "about:" || lower == "blob:") return false;
  if (!url.starts_with(origin)) return true;
  // The origin must end where the match ends: ":4711" is also a prefix of ":47110".
  std::string_view rest = url.substr(origin.size());
  return !(rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#');
}

std::string page_origin(std::string_view start_url) {
  auto scheme_end = start_url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(start_url);
  // Starts after "://" so that its slashes are not taken for the path.
  auto path = start_url.find_first_of("/?#", scheme_end + 3);
  return std::string(start_url.substr(0, path));
}

std::string frame_link_script(std::string_view url) {
  return "window.corvaneFrameLink&&window.corvaneFrameLink(" + json::dump(Json(std::string(url))) + ")";
}

std::string frame_click_script(double x, double y) {
  return "window.corvaneFrameClick&&window.corvaneFrameClick(" + json::dump(Json(x)) + "," + json::dump(Json(y)) + ")";
}

}  // namespace corvane::shell
