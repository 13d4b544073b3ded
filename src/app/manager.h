#pragma once
// The account manager: turns the configured accounts into connected accounts
// with the backends that speak their servers' protocols, keeps per account
// the last connection error, the password state, the capabilities and the
// offline mark, runs every account's background work, and announces all of
// it on the event bus.
//
// Backends plug in through one builder per account type (register_builder).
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

#include "app/bus.h"
#include "app/errors.h"
#include "app/mail_backend.h"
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
namespace corvane::oauth {
class Flow;
}

namespace corvane::app {

class OfflineStores;
class OutboxFlusher;

// Capability name ("mail", "calendars", ...) -> offered.
using Capabilities = std::map<std::string, bool>;

// The secrets of one account while it is built.
struct AccountSecrets {
  std::string password;  // or an Exchange account's sign-in grant
  std::string smtp;
  std::string webdav;
  std::string sign_in;  // id of a finished Microsoft sign-in (SaveAccount only)
};

// The calendar-and-contact service of a server that reports its own
// capabilities (JMAP). capabilities() answers "calendars", "contacts",
// "vacation", "sieve", "quota", "submission", "principals", "files" and
// "availability".
class PimService : public pim::CalendarStore,
                   public pim::ContactStore,
                   public pim::DirectoryStore,
                   public pim::VacationStore {
 public:
  virtual Capabilities capabilities(const Context& ctx) = 0;
};

// A push change: account id on the server -> changed data type -> state.
using PushChange = std::map<std::string, std::map<std::string, std::string>>;

// An account of the server that the signed-in user may open besides the own.
struct SharedServerAccount {
  std::string server_id;  // the server's id of the account
  std::string name;
  std::vector<std::string> capabilities;  // the account's capability URIs
};

// A server session with push, through which the manager watches a JMAP
// account instead of through its mail backend.
class SessionClient {
 public:
  virtual ~SessionClient() = default;
  // Every other account of the session that offers mail.
  virtual std::vector<SharedServerAccount> shared_accounts(const Context& ctx) = 0;
  // The mail backend of one of those accounts, on the same connection.
  virtual std::shared_ptr<MailBackend> shared_mail(const std::string& server_id) = 0;
  // The calendar-and-contact service of one of those accounts, on the same
  // connection; nullptr when the backend has none.
  virtual std::shared_ptr<PimService> shared_pim(const std::string& /*server_id*/) { return nullptr; }
  // The server's id of the account that the account's own mail service uses.
  virtual std::string mail_account_id() const = 0;
  // Fetches the session again; a changed set of accounts runs the callback
  // given to on_accounts_changed.
  virtual void refresh_session(const Context& ctx) = 0;
  // Blocks until ctx ends, calling on_change for every non-empty change.
  virtual void watch(const Context& ctx, const std::function<void(const PushChange&)>& on_change) = 0;
  virtual void on_accounts_changed(std::function<void()> callback) = 0;
};

// One connected, cache-only or child account. Never changed once installed:
// a reconnect builds and installs a new object.
struct Account {
  config::Account config;  // a copy; never holds a password
  std::string parent_id;   // set for a child account

  // What requests use: the offline cache wrappers when the cache is on.
  std::shared_ptr<MailBackend> mail;
  std::shared_ptr<PimService> pim;         // JMAP accounts and children
  std::shared_ptr<SessionClient> session;  // JMAP accounts: push and session refresh
  std::shared_ptr<pim::CalendarStore> calendars;
  std::shared_ptr<pim::ContactStore> contacts;
  std::shared_ptr<files::Store> files;
  std::shared_ptr<pim::OnlineMeetingStore> meetings;
  std::shared_ptr<pim::DirectoryStore> directory;
  std::shared_ptr<pim::VacationStore> vacation;
  std::shared_ptr<pim::RuleStore> rules;
  // The free/busy store, present only when it can answer (a CalDAV store
  // that can schedule, a Graph calendar service).
  std::shared_ptr<pim::AvailabilityStore> availability;
  // Set by builders whose calendar store decides "availability" (CalDAV,
  // Graph); unset leaves the server's own answer (JMAP).
  std::optional<bool> calendar_availability;

  bool offline = false;  // served from the offline cache only

  // The live backends, never wrapped: change watch, probe, outbox flush.
  std::shared_ptr<MailBackend> raw_mail;
  std::shared_ptr<pim::CalendarStore> raw_calendars;
  std::shared_ptr<pim::ContactStore> raw_contacts;

  // When set, the secret to store instead of the password (an Exchange
  // account's current sign-in grant).
  std::function<std::string()> current_secret_fn;

  std::optional<Error> partial_err;  // DAV services that failed while the account stands
  bool dav_pending = false;          // DAV services are still to be attached
  bool own_connection = false;       // an Exchange child with a connection of its own
  Capabilities caps;                 // a child account's capability map

  // The account's cancellation token; every background task of the account
  // ends with it. A child runs under its parent's token and does not own it.
  Context ctx;
  bool owns_ctx = false;

