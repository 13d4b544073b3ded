/*
 * Tests composing from both ends: some tests look for written-out text in the raw message, others
 * feed it to the parser and compare the result with the draft. Fixed text needs a counter in place
 * of the random source, so that the Message-ID takes number 1 and the boundaries the numbers after
 * it. Attachment bytes mostly come from Contents, a table whose readers can fail and which records
 * what was opened and released. skeleton() and body_text() reduce messages and bodies to what a
 * comparison needs.
 */
#include "mail/compose.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/text.h"
#include "mail/mime_parse.h"
#include "mail/upload_store.h"
#include "support/temp_dir.h"
#include "support/crlf.h"

namespace corvane::mail {
namespace {

using ::corvane::testing::crlf;

// Counts up from 1, so ids and boundaries are predictable.
RandomHex counting_random() {
  // Held by shared_ptr because std::function copies its target: copies of the hook go on with one
  // count instead of each starting again at 1.
  auto counter = std::make_shared<int>(0);
  // The width is 2 * n digits, so a first request for 16 bytes gives 31 zeros and a 1.
  return [counter](std::size_t n) { return fmt::format("{:0{}x}", ++*counter, 2 * n); };
}

Instant may_first() { return *Instant::parse_rfc3339("2024-05-01T10:00:00+02:00"); }

// A stream over fixed bytes that can fail after them and tells whether it
// was released.
class ReleaseTrackingReader : public Reader {
 public:
  ReleaseTrackingReader(std::string data, bool fail, bool* released)
      : data_(std::move(data)), fail_(fail), released_(released) {}
  // Writes through a pointer, so the flag has to outlive the reader.
  ~ReleaseTrackingReader() override { *released_ = true; }
  std::size_t read(char* buf, std::size_t n) override {
    std::size_t got = std::min(n, data_.size() - pos_);
    // Fails only once the data has been handed out, so the error comes after encoding has begun
    // and not at the first read. With fail_ unset, a count of 0 is the end of the stream.
    if (got == 0 && fail_) throw Error("unexpected EOF");
    data_.copy(buf, got, pos_);
    pos_ += got;
    return got;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool fail_;
  bool* released_;
};

// Serves uploads by id from a table.
struct Contents {
  std::map<std::string, std::string> by_id;
  bool fail_reading = false;
  // Set by the first reader that is destroyed and not reset, so it tells that some reader was
  // released, not which one.
  bool released = false;
  int opened = 0;

