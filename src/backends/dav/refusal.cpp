/*
 * Rewords an error that carries an HTTP status and wraps it around the original, logging the
 * original on the way. Errors without a status, or with one that callers act on, pass through
 * unchanged and unlogged.
 */
#include "backends/dav/refusal.h"

#include <fmt/format.h>

#include "webdav/client.h"

namespace corvane::dav {

Error plain_refusal(const Error& e, std::string_view action, const Logger& log) {
  // The refused status is asked for only when the error has no HTTP status of its own.
  const std::optional<int> status = webdav::http_status(e) ? webdav::http_status(e) : webdav::refused_status(e);
  if (!status || *status == 401 || *status == 404 || *status == 412) return e;
  log.warn("the server refused a request", {{"action", action}, {"err", e}});
  // A status without a phrase also drops the space, so the text is "HTTP status" and the bare
  // number.
  const std::string_view phrase = webdav::reason_phrase(*status);
  const std::string code = fmt::format("HTTP status {}{}{}", *status, phrase.empty() ? "" : " ", phrase);
  // An answer that is no refusal but not the one asked for either (a login
  // page, a redirect not followed).
  if (*status < 400) {
    return Error::wrap(
        fmt::format("the server did not answer the request to {} as a DAV server does ({})", action, code), e);
  }
  auto refused = [&](std::string_view why) { return fmt::format("the server refused to {}: {}", action, why); };
  switch (*status) {
    case 403: return Error::wrap(refused("this account may not do that"), e, ErrorCode::permission_denied);
    case 409:
    case 424: return Error::wrap(refused("it conflicts with the data on the server"), e, ErrorCode::conflict);
    case 413: return Error::wrap(refused("it is larger than the server accepts"), e, ErrorCode::too_large);
    case 507: return Error::wrap(refused("it has no space left"), e, ErrorCode::insufficient_storage);
    // Worded as a passing state and without the number; callers can tell it by the unavailable
    // code.
    case 429:
    case 503:
      return Error::wrap(fmt::format("the server could not {} just now; try again later", action), e,
                         ErrorCode::unavailable);
    default: return Error::wrap(fmt::format("the server could not {} ({})", action, code), e);
  }
}

}  // namespace corvane::dav
