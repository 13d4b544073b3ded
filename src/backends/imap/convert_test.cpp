/*
 * Runs the conversions of convert.h over tables of input and expected result. Folder tests build
 * mailbox entries by hand with box() and read results back through folder_raw, so they also rely
 * on the id encoding. FETCH and QUOTA tests write the answer as server text and pass it through
 * the real imap::Reader, so that the converters get the token shapes the parser makes, including
 * literals and values it has cut. Each test stands alone, with no state shared between them.
 */
#include "backends/imap/convert.h"

#include <gtest/gtest.h>

#include <string_view>

#include "imap/utf7.h"
#include "backends/imap/ids.h"

namespace corvane::imapacct {
namespace {

// Takes the wire form of the name and derives the readable one from it, so "Entw&APw-rfe" gives an
// entry named "Entwürfe". A mailbox whose two names disagree can't be made by accident.
imap::MailboxInfo box(std::string raw, std::vector<std::string> attrs = {}, std::string delim = "/") {
  imap::MailboxInfo b;
  b.raw = raw;
  b.name = imap::decode_mailbox(raw);
  b.delimiter = std::move(delim);
  b.attributes = std::move(attrs);
  return b;
}

// Raw name to role, read from the folders themselves and not from the roles map of the listing.
// Folders without a role are left out, so comparing with a whole map also catches a role that was
// given but not wanted.
std::map<std::string, std::string> roles_by_name(const FolderListing& l) {
  std::map<std::string, std::string> out;
  for (const auto& f : l.folders) {
    if (!f.role.empty()) out[folder_raw(f.id)] = f.role;
  }
  return out;
}

// In the first case "Gesendete Objekte" comes earlier in the list and would match by name, yet
// "Sent" wins by its attribute. The name is thus a fallback for a role that no attribute has
// claimed.
TEST(ImapacctBuildFoldersTest, DetectsRoles) {
  using Roles = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    std::vector<imap::MailboxInfo> boxes;
    Roles want;
  };
  const Case cases[] = {
      {"special use beats a name",
       {box("INBOX"), box("Gesendete Objekte"), box("Sent", {"\\Sent"})},
       {{"INBOX", "inbox"}, {"Sent", "sent"}}},
      {"first name in list order wins", {box("Sent Items"), box("Gesendet")}, {{"Sent Items", "sent"}}},
      {"attributes in any case, inbox in any case",
       {box("inbox"), box("Bin", {"\\TRASH"}), box("Müll", {"\\junk"}), box("Old", {"\\Archive"})},
       {{"inbox", "inbox"}, {"Bin", "trash"}, {"Müll", "junk"}, {"Old", "archive"}}},
      {"names compare the decoded leaf without regard to case",
       {box("Entw&APw-rfe"), box("Parent/SPAM"), box("GEL&ANY-SCHTE ELEMENTE"), box("ArChIv")},
       {{"Entw&APw-rfe", "drafts"},
        {"Parent/SPAM", "junk"},
        {"GEL&ANY-SCHTE ELEMENTE", "trash"},
        {"ArChIv", "archive"}}},
      {"the first special-use mailbox keeps the role",
       {box("A", {"\\Drafts"}), box("B", {"\\Drafts"}), box("Drafts")},
       {{"A", "drafts"}}},
      {"unknown names get no role", {box("Work"), box("Sentinel")}, {}},
  };
  for (const auto& c : cases) {
    FolderListing l = build_folders(c.boxes);
    EXPECT_EQ(roles_by_name(l), c.want) << c.what;
  }
}

// The attribute makes this mailbox the trash, its leaf name makes it the junk folder. A folder has
// a single role field, but the map is keyed by role and can point twice to the same mailbox.
TEST(ImapacctBuildFoldersTest, KeepsBothRolesOfOneMailboxInTheMap) {
  FolderListing l = build_folders({box("Junk", {"\\Trash"})});
  EXPECT_EQ(l.roles.at("trash"), "Junk");
  EXPECT_EQ(l.roles.at("junk"), "Junk");
}

// The expected sort values are 10 plus the index in the input, with 0 for the inbox.
// "Archive.2024" at index 1 gets 11 and "Lists" at index 3 gets 13; skipped mailboxes leave a gap
// and the others are not renumbered.
TEST(ImapacctBuildFoldersTest, ParentsSortOrderAndSkipping) {
  std::vector<imap::MailboxInfo> boxes{
      box("Archive", {"\\Noselect"}, "."),                 // skipped, yet a parent
      box("Archive.2024", {}, "."),                        // parent Archive
      box("INBOX", {}, "."),                               // inbox sorts first
      box("Lists", {"\\NoSelect", "\\HasChildren"}, "."),  // listed read-only
      box("Lists.dev", {}, "."),
      box("Orphan.child", {}, "."),  // parent not listed
      box(".hidden", {}, "."),       // begins with its delimiter
      box("flat", {}, ""),
  };
  // Index 2 is INBOX in the input. It is found at index 1 of the result below, because "Archive"
  // before it is skipped.
  boxes[2].messages = 12;
  boxes[2].unseen = 3;
  boxes[2].subscribed = true;
  FolderListing l = build_folders(boxes);
  // Eight mailboxes go in and only "Archive" is dropped. "Lists" can't be selected either, but it
  // has children by its attribute and so stays, read-only. The ASSERT also keeps the loop below
  // within want.
  ASSERT_EQ(l.folders.size(), 7u);
  struct Want {
    const char* raw;
    const char* name;
    const char* parent;
    int64_t sort;
    bool read_only;
  };
  const Want want[] = {
      {"Archive.2024", "2024", "Archive", 11, false},
      {"INBOX", "INBOX", "", 0, false},
      {"Lists", "Lists", "", 13, true},
      {"Lists.dev", "dev", "Lists", 14, false},
      {"Orphan.child", "child", "", 15, false},
      {".hidden", "hidden", "", 16, false},
      {"flat", "flat", "", 17, false},
  };
  for (size_t i = 0; i < l.folders.size(); ++i) {
    const auto& f = l.folders[i];
    EXPECT_EQ(folder_raw(f.id), want[i].raw);
    EXPECT_EQ(f.name, want[i].name) << want[i].raw;
    // An empty parent in the table means a top-level folder. "Orphan.child" is one because no
    // "Orphan" was in the list, while "Archive.2024" keeps a parent id whose folder is not shown.
    EXPECT_EQ(f.parent_id, *want[i].parent ? folder_id(want[i].parent) : "") << want[i].raw;
    EXPECT_EQ(f.sort_order, want[i].sort) << want[i].raw;
    EXPECT_EQ(f.read_only, want[i].read_only) << want[i].raw;
    EXPECT_FALSE(f.shared);
    EXPECT_EQ(f.delimiter, std::string_view(want[i].raw) == "flat" ? "" : ".") << want[i].raw;
  }
  EXPECT_EQ(l.folders[1].total, 12);
  EXPECT_EQ(l.folders[1].unread, 3);
  EXPECT_TRUE(l.folders[1].subscribed);
  EXPECT_EQ(l.folders[1].role, "inbox");
  // The delimiter map covers the skipped mailbox too, and holds an empty entry for a mailbox
  // without a delimiter, where at() would throw had it been left out.
  EXPECT_EQ(l.delims.at("Archive"), ".");
  EXPECT_EQ(l.delims.at("flat"), "");
}

// The criteria end in the open prefix "OR OR SUBJECT" when there is a text, and args() supplies
// the rest. OR takes two keys, so the whole reads as (SUBJECT x or FROM x) or TO x. The text is
// trimmed first: " report " becomes "report", and blanks alone add no text criterion.
TEST(ImapacctSearchTest, CriteriaAndSortKeys) {
  struct Case {
    mail::Query q;
    std::string criteria;
    std::string text;
    std::string sort;
  };
  auto q = [](std::string text, bool unread, bool flagged, std::string sort, bool asc) {
    mail::Query r;
    r.text = std::move(text);
    r.unread_only = unread;
    r.flagged = flagged;
    r.sort = std::move(sort);
    r.ascending = asc;
    return r;
  };
  const Case cases[] = {
      {q("", false, false, "date", false), "NOT DELETED", "", "REVERSE ARRIVAL"},
      {q("   ", true, false, "from", true), "NOT DELETED UNSEEN", "", "FROM"},
      {q(" report ", true, true, "subject", false), "NOT DELETED UNSEEN FLAGGED OR OR SUBJECT", "report",
       "REVERSE SUBJECT"},
      {q("x", false, false, "size", true), "NOT DELETED OR OR SUBJECT", "x", "SIZE"},
  };
  for (const auto& c : cases) {
    SearchCriteria s = search_criteria(c.q);
    EXPECT_EQ(s.criteria, c.criteria);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(sort_key(c.q), c.sort);
  }
  // Kept in a named variable because the arguments refer to it; args() called on a temporary would
  // leave them dangling after the statement.
  SearchCriteria s = search_criteria(q("a b", false, false, "date", false));
  auto args = s.args();
  ASSERT_EQ(args.size(), 5u);
  // The user's text travels as a text argument, so "a b" stays one value in spite of the blank,
  // while FROM and TO go out raw as part of the command.
  EXPECT_EQ(args[0].kind(), imap::Arg::Kind::text);
  EXPECT_EQ(args[0].text(), "a b");
  EXPECT_EQ(args[1].kind(), imap::Arg::Kind::raw);
  EXPECT_EQ(args[1].text(), "FROM");
  EXPECT_EQ(args[3].text(), "TO");
  EXPECT_EQ(args[4].text(), "a b");
}

// System flags are matched in any case. What remains as categories keeps the order received, and
// no name that begins with a backslash or "$" is among them.
TEST(ImapacctFlagsTest, ParsesFlagsAndCategories) {
  ParsedFlags p = parse_flags({"\\SEEN", "\\Flagged", "$forwarded", "\\Draft", "\\Deleted", "Important", "$label1",
                               "$Junk", "\\Answered", "Privat"});
  EXPECT_EQ(p.flags, (mail::Flags{true, true, true, true, true}));
  EXPECT_EQ(p.categories, (std::vector<std::string>{"Important", "Privat"}));
  EXPECT_EQ(parse_flags({}).flags, mail::Flags{});
}

// One "_" stands for one character, not one byte: the two bytes of "ü" and the three of "€" each
// give a single "_". Bytes that are no valid UTF-8 are replaced one by one, hence "__" for two of
// them. Of the brackets, "{" and "]" are replaced but "}" and "[" stay, as the latter are allowed
// in an IMAP atom.
TEST(ImapacctFlagsTest, CategoriesBecomeKeywords) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Büro (2)", "B_ro__2_"},  {"", ""},         {"a{b}%c*d\"e\\f]g[h", "a_b}_c_d_e_f_g[h"},
      {"tab\there", "tab_here"}, {"\x7f", "_"},    {"€uro", "_uro"},
      {"\xff\xfe", "__"},        {"Work", "Work"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyword(c.in), c.want) << c.in;
}

