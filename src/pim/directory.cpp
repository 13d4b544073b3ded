#include <locale.h>
#include <wctype.h>

#include "base/text.h"
#include "pim/records.h"

namespace corvane::pim {

namespace {

// Names are in every script, so lower-casing and word splitting go by
// Unicode code points, not bytes.
locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

void append_utf8(std::string& out, char32_t cp) {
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

// Calls fn(code point or -1 for an invalid byte, the bytes) for each character.
template <class Fn>
void each_char(std::string_view s, Fn&& fn) {
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      fn(char32_t(-1), s.substr(i, 1));
      ++i;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = len == 1 ? c : (c & (0x7F >> len));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    fn(cp, s.substr(i, len));
    i += len;
  }
}

std::string lower(std::string_view s) {
  locale_t loc = utf8_locale();
  std::string out;
  out.reserve(s.size());
  each_char(s, [&](char32_t cp, std::string_view bytes) {
    if (cp == char32_t(-1)) {
      out.append(bytes);
    } else if (cp < 0x80) {
      out.push_back(cp >= 'A' && cp <= 'Z' ? static_cast<char>(cp + 32) : static_cast<char>(cp));
    } else if (loc == locale_t{}) {
      out.append(bytes);
    } else {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
    }
  });
  return out;
}

bool letter_or_digit(char32_t cp) {
  if (cp == char32_t(-1)) return false;
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  locale_t loc = utf8_locale();
  return loc != locale_t{} && iswalnum_l(static_cast<wint_t>(cp), loc);
}

}  // namespace

int directory_match_rank(std::string_view query, const DirectoryEntry& entry) {
  if (query.empty()) return 0;
  std::string name = lower(entry.name);
  if (name.starts_with(query)) return 0;
  if (lower(entry.email).starts_with(query)) return 1;
  // Words are the runs of letters and digits.
  std::string_view whole(name);
  size_t word_start = std::string_view::npos;
  size_t pos = 0;
  bool word_match = false;
  auto end_word = [&](size_t end) {
    if (word_start != std::string_view::npos && whole.substr(word_start, end - word_start).starts_with(query)) {
      word_match = true;
    }
    word_start = std::string_view::npos;
  };
  each_char(name, [&](char32_t cp, std::string_view bytes) {
    if (letter_or_digit(cp)) {
      if (word_start == std::string_view::npos) word_start = pos;
    } else {
      end_word(pos);
    }
    pos += bytes.size();
  });
  end_word(pos);
  return word_match ? 1 : 2;
}

}  // namespace corvane::pim
