// The account routes: the account list, saving, removing and reconnecting
// accounts, new credentials, server discovery and the certificate probe.

#include "api/json_io.h"
#include "api/mail_routes.h"
#include "api/router.h"
#include "app/errors.h"
#include "app/outbox.h"
#include "netutil/tls_options.h"

namespace corvane::api {
namespace account_body {
struct AccountRequest {
  config::Account account;
  std::string password;
  std::string smtp_password;
  std::string webdav_password;
  std::string sign_in;
};
CORVANE_JSON_DECLARE(AccountRequest);
CORVANE_JSON_RECORD(AccountRequest, json::field("account", &AccountRequest::account),
                    json::field("password", &AccountRequest::password),
                    json::field("smtpPassword", &AccountRequest::smtp_password),
                    json::field("webdavPassword", &AccountRequest::webdav_password),
                    json::field("signIn", &AccountRequest::sign_in))
struct PasswordRequest {
  std::string password;
};
CORVANE_JSON_DECLARE(PasswordRequest);
CORVANE_JSON_RECORD(PasswordRequest, json::field("password", &PasswordRequest::password))
struct SignInRequest {
  std::string sign_in;
};
CORVANE_JSON_DECLARE(SignInRequest);
CORVANE_JSON_RECORD(SignInRequest, json::field("signIn", &SignInRequest::sign_in))
struct DiscoveryRequest {
  std::string email;
};
CORVANE_JSON_DECLARE(DiscoveryRequest);
CORVANE_JSON_RECORD(DiscoveryRequest, json::field("email", &DiscoveryRequest::email))
struct CertificateRequest {
  std::string host;
  std::string port;
};
CORVANE_JSON_DECLARE(CertificateRequest);
CORVANE_JSON_RECORD(CertificateRequest, json::field("host", &CertificateRequest::host),
                    json::field("port", &CertificateRequest::port))
}  // namespace account_body
using account_body::AccountRequest;
using account_body::PasswordRequest;
using account_body::SignInRequest;
using account_body::DiscoveryRequest;
using account_body::CertificateRequest;
namespace {

// A missing or refused credential is the page's to fix: ask again.
[[noreturn]] void rethrow_credential(const Error& err) {
  if (app::needs_password(err)) throw wrapf(ErrBadRequest, "{}: {}", ErrBadRequest, err);
  throw err;
}

class ManagerAccounts final : public MailAccounts {
 public:
  explicit ManagerAccounts(app::Manager& m) : m_(m) {}
  std::vector<app::Status> statuses() override { return m_.statuses(); }
  config::Account save_account(const Context& ctx, config::Account account, app::AccountSecrets secrets) override {
    return m_.save_account(ctx, std::move(account), std::move(secrets));
  }
  void remove_account(const std::string& id) override { m_.remove_account(id); }
  void reconnect(const Context& ctx, const std::string& id) override { m_.reconnect(ctx, id); }
  void set_password(const Context& ctx, const std::string& id, const std::string& password) override {
    m_.set_password(ctx, id, password);
  }
  void set_oauth_grant(const Context& ctx, const std::string& id, const std::string& sign_in) override {
    m_.set_oauth_grant(ctx, id, sign_in);
  }
  std::pair<std::string, std::string> start_microsoft_sign_in(const app::SignInRequestBody& b) override {
    return m_.start_microsoft_sign_in(b.email, b.tenant, b.client_id, b.protocol);
  }
  app::SignInStatus microsoft_sign_in_status(const Context& ctx, const std::string& id,
                                             std::chrono::milliseconds longest) override {
    return m_.microsoft_sign_in_status(ctx, id, longest);
  }
  void cancel_microsoft_sign_in(const std::string& id) override { m_.cancel_microsoft_sign_in(id); }
  void update_identities(const Context& ctx, const std::string& id, std::vector<mail::Identity> identities) override {
    m_.update_identities(ctx, id, std::move(identities));
  }
  std::shared_ptr<app::Outbox> outbox(const std::string& id) override { return m_.outbox(id); }
  std::string queue_message(const std::string& id, const mail::Draft& draft) override {
    return m_.queue_message(id, draft).id;
  }
  void flush_outbox(const std::string& id) override { m_.send_outbox(id); }

 private:
  app::Manager& m_;
};

}  // namespace

std::unique_ptr<MailAccounts> manager_accounts(app::Manager& manager) {
  return std::make_unique<ManagerAccounts>(manager);
}

void register_account_routes(Router& r, Deps& d, MailAccounts& accounts, discovery::DiscoveryLookups lookups) {
  r.json("GET /api/accounts", [&accounts](Request&) -> JsonResult { return json::to_json(accounts.statuses()); });
  auto save = [&accounts](Request& req) -> JsonResult {
    AccountRequest body;
    decode(req, body);
    body.account.id = req.path_value("acc");
    config::Account saved = accounts.save_account(
        req.context(), std::move(body.account),
        app::AccountSecrets{body.password, body.smtp_password, body.webdav_password, body.sign_in});
    return json::to_json(saved);
  };
  r.json("POST /api/accounts", save);
  r.json("PUT /api/accounts/{acc}", save);
  r.json("DELETE /api/accounts/{acc}", [&accounts](Request& req) -> JsonResult {
    accounts.remove_account(req.path_value("acc"));
    return std::nullopt;
  });
  r.json("POST /api/accounts/{acc}/reconnect", [&accounts](Request& req) -> JsonResult {
    accounts.reconnect(req.context(), req.path_value("acc"));
    return std::nullopt;
  });
  r.json("POST /api/accounts/{acc}/password", [&accounts](Request& req) -> JsonResult {
    PasswordRequest body;
    decode(req, body);
    try {
      accounts.set_password(req.context(), req.path_value("acc"), body.password);
    } catch (const Error& err) {
      rethrow_credential(err);
    }
    return std::nullopt;
  });
  r.json("POST /api/accounts/{acc}/signin", [&accounts](Request& req) -> JsonResult {
    SignInRequest body;
    decode(req, body);
    try {
      accounts.set_oauth_grant(req.context(), req.path_value("acc"), body.sign_in);
    } catch (const Error& err) {
      rethrow_credential(err);
    }
    return std::nullopt;
  });
  r.json("POST /api/autodiscover", [lookups = std::move(lookups)](Request& req) -> JsonResult {
    DiscoveryRequest body;
    decode(req, body);
    return discovery::autodiscover(req.context(), body.email, lookups);
  });
  r.json("POST /api/certificate", [](Request& req) -> JsonResult {
    CertificateRequest body;
    decode(req, body);
    if (body.port.empty()) body.port = "443";
    std::string address = body.host.find(':') != std::string::npos ? "[" + body.host + "]:" + body.port
                                                                     : body.host + ":" + body.port;
    netutil::Certificate cert = netutil::probe_certificate(req.context(), address);
    Json j = Json::object();
    j["subject"] = cert.subject;
    j["issuer"] = cert.issuer;
    json::write_value(j["dnsNames"], cert.dns_names);
    j["notBefore"] = cert.not_before.rfc3339();
    j["notAfter"] = cert.not_after.rfc3339();
    j["sha256"] = cert.fingerprint();
    return j;
  });
  register_sign_in_routes(r, d, accounts);
}

}  // namespace corvane::api
