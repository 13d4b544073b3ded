#pragma once
// The account, mail, outbox and message-content routes, and what they need
// of the account manager beyond the core's view of it (deps.h).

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

// The account manager as the account, mail and outbox routes use it. The
// program hands in manager_accounts(); tests may script it.
class MailAccounts {
 public:
  virtual ~MailAccounts() = default;

  virtual std::vector<app::Status> statuses() = 0;
  virtual config::Account save_account(const Context& ctx, config::Account account, app::AccountSecrets secrets) = 0;
  virtual void remove_account(const std::string& id) = 0;
  virtual void reconnect(const Context& ctx, const std::string& id) = 0;
  virtual void set_password(const Context& ctx, const std::string& id, const std::string& password) = 0;
  // Turns a finished Microsoft sign-in into the account's secret.
  virtual void set_oauth_grant(const Context& ctx, const std::string& id, const std::string& sign_in) = 0;
  virtual void update_identities(const Context& ctx, const std::string& id,
                                 std::vector<mail::Identity> identities) = 0;
  // The account's outbox; throws when it has none (offline cache off).
  virtual std::shared_ptr<app::Outbox> outbox(const std::string& id) = 0;
  // Queues the message (announcing "outbox.changed"); gives the item's id.
  virtual std::string queue_message(const std::string& id, const mail::Draft& draft) = 0;
  // Starts sending the account's outbox on a task of its own; never waits.
  virtual void flush_outbox(const std::string& id) = 0;

  // Microsoft sign-in: start (id and address), poll, cancel.
  virtual std::pair<std::string, std::string> start_microsoft_sign_in(const app::SignInRequestBody& body);
  virtual app::SignInStatus microsoft_sign_in_status(const Context& ctx, const std::string& id,
                                                     std::chrono::milliseconds longest);
  virtual void cancel_microsoft_sign_in(const std::string& id);
};

// MailAccounts over the account manager.
std::unique_ptr<MailAccounts> manager_accounts(app::Manager& manager);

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
// drafts, and the message content routes). accounts must outlive the server.
void register_mail_routes(Router& r, Deps& d, MailAccounts& accounts);
void register_outbox_routes(Router& r, Deps& d, MailAccounts& accounts);
void register_content_routes(Router& r, Deps& d);
// The Microsoft sign-in routes; register_account_routes calls it.
void register_sign_in_routes(Router& r, Deps& d, MailAccounts& accounts);
// The account routes, with the sign-in routes.
void register_account_routes(Router& r, Deps& d, MailAccounts& accounts,
                             discovery::DiscoveryLookups lookups = discovery::system_lookups());

inline RouteGroup mail_routes(MailAccounts& accounts) {
  return [&accounts](Router& r, Deps& d) { register_mail_routes(r, d, accounts); };
}
inline RouteGroup account_routes(MailAccounts& accounts) {
  return [&accounts](Router& r, Deps& d) { register_account_routes(r, d, accounts); };
}

}  // namespace corvane::api
