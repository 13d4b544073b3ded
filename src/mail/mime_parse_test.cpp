/*
 * Raw messages, most written by hand and some built by small helpers, go through the parser, and
 * the outcome is compared with exact records, part paths, bodies or error texts. The helpers build
 * the input: one wraps part texts in a multipart/mixed message, another nests multiparts to a
 * chosen depth. Expectations are then checked by parsing the whole message, by walking its leaves,
 * or by reading one leaf by path or span. The tests share no state. Many are tables of cases in a
 * loop, with the case name or input attached to the failure output.
 */
#include "mail/mime_parse.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/error.h"
#include "support/crlf.h"

namespace corvane::mail {

// GoogleTest finds a PrintTo overload by argument-dependent lookup when it prints a value in a
// failure. The declaration stands before the unnamed namespace because inside it the same line
// would declare a different function with internal linkage.
void PrintTo(const Address& a, std::ostream* os);

namespace {

using ::corvane::testing::crlf;

// Splits the message at the body offset that read_header reports and walks the rest, so the result
// lists leaves in walk order. A multipart entity uses up a path number but does not appear itself.
std::vector<std::string> paths(std::string_view raw) {
  auto block = read_header(raw);
  std::vector<std::string> out;
  for (const auto& p : walk_parts(block.header, raw.substr(block.body_offset))) out.push_back(p.path);
  return out;
}

// Gives the text of the Error that parse() throws. A parse that succeeds gives the empty string,
// so a failure that was expected but did not happen shows up as a mismatch. Exceptions of other
// types pass through and fail the test.
std::string error_of(std::string_view raw) {
  try {
    parse(raw);
  } catch (const Error& e) {
    return e.text();
  }
  return "";
}

// A multipart/mixed message around the given part texts (each with its header).
std::string mixed(const std::vector<std::string>& parts) {
  // The preamble line before the first delimiter and the epilogue after the closing one belong to
  // no part, so neither may turn up in a body.
  std::string m = "From: a@x.org\nContent-Type: multipart/mixed; boundary=\"XX\"\n\npreamble\n";
  // The line break added after each part belongs to the delimiter that follows. A part text ending
  // in "hi" therefore has the two-byte body "hi", which the exact sizes in the tests below depend
  // on.
  for (const auto& p : parts) m += "--XX\n" + p + "\n";
  m += "--XX--\nepilogue\n";
  return crlf(m);
}

TEST(MimeParse, HeaderFieldsFillTheRecord) {
  auto raw = crlf(
      "From: =?utf-8?q?J=C3=B6rg?= <j@x.org>\n"
      "To: a@x.org, \"B, C\" <b@x.org>\n"
      "Cc: c@x.org\n"
      "Bcc: d@x.org\n"
      "Reply-To: r@x.org\n"
      "Subject: =?utf-8?b?w6TDtsO8?= and more\n"
      "Message-ID: <m1@x.org> <ignored@x.org>\n"
      "In-Reply-To: <p@x.org>\n"
      "References: <r1@x.org>\n <p@x.org>\n"
      "Date: Tue, 07 May 2024 10:11:12 +0200\n"
      "Importance: normal\n"
      "X-Priority: 1 (Highest)\n"
      "Disposition-Notification-To: Jörg <receipt@x.org>, other@x.org\n"
      "x-custom: first\n"
      "X-CUSTOM: second\n"
      "\n"
      "Body text\n");
  auto m = parse(raw);
  EXPECT_EQ(m.from, (std::vector<Address>{{"J\u00f6rg", "j@x.org"}}));
  EXPECT_EQ(m.to, (std::vector<Address>{{"", "a@x.org"}, {"B, C", "b@x.org"}}));
  EXPECT_EQ(m.cc, (std::vector<Address>{{"", "c@x.org"}}));
  EXPECT_EQ(m.bcc, (std::vector<Address>{{"", "d@x.org"}}));
  EXPECT_EQ(m.reply_to, (std::vector<Address>{{"", "r@x.org"}}));
  EXPECT_EQ(m.subject, "\u00e4\u00f6\u00fc and more");
  // The field holds two ids and the record takes the first, while the header map below keeps the
  // whole value.
  EXPECT_EQ(m.message_id, "m1@x.org");
  EXPECT_EQ(m.in_reply_to, std::vector<std::string>{"p@x.org"});
  EXPECT_EQ(m.references, (std::vector<std::string>{"r1@x.org", "p@x.org"}));
  EXPECT_EQ(m.date.rfc3339(), "2024-05-07T10:11:12+02:00");
  EXPECT_EQ(m.size, static_cast<std::int64_t>(raw.size()));
  // "Importance: normal" does not settle the matter: the X-Priority value starting with 1 still
  // makes the message "high".
  EXPECT_EQ(m.importance, "high");
  // Of the two addresses in the field the first is taken, and the unencoded non-ASCII name in
  // front of it does not get in the way.
  EXPECT_EQ(m.read_receipt_to, "receipt@x.org");
  EXPECT_EQ(m.headers.at("Subject"), "\u00e4\u00f6\u00fc and more");
  // Header names are stored in one spelling, with a capital at the start of each word and lower
  // case after it, so "Message-ID" is found as "Message-Id".
  EXPECT_EQ(m.headers.at("Message-Id"), "<m1@x.org> <ignored@x.org>");
  // x-custom and X-CUSTOM fall on the same key, and the first value stays. The count of zero below
  // shows that the spelling used in the message is no key of its own.
  EXPECT_EQ(m.headers.at("X-Custom"), "first");
  EXPECT_EQ(m.headers.count("x-custom"), 0u);
  // No delimiter follows a body that is not multipart, so its last line break stays part of the
  // text. The preview drops it.
  EXPECT_EQ(m.text, "Body text\r\n");
  EXPECT_EQ(m.preview, "Body text");
  EXPECT_TRUE(m.id.empty());
  EXPECT_TRUE(m.folder_ids.empty());
  EXPECT_EQ(m.flags, Flags{});
}

TEST(MimeParse, MissingContentTypeIsUsAsciiText) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"gr\xC3\xBC\xC3\x9F", "gr\u00fc\u00df"},      // valid UTF-8 as it is
      {"gr\xFC\xDF \x80", "gr\u00fc\u00df \u20ac"},  // else windows-1252
  };
  // The second row separates windows-1252 from ISO-8859-1: byte 0x80 is the euro sign in the
  // former and a control character in the latter. The bytes FC DF are not valid UTF-8, which is
  // what brings the fallback into play.
  for (const auto& c : cases) {
    auto m = parse("Subject: x\r\n\r\n" + c.body);
    EXPECT_EQ(m.text, c.want);
    EXPECT_TRUE(m.attachments.empty());
    auto p = extract_part("Subject: x\r\n\r\n" + c.body, "1");
    EXPECT_EQ(p.content_type, "text/plain");
    // A part without a Content-Type reports the default charset as if it had been written, even
    // when its bytes are not ASCII. The body next to it stays undecoded, so callers have to do the
    // charset step themselves.
    EXPECT_EQ(p.params, (std::map<std::string, std::string>{{"charset", "us-ascii"}}));
    EXPECT_EQ(p.body, c.body);
  }
  // An unreadable Content-Type is read the same way.
  auto m = parse(crlf("Content-Type: text/html; charset\nContent-Transfer-Encoding: base64\n\nPGI+\n"));
  // The parameter "charset" has no value, which makes the whole field unreadable, text/html
  // included. The content is therefore text, although "PGI+" decodes to "<b>". The transfer
  // encoding is a field of its own and still applies.
  EXPECT_EQ(m.text, "<b>");
  EXPECT_TRUE(m.html.empty());
}