// The offset is kept with the instant: 09:05 at +0100 prints as given and counts as 08:05 UTC. At
// -0530 the last second of 1999 falls on 05:29:59 of the next day in UTC. Month names match in any
// case.
TEST(ImapacctInternalDateTest, StrictForm) {
  auto d = parse_internal_date("07-Mar-2024 09:05:00 +0100");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rfc3339(), "2024-03-07T09:05:00+01:00");
  EXPECT_EQ(d->unix_seconds(), 1709798700);
  auto neg = parse_internal_date("31-dec-1999 23:59:59 -0530");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->in_utc().rfc3339(), "2000-01-01T05:29:59Z");
  // In turn: a blank-padded day, no zone, a day the month does not have, an unknown month, hour
  // 24, and nothing at all.
  for (const char* bad : {" 7-Mar-2024 09:05:00 +0100", "07-Mar-2024 09:05:00", "30-Feb-2024 09:05:00 +0100",
                          "07-Xyz-2024 09:05:00 +0100", "07-Mar-2024 24:05:00 +0100", ""}) {
    EXPECT_FALSE(parse_internal_date(bad)) << bad;
  }
}

// Adds the final line end, which the reader needs to finish the line; a literal inside the text
// brings its own. Throws for a line that is no FETCH answer, so a mistyped test line fails loudly
// and an empty optional is never read.
imap::FetchItem fetch_line(const std::string& text) {
  imap::StringSource src(text + "\r\n");
  imap::Reader rd(src);
  auto f = imap::parse_fetch(rd.read_line());
  if (!f) throw std::runtime_error("not a fetch line");
  return *f;
}

