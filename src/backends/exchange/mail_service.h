#pragma once
// The mail backend of an "exchange" account (and of each shared mailbox)
// over Microsoft Graph v1.0 mail: folders, listing and search, reading the
// MIME source, marks and categories, moving and deleting, folder
// management, drafts with large attachments through upload sessions,
// sending, and a change watch over the folder counts.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/mail_backend.h"
#include "base/json_fwd.h"
#include "base/log.h"
#include "base/task_group.h"
#include "mail/raw_cache.h"
#include "mail/search_bounds.h"
#include "mail/upload_store.h"
#include "msgraph/client.h"

namespace corvane::exchange {

// The Graph id of the hidden-folder property (shared with the EWS backend).
extern const char* const kHiddenPropID;

// "/users/" and the address as one path segment.
std::string mailbox_root(std::string_view address);

// The normal form of an extended-property id, and the value of one in a
// "singleValueExtendedProperties" list (empty when absent).
std::string norm_prop_id(std::string_view id);
std::string ext_value(const Json& props, std::string_view id);
// The summary of a Graph message record.
mail::Summary summary_of(const Json& message);

class MailService : public app::MailBackend,
                    public app::ChangeWatcher,
                    public std::enable_shared_from_this<MailService> {
  struct Private {};

 public:
  app::ChangeWatcher* change_watcher() override { return this; }
  // Resolves the folder roles; throws "the mailbox has no inbox: <cause>" or the
  // client's errors. The upload store is the caller's and outlives close().
  static std::shared_ptr<MailService> make(const Context& ctx, std::shared_ptr<msgraph::Client> client,
                                           msgraph::User user, std::string root,
                                           std::shared_ptr<mail::UploadStore> uploads);
  MailService(Private, std::shared_ptr<msgraph::Client> client, msgraph::User user, std::string root,
              std::shared_ptr<mail::UploadStore> uploads);

  const msgraph::User& user() const { return me_; }
  const std::shared_ptr<msgraph::Client>& client() const { return c_; }
  const std::string& root() const { return root_; }
  void set_watch_interval(std::chrono::milliseconds d) { watch_interval_ = d; }  // tests
  void set_search_bounds(const PageBounds& b) { search_bounds_ = b; }            // tests
  // The requests of one walk of the folder tree below its top level: a
  // mailbox of 5,000 folders, a tenth of them with children, takes some 500.
  static constexpr PageBounds kFolderWalkBounds{SIZE_MAX, SIZE_MAX, 10'000, AnswerPager::Clock::duration::max()};
  void set_folder_walk_bounds(const PageBounds& b) { folder_walk_bounds_ = b; }  // tests

  // ChangeWatcher.
  void watch(const Context& ctx, const std::function<void()>& on_change,
             const std::function<void(const Error&)>& on_lost) override;

  // MailBackend.
  ReaderPtr attachment(const Context& ctx, const std::string& message_id, const std::string& attachment_id,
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

  // Bytes a composed message may have before it becomes a large draft.
  static constexpr std::int64_t kLargeDraft = 3'500'000;
  static constexpr std::int64_t kInlineAttachment = 2'500'000;
  static constexpr std::int64_t kChunk = 3'276'800;

 private:
  struct FolderCall {
    std::uint64_t gen = 0;
    bool done = false;
    std::vector<mail::Folder> res;
    std::optional<Error> err;
  };
  using Builder = std::function<msgraph::BatchRequest(const std::string& id)>;

  std::map<std::string, std::string> role_ids(const Context& ctx);
  void changed();
  std::vector<Json> all_folders(const Context& ctx);
  std::vector<mail::Folder> list_folders(const Context& ctx);
  mail::ListResult search(const Context& ctx, const std::string& path, const mail::Query& q);
  std::shared_ptr<const std::string> fetch_raw(const Context& ctx, const std::string& id);
  void each(const Context& ctx, const std::vector<std::string>& ids, const Builder& build);
  void permanent_delete(const Context& ctx, const std::vector<std::string>& ids);
  std::string fingerprint(const Context& ctx);
  std::string msg_path(const std::string& id) const;

  ReaderPtr open_upload(const mail::Upload& u);
  std::string compose(const mail::Draft& draft, Instant now);
  void post_mime(const Context& ctx, const std::string& path, const std::string& raw, Json* out);
  std::string create_draft(const Context& ctx, const mail::Draft& draft, const std::string& raw);
  std::string create_large_draft(const Context& ctx, const mail::Draft& draft);
  void attach(const Context& ctx, const std::string& message_id, bool has_html, const mail::Upload& u);
  void upload_chunks(const Context& ctx, const std::string& url, Reader& content, std::int64_t size);

  std::shared_ptr<msgraph::Client> c_;
  std::string root_;
  Logger log_;
  PageBounds search_bounds_ = mail::kSearchBounds;
  PageBounds folder_walk_bounds_ = kFolderWalkBounds;
  msgraph::User me_;
  mail::RawCache cache_{mail::RawCache::kDefaultLimit};
  std::shared_ptr<mail::UploadStore> uploads_;
  std::chrono::milliseconds watch_interval_{60'000};

  std::mutex mu_;  // guards roles_, folders_ and gen_; never held over a request
  std::condition_variable folders_cv_;
  std::optional<std::map<std::string, std::string>> roles_;
  std::shared_ptr<FolderCall> folders_;
  std::uint64_t gen_ = 0;
  Context life_ = Context().child();  // ends with close()
  TaskGroup listings_;                // folder listings that callers may join
};

}  // namespace corvane::exchange
