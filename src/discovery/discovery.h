#pragma once
// Finding the server settings of a mail address: JMAP and CalDAV hosts by
// probing well-known addresses, IMAP and SMTP through DNS service records,
// with defaults for what is not found.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_fwd.h"

namespace corvane::discovery {

struct SrvRecord {
  std::string target;  // as in DNS, with its trailing "." ("." stands for no service)
  std::uint16_t port = 0;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
};

// The network look-ups of discovery; tests put their own in.
struct DiscoveryLookups {
  // The status of one HTTPS request without body (redirects are answers);
  // throws when no answer came.
  std::function<int(const Context& ctx, const std::string& method, const std::string& url)> http_status;
  // The records of "_service._tcp.domain" in the order to use them; throws
  // when the look-up fails.
  std::function<std::vector<SrvRecord>(const Context& ctx, const std::string& service, const std::string& domain)> srv;
};

// Look-ups over the system's resolver and its own HTTPS client (6 s per
// request, ordinary certificate checks, no redirects followed).
DiscoveryLookups system_lookups();

// {"domain", ["jmapUrl"], ["davUrl"], "imapHost", "imapPort", "imapSecurity",
// "smtpHost", "smtpPort", "smtpSecurity"}. Throws "invalid e-mail address";
// otherwise never fails. Every look-up shares one limit of 8 s.
Json autodiscover(const Context& ctx, const std::string& email, const DiscoveryLookups& lookups);

// The service records of a DNS answer message; throws when it is malformed.
std::vector<SrvRecord> parse_srv_answer(const unsigned char* msg, int len);

// Records by ascending priority, and within one priority in the weighted
// random order of RFC 2782; pick(n) gives a number in [0, n).
std::vector<SrvRecord> order_srv(std::vector<SrvRecord> records,
                                 const std::function<std::uint32_t(std::uint32_t)>& pick);

}  // namespace corvane::discovery
