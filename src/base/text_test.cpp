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
  EXPECT_FALSE(valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(valid_utf8("abc\xE2\x82"));       // cut short
  EXPECT_EQ(hex_lower(std::string("\x00\xff\x10", 3)), "00ff10");
}

}  // namespace
}  // namespace corvane
