#include "config/account.h"

#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "config/account_rules.h"

namespace corvane::config {

using json::field;
using json::omit_empty;

CORVANE_JSON_RECORD(SharedMailbox, field("email", &SharedMailbox::email),
                    field("name", &SharedMailbox::name, omit_empty))

CORVANE_JSON_RECORD(
    Account, field("id", &Account::id), field("type", &Account::type), field("name", &Account::name),
    field("email", &Account::email), field("displayName", &Account::display_name),
    field("username", &Account::username), field("jmapUrl", &Account::jmap_url, omit_empty),
    field("authType", &Account::auth_type, omit_empty), field("imapHost", &Account::imap_host, omit_empty),
    field("imapPort", &Account::imap_port, omit_empty), field("imapSecurity", &Account::imap_security, omit_empty),
    field("smtpHost", &Account::smtp_host, omit_empty), field("smtpPort", &Account::smtp_port, omit_empty),
    field("smtpSecurity", &Account::smtp_security, omit_empty),
    field("smtpUsername", &Account::smtp_username, omit_empty), field("davUrl", &Account::dav_url, omit_empty),
    field("webdavUrl", &Account::webdav_url, omit_empty),
    field("webdavUsername", &Account::webdav_username, omit_empty),
    field("exchangeProtocol", &Account::exchange_protocol, omit_empty),
    field("msTenant", &Account::ms_tenant, omit_empty), field("msClientId", &Account::ms_client_id, omit_empty),
    field("sharedMailboxes", &Account::shared_mailboxes, omit_empty),
    field("sharedCalendars", &Account::shared_calendars, omit_empty), field("tls", &Account::tls),
    field("identities", &Account::identities, omit_empty))

std::string new_id() { return random_hex(8); }

void Account::validate() {
  const std::optional<AccountRules> rules = account_rules(type);
  if (!rules || !rules->shared_mailboxes) {
    shared_mailboxes.clear();
    shared_calendars.clear();
  }
  email = trim(email);
  username = trim(username);
  if (username.empty()) username = email;
  dav_url = trim(dav_url);
  webdav_url = trim(webdav_url);
  webdav_username = trim(webdav_username);
  if (webdav_url.empty()) webdav_username.clear();

  if (!rules) {
    // An unknown type is refused after the address check that mail types pass first.
    if (name.empty()) name = email;
    check_mail_address(*this);
    throw errorf("unknown account type {}", quote(type));
  }
  rules->check(*this);
}

}  // namespace corvane::config