TEST(MimeParse, AlternativeGivesTextAndHtml) {
  // The HTML literal is split after \x9F because the next letter is "e", a hex digit, which the
  // escape would otherwise swallow.
  auto raw = crlf(
      "Content-Type: multipart/alternative; boundary=b1\n\n"
      "--b1\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
      "Gr=FC=DFe\n"
      "--b1\nContent-Type: text/html; charset=utf-8\n\n<p>Gr\xC3\xBC\xC3\x9F"
      "e</p>\n"
      "--b1--\n");
  auto m = parse(raw);
  // Two steps in order: quoted-printable turns =FC=DF into the bytes FC DF, then iso-8859-1 turns
  // these into "üß" in UTF-8. The reverse order would find only ASCII to convert and leave raw
  // Latin-1 bytes in the record.
  EXPECT_EQ(m.text, "Gr\u00fc\u00dfe");
  EXPECT_EQ(m.html, "<p>Gr\u00fc\u00dfe</p>");
  EXPECT_TRUE(m.attachments.empty());
  EXPECT_FALSE(m.has_attachment);
  EXPECT_EQ(m.preview, "Gr\u00fc\u00dfe");
}

TEST(MimeParse, NestedPartsArePathNumbered) {
  auto raw = mixed({
      "Content-Type: multipart/alternative; boundary=\"in\"\n\n--in\nContent-Type: text/plain\n\nplain\n"
      "--in\nContent-Type: text/html\n\n<i>html</i>\n--in--",
      "Content-Type: application/pdf; name=\"report.pdf\"\nContent-Transfer-Encoding: base64\n\nJVBERi0=",
  });
  EXPECT_EQ(paths(raw), (std::vector<std::string>{"1.1", "1.2", "2"}));
  auto m = parse(raw);
  EXPECT_EQ(m.text, "plain");
  EXPECT_EQ(m.html, "<i>html</i>");
  ASSERT_EQ(m.attachments.size(), 1u);
  // The size counts decoded bytes: the eight base64 characters "JVBERi0=" with one padding sign
  // give 2 * 3 - 1 = 5, the length of "%PDF-". The id is the part's path, so it can be handed to
  // extract_part.
  EXPECT_EQ(m.attachments[0], (Attachment{"2", "report.pdf", "application/pdf", 5, "", false}));
  EXPECT_TRUE(m.has_attachment);

  auto pdf = extract_part(raw, "2");
  EXPECT_EQ(pdf.body, "%PDF-");
  EXPECT_EQ(pdf.filename, "report.pdf");
  EXPECT_EQ(pdf.params.at("name"), "report.pdf");
  EXPECT_EQ(extract_part(raw, "1.2").body, "<i>html</i>");
  try {
    extract_part(raw, "1");
    FAIL() << "a multipart entity is no leaf";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "part \"1\" not found");
  }
}

