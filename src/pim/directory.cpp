
/*
 * Ranks a directory entry against a query: 0 when the name starts with it, 1 when the e-mail or a
 * later word of the name does, 2 when none does.
 */
#include "base/text.h"
#include "pim/records.h"

namespace corvane::pim {

namespace {

// Calls fn(code point or -1 for an invalid byte, the bytes) for each character.
template <class Fn>
void each_char(std::string_view s, Fn&& fn) {
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      // An invalid byte goes out alone, so that the walk moves on and the byte separates words.
      fn(char32_t(-1), s.substr(i, 1));
      ++i;
      continue;
    }
    fn(code_point_at(s, i, len), s.substr(i, len));
    i += len;
  }
}

bool letter_or_digit(char32_t cp) { return cp != char32_t(-1) && unicode_letter_or_digit(cp); }

}  // namespace

// The query must come in lower case: only the entry's side is lowered, so that "Ann" gives 2 for
// Ann Smith.
int directory_match_rank(std::string_view query, const DirectoryEntry& entry) {
  if (query.empty()) return 0;
  std::string name = unicode_lower(entry.name);
  if (name.starts_with(query)) return 0;
  if (unicode_lower(entry.email).starts_with(query)) return 1;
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
  // A name ending in a letter or digit has no separator to close its last word.
  end_word(pos);
  return word_match ? 1 : 2;
}

}  // namespace corvane::pim