  AttachmentOpener opener() {
    // Captures this, so the Contents object must stay in place for as long as the opener is used.
    return [this](const Upload& u) -> ReaderPtr {
      auto it = by_id.find(u.id);
      if (it == by_id.end()) throw errorf("upload {} not found", u.id);
      ++opened;
      return std::make_unique<ReleaseTrackingReader>(it->second, fail_reading, &released);
    };
  }
};

Upload upload(std::string id, std::string name, std::string type, std::string cid = "", bool inline_image = false) {
  Upload u;
  u.id = std::move(id);
  u.name = std::move(name);
  u.type = std::move(type);
  u.cid = std::move(cid);
  u.inline_image = inline_image;
  return u;
}

// Several tests rely on the details of this draft. The blank address of Nobody must drop out of
// To, the Bcc address must not reach the raw message, and logo.png is marked inline with the
// content id that the HTML refers to, which places it beside the HTML and not among the
// attachments.
Draft full_draft() {
  Draft d;
  d.from = {"Jörg Müller", "joerg@example.org"};
  d.to = {{"Bob", "bob@example.org"}, {"Nobody", "  "}};
  d.cc = {{"", "carol@example.org"}};
  d.bcc = {{"", "secret@example.org"}};
  d.reply_to = {{"Team", "team@example.org"}};
  d.subject = "Grüße aus Köln";
  d.text = "Hallo Bob,\nanbei der Bericht.";
  d.html = "<p>Hallo <b>Bob</b>,</p><img src=\"cid:logo@x\">";
  d.attachments = {upload("img1", "logo.png", "image/png", "logo@x", true),
                   upload("pdf1", "report.pdf", "application/pdf")};
  d.in_reply_to = {"orig@example.org"};
  d.references = {"root@example.org", "orig@example.org"};
  d.importance = "high";
  d.read_receipt = true;
  return d;
}

// No opener is needed, as there are no attachments. The text ends in its own line break and the
// part adds one more, hence the empty line at the end of the expected message.
TEST(Compose, PlainTextDraftGolden) {
  Draft d;
  d.from = {"Ann Example", "ann@example.org"};
  d.to = {{"Bob", "bob@example.org"}};
  d.subject = "Hello";
  d.text = "Hi Bob,\nsee you.\n";
  Composed c = compose(d, nullptr, may_first(), counting_random());
  EXPECT_EQ(c.message_id, "00000000000000000000000000000001@example.org");
  EXPECT_EQ(c.raw, crlf(R"(Date: Wed, 01 May 2024 10:00:00 +0200
From: "Ann Example" <ann@example.org>
To: "Bob" <bob@example.org>
Subject: Hello
Message-ID: <00000000000000000000000000000001@example.org>
MIME-Version: 1.0
User-Agent: Corvane
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: quoted-printable

Hi Bob,
see you.

)"));
}

// Numbers are drawn from the outside in: 1 for the Message-ID, 2 for mixed, 3 for related and 4
// for alternative. Drawing them in another order would break this comparison even though the
// message stayed valid.
TEST(Compose, FullDraftGolden) {
  Contents contents{{{"img1", "\x89PNG"}, {"pdf1", "%PDF-"}}};
  Composed c = compose(full_draft(), contents.opener(), may_first(), counting_random());
  EXPECT_EQ(c.raw, crlf(R"(Date: Wed, 01 May 2024 10:00:00 +0200
From: =?utf-8?q?J=C3=B6rg_M=C3=BCller?= <joerg@example.org>
To: "Bob" <bob@example.org>
Cc: <carol@example.org>
Reply-To: "Team" <team@example.org>
Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=
Message-ID: <00000000000000000000000000000001@example.org>
In-Reply-To: <orig@example.org>
References: <root@example.org> <orig@example.org>
Importance: high
X-Priority: 1
Disposition-Notification-To: =?utf-8?q?J=C3=B6rg_M=C3=BCller?=
 <joerg@example.org>
MIME-Version: 1.0
User-Agent: Corvane
Content-Type: multipart/mixed; boundary="=_corvane_000000000000000000000002"

--=_corvane_000000000000000000000002
Content-Type: multipart/related;
 boundary="=_corvane_000000000000000000000003"; type="multipart/alternative"

--=_corvane_000000000000000000000003
Content-Type: multipart/alternative;
 boundary="=_corvane_000000000000000000000004"

--=_corvane_000000000000000000000004
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: quoted-printable

Hallo Bob,
anbei der Bericht.

--=_corvane_000000000000000000000004
Content-Type: text/html; charset=utf-8
Content-Transfer-Encoding: quoted-printable

<p>Hallo <b>Bob</b>,</p><img src=3D"cid:logo@x">

--=_corvane_000000000000000000000004--

--=_corvane_000000000000000000000003
Content-Type: image/png; name=logo.png
Content-Disposition: inline; filename=logo.png
Content-ID: <logo@x>
Content-Transfer-Encoding: base64

iVBORw==

--=_corvane_000000000000000000000003--

--=_corvane_000000000000000000000002
Content-Type: application/pdf; name=report.pdf
Content-Disposition: attachment; filename=report.pdf
Content-Transfer-Encoding: base64

JVBERi0=

--=_corvane_000000000000000000000002--
)"));
  EXPECT_EQ(contents.opened, 2);
  // The Bcc recipient may show neither as a header nor as an address elsewhere.
  EXPECT_EQ(c.raw.find("Bcc"), std::string::npos);
  EXPECT_EQ(c.raw.find("secret@"), std::string::npos);
}

// A body as the parser gives it back: line ends as LF, the final break that
// ends the part dropped.
std::string body_text(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Compose, ParsesBackToTheDraft) {
  Contents contents{{{"img1", "\x89PNG"}, {"pdf1", "%PDF-"}}};
  const Draft d = full_draft();
  // Runs with the real random source, since the Message-ID is compared with the one in c and not
  // with fixed text.
  Composed c = compose(d, contents.opener(), may_first());
  // compose() writes no Bcc line, so with_bcc() adds it as for a stored copy; without it m.bcc
  // would be empty.
  Message m = parse(with_bcc(c.raw, d.bcc));
  EXPECT_EQ(m.subject, d.subject);
  EXPECT_EQ(m.from, std::vector<Address>{d.from});
  EXPECT_EQ(m.to, (std::vector<Address>{{"Bob", "bob@example.org"}}));
  EXPECT_EQ(m.cc, d.cc);
  EXPECT_EQ(m.bcc, d.bcc);
  EXPECT_EQ(m.reply_to, d.reply_to);
  EXPECT_EQ(m.message_id, c.message_id);
  EXPECT_EQ(m.in_reply_to, d.in_reply_to);
  EXPECT_EQ(m.references, d.references);
  EXPECT_EQ(m.importance, "high");
  EXPECT_EQ(m.read_receipt_to, d.from.email);
  EXPECT_EQ(m.date, may_first());
  EXPECT_EQ(m.date.offset_seconds(), 7200);
  EXPECT_EQ(body_text(m.text), d.text);
  EXPECT_EQ(body_text(m.html), d.html);
  EXPECT_TRUE(m.has_attachment);
  // Part numbers follow the nesting: related is part 1 of mixed, and within it the alternative is
  // 1.1 and the image 1.2; the report is part 2. Sizes count decoded bytes, 4 for the image where
  // its base64 has 8 characters.
  const std::vector<Attachment> want = {
      {"1.2", "logo.png", "image/png", 4, "logo@x", true},
      {"2", "report.pdf", "application/pdf", 5, "", false},
  };
  EXPECT_EQ(m.attachments, want);
  EXPECT_EQ(extract_part(c.raw, "1.2").body, "\x89PNG");
  EXPECT_EQ(extract_part(c.raw, "2").body, "%PDF-");
}

TEST(Compose, AwkwardTextsSurviveTheRoundTrip) {
  // Long enough to need several encoded words, each of which has to hold whole UTF-8 characters,
  // and ends in a blank that must survive.
  std::string long_subject;
  for (int i = 0; i < 12; ++i) long_subject += "Übergrößenträger €uro 😀 ";
  struct Case {
    std::string subject;
    Address from;
    std::string text;
    std::string file;
  };
  const Case cases[] = {
      {"Plain", {"Smith, John \"JJ\" \\o/", "john.smith@example.org"}, "one line", "a.txt"},
      {long_subject,
       {"Zoë Ünal (Büro), Köln", "zoe@example.org"},
       std::string(300, 'x') + "\n\n=end",
       "Grüße 2024.pdf"},
      {"a_b=c?d [x] (y)", {"", "\"odd local\"@example.org"}, "tab\tand  blanks  \nnext", "x"},
      {"Tab\there",
       {"Ünicode", "user@bücher.example"},
       "Ünïcödé text with = signs and trailing blank ",
       "report (final).pdf"},
  };
  for (const Case& c : cases) {
    Draft d;
    d.from = c.from;
    d.to = {{"Bob", "bob@example.org"}};
    d.subject = c.subject;
    d.text = c.text;
    d.attachments = {upload("a", c.file, "application/pdf")};
    // Bytes that are not valid UTF-8, over many base64 lines; the size checked below is 5000
    // again, counted after decoding.
    Contents contents{{{"a", std::string(5000, '\xff')}}};
    Message m = parse(compose(d, contents.opener(), may_first()).raw);
    EXPECT_EQ(m.subject, c.subject);
    ASSERT_EQ(m.from.size(), 1u) << c.from.name;
    // The parser gives the address without the quotes of its local part.
    if (c.from.email.front() != '"') {
      EXPECT_EQ(m.from[0].email, c.from.email);
    }
    EXPECT_EQ(m.from[0].name, c.from.name);
    // Both sides go through body_text() to be compared in the same form. Blanks at a line end, as
    // in the third row, must come back, which quoted-printable achieves by writing the last one as
    // "=20".
    EXPECT_EQ(body_text(m.text), body_text(c.text));
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].name, c.file);
    EXPECT_EQ(m.attachments[0].size, 5000);
  }
}

// A draft saved with recipients still being typed: the header lines are
// address lists, and what was typed reads back as typed.
TEST(Compose, RecipientsStillBeingTypedReadBackAsTyped) {
  Draft d;
  d.from = {"Alice", "alice@example.org"};
  d.to = {{"Bob", "bob@example.org"}, {"", "max"}};
  d.cc = {{"", "Quit test from the window"}};
  Composed c = compose(d, nullptr, may_first(), counting_random());
  // Text that is no address is written as the name of a group without members, which keeps the
  // line a valid address list.
  EXPECT_NE(c.raw.find("\r\nCc: \"Quit test from the window\":;\r\n"), std::string::npos) << c.raw;
  Message m = parse(with_bcc(c.raw, {{"", "half"}}));
  EXPECT_EQ(m.to, (std::vector<Address>{{"Bob", "bob@example.org"}}));
  EXPECT_TRUE(m.cc.empty());
  EXPECT_TRUE(m.bcc.empty());
  // The parser files such names under their header and not as recipients, so "max" is absent from
  // m.to.
  EXPECT_EQ(m.empty_groups, (std::map<std::string, std::vector<std::string>>{
                                {"to", {"max"}}, {"cc", {"Quit test from the window"}}, {"bcc", {"half"}}}));
}

// Control characters become one blank each: CR LF gives two, as in "Hi  Bcc", and U+0085 and
// U+2028 give one although they take two and three bytes. Text such as "Bcc:" may remain inside a
// value, so it is searched for with a line break in front. As for ids, one of 983 characters stays
// in References while those of 985 and 992 are left out, and In-Reply-To loses its only id and
// with it the whole line.
TEST(Compose, HeaderLinesFollowTheDraft) {
  struct Case {
    const char* name;
    void (*edit)(Draft&);
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"low importance", [](Draft& d) { d.importance = "low"; }, {"\r\nImportance: low\r\nX-Priority: 5\r\n"}, {}},
      {"capitalised importance", [](Draft& d) { d.importance = "High"; }, {}, {"Importance:", "X-Priority:"}},
      {"no read receipt", [](Draft&) {}, {}, {"Disposition-Notification-To:"}},
      {"blank recipients only",
       [](Draft& d) {
         d.to = {{"A", ""}, {"B", " "}};
         d.reply_to = {{"C", "\t"}};
       },
       {},
       {"\r\nTo:", "\r\nReply-To:"}},
      // Line breaks and other controls become blanks before anything is
      // encoded, so that no reader finds a line break in the value either.
      {"line breaks and controls are replaced",
       [](Draft& d) {
         d.subject = "Hi\r\nBcc: evil@x.org";
         d.in_reply_to = {"a@x\r\nX-Evil: 1"};
         d.to = {{"Eve\nX-Y", "eve@x.org"}};
         d.cc = {{"Zo\xC3\xAB\xC2\x85X-Z\x1B", "z@x.org"}};
         d.reply_to = {{"Line\xE2\x80\xA8X-S\x7F", "s@x.org"}};
         d.attachments = {upload("u", "a\r\nX-A: 1.txt", "text/plain\r\nX-T: 1", "c\nX-C")};
       },
       {"\r\nSubject: Hi  Bcc: evil@x.org\r\n", "\r\nIn-Reply-To: <a@x  X-Evil: 1>\r\n",
        "\r\nTo: \"Eve X-Y\" <eve@x.org>\r\n", "\r\nCc: =?utf-8?q?Zo=C3=AB_X-Z_?= <z@x.org>\r\n",
        "\r\nReply-To: \"Line X-S \" <s@x.org>\r\n", "\r\nContent-ID: <c X-C>\r\n"},
       {"\r\nBcc:", "\r\nX-Evil:", "\r\nX-Y", "\r\nX-Z", "\r\nX-S", "\r\nX-A", "\r\nX-T", "\r\nX-C", "=0A", "=0D",
        "=C2=85", "=E2=80=A8"}},
      {"ascii subject kept", [](Draft& d) { d.subject = "Re: a=b?_c"; }, {"\r\nSubject: Re: a=b?_c\r\n"}, {}},
      // A hostile message's id that no header line can hold would keep
      // every reply from a line-limited server.
      {"message ids too long for a line are left out",
       [](Draft& d) {
         d.in_reply_to = {std::string(983, 'x') + "@x"};
         d.references = {"a@x", std::string(990, 'y') + "@x", std::string(981, 'z') + "@x"};
       },
       {"\r\nReferences: <a@x>\r\n <" + std::string(981, 'z') + "@x>\r\n"},
       {"In-Reply-To:", "yyy"}},
  };
  for (const Case& c : cases) {
    Draft d;
    d.from = {"", "me@example.org"};
    d.to = {{"", "you@example.org"}};
    d.text = "x";
    // Edits a fresh minimal draft, so a row sees only its own change; the opener knows "u", the
    // one upload a row attaches.
    c.edit(d);
    Contents contents{{{"u", "x"}}};
    std::string raw = compose(d, contents.opener(), may_first(), counting_random()).raw;
    for (const auto& s : c.present) EXPECT_NE(raw.find(s), std::string::npos) << c.name << ": " << s << "\n" << raw;
    for (const auto& s : c.absent) EXPECT_EQ(raw.find(s), std::string::npos) << c.name << ": " << s << "\n" << raw;
  }
}

// Many recipients, a deep thread and a long subject give header lines that
// fold within 78 characters and read back whole.
TEST(Compose, LongHeaderLinesFoldAndReadBack) {
  Draft d;
  d.from = {"Ann Example", "ann@example.org"};
  // No name, a plain one, one to be encoded, one with a comma and one with quotes; i % 5 gives
  // each of them to nine of the 45 recipients.
  const char* names[] = {"", "Bob Builder", "Zoë Ünal", "Smith, John", "O'Brien \"Bo\" Neil"};
  for (int i = 0; i < 45; ++i) d.to.push_back({names[i % 5], fmt::format("person{:02}@example.org", i)});
  d.cc = {{"Grüße aus Köln und Düsseldorf, mit einem langen Namen voller Umlaute äöü", "c@example.org"}};
  // Each id has 60 or 61 characters with its brackets, so no two fit on a line of 78 and the
  // header must fold between them.
  for (int i = 0; i < 24; ++i) d.references.push_back(fmt::format("{:032x}.thread-{}@mail.example.org", i * 7919, i));
  d.in_reply_to = {d.references.back()};
  d.subject = "AW: WG: Grüße aus Köln – die Planung für das nächste Treffen im großen Saal, bitte lesen";
  d.text = "x";
  const std::string raw = compose(d, nullptr, may_first(), counting_random()).raw;
  const std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
  for (const std::string& line : split(head, '\n')) EXPECT_LE(line.size(), 79u) << line;  // with its CR
  EXPECT_NE(head.find("\r\nTo: "), std::string::npos);
  EXPECT_NE(head.find(",\r\n <"), std::string::npos) << head;  // folded between addresses

  const Message m = parse(raw);
  EXPECT_EQ(m.to, d.to);
  EXPECT_EQ(m.cc, d.cc);
  EXPECT_EQ(m.references, d.references);
  EXPECT_EQ(m.in_reply_to, d.in_reply_to);
  EXPECT_EQ(m.subject, d.subject);
}

// The MIME skeleton of a message: its Content-Type and Content-Disposition
// lines in order, boundaries dropped.
std::vector<std::string> skeleton(const std::string& raw) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find("\r\n", pos);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(pos, end - pos);
    // A folded line goes on after its line break and a blank.
    while (end + 2 < raw.size() && raw[end + 2] == ' ') {
      size_t next = raw.find("\r\n", end + 2);
      if (next == std::string::npos) next = raw.size();
      // The blank that starts the continuation is kept, so "multipart/related;" and " boundary="
      // join up to the "; boundary=" looked for below.
      line += raw.substr(end + 2, next - end - 2);
      end = next;
    }
    if (line.starts_with("Content-Type: ") || line.starts_with("Content-Disposition: ")) {
      // Cuts to the end of the line, so the type parameter that follows the boundary of
      // multipart/related goes with it.
      if (size_t b = line.find("; boundary="); b != std::string::npos) line.erase(b);
      out.push_back(line);
    }
    pos = end + 2;
  }
  return out;
}

