#pragma once
// Fixtures are written with "\n"; messages on the wire end lines with CR LF.

#include <string>
#include <string_view>

namespace corvane::testing {

inline std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace corvane::testing
