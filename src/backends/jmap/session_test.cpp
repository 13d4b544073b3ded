/*
 * Checks that a push change becomes named events: ids under the account's own server id give that
 * account, other ids give a child of it, and an unknown type such as Foo gives nothing.
 */
#include "backends/jmap/session.h"

#include <gtest/gtest.h>

namespace corvane::jmapmail {
namespace {

TEST(JmapPush, ChangesBecomeEventsOfAccountAndChildren) {
  PushChange change{
      {"u1", {{"Email", "s1"}, {"Mailbox", "s2"}, {"Foo", "s3"}}},
      {"x", {{"CalendarEvent", "s4"}, {"ContactCard", "s5"}}},
  };
  std::vector<std::pair<std::string, std::string>> want{
      {"mail.changed", "acc"},
      {"calendar.changed", "acc~x"},
      {"contacts.changed", "acc~x"},
  };
  EXPECT_EQ(push_events("acc", "u1", change), want);
}

}  // namespace
}  // namespace corvane::jmapmail
