/*
 * Pins down how mailboxes, address lists, subjects and folded header lines are written, mostly
 * through tables of input and exact expected text run in one loop per test. Where the output is
 * too long to spell out, properties are checked instead: the text must survive a round trip, and
 * words and lines must keep their length limits. decode_words undoes encoded words independently
 * of the production decoder, while the folding test reads its lines back through read_header and
 * decode_header. Helpers sit directly above the tests that use them.
 */
#include "mail/address_format.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/text.h"
#include "mail/header.h"
#include "mail/mime_parse.h"

namespace corvane::mail {
namespace {

// format_address does not ask whether its input is a valid address, so the table also covers text
// without an at sign. For names the order of choice matters: printable ASCII is quoted, anything
// else becomes Q words unless it holds a character from the phrase list, which selects base64.
// Hence "Line\nbreak" comes out as Q, but "Evil\r\nBcc: x@y" as base64 because of its colon and at
// sign.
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
  // An entry is skipped on its e-mail alone, so a name without one disappears too. The comma is
  // written just before a later entry that is kept, so the skipped middle entry leaves no doubled
  // separator.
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
  // Each part of is_address has its case: "bob@" has nothing after the at sign, "@x.org" nothing
  // before it, and "a@exa mple.org" a blank in the domain. "a@b" passes, as a domain needs no dot.
  // When a name comes with such text, both are joined into one group name, as in "Bob <bob>".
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
  // One byte outside tab and printable ASCII encodes the whole text, not just the word holding it.
  // A blank is then written as an underscore, so a real underscore must become =5F to stay
  // distinct; the same "a_b=c?" passes untouched in the plain ASCII case.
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
  // Handles upper-case digits only, which is what the Q encoder writes: 'C' gives 67 - 65 + 10 =
  // 12.
  auto unhex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  std::string out;
  // Splitting at blanks is enough because neither form holds a blank inside a word: Q writes it as
  // an underscore and base64 has none.
  for (const std::string& w : split(words, ' ')) {
    raw_words->push_back(w);
    EXPECT_TRUE(w.starts_with("=?utf-8?") && w.ends_with("?=")) << w;
    // The prefix "=?utf-8?" takes indexes 0 to 7, so the encoding letter is at 8 and the text
    // starts at 10; with the closing "?=" the frame is 12 characters.
    char enc = w[8];
    std::string_view body = std::string_view(w).substr(10, w.size() - 12);
    std::string part;
    if (enc == 'b') {
      // A failed decode yields an empty part, so it shows up as a mismatch in the caller's
      // comparison.
      part = base64_decode(body).value_or("");
    } else {
      for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '_') {
          part.push_back(' ');
        } else if (body[i] == '=') {
          // "=C3" gives 12 * 16 + 3 = 195; the two digits are skipped here and the loop steps past
          // the equals sign.
          part.push_back(static_cast<char>(unhex(body[i + 1]) * 16 + unhex(body[i + 2])));
          i += 2;
        } else {
          part.push_back(body[i]);
        }
      }
    }
    // No word may end inside a character.
    EXPECT_TRUE(valid_utf8(part)) << w;
    // Joined without a blank, since the blank between two encoded words is only a separator and
    // not part of the text.
    out += part;
  }
  return out;
}

