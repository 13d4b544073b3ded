/*
 * Keeps the set of accounts in use: connects each configured one, installs what was built, or a
 * cache-only account when the server cannot be reached, and runs the tasks that watch, prefetch
 * and flush for it. start spawns one connect per account; a connect takes a generation number,
 * builds without holding mu_ and installs only if its number is still the newest and the account
 * is still configured. Accounts, capabilities, errors, offline marks and generations change
 * together under mu_, while the type registry, the upload stores and the run context have locks of
 * their own. Status events go out on the bus after mu_ is released. Background tasks hold the
 * manager by a shared pointer, callbacks kept by backends and sessions by a weak one. shutdown
 * stops the task group before it cancels the run context and empties the accounts, and waits a
 * limited time.
 */
#include "app/manager.h"

#include <algorithm>
#include <thread>

#include "app/events.h"
#include "app/offline_errors.h"
#include "app/offline_stores.h"
#include "base/json.h"
#include "base/text.h"
#include "config/account_rules.h"
#include "config/store.h"
#include "keyring/store.h"
#include "mail/upload_store.h"

namespace corvane::app {

// The configuration's own fields are embedded beside the status fields. connected is written even
// when false and capabilities even when empty, while the omit_empty fields are absent unless set.
CORVANE_JSON_RECORD(Status, json::embed<config::Account>(),
                    json::field("parentId", &Status::parent_id, json::omit_empty),
                    json::field("shared", &Status::shared, json::omit_empty),
                    json::field("connected", &Status::connected),
                    json::field("offline", &Status::offline, json::omit_empty),
                    json::field("outbox", &Status::outbox, json::omit_empty),
                    json::field("pendingChanges", &Status::pending_changes, json::omit_empty),
                    json::field("error", &Status::error, json::omit_empty),
                    json::field("needsPassword", &Status::needs_password, json::omit_empty),
                    json::field("capabilities", &Status::capabilities, json::empty_as_value),
                    json::field("unavailable", &Status::unavailable, json::omit_empty))

namespace {

// A shared account's id is its parent's id, a tilde and a rest that is not empty: for parent a1,
// a1~x is a child, a1~ and a12 are not. The size check comes first and keeps the index in range.
bool is_child_of(const std::string& id, const std::string& parent) {
  return id.size() > parent.size() + 1 && id.compare(0, parent.size(), parent) == 0 && id[parent.size()] == '~';
}

// A name missing from the map counts as off.
bool cap(const Capabilities& caps, const char* name) {
  auto it = caps.find(name);
  return it != caps.end() && it->second;
}

}  // namespace

// ---- creation -----------------------------------------------------------------

std::shared_ptr<Manager> make_manager(config::Store& cfg, keyring::Store& keys, Bus& bus, const Logger& log,
                                      ManagerSettings settings) {
  auto m = std::make_shared<Manager>(Manager::Private{}, cfg, keys, bus, log, std::move(settings));
  // Runs once a shared pointer owns the manager. Inside the constructor shared_from_this and
  // weak_from_this would not work yet.
  m->init_cache();
  return m;
}

// upload_dir_ and loops_ read the member settings_, not the moved-from parameter, so settings_ has
// to be declared before them in the class. An empty upload_dir means the folder uploads below the
// configuration directory.
Manager::Manager(Private, config::Store& cfg, keyring::Store& keys, Bus& bus, const Logger& log,
                 ManagerSettings settings)
    : cfg_(cfg),
      keys_(keys),
      bus_(bus),
      log_(log.with({{"component", "app"}})),
      settings_(std::move(settings)),
      upload_dir_(settings_.upload_dir.empty() ? cfg.dir_path() / "uploads" : settings_.upload_dir),
      loops_(settings_.offline) {}

// Background tasks hold the manager, so it only goes once none runs; what is
// still installed (no shutdown happened) is closed here.
Manager::~Manager() {
  run_ctx_.cancel();
  for (auto& [id, acc] : accounts_) acc->close();
}

// Registering a second type under the same name replaces the first.
void Manager::register_type(AccountType type) {
  if (type.record_rules.check) config::register_account_rules(type.name, type.record_rules);
  std::lock_guard lock(registry_mu_);
  std::string name = type.name;
  types_[name] = std::move(type);
}

// Gives a copy, so the caller can run the type's build without holding registry_mu_, and a later
// registration does not change it meanwhile.
std::optional<AccountType> Manager::account_type(const std::string& name) {
  std::lock_guard lock(registry_mu_);
  auto it = types_.find(name);
  if (it == types_.end()) return std::nullopt;
  return it->second;
}

// Asks each registered type, not just the account's own, and one that claims the error is enough.
// The checks run under registry_mu_, so rejects_credential must not register or look up types.
bool Manager::needs_password(const Error& err) {
  if (is(err, ErrNoPassword)) return true;
  std::lock_guard lock(registry_mu_);
  for (const auto& [name, type] : types_) {
    if (type.rejects_credential && type.rejects_credential(err)) return true;
  }
  return false;
}

// Separates a type that the configuration knows but no registered backend can build from a name
// unknown to both, so that the two get different messages.
AccountType Manager::buildable_type(const config::Account& acc) {
  auto type = account_type(acc.type);
  if (type && type->build) return *type;
  if (config::known_account_type(acc.type)) {
    throw errorf("{} accounts are not supported yet: no backend for this account type is available", quote(acc.type));
  }
  throw errorf("unknown account type {}", quote(acc.type));
}

std::string Manager::keyring_name() const { return keys_.name(); }

bool Manager::cache_enabled() const { return !cache_key_.empty(); }

// ---- connect sequence -----------------------------------------------------------

AccountSecrets Manager::secrets(const config::Account& acc) {
  // A secret that is not in the keyring stays an empty string. connect turns an empty main
  // password into ErrNoPassword, while the SMTP and WebDAV ones may be missing without an error
  // here. Other keyring failures throw.
  AccountSecrets out;
  auto read = [&](const std::string& name, std::string& into) {
    try {
      into = keys_.get(name);
    } catch (const Error& e) {
      if (is(e, keyring::ErrSecretNotFound)) return;
      throw wrapf(e, "read password from {}: {}", keys_.name(), e);
    }
  };
  read(acc.secret_key(), out.password);
  read(acc.smtp_secret_key(), out.smtp);
  read(acc.webdav_secret_key(), out.webdav);
  return out;
}

// Creates the store at the first request for an id and gives the same one to later callers, until
// it is dropped or shutdown takes the map.
std::shared_ptr<mail::UploadStore> Manager::upload_store(const std::string& id) {
  std::lock_guard lock(upload_mu_);
  auto& slot = uploads_[id];
  if (!slot) {
    try {
      // The slot is already in the map at this point. If the constructor throws, the empty slot is
      // taken out again.
      slot = std::make_shared<mail::UploadStore>(upload_dir_ / id);
    } catch (...) {
      uploads_.erase(id);
      throw;
    }
  }
  return slot;
}

// Takes the store out of the map under the lock and clears it afterwards, so that deleting files
// holds up no other account.
void Manager::drop_upload_store(const std::string& id) {
  std::shared_ptr<mail::UploadStore> store;
  {
    std::lock_guard lock(upload_mu_);
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return;
    store = std::move(it->second);
    uploads_.erase(it);
  }
  store->clear();
  std::error_code ec;
  std::filesystem::remove(store->dir(), ec);  // only when empty; a failure leaves a folder behind
}

// Builds an account without installing it: the type's backend first, then the DAV stores as the
// type's dav setting asks. The caller owns the result until it is installed.
std::shared_ptr<Account> Manager::build(const Context& ctx, const config::Account& acc, bool defer_dav,
                                        const AccountSecrets& secrets) {
  const AccountType type = buildable_type(acc);
  BuildInput in;
  in.config = acc;
  in.secrets = secrets;
  // Weak: a backend keeps its input, and must not keep the manager.
  in.uploads = [weak = weak_from_this(), id = acc.id] {
    auto self = weak.lock();
    if (!self) throw Error("create upload directory: the account manager has ended");
    return self->upload_store(id);
  };
  in.log = log_;
  auto built = type.build(ctx, in);
  if (!built) throw errorf("the {} backend built no account", quote(acc.type));
  built->config = acc;
  try {
    switch (type.dav) {
      case DavAttachment::none: break;
      case DavAttachment::files: attach_dav(ctx, *built, false, secrets); break;
      case DavAttachment::all_later:
        // DAV is put off only when the caller allows it and an address is configured. dav_pending
        // then makes start_account_tasks attach it in the background. With no address set,
        // attach_dav runs at once.
        if (defer_dav && (!acc.dav_url.empty() || !acc.webdav_url.empty())) {
          built->dav_pending = true;
          break;
        }
        attach_dav(ctx, *built, true, secrets);
        break;
      case DavAttachment::all: attach_dav(ctx, *built, true, secrets); break;
    }
  } catch (...) {
    // The backend has already built its account, so a failed attachment must still close it. That
    // happens in a task, and the caller gets the error without waiting.
    close_later({built});
    throw;
  }
  return built;
}

std::shared_ptr<Account> Manager::build_limited(const Context& ctx, const config::Account& acc, bool defer_dav,
                                                const AccountSecrets& secrets) {
  // One timeout covers backend and DAV together. It ends with the build: connect gives the account
  // a context of its own afterwards.
  return build(ctx.with_timeout(settings_.connect_timeout), acc, defer_dav, secrets);
}

// Makes each earlier connect of the same id stale. The counter is shared by all ids, so an account
// removed and added again does not get an old number back.
std::uint64_t Manager::begin_connect(const std::string& id) {
  std::unique_lock lock(mu_);
  auto gen = ++next_generation_;
  generation_[id] = gen;
  return gen;
}

// A null err clears the error and the password state. Otherwise the password state becomes missing
// when there was none, rejected when a type recognises a refused credential, and is dropped for
// other failures, such as a lost connection, where a new password would not help.
void Manager::set_error(const std::string& id, std::uint64_t generation, const Error* err) {
  {
    std::unique_lock lock(mu_);
    auto g = generation_.find(id);
    if (g == generation_.end() || g->second != generation) return;  // a newer connect owns the state
    if (err) {
      errors_[id] = err->text();
      // needs_password below takes registry_mu_ while mu_ is held, so code that holds registry_mu_
      // must not go on to take mu_.
      if (is(*err, ErrNoPassword)) {
        needs_pass_[id] = "missing";
      } else if (needs_password(*err)) {
        needs_pass_[id] = "rejected";
      } else {
        needs_pass_.erase(id);
      }
    } else {
      errors_.erase(id);
      needs_pass_.erase(id);
    }
  }
  // Sent after the lock is gone, as a listener may turn to the manager at once and need mu_
  // itself.
  bus_.publish(events::kAccountStatus, id);
}

// Does more than report: where the PIM store offers a service and the account has no store for it,
// the PIM store takes that slot. Hence connect calls it before it saves the raw stores and wraps
// them.
Capabilities Manager::capabilities(const Context& ctx, Account& acc) {
  Capabilities caps;
  caps["mail"] = acc.mail != nullptr;
  if (acc.pim) {
    try {
      for (const auto& [name, on] : acc.pim->capabilities(ctx)) caps[name] = on;
    } catch (...) {  // without the server's answer the stores decide alone
    }
    if (cap(caps, "calendars") && !acc.calendars) acc.calendars = acc.pim;
    if (cap(caps, "contacts") && !acc.contacts) acc.contacts = acc.pim;
    if (cap(caps, "principals") && acc.parent_id.empty() && !acc.directory) acc.directory = acc.pim;
    if (cap(caps, "vacation") && !acc.vacation) acc.vacation = acc.pim;
  }
  // From here the stores overrule the server's answer: calendars is true only if a calendar store
  // exists, whatever was reported. Names not set here, such as principals, stay as reported, and
  // so does availability when the account has no value of its own.
  caps["vacation"] = acc.vacation != nullptr;
  caps["rules"] = acc.rules != nullptr;
  caps["calendars"] = acc.calendars != nullptr;
  if (acc.calendar_availability) caps["availability"] = *acc.calendar_availability;
  caps["contacts"] = acc.contacts != nullptr;
  caps["files"] = acc.files != nullptr;
  if (acc.meetings) caps["onlineMeetings"] = true;
  caps["directory"] = acc.directory != nullptr;
  return caps;
}

Context Manager::account_context() { return run_context().child(); }

// The caller must hold mu_ for writing. The children leave accounts_ and caps_, but they are not
// closed and their offline marks stay; the returned ids say which ones went.
std::vector<std::string> Manager::remove_shared_locked(const std::string& parent_id) {
  std::vector<std::string> ids;
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    if (it->second->parent_id == parent_id) {
      ids.push_back(it->first);
      caps_.erase(it->first);
      it = accounts_.erase(it);
    } else {
      ++it;
    }
  }
  return ids;
}

