/*
 * Opens the offline cache store and outbox of an account on demand, shares them through two maps,
 * and deletes them with their folders when the account is removed. Lookups, opening and the record
 * of removed ids go through one mutex, so an open cannot slip in between a removal's steps. A
 * flush takes the outbox only if its folder exists, replays the queued changes on the live
 * backend, then sends the queued messages, and reports results as bus events and an offline mark.
 */
#include "app/offline_stores.h"

#include <algorithm>
#include <system_error>

#include "app/errors.h"
#include "app/events.h"
#include "app/offline_errors.h"
#include "base/json.h"
#include "cache/store.h"
#include "cache/store_json.h"
#include "config/account.h"

namespace corvane::app {

namespace fs = std::filesystem;

// One remembered child account.
struct SharedInfo {
  config::Account config;
};
CORVANE_JSON_DECLARE(SharedInfo);

namespace {

// With id "abc" this accepts "abc" and "abc~1" but not "abcd"; the "~" keeps ids that merely start
// alike apart.
bool is_id_or_child(const std::string& name, const std::string& id) { return name == id || name.starts_with(id + "~"); }

}  // namespace

// The record puts each account under a "config" key, so the remembered list reads [{"config":
// ...}, ...].
CORVANE_JSON_RECORD(SharedInfo, json::field("config", &SharedInfo::config))

OfflineStores::OfflineStores(fs::path config_dir, CacheSettings settings, Logger log)
    : cache_dir_(config_dir / "cache"),
      outbox_dir_(config_dir / "outbox"),
      settings_(std::move(settings)),
      log_(std::move(log)) {}

bool OfflineStores::removed_locked(const std::string& id) const {
  // The removed id is the parent side of the test: once "abc" is removed, "abc~2" is refused even
  // if it was never opened, while removing "abc~1" leaves "abc" usable.
  return std::any_of(removed_.begin(), removed_.end(), [&](const std::string& r) { return is_id_or_child(id, r); });
}

std::shared_ptr<cache::Store> OfflineStores::store(const std::string& id) {
  if (!enabled()) return nullptr;
  std::lock_guard lock(mu_);
  // An entry found here cannot belong to a removed id, because remove() records the id and erases
  // its entries under the same lock.
  if (auto it = stores_.find(id); it != stores_.end()) return it->second;
  if (removed_locked(id)) return nullptr;
  try {
    auto s = cache::Store::open(cache_dir_ / id, settings_.key, settings_.cache_max, cache::Kind::cache);
    // Recorded only after a successful open, so a failure leaves no entry behind.
    stores_[id] = s;
    return s;
  } catch (const Error& e) {
    log_.warn("cannot open offline cache", {{"account", id}, {"err", e}});
    return nullptr;
  }
}

std::shared_ptr<Outbox> OfflineStores::outbox(const std::string& id) {
  if (!enabled()) return nullptr;
  std::lock_guard lock(mu_);
  if (auto it = outboxes_.find(id); it != outboxes_.end()) return it->second;
  if (removed_locked(id)) return nullptr;
  try {
    auto box = std::make_shared<Outbox>(
        cache::Store::open(outbox_dir_ / id, settings_.key, kOutboxStoreLimit, cache::Kind::outbox));
    outboxes_[id] = box;
    return box;
  } catch (const Error& e) {
    log_.warn("cannot open outbox", {{"account", id}, {"err", e}});
    return nullptr;
  }
}

std::shared_ptr<Outbox> OfflineStores::existing_outbox(const std::string& id) {
  if (!enabled()) return nullptr;
  {
    // The lock ends with this block because outbox() below takes the same non-recursive mutex. If
    // remove() runs in between, outbox() finds the id in removed_ and returns null.
    std::lock_guard lock(mu_);
    if (auto it = outboxes_.find(id); it != outboxes_.end()) return it->second;
  }
  std::error_code ec;
  bool exists = fs::exists(outbox_dir_ / id, ec);
  if (ec) {
    log_.warn("cannot check outbox", {{"account", id}, {"err", ec.message()}});
    return nullptr;
  }
  return exists ? outbox(id) : nullptr;
}

std::shared_ptr<Outbox> OfflineStores::outbox_or_error(const std::string& id) {
  auto box = outbox(id);
  // A removed account or a failed open gives this same error, as outbox() returns null for each of
  // them.
  if (!box) throw Error("the outbox is not available (offline cache disabled)");
  return box;
}

OfflineStores::Counts OfflineStores::outbox_counts(const std::string& id) {
  // Goes through existing_outbox so that merely counting never creates a folder. Both counts wait
  // while a flush or replay runs, since Outbox holds its own lock throughout.
  auto box = existing_outbox(id);
  if (!box) return {};
  return {box->count(), static_cast<std::int64_t>(box->ops().size())};
}

std::int64_t OfflineStores::cache_size() {
  std::lock_guard lock(mu_);
  std::int64_t total = 0;
  for (const auto& [id, s] : stores_) total += s->size();
  return total;
}

void OfflineStores::clear_cache() {
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : stores_) s->clear();
}

