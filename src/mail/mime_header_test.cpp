/*
 * Checks the mail header readers and the transfer decoder, mostly by tables that pair raw input
 * with the expected result and a loop that prints the input of a failing row. Many rows pin down
 * what malformed input gives: undecodable words stay as written, a broken address list is split
 * into pieces, a bad date becomes the zero instant and a bad media type gives nothing. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "mail/header.h"
#include "mail/media_type.h"
#include "mail/mime_parse.h"
#include "mail/transfer_decoding.h"

namespace corvane::mail {

// gtest looks for PrintTo in the namespace of the argument's type, so this stands outside the
// unnamed namespace below. Failures then show name and address in readable form.
void PrintTo(const Address& a, std::ostream* os) { *os << "{" << a.name << "|" << a.email << "}"; }

namespace {

// A word that does not decode stays exactly as written while its neighbours are still decoded, as
// in the row with "=?bad?=". Blanks vanish between two decoded words but stay next to plain text.
// An unknown charset is no failure: its "ok" comes through.
TEST(MimeHeader, DecodeHeaderTable) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"},
      {"=?utf-8?q?Gr=C3=BC=C3=9Fe?=", "Gr\u00fc\u00dfe"},
      {"=?ISO-8859-1?Q?caf=E9_au_lait?=", "caf\u00e9 au lait"},
      {"=?utf-8?b?w6TDtsO8?=", "\u00e4\u00f6\u00fc"},
      {"=?utf-8?B?w6TDtsO8?=", "\u00e4\u00f6\u00fc"},
      {"=?utf-8?b?w6TDtg?=", "\u00e4\u00f6"},                          // padding missing
      {"=?iso-8859-2?q?=A1?= =?iso-8859-15?q?=A4?=", "\u0104\u20ac"},  // blanks between words dropped
      {"Re: =?utf-8?q?a?=  b", "Re: a  b"},                            // blanks before plain text kept
      {"=?windows-1252?q?=80?=", "\u20ac"},
      {"=?utf-8*en?q?x?=", "x"},                               // language suffix
      {"=?utf-8?x?abc?=", "=?utf-8?x?abc?="},                  // unknown encoding
      {"=?utf-8?q?bad=ZZ?= tail", "=?utf-8?q?bad=ZZ?= tail"},  // malformed escape
      {"=?utf-8?b?!!!?=", "=?utf-8?b?!!!?="},
      {"=??q?x?=", "=??q?x?="},  // no charset
      {"=?utf-8?q?unterminated", "=?utf-8?q?unterminated"},
      {"a =?utf-8?q?b?= =?bad?= =?utf-8?q?c?=", "a b =?bad?= c"},
      {"=?unknown-charset?q?ok?=", "ok"},
      {"=?utf-8?q?=E4?=", "\u00e4"},  // not UTF-8 after all: windows-1252
  };
  for (const auto& c : cases) EXPECT_EQ(decode_header(c.in), c.want) << c.in;
}

TEST(MimeHeader, DecodeHeaderStaysLinearOnManyFalseStarts) {
  std::string nasty;
  // Builds 1,200,000 bytes in which every sixth one opens what looks like an encoded word.
  // Searching to the end of the text from each opening would take time quadratic in the length.
  for (int i = 0; i < 200000; ++i) nasty += "=?a?Q?";
  nasty += "\x01?=";
  // No time limit is asserted, so a quadratic decoder would show up as a very slow test, not as a
  // failed comparison.
  EXPECT_EQ(decode_header(nasty), nasty);
}

// Commas inside quotes do not split, and empty entries between commas are skipped. A trailing
// comment names a bare address, but a phrase before the angle brackets takes precedence over
// comments. Group members join the flat list, and an empty group adds nobody.
TEST(MimeHeader, ParseAddressListStrict) {
  struct Case {
    const char* in;
    std::vector<Address> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"ann@example.org", {{"", "ann@example.org"}}},
      {"Ann Example <ann@example.org>, bob@example.org", {{"Ann Example", "ann@example.org"}, {"", "bob@example.org"}}},
      {"\"Doe, John\" <john@example.org>", {{"Doe, John", "john@example.org"}}},
      {"=?utf-8?q?J=C3=B6rg?= =?utf-8?q?_M?= <j@example.org>", {{"J\u00f6rg M", "j@example.org"}}},
      {"\"=?utf-8?q?J=C3=B6rg?=\" <j@example.org>", {{"J\u00f6rg", "j@example.org"}}},
      {"j@example.org (=?utf-8?q?J=C3=B6rg?= Z)", {{"J\u00f6rg Z", "j@example.org"}}},
      {"undisclosed-recipients:;", {}},
      {"Team: a@x.org, B <b@x.org>;, c@x.org", {{"", "a@x.org"}, {"B", "b@x.org"}, {"", "c@x.org"}}},
      {"a@x.org,, ,b@x.org", {{"", "a@x.org"}, {"", "b@x.org"}}},
      {"<a@x.org>", {{"", "a@x.org"}}},
      {"(comment) A (x) <a@[127.0.0.1]>", {{"A", "a@[127.0.0.1]"}}},
      {"J\u00fcrgen <j\u00fc@b\u00fccher.example>", {{"J\u00fcrgen", "j\u00fc@b\u00fccher.example"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_address_list(c.in), c.want) << c.in;
}

TEST(MimeHeader, ParseAddressListNamesItsEmptyGroups) {
  struct Case {
    const char* in;
    std::vector<Address> want;
    // Names of the groups without members, decoded and unquoted like display names. "Team" has a
    // member and is therefore absent.
    std::vector<std::string> groups;
  } cases[] = {
      {"undisclosed-recipients:;", {}, {"undisclosed-recipients"}},
      {"\"Quit test from the window\":;, <b@x.org>", {{"", "b@x.org"}}, {"Quit test from the window"}},
      {"=?utf-8?q?J=C3=B6rg_M?=:;, Team: a@x.org;", {{"", "a@x.org"}}, {"J\u00f6rg M"}},
      // What only the split by hand can read names no group.
      {"x:;, bad@@x", {{"", "bad@@x"}}, {}},
  };
  for (const auto& c : cases) {
    // A fresh vector per row keeps names found in an earlier row out of the comparison.
    std::vector<std::string> groups;
    EXPECT_EQ(parse_address_list(c.in, &groups), c.want) << c.in;
    EXPECT_EQ(groups, c.groups) << c.in;
  }
}

TEST(MimeHeader, ParseAddressListFallsBackToPieces) {
  struct Case {
    const char* in;
    std::vector<Address> want;
  } cases[] = {
      // The strict reading fails on "@@"; the quoted name is split too and its
      // first half, without an at sign, dropped.
      {"\"Doe, John\" <john@example.org>, bad@@x, <ok@x.org>, nobody",
       {{"", "John\" <john@example.org"}, {"", "bad@@x"}, {"", "ok@x.org"}}},
      {"Ann <ann@x.org>, broken <b@x.org", {{"Ann", "ann@x.org"}, {"", "broken <b@x.org"}}},
      {"no at sign, also none", {}},
      {"a@x.org; b@y.org", {{"", "a@x.org; b@y.org"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_address_list(c.in), c.want) << c.in;
}

TEST(MimeHeader, MessageIdsAndImportance) {
  EXPECT_EQ(parse_message_ids("<a@x> <b@y>\r\n\t<c@z>"), (std::vector<std::string>{"a@x", "b@y", "c@z"}));
  // The blank rules out "<a b@x>", and of the doubled brackets just the inner pair can match.
  EXPECT_EQ(parse_message_ids("foo <a b@x> <<c@x>>"), (std::vector<std::string>{"c@x"}));
  EXPECT_TRUE(parse_message_ids("no ids here").empty());

  // " HIGH " outranks priority 5, whereas "normal" has no say and lets the 5 make it low. Both
  // values may carry blanks around them.
  struct Case {
    const char* importance;
    const char* priority;
    const char* want;
  } cases[] = {
      {"", "2 (High)", "high"}, {"normal", "5", "low"}, {"", "3", ""},    {" HIGH ", "5", "high"},
      {"Low", "", "low"},       {"", " 1", "high"},     {"", "4", "low"}, {"urgent", "x", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_importance(c.importance, c.priority), c.want) << c.importance << c.priority;
}

// The row "Wed, 07 may 2024" names the wrong weekday, since that day was a Tuesday, and must still
// read. Rows without a zone give the zero instant; in the last one the unclosed comment swallows
// the rest and leaves no zone either.
TEST(MimeHeader, ParseDateLenient) {
  struct Case {
    const char* in;
    const char* want;  // RFC 3339, zero instant for a date that does not read
  } cases[] = {
      {"Tue, 07 May 2024 10:11:12 +0200", "2024-05-07T10:11:12+02:00"},
      {"  7 May 2024 10:11 -0000 ", "2024-05-07T10:11:00Z"},
      {"Tue,7 May 2024 10:11:12 +0000 (UTC)", "2024-05-07T10:11:12Z"},
      {"Mon, 1 Jan 24 00:00:00 GMT", "2024-01-01T00:00:00Z"},
      {"Mon, 1 Jan 99 00:00:00 EST", "1999-01-01T00:00:00-05:00"},
      {"Thu, 29 Feb 2024 23:59:59 -0930", "2024-02-29T23:59:59-09:30"},
      {"Wed, 07 may 2024 10:11:12 PDT", "2024-05-07T10:11:12-07:00"},
      {"Fri, 30 Feb 2024 10:00:00 +0000", "0001-01-01T00:00:00Z"},
      {"Tue, 07 May 2024 25:00:00 +0000", "0001-01-01T00:00:00Z"},
      {"Tue, 07 May 2024 10:11:12", "0001-01-01T00:00:00Z"},
      {"2024-05-07T10:11:12Z", "0001-01-01T00:00:00Z"},
      {"", "0001-01-01T00:00:00Z"},
      {"Tue, 07 Foo 2024 10:11:12 +0000", "0001-01-01T00:00:00Z"},
      {"Tue, 07 May 2024 10:11:12 (unclosed", "0001-01-01T00:00:00Z"},
  };
  // Comparing the text also checks that the offset is kept: 08:11:12Z is the same moment as
  // 10:11:12+02:00 but would fail here.
  for (const auto& c : cases) EXPECT_EQ(parse_date_lenient(c.in).rfc3339(), c.want) << c.in;
}

TEST(MimeHeader, ReadHeaderUnfoldsAndCanonicalises) {
  // Covers three leniencies at once: a line break and the blanks after it fold into one blank, a
  // blank may precede the colon, and a field may repeat.
  auto block = read_header("subject: a\r\n  folded\r\n\tmore\r\nX-MIXED-case : v\r\nsubject: second\r\n\r\nbody");
  // Fatal on a mismatch, because the lines below index into the list.
  ASSERT_EQ(block.header.fields().size(), 3u);
  EXPECT_EQ(block.header.fields()[0].name, "Subject");
  EXPECT_EQ(block.header.fields()[0].value, "a folded more");
  EXPECT_EQ(block.header.fields()[1].name, "X-Mixed-Case");
  // Lookup ignores case and returns the first of the two subjects.
  EXPECT_EQ(block.header.get("SUBJECT"), "a folded more");
  EXPECT_TRUE(block.terminated);
  // The expected offset is the length of the same text without "body", so it must be edited
  // together with the input above.
  EXPECT_EQ(block.body_offset,
            std::string_view("subject: a\r\n  folded\r\n\tmore\r\nX-MIXED-case : v\r\nsubject: second\r\n\r\n").size());

  // Bare line feeds are accepted, and a header that ends without its blank line still gives its
  // fields; the terminated flag tells the difference.
  auto open = read_header("From: a@b\nTo: c@d");
  EXPECT_FALSE(open.terminated);
  EXPECT_EQ(open.header.get("to"), "c@d");

  // In order: no input, a continuation with no field before it, a line without a colon, a blank
  // inside a name and an empty name.
  for (const char* bad : {"", " leading continuation: x\r\n\r\n", "no colon here\r\n\r\n", "Bad Name: x\r\n\r\n",
                          ": empty name\r\n\r\n"}) {
    EXPECT_THROW(read_header(bad), Error) << bad;
  }
  EXPECT_EQ(canonical_header_key("content-TRANSFER-encoding"), "Content-Transfer-Encoding");
  EXPECT_EQ(canonical_header_key("message-id"), "Message-Id");
}

// C++ escaping doubles the backslashes: the name written "a\\\"b" reaches the parser as a\"b and
// comes out as a"b. The row with name*0* and name*1 joins an encoded piece and a quoted one before
// the charset is applied.
TEST(MimeHeader, MediaTypeParameters) {
  struct Case {
    const char* in;
    bool ok;
    const char* type;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"Text/HTML; Charset=\"UTF-8\"", true, "text/html", {{"charset", "UTF-8"}}},
      {"text/plain; charset=utf-8;", true, "text/plain", {{"charset", "utf-8"}}},
      {"multipart/mixed; boundary=\"a b\"; x=1", true, "multipart/mixed", {{"boundary", "a b"}, {"x", "1"}}},
      {"application/pdf; name=\"C:\\dir\\a.pdf\"", true, "application/pdf", {{"name", "C:\\dir\\a.pdf"}}},
      {"application/pdf; name=\"a\\\"b\"", true, "application/pdf", {{"name", "a\"b"}}},
      {"application/x; name*=utf-8''%E2%82%AC%20rate.txt", true, "application/x", {{"name", "\u20ac rate.txt"}}},
      {"application/x; name*0*=iso-8859-1'de'caf%E9; name*1=\".txt\"",
       true,
       "application/x",
       {{"name", "caf\u00e9.txt"}}},
      {"application/x; name=plain; name*=''ext", true, "application/x", {{"name", "ext"}}},
      {"application/x; a=1; a=1", true, "application/x", {{"a", "1"}}},
      {"text", false, "", {}},
      {"", false, "", {}},
      {"text/", false, "", {}},
      {"text/plain garbage", false, "", {}},
      {"text/plain; charset", false, "", {}},
      {"text/plain; name=\"unclosed", false, "", {}},
      {"text/plain; a=1; a=2", false, "", {}},
  };
  for (const auto& c : cases) {
    auto mt = parse_media_type(c.in, true);
    ASSERT_EQ(mt.has_value(), c.ok) << c.in;
    // Rejected rows have no result to read, so their type and params in the table are not
    // compared.
    if (!mt) continue;
    EXPECT_EQ(mt->type, c.type) << c.in;
    EXPECT_EQ(mt->params, c.params) << c.in;
  }
  // With require_subtype false a lone word is a full type; the table's "text" row shows the same
  // form refused when it is true.
  auto disposition = parse_media_type("ATTACHMENT; filename=a.txt", false);
  ASSERT_TRUE(disposition);
  EXPECT_EQ(disposition->type, "attachment");
  EXPECT_EQ(disposition->params.at("filename"), "a.txt");
}

TEST(MimeHeader, TransferDecoding) {
  struct Case {
    const char* encoding;
    std::string in;
    std::string want;
    // Whether an error is reported besides the data. The data is compared in either case:
    // "QUI=QUJD" keeps the "AB" before the padding and reports an error for what follows it.
    bool error;
  } cases[] = {
      {"base64", "SGVs\r\nbG8g\n d29y*bGQ=\r\n", "Hello world", false},  // breaks and stray bytes dropped
      {" BASE64 ", "QUJD", "ABC", false},
      {"base64", "QUI", "AB", false},  // final padding missing
      {"base64", "QUI=QUJD", "AB", true},
      {"base64", "====", "", true},
      {"base64", "", "", false},
      {"quoted-printable", "caf=C3=A9 =\r\nsoft\r\nline  \r\nend", "caf\u00e9 soft\r\nline\r\nend", false},
      {"Quoted-Printable", "a=3db=3D=\nc", "a=b=c", false},
      {"quoted-printable", "50% =ZZ off =", "50% =ZZ off ", false},  // lenient
      {"quoted-printable", "raw \xC3\xA4 kept\n", "raw \xC3\xA4 kept\n", false},
      {"7bit", "as is=3D", "as is=3D", false},
      {"x-unknown", "as is", "as is", false},
  };
  // Encoding names match in any case and with blanks around them, and an unknown one passes the
  // data through like 7bit. In quoted-printable a soft break joins lines, blanks before a line
  // break go, and a malformed escape such as "=ZZ" stays without an error.
  for (const auto& c : cases) {
    auto r = decode_transfer(c.encoding, c.in);
    EXPECT_EQ(r.data, c.want) << c.encoding << " " << c.in;
    // Checks that an error is present or absent, leaving its wording free to change.
    EXPECT_EQ(!r.error.empty(), c.error) << c.encoding << " " << c.in;
  }
}

}  // namespace
}  // namespace corvane::mail
