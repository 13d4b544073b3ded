#include "backends/jmap/record_rules.h"

namespace corvane::jmapmail {

namespace {

void check(config::Account& a) {
  if (a.name.empty()) a.name = a.email;
  config::check_mail_address(a);
  if (a.jmap_url.empty()) a.jmap_url = a.email.substr(a.email.rfind('@') + 1);
  if (a.auth_type.empty()) a.auth_type = "basic";
}

}  // namespace

config::AccountRules record_rules() { return {.check = check}; }

}  // namespace corvane::jmapmail