TEST(MimeParse, InlineImagesAndAttachments) {
  struct Case {
    const char* name;
    const char* part_header;
    bool is_inline;
    const char* want_name;
  } cases[] = {
      {"cid only", "Content-Type: image/png\nContent-ID: <logo@x>", true, "part-2.png"},
      {"cid, inline", "Content-Type: image/png\nContent-ID: <logo@x>\nContent-Disposition: inline", true, "part-2.png"},
      {"cid, named", "Content-Type: image/png; name=logo.png\nContent-ID: <logo@x>", false, "logo.png"},
      {"cid, attachment", "Content-Type: image/png\nContent-ID: <logo@x>\nContent-Disposition: Attachment", false,
       "part-2.png"},
      {"no cid", "Content-Type: image/png", false, "part-2.png"},
      {"cid, not an image", "Content-Type: application/octet-stream\nContent-ID: <x@x>", false, "part-2.bin"},
  };
  // An image counts as inline when it has a Content-ID, no file name and no attachment
  // disposition. A name parameter on the Content-Type alone is enough to make it an ordinary
  // attachment, and "Attachment" with a capital is recognised as well.
  for (const auto& c : cases) {
    auto m = parse(mixed({"Content-Type: text/plain\n\nhi", std::string(c.part_header) + "\n\nPNGDATA"}));
    ASSERT_EQ(m.attachments.size(), 1u) << c.name;
    const auto& a = m.attachments[0];
    EXPECT_EQ(a.inline_image, c.is_inline) << c.name;
    // An inline image is listed in attachments but does not set has_attachment, so the flag is not
    // the same as a list with entries.
    EXPECT_EQ(m.has_attachment, !c.is_inline) << c.name;
    EXPECT_EQ(a.name, c.want_name) << c.name;
    EXPECT_EQ(a.id, "2") << c.name;
    EXPECT_EQ(a.size, 7) << c.name;
    // The cid is compared just for the rows that carry logo@x; the octet-stream row has a
    // different id, which is not checked here.
    if (std::string_view(c.part_header).find("logo@x") != std::string_view::npos) {
      EXPECT_EQ(a.cid, "logo@x") << c.name;
    }
  }
}

