#pragma once
// An account's outbox: mail written while its server could not be reached,
// the attachments added to such mail, and the queue of offline message
// changes, all in one encrypted store. Entries that no longer decrypt (a
// lost or replaced key) are moved aside by the store, never deleted.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/change_queue.h"
#include "app/errors.h"
#include "app/mail_backend.h"
#include "base/context.h"
#include "base/instant.h"
#include "base/json_fwd.h"
#include "base/reader.h"
#include "mail/records.h"

namespace corvane::cache {
class Store;
}

namespace corvane::app {

inline constexpr std::size_t kMaxOutboxItems = 500;
inline constexpr std::int64_t kMaxOfflineAttachment = 25 << 20;  // 26,214,400 bytes
// Outbox stores never evict in practice.
inline constexpr std::int64_t kOutboxStoreLimit = std::int64_t{1} << 40;

struct OutboxItem {
  std::string id;
  mail::Draft draft;  // as handed over; local attachments keep their "local:" ids
  Instant created;
  std::int64_t attempts = 0;
  std::string last_error;
  bool failed = false;  // refused for a reason other than the network; skipped until retried

  bool operator==(const OutboxItem&) const = default;
};
CORVANE_JSON_DECLARE(OutboxItem);

struct OutboxSummary {
  std::string id;
  std::string subject;
  std::vector<mail::Address> to;
  Instant created;
  std::optional<Instant> send_at;
  std::int64_t attempts = 0;
  std::string last_error;
  bool failed = false;

  bool operator==(const OutboxSummary&) const = default;
};
CORVANE_JSON_DECLARE(OutboxSummary);

// Whether an attachment id names bytes kept in the outbox.
bool is_local_attachment(const std::string& id);

using UploadFn = std::function<mail::Upload(const Context& ctx, const std::string& name,
                                            const std::string& content_type, Reader& data)>;
using SendFn = std::function<void(const Context& ctx, const mail::Draft& draft)>;

// What a replay of queued changes did.
struct ReplayResult {
  std::int64_t applied = 0;
  std::vector<std::string> rejected;  // "<kind>: <error>" per change the server refused
  std::optional<Error> err;           // the failure that ended the replay early
};

// What a flush of queued mail did.
struct FlushResult {
  std::int64_t sent = 0;
  std::optional<Error> err;  // the network failure that ended the flush early
};

class Outbox {
 public:
  // store: opened with Kind::outbox and kOutboxStoreLimit.
  explicit Outbox(std::shared_ptr<cache::Store> store);

  // Oldest first; items that cannot be read are left out.
  std::vector<OutboxSummary> list();
  // Ids in the index, readable or not.
  std::int64_t count();
  // Throws "outbox item <id> not found" (ErrorCode::not_found).
  OutboxItem get(const std::string& id);
  // Throws "the outbox is full" at kMaxOutboxItems.
  OutboxItem enqueue(const mail::Draft& draft);
  // Removing an id that is not queued is no error.
  void remove(const std::string& id);
  // Clears the failed mark and the last error; does not start a flush.
  void retry(const std::string& id);
  // Keeps an attachment added offline; the upload's id is "local:" + 16 hex digits.
  mail::Upload store_attachment(const std::string& name, const std::string& content_type, Reader& data);
  // Drops the kept bytes of one local attachment.
  void forget_attachment(const std::string& local_id);
  // Sends every queued message that is not marked failed, in queue order;
  // a network failure or a refused certificate ends the run with the rest left queued.
  FlushResult flush(const Context& ctx, const UploadFn& upload, const SendFn& send);
  // Uploads the draft's local attachments and puts the new ids in their place.
  void resolve_local(const Context& ctx, const UploadFn& upload, mail::Draft& draft);

  // ---- the queue of offline changes ----
  // Throws "too many changes made offline" at kMaxPendingOps.
  void queue_op(PendingOp op);
  std::vector<PendingOp> ops();
  // Replays the queue in order and empties it; a network failure, or one
  // that needs_password names (unset: none), keeps that change and every
  // later one queued.
  ReplayResult replay_ops(const Context& ctx, OpReplayer& replayer, const CredentialCheck& needs_password = {});

  cache::Store& store() { return *store_; }

 private:
  std::vector<std::string> index_locked();
  void remove_locked(const std::string& id);
  void load_ops_locked();
  void drop_ops_locked(std::size_t count);

  std::shared_ptr<cache::Store> store_;
  std::mutex mu_;  // serialises every read-and-rewrite of "index" and the change queue; held across flush and replay
  // The change queue as read once from the store and kept in step with it.
  bool ops_loaded_ = false;
  std::vector<PendingOp> ops_;            // oldest first
  std::size_t legacy_count_ = 0;          // how many at the front come from the older one-entry form
  std::vector<std::int64_t> op_numbers_;  // the entry number of each after those
  std::int64_t ops_head_ = 0;             // the first entry number in use
  std::int64_t ops_tail_ = 0;             // the next entry number to write
};

}  // namespace corvane::app
