// Plain text from HTML bodies, and the one-line preview of a message.
// The patterns run in Latin-1 mode: every character they name is ASCII, and
// bytes that are not valid UTF-8 must not stop a match.

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <map>

#include "base/text.h"
#include "mail/charset.h"
#include "mail/mime_parse.h"

namespace corvane::mail {

namespace {

RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// Removal of "<(script|style|head)[^>]*>.*?</(script|style|head)>|<[^>]+>",
// leftmost-first. Written out by hand: as a regular expression every
// unclosed "<script" would scan to the end of the text again, which makes
// hostile HTML quadratic. Each search below only ever moves forward.
class TagRemover {
 public:
  explicit TagRemover(std::string_view s) : s_(s) {}

  std::string run() {
    std::string out;
    out.reserve(s_.size());
    std::size_t pos = 0;
    for (;;) {
      auto lt = s_.find('<', pos);
      if (lt == std::string_view::npos) break;
      auto end = match_at(lt);
      if (end == 0) {
        out.append(s_.substr(pos, lt + 1 - pos));
        pos = lt + 1;
        continue;
      }
      out.append(s_.substr(pos, lt - pos));
      pos = end;
    }
    out.append(s_.substr(pos));
    return out;
  }

 private:
  // The end of the match that starts at `lt`, or 0 for none.
  std::size_t match_at(std::size_t lt) {
    for (auto name : {std::string_view("script"), std::string_view("style"), std::string_view("head")}) {
      if (s_.compare(lt + 1, name.size(), name) != 0) continue;
      auto gt = next(gt_, lt + 1 + name.size());
      if (gt == std::string_view::npos) break;
      auto close = std::min({next(close_script_, gt + 1), next(close_style_, gt + 1), next(close_head_, gt + 1)});
      if (close == std::string_view::npos) break;
      auto close_gt = s_.find('>', close);
      return close_gt + 1;
    }
    auto gt = next(gt_, lt + 1);
    if (gt == std::string_view::npos || gt == lt + 1) return 0;
    return gt + 1;
  }

  struct Cache {
    std::string_view needle;
    std::size_t from = std::string_view::npos;
    std::size_t found = std::string_view::npos;
  };
  std::size_t next(Cache& c, std::size_t from) {
    if (c.from != std::string_view::npos && from >= c.from && (c.found == std::string_view::npos || c.found >= from)) {
      return c.found;
    }
    c.from = from;
    c.found = s_.find(c.needle, from);
    return c.found;
  }

