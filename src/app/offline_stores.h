#pragma once
// The open offline cache stores and outboxes of a run, one of each per
// account id (child ids included), and the outbox flush of an account.
// Lock order: the account manager's own lock before this one; this one is
// held while a store opens and never while a server is called.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/bus.h"
#include "app/errors.h"
#include "app/mail_backend.h"
#include "app/outbox.h"
#include "app/offline_state.h"
#include "base/context.h"
#include "base/log.h"

namespace corvane::cache {
class Store;
}
namespace corvane::config {
struct Account;
}

namespace corvane::app {

class OfflineStores {
 public:
  // config_dir: the configuration folder, holding "cache" and "outbox".
  OfflineStores(std::filesystem::path config_dir, CacheSettings settings, Logger log);

  bool enabled() const { return settings_.enabled(); }
  const CacheSettings& settings() const { return settings_; }

  // The account's cache store, opened on first use; none while the cache is
  // off, for an id removed in this run, or when it cannot be opened (logged;
  // tried again next time).
  std::shared_ptr<cache::Store> store(const std::string& id);
  // The account's outbox, opened (and created) on first use; none like store.
  std::shared_ptr<Outbox> outbox(const std::string& id);
  // Like outbox, but only when its folder exists already.
  std::shared_ptr<Outbox> existing_outbox(const std::string& id);
  // Throws "the outbox is not available (offline cache disabled)".
  std::shared_ptr<Outbox> outbox_or_error(const std::string& id);

  struct Counts {
    std::int64_t messages = 0;
    std::int64_t changes = 0;
  };
  Counts outbox_counts(const std::string& id);

  // Bytes of every cache store opened in this run (outboxes not counted).
  std::int64_t cache_size();
  // Empties every cache store opened in this run; the first failure ends
  // the loop and is thrown. Outboxes are not touched.
  void clear_cache();
  // Forgets the stores and outboxes of id and its children (id + "~...")
  // and deletes their folders; failures are logged. Writes still under way
  // end first, later ones fail, and none of these ids opens again in this
  // run (account ids are never given twice), so that work of the account
  // still running cannot bring a folder back.
  void remove(const std::string& id);

  // "shared" of the parent's store: the configuration records of its children.
  void remember_shared(const std::string& parent_id, const std::vector<config::Account>& children);
  std::vector<config::Account> remembered_shared(const std::string& parent_id);

 private:
  const std::filesystem::path cache_dir_;
  const std::filesystem::path outbox_dir_;
  const CacheSettings settings_;
  const Logger log_;

  // mu_ held: whether id is a removed id or a child of one.
  bool removed_locked(const std::string& id) const;

  std::mutex mu_;  // guards the maps and removed_; held while a store opens
  std::map<std::string, std::shared_ptr<cache::Store>> stores_;
  std::map<std::string, std::shared_ptr<Outbox>> outboxes_;
  std::set<std::string> removed_;
};

// Queues a message to be sent later: ErrOffline without an outbox.
// Announces "outbox.changed".
OutboxItem queue_message(OfflineStores& stores, Bus& bus, const Logger& log, const std::string& id,
                         const mail::Draft& draft);

// Replays an account's queued changes and then sends its queued mail, once
// the account answers again. One flush per account at a time.
class OutboxFlusher {
 public:
  struct Hooks {
    // The live (unwrapped) mail backend of a connected account that is
    // neither served from the cache only nor marked offline; none otherwise.
    std::function<std::shared_ptr<MailBackend>(const std::string& id)> live;
    std::function<void(const std::string& id, bool offline)> set_offline;
    // The run-wide context; a flush ends with it.
    std::function<Context()> run_context;
    // Whether a failure asks for a new credential; the changes then wait.
    CredentialCheck needs_password;
  };

  OutboxFlusher(OfflineStores& stores, Bus& bus, Logger log, Hooks hooks,
                std::chrono::milliseconds limit = std::chrono::minutes(10));

  void flush(const std::string& id);

 private:
  void flush_running(const std::string& id);

  OfflineStores& stores_;
  Bus& bus_;
  const Logger log_;
  const Hooks hooks_;
  const std::chrono::milliseconds limit_;

  std::mutex mu_;  // guards flushing_; taken alone
  std::set<std::string> flushing_;
};

}  // namespace corvane::app