// The order of want is the nesting, outermost first. HTML brings a plain text part and an
// alternative around both. In these rows related appears for an upload that is marked inline and
// has a content id while there is HTML; other uploads go into mixed. The last rows cover upload
// types and names: a multipart type becomes octet-stream, a path is cut to its last part, "?"
// turns into "_" and ".." into "attachment".
TEST(Compose, TreeShapes) {
  struct Case {
    const char* name;
    std::string text;
    std::string html;
    std::vector<Upload> uploads;
    std::vector<std::string> want;
  };
  const std::string plain = "Content-Type: text/plain; charset=utf-8";
  const std::string html = "Content-Type: text/html; charset=utf-8";
  const Case cases[] = {
      {"html only", "", "<p>x</p>", {}, {"Content-Type: multipart/alternative", plain, html}},
      {"empty draft", "", "", {}, {plain}},
      {"inline image without html goes to mixed",
       "text",
       "",
       {upload("i", "a.png", "image/png", "c1", true)},
       {"Content-Type: multipart/mixed", plain, "Content-Type: image/png; name=a.png",
        "Content-Disposition: inline; filename=a.png"}},
      {"inline image without content id goes to mixed",
       "",
       "<p>x</p>",
       {upload("i", "a.png", "image/png", "", true)},
       {"Content-Type: multipart/mixed", "Content-Type: multipart/alternative", plain, html,
        "Content-Type: image/png; name=a.png", "Content-Disposition: inline; filename=a.png"}},
      {"related without mixed",
       "",
       "<img src=cid:c1>",
       {upload("i", "a.png", "image/png", "c1", true)},
       {"Content-Type: multipart/related", "Content-Type: multipart/alternative", plain, html,
        "Content-Type: image/png; name=a.png", "Content-Disposition: inline; filename=a.png"}},
      {"content id without inline mark is an attachment",
       "t",
       "<p>x</p>",
       {upload("i", "a.png", "image/png", "c1", false)},
       {"Content-Type: multipart/mixed", "Content-Type: multipart/alternative", plain, html,
        "Content-Type: image/png; name=a.png", "Content-Disposition: attachment; filename=a.png"}},
      {"multipart upload type is sent as octet-stream",
       "t",
       "",
       {upload("i", "x.eml", "multipart/mixed; boundary=abc; charset=x", "")},
       {"Content-Type: multipart/mixed", plain, "Content-Type: application/octet-stream; name=x.eml",
        "Content-Disposition: attachment; filename=x.eml"}},
      {"type parameters kept, boundary dropped",
       "t",
       "",
       {upload("i", "n.txt", "Text/Plain; Charset=\"ISO-8859-1\"; boundary=zz", "")},
       {"Content-Type: multipart/mixed", plain, "Content-Type: text/plain; charset=ISO-8859-1; name=n.txt",
        "Content-Disposition: attachment; filename=n.txt"}},
      {"unreadable type and unsafe name",
       "t",
       "",
       {upload("i", "C:\\Users\\me\\Grüße?.txt", "not a type", ""), upload("j", "..", "", "")},
       {"Content-Type: multipart/mixed", plain,
        "Content-Type: application/octet-stream; name*=utf-8''Gr%C3%BC%C3%9Fe_.txt",
        "Content-Disposition: attachment; filename*=utf-8''Gr%C3%BC%C3%9Fe_.txt",
        "Content-Type: application/octet-stream; name=attachment",
        "Content-Disposition: attachment; filename=attachment"}},
  };
  for (const Case& c : cases) {
    Draft d;
    d.from = {"", "me@example.org"};
    d.text = c.text;
    d.html = c.html;
    d.attachments = c.uploads;
    Contents contents{{{"i", "img"}, {"j", "j"}}};
    std::string raw = compose(d, contents.opener(), may_first()).raw;
    EXPECT_EQ(skeleton(raw), c.want) << c.name << "\n" << raw;
  }
}