// Closing can be slow, so it runs as a task. spawn_always is used because accounts must also be
// closed after shutdown has begun, as when connect finds the manager stopping.
void Manager::close_later(std::vector<AccountPtr> accounts) {
  if (accounts.empty()) return;
  spawn_always([accounts = std::move(accounts)] {
    for (const auto& a : accounts) a->close();
  });
}

// Reads the secrets, builds and wraps without a lock, installs under mu_, then starts the tasks. A
// failure before the installation step is recorded through set_error and thrown on. superseded
// means that a newer connect or a removal came first and nothing was installed.
Manager::Outcome Manager::connect(const Context& ctx, const config::Account& acc) {
  const std::string id = acc.id;
  const auto gen = begin_connect(id);

  AccountSecrets sec;
  try {
    sec = secrets(acc);
    if (sec.password.empty()) throw ErrNoPassword;
  } catch (...) {
    Error e = current_error();
    set_error(id, gen, &e);
    throw e;
  }

  std::shared_ptr<Account> built;
  try {
    built = build_limited(ctx, acc, true, sec);
  } catch (...) {
    Error e = current_error();
    set_error(id, gen, &e);
    // Must follow set_error: go_offline clears the recorded error when it installs a cached
    // account. If there is no cache to use, the error stays visible.
    if (marks_offline(ctx, e)) go_offline(acc, gen);
    throw e;
  }

  std::vector<std::shared_ptr<Account>> children;
  Capabilities caps;
  try {
    caps = capabilities(ctx, *built);
    // Taken after capabilities has filled empty slots and before wrap, so the raw pointers name
    // the stores as the backend gave them.
    built->raw_mail = built->mail;
    built->raw_calendars = built->calendars;
    built->raw_contacts = built->contacts;
    wrap(*built, caps);
    // Hangs below the run context rather than the one passed to connect, so the account's tasks
    // end with shutdown or a new start. The children share it and are marked as not owning it.
    built->ctx = account_context();
    built->owns_ctx = true;
    children = shared_accounts(ctx, built);
    for (auto& child : children) {
      child->parent_id = id;
      child->raw_mail = child->mail;
      child->raw_calendars = child->calendars;
      child->raw_contacts = child->contacts;
      wrap(*child, child->caps);
      child->ctx = built->ctx;
      child->owns_ctx = false;
    }
    remember_shared(id, children);
  } catch (...) {
    Error e = current_error();
    close_later({built});
    set_error(id, gen, &e);
    throw e;
  }

  AccountPtr installed = built;
  std::vector<AccountPtr> replaced;
  bool current = false;
  {
    std::unique_lock lock(mu_);
    // Checked under mu_ because shutdown stops the task group before it takes mu_ to empty
    // accounts_. A connect therefore either sees the stop here or has installed in time to be
    // closed there.
    if (stopping()) {
      lock.unlock();
      close_later({installed});
      throw ErrShuttingDown;
    }
    auto g = generation_.find(id);
    // The configuration check keeps a connect that raced a removal from
    // bringing the account back.
    current = g != generation_.end() && g->second == gen && cfg_.account(id).has_value();
    if (current) {
      if (auto old = accounts_.find(id); old != accounts_.end()) replaced.push_back(old->second);
      remove_shared_locked(id);
      accounts_[id] = installed;
      caps_[id] = caps;
      // Parent and children go in under the same lock, so a reader finds the old set or the new
      // one, not a mix.
      for (const auto& child : children) {
        accounts_[child->config.id] = child;
        caps_[child->config.id] = child->caps;
      }
      // The server has just answered, so the marks of the account and its children go, a1 as well
      // as a1~x. erase returns the next entry, which keeps the loop valid.
      for (auto it = offline_marks_.begin(); it != offline_marks_.end();) {
        it = (it->first == id || is_child_of(it->first, id)) ? offline_marks_.erase(it) : std::next(it);
      }
      errors_.erase(id);
      needs_pass_.erase(id);
    }
  }
  if (!current) {
    log_.debug("connect superseded by a newer one", {{"account", acc.name}});
    close_later({installed});
    // Wrapping opened the offline stores of an account removed meanwhile.
    if (!cfg_.account(id)) remove_store(id);
    return Outcome::superseded;
  }
  close_later(std::move(replaced));
  bus_.publish(events::kAccountStatus, id);

  if (built->session) {
    // The session belongs to the account, so a strong account pointer in its callback would form a
    // cycle and keep both alive.
    std::weak_ptr<Manager> weak_self = weak_from_this();
    std::weak_ptr<const Account> weak_acc = installed;
    built->session->on_accounts_changed([weak_self, weak_acc] {
      auto self = weak_self.lock();
      auto a = weak_acc.lock();
      if (self && a) self->refresh_shared(a);
    });
  }
  std::vector<AccountPtr> kids(children.begin(), children.end());
  start_account_tasks(installed, kids, sec);
  return Outcome::installed;
}

