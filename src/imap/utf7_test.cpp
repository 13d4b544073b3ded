#include "imap/utf7.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::imap {
namespace {

TEST(MailboxNameTest, EncodesAndDecodesBothWays) {
  struct Case {
    std::string name, raw;
  };
  const std::vector<Case> cases = {
      {"Entwürfe", "Entw&APw-rfe"},
      {"R&D", "R&-D"},
      {"INBOX/Sent Items", "INBOX/Sent Items"},
      {"", ""},
      {"&", "&-"},
      {"Ñandú", "&ANE-and&APo-"},
      {"日本語", "&ZeVnLIqe-"},  // one run, one group
      {"a😀b", "a&2D3eAA-b"},     // surrogate pair inside one run
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"tab\there", "tab&AAk-here"},  // control characters are encoded too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_mailbox(c.name), c.raw) << c.name;
    EXPECT_EQ(decode_mailbox(c.raw), c.name) << c.raw;
  }
}

TEST(MailboxNameTest, InvalidUtf8EncodesAsReplacement) {
  // U+FFFD is written into the group; decoding drops it again.
  EXPECT_EQ(encode_mailbox("a\xff"
                           "b"),
            "a&,,0-b");
  EXPECT_EQ(decode_mailbox("a&,,0-b"), "ab");
}

TEST(MailboxNameTest, DecodeKeepsWhatItCannotRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a&bc", "a&bc"},                // no closing hyphen
      {"x&ZeVnLIqe-&Z", "x日本語&Z"},  // the rest after an open group stays
      {"&A-", "&A-"},                  // impossible base64 length
      {"&AA-", "&AA-"},                // one byte: odd count
      {"&A!B-", "&A!B-"},              // foreign character
      {"&AAk=-", "&AAk=-"},            // padding is not part of the form
      {"&2D0-", ""},                   // a lone high surrogate is dropped
      {"a-b&-c", "a-b&c"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(decode_mailbox(raw), want) << raw;
}

TEST(UidSetTest, FormatsSortedRanges) {
  struct Case {
    std::vector<uint32_t> uids;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{7, 1, 2, 3, 3}, "1:3,7"},
      {{5}, "5"},
      {{5, 5}, "5"},
      {{1, 3, 5}, "1,3,5"},
      {{}, ""},
      {{10, 9, 8, 20, 21, 1}, "1,8:10,20:21"},
      {{4294967295u, 4294967294u, 0}, "0,4294967294:4294967295"},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> before = c.uids;
    EXPECT_EQ(format_uid_set(c.uids), c.want);
    EXPECT_EQ(c.uids, before);  // the caller's list is left alone
  }
}

}  // namespace
}  // namespace corvane::imap