  std::string_view s_;
  Cache gt_{">"};
  Cache close_script_{"</script>"};
  Cache close_style_{"</style>"};
  Cache close_head_{"</head>"};
};

const RE2& white_space() {
  static const RE2 re("\\s+", latin1());
  return re;
}
constexpr char kBlockEdge = '\r';

const RE2& html_line_breaks() {
  static const RE2 re("(?i)<br(?:\\s[^>]*)?/?>", latin1());
  return re;
}
// Opening and closing tags of the block elements: each block starts on a line
// of its own, also where it follows inline text without a closing tag.
const RE2& html_block_edges() {
  static const RE2 re("(?i)</?(?:div|p|li|tr|h[1-6]|blockquote|ul|ol|table)(?:\\s[^>]*)?/?>", latin1());
  return re;
}
const RE2& blank_line_runs() {
  static const RE2 re("\\n{3,}", latin1());
  return re;
}
const RE2& char_reference() {
  static const RE2 re("&(#[0-9]+|#[xX][0-9a-fA-F]+|[a-zA-Z]+);", latin1());
  return re;
}

const std::map<std::string_view, char32_t>& entities() {
  static const std::map<std::string_view, char32_t> table = {
      {"amp", U'&'},      {"lt", U'<'},      {"gt", U'>'},     {"quot", U'"'},    {"apos", U'\''},   {"nbsp", U' '},
      {"auml", 0xE4},     {"ouml", 0xF6},    {"uuml", 0xFC},   {"Auml", 0xC4},    {"Ouml", 0xD6},    {"Uuml", 0xDC},
      {"szlig", 0xDF},    {"euro", 0x20AC},  {"copy", 0xA9},   {"reg", 0xAE},     {"ndash", 0x2013}, {"mdash", 0x2014},
      {"hellip", 0x2026}, {"laquo", 0xAB},   {"raquo", 0xBB},  {"bdquo", 0x201E}, {"ldquo", 0x201C}, {"rdquo", 0x201D},
      {"lsquo", 0x2018},  {"rsquo", 0x2019}, {"eacute", 0xE9}, {"egrave", 0xE8},  {"agrave", 0xE0},  {"aacute", 0xE1},
      {"ccedil", 0xE7},   {"middot", 0xB7},  {"bull", 0x2022},
  };
  return table;
}

// The character a reference stands for, or nothing to leave it as written.
std::optional<char32_t> reference_value(std::string_view body) {
  if (body.front() != '#') {
    auto it = entities().find(body);
    if (it == entities().end()) return std::nullopt;
    return it->second;
  }
  body.remove_prefix(1);
  int base = 10;
  if (!body.empty() && (body.front() == 'x' || body.front() == 'X')) {
    base = 16;
    body.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : body) {
    int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFu) return std::nullopt;  // does not fit 32 bits
  }
  if (v < 1 || v > 0x10FFFF) return std::nullopt;
  if (v >= 0xD800 && v <= 0xDFFF) return U'\uFFFD';
  return static_cast<char32_t>(v);
}

std::string replace_references(std::string_view in) {
  const RE2& re = char_reference();
  std::string out;
  out.reserve(in.size());
  re2::StringPiece text(in.data(), in.size());
  re2::StringPiece m[2];
  std::size_t pos = 0;
  while (pos < in.size() && re.Match(text, pos, in.size(), RE2::UNANCHORED, m, 2)) {
    auto start = static_cast<std::size_t>(m[0].data() - in.data());
    out.append(in.substr(pos, start - pos));
    if (auto cp = reference_value(std::string_view(m[1].data(), m[1].size()))) {
      append_code_point(out, *cp);
    } else {
      out.append(m[0].data(), m[0].size());
    }
    pos = start + m[0].size();
  }
  out.append(in.substr(std::min(pos, in.size())));
  return out;
}

// A block edge ends the line only when the line holds text, so that nested
// and adjacent blocks give one line break and never an empty line; <br> is a
// line break of its own.
std::string resolve_block_edges(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool line_has_text = false;
  for (char c : s) {
    if (c == kBlockEdge) {
      if (line_has_text) out.push_back('\n');
      line_has_text = false;
      continue;
    }
    out.push_back(c);
    if (c == '\n') {
      line_has_text = false;
    } else if (c != ' ' && c != '\t' && c != '\f') {
      line_has_text = true;
    }
  }
  return out;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string s(html);
  // A carriage return is only ever white space here, which frees it to mark
  // block edges until tags are gone.
  std::replace(s.begin(), s.end(), kBlockEdge, ' ');
  RE2::GlobalReplace(&s, html_line_breaks(), "\n");
  RE2::GlobalReplace(&s, html_block_edges(), "\r");
  s = resolve_block_edges(TagRemover(s).run());
  s = replace_references(s);
  std::string joined;
  joined.reserve(s.size());
  bool first = true;
  for (auto& line : split(s, '\n')) {
    RE2::GlobalReplace(&line, white_space(), " ");
    if (!first) joined.push_back('\n');
    first = false;
    joined.append(trim_unicode_space(line));
  }
  RE2::GlobalReplace(&joined, blank_line_runs(), "\n\n");
  return std::string(trim_unicode_space(joined));
}

std::string make_preview(std::string_view text, std::string_view html) {
  std::string from_html;
  std::string_view in = text;
  if (trim_unicode_space(text).empty()) in = from_html = html_to_text(html);
  // Runs of ASCII white space become one blank, as the pattern for them does
  // elsewhere; a plain loop, since the text can be long.
  std::string s;
  s.reserve(in.size());
  for (std::size_t k = 0; k < in.size();) {
    char c = in[k];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      s.push_back(' ');
      while (k < in.size() && (in[k] == ' ' || in[k] == '\t' || in[k] == '\n' || in[k] == '\f' || in[k] == '\r')) ++k;
      continue;
    }
    s.push_back(c);
    ++k;
  }
  auto t = trim_unicode_space(s);
  constexpr std::size_t kMaxChars = 256;
  std::size_t i = 0;
  for (std::size_t n = 0; i < t.size() && n < kMaxChars; ++n) {
    auto len = utf8_sequence_length(t, i);
    i += len == 0 ? 1 : len;
  }
  return std::string(t.substr(0, i));
}

}  // namespace corvane::mail