// The text is derived from the HTML: "&amp;" is decoded and the end of the first paragraph becomes
// a line break. Finding it right behind a part header shows that it is the body of the text part
// and not a piece of the HTML.
TEST(Compose, HtmlOnlyDraftGetsTextAlternative) {
  Draft d;
  d.from = {"", "me@example.org"};
  d.html = "<p>First &amp; second</p><p>Third</p>";
  std::string raw = compose(d, nullptr, may_first(), counting_random()).raw;
  EXPECT_NE(raw.find("quoted-printable\r\n\r\nFirst & second\r\nThird\r\n"), std::string::npos) << raw;
}

TEST(Compose, AttachmentsAreBase64InLinesOf76) {
  std::string content(114, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i);
  Draft d;
  d.from = {"", "me@example.org"};
  d.text = "t";
  d.attachments = {upload("a", "bytes.bin", "application/octet-stream")};
  Contents contents{{{"a", content}}};
  // The boundary carries number 2, since the Message-ID took 1. Behind the second full line come
  // the break that ends the part and the one before the delimiter.
  std::string raw = compose(d, contents.opener(), may_first(), counting_random()).raw;
  // 114 bytes are 152 base64 characters: two full lines, then the part ends.
  EXPECT_NE(raw.find("base64\r\n\r\n"
                     "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\r\n"
                     "OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3Bx\r\n"
                     "\r\n--=_corvane_000000000000000000000002--\r\n"),
            std::string::npos)
      << raw;
}