TEST(MimeParse, BodiesAndTextAttachments) {
  auto m = parse(mixed({
      "Content-Type: text/plain\n\nfirst",
      "Content-Type: text/html\n\n<b>one</b>",
      "Content-Type: text/plain\nContent-Disposition: inline; filename=notes.txt\n\nnotes",
      "Content-Type: text/plain\n\nsecond",
      "Content-Type: text/html\n\n<b>two</b>",
      "Content-Type: text/plain\nContent-Disposition: attachment\n\nattached",
  }));
  // Unnamed text parts are joined by two bare line feeds, even in a CRLF message, and HTML parts
  // by "<hr>". The inline part with a file name is left out of the text: having a name makes it an
  // attachment.
  EXPECT_EQ(m.text, "first\n\nsecond");
  EXPECT_EQ(m.html, "<b>one</b><hr><b>two</b>");
  ASSERT_EQ(m.attachments.size(), 2u);
  // Ids count every sibling, bodies included, so the two attachments are "3" and "6" rather than
  // "1" and "2".
  EXPECT_EQ(m.attachments[0], (Attachment{"3", "notes.txt", "text/plain", 5, "", false}));
  EXPECT_EQ(m.attachments[1], (Attachment{"6", "part-6.txt", "text/plain", 8, "", false}));
  EXPECT_TRUE(m.has_attachment);
}

TEST(MimeParse, FileNamesAreCleaned) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {"Content-Disposition: attachment; filename=\"C:\\Users\\ann\\report.pdf\"", "report.pdf"},
      {"Content-Disposition: attachment; filename=\"a:b?c*d|e<f>.txt\"", "a_b_c_d_e_f_.txt"},
      {"Content-Disposition: attachment; filename=\"..\"", "part-2.pdf"},
      {"Content-Disposition: attachment; filename=\"../../etc/passwd\"", "passwd"},
      {"Content-Disposition: attachment; filename=\"=?utf-8?q?K=C3=A4se.pdf?=\"", "K\u00e4se.pdf"},
      {"Content-Disposition: attachment; filename*=utf-8''%E2%82%AC.pdf", "\u20ac.pdf"},
      {"Content-Disposition: attachment\nContent-Type: application/pdf; name=\"from type.pdf\"", "from type.pdf"},
  };
  // The first row pins down that backslashes in a quoted file name count as path separators. Read
  // as quoting characters they would vanish, and "C:Usersannreport.pdf" would remain in place of
  // "report.pdf".
  for (const auto& c : cases) {
    std::string header = c.header;
    // Rows that bring no Content-Type get application/pdf. This is where the ".pdf" in
    // "part-2.pdf" comes from, once ".." has been cleaned to an empty name and the made-up one
    // steps in.
    if (header.find("Content-Type") == std::string::npos) header = "Content-Type: application/pdf\n" + header;
    auto m = parse(mixed({"Content-Type: text/plain\n\nhi", header + "\n\ndata"}));
    ASSERT_EQ(m.attachments.size(), 1u) << c.header;
    EXPECT_EQ(m.attachments[0].name, c.want) << c.header;
  }

  struct Name {
    const char* in;
    const char* want;
  } names[] = {
      {"C:\\dir\\file.txt", "file.txt"},
      {"a/b/c.txt", "c.txt"},
      {"x\x01y\x7fz\tq", "x_y_z_q"},
      {"  spaced.txt  ", "spaced.txt"},
      {".", ""},
      {"..", ""},
      {"dir/..", ""},
      {"\u00e4 \"q\".txt", "\u00e4 _q_.txt"},
  };
  // The path is cut before the dot names are tested: "dir/.." first becomes ".." and then empty.
  // Blanks inside a name and non-ASCII letters stay, while outer blanks are trimmed.
  for (const auto& n : names) EXPECT_EQ(sanitize_filename(n.in), n.want) << n.in;
}

