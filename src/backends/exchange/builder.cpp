#include "backends/exchange/builder.h"

#include "app/manager.h"
#include "backends/exchange/mail_service.h"
#include "base/text.h"
#include "oauth/oauth.h"

namespace corvane::exchange {

void TokenFor::invalidate() { src_->invalidate(resource_); }
std::string TokenFor::token(const Context& ctx) { return src_->token(ctx, resource_); }

namespace {

std::shared_ptr<app::Account> build(std::weak_ptr<app::Manager> manager, const Context& ctx,
                                    const app::BuildInput& in) {
  const config::Account& acc = in.config;
  oauth::Grant grant = oauth::decode_grant(in.secrets.password);
  netutil::HttpClient hc = acc.tls.http_client(std::chrono::seconds(120));
  oauth::Config cfg{oauth::ms_client_id(acc.ms_client_id), acc.ms_tenant, hc};
  const std::string id = acc.id;
  auto src = std::make_shared<oauth::Source>(cfg, in.log, [manager, id](const oauth::Grant& g) {
    if (auto m = manager.lock()) m->store_grant(id, g.encode());
  }, grant);
  auto main = std::make_shared<msgraph::Client>(hc, oauth::graph_url(),
                                                std::make_shared<TokenFor>(src, oauth::graph_resource()), in.log);
  msgraph::User user = main->me(ctx);
  if (!iequals(user.address(), acc.email)) {
    in.log.info("signed-in user differs from the account address", {{"account", acc.name}, {"user", user.address()}});
  }
  auto out = std::make_shared<app::Account>();
  out->config = acc;
  out->current_secret_fn = [src] { return src->grant().encode(); };
  if (acc.exchange_protocol == "ews") {
    Error cause("Exchange Web Services mail is not available in this version");
    throw wrapf(cause, "EWS: {}", cause);
  }
  out->mail = MailService::make(ctx, main, user, "/me", in.uploads());
  return out;
}

}  // namespace

void register_exchange_builder(app::Manager& manager) {
  static const bool taught = [] {
    app::add_credential_rejection([](const Error& e) {
      return is(e, oauth::ErrSignInExpired) || is(e, msgraph::ErrGraphAccessDenied);
    });
    return true;
  }();
  (void)taught;
  std::weak_ptr<app::Manager> weak = manager.shared_from_this();
  manager.register_builder("exchange", [weak](const Context& ctx, const app::BuildInput& in) {
    return build(weak, ctx, in);
  });
}

}  // namespace corvane::exchange