// Puts a cache-only account in place after the server could not be reached. Without one to install
// it leaves everything as it is, the error recorded by connect included.
void Manager::go_offline(const config::Account& acc, std::uint64_t generation) {
  auto cached = offline_account(acc);
  if (!cached) return;
  auto children = offline_shared(acc);
  const std::string& id = acc.id;
  bool live = false;
  bool was_cache_only = false;
  std::vector<AccountPtr> replaced;
  {
    std::unique_lock lock(mu_);
    auto g = generation_.find(id);
    if (g == generation_.end() || g->second != generation || stopping()) return;
    auto it = accounts_.find(id);
    if (it != accounts_.end() && !it->second->offline) {
      // A live account from an earlier connect is kept, as it can answer from its cache and be
      // probed back; it only gets the mark.
      live = true;
    } else {
      if (it != accounts_.end()) {
        was_cache_only = true;
        replaced.push_back(it->second);
      }
      cached->first->config = acc;
      accounts_[id] = cached->first;
      caps_[id] = cached->second;
      offline_marks_[id] = true;
      errors_.erase(id);
      needs_pass_.erase(id);
      // The old children have to go before the new ones are added, or new ones already carrying
      // this parent id would be removed as well.
      remove_shared_locked(id);
      for (auto& [child, child_caps] : children) {
        child->parent_id = id;
        accounts_[child->config.id] = child;
        caps_[child->config.id] = child_caps;
        offline_marks_[child->config.id] = true;
      }
    }
  }
  if (live) {
    // set_offline locks mu_ itself, so it can only be called after the block above has let go of
    // it.
    set_offline(id, true);
    return;
  }
  close_later(std::move(replaced));
  log_.info("server unreachable, using offline cache", {{"account", acc.name}});
  bus_.publish(events::kAccountStatus, id);
  // A cache-only account that was here before already has its retry task. A second one would
  // double the connection attempts.
  if (!was_cache_only) {
    auto run = run_context();
    spawn([self = shared_from_this(), run, acc] { self->retry(run, acc); });
  }
}

