#pragma once
// An in-memory mail backend for tests of the account manager and the API
// server: folders and messages held in maps, every call recorded, and
// failures or hangs scripted per operation. Thread-safe.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/mail_backend.h"
#include "base/error.h"

namespace corvane::testing {

class FakeMailBackend : public app::MailBackend {
 public:
  // One recorded call: the operation name ("list", "set_flags", ...) and
  // its arguments as texts.
  struct Call {
    std::string op;
    std::vector<std::string> args;
  };

  FakeMailBackend();

  // ---- seeding ----
  void add_folder(mail::Folder folder);
  // The message's folder_ids place it; raw is what raw() streams.
  void add_message(mail::Message message, std::string raw = {});
  void set_attachment_content(const std::string& message_id, const std::string& attachment_id, std::string bytes);
  void set_identities(std::vector<mail::Identity> identities);
  void set_quotas(std::vector<mail::Quota> quotas);

  // ---- scripting ----
  // Every later call of op ("*" for every operation but close) throws err
  // until clear_failures().
  void fail(const std::string& op, Error err);
  // Only the next call of op throws err.
  void fail_once(const std::string& op, Error err);
  // Calls of op wait until their context ends and then throw its error.
  void hang(const std::string& op);
  void clear_failures();

  // ---- inspection ----
  std::vector<Call> calls() const;
  std::vector<std::string> call_ops() const;
  void clear_calls();
  // Off for long runs (benchmarks), whose calls would pile up unread.
  void record_calls(bool on);
  std::optional<mail::Message> message(const std::string& id) const;
  std::vector<mail::Message> messages_in(const std::string& folder_id) const;
  std::vector<mail::Draft> sent() const;
  std::vector<mail::Upload> uploads() const;
  std::string upload_content(const std::string& upload_id) const;
  bool closed() const;

  // ---- MailBackend ----
  void delete_messages(const Context& ctx, const std::vector<std::string>& message_ids, bool permanent,
                       const std::string& from_folder) override;
  void move(const Context& ctx, const std::vector<std::string>& message_ids, const std::string& folder_id) override;
  void set_categories(const Context& ctx, const std::vector<std::string>& message_ids,
                      const std::vector<std::string>& add, const std::vector<std::string>& remove) override;
  void set_flags(const Context& ctx, const std::vector<std::string>& message_ids,
                 const mail::FlagChange& change) override;
  ReaderPtr attachment(const Context& ctx, const std::string& message_id, const std::string& attachment_id,
                       const std::string& name, const std::string& content_type) override;
  void close() override;
  void copy(const Context& ctx, const std::vector<std::string>& message_ids, const std::string& folder_id) override;
  std::string create_folder(const Context& ctx, const std::string& name, const std::string& parent_id) override;
  void delete_folder(const Context& ctx, const std::string& folder_id) override;
  void empty_folder(const Context& ctx, const std::string& folder_id) override;
  std::vector<mail::Folder> folders(const Context& ctx) override;
  mail::Message get(const Context& ctx, const std::string& message_id) override;
  std::vector<mail::Identity> identities(const Context& ctx) override;
  mail::ListResult list(const Context& ctx, const mail::Query& query) override;
  std::string list_json(const Context& ctx, const mail::Query& query) override;
  std::vector<mail::Quota> quotas(const Context& ctx) override;
  ReaderPtr raw(const Context& ctx, const std::string& message_id) override;
  void rename_folder(const Context& ctx, const std::string& folder_id, const std::string& new_name,
                     const std::optional<std::string>& new_parent_id) override;
  std::string save_draft(const Context& ctx, const mail::Draft& draft) override;
  void send(const Context& ctx, const mail::Draft& draft) override;
  void set_folder_subscribed(const Context& ctx, const std::string& folder_id, bool subscribed) override;
  mail::Upload upload(const Context& ctx, const std::string& name, const std::string& content_type,
                      Reader& data) override;

 protected:
  // Records the call and applies the scripted failure or hang for op.
  void enter(const Context& ctx, const std::string& op, std::vector<std::string> args = {});
  void rescript_locked();

 private:
  struct Stored {
    mail::Message message;
    std::string raw;
  };
  struct Page {
    std::int64_t total = 0;
    std::int64_t offset = 0;
    std::vector<const mail::Summary*> rows;  // into messages_
  };
  std::string new_id(const char* prefix);
  Page page_locked(const mail::Query& query) const;
  Stored& stored_locked(const std::string& id);
  mail::Folder& folder_locked(const std::string& id);
  void refresh_counts_locked();

  mutable std::shared_mutex mu_;  // guards everything below; pages are read under a shared lock
  std::vector<mail::Folder> folders_;
  std::map<std::string, Stored> messages_;
  std::map<std::pair<std::string, std::string>, std::string> attachment_content_;
  std::vector<mail::Identity> identities_;
  std::vector<mail::Quota> quotas_;
  std::vector<mail::Draft> sent_;
  std::vector<mail::Upload> uploads_;
  std::map<std::string, std::string> upload_content_;
  std::map<std::string, Error> failures_;
  std::map<std::string, Error> failures_once_;
  std::map<std::string, bool> hangs_;
  std::vector<Call> calls_;
  bool recording_ = true;
  // Whether calls are recorded or may fail or hang: set under mu_, read without it.
  std::atomic<bool> scripted_ = true;
  std::int64_t next_id_ = 1;
  bool closed_ = false;
};

// The same backend with a change watch: watch() blocks until its context
// ends and calls on_change once for every trigger_change() and on_lost for
// every report_lost(), in the order they were made.
class FakeWatchingMailBackend : public FakeMailBackend, public app::ChangeWatcher {
 public:
  app::ChangeWatcher* change_watcher() override { return this; }
  void watch(const Context& ctx, const std::function<void()>& on_change,
             const std::function<void(const Error&)>& on_lost) override;
  // Reports a change to every running watch.
  void trigger_change();
  // Reports to every running watch that it lost its server.
  void report_lost(const Error& err);
  // How many watch() calls are running now.
  int watchers() const;

 private:
  // Shared with the wake-up callbacks of running watches, which may run
  // after a watch has returned.
  struct WatchState {
    std::mutex mu;  // guards events and watchers
    std::condition_variable cv;
    std::vector<std::optional<Error>> events;  // a change (none) or a loss, in order
    int watchers = 0;
  };
  std::shared_ptr<WatchState> state_ = std::make_shared<WatchState>();
};

}  // namespace corvane::testing