// A file name is enough to count, whether it comes as the NAME parameter of the type or the
// FILENAME of the disposition, and even for an INLINE image with a content id. An ATTACHMENT
// disposition counts without any name.
TEST(ImapacctAttachmentTest, BodyStructureMarks) {
  struct Case {
    const char* structure;
    bool want;
  };
  const Case cases[] = {
      {R"(("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 12 1 NIL NIL NIL NIL))", false},
      {R"((("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 12 1) ("APPLICATION" "PDF" ("NAME" "report.pdf") NIL NIL "BASE64" 100) "MIXED"))",
       true},
      {R"((("TEXT" "PLAIN" NIL NIL NIL "7BIT" 1 1) ("APPLICATION" "OCTET-STREAM" NIL NIL NIL "BASE64" 10 NIL ("ATTACHMENT" NIL) NIL) "MIXED"))",
       true},
      {R"((("TEXT" "HTML" NIL NIL NIL "7BIT" 1 1) ("IMAGE" "PNG" NIL "<c1>" NIL "BASE64" 10 NIL ("INLINE" ("FILENAME" "a.png")) NIL) "RELATED"))",
       true},
      // A parameter name with nothing after it names nothing.
      {R"(("TEXT" "PLAIN" ("CHARSET" "utf-8" "NAME")))", false},
  };
  for (const auto& c : cases) {
    auto f = fetch_line(std::string("* 1 FETCH (UID 1 BODYSTRUCTURE ") + c.structure + ")");
    EXPECT_EQ(has_attachment(f.item("BODYSTRUCTURE")), c.want) << c.structure;
  }
}

