/*
 * Checks how one Graph message in JSON becomes a mail::Summary, and how property ids and mailbox
 * names are brought into their normal form. The cases of the first test vary only the importance
 * and the extended properties of a fixed message, so the fixed fields are checked again with each
 * case.
 */
#include <gtest/gtest.h>

#include "backends/exchange/mail_service.h"
#include "base/json.h"

namespace corvane::exchange {
namespace {

TEST(GraphSummary, FieldsMarksAndSize) {
  // Property 0x1081 holds the last action: 102 and 103 must give answered, 104 forwarded, 105
  // neither. Property 0xe08 holds the size, and a value that is no number reads as 0. The ids must
  // match in any letter case and with or without a leading zero.
  struct Case {
    const char* props;
    const char* importance;
    bool answered, forwarded;
    std::int64_t size;
    std::string imp;
  } cases[] = {
      {R"([{"id":"Integer 0x1081","value":"103"},{"id":"Integer 0xe08","value":"2048"}])", "normal", true, false, 2048,
       ""},
      {R"([{"id":"integer 0X1081","value":"102"},{"id":"INTEGER 0x0E08","value":"7"}])", "high", true, false, 7,
       "high"},
      {R"([{"id":"Integer 0x1081","value":"104"}])", "low", false, true, 0, "low"},
      {R"([{"id":"Integer 0x1081","value":"105"},{"id":"Integer 0xe08","value":"x"}])", "urgent", false, false, 0, ""},
      {"[]", "", false, false, 0, ""},
  };
  for (const auto& c : cases) {
    Json m = json::parse(std::string(R"({"ID":"m1","conversationId":"c","parentFolderId":"f","subject":"S",
      "from":{"emailAddress":{"name":"Bob","address":"bob@x"}},
      "toRecipients":[{"emailAddress":{"name":"","address":""}},{"emailAddress":{"name":"A","address":"a@x"}}],
      "receivedDateTime":"2024-01-02T03:04:05Z","isRead":true,"flag":{"flagStatus":"flagged"},
      "categories":["Red"],"hasAttachments":true,"importance":")") +
                         c.importance + R"(","singleValueExtendedProperties":)" + c.props + "}");
    mail::Summary s = summary_of(m);
    EXPECT_EQ(s.id, "m1");
    EXPECT_EQ(s.folder_ids, std::vector<std::string>{"f"});
    ASSERT_EQ(s.from.size(), 1u);
    EXPECT_EQ(s.from[0].email, "bob@x");
    // The first recipient has neither name nor address and must be dropped.
    ASSERT_EQ(s.to.size(), 1u);
    EXPECT_EQ(s.to[0].email, "a@x");
    EXPECT_EQ(s.date.rfc3339(), "2024-01-02T03:04:05Z");
    EXPECT_TRUE(s.flags.seen);
    EXPECT_TRUE(s.flags.flagged);
    EXPECT_EQ(s.flags.answered, c.answered) << c.props;
    EXPECT_EQ(s.flags.forwarded, c.forwarded) << c.props;
    EXPECT_EQ(s.size, c.size) << c.props;
    EXPECT_EQ(s.importance, c.imp);
  }
  // A sender with a name but no address does not count as a sender.
  mail::Summary bare = summary_of(json::parse(R"({"from":{"emailAddress":{"name":"N","address":""}}})"));
  EXPECT_TRUE(bare.from.empty());
}

TEST(GraphSummary, PropertyIdsAndRoots) {
  EXPECT_EQ(norm_prop_id(" Integer 0x0E08 "), "integer 0xe08");
  EXPECT_EQ(norm_prop_id("String {ABC} Name X"), "string {abc} name x");
  // The number needs more than 32 bits and must keep all its digits.
  EXPECT_EQ(norm_prop_id("Integer 0x1FFFFFFFF"), "integer 0x1ffffffff");
  EXPECT_EQ(mailbox_root("a/b@x"), "/users/a%2Fb@x");
  // As a path segment ".." would climb to the parent, so a fixed id takes its place.
  EXPECT_EQ(mailbox_root(".."), "/users/invalid-id");
}

}  // namespace
}  // namespace corvane::exchange
