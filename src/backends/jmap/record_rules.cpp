/*
 * Completes an account record: an empty name becomes the email address, an empty session address
 * its domain, and an empty auth type "basic".
 */
#include "backends/jmap/record_rules.h"

#include "config/account_part.h"

namespace corvane::jmapmail {

CORVANE_JSON_RECORD(RecordPart, json::field("jmapUrl", &RecordPart::jmap_url, json::omit_empty))

namespace {

void check(config::Account& a) {
  if (a.name.empty()) a.name = a.email;
  config::check_mail_address(a);
  RecordPart p = config::read_part<RecordPart>(a);
  // Searches from the end because a quoted local part may itself hold an @.
  if (p.jmap_url.empty()) p.jmap_url = a.email.substr(a.email.rfind('@') + 1);
  config::write_part(a, p);
  if (a.auth_type.empty()) a.auth_type = "basic";
}

}  // namespace

config::AccountRules record_rules() { return {.check = check, .part = config::part_reader<RecordPart>()}; }

}  // namespace corvane::jmapmail
