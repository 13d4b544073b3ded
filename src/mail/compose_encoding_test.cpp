/*
 * Checks the encoders against tables of input and exact output, and in places against a rule or a
 * reader instead. Quoted-printable is tested by rows and by the length of its lines, base64 with
 * its input cut into pieces of several sizes, and long parameters by folding them, unfolding them
 * and parsing them back into the value.
 */
#include "mail/compose_encoding.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "mail/address_format.h"
#include "mail/header.h"
#include "mail/media_type.h"

namespace corvane::mail {
namespace {

// Two rows show what counts as one break: CR CR LF is a lone CR and a pair, so two breaks, and LF
// CR is two as well, as only CR LF makes a pair.
TEST(ComposeEncoding, NormalizesEveryLineBreakToCrLf) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb", "a\r\nb"}, {"a\rb", "a\r\nb"},   {"a\nb", "a\r\nb"}, {"a\r\r\nb", "a\r\n\r\nb"},
      {"\n\r", "\r\n\r\n"}, {"end\r", "end\r\n"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_newlines(in), want);
}

// Rows around the limit: 75 characters stay on one line, 76 become 75 with "=" and one more. After
// 74 characters the three of "=C3" no longer fit, while after 72 the "=3D" does and fills the
// line, so that the y moves on.
TEST(ComposeEncoding, QuotedPrintable) {
  const std::string a75(75, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"Hello, world!", "Hello, world!"},
      {"a=b", "a=3Db"},
      {"Grüße", "Gr=C3=BC=C3=9Fe"},
      {"line one\r\nline two", "line one\r\nline two"},
      // Blanks before a line break or at the end are encoded.
      {"trailing \r\nx", "trailing=20\r\nx"},
      {"tab\t", "tab=09"},
      {"x\r\xff\n", "x\r\n=FF\r\n"},  // a lone CR ends the line even before an encoded byte
      {"in between stays", "in between stays"},
      // Lines longer than 76 characters get soft breaks.
      {std::string(100, 'a'), a75 + "=\r\n" + std::string(25, 'a')},
      {std::string(76, 'a'), a75 + "=\r\na"},
      {std::string(75, 'a'), a75},
      {std::string(74, 'x') + "é", std::string(74, 'x') + "=\r\n=C3=A9"},
      {std::string(72, 'x') + "=y", std::string(72, 'x') + "=3D=\r\ny"},
      {std::string(75, ' ') + "\r\n", std::string(74, ' ') + "=\r\n=20\r\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encode_quoted_printable(in), want) << in;
}

TEST(ComposeEncoding, QuotedPrintableLinesNeverExceed76) {
  std::string text;
  // Mixes two-byte characters, escapes, blanks and tabs, so that soft breaks fall at changing
  // places in the text.
  for (int i = 0; i < 500; ++i) text += (i % 7 == 0) ? "ü " : (i % 5 == 0 ? "=\t" : "word ");
  std::string out = encode_quoted_printable(text);
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find("\r\n", start);
    // The last line has no break; end + 2 then passes the size and ends the loop.
    if (end == std::string::npos) end = out.size();
    EXPECT_LE(end - start, 76u);
    start = end + 2;
  }
}

TEST(ComposeEncoding, Base64InLinesOf76) {
  std::string bytes;
  // Bytes 0 to 114: 57 of them fill a line of 76 characters, 114 fill two, and the last one, "r",
  // gives the padded "cg==".
  for (int i = 0; i < 115; ++i) bytes.push_back(static_cast<char>(i));
  const std::string line1 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4";
  const std::string line2 = "OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3Bx";
  struct Case {
    size_t len;
    std::string want;
  };
  const Case cases[] = {
      {0, ""},
      {1, "AA=="},
      {2, "AAE="},
      {3, "AAEC"},
      {57, line1},
      {114, line1 + "\r\n" + line2},  // 152 characters: no break after the last line
      {115, line1 + "\r\n" + line2 + "\r\ncg=="},
  };
  for (const Case& c : cases) {
    // The same output whatever the pieces the bytes arrive in.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{4}, size_t{100}, size_t{4096}}) {
      std::string out;
      Base64LineWriter w(out);
      for (size_t i = 0; i < c.len; i += piece) w.write(std::string_view(bytes).substr(i, std::min(piece, c.len - i)));
      w.close();
      EXPECT_EQ(out, c.want) << c.len << " in pieces of " << piece;
    }
  }
}