// One answer with all list items. The two dates differ on purpose: INTERNALDATE is 08:05 UTC and
// the envelope says 08:00 UTC, so the result shows which was used.
TEST(ImapacctSummaryTest, FromFetch) {
  std::string header = "Importance: normal\r\nX-Priority: 1 (Highest)\r\n\r\n";
  auto f = fetch_line(
      "* 3 FETCH (UID 42 FLAGS (\\Seen Important $label1) INTERNALDATE \" 7-Mar-2024 09:05:00 +0100\" "
      "RFC822.SIZE 2048 ENVELOPE (\"Thu, 07 Mar 2024 10:00:00 +0200\" \"=?utf-8?q?Gr=C3=BC=C3=9Fe?=\" "
      "((\"=?utf-8?q?J=C3=B6rg?=\" NIL \"joerg\" \"example.org\")) NIL NIL "
      "((NIL NIL \"team\" NIL) (\"Bob\" NIL \"bob\" \"example.com\") (NIL NIL NIL NIL)) NIL NIL NIL \"<id@x>\") "
      "BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 12 1) "
      "BODY[HEADER.FIELDS (IMPORTANCE X-PRIORITY)] {" +
      std::to_string(header.size()) + "}\r\n" + header + ")");
  mail::Summary s = summary_from_fetch("INBOX", f);
  EXPECT_EQ(s.id, "SU5CT1g~42");
  EXPECT_EQ(s.folder_ids, (std::vector<std::string>{"SU5CT1g"}));
  EXPECT_TRUE(s.flags.seen);
  EXPECT_FALSE(s.flags.flagged);
  EXPECT_EQ(s.categories, (std::vector<std::string>{"Important"}));
  EXPECT_EQ(s.size, 2048);
  // The blank-padded INTERNALDATE is not the strict form: the envelope's date counts.
  EXPECT_EQ(s.date.rfc3339(), "2024-03-07T10:00:00+02:00");
  // Subject and display names arrive as encoded words and are decoded to UTF-8.
  EXPECT_EQ(s.subject, "Grüße");
  EXPECT_EQ(s.from, (std::vector<mail::Address>{{"Jörg", "joerg@example.org"}}));
  // An envelope address without a host opens a group, here "team", and one with neither mailbox
  // nor host closes it. Both are markers, not people, so only Bob remains.
  EXPECT_EQ(s.to, (std::vector<mail::Address>{{"Bob", "bob@example.com"}}));
  EXPECT_FALSE(s.has_attachment);
  // "Importance: normal" does not settle it; the X-Priority of 1 still raises the message to high.
  EXPECT_EQ(s.importance, "high");
  EXPECT_TRUE(s.preview.empty());
  EXPECT_TRUE(s.thread_id.empty());
}

