/*
 * Feeds the dav rules through the shared validation table. Each row fills an account, gives the
 * expected error text or an empty one, and then edits the account into what validation should
 * leave behind.
 */
#include "backends/dav/record_rules.h"

#include <gtest/gtest.h>

#include "support/validate_table.h"

namespace corvane::dav {
namespace {

using config::Account;
using ::corvane::testing::identity;

TEST(DavAccountRecord, RulesOfItsFields) {
  // Registered under the same type name that the rows set.
  config::register_account_rules("dav", record_rules());
  ::corvane::testing::expect_validate({
      {"dav with only WebDAV and an address-like user name",
       [](Account& a) {
         a.type = "dav";
         a.webdav_url = "https://files.example.org/";
         // The expected name has no blanks although check does not trim, so the trimming happens
         // outside these rules.
         a.username = " carl@example.org ";
       },
       "",
       [](Account& a) {
         a.username = "carl@example.org";
         a.email = "carl@example.org";
         a.name = "carl@example.org";
       }},
      {"dav with a plain user name is named after it and needs no address",
       [](Account& a) {
         a.type = "dav";
         a.dav_url = "https://dav.example.org/";
         a.username = "carl";
       },
       "", [](Account& a) { a.name = "carl"; }},
      {"dav prefers the address for the name",
       [](Account& a) {
         a.type = "dav";
         a.dav_url = "https://dav.example.org/";
         // Address and user name differ, so the expected name shows which one wins.
         a.email = "carl@example.org";
         a.username = "c";
       },
       "", [](Account& a) { a.name = "carl@example.org"; }},
      {"dav without any server",
       [](Account& a) {
         a.type = "dav";
         // check only tests for empty, so this is refused only if the blanks are gone before it
         // runs.
         a.dav_url = "   ";
         a.username = "carl";
       },
       "a CalDAV/CardDAV or WebDAV server is required", [](Account& a) { a.dav_url.clear(); }},
      {"dav without user name or address",
       [](Account& a) {
         a.type = "dav";
         a.dav_url = "https://dav.example.org/";
       },
       "a user name is required", [](Account&) {}},
  });
}

}  // namespace
}  // namespace corvane::dav