// std::map hands parameters over in name order, so boundary comes before type although the row
// names type first. An empty file name still gets quotes, and a blank inside a type or parameter
// name, or an empty subtype, makes the whole result empty.
TEST(ComposeEncoding, MediaTypes) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    std::string type;
    Params params;
    std::string want;
  };
  const Case cases[] = {
      {"text/plain", {{"charset", "utf-8"}}, "text/plain; charset=utf-8"},
      {"Multipart/Related",
       {{"type", "multipart/alternative"}, {"boundary", "=_corvane_0123"}},
       R"(multipart/related; boundary="=_corvane_0123"; type="multipart/alternative")"},
      {"application/pdf", {{"Name", "my file.pdf"}}, R"(application/pdf; name="my file.pdf")"},
      {"attachment", {{"filename", "a\"b\\c"}}, R"(attachment; filename="a\"b\\c")"},
      {"attachment", {{"filename", ""}}, R"(attachment; filename="")"},
      {"inline", {{"filename", "Grüße.txt"}}, "inline; filename*=utf-8''Gr%C3%BC%C3%9Fe.txt"},
      {"attachment", {{"filename", "a b€ (1).txt"}}, "attachment; filename*=utf-8''a%20b%E2%82%AC%20%281%29.txt"},
      {"image/png", {}, "image/png"},
      {"bad type", {}, ""},
      {"text/", {}, ""},
      {"text/plain", {{"bad name", "x"}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(format_media_type(c.type, c.params), c.want) << c.type;
}

// A parameter too long for one header line goes in RFC 2231 pieces that
// fold within 78 characters and read back as the one value.
TEST(ComposeEncoding, LongParametersGoInPieces) {
  std::string cjk;
  for (int i = 0; i < 400; ++i) cjk += "\xE6\x96\x87";  // 文
  // The first two encode to nine characters per 文, over 3600 in all, and the x shifts where pieces
  // end. The other two are ASCII of just over 1000 characters and take the quoted form, one with
  // quotes to escape.
  const std::string values[] = {cjk + ".pdf", "x" + cjk, std::string(1000, 'a') + ".txt",
                                std::string(500, 'a') + " \"b\" " + std::string(500, 'c')};
  for (const std::string& value : values) {
    const std::string formatted = format_media_type("attachment", {{"filename", value}}, true);
    // An HTTP header keeps the value whole.
    EXPECT_EQ(format_media_type("attachment", {{"filename", value}}).find("filename*0"), std::string::npos);
    const std::string folded = fold_header_value("Content-Disposition", formatted);
    for (const std::string& line : split("Content-Disposition:" + folded, '\n')) {
      EXPECT_LE(line.size(), 79u) << line;  // with its CR
    }
    // read_header undoes the folding; the blank line ends the header it reads.
    const std::string unfolded =
        read_header("Content-Disposition:" + folded + "\r\n\r\n").header.get("Content-Disposition");
    const auto parsed = parse_media_type(unfolded, false);
    ASSERT_TRUE(parsed) << unfolded;
    EXPECT_EQ(parsed->params.at("filename"), value) << unfolded;
  }
  // Shorter ones stay whole.
  EXPECT_EQ(format_media_type("attachment", {{"filename", std::string(900, 'a')}}, true),
            "attachment; filename=" + std::string(900, 'a'));
}

TEST(ComposeEncoding, MessageDateAtItsOwnOffset) {
  // The second before 1970 needs the day borrowed, -03:30 and +05:45 have minutes in the offset,
  // and year 1 must be padded to four digits.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-01T10:00:00+02:00", "Wed, 01 May 2024 10:00:00 +0200"},
      {"2006-01-02T15:04:05-07:00", "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"1969-12-31T23:59:59Z", "Wed, 31 Dec 1969 23:59:59 +0000"},
      {"2024-02-29T08:05:09-03:30", "Thu, 29 Feb 2024 08:05:09 -0330"},
      {"2024-12-31T23:30:00+05:45", "Tue, 31 Dec 2024 23:30:00 +0545"},
      {"0001-01-01T00:00:00Z", "Mon, 01 Jan 0001 00:00:00 +0000"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(format_message_date(*Instant::parse_rfc3339(in)), want) << in;
}

}  // namespace
}  // namespace corvane::mail
