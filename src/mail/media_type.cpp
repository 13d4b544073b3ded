/*
 * Reads a header value such as "text/plain; charset=utf-8" by eating a string_view from the front:
 * the consume and skip helpers take off what they accept, and parse_media_type calls them in
 * grammar order, giving nothing at the first mismatch. Parameters with a star in their name are
 * set aside during the reading and resolved at the end, because their pieces may come in any
 * order. Independently of that, a file name's extension is looked up in a table loaded from disk
 * on first use and kept for later calls.
 */
#include "mail/media_type.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "base/percent_decode.h"
#include "base/text.h"
#include "mail/charset.h"

namespace corvane::mail {

namespace {

// strchr also finds the string's closing NUL, so without the second test '\0' would count as
// special.
bool is_media_type_tspecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }

bool is_token_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !is_media_type_tspecial(c);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

void skip_space(std::string_view& s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
}

// With no match the token is empty and s stays as it was, so callers test for an empty token. The
// token points into the caller's buffer.
std::string_view consume_token(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && is_token_char(s[i])) ++i;
  auto tok = s.substr(0, i);
  s.remove_prefix(i);
  return tok;
}

// A token or a quoted string. A backslash escapes only a special character:
// elsewhere it is literal, as in unescaped Windows paths.
std::optional<std::string> consume_value(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    auto tok = consume_token(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // In "C:\dir" the backslash before d stays, while a backslash before a quote is dropped and
    // the quote kept without ending the value.
    if (c == '\\' && i + 1 < s.size() && is_media_type_tspecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

// charset'language'value -> the charset and the raw bytes of the value.
std::optional<std::pair<std::string, std::string>> split_extended(std::string_view v) {
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  // The language between the quotes is dropped: utf-8'en'%E2%82%AC gives "utf-8" and three bytes.
  // The unchecked dereference relies on percent_decode returning a value whenever
  // keep_stray_percent is set.
  return std::make_pair(std::string(v.substr(0, q1)), *percent_decode(v.substr(q2 + 1), {.keep_stray_percent = true}));
}

// Joins name*0, name*1*, ... and decodes name* into plain parameters.
void resolve_extended(std::map<std::string, std::map<std::string, std::string>>& pieces,
                      std::map<std::string, std::string>& params) {
  for (auto& [base, parts] : pieces) {
    // The single name* form beats numbered pieces and overwrites a plain parameter of the same
    // name. If it does not split, the plain one stays and the pieces are not tried.
    if (auto it = parts.find(base + "*"); it != parts.end()) {
      if (auto ext = split_extended(it->second)) params[base] = decode_charset(ext->first, ext->second);
      continue;
    }
    std::string bytes;
    std::string charset;
    bool encoded = false;
    bool valid = false;
    // Looking pieces up by number makes their order in the header irrelevant. The first gap ends
    // the value: with name*0 and name*2, just the former is used.
    for (int n = 0; n < 1000; ++n) {
      std::string simple = base + "*" + std::to_string(n);
      if (auto s = parts.find(simple); s != parts.end()) {
        valid = true;
        bytes += s->second;
        continue;
      }
      auto e = parts.find(simple + "*");
      if (e == parts.end()) break;
      valid = true;
      if (n == 0) {
        auto ext = split_extended(e->second);
        if (!ext) continue;
        encoded = true;
        charset = ext->first;
        bytes += ext->second;
      } else {
        bytes += *percent_decode(e->second, {.keep_stray_percent = true});
      }
    }
    // The charset is applied after joining, so a multi-byte character split between two pieces
    // still decodes.
    if (valid) params[base] = encoded ? decode_charset(charset, bytes) : bytes;
  }
}

}  // namespace

std::optional<MediaType> parse_media_type(std::string_view value, bool require_subtype) {
  auto semi = value.find(';');
  auto base = value.substr(0, semi == std::string_view::npos ? value.size() : semi);
  std::string type = to_lower(trim_view(base));
  {
    std::string_view t = type;
    if (consume_token(t).empty()) return std::nullopt;
    // Without require_subtype a bare "attachment" passes, but once anything follows the first
    // token it must be "/" and one more token, so "text/plain garbage" fails.
    if (!t.empty() || require_subtype) {
      if (t.empty() || t.front() != '/') return std::nullopt;
      t.remove_prefix(1);
      if (consume_token(t).empty() || !t.empty()) return std::nullopt;
    }
  }
  MediaType mt;
  mt.type = std::move(type);
  std::map<std::string, std::map<std::string, std::string>> pieces;
  // What is left is empty or starts with the semicolon, which the loop expects before each
  // parameter.
  std::string_view rest = value.substr(base.size());
  for (;;) {
    skip_space(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    skip_space(rest);
    if (rest.empty()) break;  // trailing semicolon
    if (rest.front() == ';') continue;
    std::string name = to_lower(consume_token(rest));
    if (name.empty()) return std::nullopt;
    skip_space(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    skip_space(rest);
    auto v = consume_value(rest);
    if (!v) return std::nullopt;
    auto star = name.find('*');
    auto& target = star == std::string::npos ? mt.params : pieces[name.substr(0, star)];
    // Repeating "a=1" is harmless; "a=1; a=2" fails the whole value. Starred names are stored in
    // full, so name and name* do not clash here.
    if (auto it = target.find(name); it != target.end() && it->second != *v) return std::nullopt;
    target[name] = std::move(*v);
  }
  resolve_extended(pieces, mt.params);
  return mt;
}

namespace {

// The platform's table of file extensions (without the dot) and media types.
const std::unordered_map<std::string, std::string>& extension_types() {
  // Filled once, under the language's guard for concurrent first calls; later edits to the file go
  // unseen. An unreadable file leaves the table empty, and emplace keeps the first type listed for
  // an extension.
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) t.emplace(to_lower(ext), type);
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string type_for_file_name(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = to_lower(std::string_view(name).substr(dot + 1));
  if (ext.empty()) return {};
  const auto& t = extension_types();
  auto it = t.find(ext);
  return it == t.end() ? std::string() : it->second;
}

}  // namespace corvane::mail
