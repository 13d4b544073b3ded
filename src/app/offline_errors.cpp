#include "app/offline_errors.h"

#include <array>
#include <string_view>

#include "app/errors.h"

namespace corvane::app {

bool is_certificate_refusal(const Error& err) {
  // The transports mark it with its code; the words stay for a refusal
  // whose code a layer above did not keep.
  static constexpr std::array<std::string_view, 6> marks = {
      "failed to verify certificate", "server certificate does not match the pinned fingerprint",
      "server sent no certificate",   "SSL certificate problem",
      "certificate subject name",     "certificate verify failed",
  };
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() == ErrorCode::certificate_refused) return true;
    for (auto m : marks) {
      if (e->text().find(m) != std::string::npos) return true;
    }
  }
  return false;
}

bool is_offline_failure(const Error& err) { return is_network_error(err) && !is_certificate_refusal(err); }

bool marks_offline(const Context& ctx, const Error& err) { return !ctx.done() && is_offline_failure(err); }

Error offline_err(const Error& err) {
  if (is(err, ErrOffline)) return err;
  return Error::wrap(fmt::format("{} ({})", ErrOffline.text(), err.text()), ErrOffline);
}

}  // namespace corvane::app
