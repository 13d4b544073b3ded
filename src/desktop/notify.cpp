/*
 * Repairs the UTF-8 of a text, trims it and shortens it to a character limit.
 */
#include <string>

#include "base/text.h"
#include "desktop/desktop.h"
#include "desktop/desktop_internal.h"

namespace corvane::desktop {

using detail::append_utf8;

std::string clip_text(std::string_view text, size_t limit) {
  // Invalid bytes count as one replacement character each.
  std::string fixed;
  for (size_t i = 0; i < text.size();) {
    size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      append_utf8(fixed, 0xFFFD);
      ++i;
    } else {
      fixed.append(text, i, len);
      i += len;
    }
  }
  std::string t(trim_unicode_space(fixed));
  size_t count = 0;
  size_t cut = 0;
  // The step is never 0, since every invalid byte was replaced above.
  for (size_t i = 0; i < t.size(); i += utf8_sequence_length(t, i)) {
    // With limit 5, "abcdefg" gives cut 4 and "abcd…", five characters in all.
    if (count + 1 == limit) cut = i;
    ++count;
  }
  if (count <= limit) return t;
  return t.substr(0, cut) + "\u2026";
}

}  // namespace corvane::desktop
