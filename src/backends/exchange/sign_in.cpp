/*
 * Keeps the Microsoft sign-ins in progress, by random id, in a map guarded by mu_. start() opens a
 * flow and returns its id and URL, status() is polled until it is done, and grant() then gives the
 * encoded result. An entry leaves the map through cancel(), forget() or the background task that
 * start() spawns.
 */
#include "backends/exchange/sign_in.h"

#include "backends/exchange/record_rules.h"
#include "base/random.h"
#include "config/account_part.h"
#include "base/text.h"
#include "oauth/flow.h"

namespace corvane::exchange {

namespace {
// Finished sign-ins count as well while they are still in the map.
constexpr size_t kMaxSignIns = 4;
constexpr auto kHoldFinished = std::chrono::minutes(15);
}  // namespace

std::pair<std::string, std::string> SignIns::start(const app::SignInHost& host, const app::SignInRequestBody& request) {
  const std::string hint = trim(request.email);
  const config::Account probe = sign_in_record(hint, request.tenant, request.client_id, request.protocol);
  const RecordPart fields = config::read_part<RecordPart>(probe);
  std::vector<std::string> scopes = oauth::sign_in_scopes(fields.exchange_protocol);

  std::lock_guard lock(mu_);
  if (flows_.size() >= kMaxSignIns) {
    throw Error("too many Microsoft sign-ins in progress, please finish or cancel one first");
  }
  const Context run = host.run;
  oauth::Config cfg{oauth::ms_client_id(fields.ms_client_id), fields.ms_tenant, {}};
  auto flow = oauth::Flow::start(run, cfg, host.log, scopes, hint, "select_account");
  std::string id = random_hex(8);
  flows_[id] = flow;
  std::weak_ptr<oauth::Flow> weak = flow;
  // The task keeps this object alive but holds the flow weakly, so it does not prolong a flow that
  // was cancelled or forgotten.
  host.spawn([self = shared_from_this(), id, weak, run] {
    if (auto f = weak.lock()) {
      try {
        f->wait(run);
      } catch (const Error&) {
        if (run.done()) f->cancel();
      }
    }
    // Leaves the outcome available to status() and grant() for a while after the flow ends.
    run.sleep_for(kHoldFinished);
    std::lock_guard lock(self->mu_);
    auto it = self->flows_.find(id);
    if (it != self->flows_.end() && it->second == weak.lock()) self->flows_.erase(it);
  });
  return {id, flow->url()};
}

std::shared_ptr<oauth::Flow> SignIns::flow(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = flows_.find(id);
  if (it == flows_.end()) throw Error("this sign-in has expired, please sign in again");
  return it->second;
}

app::SignInStatus SignIns::status(const Context& ctx, const std::string& id, std::chrono::milliseconds longest) {
  auto f = flow(id);
  app::SignInStatus st;
  try {
    oauth::Grant g = f->wait(ctx.with_timeout(longest));
    st.done = true;
    st.username = g.username;
    st.name = g.name;
  } catch (const Error& e) {
    // Not finished means the wait ended early: the caller's own context throws, a mere timeout
    // reports "not done".
    if (!f->done()) {
      if (ctx.done()) throw *ctx.err();
      return st;  // not yet
    }
    st.done = true;
    st.error = e.text();
  }
  return st;
}

void SignIns::cancel(const std::string& id) {
  std::shared_ptr<oauth::Flow> f;
  {
    std::lock_guard lock(mu_);
    auto it = flows_.find(id);
    if (it == flows_.end()) return;
    f = it->second;
    flows_.erase(it);
  }
  // Called after mu_ is released, so other sign-ins are not held up.
  f->cancel();
}

std::string SignIns::grant(const std::string& id) { return flow(id)->result().encode(); }

void SignIns::forget(const std::string& id) {
  std::shared_ptr<oauth::Flow> f;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = flows_.find(id);
  if (it == flows_.end()) return;
  f = std::move(it->second);
  flows_.erase(it);
}

}  // namespace corvane::exchange
