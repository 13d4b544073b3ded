/*
 * Answers the requests for listing fonts, opening a URL, saving a message and printing one. Every
 * handler holds the shared Deps by reference, so that object must outlive the router. A handler
 * calls the Desktop interface and either answers JSON or throws an Error. The save route passes
 * the wished name through sanitize_name, which decodes, replaces and re-encodes one code point at
 * a time, and then streams the raw message into the downloads folder.
 */
#include "api/desktop_routes.h"

#include "api/content_routes.h"
#include "api/json_io.h"
#include "api/mail_routes.h"
#include "app/manager.h"
#include "base/text.h"
#include "base/reader.h"

namespace corvane::api {

namespace {

// The code point at s[i] and its length; an invalid byte counts as one
// character U+FFFD.
std::pair<char32_t, size_t> next_char(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xc3 starts with 110, so 2. A stray
  // continuation byte, or 0xf8 and above, gives 0 and is refused below.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xfffd, 1};
  if (len == 1) return {b, 1};
  // Keeps the payload bits of the lead byte. For length 2 the mask is 0x1f, so 0xc3 0xa4 gives 3
  // and then (3 << 6) | 0x24 = 0xe4.
  char32_t c = b & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xc0) != 0x80) return {0xfffd, 1};
    c = (c << 6) | (cb & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms (0xc0 0xaf would decode to "/"), surrogates and values past 0x10ffff are
  // replaced too.
  if (c < kMin[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return {0xfffd, 1};
  return {c, len};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// A member of a JSON object, its key compared without regard to case; a
// text or nothing.
std::string text_member(const Json& j, std::string_view key) {
  if (!j.is_object()) return {};
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!iequals(it.key(), key) || it.value().is_null()) continue;
    if (!it.value().is_string()) {
      throw wrapf(ErrBadRequest, "{}: invalid JSON: {} must be a text", ErrBadRequest, std::string(key));
    }
    return it.value().get<std::string>();
  }
  return {};
}

}  // namespace

std::string sanitize_name(std::string_view name) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < name.size() && chars < 80; ++chars) {
    auto [c, len] = next_char(name, i);
    i += len;
    if (c < 0x20 || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) c = U'_';
    append_utf8(out, c);
  }
  // Trimmed last, because the cut at 80 characters can leave spaces at the end.
  return trim(out);
}

void register_desktop_routes(Router& r, Deps& d) {
  r.json("GET /api/fonts", [&d](Request&) -> JsonResult {
    std::vector<std::string> fonts;
    try {
      fonts = d.desktop.installed_fonts();
    } catch (const Error& e) {
      // A failed listing is only logged; the client gets an empty list.
      d.log.warn("could not list installed fonts", {{"err", e}});
    }
    return Json{{"fonts", fonts.empty() ? Json::array() : Json(fonts)}};
  });

  r.json("POST /api/open-url", [&d](Request& req) -> JsonResult {
    Json body = read_json_body(req);
    std::string url = text_member(body, "url");
    try {
      d.desktop.open_url(url);
    } catch (const Error& e) {
      throw wrapf(ErrBadRequest, "{}: {}", ErrBadRequest, e);
    }
    return std::nullopt;
  });

  r.json("POST /api/accounts/{acc}/messages/{mid}/save", [&d](Request& req) -> JsonResult {
    auto acc = mail_account(d, req);
    // A missing or broken body only means that no name was given.
    std::string name;
    try {
      name = text_member(read_json_body(req), "name");
    } catch (const Error&) {
    }
    name = trim(name);
    if (name.empty()) name = "Nachricht";
    ReaderPtr raw = acc->mail->raw(req.context(), req.path_value("mid"));
    // Closes the reader on every way out, also when save_stream throws.
    struct Closer {
      Reader& r;
      ~Closer() { r.close(); }
    } closer{*raw};
    // The ending is added after the cut, so a long name cannot lose it.
    std::string path = save_stream(d, d.desktop.downloads_dir(), sanitize_name(name) + ".eml", *raw);
    // The message is already saved here, so a failing file manager must not turn the answer into
    // an error.
    try {
      d.desktop.reveal(path);
    } catch (const Error&) {
    }
    return Json{{"path", path}};
  });

  r.json("POST /api/accounts/{acc}/messages/{mid}/print", [&d](Request& req) { return handle_print(d, req); });
}

}  // namespace corvane::api
