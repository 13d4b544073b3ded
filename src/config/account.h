#pragma once
// The configured account as kept in "config.json": server settings and names,
// never a password. Its secrets live in the secret store under names derived
// from its id.

#include <memory>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "mail/records.h"
#include "netutil/tls_options.h"

namespace corvane::config {

// The fields of a record that belong to its type, kept as config.json holds
// them: an object that the type's backend reads, writes and checks through
// account_part.h; the shared record never looks inside.
class TypePart {
 public:
  // An empty object when nothing was set.
  const Json& json() const;
  void set(Json fields);

  bool operator==(const TypePart& other) const;

 private:
  std::shared_ptr<const Json> fields_;  // shared between copies, never changed in place
};

struct Account {
  std::string id;    // 16 lower-case hex digits (new_id)
  std::string type;  // the name of a registered type (account_rules.h)
  std::string name;
  std::string email;
  std::string display_name;
  std::string username;
  TypePart part;          // the fields of its type (account_part.h)
  std::string auth_type;  // "bearer": the secret is a token, for the account's DAV services too
  // The CalDAV/CardDAV and WebDAV services attached to the types that ask for
  // them (the descriptor's DavAttachment).
  std::string dav_url;
  std::string webdav_url;
  std::string webdav_username;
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
