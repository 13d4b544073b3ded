/*
 * Pins down the id forms as literal strings, since ids are handed out and must decode to the same
 * mailbox later. Valid ids are checked in both directions; for invalid ones the error text is
 * checked too, which tells a bad folder part from a bad UID.
 */
#include "backends/imap/ids.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace corvane::imapacct {
namespace {

TEST(ImapacctFolderIdTest, RoundTripsRawNames) {
  struct Case {
    std::string raw;
    std::string id;
  };
  const Case cases[] = {
      {"INBOX", "SU5CT1g"},
      {"", ""},
      {"A", "QQ"},
      {"AB", "QUI"},
      {"ABC", "QUJD"},
      {"Entw&APw-rfe", "RW50dyZBUHctcmZl"},
      // Bytes that need the URL-safe letters.
      {"\xfb\xff", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folder_id(c.raw), c.id) << c.raw;
    EXPECT_EQ(folder_raw(c.id), c.raw) << c.id;
  }
}

// In turn: padding, the two letters of the standard alphabet, a blank, a length that no byte count
// encodes to (five letters), and a character outside the alphabet.
TEST(ImapacctFolderIdTest, RejectsOtherForms) {
  for (const char* id : {"SU5CT1g=", "+_8", "/_8", "SU5C T1g", "SU5CT", "Q~"}) {
    try {
      folder_raw(id);
      ADD_FAILURE() << id << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "invalid folder id") << id;
    }
  }
}

TEST(ImapacctMessageIdTest, ParsesValidIds) {
  EXPECT_EQ(message_id("INBOX", 42), "SU5CT1g~42");
  EXPECT_EQ(parse_message_id("SU5CT1g~42"), (MessageRef{"INBOX", 42}));
  EXPECT_EQ(parse_message_id("SU5CT1g~4294967295"), (MessageRef{"INBOX", 4294967295u}));
  // Only the first "~" separates; the empty folder id is the empty name.
  EXPECT_EQ(parse_message_id("~7"), (MessageRef{"", 7}));
}

// The UID takes digits only, so a sign or a second "~" fails. In the last case the UID is fine,
// but the folder part is decoded first and its error is the one reported.
TEST(ImapacctMessageIdTest, RejectsInvalidIds) {
  struct Case {
    const char* id;
    const char* err;
  };
  const Case cases[] = {
      {"SU5CT1g~0", "invalid message id"},  {"SU5CT1g~4294967296", "invalid message id"},
      {"SU5CT1g~x", "invalid message id"},  {"SU5CT1g~", "invalid message id"},
      {"SU5CT1g~-1", "invalid message id"}, {"SU5CT1g~1~2", "invalid message id"},
      {"SU5CT1g", "invalid message id"},    {"SU5CT1g=~1", "invalid folder id"},
  };
  for (const auto& c : cases) {
    try {
      parse_message_id(c.id);
      ADD_FAILURE() << c.id << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.err) << c.id;
    }
  }
}

TEST(ImapacctLeafNameTest, TakesThePartAfterTheLastDelimiter) {
  struct Case {
    const char* name;
    const char* delim;
    const char* want;
  };
  const Case cases[] = {
      {"A.B.C", ".", "C"}, {"A/B", "/", "B"}, {"A.B", "", "A.B"}, {"AB", ".", "AB"}, {"A.", ".", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(leaf_name(c.name, c.delim), c.want) << c.name;
}

}  // namespace
}  // namespace corvane::imapacct
