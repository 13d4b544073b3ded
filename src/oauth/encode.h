#pragma once
// URL and base64 encodings shared by the Microsoft sign-in and Graph code.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::oauth {

// Standard base64 with padding, no line breaks.
std::string base64_std(std::string_view bytes);
// URL-safe base64 without padding.
std::string base64_url(std::string_view bytes);
// Decodes URL-safe base64 with or without padding; nothing on a bad digit.
std::optional<std::string> base64_url_decode(std::string_view text);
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
