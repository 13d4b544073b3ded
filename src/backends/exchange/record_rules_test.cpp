/*
 * Runs Exchange records through Account::validate and compares the outcome with what the rules
 * should leave behind. The first test is a table whose rows give an input, the expected error text
 * and the expected changes, so a refused record is checked for its partly normalised state as well
 * as its message. The second test feeds single addresses through the shared mailbox list. Both
 * register the Exchange rules first, since validation of an "exchange" account depends on them.
 */
#include "backends/exchange/record_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/validate_table.h"
#include "config/account_part.h"

namespace corvane::exchange {
namespace {

using config::Account;
using ::corvane::testing::identity;

// Gives n different addresses, box0@domain, box1@domain and so on, with empty names, so that none
// is lost as a duplicate and the size of the list is what the limit sees.
std::vector<SharedMailbox> numbered(int n, const std::string& domain) {
  std::vector<SharedMailbox> out;
  for (int i = 0; i < n; ++i) out.push_back({"box" + std::to_string(i) + "@" + domain, ""});
  return out;
}

// In each row an empty error text means the record is accepted. The last function states just the
// differences from the input: fields it does not mention must come out as they went in.
TEST(ExchangeAccountRecord, RulesOfItsFields) {
  config::register_account_rules("exchange", record_rules());
  ::corvane::testing::expect_validate({
      {"exchange clears what it does not use and defaults to graph",
       [](Account& a) {
         a.type = "exchange";
         // The blanks around the address must be gone before it is copied to name and username.
         a.email = " bob@contoso.com ";
         a.username = "someone-else";
         a.dav_url = "https://dav";
         a.webdav_url = "https://files";
         a.webdav_username = "w";
         a.auth_type = "bearer";
         a.identities = {identity("i", "Bob", "bob@contoso.com")};
         // Fields of other types, as a request may carry them.
         a.part.set(json::parse(R"({"imapHost": "imap.dropped", "jmapUrl": "jmap.dropped",)"
                                R"( "msTenant": "  contoso.onmicrosoft.com ",)"
                                R"( "msClientId": " 0f1E2d3c-4B5a-6978-8a9b-AbCdEf012345 "})"));
       },
       "",
       [](Account& a) {
         // No name was given, so the address fills it; the differing username is overwritten in
         // any case.
         a.email = "bob@contoso.com";
         a.name = "bob@contoso.com";
         a.username = "bob@contoso.com";
         a.dav_url.clear();
         a.webdav_url.clear();
         a.webdav_username.clear();
         a.auth_type.clear();
         a.identities.clear();
         // The client id keeps its mixed case: it is trimmed and checked, not rewritten. The part
         // has no field for imapHost or jmapUrl, so they are absent from the expected record.
         config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) {
           p.exchange_protocol = "graph";
           p.ms_tenant = "contoso.onmicrosoft.com";
           p.ms_client_id = "0f1E2d3c-4B5a-6978-8a9b-AbCdEf012345";
         });
       }},
      {"exchange ews with an empty client id",
       [](Account& a) {
         a.type = "exchange";
         // A name that is already set is kept, unlike the username.
         a.name = "Office";
         a.email = "bob@contoso.com";
         config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) {
           p.exchange_protocol = "ews";
           // Three blanks trim to an empty id, which skips the GUID check.
           p.ms_client_id = "   ";
         });
       },
       "",
       [](Account& a) {
         a.username = "bob@contoso.com";
         config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) { p.ms_client_id.clear(); });
       }},
      {"exchange protocol is matched exactly",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob@contoso.com";
         // The comparison is case-sensitive, and "EWS" stays in the record as given, because the
         // refusal comes before any other field of the part is touched.
         config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) { p.exchange_protocol = "EWS"; });
       },
       "unknown Exchange protocol \"EWS\"",
       [](Account& a) {
         // These were filled in before the protocol was looked at, so they remain after the
         // refusal.
         a.name = "bob@contoso.com";
         a.username = "bob@contoso.com";
       }},
      {"exchange without an address",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob";
         // Shows how far a record gets when its address is refused: the value is trimmed to "x"
         // but not cleared, and the name stays empty, as the clearing steps come after the address
         // check.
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
         // The outer blanks go before the check, so both the message and the stored tenant show
         // "contoso/../x".
         config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) { p.ms_tenant = " contoso/../x "; });
       },
       "invalid tenant \"contoso/../x\"",
       [](Account& a) {
         a.name = a.username = "bob@contoso.com";
         config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) {
           p.exchange_protocol = "graph";
           p.ms_tenant = "contoso/../x";
         });
       }},
      {"exchange tenant with an inner blank",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob@contoso.com";
         // Trimming does not reach a blank inside the tenant, so the character check has to catch
         // it.
         config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) { p.ms_tenant = "con toso"; });
       },
       "invalid tenant \"con toso\"",
       [](Account& a) {
         a.name = a.username = "bob@contoso.com";
         config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) { p.exchange_protocol = "graph"; });
       }},
      {"exchange client id that is not a GUID",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob@contoso.com";
         // Right length and dashes, but the last character is "g": this exercises the hex test
         // alone.
         config::edit_part<exchange::RecordPart>(
             a, [&](exchange::RecordPart& p) { p.ms_client_id = "0f1e2d3c-4b5a-6978-8a9b-abcdef01234g"; });
       },
       "the client id must be a GUID (application id of the app registration)",
       [](Account& a) {
         a.name = a.username = "bob@contoso.com";
         config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) { p.exchange_protocol = "graph"; });
       }},
      {"exchange client id with a misplaced dash",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob@contoso.com";
         // Still 36 characters, but grouped 7-5-4-4-12. The dash at index 7 stands where a hex
         // digit is due, so the length test alone would let this through.
         config::edit_part<exchange::RecordPart>(
             a, [&](exchange::RecordPart& p) { p.ms_client_id = "0f1e2d3-c4b5a-6978-8a9b-abcdef012345"; });
       },
       "the client id must be a GUID (application id of the app registration)",
       [](Account& a) {
         a.name = a.username = "bob@contoso.com";
         config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) { p.exchange_protocol = "graph"; });
       }},
      {"exchange shared lists drop duplicates, the own address and clean names",
       [](Account& a) {
         a.type = "exchange";
         a.email = "Bob@Contoso.com";
         config::edit_part<RecordPart>(a, [](RecordPart& p) {
           // The name literal is split after \x01 because a hex escape takes in as many hex digits
           // as follow, and the "a" of "am" is one. Of the four entries the second repeats the
           // first in another case and the third is the account itself, so two remain.
           p.shared_mailboxes = {{" Team@Contoso.com ",
                                  " Te\x01"
                                  "am\x7f "},
                                 {"team@contoso.com\t", "second"},
                                 {"bob@contoso.com", "me"},
                                 {"sales@contoso.com", ""}};
           p.shared_calendars = {{"SALES@contoso.com", "dup of a mailbox"},
                                 {"room@contoso.com", "Room\n1"},
                                 {"room@contoso.com", "again"}};
         });
       },
       "",
       [](Account& a) {
         a.name = a.username = "Bob@Contoso.com";
         config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) {
           p.exchange_protocol = "graph";
           p.shared_mailboxes = {{"Team@Contoso.com", "Team"}, {"sales@contoso.com", ""}};
           p.shared_calendars = {{"room@contoso.com", "Room1"}};
         });
       }},
      {"exchange 50 shared mailboxes are allowed",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob@contoso.com";
         config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) {
           p.shared_mailboxes = numbered(50, "contoso.com");
           // The list now has 51 entries, but BOX0 repeats box0 and is dropped before counting,
           // which leaves exactly the 50 allowed.
           p.shared_mailboxes.push_back({"BOX0@contoso.com", "duplicate, not counted"});
         });
       },
       "",
       [](Account& a) {
         a.name = a.username = "bob@contoso.com";
         config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) {
           p.exchange_protocol = "graph";
           // Removes the duplicate appended above; the other 50 must come back in their original
           // order.
           p.shared_mailboxes.pop_back();
         });
       }},
      {"exchange 51 shared mailboxes",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob@contoso.com";
         config::edit_part<exchange::RecordPart>(
             a, [&](exchange::RecordPart& p) { p.shared_mailboxes = numbered(51, "contoso.com"); });
       },
       "at most 50 shared mailboxs per account",
       [](Account& a) {
         a.name = a.username = "bob@contoso.com";
         // The protocol default was set before the lists were checked and is written back despite
         // the refusal. The 51 mailboxes stay untouched.
         config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) { p.exchange_protocol = "graph"; });
       }},
      {"exchange 51 shared calendars",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob@contoso.com";
         config::edit_part<exchange::RecordPart>(
             a, [&](exchange::RecordPart& p) { p.shared_calendars = numbered(51, "fabrikam.com"); });
       },
       "at most 50 shared calendars per account",
       [](Account& a) {
         a.name = a.username = "bob@contoso.com";
         config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) { p.exchange_protocol = "graph"; });
       }},
      {"exchange invalid calendar leaves both lists as given",
       [](Account& a) {
         a.type = "exchange";
         a.email = "bob@contoso.com";
         config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) {
           // This entry is valid and would be trimmed, yet the expected record keeps its blanks:
           // neither list is replaced unless both pass, and the "?" in the calendar address stops
           // the second.
           p.shared_mailboxes = {{" team@contoso.com ", ""}};
           p.shared_calendars = {{"room@contoso.com?x=1", ""}};
         });
       },
       "invalid shared calendar address \"room@contoso.com?x=1\"",
       [](Account& a) {
         a.name = a.username = "bob@contoso.com";
         config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) { p.exchange_protocol = "graph"; });
       }},
  });
}