TEST(MimeParse, DefaultNames) {
  struct Case {
    const char* type;
    const char* path;
    const char* want;
  } cases[] = {
      {"application/pdf", "2.1", "part-2-1.pdf"},
      {"message/rfc822", "3", "part-3.eml"},
      {"image/jpeg", "1", "part-1.jpeg"},
      {"text/html", "1.2.3", "part-1-2-3.htm"},
      {"application/x-never-heard-of", "4", "part-4.bin"},
  };
  // Dots in the path become hyphens, so that the only dot in the name stands before the extension.
  // A type without a known extension gets ".bin".
  for (const auto& c : cases) EXPECT_EQ(default_name(c.type, c.path), c.want) << c.type;
}

// Builds levels + 1 multiparts, b0 to b<levels>, each inside the one before, with a text leaf in
// the innermost. The leaf thus lies levels + 1 below the top: nested(1) has b0 around b1 around
// "deep", at path "1.1".
std::string nested(int levels) {
  std::string m = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  std::string tail;
  for (int i = 1; i <= levels; ++i) {
    // From ten levels on, boundaries such as b1 and b10 share a prefix, and the content of b1
    // holds the line "--b10". The walk gets through only if it matches a delimiter whole.
    m += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) +
         "\r\n\r\n";
    // Each closing delimiter is put in front of the earlier ones, so the tail closes the inner
    // multiparts before the outer ones.
    tail = "\r\n--b" + std::to_string(i - 1) + "--\r\n" + tail;
  }
  m += "--b" + std::to_string(levels) + "\r\nContent-Type: text/plain\r\n\r\ndeep\r\n--b" + std::to_string(levels) +
       "--\r\n";
  return m + tail;
}

// nested(19) puts its leaf at depth 20, which equals kMaxPartDepth and is the last depth still
// kept.
TEST(MimeParse, NestingLimit) {
  // The leaf sits one level below the innermost multipart.
  auto ok = parse(nested(19));
  EXPECT_EQ(ok.text, "deep");
  EXPECT_FALSE(ok.incomplete);
  std::string deepest_path = "1";
  for (int i = 0; i < 19; ++i) deepest_path += ".1";
  // One "1" for each level below the top: the first plus nineteen times ".1" makes twenty numbers.
  EXPECT_EQ(paths(nested(19)), std::vector<std::string>{deepest_path});
}

TEST(MimeParse, StructureBelowTheLimitIsLeftOutAndTheRestShown) {
  // The nested message is itself a part of an outer multipart, which adds one level. With 20 the
  // leaf lies 22 below the top, and the larger counts show that depth far past the limit changes
  // nothing in the result.
  for (int levels : {20, 70, 3000}) {
    SCOPED_TRACE(levels);
    // A readable first part, then the over-deep structure as the second.
    std::string deep = nested(levels);
    std::string raw =
        "Subject: deep\r\nContent-Type: multipart/mixed; boundary=top\r\n\r\n--top\r\n"
        "Content-Type: text/plain\r\n\r\nvisible\r\n--top\r\n" +
        deep + "\r\n--top--\r\n";
    // Declared ahead of the macro because ASSERT_NO_THROW runs its statement in a block of its
    // own, where a variable declared inside would end.
    Message m;
    ASSERT_NO_THROW(m = parse(raw));
    EXPECT_TRUE(m.incomplete);
    EXPECT_EQ(m.subject, "deep");
    EXPECT_EQ(m.text, "visible");
    EXPECT_EQ(extract_part(raw, "1").body, "visible");
  }
}

