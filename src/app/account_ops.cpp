// The operations behind the account list and the account dialog.

#include <algorithm>

#include "app/manager.h"
#include "app/events.h"
#include "app/microsoft_sign_in.h"
#include "config/store.h"
#include "keyring/store.h"

namespace corvane::app {

namespace {

// Returns a copy of the stored record, so a caller's edits count only once put_account writes them
// back. An unknown id throws, which lets the operations below stop before they touch anything.
config::Account configured(config::Store& cfg, const std::string& id) {
  auto acc = cfg.account(id);
  if (!acc) throw errorf("account {} not found", id);
  return *acc;
}

}  // namespace

// Hands out a shared pointer copied under the lock, so the account object stays valid for the
// caller even when a reconnect or removal takes it out of the table. A connected account wins over
// a recorded error; an id with neither gets the bare ErrNotConnected.
AccountPtr Manager::get(const std::string& id) const {
  std::shared_lock lock(mu_);
  if (auto it = accounts_.find(id); it != accounts_.end()) return it->second;
  if (auto e = errors_.find(id); e != errors_.end()) {
    throw wrapf(ErrNotConnected, "{}: {}", ErrNotConnected, e->second);
  }
  throw ErrNotConnected;
}

std::vector<Status> Manager::statuses() {
  // Read outside mu_: the configuration has its own lock, and counting an
  // outbox waits for a running flush, which must not hold up the account table.
  const auto configured_accounts = cfg_.accounts();
  std::vector<Status> out;
  // Grows in step with out, one flag per row, so that the second pass, which runs without mu_,
  // knows which kind of count a row needs.
  std::vector<bool> child_row;
  {
    std::shared_lock lock(mu_);
    for (const auto& acc : configured_accounts) {
      Status s;
      static_cast<config::Account&>(s) = acc;
      s.connected = accounts_.count(acc.id) > 0;
      s.offline = offline_marks_.count(acc.id) > 0;
      if (auto e = errors_.find(acc.id); e != errors_.end()) s.error = e->second;
      if (auto p = needs_pass_.find(acc.id); p != needs_pass_.end()) s.needs_password = p->second;
      if (auto c = caps_.find(acc.id); c != caps_.end()) s.capabilities = c->second;
      if (auto a = accounts_.find(acc.id); a != accounts_.end()) s.unavailable = a->second->unavailable;
      out.push_back(std::move(s));
      child_row.push_back(false);

      std::vector<Status> children;
      for (const auto& [id, child] : accounts_) {
        if (child->parent_id != acc.id) continue;
        Status c;
        static_cast<config::Account&>(c) = child->config;
        c.id = id;
        c.parent_id = acc.id;
        c.shared = true;
        c.connected = true;
        c.offline = offline_marks_.count(id) > 0;
        if (auto m = caps_.find(id); m != caps_.end()) c.capabilities = m->second;
        c.unavailable = child->unavailable;
        children.push_back(std::move(c));
      }
      std::sort(children.begin(), children.end(),
                [](const Status& a, const Status& b) { return a.name != b.name ? a.name < b.name : a.id < b.id; });
      for (auto& c : children) {
        out.push_back(std::move(c));
        child_row.push_back(true);
      }
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (child_row[i]) {
      out[i].pending_changes = pending_changes(out[i].id);
    } else {
      auto counts = outbox_counts(out[i].id);
      out[i].outbox = counts.outbox;
      out[i].pending_changes = counts.pending_changes;
    }
  }
  return out;
}

// Tests first and stores afterwards: secrets, then the record, then a connect. Nothing is written
// to the keyring or the configuration here until the test has passed, so a failed test of an
// existing account leaves its stored record and secrets as they were.
config::Account Manager::save_account(const Context& ctx, config::Account account, AccountSecrets secrets) {
  account.validate();
  bool existed = false;
  if (!account.id.empty()) {
    auto stored = configured(cfg_, account.id);
    existed = true;
    // An empty secret means keep the stored one: a renamed account whose secret fields are blank
    // is tested with its old secrets. After a change of type they are not carried over, as a
    // password is no use where a sign-in grant is expected.
    if (stored.type == account.type) {
      auto old = this->secrets(stored);
      if (secrets.password.empty()) secrets.password = old.password;
      if (secrets.smtp.empty()) secrets.smtp = old.smtp;
      if (secrets.webdav.empty()) secrets.webdav = old.webdav;
    }
  } else {
    account.id = config::new_id();
  }
  const auto type = account_type(account.type);
  const bool microsoft_sign_in = type && type->microsoft_sign_in;
  if (microsoft_sign_in && !secrets.sign_in.empty()) {
    secrets.password = type->microsoft_sign_in->grant(secrets.sign_in);
  }
  if (secrets.password.empty()) {
    if (microsoft_sign_in) throw ErrSignInFirst;
    throw Error("password is required");
  }
  if (account.webdav_username.empty()) secrets.webdav.clear();

  std::shared_ptr<Account> tested;
  try {
    tested = build_limited(ctx, account, false, secrets);
    // A standing account may live with failed DAV services, but a save treats them as a failed
    // test.
    if (tested->partial_err) {
      Error partial = *tested->partial_err;
      close_later({tested});
      throw partial;
    }
    if (type && type->children && type->record_names_children && type->record_names_children(account)) {
      std::vector<Error> failures;
      // These children are opened only to be tested and are closed again even when some failed.
      // The failures become one error, a line for each, that wraps the first.
      auto kids = children(ctx.with_timeout(settings_.connect_timeout), *type, *tested, failures);
      close_later(std::vector<AccountPtr>(kids.begin(), kids.end()));
      if (!failures.empty()) {
        close_later({tested});
        std::string joined;
        for (const auto& f : failures) joined += (joined.empty() ? "" : "\n") + f.text();
        throw Error::wrap(joined, failures.front());
      }
    }
  } catch (...) {
    Error e = current_error();
    // A new id has no record yet, so its scratch store would be left without an account; an
    // existing account goes on using its own.
    if (!existed) drop_upload_store(account.id);
    throw wrapf(e, "connection test failed: {}", e);
  }
  close_later({tested});

  try {
    // Asks the tested account for the secret, since a sign-in grant may have changed while it
    // connected. The tested pointer keeps the object alive although it has been handed over for
    // closing.
    keys_.set(account.secret_key(), tested->current_secret(secrets.password));
  } catch (const Error& e) {
    throw wrapf(e, "store password in {}: {}", keys_.name(), e);
  }
  if (!secrets.smtp.empty()) keys_.set(account.smtp_secret_key(), secrets.smtp);
  if (!secrets.webdav.empty()) {
    try {
      keys_.set(account.webdav_secret_key(), secrets.webdav);
    } catch (const Error& e) {
      throw wrapf(e, "store WebDAV password in {}: {}", keys_.name(), e);
    }
  } else {
    // An empty WebDAV password deletes the stored one, unlike an empty SMTP password, which leaves
    // it alone. Finding none to delete is normal, and other errors are just logged.
    try {
      keys_.remove(account.webdav_secret_key());
    } catch (const Error& e) {
      if (!is(e, keyring::ErrSecretNotFound)) {
        log_.warn("delete WebDAV password", {{"account", account.name}, {"err", e}});
      }
    }
  }
  cfg_.put_account(account);
  if (!secrets.sign_in.empty()) forget_sign_in(secrets.sign_in);

  const auto stored = cfg_.account(account.id).value_or(account);
  // The record and its secrets are stored: the save stands even when the
  // connect fails, whose error the status carries (connect announced it).
  try {
    connect(run_context(), stored);
  } catch (...) {
  }
  bus_.publish(events::kAccountsChanged);
  return stored;
}

// Takes the account and its children out of the tables under one lock, then does the slow cleaning
// up after the lock is released.
void Manager::remove_account(const std::string& id) {
  configured(cfg_, id);
  std::vector<AccountPtr> removed;
  std::vector<std::string> children;
  {
    std::unique_lock lock(mu_);
    if (auto it = accounts_.find(id); it != accounts_.end()) {
      removed.push_back(it->second);
      accounts_.erase(it);
    }
    children = remove_shared_locked(id);
    errors_.erase(id);
    needs_pass_.erase(id);
    caps_.erase(id);
    offline_marks_.erase(id);
    for (const auto& child : children) offline_marks_.erase(child);
    generation_.erase(id);  // connects still running for the id install nothing
  }
  // Its background work ends now, not once the closing task gets to it.
  for (const auto& acc : removed) {
    if (acc->owns_ctx) acc->ctx.cancel();
  }
  close_later(std::move(removed));
  remove_store(id);
  for (const auto& child : children) remove_store(child);
  drop_upload_store(id);
  config::Account names;
  names.id = id;
  for (const auto& key : {names.secret_key(), names.smtp_secret_key(), names.webdav_secret_key()}) {
    try {
      keys_.remove(key);
    } catch (...) {
      Error e = current_error();
      // A secret left behind is worth a line in the log; the account goes anyway.
      if (!is(e, keyring::ErrSecretNotFound)) log_.warn("remove secret", {{"account", id}, {"err", e}});
    }
  }
  // The record goes after the stores and secrets, so if an earlier step throws, the account is
  // still configured and the removal can be repeated.
  cfg_.delete_account(id);
  bus_.publish(events::kAccountsChanged);
}

void Manager::reconnect(const Context& ctx, const std::string& id) { connect(ctx, configured(cfg_, id)); }

void Manager::set_password(const Context& ctx, const std::string& id, const std::string& password) {
  auto acc = configured(cfg_, id);
  if (password.empty()) throw ErrNoPassword;
  auto sec = secrets(acc);
  sec.password = password;
  // A password that fails the test throws here, before the keyring is touched, so the old one
  // stays stored.
  auto tested = build_limited(ctx, acc, false, sec);
  close_later({tested});
  try {
    keys_.set(acc.secret_key(), tested->current_secret(password));
  } catch (const Error& e) {
    throw wrapf(e, "store password in {}: {}", keys_.name(), e);
  }
  connect(ctx, acc);
}

void Manager::update_identities(const Context& ctx, const std::string& id, std::vector<mail::Identity> identities) {
  auto acc = configured(cfg_, id);
  auto type = account_type(acc.type);
  if (!type || !type->record_identities) throw Error("identities of JMAP accounts are managed on the server");
  for (auto& identity : identities) {
    if (identity.id.empty()) identity.id = config::new_id();
  }
  acc.identities = std::move(identities);
  cfg_.put_account(acc);
  // An installed account keeps its own copy of the record, so it takes a new connect to bring the
  // identities into use. If that throws, the list is already stored.
  connect(ctx, acc);
}

}  // namespace corvane::app
