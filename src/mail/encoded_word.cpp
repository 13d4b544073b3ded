#include "mail/encoded_word.h"

#include "base/base64.h"
#include "base/text.h"

#include "mail/charset.h"
#include "mail/mime_parse.h"

namespace corvane::mail {

namespace {

// Base64 of an encoded word: only the alphabet, padding only at the end
// (missing padding tolerated).
std::optional<std::string> b_decode(std::string_view text) { return base64_decode(text); }

std::optional<std::string> q_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\t' || c == '\r' || c == '\n') {
      out.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> decode_parts(std::string_view charset, char encoding, std::string_view text) {
  if (charset.empty()) return std::nullopt;
  if (auto star = charset.find('*'); star != std::string_view::npos)
    charset = charset.substr(0, star);  // RFC 2231 language
  std::optional<std::string> bytes;
  if (encoding == 'B' || encoding == 'b') {
    bytes = b_decode(text);
  } else if (encoding == 'Q' || encoding == 'q') {
    bytes = q_decode(text);
  }
  if (!bytes) return std::nullopt;
  return decode_charset(charset, *bytes);
}

bool has_non_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> decode_encoded_word(std::string_view word) {
  if (word.size() < 8 || word.substr(0, 2) != "=?" || word.substr(word.size() - 2) != "?=") return std::nullopt;
  auto inner = word.substr(2, word.size() - 4);
  auto q1 = inner.find('?');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = inner.find('?', q1 + 1);
  if (q2 != q1 + 2 || inner.find('?', q2 + 1) != std::string_view::npos) return std::nullopt;
  return decode_parts(inner.substr(0, q1), inner[q1 + 1], inner.substr(q2 + 1));
}

// find() that remembers its last answer, so that a value with many false
// starts is still scanned once.
class ForwardFinder {
 public:
  ForwardFinder(std::string_view s, std::string_view needle) : s_(s), needle_(needle) {}
  std::size_t find(std::size_t from) {
    if (searched_ && from >= from_ && (found_ == std::string_view::npos || found_ >= from)) return found_;
    searched_ = true;
    from_ = from;
    found_ = s_.find(needle_, from);
    return found_;
  }

 private:
  std::string_view s_;
  std::string_view needle_;
  bool searched_ = false;
  std::size_t from_ = 0;
  std::size_t found_ = std::string_view::npos;
};

std::string decode_header(std::string_view header) {
  constexpr auto npos = std::string_view::npos;
  auto first = header.find("=?");
  if (first == npos) return std::string(header);
  std::string out(header.substr(0, first));
  ForwardFinder question(header, "?");
  ForwardFinder closing(header, "?=");
  std::size_t pos = first;  // everything before pos is written
  bool between_words = false;
  for (;;) {
    auto start = header.find("=?", pos);
    if (start == npos) break;
    auto cur = start + 2;
    auto q = question.find(cur);
    if (q == npos) break;
    auto charset = header.substr(cur, q - cur);
    cur = q + 1;
    std::optional<std::string> decoded;
    std::size_t end_mark = npos;
    if (header.size() >= cur + 4 && header[cur + 1] == '?') {  // "Q??=" at least
      end_mark = closing.find(cur + 2);
      if (end_mark == npos) break;
      decoded = decode_parts(charset, header[cur], header.substr(cur + 2, end_mark - cur - 2));
    }
    if (!decoded) {
      // Not a word after all: keep "=?" and look further.
      between_words = false;
      out.append(header.substr(pos, start + 2 - pos));
      pos = start + 2;
      continue;
    }
    // Blanks between two encoded words are not part of the text.
    auto before = header.substr(pos, start - pos);
    if (!before.empty() && (!between_words || has_non_blank(before))) out.append(before);
    out.append(*decoded);
    pos = end_mark + 2;
    between_words = true;
  }
  out.append(header.substr(pos));
  return out;
}

}  // namespace corvane::mail
