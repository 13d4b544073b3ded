/*
 * Prepares links for the desktop's opener. url_to_open trims the text, lets only http, https and
 * mailto through and percent-encodes unsafe bytes; open_url hands the result to xdg-open and adds
 * the link to a start error.
 */
#include <string>

#include "base/error.h"
#include "base/text.h"
#include "desktop/desktop.h"
#include "desktop/desktop_internal.h"

namespace corvane::desktop {

namespace {

bool is_scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Bytes that may not stand unescaped in a URI handed to another program.
bool needs_escape(unsigned char c) {
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}': return true;
    default: return c >= 0x80;
  }
}

}  // namespace

std::string url_to_open(std::string_view link) {
  std::string t(trim_unicode_space(link));
  for (char c : t) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) throw Error("invalid URL: invalid control character in URL");
  }
  std::string scheme;
  size_t colon = t.find(':');
  if (colon == 0) throw Error("invalid URL: missing protocol scheme");
  if (colon != std::string::npos) {
    bool ok = true;
    // One bad character leaves scheme empty, which is refused below: "example.com/a:b" fails at
    // the slash.
    for (size_t i = 0; i < colon && ok; ++i) ok = is_scheme_char(t[i], i == 0);
    if (ok) scheme = t.substr(0, colon);
  }
  std::string lower = to_lower(scheme);
  if (lower != "http" && lower != "https" && lower != "mailto") {
    throw errorf("refusing to open URL with scheme {}", quote(scheme));
  }
  std::string out = lower;
  static constexpr char hex[] = "0123456789ABCDEF";
  // An empty scheme was refused above, so colon is a real position here. Copying starts there
  // because out already holds the lower-cased scheme.
  for (size_t i = colon; i < t.size(); ++i) {
    auto c = static_cast<unsigned char>(t[i]);
    // A percent sign is not escaped, so existing escapes stay as they are. A space, 0x20, splits
    // into digits 2 and 0 and becomes %20.
    if (needs_escape(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void open_url(std::string_view link) {
  std::string target = url_to_open(link);
  try {
    detail::start_command({"xdg-open", target});
  } catch (const Error& e) {
    throw wrapf(e, "open {}: {}", target, e);
  }
}

}  // namespace corvane::desktop
