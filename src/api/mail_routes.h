#pragma once
// The account, mail, outbox and message-content routes. They reach the
// account manager through Deps::manager (account_manager.h).

#include <chrono>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "api/deps.h"
#include "discovery/discovery.h"
#include "app/manager.h"
#include "base/context.h"
#include "config/account.h"
#include "mail/records.h"

namespace corvane::app {
class Outbox;
}

namespace corvane::api {

class Router;

// Offered by a mail backend whose identities live on the server (JMAP): the
// identity route edits them there instead of in the configuration, and
// attachments forwarded between two such accounts are copied on the server.
class ServerMail {
 public:
  virtual ~ServerMail() = default;
  // The server's id of the account the service is bound to.
  virtual std::string server_account_id() const = 0;
  virtual std::vector<mail::Identity> server_identities(const Context& ctx) = 0;
  // An empty id creates an identity; gives the identity's id.
  virtual std::string save_identity(const Context& ctx, const mail::Identity& identity) = 0;
  virtual void delete_identity(const Context& ctx, const std::string& id) = 0;
};

// The account's server-side mail service, when its live backend is one.
ServerMail* server_mail(const app::Account& account);

// The connected account of the path value "acc", refusing one without mail
// ("bad request: the account has no mail").
std::shared_ptr<const app::Account> mail_account(Deps& d, const Request& req);

// Registers the mail routes (with the outbox routes between sending and
// drafts, and the message content routes).
void register_mail_routes(Router& r, Deps& d);
void register_outbox_routes(Router& r, Deps& d);
void register_content_routes(Router& r, Deps& d);
// The Microsoft sign-in routes; register_account_routes calls it.
void register_sign_in_routes(Router& r, Deps& d);
// The account routes, with the sign-in routes.
void register_account_routes(Router& r, Deps& d, discovery::DiscoveryLookups lookups = discovery::system_lookups());

inline RouteGroup mail_routes() {
  return [](Router& r, Deps& d) { register_mail_routes(r, d); };
}
inline RouteGroup account_routes() {
  return [](Router& r, Deps& d) { register_account_routes(r, d); };
}

}  // namespace corvane::api
