#pragma once
// A base for fake account managers of tests that serve no account routes:
// it lists no accounts, and every account, outbox and sign-in operation
// fails.

#include <string>
#include <utility>
#include <vector>

#include "api/account_manager.h"
#include "app/manager.h"
#include "base/error.h"

namespace corvane::api::testing {

class StubManager : public AccountManager {
 public:
  std::vector<app::Status> statuses() override { return {}; }
  config::Account save_account(const Context&, config::Account, app::AccountSecrets) override { throw unused(); }
  void remove_account(const std::string&) override { throw unused(); }
  void reconnect(const Context&, const std::string&) override { throw unused(); }
  void set_password(const Context&, const std::string&, const std::string&) override { throw unused(); }
  void set_oauth_grant(const Context&, const std::string&, const std::string&) override { throw unused(); }
  void update_identities(const Context&, const std::string&, std::vector<mail::Identity>) override { throw unused(); }
  std::shared_ptr<app::Outbox> outbox(const std::string&) override { throw unused(); }
  std::string queue_message(const std::string&, const mail::Draft&) override { throw unused(); }
  void flush_outbox(const std::string&) override { throw unused(); }

 private:
  static Error unused() { return Error("not offered by this test's account manager"); }
};

}  // namespace corvane::api::testing