TEST(Compose, LongTextLinesAreFolded) {
  Draft d;
  d.from = {"", "me@example.org"};
  d.text = std::string(200, 'a') + "\n" + "short";
  std::string raw = compose(d, nullptr, may_first(), counting_random()).raw;
  std::string a75(75, 'a');
  // The 200 characters are split into 75, 75 and 50; the soft breaks add "=" and the third line
  // ends with the text's own break.
  EXPECT_NE(raw.find("\r\n\r\n" + a75 + "=\r\n" + a75 + "=\r\n" + std::string(50, 'a') + "\r\nshort\r\n"),
            std::string::npos)
      << raw;
}

TEST(Compose, Failures) {
  struct Case {
    const char* name;
    Draft draft;
    bool with_opener;
    bool fail_reading;
    std::string want;
  };
  Draft ok;
  ok.from = {"", "me@example.org"};
  ok.text = "t";
  Draft no_sender = ok;
  no_sender.from = {"Me", ""};
  no_sender.attachments = {upload("a", "a.pdf", "application/pdf")};
  Draft attached = ok;
  attached.attachments = {upload("a", "a.pdf", "application/pdf")};
  Draft missing = ok;
  // The first upload is in the table and the second is not, so the error must name the second. Its
  // name holds quotes, which the message shows escaped.
  missing.attachments = {upload("a", "a.pdf", "application/pdf"), upload("zz", "Bericht \"2\".pdf", "")};
  const Case cases[] = {
      {"no sender", no_sender, true, false, "compose: sender address missing"},
      {"no opener", attached, false, false, "compose: no content source for attachment \"a.pdf\""},
      {"opener fails", missing, true, false, "open attachment \"Bericht \\\"2\\\".pdf\": upload zz not found"},
      {"reading fails", attached, true, true, "encode attachment \"a.pdf\": unexpected EOF"},
  };
  for (const Case& c : cases) {
    Contents contents{{{"a", "%PDF"}}};
    contents.fail_reading = c.fail_reading;
    try {
      compose(c.draft, c.with_opener ? contents.opener() : nullptr, may_first());
      // Unlike FAIL(), this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": composed";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.want) << c.name;
    }
    // Every stream that was opened was released again.
    EXPECT_EQ(contents.released, contents.opened > 0) << c.name;
  }
}

