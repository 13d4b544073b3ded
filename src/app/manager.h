#pragma once
// The account manager: turns the configured accounts into connected accounts
// with the backends that speak their servers' protocols, keeps per account
// the last connection error, the password state, the capabilities and the
// offline mark, runs every account's background work, and announces all of
// it on the event bus.
//
// Backends plug in through one descriptor per account type (register_type).
// Locks, outermost first: mu_ (accounts and their state tables), bg_mu_ (the
// run-wide token), the offline stores' locks, upload_mu_,
// registry_mu_; the configuration store, the secret store and the backends
// keep their own. Nothing reaches a server, closes a backend or publishes
// while mu_ is held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/account.h"
#include "app/account_type.h"
#include "app/bus.h"
#include "app/errors.h"
#include "app/mail_backend.h"
#include "app/microsoft_sign_in.h"
#include "app/offline_loops.h"
#include "app/outbox.h"
#include "base/context.h"
#include "base/json_fwd.h"
#include "base/log.h"
#include "base/task_group.h"
#include "config/account.h"
#include "files/store.h"
#include "pim/stores.h"

namespace corvane::config {
class Store;
}
namespace corvane::keyring {
class Store;
}
namespace corvane::mail {
class UploadStore;
}

namespace corvane::app {

class OfflineStores;
class OutboxFlusher;

// Intervals and limits; tests make them short.
struct ManagerSettings {
  std::chrono::milliseconds connect_timeout{45'000};
  std::chrono::milliseconds shutdown_wait{5'000};
  std::chrono::milliseconds dav_poll{180'000};
  std::chrono::milliseconds session_refresh{300'000};
  std::chrono::milliseconds partial_retry{180'000};
  // The upload scratch folders; empty: "uploads" in the configuration folder.
  std::filesystem::path upload_dir;
  OfflineIntervals offline;
};

// One row of the account list.
struct Status : config::Account {
  std::string parent_id;
  bool shared = false;
  bool connected = false;
  bool offline = false;
  std::int64_t outbox = 0;
  std::int64_t pending_changes = 0;
  std::string error;
  std::string needs_password;  // "missing", "rejected" or empty
  Capabilities capabilities;
  std::map<std::string, std::string> unavailable;  // service to the reason it is refused
};
CORVANE_JSON_DECLARE(Status);

class Manager;
std::shared_ptr<Manager> make_manager(config::Store& cfg, keyring::Store& keys, Bus& bus, const Logger& log,
                                      ManagerSettings settings = {});

class Manager : public OfflineTracker, public std::enable_shared_from_this<Manager> {
  struct Private {};

 public:
  Manager(Private, config::Store& cfg, keyring::Store& keys, Bus& bus, const Logger& log, ManagerSettings settings);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The descriptor of an account type, replacing an earlier one of the
  // same name; its record rules become those of validate in this process.
  // Register before Start.
  void register_type(AccountType type);

  // Connects every configured account, each on a background task of its own,
  // and returns at once.
  void start(const Context& ctx);
  // Refuses new background tasks, ends the run-wide token, closes every
  // account and waits for the background tasks at most shutdown_wait.
  void shutdown();

  Bus& bus() { return bus_; }
  config::Store& config() { return cfg_; }
  std::string keyring_name() const;
  bool cache_enabled() const;
  // Bytes held by the offline cache stores opened in this run.
  std::int64_t cache_size();
  // Empties the offline cache; queued mail and changes stay.
  void clear_cache();
  // The account's outbox; throws while the offline cache is off.
  std::shared_ptr<Outbox> outbox(const std::string& id);
  // Queues a message to be sent once the account's server answers again.
  OutboxItem queue_message(const std::string& id, const mail::Draft& draft);
  // Flushes the account's outbox on a background task of its own.
  void send_outbox(const std::string& id);

  // True when the failure means the password (or sign-in) is missing or was
  // refused: ErrNoPassword, or a refusal a registered type names.
  bool needs_password(const Error& err);

  // The installed account; ErrNotConnected (with the recorded error) otherwise.
  AccountPtr get(const std::string& id) const;
  std::vector<Status> statuses();
  // Tests, stores and connects the account; gives the stored record. When
  // the record and secrets were stored but the connect failed, the save
  // stands: the record is returned and the status carries the error.
  config::Account save_account(const Context& ctx, config::Account account, AccountSecrets secrets);
  void remove_account(const std::string& id);
  void reconnect(const Context& ctx, const std::string& id);
  void set_password(const Context& ctx, const std::string& id, const std::string& password);
  void update_identities(const Context& ctx, const std::string& id, std::vector<mail::Identity> identities);

  // ---- Microsoft sign-in, run by the type that offers it ----
  // Starts a sign-in flow; gives its id and the address to open in a browser.
  std::pair<std::string, std::string> start_microsoft_sign_in(const std::string& email, const std::string& tenant,
                                                              const std::string& client_id,
                                                              const std::string& protocol);
  // Waits at most `longest` for the flow to end.
  SignInStatus microsoft_sign_in_status(const Context& ctx, const std::string& id, std::chrono::milliseconds longest);
  void cancel_microsoft_sign_in(const std::string& id);
  // Turns a finished sign-in into the secret of an account whose type signs
  // in with Microsoft.
  void set_oauth_grant(const Context& ctx, const std::string& account_id, const std::string& sign_in_id);
  // Stores the rotated grant of a configured account; nothing for an
  // account that is not saved yet. Throws the secret store's error.
  void store_grant(const std::string& account_id, const std::string& grant_text);

  // OfflineTracker
  bool is_offline(const std::string& account_id) override;
  void queued(const std::string& account_id) override;
  void set_offline(const std::string& account_id, bool offline) override;

 private:
  friend std::shared_ptr<Manager> make_manager(config::Store&, keyring::Store&, Bus&, const Logger&, ManagerSettings);
  enum class Outcome { installed, superseded };

  // ---- connect sequence ----
  AccountSecrets secrets(const config::Account& acc);
  // defer_dav lets a type that attaches its DAV services later do so.
  std::shared_ptr<Account> build(const Context& ctx, const config::Account& acc, bool defer_dav,
                                 const AccountSecrets& secrets);
  // build under the connect time limit.
  std::shared_ptr<Account> build_limited(const Context& ctx, const config::Account& acc, bool defer_dav,
                                         const AccountSecrets& secrets);
  Outcome connect(const Context& ctx, const config::Account& acc);
  // A new connect generation for the id; results of older ones are dropped.
  std::uint64_t begin_connect(const std::string& id);
  // Records the error (or clears it) unless a newer connect started since.
  void set_error(const std::string& id, std::uint64_t generation, const Error* err);
  void go_offline(const config::Account& acc, std::uint64_t generation);
  Capabilities capabilities(const Context& ctx, Account& acc);
  Context account_context();
  // mu_ held for writing: drops the children of the id and gives their ids.
  std::vector<std::string> remove_shared_locked(const std::string& parent_id);
  std::shared_ptr<mail::UploadStore> upload_store(const std::string& id);
  void drop_upload_store(const std::string& id);
  // Closes accounts on a background task, so that no caller waits for a
  // backend's logout.
  void close_later(std::vector<AccountPtr> accounts);

  // ---- background tasks ----
  // fn with its failure logged, holding the manager.
  std::function<void()> logged(std::function<void()> fn);
  bool spawn(std::function<void()> fn);
  // Registers a task even after shut-down began (closing accounts).
  void spawn_always(std::function<void()> fn);
  bool stopping();
  Context run_context();
  void start_account_tasks(const AccountPtr& acc, const std::vector<AccountPtr>& children,
                           const AccountSecrets& secrets);
  void watch(const Context& ctx, const AccountPtr& acc);
  void poll_dav(const Context& ctx, const AccountPtr& acc);

  // ---- the offline cache, the outbox, children, DAV services, sign-ins ----
  // In manager_seams.cpp, dav_attach.cpp (DAV services) and sign_in.cpp
  // (sign-ins); each hands over to the part that does the work.
  void init_cache();
  void wrap(Account& acc, Capabilities& caps);
  std::optional<std::pair<std::shared_ptr<Account>, Capabilities>> offline_account(const config::Account& acc);
  std::vector<std::pair<std::shared_ptr<Account>, Capabilities>> offline_shared(const config::Account& acc);
  std::vector<std::shared_ptr<Account>> shared_accounts(const Context& ctx, const AccountPtr& acc);
  // The children the type builds for the account; their failures go to errors.
  std::vector<std::shared_ptr<Account>> children(const Context& ctx, const AccountType& type, const Account& acc,
                                                 std::vector<Error>& errors);
  void remember_shared(const std::string& id, const std::vector<std::shared_ptr<Account>>& children);
  void refresh_shared(const AccountPtr& acc);
  void prefetch(const Context& ctx, const AccountPtr& acc);
  void flush_outbox(const std::string& id);
  void attach_dav(const Context& ctx, Account& acc, bool caldav_allowed, const AccountSecrets& secrets);
  void attach_dav_later(const Context& ctx, const AccountPtr& acc, const AccountSecrets& secrets);
  void retry_partial(const Context& ctx, const AccountPtr& acc);
  void probe(const std::string& id, const AccountPtr& acc);
  void retry(const Context& run, const config::Account& acc);
  struct OutboxCounts {
    std::int64_t outbox = 0;
    std::int64_t pending_changes = 0;
  };
  OutboxCounts outbox_counts(const std::string& id);
  std::int64_t pending_changes(const std::string& id);
  void remove_store(const std::string& id);
  // The sign-ins of the registered type that offers them; null when none does.
  std::shared_ptr<MicrosoftSignIn> microsoft_sign_ins();
  void forget_sign_in(const std::string& sign_in_id);
  // The registered descriptor of a type; nullopt when none is.
  std::optional<AccountType> account_type(const std::string& name);
  // The descriptor of a record's type with a builder; throws naming the
  // type when there is none.
  AccountType buildable_type(const config::Account& acc);
  DavConnectors dav_services();

  config::Store& cfg_;
  keyring::Store& keys_;
  Bus& bus_;
  Logger log_;
  const ManagerSettings settings_;
  std::filesystem::path upload_dir_;

  mutable std::shared_mutex mu_;  // guards the tables below
  std::map<std::string, AccountPtr> accounts_;
  std::map<std::string, std::string> errors_;
  std::map<std::string, std::string> needs_pass_;
  std::map<std::string, Capabilities> caps_;
  std::map<std::string, bool> offline_marks_;
  std::map<std::string, std::uint64_t> generation_;  // latest connect started per id
  std::uint64_t next_generation_ = 0;

  std::string cache_key_;  // set once by init_cache; empty: offline cache off
  std::int64_t cache_max_ = 0;
  std::int64_t att_max_ = 0;
  // Set once by init_cache; the flusher refers to the stores, so it goes first.
  std::unique_ptr<OfflineStores> offline_;
  std::unique_ptr<OutboxFlusher> flusher_;
  OfflineLoops loops_;

  TaskGroup tasks_;
  std::mutex bg_mu_;  // guards run_ctx_
  Context run_ctx_;

  std::mutex upload_mu_;  // guards uploads_
  std::map<std::string, std::shared_ptr<mail::UploadStore>> uploads_;

  std::mutex registry_mu_;  // guards types_
  std::map<std::string, AccountType> types_;
};

}  // namespace corvane::app
