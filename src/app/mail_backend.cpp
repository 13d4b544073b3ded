#include "app/mail_backend.h"

#include "base/json.h"

namespace corvane::app {

std::string MailBackend::list_json(const Context& ctx, const mail::Query& query) {
  return encode_list(list(ctx, query));
}

std::string MailBackend::encode_list(const mail::ListResult& list) {
  // A row is about half a kilobyte.
  std::string text;
  text.reserve(256 + list.messages.size() * 640);
  json::write_text(text, list, json::empty_as_value);
  return text;
}

}  // namespace corvane::app
