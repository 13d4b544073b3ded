#include "base/base64.h"
#include "app/outbox.h"

#include <algorithm>

#include "app/errors.h"
#include "app/offline_errors.h"
#include "base/json.h"
#include "base/random.h"
#include "cache/store_json.h"

namespace corvane::app {

using json::field;
using json::omit_empty;

CORVANE_JSON_RECORD(OutboxItem, field("id", &OutboxItem::id), field("draft", &OutboxItem::draft),
                    field("created", &OutboxItem::created), field("attempts", &OutboxItem::attempts),
                    field("lastError", &OutboxItem::last_error, omit_empty),
                    field("failed", &OutboxItem::failed, omit_empty))

CORVANE_JSON_RECORD(OutboxSummary, field("id", &OutboxSummary::id), field("subject", &OutboxSummary::subject),
                    field("to", &OutboxSummary::to), field("created", &OutboxSummary::created),
                    field("sendAt", &OutboxSummary::send_at, omit_empty), field("attempts", &OutboxSummary::attempts),
                    field("lastError", &OutboxSummary::last_error, omit_empty),
                    field("failed", &OutboxSummary::failed, omit_empty))

namespace {

constexpr char kIndex[] = "index";

std::string item_key(const std::string& id) { return "item:" + id; }
std::string att_key(const std::string& local_id) { return "att:" + local_id; }

}  // namespace

bool is_local_attachment(const std::string& id) { return id.size() >= 6 && id.starts_with("local:"); }

Outbox::Outbox(std::shared_ptr<cache::Store> store) : store_(std::move(store)) {}

std::vector<std::string> Outbox::index_locked() {
  std::vector<std::string> ids;
  if (!store_->get(kIndex, ids)) ids.clear();
  return ids;
}

std::vector<OutboxSummary> Outbox::list() {
  std::lock_guard lock(mu_);
  std::vector<OutboxSummary> out;
  for (const auto& id : index_locked()) {
    OutboxItem item;
    if (!store_->get(item_key(id), item)) continue;
    out.push_back(OutboxSummary{item.id, item.draft.subject, item.draft.to, item.created, item.draft.send_at,
                                item.attempts, item.last_error, item.failed});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const OutboxSummary& a, const OutboxSummary& b) { return a.created < b.created; });
  return out;
}

std::int64_t Outbox::count() {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(index_locked().size());
}

OutboxItem Outbox::get(const std::string& id) {
  OutboxItem item;
  if (!store_->get(item_key(id), item)) throw Error(fmt::format("outbox item {} not found", id), ErrorCode::not_found);
  return item;
}

OutboxItem Outbox::enqueue(const mail::Draft& draft) {
  std::lock_guard lock(mu_);
  auto ids = index_locked();
  if (ids.size() >= kMaxOutboxItems) throw Error("the outbox is full");
  OutboxItem item{random_hex(8), draft, Instant::now(), 0, {}, false};
  try {
    store_->put(item_key(item.id), item);
  } catch (const Error& e) {
    throw wrapf(e, "store message in outbox: {}", e);
  }
  ids.push_back(item.id);
  try {
    store_->put(kIndex, ids);
  } catch (const Error&) {
    store_->remove(item_key(item.id));
    throw;
  }
  return item;
}

void Outbox::remove_locked(const std::string& id) {
  OutboxItem item;
  if (store_->get(item_key(id), item)) {
    for (const auto& a : item.draft.attachments) {
      if (is_local_attachment(a.id)) store_->remove(att_key(a.id));
    }
  }
  store_->remove(item_key(id));
  auto ids = index_locked();
  std::erase(ids, id);
  store_->put(kIndex, ids);
}

void Outbox::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  remove_locked(id);
}

void Outbox::retry(const std::string& id) {
  std::lock_guard lock(mu_);
  OutboxItem item;
  if (!store_->get(item_key(id), item)) throw Error(fmt::format("outbox item {} not found", id), ErrorCode::not_found);
  item.failed = false;
  item.last_error.clear();
  store_->put(item_key(id), item);
}

