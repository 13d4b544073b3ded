/*
 * Declares the AccountManager through which the API server reaches the running app::Manager. The
 * view holds a reference and no state of its own, so its answers are the manager's at the moment
 * of the call. The manager is forward-declared here, which is enough for a reference; the method
 * bodies need the full type and sit in the .cpp file, so includers do not pull in app/manager.h.
 */
#pragma once
// The account manager adapted to the API (account_manager.h).

#include "api/account_manager.h"

namespace corvane::app {
class Manager;
}

namespace corvane::api {

class ManagerView : public AccountManager {
 public:
  // Keeps the reference and calls nothing on the manager.
  explicit ManagerView(app::Manager& m) : m_(m) {}

  app::Bus& bus() override;
  config::Store& config() override;
  std::string keyring_name() override;
  bool cache_enabled() override;
  std::int64_t cache_size() override;
  void clear_cache() override;
  std::shared_ptr<const app::Account> get(const std::string& id) override;
  bool is_offline(const std::string& id) override;
  void mark_offline(const std::string& id) override;

  std::vector<app::Status> statuses() override;
  config::Account save_account(const Context& ctx, config::Account account, app::AccountSecrets secrets) override;
  void remove_account(const std::string& id) override;
  void reconnect(const Context& ctx, const std::string& id) override;
  void set_password(const Context& ctx, const std::string& id, const std::string& password) override;
  void set_oauth_grant(const Context& ctx, const std::string& id, const std::string& sign_in) override;
  void update_identities(const Context& ctx, const std::string& id, std::vector<mail::Identity> identities) override;
  bool needs_password(const Error& err) override;
  std::shared_ptr<app::Outbox> outbox(const std::string& id) override;
  std::string queue_message(const std::string& id, const mail::Draft& draft) override;
  void flush_outbox(const std::string& id) override;
  std::pair<std::string, std::string> start_microsoft_sign_in(const app::SignInRequestBody& body) override;
  app::SignInStatus microsoft_sign_in_status(const Context& ctx, const std::string& id,
                                             std::chrono::milliseconds longest) override;
  void cancel_microsoft_sign_in(const std::string& id) override;

 private:
  // Not owned: the manager must outlive the view. A reference cannot be pointed elsewhere, so a
  // program that makes a new manager needs a new view too.
  app::Manager& m_;
};

}  // namespace corvane::api
