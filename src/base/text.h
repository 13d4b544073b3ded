#pragma once
// Small text helpers shared by every component.

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Trims Unicode-agnostic ASCII white space (blank, tab, CR, LF, VT, FF).
std::string_view trim_view(std::string_view s);
std::string trim(std::string_view s);

std::string to_lower(std::string_view s);              // ASCII only
std::string to_upper(std::string_view s);              // ASCII only
bool iequals(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool istarts_with(std::string_view s, std::string_view prefix);

std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t utf8_sequence_length(std::string_view s, size_t i);
bool valid_utf8(std::string_view s);
// s with every character but printable ASCII outside `forbidden` replaced by
// one "_" (a byte that starts no valid sequence counts alone): what a
// protocol atom such as a message keyword can hold.
std::string ascii_atom(std::string_view s, std::string_view forbidden);

// The code point of the valid UTF-8 sequence of length len at s[i].
char32_t code_point_at(std::string_view s, size_t i, size_t len);
// Appends cp as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t cp);
// Lower case over the whole of Unicode (C.UTF-8 tables), so that names
// compare alike in every script; bytes that are not valid UTF-8 stay as they are.
std::string unicode_lower(std::string_view s);
// A letter or digit in any script.
bool unicode_letter_or_digit(char32_t cp);
// White space in the Unicode sense: ASCII blanks, NEL, no-break space and the
// other space separators.
bool unicode_space(char32_t cp);
// s without Unicode white space at either end, for text that people read.
std::string_view trim_unicode_space(std::string_view s);

// The value of one hexadecimal digit of either case, or -1.
int hex_value(char c);

// Lower-case hexadecimal rendering of bytes, high nibble first.
std::string hex_lower(std::string_view bytes);

}  // namespace corvane
