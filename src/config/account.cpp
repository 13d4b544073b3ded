#include "config/account.h"

#include <set>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"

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

namespace {

constexpr size_t kSharedLimit = 50;

bool valid_email(std::string_view email) { return email.find('@') != std::string_view::npos; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_guid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!is_hex(s[i])) {
      return false;
    }
  }
  return true;
}

// An address that could name a mailbox and that cannot smuggle path or URL
// syntax into the requests built from it.
bool valid_shared_address(std::string_view addr) {
  size_t at = addr.rfind('@');
  if (at == std::string_view::npos || at == 0 || at == addr.size() - 1) return false;
  return addr.find_first_of(" \t\r\n/\\?#<>\"'") == std::string_view::npos;
}

std::string strip_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) continue;
    out.push_back(c);
  }
  return out;
}

std::vector<SharedMailbox> clean_mailboxes(const std::vector<SharedMailbox>& list, std::set<std::string>& seen,
                                           std::string_view kind, size_t limit) {
  std::vector<SharedMailbox> kept;
  for (const auto& entry : list) {
    std::string addr = trim(entry.email);
    std::string name = trim(strip_controls(entry.name));
    if (!valid_shared_address(addr)) throw errorf("invalid {} address {}", kind, quote(addr));
    if (!seen.insert(to_lower(addr)).second) continue;
    kept.push_back(SharedMailbox{std::move(addr), std::move(name)});
  }
  if (kept.size() > limit) throw errorf("at most {} {}s per account", limit, kind);
  return kept;
}

void validate_shared_mailboxes(Account& a) {
  std::set<std::string> seen{to_lower(a.email)};
  auto mailboxes = clean_mailboxes(a.shared_mailboxes, seen, "shared mailbox", kSharedLimit);
  auto calendars = clean_mailboxes(a.shared_calendars, seen, "shared calendar", kSharedLimit);
  a.shared_mailboxes = std::move(mailboxes);
  a.shared_calendars = std::move(calendars);
}

void validate_exchange(Account& a) {
  if (a.email.empty() || !valid_email(a.email)) throw Error("a valid e-mail address is required");
  if (a.name.empty()) a.name = a.email;
  a.username = a.email;
  a.dav_url.clear();
  a.webdav_url.clear();
  a.webdav_username.clear();
  a.auth_type.clear();
  a.identities.clear();
  if (a.exchange_protocol.empty()) a.exchange_protocol = "graph";
  if (a.exchange_protocol != "graph" && a.exchange_protocol != "ews") {
    throw errorf("unknown Exchange protocol {}", quote(a.exchange_protocol));
  }
  a.ms_tenant = trim(a.ms_tenant);
  a.ms_client_id = trim(a.ms_client_id);
  // The tenant becomes a path segment of the sign-in addresses.
  if (a.ms_tenant.find_first_of("/?#\\ ") != std::string::npos) {
    throw errorf("invalid tenant {}", quote(a.ms_tenant));
  }
  if (!a.ms_client_id.empty() && !is_guid(a.ms_client_id)) {
    throw Error("the client id must be a GUID (application id of the app registration)");
  }
  validate_shared_mailboxes(a);
}

int default_port(std::string_view security, int tls, int plain) {
  if (security == "tls") return tls;
  if (security == "starttls" || security == "none") return plain;
  return 0;
}

}  // namespace

bool known_account_type(const std::string& type) {
  return type == "imap" || type == "jmap" || type == "dav" || type == "exchange";
}

Account microsoft_sign_in_record(const std::string& email, const std::string& tenant, const std::string& client_id,
                                 const std::string& protocol) {
  Account probe;
  probe.type = "exchange";
  probe.email = email.empty() ? "user@example.com" : email;
  probe.ms_tenant = tenant;
  probe.ms_client_id = client_id;
  probe.exchange_protocol = protocol;
  probe.validate();
  return probe;
}

void Account::validate() {
  if (type != "exchange") {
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

  if (type == "dav") {
    if (dav_url.empty() && webdav_url.empty()) throw Error("a CalDAV/CardDAV or WebDAV server is required");
    if (username.empty()) throw Error("a user name is required");
    if (email.empty() && username.find('@') != std::string::npos) email = username;
    if (name.empty()) name = !email.empty() ? email : username;
    return;
  }
  if (type == "exchange") {
    validate_exchange(*this);
    return;
  }

  if (name.empty()) name = email;
  if (email.empty() || !valid_email(email)) throw Error("a valid e-mail address is required");
  if (type == "imap") {
    if (imap_host.empty() || smtp_host.empty()) throw Error("IMAP and SMTP servers are required");
    if (imap_security.empty()) imap_security = "tls";
    if (smtp_security.empty()) smtp_security = "tls";
    if (imap_port == 0) imap_port = default_port(imap_security, 993, 143);
    if (smtp_port == 0) smtp_port = default_port(smtp_security, 465, 587);
    if (identities.empty()) {
      mail::Identity def{};
      def.id = "default";
      def.name = display_name;
      def.email = email;
      identities.push_back(std::move(def));
    }
  } else if (type == "jmap") {
    if (jmap_url.empty()) jmap_url = email.substr(email.rfind('@') + 1);
    if (auth_type.empty()) auth_type = "basic";
  } else {
    throw errorf("unknown account type {}", quote(type));
  }
}

}  // namespace corvane::config
