// libFuzzer entry for MIME parsing: a raw message either parses or fails
// with an Error, and what parses agrees with extract_part.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "mail/mime_parse.h"

namespace corvane::mail {
namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "mime message fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    auto len = utf8_sequence_length(s, i);
    i += len == 0 ? 1 : len;
  }
  return n;
}

void run(std::string_view raw) {
  Message m;
  try {
    m = parse(raw);
  } catch (const Error&) {
    // Only the header block can make the whole message fail, and then
    // extraction fails the same way.
    try {
      extract_part(raw, "1");
    } catch (const Error&) {
      return;
    }
    fail("extract_part read what parse refused");
  }
  if (m.size != static_cast<std::int64_t>(raw.size())) fail("size");
  if (code_points(m.preview) > 256) fail("preview longer than 256 characters");
  bool outside = false;
  for (const auto& a : m.attachments) {
    if (a.name.empty()) fail("attachment without name", a.id);
    outside = outside || !a.inline_image;
    ParsedPart p;
    try {
      p = extract_part(raw, a.id);
    } catch (const Error& e) {
      fail("attachment not extractable", e.text());
    }
    if (static_cast<std::int64_t>(p.body.size()) != a.size) fail("attachment size differs", a.id);
    if (p.content_type != a.type) fail("attachment type differs", a.id);
  }
  if (m.has_attachment != outside) fail("hasAttachment");
  // What the page receives: always valid JSON text.
  (void)json::parse(json::encode(m));
}

}  // namespace
}  // namespace corvane::mail

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::mail::run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
