/*
 * Text helpers in two layers: ASCII functions that work byte by byte and ignore the locale, and
 * Unicode functions that work on UTF-8 sequences. The Unicode ones first ask utf8_sequence_length
 * whether a valid sequence starts at an index, then decode it with code_point_at, and write
 * results back with append_utf8. Loops over untrusted bytes must step by one where that length is
 * 0, or stop, since adding 0 would never end. Case mapping and letter tests beyond ASCII share one
 * lazily created locale and do without it if it cannot be made.
 */
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

namespace corvane {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

// The result points into the caller's bytes and is valid only as long as they are; text of nothing
// but white space gives an empty view.
std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Gives one part more than there are separators, so empty parts are kept: "a,,b" gives "a", "" and
// "b", and empty input gives one empty string.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    // After a separator at the very end, start equals s.size(), which substr accepts, giving a
    // last empty part.
    start = pos + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ascii_atom(std::string_view s, std::string_view forbidden) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8_sequence_length(s, i);
      // A valid sequence becomes a single "_", so "€" with its three bytes gives one; an invalid
      // byte is stepped over alone.
      i += n == 0 ? 1 : n;
      out += '_';
      continue;
    }
    ++i;
    bool allowed = c > 32 && c < 127 && forbidden.find(static_cast<char>(c)) == std::string_view::npos;
    out += allowed ? static_cast<char>(c) : '_';
  }
  return out;
}

// i must be below s.size(), as the first byte is read unchecked. The lead byte gives the length
// and the top bits of the code point; each following byte adds six bits.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  unsigned int cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + len - 1].
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    // Following bytes have the form 10xxxxxx; anything else means the sequence breaks off early.
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Reject overlong forms, surrogates and values past U+10FFFF.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp > 0x10FFFF) return 0;
  return len;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

char32_t code_point_at(std::string_view s, size_t i, size_t len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (len <= 1) return c;
  // The shift leaves the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
  // For E2 82 AC this starts with 2 and ends at 0x20AC.
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Picks the shortest form, which utf8_sequence_length insists on. U+20AC takes the three-byte
// branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {
locale_t utf8_locale() {
  // Made once, on first use, and kept for the life of the process. A failure is kept too, as a
  // null locale, which callers have to test for.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}
}  // namespace

std::string unicode_lower(std::string_view s) {
  locale_t loc = utf8_locale();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(lower(static_cast<char>(c)));
      ++i;
      continue;
    }
    size_t len = utf8_sequence_length(s, i);
    // Invalid bytes are copied one at a time; without a locale, valid sequences are copied whole
    // and only ASCII is lowered.
    if (len == 0 || loc == locale_t{}) {
      size_t n = len == 0 ? 1 : len;
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // Maps one code point to one code point, but the encoded length may change, so i moves by the
    // input's len.
    append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(code_point_at(s, i, len)), loc)));
    i += len;
  }
  return out;
}

bool unicode_letter_or_digit(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  locale_t loc = utf8_locale();
  // Without a locale, no character beyond ASCII counts as a letter or digit.
  return loc != locale_t{} && iswalnum_l(static_cast<wint_t>(cp), loc);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // A plain char may be negative, and shifting it would give a negative index into digits.
    auto c = static_cast<unsigned char>(ch);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0F]);
  }
  return out;
}

bool unicode_space(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // U+2000 to U+200A are spaces of various widths; the zero width space U+200B lies just
    // outside.
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the space character that starts at i, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto n = utf8_sequence_length(s, i);
  if (n == 0) return 0;
  return unicode_space(code_point_at(s, i, n)) ? n : 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    auto n = space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // A space is at most 3 bytes long; find the start of the last character.
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      // The space must reach exactly to the end. In " b", length 2 finds the blank, but its size
      // is 1, so the "b" is not cut off.
      if (space_at(s, s.size() - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace corvane
