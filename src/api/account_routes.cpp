// The account routes: the account list, saving, removing and reconnecting
// accounts, new credentials, server discovery and the certificate probe.

#include "api/json_io.h"
#include "api/account_routes.h"
#include "api/router.h"
#include "app/errors.h"
#include "app/outbox.h"
#include "netutil/tls_options.h"

namespace corvane::api {
namespace account_body {
// Binds HTTP routes to handlers that decode the JSON body into one of these request structs, call
// the account manager, the discovery code or the certificate probe, and answer with JSON or with
// nothing. The record macros tie the struct fields to the names used on the wire. Handlers that
// need the manager hold Deps by reference, so it must outlive the router. Failures leave the
// handlers as exceptions; only the password and sign-in routes recast some of them, through
// rethrow_credential.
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
[[noreturn]] void rethrow_credential(AccountManager& manager, const Error& err) {
  // needs_password is virtual, so a manager can widen what counts as a credential failure. The
  // cause stays in the text after the bad-request message.
  if (manager.needs_password(err)) throw wrapf(ErrBadRequest, "{}: {}", ErrBadRequest, err);
  throw err;
}

}  // namespace

// Defined here rather than in the header, where Error is only forward-declared. Managers that do
// not override it recognise ErrNoPassword alone.
bool AccountManager::needs_password(const Error& err) { return is(err, app::ErrNoPassword); }

// lookups is taken by value and moved into the discovery handler, which then owns it for as long
// as the route exists.
void register_account_routes(Router& r, Deps& d, discovery::DiscoveryLookups lookups) {
  r.json("GET /api/accounts", [&d](Request&) -> JsonResult { return json::to_json(d.manager.statuses()); });
  auto save = [&d](Request& req) -> JsonResult {
    AccountRequest body;
    decode(req, body);
    // The id in the body is overwritten: a PUT to /api/accounts/a1 whose body says b2 saves a1.
    // The POST pattern has no {acc}, so there too the body cannot choose the id.
    body.account.id = req.path_value("acc");
    // The secrets are filled by position and all four are strings, so a changed field order in
    // AccountSecrets would still compile and mix them up.
    config::Account saved = d.manager.save_account(
        req.context(), std::move(body.account),
        app::AccountSecrets{body.password, body.smtp_password, body.webdav_password, body.sign_in});
    return json::to_json(saved);
  };
  r.json("POST /api/accounts", save);
  r.json("PUT /api/accounts/{acc}", save);
  r.json("DELETE /api/accounts/{acc}", [&d](Request& req) -> JsonResult {
    // The manager goes first: if it throws, the account's entries in d.copies are left alone.
    d.manager.remove_account(req.path_value("acc"));
    d.copies.remove_account(req.path_value("acc"));
    return std::nullopt;
  });
  r.json("POST /api/accounts/{acc}/reconnect", [&d](Request& req) -> JsonResult {
    d.manager.reconnect(req.context(), req.path_value("acc"));
    return std::nullopt;
  });
  r.json("POST /api/accounts/{acc}/password", [&d](Request& req) -> JsonResult {
    PasswordRequest body;
    decode(req, body);
    // Only the manager call is inside the try, so a body that fails to decode keeps its own error.
    try {
      d.manager.set_password(req.context(), req.path_value("acc"), body.password);
    } catch (const Error& err) {
      rethrow_credential(d.manager, err);
    }
    return std::nullopt;
  });
  r.json("POST /api/accounts/{acc}/signin", [&d](Request& req) -> JsonResult {
    SignInRequest body;
    decode(req, body);
    try {
      d.manager.set_oauth_grant(req.context(), req.path_value("acc"), body.sign_in);
    } catch (const Error& err) {
      rethrow_credential(d.manager, err);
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
    // A colon in the host marks an IPv6 literal, which needs brackets to set it apart from the
    // port: "::1" with 993 gives "[::1]:993", and "mail.example.org" gives "mail.example.org:993".
    std::string address =
        body.host.find(':') != std::string::npos ? "[" + body.host + "]:" + body.port : body.host + ":" + body.port;
    netutil::Certificate cert = netutil::probe_certificate(req.context(), address);
    // Keys appear in the order they are first written, and the integration test checks that order,
    // so the assignments below should not be rearranged.
    Json j = Json::object();
    j["subject"] = cert.subject;
    j["issuer"] = cert.issuer;
    json::write_value(j["dnsNames"], cert.dns_names);
    j["notBefore"] = cert.not_before.rfc3339();
    j["notAfter"] = cert.not_after.rfc3339();
    j["sha256"] = cert.fingerprint();
    return j;
  });
  register_sign_in_routes(r, d);
}

}  // namespace corvane::api
