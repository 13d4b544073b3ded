// Interactive Microsoft sign-ins that the page starts, polls and cancels,
// and the grants they leave for an Exchange account's secret.

#include "app/manager.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "config/store.h"
#include "keyring/store.h"
#include "oauth/flow.h"

namespace corvane::app {

CORVANE_JSON_RECORD(SignInStatus, json::field("done", &SignInStatus::done),
                    json::field("username", &SignInStatus::username, json::omit_empty),
                    json::field("name", &SignInStatus::name, json::omit_empty),
                    json::field("error", &SignInStatus::error, json::omit_empty))

CORVANE_JSON_RECORD(SignInRequestBody, json::field("email", &SignInRequestBody::email),
                    json::field("tenant", &SignInRequestBody::tenant),
                    json::field("clientId", &SignInRequestBody::client_id),
                    json::field("protocol", &SignInRequestBody::protocol))

namespace {
constexpr size_t kMaxSignIns = 4;
constexpr auto kHoldFinished = std::chrono::minutes(15);
}  // namespace

std::pair<std::string, std::string> Manager::start_microsoft_sign_in(const std::string& email,
                                                                     const std::string& tenant,
                                                                     const std::string& client_id,
                                                                     const std::string& protocol) {
  const std::string hint = trim(email);
  const config::Account probe = config::microsoft_sign_in_record(hint, tenant, client_id, protocol);
  std::vector<std::string> scopes = oauth::sign_in_scopes(probe.exchange_protocol);

  std::lock_guard lock(signins_mu_);
  if (flows_.size() >= kMaxSignIns) {
    throw Error("too many Microsoft sign-ins in progress, please finish or cancel one first");
  }
  Context run = run_context();
  oauth::Config cfg{oauth::ms_client_id(probe.ms_client_id), probe.ms_tenant, {}};
  auto flow = oauth::Flow::start(run, cfg, log_, scopes, hint, "select_account");
  std::string id = random_hex(8);
  flows_[id] = flow;
  std::weak_ptr<oauth::Flow> weak = flow;
  spawn([self = shared_from_this(), id, weak, run] {
    if (auto f = weak.lock()) {
      try {
        f->wait(run);
      } catch (const Error&) {
        if (run.done()) f->cancel();
      }
    }
    run.sleep_for(kHoldFinished);
    std::lock_guard lock(self->signins_mu_);
    auto it = self->flows_.find(id);
    if (it != self->flows_.end() && it->second == weak.lock()) self->flows_.erase(it);
  });
  return {id, flow->url()};
}

std::shared_ptr<oauth::Flow> Manager::sign_in(const std::string& id) {
  std::lock_guard lock(signins_mu_);
  auto it = flows_.find(id);
  if (it == flows_.end()) throw Error("this sign-in has expired, please sign in again");
  return it->second;
}

SignInStatus Manager::microsoft_sign_in_status(const Context& ctx, const std::string& id,
                                               std::chrono::milliseconds longest) {
  auto flow = sign_in(id);
  SignInStatus st;
  try {
    oauth::Grant g = flow->wait(ctx.with_timeout(longest));
    st.done = true;
    st.username = g.username;
    st.name = g.name;
  } catch (const Error& e) {
    if (!flow->done()) {
      if (ctx.done()) throw *ctx.err();
      return st;  // not yet
    }
    st.done = true;
    st.error = e.text();
  }
  return st;
}

void Manager::cancel_microsoft_sign_in(const std::string& id) {
  std::shared_ptr<oauth::Flow> flow;
  {
    std::lock_guard lock(signins_mu_);
    auto it = flows_.find(id);
    if (it == flows_.end()) return;
    flow = it->second;
    flows_.erase(it);
  }
  flow->cancel();
}

std::string Manager::sign_in_grant(const std::string& id) {
  auto flow = sign_in(id);
  return flow->result().encode();
}

void Manager::forget_sign_in(const std::string& id) {
  std::shared_ptr<oauth::Flow> flow;  // released outside the lock
  std::lock_guard lock(signins_mu_);
  auto it = flows_.find(id);
  if (it == flows_.end()) return;
  flow = std::move(it->second);
  flows_.erase(it);
}

void Manager::set_oauth_grant(const Context& ctx, const std::string& account_id, const std::string& sign_in_id) {
  auto acc = cfg_.account(account_id);
  if (!acc) throw errorf("account {} not found", account_id);
  auto type = account_type(acc->type);
  if (!type || !type->microsoft_sign_in) throw Error("only Exchange accounts use a Microsoft sign-in");
  std::string grant = sign_in_grant(sign_in_id);
  set_password(ctx, account_id, grant);
  forget_sign_in(sign_in_id);
}

void Manager::store_grant(const std::string& account_id, const std::string& grant_text) {
  auto acc = cfg_.account(account_id);
  if (!acc) return;
  keys_.set(acc->secret_key(), grant_text);
}

}  // namespace corvane::app