TEST(MimeParse, BrokenLeafIsKeptEmptyAndTheRestParses) {
  struct Case {
    const char* name;
    std::string raw;
    std::string broken_path;
  } cases[] = {
      {"base64 without data",
       mixed({"Content-Type: text/plain\n\nok",
              "Content-Type: application/pdf\nContent-Disposition: attachment; filename=a.pdf\n"
              "Content-Transfer-Encoding: base64\n\n=AAA",
              "Content-Type: text/html\n\n<p>after</p>"}),
       "2"},
      {"truncated empty part",
       crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nok\n--b\n"
            "Content-Type: application/pdf\nContent-Disposition: attachment; filename=a.pdf\n\n"),
       "2"},
  };
  // In the first case the base64 text "=AAA" starts with padding, so nothing decodes. In the
  // second the message ends right after the part's blank line. Both keep their place, name and
  // path with an empty body, since their header was complete.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    ASSERT_NO_THROW(m = parse(c.raw));
    EXPECT_EQ(m.text, "ok");
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].id, c.broken_path);
    EXPECT_EQ(m.attachments[0].name, "a.pdf");
    EXPECT_EQ(m.attachments[0].size, 0);
    EXPECT_EQ(extract_part(c.raw, c.broken_path).body, "");
  }
  EXPECT_EQ(parse(cases[0].raw).html, "<p>after</p>");
}

TEST(MimeParse, BrokenStructures) {
  struct Case {
    const char* name;
    std::string raw;
    std::vector<std::string> want_paths;
    std::string want_text;
  } cases[] = {
      {"truncated last part keeps its bytes",
       crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\none\n--b\n"
            "Content-Type: text/plain\n\ntwo, cut"),
       {"1", "2"},
       "one\n\ntwo, cut"},
      {"no closing delimiter after a part",
       crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\none\n--b\n"),
       {"1"},
       "one"},
      {"part header cut short ends the list",
       crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b\nContent-Type: tex"),
       {"1"},
       "one"},
      {"boundary never appears", crlf("Content-Type: multipart/mixed; boundary=b\n\njust text\n"), {}, ""},
      {"empty boundary is a leaf", crlf("Content-Type: multipart/mixed; boundary=\"\"\n\nleaf\n"), {"1"}, ""},
      {"longer boundary is no delimiter",
       crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--bb\ny\n--b--\n"),
       {"1"},
       "x\r\n--bb\r\ny"},
      {"LF line ends and padded delimiters",
       "Content-Type: multipart/mixed; boundary=b\n\n--b  \n\nx\n--b\t\n\ny\n--b--",
       {"1", "2"},
       "x\n\ny"},
      {"empty part", crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\n\n--b\n\ny\n--b--\n"), {"1", "2"}, "y"},
  };
  // What decides whether a cut-off part survives is its header: "two, cut" follows a complete one
  // and is kept, while "Content-Type: tex" never reaches a blank line and is dropped. The empty
  // part has a path but adds no separator to the text, so the result is "y" and not a blank line
  // before it.
  for (const auto& c : cases) {
    EXPECT_EQ(paths(c.raw), c.want_paths) << c.name;
    EXPECT_EQ(parse(c.raw).text, c.want_text) << c.name;
  }
}

