/*
 * Checks encoding and decoding against tables of known texts, one alphabet and padding rule per
 * case, then sends all byte values through both directions in each alphabet.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Base64, EncodesEachAlphabetWithAndWithoutPadding) {
  struct Case {
    std::string bytes;
    Base64Alphabet alphabet;
    bool pad;
    std::string want;
  };
  // The bytes 0xfb 0xff give the digit values 62, 63 and 60. The alphabets differ in 62 and 63, so
  // this one input tells all three apart.
  const Case cases[] = {
      {"", Base64Alphabet::standard, true, ""},
      {"f", Base64Alphabet::standard, true, "Zg=="},
      {"fo", Base64Alphabet::standard, true, "Zm8="},
      {"foo", Base64Alphabet::standard, true, "Zm9v"},
      {"\xfb\xff", Base64Alphabet::standard, true, "+/8="},
      {"\xfb\xff", Base64Alphabet::url, false, "-_8"},
      {"\xfb\xff", Base64Alphabet::imap, false, "+,8"},
      {"f", Base64Alphabet::url, false, "Zg"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.bytes, c.alphabet, c.pad), c.want) << c.want;
}

TEST(Base64, DecodesByTheRuleAsked) {
  using P = Base64Padding;
  using A = Base64Alphabet;
  struct Case {
    std::string text;
    Base64Decoding how;
    // Holds nothing where the text must be refused.
    std::optional<std::string> want;
  };
  // An empty rule means the defaults: standard alphabet, optional padding, not canonical. Optional
  // padding strips any number of trailing "=", so "Zm8==" still reads as "fo".
  const Case cases[] = {
      {"Zm9v", {}, "foo"},
      {"Zm8=", {.padding = P::required}, "fo"},
      {"Zg==", {.padding = P::required}, "f"},
      {"Zm8", {.padding = P::required}, std::nullopt},   // short of a group
      {"Z===", {.padding = P::required}, std::nullopt},  // "=" too early
      {"Zg=A", {.padding = P::required}, std::nullopt},  // digit after "="
      {"Zm8", {.padding = P::optional}, "fo"},
      {"Zm8==", {.padding = P::optional}, "fo"},
      {"Zm8=", {.padding = P::none}, std::nullopt},
      {"Z", {}, std::nullopt},      // lone trailing digit
      {"Zm 9v", {}, std::nullopt},  // foreign character
      {"-_8", {.alphabet = A::url}, "\xfb\xff"},
      {"+/8", {.alphabet = A::url}, std::nullopt},
      {"+,8", {.alphabet = A::imap}, "\xfb\xff"},
      {"Zh", {.alphabet = A::url, .padding = P::none}, "f"},  // low bits ignored
      {"Zh", {.alphabet = A::url, .padding = P::none, .canonical = true}, std::nullopt},
      {"Zg", {.alphabet = A::url, .padding = P::none, .canonical = true}, "f"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text, c.how), c.want) << c.text;
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (auto a : {Base64Alphabet::standard, Base64Alphabet::url, Base64Alphabet::imap}) {
    for (std::size_t n = 0; n <= 3; ++n) {
      // Dropping 0 to 3 bytes leaves 256, 255, 254 and 253, which are 1, 0, 2 and 1 modulo three,
      // so every ending of the encoder is reached.
      std::string bytes = all.substr(n);
      // The canonical rule makes this fail as well if the encoder left unused low bits set.
      EXPECT_EQ(base64_decode(base64_encode(bytes, a, false), {.alphabet = a, .canonical = true}), bytes);
    }
  }
}

}  // namespace
}  // namespace corvane
