#pragma once
// The mail, outbox and message-content routes. They reach the
// account manager through Deps::manager (account_manager.h).

#include <chrono>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "api/deps.h"
#include "app/manager.h"
#include "base/context.h"
#include "config/account.h"
#include "mail/records.h"

namespace corvane::app {
class Outbox;
}

namespace corvane::api {

class Router;

// The connected account of the path value "acc", refusing one without mail
// ("bad request: the account has no mail").
std::shared_ptr<const app::Account> mail_account(Deps& d, const Request& req);

// Registers the mail routes (with the outbox routes between sending and
// drafts, and the message content routes).
void register_mail_routes(Router& r, Deps& d);
void register_outbox_routes(Router& r, Deps& d);
void register_content_routes(Router& r, Deps& d);

inline RouteGroup mail_routes() {
  return [](Router& r, Deps& d) { register_mail_routes(r, d); };
}

}  // namespace corvane::api
