#include "mail/address_format.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/text.h"

namespace corvane::mail {
namespace {

TEST(AddressFormat, FormatsMailboxes) {
  struct Case {
    Address in;
    std::string want;
  };
  const Case cases[] = {
      {{"", "bob@example.org"}, "<bob@example.org>"},
      {{"Bob", "bob@example.org"}, "\"Bob\" <bob@example.org>"},
      {{"Bob \"the\" B\\ilder", "b@x.org"}, R"("Bob \"the\" B\\ilder" <b@x.org>)"},
      {{"Smith, John", "j@x.org"}, "\"Smith, John\" <j@x.org>"},
      {{"Jörg", "j@x.org"}, "=?utf-8?q?J=C3=B6rg?= <j@x.org>"},
      {{"Jörg Müller", "j@x.org"}, "=?utf-8?q?J=C3=B6rg_M=C3=BCller?= <j@x.org>"},
      // Characters a Q word may not carry in a phrase switch to B.
      {{"Müller, Jörg", "j@x.org"}, "=?utf-8?b?TcO8bGxlciwgSsO2cmc=?= <j@x.org>"},
      {{"Evil\r\nBcc: x@y", "e@x.org"}, "=?utf-8?b?RXZpbA0KQmNjOiB4QHk=?= <e@x.org>"},
      {{"Line\nbreak", "e@x.org"}, "=?utf-8?q?Line=0Abreak?= <e@x.org>"},
      // Local parts that are not dot-atoms are quoted.
      {{"", "john.doe@x.org"}, "<john.doe@x.org>"},
      {{"", ".john@x.org"}, "<\".john\"@x.org>"},
      {{"", "john.@x.org"}, "<\"john.\"@x.org>"},
      {{"", "a..b@x.org"}, "<\"a..b\"@x.org>"},
      {{"", "john doe@x.org"}, "<\"john doe\"@x.org>"},
      {{"", "a\"b@x.org"}, R"(<"a\"b"@x.org>)"},
      {{"", "\"quoted\"@x.org"}, R"(<"\"quoted\""@x.org>)"},
      {{"", "a@b@x.org"}, "<\"a@b\"@x.org>"},  // the last at sign splits
      {{"", "jörg@x.org"}, "<jörg@x.org>"},
      // Without an at sign the domain is empty, the at sign still written.
      {{"", "bob"}, "<bob@>"},
      {{"Bob", ""}, "\"Bob\" <@>"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_address(c.in), c.want) << c.in.name << " / " << c.in.email;
}

TEST(AddressFormat, ListsSkipBlankAddresses) {
  struct Case {
    std::vector<Address> in;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"Nobody", ""}, {"", " \t"}}, ""},
      {{{"A", "a@x.org"}, {"Skip", "  "}, {"", "b@x.org"}}, "\"A\" <a@x.org>, <b@x.org>"},
      {{{"Zoë", "z@x.org"}, {"", "c@x.org"}}, "=?utf-8?q?Zo=C3=AB?= <z@x.org>, <c@x.org>"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_address_list(c.in), c.want);
}

// Text that is no address (a recipient still being typed) never stands
// where an address would: it names a group without members.
TEST(AddressFormat, ListsWriteTextThatIsNoAddressAsAnEmptyGroup) {
  struct Case {
    std::vector<Address> in;
    std::string want;
  };
  const Case cases[] = {
      {{{"", "Quit test from the window"}}, "\"Quit test from the window\":;"},
      {{{"", "max"}, {"Bob", "bob@x.org"}}, "\"max\":;, \"Bob\" <bob@x.org>"},
      {{{"", "bob@"}, {"", "@x.org"}, {"", "a@exa mple.org"}}, "\"bob@\":;, \"@x.org\":;, \"a@exa mple.org\":;"},
      {{{"Bob", "bob"}}, "\"Bob <bob>\":;"},
      {{{"", "Jörg M"}}, "=?utf-8?q?J=C3=B6rg_M?=:;"},
      {{{"", "a@[127.0.0.1]"}, {"", "a@b"}}, "<a@[127.0.0.1]>, <a@b>"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_address_list(c.in), c.want) << c.want;
}

TEST(AddressFormat, EncodesHeaderValuesOnlyWhenNeeded) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"Plain ASCII subject", "Plain ASCII subject"},
      {"Re: a_b=c?d \"q\" ~", "Re: a_b=c?d \"q\" ~"},
      {"tab\tinside", "tab\tinside"},
      {"Grüße", "=?utf-8?q?Gr=C3=BC=C3=9Fe?="},
      {"Über a_b=c?", "=?utf-8?q?=C3=9Cber_a=5Fb=3Dc=3F?="},
      {"two\r\nlines", "=?utf-8?q?two=0D=0Alines?="},
      {"del\x7f", "=?utf-8?q?del=7F?="},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_header_value(c.in), c.want) << c.in;
}

// Reverses one run of encoded words, for checking long texts.
std::string decode_words(std::string_view words, std::vector<std::string>* raw_words) {
  auto unhex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  std::string out;
  for (const std::string& w : split(words, ' ')) {
    raw_words->push_back(w);
    EXPECT_TRUE(w.starts_with("=?utf-8?") && w.ends_with("?=")) << w;
    char enc = w[8];
    std::string_view body = std::string_view(w).substr(10, w.size() - 12);
    std::string part;
    if (enc == 'b') {
      part = base64_decode(body).value_or("");
    } else {
      for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '_') {
          part.push_back(' ');
        } else if (body[i] == '=') {
          part.push_back(static_cast<char>(unhex(body[i + 1]) * 16 + unhex(body[i + 2])));
          i += 2;
        } else {
          part.push_back(body[i]);
        }
      }
    }
    // No word may end inside a character.
    EXPECT_TRUE(valid_utf8(part)) << w;
    out += part;
  }
  return out;
}

TEST(AddressFormat, LongTextsSplitIntoWordsOfAtMost75Characters) {
  struct Case {
    std::string text;
    bool base64;
    size_t words;
  };
  std::string umlauts;
  for (int i = 0; i < 30; ++i) umlauts += "ä";
  std::string mixed = "Ein sehr langer Betreff mit Umlauten: äöü ÄÖÜ ß und noch mehr Text €€€ 😀 danach";
  const Case cases[] = {
      {umlauts, false, 3},  // ten two-byte characters (60 encoded) per word
      {mixed, false, 0},
      {mixed, true, 0},
      {std::string(45, 'x'), true, 1},
      {std::string(46, 'x'), true, 2},  // 64 base64 characters would not fit in one
      {std::string(91, 'x'), true, 3},
  };
  for (const Case& c : cases) {
    std::string encoded = c.base64 ? b_encode_words(c.text) : q_encode_words(c.text);
    std::vector<std::string> words;
    EXPECT_EQ(decode_words(encoded, &words), c.text) << encoded;
    for (const auto& w : words) EXPECT_LE(w.size(), 75u) << w;
    if (c.words > 0) {
      EXPECT_EQ(words.size(), c.words) << encoded;
    } else {
      EXPECT_GT(words.size(), 1u) << encoded;
    }
  }
}

TEST(AddressFormat, SanitizeHeaderKeepsValuesOnOneLine) {
  EXPECT_EQ(sanitize_header("a\r\nb\rc\nd"), "a  b c d");
  EXPECT_EQ(sanitize_header("plain"), "plain");
}

}  // namespace
}  // namespace corvane::mail
