// The manager's steps that belong to the offline cache, the outbox, shared
// accounts, the later DAV attachment and the Microsoft sign-in. Until those
// land each step does the least that keeps the connect sequence whole: no
// cache, no outbox, no children, no offline loops.

#include "app/manager.h"

namespace corvane::app {

// Sets cache_key_, cache_max_ and att_max_; an empty key keeps the cache off.
void Manager::init_cache() {}

// Puts the cache wrappers around mail, calendars and contacts and records caps.
void Manager::wrap(Account&, Capabilities&) {}

// A cache-only account with its capability map, when the cache allows one.
std::optional<std::pair<std::shared_ptr<Account>, Capabilities>> Manager::offline_account(const config::Account&) {
  return std::nullopt;
}

// The cached children of an account served from the cache.
std::vector<std::pair<std::shared_ptr<Account>, Capabilities>> Manager::offline_shared(const config::Account&) {
  return {};
}

// The child accounts an account opens (shared JMAP accounts, Exchange shared
// mailboxes), each with config.id = parent id + "~" + suffix and caps set.
std::vector<std::shared_ptr<Account>> Manager::shared_accounts(const Context&, const AccountPtr&) { return {}; }

void Manager::remember_shared(const std::string&, const std::vector<std::shared_ptr<Account>>&) {}

// Rebuilds the children of a JMAP account whose session's accounts changed.
void Manager::refresh_shared(const AccountPtr&) {}

// Fills the cache some seconds after a connect; ends with ctx.
void Manager::prefetch(const Context&, const AccountPtr&) {}

// Replays queued offline changes and sends queued mail of the account.
void Manager::flush_outbox(const std::string&) {}

// Attaches the CalDAV and CardDAV (when allowed) and WebDAV services the
// record names; sets partial_err, or throws when the account cannot stand.
void Manager::attach_dav(const Context&, Account&, bool, const AccountSecrets&) {}

// Attaches CalDAV, CardDAV and WebDAV after the mail connection stands.
void Manager::attach_dav_later(const Context&, const AccountPtr&, const AccountSecrets&) {}

// Reconnects the account once its missing DAV services answer.
void Manager::retry_partial(const Context&, const AccountPtr&) {}

// Probes an account marked offline until its server answers.
void Manager::probe(const std::string&, const AccountPtr&) {}

// Reconnects a cache-only account with a growing wait.
void Manager::retry(const Context&, const config::Account&) {}

Manager::OutboxCounts Manager::outbox_counts(const std::string&) { return {}; }

std::int64_t Manager::pending_changes(const std::string&) { return 0; }

// Forgets and deletes the offline cache and outbox of an id.
void Manager::remove_store(const std::string&) {}

// The grant of a finished Microsoft sign-in.
std::string Manager::sign_in_grant(const std::string&) {
  throw Error("the Microsoft sign-in is not available yet");
}

void Manager::forget_sign_in(const std::string&) {}

// Builds the shared mailboxes and calendars an Exchange record names; the
// failures go to errors.
std::vector<std::shared_ptr<Account>> Manager::exchange_shared(const Context&, const Account&, std::vector<Error>&) {
  return {};
}

}  // namespace corvane::app
