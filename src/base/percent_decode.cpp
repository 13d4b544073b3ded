/*
 * Decodes in one pass over the raw text, so decoded bytes are never looked at again: with
 * plus_as_space, "a+b%2B" becomes "a b+".
 */
#include "base/percent_decode.h"

#include "base/text.h"

namespace corvane {

std::optional<std::string> percent_decode(std::string_view text, PercentDecoding how) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%4", 0 + 2 < 2 is false and the escape counts
      // as stray.
      int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      if (!how.keep_stray_percent) return std::nullopt;
      out.push_back(c);
    } else if (c == '+' && how.plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace corvane
