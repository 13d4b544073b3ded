#include "backends/jmap/builder.h"

#include <mutex>

#include "app/errors.h"
#include "app/manager.h"
#include "backends/jmap/file_nodes.h"
#include "backends/jmap/mail_service.h"
#include "backends/jmap/pim_service.h"

namespace corvane::jmapmail {

namespace {

// The account's session as the manager sees it: refresh, push, and the
// shared accounts on the same client.
class Session : public app::SessionClient {
 public:
  Session(jmap::ClientPtr client, std::string mail_account, Logger log)
      : client_(std::move(client)), mail_account_(std::move(mail_account)), log_(std::move(log)) {}

  std::string mail_account_id() const override { return mail_account_; }
  void refresh_session(const Context& ctx) override { client_->refresh_session(ctx); }
  void watch(const Context& ctx, const std::function<void(const app::PushChange&)>& on_change) override {
    client_->watch(ctx, {}, on_change);
  }
  void on_accounts_changed(std::function<void()> callback) override {
    client_->on_accounts_changed(std::move(callback));
  }
  std::vector<app::SharedServerAccount> shared_accounts(const Context& ctx) override {
    std::vector<app::SharedServerAccount> out;
    for (const auto& [id, acc] : client_->shared_mail_accounts(ctx)) {
      app::SharedServerAccount s;
      s.server_id = id;
      s.name = acc.name;
      for (const auto& [uri, _] : acc.account_capabilities) s.capabilities.push_back(uri);
      out.push_back(std::move(s));
    }
    return out;
  }
  std::shared_ptr<app::MailBackend> shared_mail(const std::string& server_id) override {
    return MailService::make_for(client_, server_id);
  }
  std::shared_ptr<app::PimService> shared_pim(const std::string& server_id) override {
    return std::make_shared<PimService>(client_, server_id, log_);
  }

 private:
  jmap::ClientPtr client_;
  std::string mail_account_;
  Logger log_;
};

std::shared_ptr<app::Account> build(const Context& ctx, const app::BuildInput& in) {
  const config::Account& acc = in.config;
  auto http = acc.tls.http_client(std::chrono::seconds(90));
  jmap::Credentials creds;
  if (acc.auth_type == "bearer") {
    creds.bearer_token = in.secrets.password;
  } else {
    creds.username = acc.username;
    creds.password = in.secrets.password;
  }
  auto client = jmap::Client::make(std::move(http), acc.jmap_url, std::move(creds), in.log);
  std::shared_ptr<MailService> service;
  try {
    service = MailService::make(ctx, client, true);
  } catch (...) {
    client->close();
    throw;
  }
  auto out = std::make_shared<app::Account>();
  out->config = acc;
  out->mail = service;
  out->session = std::make_shared<Session>(client, service->account_id(), in.log);
  auto pim = std::make_shared<PimService>(client, "", in.log);
  out->pim = pim;
  auto session = client->session(ctx);
  if (session->has(jmap::kPrincipals) && session->has(jmap::kAvailability)) out->availability = pim;
  // A WebDAV folder of the account's own record wins over the server's
  // file nodes.
  if (acc.webdav_url.empty() && session->has(jmap::kFileNode)) {
    auto files = std::make_shared<FileNodeService>(client);
    try {
      files->test(ctx);
      out->files = files;
    } catch (...) {
      in.log.info("JMAP file storage not available", {{"account", acc.name}, {"err", current_error()}});
    }
  }
  return out;
}

}  // namespace

void register_jmap_builder(app::Manager& manager) {
  // A refused JMAP login asks the user for a new password.
  static std::once_flag once;
  std::call_once(once,
                 [] { app::add_credential_rejection([](const Error& e) { return is(e, jmap::ErrJMAPAuthFailed); }); });
  manager.register_builder("jmap", build);
}

}  // namespace corvane::jmapmail
