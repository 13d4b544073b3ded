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

}  // namespace corvane::app
