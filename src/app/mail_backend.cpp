#include "app/mail_backend.h"

#include "base/json.h"

namespace corvane::app {

std::string MailBackend::list_json(const Context& ctx, const mail::Query& query) {
  return json::encode(list(ctx, query));
}

}  // namespace corvane::app
