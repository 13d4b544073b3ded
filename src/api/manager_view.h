#pragma once
// The account manager adapted to what the API core needs of it.

#include "api/account_manager.h"
#include "app/manager.h"

namespace corvane::api {

class ManagerView final : public AccountManager {
 public:
  explicit ManagerView(app::Manager& m) : m_(m) {}
  app::Bus& bus() override { return m_.bus(); }
  config::Store& config() override { return m_.config(); }
  std::string keyring_name() override { return m_.keyring_name(); }
  bool cache_enabled() override { return m_.cache_enabled(); }
  std::int64_t cache_size() override { return m_.cache_size(); }
  void clear_cache() override { m_.clear_cache(); }
  std::shared_ptr<const app::Account> get(const std::string& id) override { return m_.get(id); }
  bool is_offline(const std::string& id) override { return m_.is_offline(id); }

 private:
  app::Manager& m_;
};

}  // namespace corvane::api
