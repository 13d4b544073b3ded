/*
 * Strips Unicode white space from both ends of UTF-8 text without copying, so the result is a view
 * that lives no longer than the caller's text. Both loops ask space_at for the length of a space
 * at one place and stop when there is none. Going backwards, the start of the last character has
 * to be searched for first.
 */
#include "mail/unicode_space.h"

#include "base/text.h"

namespace corvane::mail {

namespace {

bool is_space_code_point(char32_t c) {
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
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// The caller has to make sure that n bytes follow i. E3 80 80 gives 3 << 12, which is 0x3000.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Length of the space character that starts at i, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto n = utf8_sequence_length(s, i);
  if (n == 0) return 0;
  return is_space_code_point(decode_at(s, i, n)) ? n : 0;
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
      // The match has to end exactly at the end of the text.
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

}  // namespace corvane::mail
