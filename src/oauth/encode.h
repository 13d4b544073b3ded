#pragma once
// URL encodings shared by the Microsoft sign-in and Graph code.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::oauth {

// Escapes a URL query component: unreserved characters stay, a blank becomes
// "+", everything else "%XX".
std::string query_escape(std::string_view s);
// Escapes one URL path segment ("/" becomes "%2F").
std::string path_escape(std::string_view s);
// Decodes %XX and "+" of a query component; nothing when malformed.
std::optional<std::string> query_unescape(std::string_view s);
// "a=1&b=2" with keys in ascending order and query-escaped values.
std::string form_encode(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace corvane::oauth
