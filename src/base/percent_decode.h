#pragma once
// "%XX" escapes of URLs, query strings and RFC 2231 parameter values.

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct PercentDecoding {
  bool plus_as_space = false;  // "+" stands for a space (form and query values)
  // A "%" that starts no escape stays as it is; else the text is refused.
  bool keep_stray_percent = false;
};

// The bytes the escapes stand for; nothing for a stray "%" unless kept.
std::optional<std::string> percent_decode(std::string_view text, PercentDecoding how = {});

}  // namespace corvane
