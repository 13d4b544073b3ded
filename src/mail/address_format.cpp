#include "mail/address_format.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/text.h"

namespace corvane::mail {

namespace {

constexpr char kEncodedWordHex[] = "0123456789ABCDEF";

// Longest encoded word RFC 2047 allows, and the room left for the encoded
// text once "=?utf-8?q?" and "?=" are written.
constexpr size_t kMaxWordLen = 75;
constexpr size_t kMaxContentLen = kMaxWordLen - 10 - 2;
// Raw bytes whose base64 form fits that room.
constexpr size_t kMaxBase64Raw = kMaxContentLen / 4 * 3;

// One character of a text, read leniently: a byte that does not start a
// valid UTF-8 sequence counts as one character on its own.
struct Char {
  size_t len;       // bytes in the text
  bool multibyte;   // anything outside ASCII, invalid bytes included
  bool valid;       // a well-formed sequence
  unsigned char c;  // the byte itself when ASCII
};

Char char_at(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, false, true, c};
  size_t len = utf8_sequence_length(s, i);
  if (len == 0) return {1, true, false, c};
  return {len, true, true, c};
}

bool is_vchar(const Char& ch) { return ch.multibyte || (ch.c >= '!' && ch.c <= '~'); }
bool is_wsp_char(const Char& ch) { return !ch.multibyte && (ch.c == ' ' || ch.c == '\t'); }

// An atom character of RFC 5322 (UTF-8 allowed), the dot excluded.
bool is_atext_char(const Char& ch) {
  if (ch.multibyte) return true;
  switch (ch.c) {
    case '.':
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case ':':
    case ';':
    case '@':
    case '\\':
    case ',':
    case '"': return false;
    default: return is_vchar(ch);
  }
}

void append_char(std::string& out, std::string_view s, size_t i, const Char& ch) {
  if (ch.valid) {
    out.append(s.substr(i, ch.len));
  } else {
    out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that is not UTF-8
  }
}

// An RFC 5322 quoted string; characters that cannot appear in one (controls)
// are dropped.
std::string quote_string(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Char ch = char_at(s, i);
    bool special = !ch.multibyte && (ch.c == '"' || ch.c == '\\');
    if ((is_vchar(ch) && !special) || is_wsp_char(ch)) {
      append_char(out, s, i, ch);
    } else if (is_vchar(ch)) {
      out.push_back('\\');
      append_char(out, s, i, ch);
    }
    i += ch.len;
  }
  out.push_back('"');
  return out;
}

bool local_needs_quoting(std::string_view local) {
  for (size_t i = 0; i < local.size();) {
    Char ch = char_at(local, i);
    if (!is_atext_char(ch)) {
      // A dot is fine between two atom characters.
      bool inner_dot = !ch.multibyte && ch.c == '.' && i > 0 && local[i - 1] != '.' && i + 1 < local.size();
      if (!inner_dot) return true;
    }
    i += ch.len;
  }
  return false;
}

bool header_needs_encoding(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if ((b < ' ' || b > '~') && b != '\t') return true;
  }
  return false;
}

void open_word(std::string& out, char encoding) {
  out.append("=?utf-8?");
  out.push_back(encoding);
  out.push_back('?');
}

void split_word(std::string& out, char encoding) {
  out.append("?= ");
  open_word(out, encoding);
}

bool q_plain(unsigned char b) { return b >= '!' && b <= '~' && b != '=' && b != '?' && b != '_'; }

void append_q(std::string& out, std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b == ' ') {
      out.push_back('_');
    } else if (q_plain(b)) {
      out.push_back(c);
    } else {
      out.push_back('=');
      out.push_back(kEncodedWordHex[b >> 4]);
      out.push_back(kEncodedWordHex[b & 0x0F]);
    }
  }
}

// Length of one character for splitting purposes (an invalid byte is one).
size_t char_len(std::string_view s, size_t i) {
  size_t len = utf8_sequence_length(s, i);
  return len == 0 ? 1 : len;
}

// Header lines fold only at a single blank between two visible characters
// (not escaped), so that unfolding, which joins the lines with one blank,
// gives the value back.
constexpr size_t kFoldWidth = 78;
constexpr size_t kMaxLine = 998;
// Longest stretch of plain text between fold points that a value may hold:
// with a header name in front it still fits in kMaxLine. Longer ones are
// written as encoded words, which fold anywhere.
constexpr size_t kLongestPlainRun = 900;

// A message id that fits on one header line with "In-Reply-To: <" and ">".
constexpr size_t kLongestMessageId = kMaxLine - 15;

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

bool fold_point(std::string_view s, size_t i) {
  return s[i] == ' ' && i > 0 && i + 1 < s.size() && !is_wsp(s[i - 1]) && !is_wsp(s[i + 1]) && s[i - 1] != '\\';
}

size_t longest_unbroken(std::string_view s) {
  size_t longest = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (fold_point(s, i)) {
      longest = std::max(longest, i - start);
      start = i;
    }
  }
  return std::max(longest, s.size() - start);
}

