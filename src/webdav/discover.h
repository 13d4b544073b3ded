#pragma once
// Discovery of a user's CalDAV or CardDAV service (RFC 6764, RFC 5397):
// from any URL on the server, down to a bare host name, to the principal,
// the home set, the calendar user addresses and the scheduling outbox.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "netutil/http_client.h"
#include "webdav/client.h"

namespace corvane::webdav {

struct Endpoint {
  Client client;  // the client that found the principal; may be bound to another host of the same site
  std::string principal;
  std::string home_set;
  std::vector<std::string> calendar_user_addresses;
  std::string schedule_outbox;  // empty when absent or on another host
};

// service is "caldav" or "carddav". A client to reuse is taken when it is
// bound to the URL's scheme and host. A 401 or 403 at any candidate is
// thrown at once as it came; otherwise every candidate failing throws
// "<KIND> discovery at <host> failed: <cause>".
Endpoint discover(const Context& ctx, const netutil::HttpClient& hc, std::string_view url, std::string_view service,
                  const Client* reuse, const Credentials& creds);

// Whether a redirect target may take the credentials of a discovery to
// another host: only over https, and only within one registrable domain by
// the Public Suffix List. IP literals are never one site with anything.
bool same_site(const Url& target, const Url& server);

}  // namespace corvane::webdav
