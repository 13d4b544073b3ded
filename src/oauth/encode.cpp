/*
 * Escapes text byte by byte for URLs and form bodies. Both escape functions share one set of
 * unchanged bytes and one hex writer, and differ in how they treat blanks and a few delimiters;
 * form_encode builds on the query variant.
 */
#include "oauth/encode.h"

#include <algorithm>

#include "base/percent_decode.h"
#include "base/text.h"

namespace corvane::oauth {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void pct(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out.push_back('%');
  // The high four bits pick the first digit and the low four the second: "/" is 0x2F and gives
  // "%2F".
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}

}  // namespace

std::string query_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c))
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else
      pct(out, c);
  }
  return out;
}

std::string path_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // "+" stands for itself in a path, so a blank has to become "%20" here.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      pct(out, c);
    }
  }
  return out;
}

std::optional<std::string> query_unescape(std::string_view s) { return percent_decode(s, {.plus_as_space = true}); }

std::string form_encode(std::vector<std::pair<std::string, std::string>> pairs) {
  // The sort is stable, so pairs with equal keys keep the caller's order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += query_escape(k);
    out.push_back('=');
    out += query_escape(v);
  }
  return out;
}

}  // namespace corvane::oauth
