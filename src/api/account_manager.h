#pragma once
// What the API core needs of the account manager. The manager is adapted to
// this view where the program is put together; route groups that need more
// of it (accounts, mail, calendars) take the manager itself.

#include <cstdint>
#include <memory>
#include <string>

namespace corvane::app {
class Bus;
struct Account;
}
namespace corvane::config {
class Store;
}

namespace corvane::api {

class AccountManager {
 public:
  virtual ~AccountManager() = default;
  virtual app::Bus& bus() = 0;
  virtual config::Store& config() = 0;
  // The display name of the secret store in use.
  virtual std::string keyring_name() = 0;
  // Whether an offline-cache key is loaded (the offline cache is on).
  virtual bool cache_enabled() = 0;
  // Bytes in the cache stores opened in this run.
  virtual std::int64_t cache_size() = 0;
  // Empties the cache stores opened in this run; throws the first failure.
  virtual void clear_cache() = 0;
  // The installed account of the id; throws app::ErrNotConnected (wrapped
  // with the last connection error when there is one) otherwise.
  virtual std::shared_ptr<const app::Account> get(const std::string& id) = 0;
  // Whether the account is marked offline (its server did not answer).
  virtual bool is_offline(const std::string& id) {
    (void)id;
    return false;
  }
};

}  // namespace corvane::api
