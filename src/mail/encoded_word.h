#pragma once
// RFC 2047 encoded words ("=?charset?Q?text?=").

#include <optional>
#include <string>
#include <string_view>

namespace corvane::mail {

// One whole encoded word decoded to UTF-8; nothing when `word` is not a
// well-formed encoded word. Every charset goes through decode_charset.
std::optional<std::string> decode_encoded_word(std::string_view word);

}  // namespace corvane::mail
