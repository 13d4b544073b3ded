/*
 * Runs the rules for IMAP account records over a table of accounts. Each row holds a title, a
 * function that fills in the account, the expected error text (empty when the record is accepted)
 * and a function with the changes the rules should make to it. The rules are registered under
 * "imap" first, the type that each row's account carries.
 */
#include "backends/imap/record_rules.h"

#include <gtest/gtest.h>

#include "support/validate_table.h"
#include "config/account_part.h"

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
         // The blanks and the tab around the address must go, and the name and user name below are
         // expected in the trimmed form too.
         a.email = "  ann@example.org\t";
         a.display_name = "Ann";
         // With an Exchange account's shared lists, as a request may carry them.
         a.part.set(json::parse(R"({"imapHost": "imap.example.org", "smtpHost": "smtp.example.org",)"
                                R"( "imapSecurity": "starttls", "smtpSecurity": "starttls",)"
                                R"( "sharedMailboxes": [{"email": "team@example.org", "name": "Team"}],)"
                                R"( "sharedCalendars": [{"email": "room@example.org"}]})"));
       },
       "",
       [](Account& a) {
         a.email = "ann@example.org";
         a.username = "ann@example.org";
         a.name = "ann@example.org";
         // For "starttls" default_port gives the plain ports, 143 and 587.
         config::edit_part<RecordPart>(a, [&](RecordPart& p) {
           p.imap_port = 143;
           p.smtp_port = 587;
         });
         a.identities = {identity("default", "Ann", "ann@example.org")};
       }},
      {"imap empty security becomes tls with implicit-TLS ports",
       [](Account& a) {
         a.type = "imap";
         a.name = "Work";
         a.email = "ann@example.org";
         // A user name that is given is trimmed but not replaced by the address.
         a.username = " ann ";
         config::edit_part<RecordPart>(a, [&](RecordPart& p) {
           p.imap_host = "imap";
           p.smtp_host = "smtp";
         });
       },
       "",
       [](Account& a) {
         a.username = "ann";
         config::edit_part<RecordPart>(a, [&](RecordPart& p) {
           p.imap_security = "tls";
           p.smtp_security = "tls";
           p.imap_port = 993;
           p.smtp_port = 465;
         });
         // The identity takes its name from the display name, which is empty here, and not from
         // the account name "Work".
         a.identities = {identity("default", "", "ann@example.org")};
       }},
      {"imap none security, an unknown security, given ports and identities stay",
       [](Account& a) {
         a.type = "imap";
         a.name = "Work";
         a.email = "ann@example.org";
         config::edit_part<RecordPart>(a, [&](RecordPart& p) {
           p.imap_host = "imap";
           p.smtp_host = "smtp";
           p.imap_security = "none";
           // Not one of the three known words: it stays as written and passes the check.
           p.smtp_security = "ssl";
         });
         a.identities = {identity("x1", "Other", "other@example.org")};
       },
       "",
       [](Account& a) {
         a.username = "ann@example.org";
         config::edit_part<RecordPart>(a, [&](RecordPart& p) {
           p.imap_port = 143;
           // No default belongs to "ssl", so the port remains 0, while "none" on the IMAP side
           // gives 143.
           p.smtp_port = 0;
         });
       }},
      {"imap keeps explicit ports",
       [](Account& a) {
         a.type = "imap";
         a.email = "ann@example.org";
         config::edit_part<RecordPart>(a, [&](RecordPart& p) {
           p.imap_host = "imap";
           p.smtp_host = "smtp";
           // A port other than 0 is kept, whatever the security setting would suggest.
           p.imap_port = 1143;
           p.smtp_port = 2525;
           p.imap_security = "none";
           p.smtp_security = "none";
         });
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
         config::edit_part<RecordPart>(a, [&](RecordPart& p) { p.imap_host = "imap"; });
       },
       "IMAP and SMTP servers are required",
       [](Account& a) {
         // Name and user name are filled in before the missing server is noticed. Ports, security
         // and the default identity come after that check, so they are not expected here.
         a.name = "ann@example.org";
         a.username = "ann@example.org";
       }},
      {"imap without an @ in the address",
       [](Account& a) {
         a.type = "imap";
         a.email = "ann";
         config::edit_part<RecordPart>(a, [&](RecordPart& p) {
           p.imap_host = "imap";
           p.smtp_host = "smtp";
         });
       },
       "a valid e-mail address is required",
       [](Account& a) {
         // The same holds for a bad address: the name is taken from it before it is refused.
         a.name = "ann";
         a.username = "ann";
       }},
  });
}

}  // namespace
}  // namespace corvane::imapacct
