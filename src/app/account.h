#pragma once
// An account as the manager holds it, and what a backend builds it from:
// the secrets, the build input, the services a backend hands over.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/mail_backend.h"
#include "base/context.h"
#include "base/log.h"
#include "config/account.h"
#include "files/store.h"
#include "pim/stores.h"

namespace corvane::mail {
class UploadStore;
}

namespace corvane::app {

class PimServerOps;
class StoredFileAttacher;
struct Account;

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
  // The server's further operations; null when it has none. Callers ask the
  // account (Account::server_ops).
  virtual PimServerOps* server_ops() { return nullptr; }
};

// A server session with push, through which the manager watches an account
// and its children instead of through its mail backend.
class SessionClient {
 public:
  virtual ~SessionClient() = default;
  // Fetches the session again; a changed set of accounts runs the callback
  // given to on_accounts_changed.
  virtual void refresh_session(const Context& ctx) = 0;
  // Blocks until ctx ends, calling on_event with the bus event and the id of
  // the account or child it concerns, once per event of each change.
  virtual void watch(const Context& ctx,
                     const std::function<void(const std::string& event, const std::string& account)>& on_event) = 0;
  virtual void on_accounts_changed(std::function<void()> callback) = 0;
};

// Builds the child accounts (shared mailboxes) of an account of one type:
// each child has config.id = parent id + "~" + key and its caps set; the
// failures of children that could not be built go to errors.
using UploadsFor = std::function<std::shared_ptr<mail::UploadStore>(const std::string& id)>;
using ChildrenBuilder = std::function<std::vector<std::shared_ptr<Account>>(
    const Context& ctx, const Account& parent, const UploadsFor& uploads, const Logger& log,
    std::vector<Error>& errors)>;

// One connected, cache-only or child account. Never changed once installed:
// a reconnect builds and installs a new object.
struct Account {
  config::Account config;  // a copy; never holds a password
  std::string parent_id;   // set for a child account

  // What requests use: the offline cache wrappers when the cache is on.
  std::shared_ptr<MailBackend> mail;
  std::shared_ptr<PimService> pim;         // servers that report their capabilities, and their children
  std::shared_ptr<SessionClient> session;  // push and session refresh, when the server has them
  std::shared_ptr<pim::CalendarStore> calendars;
  std::shared_ptr<pim::ContactStore> contacts;
  std::shared_ptr<files::Store> files;
  // The same store, when it attaches its files to mail without a copy.
  std::shared_ptr<StoredFileAttacher> stored_files;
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
  // Set by a builder whose children share the account's own connections:
  // builds them, for the type's children builder to hand over to.
  ChildrenBuilder own_children;

  std::optional<Error> partial_err;  // DAV services that failed while the account stands
  bool dav_pending = false;          // DAV services are still to be attached
  bool own_connection = false;       // an Exchange child with a connection of its own
  Capabilities caps;                 // a child account's capability map
  // Services the server refused while the account stands ("calendars"), each
  // with the server's reason.
  std::map<std::string, std::string> unavailable;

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

  // ---- what the backends offer beyond their stores; null when absent ----
  // The live mail backend's watch of its mailbox.
  ChangeWatcher* change_watcher() const;
  // The mail backend whose identities live on the server: the live one's, or
  // else the one requests use.
  ServerMail* server_mail() const;
  // The server operations of the calendar-and-contact service.
  PimServerOps* server_ops() const;
  // The file store's attaching of its files to mail.
  StoredFileAttacher* file_attacher() const;
  // The live calendar and contact stores' change fingerprints.
  pim::Fingerprinter* calendar_fingerprints() const;
  pim::Fingerprinter* contact_fingerprints() const;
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

// The id of the child account that a server account opens under the parent:
// the parent id, "~" and the server's id when that is made of letters,
// digits, "_" and "-" (at most 255), else a hash of it, so that an id from
// the server never names a folder outside the cache or the outbox.
std::string shared_child_id(const std::string& parent_id, const std::string& server_id);

}  // namespace corvane::app