  // Ends the account's token (when it owns it), then closes its mail backend.
  // May block as long as the backend's close does.
  void close() const;
  // The secret to store for the password the account was built with.
  std::string current_secret(const std::string& password) const;
  pim::AvailabilityStore* availability_store() const { return availability.get(); }
};

using AccountPtr = std::shared_ptr<const Account>;

// What a builder gets.
struct BuildInput {
  config::Account config;
  AccountSecrets secrets;
  // The account's upload scratch store ("uploads/<id>"), made on first use
  // (throws "create upload directory: ..."). The manager keeps it across
  // reconnects and clears it when the account is removed or at shut-down; a
  // backend's close must not clear it.
  std::function<std::shared_ptr<mail::UploadStore>()> uploads;
  Logger log;  // the manager's logger
};

// Builds and tests one account of a type: the returned account has its
// config and backends (raw fields, caps and ctx are the manager's), its
// connection test has passed, and on failure everything opened is closed
// again before the error is thrown. ctx carries the connect time limit.
// CalDAV, CardDAV and WebDAV services named by the record are the manager's
// (attach_dav), not the builder's.
using Builder = std::function<std::shared_ptr<Account>(const Context& ctx, const BuildInput& in)>;

// Builds the child accounts (shared mailboxes) of an account of one type:
// each child has config.id = parent id + "~" + key and its caps set; the
// failures of children that could not be built go to errors.
using UploadsFor = std::function<std::shared_ptr<mail::UploadStore>(const std::string& id)>;
using ChildrenBuilder = std::function<std::vector<std::shared_ptr<Account>>(
    const Context& ctx, const Account& parent, const UploadsFor& uploads, const Logger& log,
    std::vector<Error>& errors)>;

// Credentials of one DAV service.
struct DavCredentials {
  std::string username;
  std::string password;
  std::string bearer_token;  // sent instead of user name and password when set
  std::string email;         // the account's address: the organizer when the server names none
};

// A discovered CalDAV service: its calendar store and, when it can answer
// free/busy questions, the same store's availability side.
struct CalDavService {
  std::shared_ptr<pim::CalendarStore> calendars;
  std::shared_ptr<pim::AvailabilityStore> availability;
};

// How the manager reaches the DAV backend (registered by it): discovery of
// CalDAV and CardDAV at an address, and a tested WebDAV folder. Each throws
// when the service cannot be used; the logger is the manager's.
struct DavConnectors {
  std::function<CalDavService(const Context&, const netutil::HttpClient&, const std::string& url, const DavCredentials&,
                              const Logger&)>
      caldav;
  std::function<std::shared_ptr<pim::ContactStore>(const Context&, const netutil::HttpClient&, const std::string& url,
                                                   const DavCredentials&, const Logger&)>
      carddav;
  std::function<std::shared_ptr<files::Store>(const Context&, const netutil::HttpClient&, const std::string& url,
                                              const DavCredentials&, const Logger&)>
      webdav;
};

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
};
CORVANE_JSON_DECLARE(Status);

// The start of a Microsoft sign-in as the page asks for it.
struct SignInRequestBody {
  std::string email;
  std::string tenant;
  std::string client_id;
  std::string protocol;
};
CORVANE_JSON_DECLARE(SignInRequestBody);

// The outcome of a Microsoft sign-in as the page polls it.
struct SignInStatus {
  bool done = false;
  std::string username;
  std::string name;
  std::string error;
};
CORVANE_JSON_DECLARE(SignInStatus);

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

  // The builder of an account type, replacing an earlier one. Register
  // before Start.
  void register_builder(const std::string& type, Builder builder);
  // The builder of an account type's children, replacing an earlier one.
  void register_children_builder(const std::string& type, ChildrenBuilder builder);
  // The DAV services that accounts with a DAV or WebDAV address attach.
  void register_dav(DavConnectors connectors);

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

  // ---- Microsoft sign-in ----
  // Starts a sign-in flow; gives its id and the address to open in a browser.
  std::pair<std::string, std::string> start_microsoft_sign_in(const std::string& email, const std::string& tenant,
                                                              const std::string& client_id,
                                                              const std::string& protocol);
  // Waits at most `longest` for the flow to end.
  SignInStatus microsoft_sign_in_status(const Context& ctx, const std::string& id, std::chrono::milliseconds longest);
  void cancel_microsoft_sign_in(const std::string& id);
  // Turns a finished sign-in into an Exchange account's secret.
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

  // ---- seams of the offline cache, outbox and neighbouring services ----
  // They live in manager_seams.cpp; each is small here and completed by the
  // issue that owns it.
  void init_cache();
  void wrap(Account& acc, Capabilities& caps);
  std::optional<std::pair<std::shared_ptr<Account>, Capabilities>> offline_account(const config::Account& acc);
  std::vector<std::pair<std::shared_ptr<Account>, Capabilities>> offline_shared(const config::Account& acc);
  std::vector<std::shared_ptr<Account>> shared_accounts(const Context& ctx, const AccountPtr& acc);
  std::vector<std::shared_ptr<Account>> jmap_shared(const Context& ctx, const Account& parent);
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
  std::string sign_in_grant(const std::string& sign_in_id);
  void forget_sign_in(const std::string& sign_in_id);
  std::shared_ptr<oauth::Flow> sign_in(const std::string& id);
  std::vector<std::shared_ptr<Account>> exchange_shared(const Context& ctx, const Account& acc,
                                                        std::vector<Error>& errors);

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

  std::mutex signins_mu_;  // guards flows_
  std::map<std::string, std::shared_ptr<oauth::Flow>> flows_;

  std::mutex registry_mu_;  // guards builders_ and children_builders_
  std::map<std::string, Builder> builders_;
  std::map<std::string, ChildrenBuilder> children_builders_;
  DavConnectors dav_;  // guarded by registry_mu_
};

// The id of the child account that a server account opens under the parent:
// the parent id, "~" and the server's id when that is made of letters,
// digits, "_" and "-" (at most 255), else a hash of it, so that an id from
// the server never names a folder outside the cache or the outbox.
std::string shared_child_id(const std::string& parent_id, const std::string& server_id);

// The JMAP push change as bus events: (event type, account or child id) in
// order, for an account whose own mail service has the server id mail_account.
std::vector<std::pair<std::string, std::string>> push_events(const std::string& account_id,
                                                             const std::string& mail_account, const PushChange& change);

}  // namespace corvane::app
