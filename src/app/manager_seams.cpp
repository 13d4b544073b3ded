// The manager's steps that belong to the offline cache, the outbox and the
// child accounts, each handed to the offline stores and loops or to the
// account type's descriptor.

#include "app/manager.h"

#include "app/events.h"
#include "app/offline_loops.h"
#include "app/offline_prefetch.h"
#include "app/offline_state.h"
#include "app/offline_stores.h"
#include "app/offline_wrap.h"
#include "app/errors.h"
#include "base/free_memory.h"
#include "base/json.h"
#include "config/store.h"

namespace corvane::app {

// Sets cache_key_, cache_max_ and att_max_; an empty key keeps the cache off.
void Manager::init_cache() {
  auto s = ::corvane::app::init_cache(cfg_.prefs(), keys_, cfg_.dir_path() / "outbox", log_);
  cache_key_ = s.key;
  cache_max_ = s.cache_max;
  att_max_ = s.att_max;
  offline_ = std::make_unique<OfflineStores>(cfg_.dir_path(), s, log_);
  std::weak_ptr<Manager> weak = weak_from_this();
  OutboxFlusher::Hooks hooks;
  hooks.live = [weak](const std::string& id) -> std::shared_ptr<MailBackend> {
    auto self = weak.lock();
    if (!self) return nullptr;
    std::shared_lock lock(self->mu_);
    auto it = self->accounts_.find(id);
    if (it == self->accounts_.end() || it->second->offline || self->offline_marks_.count(id) > 0) return nullptr;
    return it->second->raw_mail;
  };
  hooks.set_offline = [weak](const std::string& id, bool offline) {
    if (auto self = weak.lock()) self->set_offline(id, offline);
  };
  hooks.run_context = [weak] {
    auto self = weak.lock();
    if (self) return self->run_context();
    Context ended;
    ended.cancel();
    return ended;
  };
  hooks.needs_password = [weak](const Error& err) {
    auto self = weak.lock();
    return self && self->needs_password(err);
  };
  flusher_ = std::make_unique<OutboxFlusher>(*offline_, bus_, log_, std::move(hooks));
}

// Puts the cache wrappers around mail, calendars and contacts and records caps.
void Manager::wrap(Account& acc, Capabilities& caps) {
  if (offline_) wrap_account(acc, caps, *offline_, weak_from_this());
}

// A cache-only account with its capability map, when the cache allows one.
std::optional<std::pair<std::shared_ptr<Account>, Capabilities>> Manager::offline_account(const config::Account& acc) {
  if (!offline_) return std::nullopt;
  return ::corvane::app::offline_account(acc, *offline_, weak_from_this());
}

// The cached children of an account served from the cache.
std::vector<std::pair<std::shared_ptr<Account>, Capabilities>> Manager::offline_shared(const config::Account& acc) {
  std::vector<std::pair<std::shared_ptr<Account>, Capabilities>> out;
  if (!offline_) return out;
  for (const auto& child : offline_->remembered_shared(acc.id)) {
    auto cached = ::corvane::app::offline_account(child, *offline_, weak_from_this());
    if (!cached) continue;
    cached->first->parent_id = acc.id;
    cached->first->caps = cached->second;
    out.push_back(std::move(*cached));
  }
  return out;
}

// The child accounts an account's type opens (shared server accounts,
// shared mailboxes), each with config.id = parent id + "~" + suffix and caps
// set; those that failed are logged.
std::vector<std::shared_ptr<Account>> Manager::shared_accounts(const Context& ctx, const AccountPtr& acc) {
  auto type = account_type(acc->config.type);
  if (!type || !type->children) return {};
  std::vector<Error> errors;
  auto out = children(ctx, *type, *acc, errors);
  for (const auto& e : errors) log_.warn("shared mailbox not available", {{"account", acc->config.name}, {"err", e}});
  return out;
}

void Manager::remember_shared(const std::string& id, const std::vector<std::shared_ptr<Account>>& children) {
  if (!offline_) return;
  std::vector<config::Account> configs;
  configs.reserve(children.size());
  for (const auto& child : children) configs.push_back(child->config);
  offline_->remember_shared(id, configs);
}

// Rebuilds the children of an account whose session's accounts changed.
void Manager::refresh_shared(const AccountPtr& parent) {
  const std::string id = parent->config.id;
  auto children = shared_accounts(run_context().with_timeout(std::chrono::seconds(45)), parent);
  for (auto& child : children) {
    child->raw_mail = child->mail;
    child->raw_calendars = child->calendars;
    child->raw_contacts = child->contacts;
    wrap(*child, child->caps);
    child->ctx = parent->ctx;
    child->owns_ctx = false;
  }
  {
    std::unique_lock lock(mu_);
    auto it = accounts_.find(id);
    // Only over the very object the callback was registered for.
    if (it == accounts_.end() || it->second != parent || stopping()) return;
    remove_shared_locked(id);
    for (const auto& child : children) {
      accounts_[child->config.id] = child;
      caps_[child->config.id] = child->caps;
    }
  }
  remember_shared(id, children);
  log_.info("shared accounts updated", {{"account", parent->config.name}, {"shared", children.size()}});
  bus_.publish(events::kAccountsChanged);
}

// Fills the cache some seconds after a connect; ends with ctx.
void Manager::prefetch(const Context& ctx, const AccountPtr& acc) {
  if (!offline_) return;
  auto store = offline_->store(acc->config.id);
  ::corvane::app::prefetch(ctx, acc->mail.get(), acc->calendars.get(), acc->contacts.get(), store.get(),
                           {std::chrono::seconds(8), cache_max_, att_max_}, log_, acc->config.name);
  // What the walk read and freed lies in holes of this thread's arena, which
  // the allocator keeps: it goes back to the system, not held all day.
  give_free_memory_back();
}

// Replays queued offline changes and sends queued mail of the account.
void Manager::flush_outbox(const std::string& id) {
  if (flusher_) flusher_->flush(id);
}

void Manager::send_outbox(const std::string& id) {
  spawn([self = shared_from_this(), id] { self->flush_outbox(id); });
}

// Probes an account marked offline until its server answers.
void Manager::probe(const std::string& id, const AccountPtr&) {
  // The loop follows the id: a replacement installed meanwhile is what it pings.
  std::weak_ptr<Manager> weak = weak_from_this();
  OfflineLoops::ProbeHooks hooks;
  hooks.ping_of = [weak](const std::string& id) -> std::optional<std::function<void(const Context&)>> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    AccountPtr acc;
    {
      std::shared_lock lock(self->mu_);
      auto it = self->accounts_.find(id);
      if (it == self->accounts_.end() || it->second->offline) return std::nullopt;
      acc = it->second;
    }
    return [acc](const Context& ctx) {
      ping(ctx, acc->raw_mail.get(), acc->raw_calendars.get(), acc->raw_contacts.get(), acc->files.get());
    };
  };
  hooks.is_offline = [weak](const std::string& id) {
    auto self = weak.lock();
    return self && self->is_offline(id);
  };
  hooks.reachable = [weak](const std::string& id) {
    auto self = weak.lock();
    if (!self) return;
    self->set_offline(id, false);
    self->spawn([self, id] { self->flush_outbox(id); });
    for (const char* type : {events::kMailChanged, events::kCalendarChanged, events::kContactsChanged}) {
      self->bus_.publish(type, id);
    }
  };
  loops_.probe(run_context(), id, hooks);
}