// ---- background tasks -------------------------------------------------------------

std::function<void()> Manager::logged(std::function<void()> fn) {
  // The manager stays alive while a task of it runs.
  return [self = shared_from_this(), fn = std::move(fn)] {
    // No exception leaves a task. It is logged at debug level only, so work whose failure deserves
    // more notice has to catch it itself, as start does.
    try {
      fn();
    } catch (...) {
      self->log_.debug("background task failed", {{"err", current_error()}});
    }
  };
}

bool Manager::spawn(std::function<void()> fn) { return tasks_.spawn(logged(std::move(fn))); }

void Manager::spawn_always(std::function<void()> fn) { tasks_.spawn_always(logged(std::move(fn))); }

bool Manager::stopping() { return tasks_.stopping(); }

// start may replace run_ctx_ at any time, hence the copy under bg_mu_.
Context Manager::run_context() {
  std::lock_guard lock(bg_mu_);
  return run_ctx_;
}

void Manager::start(const Context& ctx) {
  Context old;
  Context run = ctx.child();
  {
    std::lock_guard lock(bg_mu_);
    old = run_ctx_;
    run_ctx_ = run;
  }
  // The new context is already in place, so work that asks for one now does not get the cancelled
  // one. What an earlier start left running ends here.
  old.cancel();
  for (auto& acc : cfg_.accounts()) {
    // Each account connects in its own task with its own copy of the record, so a slow server
    // delays no other account.
    spawn([self = shared_from_this(), run, acc] {
      try {
        self->connect(run, acc);
      } catch (...) {
        // While stopping, connects are cut short by the cancelled context, and their errors are
        // not worth a warning.
        if (!self->stopping()) {
          self->log_.warn("account connection failed", {{"account", acc.name}, {"err", current_error()}});
        }
      }
    });
  }
}