// A display name: a quoted string when it is printable ASCII, else encoded
// words.
std::string phrase(std::string_view name) {
  bool printable = true;
  for (size_t i = 0; i < name.size();) {
    Char ch = char_at(name, i);
    if (ch.multibyte || (!is_vchar(ch) && !is_wsp_char(ch))) {
      printable = false;
      break;
    }
    i += ch.len;
  }
  if (printable) {
    std::string quoted = quote_string(name);
    if (longest_unbroken(quoted) <= kLongestPlainRun) return quoted;
  }
  // Characters that an encoded word in a phrase may not carry in Q form.
  if (name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string_view::npos) return b_encode_words(name);
  return q_encode_words(name);
}

}  // namespace

std::string q_encode_words(std::string_view text) {
  std::string out;
  open_word(out, 'q');
  size_t current = 0;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    size_t enc_len = 1;
    if (!(b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_')) {
      len = char_len(text, i);
      enc_len = 3 * len;
    }
    if (current + enc_len > kMaxContentLen) {
      split_word(out, 'q');
      current = 0;
    }
    append_q(out, text.substr(i, len));
    current += enc_len;
    i += len;
  }
  out.append("?=");
  return out;
}

std::string b_encode_words(std::string_view text) {
  std::string out;
  open_word(out, 'b');
  if ((text.size() + 2) / 3 * 4 <= kMaxContentLen) {
    base64_append(out, text);
  } else {
    size_t current = 0;
    size_t last = 0;
    for (size_t i = 0; i < text.size();) {
      size_t len = char_len(text, i);
      if (current + len <= kMaxBase64Raw) {
        current += len;
      } else {
        base64_append(out, text.substr(last, i - last));
        split_word(out, 'b');
        last = i;
        current = len;
      }
      i += len;
    }
    base64_append(out, text.substr(last));
  }
  out.append("?=");
  return out;
}

std::string encode_header_value(std::string_view text) {
  if (!header_needs_encoding(text) && longest_unbroken(text) <= kLongestPlainRun) return std::string(text);
  return q_encode_words(text);
}