mail::Upload Outbox::store_attachment(const std::string& name, const std::string& content_type, Reader& data) {
  constexpr std::size_t limit = kMaxOfflineAttachment + 1;
  std::string bytes;
  char buf[64 * 1024];
  while (bytes.size() < limit) {
    std::size_t got = data.read(buf, std::min(sizeof buf, limit - bytes.size()));
    if (got == 0) break;
    bytes.append(buf, got);
  }
  if (bytes.size() > static_cast<std::size_t>(kMaxOfflineAttachment)) {
    throw errorf("attachments added offline are limited to {} MB", kMaxOfflineAttachment >> 20);
  }
  std::string id = "local:" + random_hex(8);
  // One JSON string of base64 text, as byte arrays are kept in the outbox.
  store_->put_bytes(att_key(id), json::dump(Json(base64_encode(bytes))));
  mail::Upload up;
  up.id = id;
  up.name = name;
  up.type = content_type;
  up.size = static_cast<std::int64_t>(bytes.size());
  return up;
}

void Outbox::forget_attachment(const std::string& local_id) { store_->remove(att_key(local_id)); }

void Outbox::resolve_local(const Context& ctx, const UploadFn& upload, mail::Draft& draft) {
  auto atts = draft.attachments;
  for (auto& a : atts) {
    if (!is_local_attachment(a.id)) continue;
    std::optional<std::string> bytes;
    if (auto raw = store_->get_bytes(att_key(a.id))) {
      try {
        auto j = json::parse(*raw);
        if (j.is_string()) bytes = base64_decode(j.get<std::string>(), {.padding = Base64Padding::required});
      } catch (const std::exception&) {
      }
    }
    if (!bytes) throw errorf("attachment {} added offline is missing", quote(a.name));
    StringReader reader(std::move(*bytes));
    auto up = upload(ctx, a.name, a.type, reader);
    a.id = up.id;
  }
  draft.attachments = std::move(atts);
}

FlushResult Outbox::flush(const Context& ctx, const UploadFn& upload, const SendFn& send) {
  std::lock_guard lock(mu_);
  FlushResult res;
  for (const auto& id : index_locked()) {
    OutboxItem item;
    if (!store_->get(item_key(id), item) || item.failed) continue;
    std::optional<Error> failure;
    try {
      mail::Draft copy = item.draft;
      resolve_local(ctx, upload, copy);
      send(ctx, copy);
    } catch (...) {
      failure = current_error();
    }
    if (!failure) {
      try {
        remove_locked(id);
      } catch (const Error&) {
        // the message went out; a stale index entry only costs a skipped read
      }
      ++res.sent;
      continue;
    }
    ++item.attempts;
    item.last_error = failure->text();
    // A refused certificate is no verdict on the message: it waits, like
    // one that met a server out of reach.
    const bool network = is_network_error(*failure) || is_certificate_refusal(*failure);
    if (!network) item.failed = true;
    try {
      store_->put(item_key(id), item);
    } catch (const Error&) {
    }
    if (network) {
      res.err = *failure;
      return res;
    }
  }
  return res;
}

// ---- queued changes ----

namespace {

// Each queued change is an entry of its own, "op:<n>", numbered in queue
// order from the head, so queueing one writes one entry whatever waits before
// it. The head is recorded only when changes leave the queue.
constexpr char kLegacyOps[] = "ops";  // the whole queue in one entry, as older versions kept it
constexpr char kOpsHead[] = "ops-head";

std::string op_key(std::int64_t n) { return "op:" + std::to_string(n); }

}  // namespace

void Outbox::load_ops_locked() {
  if (ops_loaded_) return;
  ops_.clear();
  op_numbers_.clear();
  // A queue kept in one entry stays there, at the front, until replayed.
  if (!store_->get(kLegacyOps, ops_)) ops_.clear();
  legacy_count_ = ops_.size();
  std::int64_t head = 0;
  if (!store_->get(kOpsHead, head) || head < 0) head = 0;
  // Entries a kill left behind while changes were leaving the queue.
  for (std::int64_t n = head - 1; n >= 0 && store_->has(op_key(n)); --n) store_->remove(op_key(n));
  // The run of entries from the head; a single missing one (an entry that no
  // longer decrypted was moved aside) does not end it.
  std::int64_t tail = head;
  while (store_->has(op_key(tail)) || store_->has(op_key(tail + 1))) ++tail;
  for (std::int64_t n = head; n < tail; ++n) {
    PendingOp op;
    if (store_->get(op_key(n), op) && !op.kind.empty()) {
      ops_.push_back(std::move(op));
      op_numbers_.push_back(n);
      continue;
    }
    // An unreadable change is left out; an empty one keeps its place so the
    // run stays unbroken.
    if (!store_->has(op_key(n))) {
      try {
        store_->put(op_key(n), PendingOp{});
      } catch (const Error&) {
      }
    }
  }
  ops_head_ = head;
  ops_tail_ = tail;
  ops_loaded_ = true;
}