void Manager::shutdown() {
  // Stopping first: a start() whose tasks still got in has set its token by now.
  tasks_.stop();
  run_context().cancel();

  // Copied out so that the accounts are closed without mu_ held, which tasks still ending may
  // need.
  std::vector<AccountPtr> all;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, acc] : accounts_) all.push_back(acc);
    accounts_.clear();
  }
  // One task per account, so that one logout that hangs holds up no other;
  // the wait below bounds them all.
  for (auto& acc : all) {
    spawn_always([acc] { acc->close(); });
  }
  std::map<std::string, std::shared_ptr<mail::UploadStore>> uploads;
  {
    std::lock_guard lock(upload_mu_);
    uploads.swap(uploads_);
  }
  for (auto& [id, store] : uploads) store->clear();

  // Tasks that outlast the wait hold the manager through their own pointer, so returning early
  // does not pull it from under them.
  if (!tasks_.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(settings_.shutdown_wait))) {
    log_.warn("background tasks still running at shutdown",
              {{"waited", std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.shutdown_wait)}});
  }
}

// Runs once the account is installed. Children are prefetched and flushed too, but get a watch of
// their own only if the type asks for it and they have no connection of their own. They run under
// the parent's context and end with it.
void Manager::start_account_tasks(const AccountPtr& acc, const std::vector<AccountPtr>& children,
                                  const AccountSecrets& secrets) {
  auto self = shared_from_this();
  const Context ctx = acc->ctx;
  const auto type = account_type(acc->config.type);
  const bool children_watch = type && type->children_watch;
  spawn([self, ctx, acc] { self->watch(ctx, acc); });
  spawn([self, ctx, acc] { self->prefetch(ctx, acc); });
  if (acc->dav_pending) {
    spawn([self, ctx, acc, secrets] { self->attach_dav_later(ctx, acc, secrets); });
  }
  if (acc->partial_err) {
    log_.warn("DAV services not available", {{"account", acc->config.name}, {"err", *acc->partial_err}});
    spawn([self, ctx, acc] { self->retry_partial(ctx, acc); });
  }
  spawn([self, id = acc->config.id] { self->flush_outbox(id); });
  for (const auto& child : children) {
    spawn([self, ctx, child] { self->prefetch(ctx, child); });
    spawn([self, id = child->config.id] { self->flush_outbox(id); });
    if (children_watch && !child->own_connection) {
      spawn([self, ctx, child] { self->watch(ctx, child); });
    }
  }
}