// A part read through the index of its message is the part the whole walk
// gives, for every leaf of every shape, broken ones included.
TEST(MimeParse, APartReadThroughTheIndexIsThePartOfTheWalk) {
  const std::string cases[] = {
      "Subject: x\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain",
      "Subject: x\r\n\r\n",
      "Subject: x\r\nContent-Type: multipart/mixed; boundary=b\r\n",
      mixed({"Content-Type: text/plain\n\nok",
             "Content-Type: application/pdf\nContent-Disposition: attachment; filename=\"r\xc3\xa9.pdf\"\n"
             "Content-Transfer-Encoding: base64\nContent-Id: <c1>\n\nJVBERi0xLjQ=",
             "\nno header at all",
             "Content-Type: text/html\nContent-Transfer-Encoding: quoted-printable\n\n<p>a=3Db</p>",
             "Content-Type: multipart/alternative; boundary=in\n\n--in\nContent-Type: text/plain\n\ninner\n"
             "--in\nContent-Type: text/html\n\n<i>inner</i>\n--in--"}),
      crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\none\n--b\n"
           "Content-Type: text/plain\n\ntwo, cut"),
      crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\n\n--b\n\ny\n--b--\n"),
      "Content-Type: multipart/mixed; boundary=b\n\n--b  \n\nx\n--b\t\n\ny\n--b--",
      "Subject: deep\r\nContent-Type: multipart/mixed; boundary=top\r\n\r\n--top\r\n"
      "Content-Type: text/plain\r\n\r\nvisible\r\n--top\r\n" +
          nested(30) + "\r\n--top--\r\n",
  };
  for (const auto& raw : cases) {
    SCOPED_TRACE(raw.substr(0, 80));
    auto block = read_header(raw);
    // The keep argument is left at its default, so no body is skipped for its size and the
    // comparison below sees full content.
    const auto walked = walk_parts(block.header, std::string_view(raw).substr(block.body_offset));
    const auto spans = index_parts(raw);
    // Has to be an ASSERT, since the loop uses the index of one list to read the other.
    ASSERT_EQ(spans.size(), walked.size());
    for (std::size_t i = 0; i < walked.size(); ++i) {
      const ParsedPart& want = walked[i];
      SCOPED_TRACE(want.path);
      EXPECT_EQ(spans[i].path, want.path);
      // Takes both ways to a leaf: straight from its span, and by looking up its path in the raw
      // message.
      for (const ParsedPart& got : {extract_span(raw, spans[i]), extract_part(raw, want.path)}) {
        EXPECT_EQ(got.path, want.path);
        EXPECT_EQ(got.content_type, want.content_type);
        EXPECT_EQ(got.params, want.params);
        EXPECT_EQ(got.disposition, want.disposition);
        EXPECT_EQ(got.filename, want.filename);
        EXPECT_EQ(got.content_id, want.content_id);
        EXPECT_EQ(got.body, want.body);
        EXPECT_EQ(got.size, want.size);
      }
    }
  }
}

// Paths of many digits and depths are found at their own leaf, whatever
// their order as text ("10" before "9" as text, after it in the walk).
TEST(MimeParse, EveryLeafOfManyPartsIsFoundByItsPath) {
  std::string inner = "Content-Type: multipart/mixed; boundary=in\n\n";
  for (int i = 0; i < 12; ++i) inner += "--in\nContent-Type: text/plain\n\ninner " + std::to_string(i) + "\n";
  inner += "--in--";
  std::vector<std::string> parts;
  for (int i = 0; i < 11; ++i) parts.push_back("Content-Type: text/plain\n\npart " + std::to_string(i));
  // Inserted as the second part, so its twelve leaves are 2.1 to 2.12. The eleven plain parts take
  // 1 and 3 to 12, which makes 23 leaves.
  parts.insert(parts.begin() + 1, inner);
  const std::string raw = mixed(parts);
  const auto spans = index_parts(raw);
  ASSERT_EQ(spans.size(), 23u);
  for (const auto& span : spans) {
    SCOPED_TRACE(span.path);
    // Compares addresses, not contents: find_span points into the vector it was given, so the
    // result is usable only as long as that vector lives unchanged.
    EXPECT_EQ(find_span(spans, span.path), &span);
  }
  EXPECT_EQ(find_span(spans, "2.10")->path, "2.10");
  EXPECT_EQ(find_span(spans, "12")->path, "12");
  // "2" is the multipart itself, "2.13" and "13" are one past the end, and "1.1" lies below a
  // leaf. "2.", ".2" and "10x" must not pass as the number they contain.
  for (const char* missing : {"", "0", "2", "2.13", "13", "1.1", "2.", ".2", "10x"}) {
    EXPECT_EQ(find_span(spans, missing), nullptr) << missing;
  }
}

TEST(MimeParse, Failures) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  } cases[] = {
      {"empty input", "", "parse message header: unexpected end of input"},
      {"no colon", "garbage line\r\n\r\nbody", "parse message header: malformed header line: \"garbage line\""},
  };
  // parse() and extract_part put different prefixes before the same kind of header error: "parse
  // message header: " here, "parse message: " below.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.raw), c.want) << c.name;

  try {
    extract_part("no header here", "1");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "parse message: malformed header line: \"no header here\"");
  }
  try {
    extract_part("Subject: x\r\n\r\nbody", "2");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "part \"2\" not found");
  }
  // Data before the broken spot is kept.
  auto m = parse(mixed({"Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\naGk=aGk="}));
  // Padding ends the data: the first "aGk=" gives "hi", and the second is not decoded to make
  // "hihi".
  EXPECT_EQ(m.text, "hi");
}

