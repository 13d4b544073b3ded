#include "base/markup.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(EscapeMarkup, EscapesByThePolicyOfThePageOrDocument) {
  using M = MarkupEscaping;
  struct Case {
    std::string text;
    MarkupEscaping how;
    std::string want;
  };
  const Case cases[] = {
      // Pages (sign-in answer, print view, automatic-reply HTML): the five
      // characters, every other byte as it is.
      {R"(a&b<c>"d'e)", M::html, "a&amp;b&lt;c&gt;&#34;d&#39;e"},
      {"tab\tline\ncr\r", M::html, "tab\tline\ncr\r"},
      {std::string("x\x01y\xff", 4), M::html, std::string("x\x01y\xff", 4)},
      {"Grüße", M::html, "Grüße"},
      {"", M::html, ""},
      // XML documents (WebDAV and EWS requests): white space kept through
      // references, what XML cannot hold replaced.
      {R"(a&b<c>"d'e)", M::xml, "a&amp;b&lt;c&gt;&#34;d&#39;e"},
      {"tab\tline\ncr\r", M::xml, "tab&#x9;line&#xA;cr&#xD;"},
      {std::string("x\x01y\xff", 4), M::xml, "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
      {"\x7f", M::xml, "\x7f"},
      {"Grüße \xF0\x9F\x98\x80", M::xml, "Grüße \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBE|\xEF\xBF\xBF", M::xml, "\xEF\xBF\xBD|\xEF\xBF\xBD"},  // U+FFFE, U+FFFF
      {"\xED\xA0\x80", M::xml, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},    // an encoded surrogate
      {"\xC3", M::xml, "\xEF\xBF\xBD"},                                    // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(escape_markup(c.text, c.how), c.want) << c.text;
}

}  // namespace
}  // namespace corvane