// DAV is polled in a separate task unless a PIM store is present. After that the session's own
// watch is used or, without a session, the account's change watcher; an account with neither has
// just the polling.
void Manager::watch(const Context& ctx, const AccountPtr& acc) {
  const std::string id = acc->config.id;
  if (!acc->pim) {
    spawn([self = shared_from_this(), ctx, acc] { self->poll_dav(ctx, acc); });
  }
  if (acc->session) {
    auto session = acc->session;
    spawn([self = shared_from_this(), ctx, acc, session] {
      // Pauses before the first refresh, as the session is new at this point. A failed refresh is
      // logged and tried again after the next pause; the loop ends with the context.
      while (ctx.sleep_for(self->settings_.session_refresh)) {
        try {
          session->refresh_session(ctx);
        } catch (...) {
          if (!ctx.done()) {
            self->log_.debug("session check failed", {{"account", acc->config.name}, {"err", current_error()}});
          }
        }
      }
    });
    // The bus is borrowed, not owned, so it has to outlive the manager and its tasks.
    Bus* bus = &bus_;
    session->watch(ctx, [bus](const std::string& event, const std::string& account) { bus->publish(event, account); });
    return;
  }
  ChangeWatcher* watcher = acc->change_watcher();
  if (!watcher) return;
  Bus* bus = &bus_;
  // A watch that cannot reach its server is the only request while the
  // account sits idle: its network failure marks the account offline as
  // any other would, and the probe brings it back.
  auto lost = [this, ctx, id](const Error& err) {
    if (marks_offline(ctx, err)) set_offline(id, true);
  };
  try {
    watcher->watch(
        ctx, [bus, id] { bus->publish(events::kMailChanged, id); }, lost);
  } catch (...) {
    if (!ctx.done()) log_.warn("change watch failed", {{"account", acc->config.name}, {"err", current_error()}});
  }
}