TEST(Compose, OpenerErrorsStayInTheChain) {
  // is() below has to find this error through two layers, the wrapf() in the opener and the prefix
  // that compose() puts in front, so that a caller can still tell the cause after the text has
  // changed.
  static const Error kGone = Error::known("gone");
  Draft d;
  d.from = {"", "me@example.org"};
  d.attachments = {upload("a", "a.pdf", "")};
  try {
    compose(
        d, [](const Upload&) -> ReaderPtr { throw wrapf(kGone, "fetch: {}", kGone); }, may_first());
    FAIL() << "composed";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "open attachment \"a.pdf\": fetch: gone");
    EXPECT_TRUE(is(e, kGone));
  }
}

// An "@" with nothing behind it counts as no domain, so "trailing@" gets localhost just like
// "nobody".
TEST(Compose, MessageIds) {
  const std::pair<std::string, std::string> cases[] = {
      {"me@example.org", "@example.org"},
      {"odd@name@host.example", "@host.example"},
      {"nobody", "@localhost"},
      {"trailing@", "@localhost"},
  };
  for (const auto& [email, suffix] : cases) {
    std::string id = new_message_id(email);
    // substr(32) below would throw on a shorter id, so the length is asserted first.
    ASSERT_EQ(id.size(), 32 + suffix.size()) << id;
    EXPECT_TRUE(UploadStore::valid_id(id.substr(0, 32))) << id;
    EXPECT_EQ(id.substr(32), suffix);
  }
  EXPECT_NE(new_message_id("a@b"), new_message_id("a@b"));

  // Without a hook, ids and boundaries are random for every message.
  Draft d;
  d.from = {"", "me@example.org"};
  d.html = "<p>x</p>";
  Composed one = compose(d, nullptr, may_first());
  Composed two = compose(d, nullptr, may_first());
  EXPECT_NE(one.message_id, two.message_id);
  EXPECT_NE(one.raw.find("<" + one.message_id + ">"), std::string::npos);
}

