#pragma once
// Base64 in its three alphabets: standard (MIME, HTTP, SASL), URL-safe (ids,
// tokens) and the IMAP mailbox-name form of modified UTF-7.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

enum class Base64Alphabet { standard, url, imap };

enum class Base64Padding {
  required,  // length a multiple of four, "=" only in the last two places
  optional,  // trailing "=" accepted and ignored
  none,      // "=" is a foreign character
};

// The 64 digits of the alphabet, in order.
std::string_view base64_digits(Base64Alphabet alphabet = Base64Alphabet::standard);

// The value of each byte as a digit of the alphabet, -1 outside it.
using Base64Values = std::array<std::int8_t, 256>;
const Base64Values& base64_values(Base64Alphabet alphabet = Base64Alphabet::standard);

// Appends the encoding of bytes to out; with pad, "=" fills the last group.
void base64_append(std::string& out, std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                   bool pad = true);
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard, bool pad = true);

struct Base64Decoding {
  Base64Alphabet alphabet = Base64Alphabet::standard;
  Base64Padding padding = Base64Padding::optional;
  // Unused low bits of the last digit must be zero, so each text has one encoding.
  bool canonical = false;
};

// Nothing on a foreign character, a lone trailing digit or padding that
// breaks the rule asked for.
std::optional<std::string> base64_decode(std::string_view text, Base64Decoding how = {});

}  // namespace corvane
