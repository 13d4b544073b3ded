/*
 * Pins the JSON text of the mail records and the behaviour of their few methods. The golden tests
 * compare whole strings, so key names, key order and the choice between omitting, null and an
 * empty list all count as part of the format. Decoding runs the other way: keys in odd letter case
 * must still reach their fields. The remaining tests run flag changes, recipient lists, query
 * normalization and address display on small inputs. No state is shared between tests, so they can
 * run in any order.
 */
#include "mail/records.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/instant_at.h"

namespace corvane::mail {
namespace {

using ::corvane::testing::at;

// An empty list takes one of two forms: folderIds, from and to stay as null, while categories
// disappears along with empty strings such as threadId and preview. The zero date is written as
// year 1 instead of being left out, and flags lists all five marks even when they are false.
TEST(MailRecords, EmptySummaryWritesNullListsAndOmitsOptionalKeys) {
  EXPECT_EQ(json::encode(Summary{}),
            R"({"id":"","folderIds":null,"subject":"","from":null,"to":null,"date":"0001-01-01T00:00:00Z",)"
            R"("size":0,"hasAttachment":false,"flags":{"seen":false,"flagged":false,"answered":false,)"
            R"("forwarded":false,"draft":false}})");
}

TEST(MailRecords, FullMessageGolden) {
  Message m;
  m.id = "42";
  m.thread_id = "t1";
  m.folder_ids = {"INBOX"};
  m.subject = "Hi";
  m.preview = "hello";
  m.from = {{"Ann", "ann@example.org"}};
  m.to = {{"", "bob@example.org"}};
  m.date = at("2024-05-01T10:00:00+02:00");
  // This is 2^53 + 1, the first positive integer a double cannot hold. A codec that passed sizes
  // through floating point would write ...992 and fail here.
  m.size = 9007199254740993LL;
  m.has_attachment = true;
  m.flags.seen = true;
  m.importance = "high";
  m.categories = {"work"};
  m.cc = {{"", "c@example.org"}};
  m.message_id = "id@x";
  m.in_reply_to = {"p@x"};
  m.references = {"r@x", "p@x"};
  m.text = "hello";
  m.attachments = {{"2", "a.pdf", "application/pdf", 3, "", false}};
  // Inserted with Subject first, yet the expected JSON has From first, because std::map iterates
  // in key order.
  m.headers = {{"Subject", "Hi"}, {"From", "Ann <ann@example.org>"}};
  m.read_receipt_to = "ann@example.org";
  EXPECT_EQ(json::encode(m),
            R"({"id":"42","threadId":"t1","folderIds":["INBOX"],"subject":"Hi","preview":"hello",)"
            R"("from":[{"name":"Ann","email":"ann@example.org"}],"to":[{"email":"bob@example.org"}],)"
            R"("date":"2024-05-01T10:00:00+02:00","size":9007199254740993,"hasAttachment":true,)"
            R"("flags":{"seen":true,"flagged":false,"answered":false,"forwarded":false,"draft":false},)"
            R"("importance":"high","categories":["work"],"cc":[{"email":"c@example.org"}],)"
            R"("messageId":"id@x","inReplyTo":["p@x"],"references":["r@x","p@x"],"text":"hello",)"
            R"("attachments":[{"id":"2","name":"a.pdf","type":"application/pdf","size":3,"inline":false}],)"
            R"("headers":{"From":"Ann <ann@example.org>","Subject":"Hi"},"readReceiptTo":"ann@example.org"})");
  // Keys left out on writing, such as html and bcc, must come back as the members' defaults for
  // this to hold.
  EXPECT_EQ(json::decode<Message>(json::encode(m)), m);
}

TEST(MailRecords, GoldenFormsOfTheOtherRecords) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // These records are filled by position, so reordering or inserting members in a struct silently
  // shifts the values here whenever the types still convert.
  Folder f{"f1", "Inbox", "", "inbox", 10, 2, 1, true, false, false};
  Query q{"f1", "", false, true, "size", false, 0, 50};
  Identity id{"i1", "Ann", "ann@example.org", {}, {{"", "arch@example.org"}}, "-- Ann", "", true};
  Quota quota{"q", "Mail", "octets", 5, 10, ""};
  Upload up{"0123", "a.png", "image/png", 4, "c1", true, "acc2"};
  // Only three members are set, to show what a sparse draft keeps: the empty to list is written as
  // null, while cc, bcc, the bodies and the false read_receipt vanish.
  Draft d;
  d.from = {"", "me@example.org"};
  d.subject = "s";
  d.send_at = at("2024-06-01T08:00:00Z");
  // Similar records differ on purpose in what they drop: a false inline is kept for an Attachment
  // but omitted for an Upload, and an empty ListResult writes messages as [] where a Summary
  // writes its empty lists as null. Zero numbers such as a query's offset are still written.
  const Case cases[] = {
      {"attachment keeps inline false", json::encode(Attachment{"1.2", "x", "image/png", 1, "c", false}),
       R"({"id":"1.2","name":"x","type":"image/png","size":1,"cid":"c","inline":false})"},
      {"upload drops inline false", json::encode(Upload{"u", "n", "t", 1, "", false, ""}),
       R"({"id":"u","name":"n","type":"t","size":1})"},
      {"upload full", json::encode(up),
       R"({"id":"0123","name":"a.png","type":"image/png","size":4,"cid":"c1","inline":true,"sourceAccount":"acc2"})"},
      {"folder", json::encode(f),
       R"({"id":"f1","name":"Inbox","role":"inbox","total":10,"unread":2,"sortOrder":1,"subscribed":true})"},
      {"folder shared", json::encode(Folder{"f", "n", "p", "", 0, 0, 0, false, true, true}),
       R"({"id":"f","name":"n","parentId":"p","total":0,"unread":0,"sortOrder":0,"subscribed":false,"shared":true,"readOnly":true})"},
      {"folder delimiter", json::encode(Folder{"f", "n", "", "", 0, 0, 0, false, false, false, "."}),
       R"({"id":"f","name":"n","total":0,"unread":0,"sortOrder":0,"subscribed":false,"delimiter":"."})"},
      {"query", json::encode(q), R"({"folderId":"f1","flagged":true,"sort":"size","offset":0,"limit":50})"},
      {"list result", json::encode(ListResult{3, 0, {}}), R"({"total":3,"offset":0,"messages":[]})"},
      {"identity", json::encode(id),
       R"({"id":"i1","name":"Ann","email":"ann@example.org","bcc":[{"email":"arch@example.org"}],)"
       R"("textSignature":"-- Ann","mayDelete":true})"},
      {"quota", json::encode(quota), R"({"id":"q","name":"Mail","type":"octets","used":5,"limit":10})"},
      {"flag change", json::encode(FlagChange{false, std::nullopt, true, std::nullopt}),
       R"({"seen":false,"answered":true})"},
      {"draft", json::encode(d),
       R"({"from":{"email":"me@example.org"},"to":null,"subject":"s","sendAt":"2024-06-01T08:00:00Z"})"},
      {"empty message adds nothing to summary", json::encode(Message{}), json::encode(Summary{})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(MailRecords, ReadsKeysWithoutRegardToCase) {
  auto d = json::decode<Draft>(
      R"({"ID":"d1","IdentityId":"i","FROM":{"Name":"Me","EMAIL":"me@x"},"to":[{"email":"a@x"}],)"
      R"("SUBJECT":"s","ATTACHMENTS":[{"Id":"u1","INLINE":true,"SourceAccount":"b"}],)"
      R"("readreceipt":true,"REPLYTOID":"m1","forwardofid":"m2","SendAt":"2024-06-01T08:00:00+01:00"})");
  EXPECT_EQ(d.id, "d1");
  EXPECT_EQ(d.identity_id, "i");
  EXPECT_EQ(d.from, (Address{"Me", "me@x"}));
  // ASSERT stops the test here, since indexing an empty vector below would be undefined behaviour.
  ASSERT_EQ(d.attachments.size(), 1u);
  EXPECT_TRUE(d.attachments[0].inline_image);
  EXPECT_EQ(d.attachments[0].source_account, "b");
  EXPECT_TRUE(d.read_receipt);
  EXPECT_EQ(d.reply_to_id, "m1");
  EXPECT_EQ(d.forward_of_id, "m2");
  ASSERT_TRUE(d.send_at);
  // The text keeps its +01:00 offset; converting to UTC would give 07:00:00Z.
  EXPECT_EQ(d.send_at->rfc3339(), "2024-06-01T08:00:00+01:00");

  auto m = json::decode<Message>(
      R"({"Id":"m","FolderIDs":["a"],"HASATTACHMENT":true,"Flags":{"SEEN":true},"ReplyTo":[{"email":"r@x"}],)"
      R"("Headers":{"X-Mixed":"v"},"Date":"2024-01-02T03:04:05Z"})");
  EXPECT_EQ(m.id, "m");
  EXPECT_EQ(m.folder_ids, std::vector<std::string>{"a"});
  EXPECT_TRUE(m.has_attachment);
  EXPECT_TRUE(m.flags.seen);
  EXPECT_EQ(m.reply_to, (std::vector<Address>{{"", "r@x"}}));
  // Header names are map keys, not record fields, so their letter case must survive decoding: the
  // lookup in std::map is case-sensitive.
  EXPECT_EQ(m.headers.count("X-Mixed"), 1u);
  EXPECT_EQ(m.date, at("2024-01-02T03:04:05Z"));

  auto q =
      json::decode<Query>(R"({"FOLDERID":"f","unreadonly":true,"Sort":"from","Ascending":true,"Offset":5,"LIMIT":7})");
  EXPECT_EQ(q, (Query{"f", "", true, false, "from", true, 5, 7}));
}

// Starting from all marks set shows what false clears and what stays. In the third row
// "answered":null behaves like a missing key, so answered remains true. Draft, the fifth mark,
// stays true in every row.
TEST(MailRecords, FlagChangeTouchesOnlyPresentMarks) {
  Flags all{true, true, true, true, true};
  struct Case {
    const char* json;
    Flags want;
  } cases[] = {
      {R"({"seen":false})", {false, true, true, true, true}},
      {R"({})", all},
      {R"({"flagged":false,"answered":null,"forwarded":false})", {true, false, true, false, true}},
  };
  for (const auto& c : cases) {
    Flags f = all;
    json::decode<FlagChange>(c.json).apply(f);
    EXPECT_EQ(f, c.want) << c.json;
  }
  EXPECT_TRUE(json::decode<FlagChange>("{}").empty());
  // The opposite start, all marks clear, shows that true sets a mark and leaves its neighbours
  // alone.
  Flags none;
  json::decode<FlagChange>(R"({"seen":true,"forwarded":true})").apply(none);
  EXPECT_EQ(none, (Flags{true, false, false, true, false}));
}

TEST(MailRecords, RecipientsDeduplicateWithoutRegardToCase) {
  Draft d;
  d.to = {{"Ann", "Ann@Example.ORG"}};
  d.cc = {{"", "ann@example.org "}};
  d.bcc = {{"Nobody", ""}, {"", "  "}, {"Bob", "bob@example.org"}, {"", "BOB@example.org"}};
  EXPECT_EQ(d.recipients(), (std::vector<std::string>{"Ann@Example.ORG", "bob@example.org"}));
  EXPECT_TRUE(Draft{}.recipients().empty());
}

// The rows sit on the edges: 500 and 1 are kept, while 501 falls back to 100 and is not clamped to
// 500. "Size" with a capital counts as unknown and becomes "date", as does an empty key.
TEST(MailRecords, NormalizeBringsQueryIntoRange) {
  struct Case {
    std::int64_t limit, offset;
    const char* sort;
    std::int64_t want_limit, want_offset;
    const char* want_sort;
  } cases[] = {
      {0, 0, "date", 100, 0, "date"},  {501, 3, "from", 100, 3, "from"}, {500, -5, "size", 500, 0, "size"},
      {1, 0, "Size", 1, 0, "date"},    {-1, 0, "", 100, 0, "date"},      {20, 10, "subject", 20, 10, "subject"},
      {20, 0, "bogus", 20, 0, "date"},
  };
  for (const auto& c : cases) {
    Query q;
    q.limit = c.limit;
    q.offset = c.offset;
    q.sort = c.sort;
    q.normalize();
    EXPECT_EQ(q.limit, c.want_limit) << c.limit;
    EXPECT_EQ(q.offset, c.want_offset) << c.offset;
    EXPECT_EQ(q.sort, c.want_sort) << c.sort;
  }
}

// In the last case the comma and quotes pass through unescaped, so the result could not be parsed
// back as one header address. The parentheses around each Address keep the preprocessor from
// splitting the macro argument at the comma inside the braces.
TEST(MailRecords, AddressToString) {
  EXPECT_EQ((Address{"Ann Example", "ann@example.org"}).to_string(), "Ann Example <ann@example.org>");
  EXPECT_EQ((Address{"", "ann@example.org"}).to_string(), "ann@example.org");
  EXPECT_EQ((Address{"A, \"B\"", "x@y"}).to_string(), "A, \"B\" <x@y>");
}

}  // namespace
}  // namespace corvane::mail
