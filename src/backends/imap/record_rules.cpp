#include "backends/imap/record_rules.h"

#include <string_view>

#include "base/error.h"

namespace corvane::imapacct {

namespace {

int default_port(std::string_view security, int tls, int plain) {
  if (security == "tls") return tls;
  if (security == "starttls" || security == "none") return plain;
  return 0;
}

void check(config::Account& a) {
  if (a.name.empty()) a.name = a.email;
  config::check_mail_address(a);
  if (a.imap_host.empty() || a.smtp_host.empty()) throw Error("IMAP and SMTP servers are required");
  if (a.imap_security.empty()) a.imap_security = "tls";
  if (a.smtp_security.empty()) a.smtp_security = "tls";
  if (a.imap_port == 0) a.imap_port = default_port(a.imap_security, 993, 143);
  if (a.smtp_port == 0) a.smtp_port = default_port(a.smtp_security, 465, 587);
  if (a.identities.empty()) {
    mail::Identity def{};
    def.id = "default";
    def.name = a.display_name;
    def.email = a.email;
    a.identities.push_back(std::move(def));
  }
}

}  // namespace

config::AccountRules record_rules() { return {.check = check}; }

}  // namespace corvane::imapacct