TEST(AddressFormat, LongTextsSplitIntoWordsOfAtMost75Characters) {
  struct Case {
    std::string text;
    bool base64;
    // The exact number of words expected, or 0 when it is enough that the text needs more than
    // one.
    size_t words;
  };
  std::string umlauts;
  for (int i = 0; i < 30; ++i) umlauts += "ä";
  // Mixes characters of one to four bytes, so that split positions meet sequences of different
  // lengths.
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
    // Also fills words, so it has to run before the length and count checks below.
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
  struct Case {
    std::string in;
    std::string want;
  };
  // CR and LF are replaced one by one, so a CRLF leaves two blanks. The NUL case passes its length
  // of 12 because a plain C string would end at the NUL, and its literal is broken after \x1b so
  // that the "de" of "del" is not read as further hex digits.
  const Case cases[] = {
      {"a\r\nb\rc\nd", "a  b c d"},
      {"plain", "plain"},
      {"tab\tkept", "tab\tkept"},
      {std::string("nul\0esc\x1b"
                   "del\x7f",
                   12),
       "nul esc del "},
      {"nel\xC2\x85x\xC2\x9Fy", "nel x y"},                                      // C1 controls
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9.", "ls ps ."},                              // line and paragraph separators
      {"K\xC3\xB6ln \xC2\xA0\xE2\x80\xA6", "K\xC3\xB6ln \xC2\xA0\xE2\x80\xA6"},  // other text kept
      {"cut\xC2", "cut\xC2"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_header(c.in), c.want) << c.in;
}

// The value a reader gets back from a folded line: our own header reader,
// then the decoded text.
std::string unfolded(std::string_view name, const std::string& folded) {
  // The first CRLF ends the field and the second, an empty line, ends the header.
  return read_header(std::string(name) + ":" + folded + "\r\n\r\n").header.get(name);
}

std::vector<std::string> lines_of(std::string_view name, const std::string& folded) {
  // The name is put back in front because it counts towards the first line's length. Lines that
  // are followed by another keep their CR.
  return split(std::string(name) + ":" + folded, '\n');
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(AddressFormat, FoldsHeaderValuesAtBlanksBetweenWords) {
  const std::string ids = "<a1@example.org> <a2@example.org> <a3@example.org> <a4@example.org> <a5@example.org>";
  const std::string long_name = "\"A display name that is rather long, as some are\" <someone@example.org>";
  struct Case {
    const char* what;
    std::string name;
    std::string value;
    bool structured;
    // Left empty where the exact folding is not spelled out; the round trip and the line width are
    // still checked.
    std::string want;
    size_t width = 78;  // the longest line the text allows
  };
  // In the message id case "References:" takes 11 characters and each id with its blank 17, so
  // three reach 62 and a fourth would make 79, past 78. In the split Q word, "Subject:", a blank
  // and the 12-character frame leave 57 for encoded text: 55 are used up to the "M", and the next
  // "ü" needs 6 more.
  const Case cases[] = {
      {"short line unchanged", "To", "\"Bob\" <b@x.org>", true, " \"Bob\" <b@x.org>"},
      {"between message ids", "References", ids, true,
       " <a1@example.org> <a2@example.org> <a3@example.org>\r\n <a4@example.org> <a5@example.org>"},
      {"between addresses, a quoted name kept whole", "Cc", "<x@example.org>, " + long_name + ", <y@example.org>", true,
       " <x@example.org>, \"A display name that is rather long, as some are\"\r\n <someone@example.org>, "
       "<y@example.org>"},
      {"quotes mean nothing in a subject", "Subject",
       "Re: Re: Re: Re: Re: Re: Re: Re: \"A subject quoting a rather long sentence\" said", false,
       " Re: Re: Re: Re: Re: Re: Re: Re: \"A subject quoting a rather long\r\n sentence\" said"},
      {"a quoted name moves whole to the next line", "To",
       "<a@example.org>, \"Re: Re: Re: Re: Re: Re: A subject quoting a long sentence\" <b@example.org>", true,
       " <a@example.org>,\r\n \"Re: Re: Re: Re: Re: Re: A subject quoting a long sentence\" <b@example.org>"},
      {"double blanks and tabs never fold", "Subject", std::string(60, 'a') + "  b\tc  " + std::string(30, 'd'), false,
       " " + std::string(60, 'a') + "  b\tc  " + std::string(30, 'd'), 998},
      {"an encoded word is split to fit", "Subject",
       "=?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln_und_D=C3=BCsseldorf_und_M=C3=BCnchen?=", false,
       " =?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln_und_D=C3=BCsseldorf_und_M?=\r\n =?utf-8?q?=C3=BCnchen?="},
      {"a base64 word is split between characters", "Subject",
       "Re: =?utf-8?b?w5zDnMOcw5zDnMOcw5zDnMOcw5zDnMOcw5zDnMOcw5zDnMOcw5zDnMOcw5zDnMOc?=", false, ""},
      {"an encoded name moves whole", "Cc",
       "<a@x.org>, =?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln_und_D=C3=BCsseldorf_und_Bonn?= <u@x.org>", true,
       " <a@x.org>,\r\n =?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln_und_D=C3=BCsseldorf_und_Bonn?=\r\n <u@x.org>"},
      // Beyond 998 characters quoted strings fold inside too; plain text
      // without blanks to fold at goes as encoded words.
      {"a quoted name longer than any line", "To", format_address({repeat("word ", 300) + "end", "a@x.org"}), true, ""},
      {"a subject without blanks", "Subject", encode_header_value(std::string(1200, 'a')), false, ""},
      {"a name without blanks", "To", format_address({std::string(1200, 'a'), "a@x.org"}), true, ""},
      {"a long first message id starts on the next line", "References",
       "<thread-0.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@mail.example.org> <b@x.org>", true,
       "\r\n <thread-0.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@mail.example.org>\r\n <b@x.org>"},
  };
  for (const Case& c : cases) {
    const std::string folded = fold_header_value(c.name, c.value, c.structured);
    if (!c.want.empty()) {
      EXPECT_EQ(folded, c.want) << c.what;
    }
    // Both sides are decoded because folding may cut one encoded word into two, which changes the
    // raw value but not the text it stands for.
    EXPECT_EQ(decode_header(unfolded(c.name, folded)), decode_header(c.value)) << c.what;
    for (const std::string& line : lines_of(c.name, folded)) {
      EXPECT_LE(line.size(), c.width + 1) << c.what << ": " << line;  // with its CR
    }
  }
}

}  // namespace
}  // namespace corvane::mail
