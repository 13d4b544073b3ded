#include "backends/imap/record_rules.h"

#include <gtest/gtest.h>

#include "support/validate_table.h"

namespace corvane::imapacct {
namespace {

using config::Account;
using ::corvane::testing::identity;

TEST(ImapAccountRecord, RulesOfItsFields) {
  config::register_account_rules("imap", record_rules());
  ::corvane::testing::expect_validate({
      {"imap starttls fills plain ports, names and a default identity",
       [](Account& a) {
         a.type = "imap";
         a.email = "  ann@example.org\t";
         a.display_name = "Ann";
         a.imap_host = "imap.example.org";
         a.smtp_host = "smtp.example.org";
         a.imap_security = "starttls";
         a.smtp_security = "starttls";
         a.shared_mailboxes = {{"team@example.org", "Team"}};
         a.shared_calendars = {{"room@example.org", ""}};
       },
       "",
       [](Account& a) {
         a.email = "ann@example.org";
         a.username = "ann@example.org";
         a.name = "ann@example.org";
         a.imap_port = 143;
         a.smtp_port = 587;
         a.shared_mailboxes.clear();
         a.shared_calendars.clear();
         a.identities = {identity("default", "Ann", "ann@example.org")};
       }},
      {"imap empty security becomes tls with implicit-TLS ports",
       [](Account& a) {
         a.type = "imap";
         a.name = "Work";
         a.email = "ann@example.org";
         a.username = " ann ";
         a.imap_host = "imap";
         a.smtp_host = "smtp";
       },
       "",
       [](Account& a) {
         a.username = "ann";
         a.imap_security = "tls";
         a.smtp_security = "tls";
         a.imap_port = 993;
         a.smtp_port = 465;
         a.identities = {identity("default", "", "ann@example.org")};
       }},
      {"imap none security, an unknown security, given ports and identities stay",
       [](Account& a) {
         a.type = "imap";
         a.name = "Work";
         a.email = "ann@example.org";
         a.imap_host = "imap";
         a.smtp_host = "smtp";
         a.imap_security = "none";
         a.smtp_security = "ssl";
         a.identities = {identity("x1", "Other", "other@example.org")};
       },
       "",
       [](Account& a) {
         a.username = "ann@example.org";
         a.imap_port = 143;
         a.smtp_port = 0;
       }},
      {"imap keeps explicit ports",
       [](Account& a) {
         a.type = "imap";
         a.email = "ann@example.org";
         a.imap_host = "imap";
         a.smtp_host = "smtp";
         a.imap_port = 1143;
         a.smtp_port = 2525;
         a.imap_security = "none";
         a.smtp_security = "none";
       },
       "",
       [](Account& a) {
         a.name = "ann@example.org";
         a.username = "ann@example.org";
         a.identities = {identity("default", "", "ann@example.org")};
       }},
      {"imap without SMTP host",
       [](Account& a) {
         a.type = "imap";
         a.email = "ann@example.org";
         a.imap_host = "imap";
       },
       "IMAP and SMTP servers are required",
       [](Account& a) {
         a.name = "ann@example.org";
         a.username = "ann@example.org";
       }},
      {"imap without an @ in the address",
       [](Account& a) {
         a.type = "imap";
         a.email = "ann";
         a.imap_host = "imap";
         a.smtp_host = "smtp";
       },
       "a valid e-mail address is required",
       [](Account& a) {
         a.name = "ann";
         a.username = "ann";
       }},
  });
}

}  // namespace
}  // namespace corvane::imapacct
