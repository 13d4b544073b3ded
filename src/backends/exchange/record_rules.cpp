/*
 * Normalises and checks the record of an Exchange account. check() settles the common fields
 * first, then reads the Exchange part, tidies it and writes it back whether or not it was
 * accepted. The two shared lists pass through clean_mailboxes in turn with one set of addresses
 * already met, so an address in both stays a mailbox. sign_in_record runs the same check on a
 * temporary account, which holds a sign-in to the same rules.
 */
#include "backends/exchange/record_rules.h"

#include <set>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "config/account_part.h"

namespace corvane::exchange {

using json::field;
using json::omit_empty;

CORVANE_JSON_RECORD(SharedMailbox, field("email", &SharedMailbox::email),
                    field("name", &SharedMailbox::name, omit_empty))

CORVANE_JSON_RECORD(RecordPart, field("exchangeProtocol", &RecordPart::exchange_protocol, omit_empty),
                    field("msTenant", &RecordPart::ms_tenant, omit_empty),
                    field("msClientId", &RecordPart::ms_client_id, omit_empty),
                    field("sharedMailboxes", &RecordPart::shared_mailboxes, omit_empty),
                    field("sharedCalendars", &RecordPart::shared_calendars, omit_empty))

namespace {

constexpr size_t kSharedLimit = 50;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects the 8-4-4-4-12 form: 36 characters, dashes at 8, 13, 18 and 23, hex digits of either
// case elsewhere. Braces are not accepted.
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
  // For an empty address rfind gives npos, and the test ends before size() - 1 could wrap.
  size_t at = addr.rfind('@');
  if (at == std::string_view::npos || at == 0 || at == addr.size() - 1) return false;
  return addr.find_first_of(" \t\r\n/\\?#<>\"'") == std::string_view::npos;
}

std::string strip_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The cast keeps UTF-8 bytes from 0x80 up, which as a signed char would be negative and pass
    // for controls.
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
    // Controls go first, so that blanks they were shielding at the ends are trimmed too.
    std::string name = trim(strip_controls(entry.name));
    if (!valid_shared_address(addr)) throw errorf("invalid {} address {}", kind, quote(addr));
    // The first spelling of an address wins and case is ignored. Duplicates are gone before the
    // limit below is applied.
    if (!seen.insert(to_lower(addr)).second) continue;
    kept.push_back(SharedMailbox{std::move(addr), std::move(name)});
  }
  if (kept.size() > limit) throw errorf("at most {} {}s per account", limit, kind);
  return kept;
}

void check_shared_mailboxes(const config::Account& a, RecordPart& p) {
  // Starting with the account's own address drops it from both lists.
  std::set<std::string> seen{to_lower(a.email)};
  auto mailboxes = clean_mailboxes(p.shared_mailboxes, seen, "shared mailbox", kSharedLimit);
  auto calendars = clean_mailboxes(p.shared_calendars, seen, "shared calendar", kSharedLimit);
  // Assigned once both lists have passed: a bad calendar leaves the mailboxes as they were given.
  p.shared_mailboxes = std::move(mailboxes);
  p.shared_calendars = std::move(calendars);
}

void check(config::Account& a) {
  // When this throws, nothing below runs: an empty name is not filled in and the unused fields are
  // not cleared.
  config::check_mail_address(a);
  if (a.name.empty()) a.name = a.email;
  a.username = a.email;
  a.dav_url.clear();
  a.webdav_url.clear();
  a.webdav_username.clear();
  a.auth_type.clear();
  a.identities.clear();
  RecordPart p = config::read_part<RecordPart>(a);
  // What was normalised before a refusal stays in the record, as with the shared fields.
  try {
    if (p.exchange_protocol.empty()) p.exchange_protocol = "graph";
    if (p.exchange_protocol != "graph" && p.exchange_protocol != "ews") {
      throw errorf("unknown Exchange protocol {}", quote(p.exchange_protocol));
    }
    p.ms_tenant = trim(p.ms_tenant);
    p.ms_client_id = trim(p.ms_client_id);
    // The tenant becomes a path segment of the sign-in addresses.
    if (p.ms_tenant.find_first_of("/?#\\ ") != std::string::npos) {
      throw errorf("invalid tenant {}", quote(p.ms_tenant));
    }
    // An empty client id is accepted; blanks alone count as empty after the trim above.
    if (!p.ms_client_id.empty() && !is_guid(p.ms_client_id)) {
      throw Error("the client id must be a GUID (application id of the app registration)");
    }
    check_shared_mailboxes(a, p);
  } catch (...) {
    config::write_part(a, p);
    throw;
  }
  config::write_part(a, p);
}

}  // namespace

config::AccountRules record_rules() { return {.check = check, .part = config::part_reader<RecordPart>()}; }

config::Account sign_in_record(const std::string& email, const std::string& tenant, const std::string& client_id,
                               const std::string& protocol) {
  config::Account probe;
  probe.email = trim(email.empty() ? "user@example.com" : email);
  config::write_part(probe, RecordPart{.exchange_protocol = protocol, .ms_tenant = tenant, .ms_client_id = client_id});
  check(probe);
  return probe;
}

}  // namespace corvane::exchange