std::string sanitize_header(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    auto b = static_cast<unsigned char>(value[i]);
    auto next = [&](size_t k) { return i + k < value.size() ? static_cast<unsigned char>(value[i + k]) : 0; };
    if ((b < 0x20 && b != '\t') || b == 0x7F) {
      out.push_back(' ');
    } else if (b == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {  // C1 controls, NEL among them
      out.push_back(' ');
      i += 1;
    } else if (b == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {  // line, paragraph separator
      out.push_back(' ');
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

void sanitize_draft_headers(Draft& draft) {
  auto address = [](Address& a) {
    a.name = sanitize_header(a.name);
    a.email = sanitize_header(a.email);
  };
  address(draft.from);
  for (auto* list : {&draft.to, &draft.cc, &draft.bcc, &draft.reply_to}) {
    for (Address& a : *list) address(a);
  }
  draft.subject = sanitize_header(draft.subject);
  for (auto* ids : {&draft.in_reply_to, &draft.references}) {
    for (std::string& id : *ids) id = sanitize_header(id);
    std::erase_if(*ids, [](const std::string& id) { return id.size() > kLongestMessageId; });
  }
  for (Upload& u : draft.attachments) {
    u.name = sanitize_header(u.name);
    u.type = sanitize_header(u.type);
    u.cid = sanitize_header(u.cid);
  }
}

namespace {

std::string one_word(char encoding, std::string_view bytes) {
  std::string out;
  open_word(out, encoding);
  if (encoding == 'q') {
    append_q(out, bytes);
  } else {
    base64_append(out, bytes);
  }
  out.append("?=");
  return out;
}

std::optional<std::string> q_word_bytes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out.push_back(' ');
    } else if (text[i] != '=') {
      out.push_back(text[i]);
    } else {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return out;
}

// A UTF-8 encoded word cut in two at a character, the first part at most
// room characters long; none when it is no such word or nothing fits.
std::optional<std::pair<std::string, std::string>> split_encoded_word(std::string_view word, size_t room) {
  constexpr size_t kFrame = 12;  // "=?utf-8?q?" and "?="
  if (word.size() <= kFrame || room <= kFrame || !word.ends_with("?=")) return std::nullopt;
  const std::string head = to_lower(word.substr(0, 10));
  if (head != "=?utf-8?q?" && head != "=?utf-8?b?") return std::nullopt;
  const char encoding = head[8];
  const std::string_view text = word.substr(10, word.size() - kFrame);
  if (text.find_first_of("? \t") != std::string_view::npos) return std::nullopt;
  std::optional<std::string> bytes = encoding == 'q' ? q_word_bytes(text) : base64_decode(text);
  if (!bytes) return std::nullopt;
  const std::string_view all = *bytes;
  size_t cut = 0;
  size_t q_len = 0;
  for (size_t i = 0; i < all.size();) {
    const size_t len = char_len(all, i);
    size_t encoded = 0;
    if (encoding == 'q') {
      for (size_t k = i; k < i + len; ++k) {
        auto b = static_cast<unsigned char>(all[k]);
        q_len += (b == ' ' || q_plain(b)) ? 1 : 3;
      }
      encoded = q_len;
    } else {
      encoded = (i + len + 2) / 3 * 4;
    }
    if (kFrame + encoded > room) break;
    cut = i + len;
    i = cut;
  }
  if (cut == 0 || cut >= all.size()) return std::nullopt;
  return std::pair{one_word(encoding, all.substr(0, cut)), one_word(encoding, all.substr(cut))};
}

// The value's pieces, each starting at a fold point (the first at the blank
// after the colon); inside quoted strings nothing folds when quotes count.
std::vector<std::string_view> fold_units(std::string_view text, bool quotes_count) {
  std::vector<std::string_view> units;
  size_t start = 0;
  bool quoted = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quotes_count) {
      if (escaped) {
        escaped = false;
        continue;
      }
      if (quoted && c == '\\') {
        escaped = true;
        continue;
      }
      if (c == '"') quoted = !quoted;
    }
    if (!quoted && fold_point(text, i)) {
      units.push_back(text.substr(start, i - start));
      start = i;
    }
  }
  units.push_back(text.substr(start));
  return units;
}

// Greedy folding of the pieces; also gives the longest line written.
// Unstructured values split encoded words to fit; structured ones may
// leave the first line with the name alone (RFC 5322 allows folding white
// space before their first token) when their first piece fits no better.
std::string fold_units_into_lines(std::string_view name, const std::vector<std::string_view>& units, bool structured,
                                  size_t& longest) {
  std::string out;
  size_t line = name.size() + 1;  // "name:"
  bool has_unit = false;
  longest = 0;
  for (std::string_view unit : units) {
    std::string carried;
    for (;;) {
      if (line + unit.size() <= kFoldWidth) {
        out.append(unit);
        line += unit.size();
        has_unit = true;
        break;
      }
      // Every piece starts with its blank; an encoded word alone is cut to
      // use the room left on the line. Not in a display name: some readers
      // keep the blank between two encoded words of a phrase.
      if (!structured && line + 1 < kFoldWidth) {
        if (auto parts = split_encoded_word(unit.substr(1), kFoldWidth - line - 1)) {
          out.push_back(' ');
          out.append(parts->first);
          longest = std::max(longest, line + 1 + parts->first.size());
          out.append("\r\n");
          carried = " " + parts->second;
          unit = carried;
          line = 0;
          has_unit = false;
          continue;
        }
      }
      if (has_unit || (structured && out.empty() && unit.size() <= kFoldWidth)) {
        longest = std::max(longest, line);
        out.append("\r\n");
        line = 0;
        has_unit = false;
        continue;
      }
      out.append(unit);
      line += unit.size();
      has_unit = true;
      break;
    }
  }
  longest = std::max(longest, line);
  return out;
}

}  // namespace

std::string fold_header_value(std::string_view name, std::string_view value, bool structured) {
  const std::string text = " " + std::string(value);
  size_t longest = 0;
  std::string out = fold_units_into_lines(name, fold_units(text, structured), structured, longest);
  if (longest > kMaxLine && structured) {
    // Blanks inside quoted strings may fold too (RFC 5322 allows it); only
    // done when a line would be too long otherwise, since some readers
    // take a quoted string to end at its line.
    out = fold_units_into_lines(name, fold_units(text, false), true, longest);
  }
  return out;
}

bool is_address(std::string_view email) {
  const size_t at = email.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) return false;
  const std::string_view domain = email.substr(at + 1);
  if (domain.front() == '[') {
    if (domain.back() != ']') return false;
    for (char c : domain.substr(1, domain.size() - 2)) {
      auto b = static_cast<unsigned char>(c);
      if (b < '!' || b > '~' || c == '[' || c == ']' || c == '\\') return false;
    }
    return true;
  }
  return !local_needs_quoting(domain);
}

std::string format_address(const Address& address) {
  std::string_view email = address.email;
  std::string_view local = email;
  std::string_view domain;
  if (size_t at = email.rfind('@'); at != std::string_view::npos) {
    local = email.substr(0, at);
    domain = email.substr(at + 1);
  }
  std::string spec = "<";
  spec.append(local_needs_quoting(local) ? quote_string(local) : std::string(local));
  spec.push_back('@');
  spec.append(domain);
  spec.push_back('>');

  if (address.name.empty()) return spec;
  return phrase(address.name) + " " + spec;
}

std::string format_address_list(const std::vector<Address>& addresses) {
  std::string out;
  for (const Address& a : addresses) {
    const std::string_view email = trim_view(a.email);
    if (email.empty()) continue;
    if (!out.empty()) out.append(", ");
    if (is_address(email)) {
      out.append(format_address(a));
      continue;
    }
    // Text that is no address yet (a draft's recipient still being typed)
    // keeps its words as the name of a group without members.
    std::string typed(email);
    if (!a.name.empty()) typed = a.name + " <" + typed + ">";
    out.append(phrase(typed)).append(":;");
  }
  return out;
}

}  // namespace corvane::mail