// The line goes in front of the raw text, which is otherwise untouched, so an empty list gives the
// message back as it was. In the last row CR LF become two blanks, which keeps the typed text on
// the Bcc line instead of letting it start a header of its own.
TEST(Compose, WithBccPutsTheLineFirst) {
  const std::string raw = "From: <me@example.org>\r\n\r\nbody\r\n";
  struct Case {
    std::vector<Address> bcc;
    std::string want;
  };
  const Case cases[] = {
      {{}, raw},
      {{{"Zoë", "z@x.org"}, {"", "b@x.org"}}, "Bcc: =?utf-8?q?Zo=C3=AB?= <z@x.org>, <b@x.org>\r\n" + raw},
      // No address: its text, line break replaced, names a group.
      {{{"", "b@x.org\r\nX-Evil: 1"}}, "Bcc: \"b@x.org  X-Evil: 1\":;\r\n" + raw},
  };
  for (const Case& c : cases) EXPECT_EQ(with_bcc(raw, c.bcc), c.want);
}

TEST(Compose, ReadsUploadsFromTheUploadStore) {
  ::corvane::testing::TempDir tmp;
  UploadStore store(tmp.path());
  bool released = false;
  // put() is handed the reader itself and not a ReaderPtr, so the test keeps it on the stack, with
  // released declared before it.
  ReleaseTrackingReader in("hello upload", false, &released);
  Upload up = store.put("greeting.txt", "text/plain", in);
  Draft d;
  d.from = {"", "me@example.org"};
  d.text = "see attachment";
  d.attachments = {up};
  // Holds a reference to store, which must outlive the call to compose(). An id the store does not
  // have becomes an exception, as AttachmentOpener demands.
  AttachmentOpener open = [&](const Upload& u) -> ReaderPtr {
    if (auto r = store.open(u.id)) return std::move(*r);
    throw errorf("unknown upload {}", u.id);
  };
  std::string raw = compose(d, open, may_first()).raw;
  EXPECT_NE(raw.find("Content-Type: text/plain; name=greeting.txt\r\n"), std::string::npos) << raw;
  // The 12 bytes of "hello upload" make 16 base64 characters without padding.
  EXPECT_NE(raw.find("\r\n\r\naGVsbG8gdXBsb2Fk\r\n"), std::string::npos) << raw;
}

}  // namespace
}  // namespace corvane::mail
