#pragma once
// The mail backend of an "exchange" account that uses Exchange Web Services
// (and of each shared mailbox of such an account): folders, listing and
// search, reading the MIME content, marks and categories, moving and
// deleting, folder management, drafts, sending and a change watch over the
// folder counts.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/mail_backend.h"
#include "base/log.h"
#include "ews/client.h"
#include "mail/raw_cache.h"
#include "mail/search_bounds.h"
#include "mail/upload_store.h"

namespace corvane::exchange {

// The property set of the hidden-folder property; the Graph backend names
// the same set in its property id.
inline constexpr std::string_view kHiddenPropertySet = "6c1f3a52-9d47-4e2b-8b0e-3f5d7a9c2e81";

// The summary of an EWS item, and the properties every listing asks for.
mail::Summary ews_summary(const ews::Item& item);
ews::Xml ews_summary_props();

class EwsMailService : public app::MailBackend, public app::ChangeWatcher {
  struct Private {};

 public:
  app::ChangeWatcher* change_watcher() override { return this; }
  // Resolves the distinguished folders; throws their error or "Exchange Web
  // Services: the mailbox has no inbox". The upload store is the caller's.
  static std::shared_ptr<EwsMailService> make(const Context& ctx, std::shared_ptr<ews::Client> client,
                                              std::shared_ptr<mail::UploadStore> uploads, mail::Identity identity);
  EwsMailService(Private, std::shared_ptr<ews::Client> client, std::shared_ptr<mail::UploadStore> uploads,
                 mail::Identity identity);

  const std::shared_ptr<ews::Client>& client() const { return c_; }
  void set_watch_interval(std::chrono::milliseconds d) { watch_interval_ = d; }  // tests
  std::map<std::string, std::string> role_ids(const Context& ctx);
  std::string fingerprint(const Context& ctx);

  void watch(const Context& ctx, const std::function<void()>& on_change,
             const std::function<void(const Error&)>& on_lost) override;

  ReaderPtr attachment(const Context& ctx, const std::string& message_id, const std::string& part,
                       const std::string& name, const std::string& content_type) override;
  void close() override;
  void copy(const Context& ctx, const std::vector<std::string>& message_ids, const std::string& folder_id) override;
  std::string create_folder(const Context& ctx, const std::string& name, const std::string& parent_id) override;
  void delete_messages(const Context& ctx, const std::vector<std::string>& message_ids, bool permanent,
                       const std::string& from_folder) override;
  void delete_folder(const Context& ctx, const std::string& folder_id) override;
  void empty_folder(const Context& ctx, const std::string& folder_id) override;
  std::vector<mail::Folder> folders(const Context& ctx) override;
  mail::Message get(const Context& ctx, const std::string& message_id) override;
  std::vector<mail::Identity> identities(const Context& ctx) override;
  mail::ListResult list(const Context& ctx, const mail::Query& query) override;
  void move(const Context& ctx, const std::vector<std::string>& message_ids, const std::string& folder_id) override;
  std::vector<mail::Quota> quotas(const Context& ctx) override;
  ReaderPtr raw(const Context& ctx, const std::string& message_id) override;
  void rename_folder(const Context& ctx, const std::string& folder_id, const std::string& new_name,
                     const std::optional<std::string>& new_parent_id) override;
  std::string save_draft(const Context& ctx, const mail::Draft& draft) override;
  void send(const Context& ctx, const mail::Draft& draft) override;
  void set_categories(const Context& ctx, const std::vector<std::string>& message_ids,
                      const std::vector<std::string>& add, const std::vector<std::string>& remove) override;
  void set_flags(const Context& ctx, const std::vector<std::string>& message_ids,
                 const mail::FlagChange& change) override;
  void set_folder_subscribed(const Context& ctx, const std::string& folder_id, bool subscribed) override;
  mail::Upload upload(const Context& ctx, const std::string& name, const std::string& content_type,
                      Reader& data) override;

  static constexpr int kSearchPage = 200;
  void set_search_bounds(const PageBounds& b) { search_bounds_ = b; }  // tests
  // What the folder listing may read, and its bound: 50,000 folders as a
  // Graph listing; a real folder writes some 400 bytes of text, so 64 MB
  // holds 150,000 of them; pages of 500 take 100 requests for 50,000.
  static constexpr PageBounds kFolderListBounds{50'000, 64u << 20, 1'000, AnswerPager::Clock::duration::max()};
  void set_folder_bounds(const PageBounds& b) { folder_bounds_ = b; }  // tests

 private:
  struct Page {
    std::vector<ews::Item> items;
    std::int64_t total = 0;
    bool includes_last = true;
  };

  ews::Xml dist(const char* name) const;
  std::vector<ews::Folder> all_folders(const Context& ctx);
  Page find_items(const Context& ctx, const std::string& folder_id, std::int64_t offset, std::int64_t size,
                  const ews::Xml& restriction, const ews::Xml& sort, const std::string& text);
  std::vector<ews::ResponseMessage> get_items(const Context& ctx, const std::vector<std::string>& ids, bool mime);
  ews::Item get_item(const Context& ctx, const std::string& id, bool mime);
  std::shared_ptr<const std::string> fetch_raw(const Context& ctx, const std::string& id,
                                               std::optional<ews::Item>* item);
  void update(const Context& ctx, const std::vector<std::pair<std::string, ews::Xml>>& changes);
  void move_or_copy(const Context& ctx, bool move, const std::vector<std::string>& ids, const std::string& folder);
  void delete_items(const Context& ctx, const std::vector<std::string>& ids, const char* type);
  ews::Xml parent_ref(const std::string& folder_id) const;
  void update_folder(const Context& ctx, const std::string& folder_id, const ews::Xml& updates);

  ReaderPtr open_upload(const mail::Upload& u);
  std::string compose(const mail::Draft& draft, Instant now);
  ews::ItemID create_mime(const Context& ctx, const std::string& raw, const char* disposition, const char* folder,
                          const ews::Xml& extra);

  std::shared_ptr<ews::Client> c_;
  Logger log_;
  PageBounds search_bounds_ = mail::kSearchBounds;
  PageBounds folder_bounds_ = kFolderListBounds;
  mail::Identity identity_;
  mail::RawCache cache_{mail::RawCache::kDefaultLimit};
  std::shared_ptr<mail::UploadStore> uploads_;
  std::chrono::milliseconds watch_interval_{60'000};

  std::mutex mu_;  // guards roles_; never held over a request
  std::optional<std::map<std::string, std::string>> roles_;
};

}  // namespace corvane::exchange
