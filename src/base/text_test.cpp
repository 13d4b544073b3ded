/*
 * Pins the text helpers to literal inputs and results, with the weight on malformed UTF-8 and on
 * the borders of what counts as a space. Expected bytes are written as escapes where the text
 * would not be valid.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Text, TrimAndCase) {
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim(""), "");
  EXPECT_TRUE(iequals("MailTo", "mailto"));
  EXPECT_FALSE(iequals("mailto", "mailt"));
  EXPECT_TRUE(istarts_with("MAILTO:x", "mailto:"));
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(valid_utf8("Grüße €𝄞"));
  EXPECT_FALSE(valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));  // surrogate
  // The lead byte at index 3 asks for three bytes, but only two are left.
  EXPECT_FALSE(valid_utf8("abc\xE2\x82"));   // cut short
  // The explicit length keeps the leading NUL from ending the string.
  EXPECT_EQ(hex_lower(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Text, UnicodeLowerAndCodePoints) {
  EXPECT_EQ(unicode_lower("ÄRGER Über ΣΟΦΊΑ"), "ärger über σοφία");
  // The literal is split because "B" is a hex digit and would join the \xff escape.
  EXPECT_EQ(unicode_lower("A\xff"
                          "B"),
            "a\xff"
            "b");  // invalid bytes kept
  std::string out;
  append_utf8(out, 0x1D11E);
  append_utf8(out, 0xD800);  // a lone surrogate is not valid UTF-8
  EXPECT_EQ(out, "𝄞\xEF\xBF\xBD");
  EXPECT_EQ(code_point_at("€", 0, 3), char32_t(0x20AC));
  EXPECT_TRUE(unicode_letter_or_digit(U'ß'));
  EXPECT_FALSE(unicode_letter_or_digit(U'-'));
}

TEST(Text, TrimUnicodeSpace) {
  struct Case {
    std::string_view in, want;
  };
  // The last case shows that an invalid byte stops the trimming from both sides.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u00A0a b\u3000", "a b"},
      {"\u200Ax\u0085", "x"},
      {"\u200Bx", "\u200Bx"},  // zero width is no space
      {" \xff ", "\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane
