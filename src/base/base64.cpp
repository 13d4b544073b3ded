/*
 * Encodes and decodes Base64 with tables picked by alphabet. The reverse tables are computed at
 * compile time from the same digit strings, so both directions agree. Encoding packs three bytes
 * into 24 bits and cuts them into four digits; decoding shifts in six bits per digit and emits a
 * byte once eight are pending.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace corvane {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kImap = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

constexpr Base64Values reverse_of(std::string_view digits) {
  Base64Values t{};
  // Zero is the value of the first digit, so bytes outside the alphabet need a mark of their own.
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < digits.size(); ++i)
    t[static_cast<unsigned char>(digits[i])] = static_cast<std::int8_t>(i);
  return t;
}

// Indexed by Base64Alphabet.
constexpr std::array<std::string_view, 3> kDigits = {kStandard, kUrl, kImap};
constexpr std::array<Base64Values, 3> kValues = {reverse_of(kStandard), reverse_of(kUrl), reverse_of(kImap)};

std::size_t index(Base64Alphabet alphabet) { return static_cast<std::size_t>(alphabet); }

}  // namespace

std::string_view base64_digits(Base64Alphabet alphabet) { return kDigits[index(alphabet)]; }

const Base64Values& base64_values(Base64Alphabet alphabet) { return kValues[index(alphabet)]; }

void base64_append(std::string& out, std::string_view bytes, Base64Alphabet alphabet, bool pad) {
  std::string_view a = base64_digits(alphabet);
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 digits, padding included.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += {a[v >> 18 & 63], a[v >> 12 & 63], a[v >> 6 & 63], a[v & 63]};
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // One byte left gives two digits and two bytes give three, with the missing low bits zero. "f"
  // is 0x66, so v is 0x660000 and the digits are 25 and 32, "Zg", followed by two "=" if padded.
  std::uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += {a[v >> 18 & 63], a[v >> 12 & 63]};
  if (rest == 2) out += a[v >> 6 & 63];
  if (pad) out.append(3 - rest, '=');
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
  std::string out;
  base64_append(out, bytes, alphabet, pad);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Decoding how) {
  switch (how.padding) {
    case Base64Padding::required:
      if (text.size() % 4 != 0) return std::nullopt;
      // Takes off two at most. "Z===" becomes "Z=", whose "=" is then refused below as a foreign
      // character.
      for (int k = 0; k < 2 && !text.empty() && text.back() == '='; ++k) text.remove_suffix(1);
      break;
    case Base64Padding::optional:
      while (!text.empty() && text.back() == '=') text.remove_suffix(1);
      break;
    case Base64Padding::none: break;
  }
  // A lone digit carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  const Base64Values& values = base64_values(how.alphabet);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = values[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // At most 12 bits are pending after a digit, so the mask drops bits already written out and
    // keeps acc from growing.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  // Here bits is 0, 2 or 4. "Zh" leaves 4 bits holding 1 and is refused, while "Zg" leaves them
  // zero and passes.
  if (how.canonical && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace corvane
