#include "config/account.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "config/account_rules.h"
#include "support/validate_table.h"

namespace corvane::config {
namespace {

// validate trims what every account shares, then asks the type's rules for
// the rest; only a type that opens shared mailboxes keeps them.
TEST(AccountValidate, SharedFieldsThenTheTypesRules) {
  register_account_rules("test-plain", {.check = [](Account& a) { a.name = "checked " + a.username; }});
  register_account_rules("test-shared", {.check =
                                             [](Account& a) {
                                               if (a.email.empty()) throw Error("no address");
                                             },
                                         .shared_mailboxes = true});
  const std::vector<SharedMailbox> boxes = {{"team@example.org", "Team"}};
  ::corvane::testing::expect_validate({
      {"the type's rules see the trimmed fields; shared lists are dropped",
       [&](Account& a) {
         a.type = "test-plain";
         a.email = " ann@example.org\t";
         a.dav_url = " https://dav.example.org/ ";
         a.webdav_username = " w ";
         a.shared_mailboxes = boxes;
         a.shared_calendars = boxes;
       },
       "",
       [](Account& a) {
         a.email = "ann@example.org";
         a.username = "ann@example.org";
         a.name = "checked ann@example.org";
         a.dav_url = "https://dav.example.org/";
         a.webdav_username.clear();  // no WebDAV address
         a.shared_mailboxes.clear();
         a.shared_calendars.clear();
       }},
      {"a type that opens shared mailboxes keeps them",
       [&](Account& a) {
         a.type = "test-shared";
         a.email = "ann@example.org";
         a.username = " ann ";
         a.shared_mailboxes = boxes;
         a.shared_calendars = boxes;
       },
       "", [](Account& a) { a.username = "ann"; }},
      {"the type's refusal",
       [&](Account& a) {
         a.type = "test-shared";
         a.shared_mailboxes = boxes;
       },
       "no address", [](Account&) {}},
      {"unknown type after the address check",
       [](Account& a) {
         a.type = "pop3";
         a.email = "ann@example.org";
       },
       "unknown account type \"pop3\"",
       [](Account& a) {
         a.name = "ann@example.org";
         a.username = "ann@example.org";
       }},
      {"empty type", [](Account& a) { a.email = "ann@example.org"; }, "unknown account type \"\"",
       [](Account& a) {
         a.name = "ann@example.org";
         a.username = "ann@example.org";
       }},
  });
}

TEST(Account, SecretNamesAndNewIDs) {
  Account a;
  a.id = "0123456789abcdef";
  EXPECT_EQ(a.secret_key(), "account:0123456789abcdef");
  EXPECT_EQ(a.smtp_secret_key(), "account-smtp:0123456789abcdef");
  EXPECT_EQ(a.webdav_secret_key(), "account-webdav:0123456789abcdef");

  std::string first = new_id();
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_NE(first, new_id());
}

}  // namespace
}  // namespace corvane::config
