#include "config/account.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"

namespace corvane::config {
namespace {

using Edit = std::function<void(Account&)>;

mail::Identity identity(std::string id, std::string name, std::string email) {
  mail::Identity i{};
  i.id = std::move(id);
  i.name = std::move(name);
  i.email = std::move(email);
  return i;
}

std::vector<SharedMailbox> numbered(int n, const std::string& domain) {
  std::vector<SharedMailbox> out;
  for (int i = 0; i < n; ++i) out.push_back({"box" + std::to_string(i) + "@" + domain, ""});
  return out;
}

struct ValidateCase {
  std::string label;
  Edit input;         // the account handed to validate
  std::string error;  // "" when it passes
  Edit changes;       // what validate changes in the input, the failing case included
};

// Every case compares the whole account after validate with the input plus
// the expected changes, so a rule that touches a field it should not fails too.
TEST(AccountValidate, RulesByType) {
  const std::vector<ValidateCase> cases = {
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
      {"jmap without address takes the text after the last @",
       [](Account& a) {
         a.type = "jmap";
         a.email = "\"a@b\"@mail.example.org";
         a.webdav_username = "  dav-user ";
       },
       "",
       [](Account& a) {
         a.name = a.email;
         a.username = a.email;
         a.jmap_url = "mail.example.org";
         a.auth_type = "basic";
         a.webdav_username.clear();  // no WebDAV address
       }},
      {"jmap keeps its address and bearer kind, trims WebDAV settings",
       [](Account& a) {
         a.type = "jmap";
         a.email = "ann@example.org";
         a.jmap_url = "https://jmap.example.org/.well-known/jmap";
         a.auth_type = "bearer";
         a.webdav_url = " https://files.example.org/ ";
         a.webdav_username = " ann ";
         a.dav_url = "\thttps://dav.example.org/\n";
       },
       "",
       [](Account& a) {
         a.name = "ann@example.org";
         a.username = "ann@example.org";
         a.webdav_url = "https://files.example.org/";
         a.webdav_username = "ann";
         a.dav_url = "https://dav.example.org/";
       }},
      {"dav with only WebDAV and an address-like user name",
       [](Account& a) {
         a.type = "dav";
         a.webdav_url = "https://files.example.org/";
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
         a.email = "carl@example.org";
         a.username = "c";
       },
       "", [](Account& a) { a.name = "carl@example.org"; }},
      {"dav without any server",
       [](Account& a) {
         a.type = "dav";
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
      {"exchange clears what it does not use and defaults to graph",
       [](Account& a) {
         a.type = "exchange";
         a.email = " bob@contoso.com ";
         a.username = "someone-else";
         a.dav_url = "https://dav";
         a.webdav_url = "https://files";
         a.webdav_username = "w";
         a.auth_type = "bearer";
         a.identities = {identity("i", "Bob", "bob@contoso.com")};
         a.imap_host = "imap.kept";
         a.jmap_url = "jmap.kept";
         a.ms_tenant = "  contoso.onmicrosoft.com ";
         a.ms_client_id = " 0f1E2d3c-4B5a-6978-8a9b-AbCdEf012345 ";
       },
       "",
       [](Account& a) {
         a.email = "bob@contoso.com";
         a.name = "bob@contoso.com";
         a.username = "bob@contoso.com";
         a.dav_url.clear();
         a.webdav_url.clear();
         a.webdav_username.clear();
         a.auth_type.clear();
         a.identities.clear();
         a.exchange_protocol = "graph";
         a.ms_tenant = "contoso.onmicrosoft.com";
         a.ms_client_id = "0f1E2d3c-4B5a-6978-8a9b-AbCdEf012345";
       }},
      {"exchange ews with an empty client id",
       [](Account& a) {
         a.type = "exchange";
         a.name = "Office";
         a.email = "bob@contoso.com";
         a.exchange_protocol = "ews";
         a.ms_client_id = "   ";
       },
       "",
       [](Account& a) {
         a.username = "bob@contoso.com";
         a.ms_client_id.clear();
       }},
      {"exchange protocol is matched exactly",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob@contoso.com";
         a.exchange_protocol = "EWS";
       },
       "unknown Exchange protocol \"EWS\"",
       [](Account& a) {
         a.name = "bob@contoso.com";
         a.username = "bob@contoso.com";
       }},
      {"exchange without an address",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob";
         a.dav_url = " x ";
       },
       "a valid e-mail address is required",
       [](Account& a) {
         a.username = "bob";
         a.dav_url = "x";
       }},
      {"exchange tenant with a slash",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob@contoso.com";
         a.ms_tenant = " contoso/../x ";
       },
       "invalid tenant \"contoso/../x\"",
       [](Account& a) {
         a.name = a.username = "bob@contoso.com";
         a.exchange_protocol = "graph";
         a.ms_tenant = "contoso/../x";
       }},
      {"exchange tenant with an inner blank",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob@contoso.com";
         a.ms_tenant = "con toso";
       },
       "invalid tenant \"con toso\"",
       [](Account& a) {
         a.name = a.username = "bob@contoso.com";
         a.exchange_protocol = "graph";
       }},
      {"exchange client id that is not a GUID",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob@contoso.com";
         a.ms_client_id = "0f1e2d3c-4b5a-6978-8a9b-abcdef01234g";
       },
       "the client id must be a GUID (application id of the app registration)",
       [](Account& a) {
         a.name = a.username = "bob@contoso.com";
         a.exchange_protocol = "graph";
       }},
      {"exchange client id with a misplaced dash",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob@contoso.com";
         a.ms_client_id = "0f1e2d3-c4b5a-6978-8a9b-abcdef012345";
       },
       "the client id must be a GUID (application id of the app registration)",
       [](Account& a) {
         a.name = a.username = "bob@contoso.com";
         a.exchange_protocol = "graph";
       }},
      {"exchange shared lists drop duplicates, the own address and clean names",
       [](Account& a) {
         a.type = "exchange";
         a.email = "Bob@Contoso.com";
         a.shared_mailboxes = {{" Team@Contoso.com ",
                                " Te\x01"
                                "am\x7f "},
                               {"team@contoso.com\t", "second"},
                               {"bob@contoso.com", "me"},
                               {"sales@contoso.com", ""}};
         a.shared_calendars = {
             {"SALES@contoso.com", "dup of a mailbox"}, {"room@contoso.com", "Room\n1"}, {"room@contoso.com", "again"}};
       },
       "",
       [](Account& a) {
         a.name = a.username = "Bob@Contoso.com";
         a.exchange_protocol = "graph";
         a.shared_mailboxes = {{"Team@Contoso.com", "Team"}, {"sales@contoso.com", ""}};
         a.shared_calendars = {{"room@contoso.com", "Room1"}};
       }},
      {"exchange 50 shared mailboxes are allowed",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob@contoso.com";
         a.shared_mailboxes = numbered(50, "contoso.com");
         a.shared_mailboxes.push_back({"BOX0@contoso.com", "duplicate, not counted"});
       },
       "",
       [](Account& a) {
         a.name = a.username = "bob@contoso.com";
         a.exchange_protocol = "graph";
         a.shared_mailboxes.pop_back();
       }},
      {"exchange 51 shared mailboxes",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob@contoso.com";
         a.shared_mailboxes = numbered(51, "contoso.com");
       },
       "at most 50 shared mailboxs per account",
       [](Account& a) {
         a.name = a.username = "bob@contoso.com";
         a.exchange_protocol = "graph";
       }},
      {"exchange 51 shared calendars",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob@contoso.com";
         a.shared_calendars = numbered(51, "fabrikam.com");
       },
       "at most 50 shared calendars per account",
       [](Account& a) {
         a.name = a.username = "bob@contoso.com";
         a.exchange_protocol = "graph";
       }},
      {"exchange invalid calendar leaves both lists as given",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob@contoso.com";
         a.shared_mailboxes = {{" team@contoso.com ", ""}};
         a.shared_calendars = {{"room@contoso.com?x=1", ""}};
       },
       "invalid shared calendar address \"room@contoso.com?x=1\"",
       [](Account& a) {
         a.name = a.username = "bob@contoso.com";
         a.exchange_protocol = "graph";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Account got;
    c.input(got);
    Account want = got;
    c.changes(want);
    std::string err;
    try {
      got.validate();
    } catch (const Error& e) {
      err = e.text();
    }
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(json::encode(got, 2), json::encode(want, 2));
  }
}

TEST(AccountValidate, SharedAddressRules) {
  struct Case {
    std::string address;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a@b", true},
      {"first.last+tag@sub.example.org", true},
      {"\"x@y\"@example.org", false},  // quotes are refused even in a valid place
      {"", false},
      {"@example.org", false},
      {"team@", false},
      {"team", false},
      {"te am@example.org", false},
      {"team@exa\tmple.org", false},
      {"team@example.org/x", false},
      {"team\\x@example.org", false},
      {"team@example.org#", false},
      {"<team@example.org>", false},
      {"o'neil@example.org", false},
      {"a\r\n@example.org", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Account a;
    a.type = "exchange";
    a.email = "bob@contoso.com";
    a.shared_mailboxes = {{c.address, "n"}};
    if (c.valid) {
      EXPECT_NO_THROW(a.validate());
      ASSERT_EQ(a.shared_mailboxes.size(), 1u);
      EXPECT_EQ(a.shared_mailboxes[0].email, c.address);
    } else {
      try {
        a.validate();
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        EXPECT_EQ(e.text(), "invalid shared mailbox address " + quote(trim(c.address)));
      }
    }
  }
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