void OfflineStores::remove(const std::string& id) {
  // Collected under the lock but closed after it is released, so other accounts need not wait for
  // a write of this one to end.
  std::vector<std::shared_ptr<cache::Store>> open;
  std::vector<std::shared_ptr<Outbox>> boxes;
  {
    std::lock_guard lock(mu_);
    // Marking the id and erasing its entries in one locked step means a later store() or outbox()
    // call can neither find the old entry nor open a new one.
    removed_.insert(id);
    std::erase_if(stores_, [&](const auto& e) {
      if (!is_id_or_child(e.first, id)) return false;
      open.push_back(e.second);
      return true;
    });
    std::erase_if(outboxes_, [&](const auto& e) {
      if (!is_id_or_child(e.first, id)) return false;
      boxes.push_back(e.second);
      return true;
    });
  }
  // A prefetch, flush or request of the account may still hold a store: its
  // write under way ends here, and a later one would otherwise make the
  // folder again.
  for (const auto& s : open) s->close();
  for (const auto& b : boxes) b->store().close();
  for (const auto& dir : {cache_dir_, outbox_dir_}) {
    // The paths are gathered first and deleted afterwards, so the directory does not change while
    // it is being iterated. Scanning the disk also finds children that were not opened in this
    // run. If the folder cannot be listed, the loop is skipped and the account's own path is still
    // tried.
    std::vector<fs::path> paths;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().starts_with(id + "~")) paths.push_back(it->path());
    }
    paths.push_back(dir / id);
    for (const auto& p : paths) {
      // A separate error code for each path lets the remaining folders go even when one cannot be
      // deleted.
      std::error_code rec;
      fs::remove_all(p, rec);
      if (rec) log_.warn("cannot remove offline data", {{"dir", p.string()}, {"err", rec.message()}});
    }
  }
}

void OfflineStores::remember_shared(const std::string& parent_id, const std::vector<config::Account>& children) {
  auto s = store(parent_id);
  if (!s) return;
  Json list = Json::array();
  for (const auto& c : children) list.push_back(json::to_json(SharedInfo{c}));
  try {
    // A failed write is not reported, so callers cannot rely on the list having been kept.
    s->put_bytes("shared", json::dump(list));
  } catch (const Error&) {
  }
}

std::vector<config::Account> OfflineStores::remembered_shared(const std::string& parent_id) {
  auto s = store(parent_id);
  if (!s) return {};
  std::vector<SharedInfo> list;
  // No stored list and a stored empty list look the same to the caller.
  if (!s->get("shared", list)) return {};
  std::vector<config::Account> out;
  for (auto& i : list) out.push_back(std::move(i.config));
  return out;
}

OutboxItem queue_message(OfflineStores& stores, Bus& bus, const Logger& log, const std::string& id,
                         const mail::Draft& draft) {
  auto box = stores.outbox(id);
  if (!box) throw ErrOffline;
  // Throws when the outbox is full or the write fails; the event below is then not published.
  auto item = box->enqueue(draft);
  log.info("message queued in outbox", {{"account", id}});
  bus.publish(events::kOutboxChanged, id);
  return item;
}

// ---- flush ---------------------------------------------------------------------------

OutboxFlusher::OutboxFlusher(OfflineStores& stores, Bus& bus, Logger log, Hooks hooks, std::chrono::milliseconds limit)
    : stores_(stores), bus_(bus), log_(std::move(log)), hooks_(std::move(hooks)), limit_(limit) {}

void OutboxFlusher::flush(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    // A flush already running for this account makes this call return at once, without waiting or
    // scheduling another. Other accounts can flush meanwhile, as the lock is not held during the
    // work.
    if (!flushing_.insert(id).second) return;
  }
  try {
    flush_running(id);
  } catch (...) {
    // Without this the id would stay in flushing_ after an exception and every later flush of the
    // account would return early.
    std::lock_guard lock(mu_);
    flushing_.erase(id);
    throw;
  }
  std::lock_guard lock(mu_);
  flushing_.erase(id);
}

void OutboxFlusher::flush_running(const std::string& id) {
  auto box = stores_.existing_outbox(id);
  if (!box || (box->count() == 0 && box->ops().empty())) return;
  auto live = hooks_.live(id);
  if (!live) return;
  // One time limit covers the replay and the sending together.
  Context ctx = hooks_.run_context().with_timeout(limit_);

  // Changes go before messages, and an error that stops the replay also keeps the messages from
  // being tried.
  auto replay = box->replay_ops(ctx, *live, hooks_.needs_password);
  for (const auto& r : replay.rejected) {
    log_.warn("offline change rejected by the server, discarded", {{"account", id}, {"change", r}});
  }
  if (replay.applied > 0 || !replay.rejected.empty()) {
    log_.info("offline changes applied", {{"account", id},
                                          {"applied", static_cast<long long>(replay.applied)},
                                          {"discarded", static_cast<unsigned long>(replay.rejected.size())}});
    bus_.publish(events::kMailChanged, id);
  }
  if (replay.err) {
    // A server out of reach marks the account offline; a refused sign-in or
    // certificate is the connection's error: the changes wait either way.
    if (marks_offline(ctx, *replay.err)) hooks_.set_offline(id, true);
    // Changes replayed before the failure have already left the queue, so its count may differ.
    bus_.publish(events::kOutboxChanged, id);
    ctx.cancel();
    return;
  }

  auto res = box->flush(
      ctx,
      [&](const Context& c, const std::string& name, const std::string& type, Reader& r) {
        return live->upload(c, name, type, r);
      },
      [&](const Context& c, const mail::Draft& d) { live->send(c, d); });
  // A message the server refuses is marked failed inside the outbox and does not set res.err, so
  // it does not take the account offline.
  if (res.err && marks_offline(ctx, *res.err)) hooks_.set_offline(id, true);
  if (res.sent > 0) {
    log_.info("outbox sent", {{"account", id}, {"messages", static_cast<long long>(res.sent)}});
    bus_.publish(events::kMailChanged, id);
    bus_.publish(events::kMailSent, id, Json{{"count", res.sent}, {"outbox", true}});
  }
  // Published even when nothing was sent, because a failed attempt changes the item's attempt
  // count and last error.
  bus_.publish(events::kOutboxChanged, id);
  ctx.cancel();
}

}  // namespace corvane::app
