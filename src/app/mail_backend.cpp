/*
 * Writes a page of mail summaries as JSON into one presized string. The listing forms gather row
 * pointers and end in the overload that writes the text, so no summary is copied.
 */
#include "app/mail_backend.h"

#include "base/json.h"

namespace corvane::app {

std::string MailBackend::list_json(const Context& ctx, const mail::Query& query) {
  return encode_list(list(ctx, query));
}

std::string MailBackend::encode_list(const mail::ListResult& list) {
  std::vector<const mail::Summary*> rows;
  rows.reserve(list.messages.size());
  for (const auto& m : list.messages) rows.push_back(&m);
  return encode_list(list.total, list.offset, rows);
}

std::string MailBackend::encode_list(std::int64_t total, std::int64_t offset,
                                     std::span<const mail::Summary* const> rows) {
  // A row is about half a kilobyte.
  std::string text;
  // A page of 50 rows reserves 256 + 50 * 640 = 32256 bytes; longer rows merely make the string
  // grow.
  text.reserve(256 + rows.size() * 640);
  {
    // The inner block ends the writer's life before text is returned.
    json::TextOut out(text);
    out.put("{\"total\":");
    json::write_text(out, total);
    out.put(",\"offset\":");
    json::write_text(out, offset);
    out.put(",\"messages\":");
    out.put('[');
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out.put(',');
      json::write_text(out, *rows[i]);
    }
    out.put(']');
    out.put('}');
  }
  return text;
}

}  // namespace corvane::app