// Without an envelope the date comes from INTERNALDATE, here in the strict form. Importance stays
// empty when no header was fetched; it does not turn into "normal".
TEST(ImapacctSummaryTest, MissingItemsLeaveDefaults) {
  auto f = fetch_line("* 1 FETCH (UID 7 INTERNALDATE \"01-Jan-2024 00:00:00 +0000\")");
  mail::Summary s = summary_from_fetch("Sent", f);
  EXPECT_EQ(s.id, message_id("Sent", 7));
  EXPECT_EQ(s.date.rfc3339(), "2024-01-01T00:00:00Z");
  EXPECT_EQ(s.flags, mail::Flags{});
  EXPECT_TRUE(s.from.empty());
  EXPECT_EQ(s.importance, "");
}

// Two items are too much for the reader: a subject ten bytes over the limit and a structure nested
// seventy deep. The summary is still made, with the right id, and the mark tells that its values
// may be partial.
TEST(ImapacctSummaryTest, ValuesCutByTheReaderMarkTheSummaryIncomplete) {
  // A subject over the reader's element limit: the start of it is listed.
  std::string subject(imap::kMaxElement + 10, 's');
  auto cut =
      fetch_line("* 1 FETCH (UID 5 ENVELOPE (NIL \"" + subject + "\" NIL NIL NIL NIL NIL NIL NIL NIL) BODYSTRUCTURE " +
                 std::string(70, '(') + std::string(70, ')') + ")");
  mail::Summary s = summary_from_fetch("INBOX", cut);
  EXPECT_TRUE(s.incomplete);
  EXPECT_EQ(s.subject, subject.substr(0, imap::kMaxElement));
  EXPECT_EQ(s.id, message_id("INBOX", 5));
  // The counterpart: items that were simply not sent do not count as cut.
  EXPECT_FALSE(summary_from_fetch("INBOX", fetch_line("* 1 FETCH (UID 6 FLAGS ())")).incomplete);
}

// STORAGE is counted in units of 1024 octets, so 512 becomes 524288, while MESSAGE is a plain
// count. The id joins quota root and resource with "/", and the empty root gives "/STORAGE". The
// unknown resource EXTRA, the QUOTAROOT line and the reply without a resource list yield nothing.
TEST(ImapacctQuotaTest, ParsesQuotaReplies) {
  imap::StringSource src(
      "* QUOTAROOT INBOX \"\"\r\n"
      "* QUOTA \"\" (STORAGE 512 1024 message 10 100 EXTRA 1)\r\n"
      "* quota \"User quota\" (STORAGE 1 2)\r\n"
      "* QUOTA \"short\"\r\n");
  imap::Reader rd(src);
  std::vector<imap::Line> lines;
  // Reads exactly the four lines of the source above; the bound must follow when a line is added
  // there.
  for (int i = 0; i < 4; ++i) lines.push_back(rd.read_line());
  std::vector<mail::Quota> got = parse_quotas(lines);
  std::vector<mail::Quota> want{
      {"/STORAGE", "STORAGE", "octets", 524288, 1048576, ""},
      {"/MESSAGE", "MESSAGE", "count", 10, 100, ""},
      {"User quota/STORAGE", "STORAGE", "octets", 1024, 2048, ""},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace corvane::imapacct
