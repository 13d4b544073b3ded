/*
 * Tests the status first, so 401 and 2xx leave without a look at the body. Other answers are
 * logged in the server's own words and thrown in those of http_refusal.
 */
#include "jmap/http_check.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_member.h"
#include "base/text.h"
#include "jmap/client.h"
#include "jmap/method_action.h"

namespace corvane::jmap {

void check_http(int status, const std::string& body, std::string_view action, const Logger& log) {
  constexpr std::size_t kLoggedBody = 4096;
  if (status == 401) throw ErrJMAPAuthFailed;
  if (status >= 200 && status <= 299) return;
  std::string head = body.substr(0, kLoggedBody);
  Json j;
  // A body cut at 4096 bytes may no longer parse; j then stays a non-object and the trimmed raw
  // text is logged instead.
  try {
    j = json::parse(head);
  } catch (const Error&) {
  }
  std::string detail = fmt::format("jmap: HTTP {}: {}", status, trim(head));
  if (j.is_object()) {
    auto text = [&](const char* key) { return json::string_member(j, key); };
    if (std::string type = text("type"); !type.empty()) {
      detail = fmt::format("jmap: HTTP {}: {} {}", status, type, text("detail"));
    }
  }
  log.warn("the server answered with an error", {{"err", detail}});
  Refusal r = http_refusal(action, status);
  throw Error(std::move(r.text), r.code);
}

}  // namespace corvane::jmap
