// The Microsoft sign-ins as the page reaches them through the manager, run
// by the registered type whose secret is a sign-in grant, and the grants
// they leave for that type's accounts.

#include "app/manager.h"
#include "app/microsoft_sign_in.h"
#include "base/json.h"
#include "config/store.h"
#include "keyring/store.h"

namespace corvane::app {

CORVANE_JSON_RECORD(SignInStatus, json::field("done", &SignInStatus::done),
                    json::field("username", &SignInStatus::username, json::omit_empty),
                    json::field("name", &SignInStatus::name, json::omit_empty),
                    json::field("error", &SignInStatus::error, json::omit_empty))

CORVANE_JSON_RECORD(SignInRequestBody, json::field("email", &SignInRequestBody::email),
                    json::field("tenant", &SignInRequestBody::tenant),
                    json::field("clientId", &SignInRequestBody::client_id),
                    json::field("protocol", &SignInRequestBody::protocol))

std::shared_ptr<MicrosoftSignIn> Manager::microsoft_sign_ins() {
  // The lock covers only the search. The returned shared_ptr keeps the sign-ins alive, so callers
  // can wait on them without holding registry_mu_.
  std::lock_guard lock(registry_mu_);
  for (const auto& [name, type] : types_) {
    // The first type in map order that has sign-ins wins. Null means that no registered type has
    // them, and each caller decides what that means for it.
    if (type.microsoft_sign_in) return type.microsoft_sign_in;
  }
  return nullptr;
}

std::pair<std::string, std::string> Manager::start_microsoft_sign_in(const std::string& email,
                                                                     const std::string& tenant,
                                                                     const std::string& client_id,
                                                                     const std::string& protocol) {
  auto sign_ins = microsoft_sign_ins();
  if (!sign_ins) throw Error("no account type of this build signs in with Microsoft");
  // The work runs under the manager's run context and through its spawn, because this call returns
  // before the user has finished signing in. The lambda holds a bare this, so the manager must
  // outlive whatever the host starts.
  SignInHost host{run_context(), [this](std::function<void()> fn) { return spawn(std::move(fn)); }, log_};
  return sign_ins->start(host, {email, tenant, client_id, protocol});
}

SignInStatus Manager::microsoft_sign_in_status(const Context& ctx, const std::string& id,
                                               std::chrono::milliseconds longest) {
  auto sign_ins = microsoft_sign_ins();
  // Without sign-ins the id cannot belong to a running one, so the page gets the answer for an
  // expired sign-in.
  if (!sign_ins) throw Error("this sign-in has expired, please sign in again");
  return sign_ins->status(ctx, id, longest);
}

void Manager::cancel_microsoft_sign_in(const std::string& id) {
  if (auto sign_ins = microsoft_sign_ins()) sign_ins->cancel(id);
}

void Manager::forget_sign_in(const std::string& id) {
  if (auto sign_ins = microsoft_sign_ins()) sign_ins->forget(id);
}

// The account and its type are checked before the grant is taken, so a wrong account leaves the
// sign-in untouched.
void Manager::set_oauth_grant(const Context& ctx, const std::string& account_id, const std::string& sign_in_id) {
  auto acc = cfg_.account(account_id);
  if (!acc) throw errorf("account {} not found", account_id);
  auto type = account_type(acc->type);
  if (!type || !type->microsoft_sign_in) throw Error("only Exchange accounts use a Microsoft sign-in");
  std::string grant = type->microsoft_sign_in->grant(sign_in_id);
  set_password(ctx, account_id, grant);
  // Forgotten last: if set_password throws, the sign-in is still there and the same id can be used
  // again.
  type->microsoft_sign_in->forget(sign_in_id);
}

void Manager::store_grant(const std::string& account_id, const std::string& grant_text) {
  auto acc = cfg_.account(account_id);
  // The account may have been removed in the meantime; returning here leaves no secret behind for
  // an account that no longer exists.
  if (!acc) return;
  keys_.set(acc->secret_key(), grant_text);
}

}  // namespace corvane::app
