/*
 * Completes and checks the record of an account that uses IMAP and SMTP servers. Empty names,
 * security settings and ports get their defaults, and an account without identities gets one made
 * from its own address. The server fields are read into a copy, changed there and written back
 * after the host check has passed.
 */
#include "backends/imap/record_rules.h"

#include <string_view>

#include "base/error.h"
#include "config/account_part.h"

namespace corvane::imapacct {

using json::field;
using json::omit_empty;

CORVANE_JSON_RECORD(RecordPart, field("imapHost", &RecordPart::imap_host, omit_empty),
                    field("imapPort", &RecordPart::imap_port, omit_empty),
                    field("imapSecurity", &RecordPart::imap_security, omit_empty),
                    field("smtpHost", &RecordPart::smtp_host, omit_empty),
                    field("smtpPort", &RecordPart::smtp_port, omit_empty),
                    field("smtpSecurity", &RecordPart::smtp_security, omit_empty),
                    field("smtpUsername", &RecordPart::smtp_username, omit_empty))

namespace {

int default_port(std::string_view security, int tls, int plain) {
  if (security == "tls") return tls;
  if (security == "starttls" || security == "none") return plain;
  // Any other word, such as "ssl", gives 0, so the port stays unset rather than guessed.
  return 0;
}

void check(config::Account& a) {
  // Filled before the address check, so a record refused for its address has a name already.
  if (a.name.empty()) a.name = a.email;
  config::check_mail_address(a);
  RecordPart p = config::read_part<RecordPart>(a);
  if (p.imap_host.empty() || p.smtp_host.empty()) throw Error("IMAP and SMTP servers are required");
  if (p.imap_security.empty()) p.imap_security = "tls";
  if (p.smtp_security.empty()) p.smtp_security = "tls";
  if (p.imap_port == 0) p.imap_port = default_port(p.imap_security, 993, 143);
  if (p.smtp_port == 0) p.smtp_port = default_port(p.smtp_security, 465, 587);
  config::write_part(a, p);
  if (a.identities.empty()) {
    mail::Identity def{};
    def.id = "default";
    def.name = a.display_name;
    def.email = a.email;
    a.identities.push_back(std::move(def));
  }
}

}  // namespace

config::AccountRules record_rules() { return {.check = check, .part = config::part_reader<RecordPart>()}; }

}  // namespace corvane::imapacct