TEST(ExchangeAccountRecord, SharedAddressRules) {
  config::register_account_rules("exchange", record_rules());
  struct Case {
    std::string address;
    bool valid;
  };
  // A valid address needs an "@" with something on either side and none of the refused characters.
  // No dot is required in the domain, so "a@b" passes, while the apostrophe in "o'neil" is enough
  // for a refusal.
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
    config::edit_part<exchange::RecordPart>(a, [&](exchange::RecordPart& p) {
      p.shared_mailboxes = {{c.address, "n"}};
    });
    if (c.valid) {
      EXPECT_NO_THROW(a.validate());
      const auto boxes = config::read_part<RecordPart>(a).shared_mailboxes;
      ASSERT_EQ(boxes.size(), 1u);
      // The valid cases have no outer blanks or controls, so the stored address must equal the
      // input exactly.
      EXPECT_EQ(boxes[0].email, c.address);
    } else {
      // Caught by hand rather than with EXPECT_THROW so that the message can be compared too.
      // ADD_FAILURE records a failure without throwing, so it does not end up in the catch below.
      try {
        a.validate();
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        EXPECT_EQ(e.text(), "invalid shared mailbox address " + quote(trim(c.address)));
      }
    }
  }
}

}  // namespace
}  // namespace corvane::exchange