// Reconnects a cache-only account with a growing wait.
void Manager::retry(const Context& run, const config::Account& acc) {
  std::weak_ptr<Manager> weak = weak_from_this();
  OfflineLoops::RetryHooks hooks;
  hooks.cache_only = [weak](const std::string& id) {
    auto self = weak.lock();
    if (!self) return false;
    std::shared_lock lock(self->mu_);
    auto it = self->accounts_.find(id);
    return it != self->accounts_.end() && it->second->offline;
  };
  hooks.connect = [weak](const Context& ctx, const std::string& id) {
    auto self = weak.lock();
    if (!self) return true;
    auto current = self->cfg_.account(id);
    if (!current) return true;
    try {
      self->connect(ctx, *current);
    } catch (...) {  // recorded by connect; the loop waits and tries again
    }
    std::shared_lock lock(self->mu_);
    auto it = self->accounts_.find(id);
    return it != self->accounts_.end() && !it->second->offline;
  };
  loops_.reconnect(run, acc.id, hooks);
}

Manager::OutboxCounts Manager::outbox_counts(const std::string& id) {
  if (!offline_) return {};
  auto c = offline_->outbox_counts(id);
  return {c.messages, c.changes};
}

std::int64_t Manager::pending_changes(const std::string& id) { return outbox_counts(id).pending_changes; }

// Forgets and deletes the offline cache and outbox of an id.
void Manager::remove_store(const std::string& id) {
  if (offline_) offline_->remove(id);
}

std::int64_t Manager::cache_size() { return offline_ ? offline_->cache_size() : 0; }

void Manager::clear_cache() {
  if (offline_) offline_->clear_cache();
}

std::shared_ptr<Outbox> Manager::outbox(const std::string& id) {
  if (!offline_) throw Error("the outbox is not available (offline cache disabled)");
  return offline_->outbox_or_error(id);
}

OutboxItem Manager::queue_message(const std::string& id, const mail::Draft& draft) {
  if (!offline_) throw ErrOffline;
  return ::corvane::app::queue_message(*offline_, bus_, log_, id, draft);
}

std::vector<std::shared_ptr<Account>> Manager::children(const Context& ctx, const AccountType& type, const Account& acc,
                                                        std::vector<Error>& errors) {
  std::weak_ptr<Manager> weak = weak_from_this();
  UploadsFor uploads = [weak](const std::string& id) -> std::shared_ptr<mail::UploadStore> {
    auto self = weak.lock();
    if (!self) throw ErrShuttingDown;
    return self->upload_store(id);
  };
  return type.children(ctx, acc, uploads, log_, errors);
}

}  // namespace corvane::app