TEST(MimeParse, Base64WithBreaksAndStrayCharacters) {
  auto m =
      parse(crlf("Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n"
                 "R3L\nDvMOf\r\n!!ZS\t==\n"));
  // Without breaks, tab and "!!" the input is "R3LDvMOfZS==". The last group holds "e" plus four
  // spare bits, 0010, which are dropped although a strict encoder would leave them zero and write
  // "ZQ==".
  EXPECT_EQ(m.text, "Gr\u00fc\u00dfe");
}

TEST(MimeParse, ExtractBodyOfSinglePartMessage) {
  auto p = extract_part(crlf("Content-Type: text/plain; charset=\"ISO-8859-1\"; format=flowed\n"
                             "Content-Transfer-Encoding: quoted-printable\nContent-ID: < a@b >\n\ncaf=E9"),
                        "1");
  EXPECT_EQ(p.path, "1");
  EXPECT_EQ(p.content_type, "text/plain");
  // Parameter names come in lower case, but values keep their case and lose just the quotes.
  EXPECT_EQ(p.params, (std::map<std::string, std::string>{{"charset", "ISO-8859-1"}, {"format", "flowed"}}));
  EXPECT_EQ(p.body, "caf\xE9");
  EXPECT_EQ(p.content_id, "a@b");
  EXPECT_TRUE(p.disposition.empty());
}

// The message record carries at most kMaxBodyText of text and HTML: a larger
// body part is listed with the attachments, with its size, and the part
// route reads it whole.
TEST(MimeParse, BodyTextBeyondTheBoundIsListedAsAPart) {
  // One byte past the limit, so that together with the row of exactly kMaxBodyText bytes it fixes
  // the bound as inclusive.
  const std::size_t over = kMaxBodyText + 1;
  // Gives exactly n bytes: lines of ten bytes while they fit, then "x" for the rest. For 4194305
  // bytes that is 419430 lines and five "x".
  auto line_text = [](std::size_t n) {
    std::string t;
    while (t.size() + 10 <= n) t += "123456789\n";
    return t + std::string(n - t.size(), 'x');
  };
  const std::string big = line_text(over);
  const std::string alternative =
      "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
      "short\n--b\nContent-Type: text/html\nContent-Transfer-Encoding: base64\n\n" +
      base64_encode(line_text(over)) + "\n--b--\n";
  struct Case {
    const char* name;
    std::string raw;
    std::size_t text, html;  // sizes in the record
    std::string part;        // the part listed instead, empty for none
    std::string type;
  } cases[] = {
      {"plain text at the bound", "Subject: a\n\n" + line_text(kMaxBodyText), kMaxBodyText, 0, "", ""},
      {"plain text past the bound", "Subject: a\n\n" + big, 0, 0, "1", "text/plain"},
      {"HTML past the bound in base64 beside short text", alternative, 5, 0, "2", "text/html"},
  };
  for (const auto& c : cases) {
    Message m = parse(c.raw);
    EXPECT_EQ(m.text.size(), c.text) << c.name;
    EXPECT_EQ(m.html.size(), c.html) << c.name;
    if (c.part.empty()) {
      EXPECT_TRUE(m.attachments.empty()) << c.name;
      // The row at the bound lists no attachment, so the checks below would have no element to
      // look at.
      continue;
    }
    ASSERT_EQ(m.attachments.size(), 1u) << c.name;
    const Attachment& a = m.attachments[0];
    EXPECT_EQ(a.id, c.part) << c.name;
    EXPECT_EQ(a.type, c.type) << c.name;
    EXPECT_EQ(a.name, default_name(c.type, c.part)) << c.name;
    // The decoded size, also for the base64 row, whose encoded text is about a third longer.
    EXPECT_EQ(a.size, static_cast<std::int64_t>(over)) << c.name;
    // A body part moved to the attachments for its size sets the flag too, although its header
    // asks for no attachment.
    EXPECT_TRUE(m.has_attachment) << c.name;
    EXPECT_EQ(extract_part(c.raw, c.part).body.size(), over) << c.name;
  }
}

}  // namespace
}  // namespace corvane::mail
