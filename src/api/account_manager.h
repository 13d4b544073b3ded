#pragma once
// What the API needs of the account manager: the one interface every route
// group reaches it through (Deps::manager). The program adapts the manager
// to it (manager_view.h); tests may script it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvane {
class Context;
class Error;
}  // namespace corvane
namespace corvane::app {
class Bus;
class Outbox;
struct Account;
struct AccountSecrets;
struct SignInRequestBody;
struct SignInStatus;
struct Status;
}  // namespace corvane::app
namespace corvane::config {
class Store;
struct Account;
}  // namespace corvane::config
namespace corvane::mail {
struct Draft;
struct Identity;
}  // namespace corvane::mail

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
  // Marks the account offline after a network failure of a store that no
  // offline wrapper watches (the file storage); the probe clears the mark.
  virtual void mark_offline(const std::string& id) { (void)id; }

  // Accounts: the status list and the changes the account routes make.
  virtual std::vector<app::Status> statuses() = 0;
  virtual config::Account save_account(const Context& ctx, config::Account account, app::AccountSecrets secrets) = 0;
  virtual void remove_account(const std::string& id) = 0;
  virtual void reconnect(const Context& ctx, const std::string& id) = 0;
  virtual void set_password(const Context& ctx, const std::string& id, const std::string& password) = 0;
  // Turns a finished Microsoft sign-in into the account's secret.
  virtual void set_oauth_grant(const Context& ctx, const std::string& id, const std::string& sign_in) = 0;
  virtual void update_identities(const Context& ctx, const std::string& id, std::vector<mail::Identity> identities) = 0;
  // Whether the failure means the password (or sign-in) is missing or was
  // refused; by default only a missing one.
  virtual bool needs_password(const Error& err);

  // The account's outbox; throws when it has none (offline cache off).
  virtual std::shared_ptr<app::Outbox> outbox(const std::string& id) = 0;
  // Queues the message (announcing "outbox.changed"); gives the item's id.
  virtual std::string queue_message(const std::string& id, const mail::Draft& draft) = 0;
  // Starts sending the account's outbox on a task of its own; never waits.
  virtual void flush_outbox(const std::string& id) = 0;

  // Microsoft sign-in: start (id and address), poll, cancel. Without a
  // sign-in service, starting fails and every sign-in has expired.
  virtual std::pair<std::string, std::string> start_microsoft_sign_in(const app::SignInRequestBody& body);
  virtual app::SignInStatus microsoft_sign_in_status(const Context& ctx, const std::string& id,
                                                     std::chrono::milliseconds longest);
  virtual void cancel_microsoft_sign_in(const std::string& id);
};

}  // namespace corvane::api
