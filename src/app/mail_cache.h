#pragma once
// The offline mail cache: a MailBackend in front of an account's live one.
// Reads go live first and keep a copy of every answer in the account's
// encrypted cache store; after a network failure, or while the account is
// marked offline, they are answered from that copy. Flag, category, move and
// delete changes made offline are queued in the outbox and reported done;
// every other change fails with ErrOffline.
//
// Keys of an account's cache store:
//   "folders", "identities", "quotas", "calendars", "books", "caps", "shared"
//   "folder:" + folder id      the folder's stored first page
//   "list:" + hash_key([query]) one list answer
//   "msg:" + message id        one whole message
//   "att:" + message id + "\0" + attachment id   raw attachment bytes
//   "occ:" + hash, "occ:index", "event:" + id, "contacts:" + ids (pim_cache.h)

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/change_queue.h"
#include "app/mail_backend.h"
#include "base/chunked_text.h"
#include "base/json_fwd.h"
#include "base/reader.h"
#include "mail/records.h"

namespace corvane::cache {
class Store;
}

namespace corvane::app {

class Outbox;

// 24 lower-case hex digits of the SHA-256 of the compact JSON of values (an array).
std::string hash_key(const Json& values);
// "list:" + the hash of [query], the query exactly as handed in.
std::string list_key(const mail::Query& query);
// "att:" + message id + one zero byte + attachment id.
std::string attachment_key(const std::string& message_id, const std::string& attachment_id);

// The wrappers' view of the account manager. Holds it weakly, so that a
// wrapper that outlives the manager answers offline instead of crashing.
class TrackerRef {
 public:
  TrackerRef() = default;
  explicit TrackerRef(std::weak_ptr<OfflineTracker> t) : t_(std::move(t)) {}
  bool is_offline(const std::string& id) const;
  void set_offline(const std::string& id, bool offline) const;
  void queued(const std::string& id) const;

 private:
  std::weak_ptr<OfflineTracker> t_;
};

// The offline list answer: filter by Q's text (trimmed, lower case,
// against subject, preview, senders and "to"), unread-only and flagged,
// sort by date (the sort key is ignored) and take Q's page.
mail::ListResult filter_offline(const std::vector<mail::Summary>& summaries, const mail::Query& query);

// A stream that hands on every byte of a live one and, when the live one
// ended with at most `limit` bytes, gives them to `done` once.
class CachingReader : public Reader {
 public:
  CachingReader(ReaderPtr rc, std::int64_t limit, std::function<void(std::string)> done);
  std::size_t read(char* buf, std::size_t n) override;
  void close() override;

 private:
  ReaderPtr rc_;
  std::int64_t limit_;
  // Held in blocks rather than one doubling string: a download past the
  // limit leaves no trail of ever larger freed buffers behind, and the copy
  // is joined only once it is kept.
  ChunkedText copy_;
  bool over_ = false;
  std::function<void(std::string)> done_;
};

class CachedMail : public MailBackend {
 public:
  // live: none for an account served from the cache only. outbox: may be
  // none. att_max: largest attachment copied into the cache, 0 for none.
  CachedMail(std::string id, std::shared_ptr<MailBackend> live, std::shared_ptr<cache::Store> store, TrackerRef tracker,
             std::shared_ptr<Outbox> outbox, std::int64_t att_max);

  const std::string& id() const { return id_; }
  const std::shared_ptr<MailBackend>& live() const { return live_; }
  const std::shared_ptr<cache::Store>& store() const { return store_; }
  const std::shared_ptr<Outbox>& outbox() const { return outbox_; }
  std::int64_t att_max() const { return att_max_; }

  // The summary part of the stored message, when stored.
  std::optional<mail::Summary> cached_summary(const std::string& message_id);
  // The id of the first stored folder whose role is "trash", or empty.
  std::string trash_id();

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
  // The stored text itself while offline with no queued change to lay over it.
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

 private:
  bool has() const;
  // The cached message names the part as larger than the cache keeps.
  bool too_large_to_keep(const std::string& message_id, const std::string& attachment_id);
  // The live page's text, stored under key, and the page itself when res is
  // given; false when the account is, or has just gone, offline.
  bool list_live(const Context& ctx, const mail::Query& q, const std::string& key, std::string& text,
                 mail::ListResult* res);
  mail::ListResult list_offline(const mail::Query& q, const std::string& key);
  // A stored empty list of the query's folder while the stored folder count
  // says it holds mail: the list was read before the mail came, so it is no
  // copy of the folder. Filtered queries and later pages may be empty.
  bool outdated_empty(const mail::Query& q, const mail::ListResult& stored);
  std::vector<PendingOp> pending();
  // Runs the live change; queues it when that gave ErrOffline.
  void offline_change(const Context& ctx, PendingOp op, const std::function<void()>& action);
  void forget(const std::vector<std::string>& message_ids);
  mail::Draft with_local(const Context& ctx, const mail::Draft& draft);

  const std::string id_;
  const std::shared_ptr<MailBackend> live_;
  const std::shared_ptr<cache::Store> store_;
  const TrackerRef t_;
  const std::shared_ptr<Outbox> outbox_;
  const std::int64_t att_max_;
};

}  // namespace corvane::app
