/*
 * Checks Account::validate through two types registered here, then the form of ids and secret
 * names. Each table row prepares an account, gives the error text expected (empty for success) and
 * lists the edits validate is expected to make, including those that stay after a failure.
 */
#include "config/account.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "config/account_part.h"
#include "config/account_rules.h"
#include "support/validate_table.h"

namespace corvane::config {
namespace {

// The fields a test type keeps of its own.
struct TestPart {
  std::string server;
};
CORVANE_JSON_DECLARE(TestPart);
CORVANE_JSON_RECORD(TestPart, json::field("server", &TestPart::server, json::omit_empty))

// validate trims what every account shares, then asks the type's rules for
// the rest; the record keeps only the fields of its own type.
TEST(AccountValidate, SharedFieldsThenTheTypesRules) {
  // Has no part reader, so validate empties the part of such an account. The check copies username
  // into name, which shows that username was already filled from the trimmed address when the
  // check ran.
  register_account_rules("test-plain", {.check = [](Account& a) { a.name = "checked " + a.username; }});
  register_account_rules("test-part", {.check =
                                           [](Account& a) {
                                             if (a.email.empty()) throw Error("no address");
                                             edit_part<TestPart>(a, [](TestPart& p) { p.server = trim(p.server); });
                                           },
                                       .part = part_reader<TestPart>()});
  // TestPart knows "server" but not "imapHost". A test-part account therefore keeps only "server",
  // while a test-plain account loses both.
  const Json foreign = json::parse(R"({"server": " s.example.org ", "imapHost": "imap.example.org"})");
  ::corvane::testing::expect_validate({
      {"the type's rules see the trimmed fields; fields of other types are dropped",
       [&](Account& a) {
         a.type = "test-plain";
         a.email = " ann@example.org\t";
         a.dav_url = " https://dav.example.org/ ";
         a.webdav_username = " w ";
         a.part.set(foreign);
       },
       "",
       [](Account& a) {
         a.email = "ann@example.org";
         a.username = "ann@example.org";
         a.name = "checked ann@example.org";
         a.dav_url = "https://dav.example.org/";
         a.webdav_username.clear();  // no WebDAV address
         a.part.set(Json::object());
       }},
      {"a type with fields of its own keeps them, as its rules leave them",
       [&](Account& a) {
         a.type = "test-part";
         a.email = "ann@example.org";
         a.username = " ann ";
         a.part.set(foreign);
       },
       "",
       [](Account& a) {
         a.username = "ann";
         a.part.set(json::parse(R"({"server": "s.example.org"})"));
       }},
      {"the type's refusal",
       [&](Account& a) {
         a.type = "test-part";
         // The server is already trimmed and the address is empty, so username stays empty too and
         // the refusal leaves the account as it was.
         a.part.set(json::parse(R"({"server": "s"})"));
       },
       "no address", [](Account&) {}},
      {"unknown type after the address check",
       [](Account& a) {
         // No rules are registered under this name. Name and username are still filled from the
         // address before the throw, so both edits are expected on the failed account.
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
  // Two ids of 64 random bits are equal by chance about once in 2^64 runs.
  EXPECT_NE(first, new_id());
}

}  // namespace
}  // namespace corvane::config
