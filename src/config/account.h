#pragma once
// The configured account as kept in "config.json": server settings and names,
// never a password. Its secrets live in the secret store under names derived
// from its id.

#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "mail/records.h"
#include "netutil/tls_options.h"

namespace corvane::config {

// A mailbox or calendar of another person that an Exchange account opens.
struct SharedMailbox {
  std::string email;
  std::string name;

  bool operator==(const SharedMailbox&) const = default;
};
CORVANE_JSON_DECLARE(SharedMailbox);

struct Account {
  std::string id;    // 16 lower-case hex digits (new_id)
  std::string type;  // the name of a registered type (account_rules.h)
  std::string name;
  std::string email;
  std::string display_name;
  std::string username;
  std::string jmap_url;   // session address or a bare host name
  std::string auth_type;  // JMAP: "basic" or "bearer"
  std::string imap_host;
  int imap_port = 0;
  std::string imap_security;  // "tls", "starttls" or "none"
  std::string smtp_host;
  int smtp_port = 0;
  std::string smtp_security;
  std::string smtp_username;
  std::string dav_url;
  std::string webdav_url;
  std::string webdav_username;
  std::string exchange_protocol;  // "graph" or "ews"
  std::string ms_tenant;
  std::string ms_client_id;
  std::vector<SharedMailbox> shared_mailboxes;
  std::vector<SharedMailbox> shared_calendars;
  netutil::TLSOptions tls;
  std::vector<mail::Identity> identities;

  // Normalises the account in place and checks it by the rules its type
  // registered; throws Error with a sentence for the user at the first rule
  // it fails (the rules after it are not applied).
  void validate();

  // Secret-store names of the account's password or sign-in grant, its SMTP
  // password and its WebDAV password.
  std::string secret_key() const { return "account:" + id; }
  std::string smtp_secret_key() const { return "account-smtp:" + id; }
  std::string webdav_secret_key() const { return "account-webdav:" + id; }

  bool operator==(const Account&) const = default;
};
CORVANE_JSON_DECLARE(Account);

// A new account, identity, outbox-item or sign-in id: 8 random bytes as 16
// lower-case hexadecimal digits.
std::string new_id();

}  // namespace corvane::config
