#include "mail/address_format.h"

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
  if (printable) return quote_string(name);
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
  if (!header_needs_encoding(text)) return std::string(text);
  return q_encode_words(text);
}

std::string sanitize_header(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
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