void Manager::poll_dav(const Context& ctx, const AccountPtr& acc) {
  // acc holds the stores, and with them their fingerprints.
  pim::Fingerprinter* calendars = acc->calendar_fingerprints();
  pim::Fingerprinter* contacts = acc->contact_fingerprints();
  if (!calendars && !contacts) return;
  const std::string id = acc->config.id;
  // Empty until a first check succeeds. That check only sets the baseline and publishes nothing.
  std::optional<std::string> last_calendars, last_contacts;
  auto check = [&](const char* type, pim::Fingerprinter* fp, std::optional<std::string>& last) {
    if (!fp) return;
    try {
      auto now = fp->fingerprint(ctx);
      // With fingerprints A, A, B an event goes out at the third check. A failed check leaves the
      // last value alone, so a change made during an outage still shows at the next good one.
      if (last && *last != now) bus_.publish(type, id);
      last = std::move(now);
    } catch (...) {
      if (!ctx.done()) {
        log_.debug("DAV change check failed", {{"account", acc->config.name}, {"err", current_error()}});
      }
    }
  };
  // The first round comes before any pause, so changes count from the start of the polling and not
  // from one interval later.
  do {
    check(events::kCalendarChanged, calendars, last_calendars);
    check(events::kContactsChanged, contacts, last_contacts);
  } while (ctx.sleep_for(settings_.dav_poll));
}

// ---- offline marks ------------------------------------------------------------------

bool Manager::is_offline(const std::string& account_id) {
  std::shared_lock lock(mu_);
  // The presence of the id is the mark and its value is not read, so clearing a mark means erasing
  // it.
  return offline_marks_.count(account_id) > 0;
}

void Manager::queued(const std::string& account_id) { bus_.publish(events::kOutboxChanged, account_id); }

void Manager::set_offline(const std::string& account_id, bool offline) {
  // Every answer from a server confirms the mark: keep that case off the write lock.
  if (is_offline(account_id) == offline) return;
  bool changed = false;
  AccountPtr acc;
  {
    std::unique_lock lock(mu_);
    // Two callers can both get past the check above, so the state is read again under the write
    // lock. Only the one that really changes it goes on to log, publish and start a probe.
    const bool was = offline_marks_.count(account_id) > 0;
    if (offline) {
      offline_marks_[account_id] = true;
    } else {
      offline_marks_.erase(account_id);
    }
    changed = was != offline;
    if (auto it = accounts_.find(account_id); it != accounts_.end()) acc = it->second;
  }
  if (!changed) return;
  log_.info("connectivity changed", {{"account", account_id}, {"offline", offline}});
  bus_.publish(events::kAccountStatus, account_id);
  // Only an account with a live backend is probed. A cache-only one is brought back by the retry
  // task that go_offline starts.
  if (offline && acc && !acc->offline) {
    spawn([self = shared_from_this(), account_id, acc] { self->probe(account_id, acc); });
  }
}

}  // namespace corvane::app
