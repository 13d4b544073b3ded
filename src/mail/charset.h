#pragma once
// Turns bytes in a named character set into UTF-8. Decoding never fails:
// unknown names and bytes that are not valid UTF-8 fall back to windows-1252.

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

namespace corvane::mail {

// Cleans a charset name as found in a header (blanks, case, quotes) and
// resolves the aliases we know; other names come back cleaned.
std::string normalize_charset(std::string_view name);

// Decodes `bytes` in `charset` (any spelling) to UTF-8.
std::string decode_charset(std::string_view charset, std::string_view bytes);

// The character-set hook of the encoded-word decoder: reads at most 64 MiB
// from `in` and decodes it. A failing stream gives "read charset input: …".
std::string charset_reader(std::string_view charset, std::istream& in);

// The windows-1252 code point of one byte (U+FFFD where the table has none).
char32_t cp1252_rune(unsigned char b);

// Appends the UTF-8 form of `cp` (U+FFFD for surrogates and values past U+10FFFF).
void append_code_point(std::string& out, char32_t cp);

namespace detail {
// Bytes below 0x80 copied, every other byte mapped by `map`.
std::string decode_single_byte(std::string_view bytes, char32_t (*map)(unsigned char));
// `canonical` is "utf-16", "utf-16be" or "utf-16le"; a byte-order mark wins.
std::string decode_utf16(std::string_view canonical, std::string_view bytes);
}  // namespace detail

}  // namespace corvane::mail