// Drops the first `count` queued changes. The new head is recorded before
// entries go, so a kill leaves only entries below the head (removed by the
// next load) or changes that were replayed queued again: never a lost one.
void Outbox::drop_ops_locked(std::size_t count) {
  const std::size_t k = std::min(count, ops_.size());
  if (k < legacy_count_) {
    std::vector<PendingOp> rest(ops_.begin() + static_cast<std::ptrdiff_t>(k),
                                ops_.begin() + static_cast<std::ptrdiff_t>(legacy_count_));
    try {
      store_->put(kLegacyOps, rest);
    } catch (const Error&) {
    }
    ops_.erase(ops_.begin(), ops_.begin() + static_cast<std::ptrdiff_t>(k));
    legacy_count_ -= k;
    return;
  }
  const std::size_t entries = k - legacy_count_;
  if (entries > 0) {
    const std::int64_t new_head = entries < op_numbers_.size() ? op_numbers_[entries] : ops_tail_;
    bool recorded = true;
    try {
      store_->put(kOpsHead, new_head);
    } catch (const Error&) {
      recorded = false;  // the entries stay; their changes may be replayed again after a restart
    }
    if (recorded) {
      for (std::int64_t n = ops_head_; n < new_head; ++n) store_->remove(op_key(n));
    }
    op_numbers_.erase(op_numbers_.begin(), op_numbers_.begin() + static_cast<std::ptrdiff_t>(entries));
    ops_head_ = new_head;
  }
  store_->remove(kLegacyOps);
  ops_.erase(ops_.begin(), ops_.begin() + static_cast<std::ptrdiff_t>(k));
  legacy_count_ = 0;
}

void Outbox::queue_op(PendingOp op) {
  std::lock_guard lock(mu_);
  load_ops_locked();
  if (ops_.size() >= kMaxPendingOps) throw Error("too many changes made offline");
  op.created = Instant::now();
  store_->put(op_key(ops_tail_), op);
  ops_.push_back(std::move(op));
  op_numbers_.push_back(ops_tail_);
  ++ops_tail_;
}

std::vector<PendingOp> Outbox::ops() {
  std::lock_guard lock(mu_);
  load_ops_locked();
  return ops_;
}

ReplayResult Outbox::replay_ops(const Context& ctx, OpReplayer& replayer, const CredentialCheck& needs_password) {
  std::lock_guard lock(mu_);
  load_ops_locked();
  ReplayResult res;
  const auto ops = ops_;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& op = ops[i];
    try {
      if (op.kind == "move") {
        replayer.move(ctx, op.ids, op.target);
      } else if (op.kind == "flags") {
        if (op.flags) replayer.set_flags(ctx, op.ids, *op.flags);
      } else if (op.kind == "delete") {
        replayer.delete_messages(ctx, op.ids, op.permanent, op.target);
      } else if (op.kind == "categories") {
        replayer.set_categories(ctx, op.ids, op.add, op.remove);
      }
      ++res.applied;
    } catch (...) {
      Error e = current_error();
      // A refused sign-in or certificate says nothing about the change
      // itself: keep it for the next flush, as for a server out of reach.
      if (is_network_error(e) || (needs_password && needs_password(e)) || is_certificate_refusal(e)) {
        drop_ops_locked(i);
        res.err = e;
        return res;
      }
      res.rejected.push_back(fmt::format("{}: {}", op.kind, e.text()));
    }
  }
  drop_ops_locked(ops.size());
  return res;
}

}  // namespace corvane::app
