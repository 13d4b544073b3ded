// The CalDAV, CardDAV and WebDAV services of an account: attached in
// parallel while the account is built or later in the background, as its
// type asks, and tried again while some of them stay unreachable.

#include "app/errors.h"
#include "app/events.h"
#include "app/manager.h"
#include "app/offline_stores.h"
#include "app/offline_wrap.h"
#include "base/parallel.h"
#include "config/store.h"
#include "netutil/http_client.h"

namespace corvane::app {

namespace {

// Several failures as one: the texts one per line; the chain keeps the
// first, so that a refused credential stays recognisable.
Error join_errors(const std::vector<Error>& errs) {
  // errs must not be empty, since front() is read below; both callers check that first.
  std::string text;
  for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e.text();
  return Error::wrap(text, errs.front());
}

}  // namespace

// Looks across the registered types, so an account of one type can use connectors registered by
// another. The first type offering at least one wins, and its whole set is returned by value, null
// entries included, for use after the lock is released.
DavConnectors Manager::dav_services() {
  std::lock_guard lock(registry_mu_);
  for (const auto& [name, type] : types_) {
    const auto& d = type.dav_services;
    if (d.caldav || d.carddav || d.webdav) return d;
  }
  return {};
}

// Fills the calendars, contacts and files of acc in place. It either returns, with partial_err set
// if something failed but acc still has some service, or throws when there were failures and acc
// ends up with no service at all.
void Manager::attach_dav(const Context& ctx, Account& acc, bool caldav_allowed, const AccountSecrets& secrets) {
  const config::Account& cfg = acc.config;
  const std::string dav_url = caldav_allowed ? cfg.dav_url : std::string();
  if (dav_url.empty() && cfg.webdav_url.empty()) return;
  const DavConnectors dav = dav_services();
  // A manager without the DAV backend (some tests) attaches nothing.
  if (!dav.caldav && !dav.carddav && !dav.webdav) return;
  auto hc = cfg.tls.http_client(std::chrono::seconds(90));

  DavCredentials creds;
  if (cfg.auth_type == "bearer") {
    creds.bearer_token = secrets.password;
  } else {
    creds.username = cfg.username;
    creds.password = secrets.password;
  }
  creds.email = cfg.email;
  DavCredentials webdav_creds = creds;
  if (!cfg.webdav_username.empty()) {
    // A separate WebDAV user falls back to the account password when none of its own is stored.
    // The bearer token is left empty, so this user signs in by name and password even on a bearer
    // account.
    webdav_creds = {cfg.webdav_username, secrets.webdav.empty() ? secrets.password : secrets.webdav, "", ""};
  }
  const Error unavailable("DAV services are not available in this build");

  // Each task writes only its own slot; the slots are read after all ended.
  std::optional<CalDavService> cal;
  std::shared_ptr<pim::ContactStore> contacts;
  std::shared_ptr<files::Store> files;
  std::optional<Error> cal_err, card_err, files_err;
  // Turns a throw into a value, so one service failing does not decide the fate of the others, and
  // their errors can be judged together afterwards.
  auto guarded = [](std::optional<Error>& slot, const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
      slot = current_error();
    }
  };
  std::vector<std::function<void()>> tasks;
  if (!dav_url.empty() && !acc.calendars) {
    tasks.emplace_back([&] {
      guarded(cal_err, [&] {
        if (!dav.caldav) throw unavailable;
        cal = dav.caldav(ctx, hc, dav_url, creds, log_);
      });
    });
  }
  if (!dav_url.empty() && !acc.contacts) {
    tasks.emplace_back([&] {
      guarded(card_err, [&] {
        if (!dav.carddav) throw unavailable;
        contacts = dav.carddav(ctx, hc, dav_url, creds, log_);
      });
    });
  }
  if (!cfg.webdav_url.empty()) {
    tasks.emplace_back([&] {
      guarded(files_err, [&] {
        if (!dav.webdav) throw unavailable;
        files = dav.webdav(ctx, hc, cfg.webdav_url, webdav_creds, log_);
      });
    });
  }
  parallel_for(tasks.size(), tasks.size(), [&](std::size_t i) { tasks[i](); });

  std::vector<Error> errs;
  if (!dav_url.empty()) {
    if (cal && cal->calendars) {
      acc.calendars = cal->calendars;
      acc.availability = cal->availability;
      acc.calendar_availability = cal->availability != nullptr;
    }
    if (contacts) acc.contacts = contacts;
    std::vector<Error> discovery;
    for (const auto* e : {&cal_err, &card_err}) {
      if (*e) discovery.push_back(**e);
    }
    // One of the two is enough: if calendars came but contacts failed, the failure is only logged
    // and does not reach partial_err, so it starts no retry. It counts as an error only when both
    // are absent.
    if (acc.calendars || acc.contacts) {
      for (const auto& e : discovery) log_.info("DAV service not available", {{"account", cfg.name}, {"err", e}});
    } else if (!discovery.empty()) {
      Error joined = join_errors(discovery);
      errs.push_back(wrapf(joined, "CalDAV/CardDAV: {}", joined));
    }
  }
  if (!cfg.webdav_url.empty()) {
    if (files) {
      acc.files = files;
    } else if (files_err) {
      if (!cfg.webdav_username.empty() && needs_password(*files_err)) {
        // The WebDAV sign-in is named, not the account's own password.
        errs.push_back(wrapf(ErrWebDAVSignIn, "{}: {}", ErrWebDAVSignIn, *files_err));
      } else {
        errs.push_back(wrapf(*files_err, "WebDAV: {}", *files_err));
      }
    }
  }
  if (errs.empty()) return;
  Error joined = join_errors(errs);
  // A mail account keeps running with the failure noted. The blank account that the background
  // callers pass has no mail, so for it a total failure leaves here as a throw, which they catch.
  if (acc.mail || acc.pim || acc.calendars || acc.contacts || acc.files) {
    acc.partial_err = joined;
    return;
  }
  throw joined;
}

void Manager::attach_dav_later(const Context& ctx, const AccountPtr& acc, const AccountSecrets& secrets) {
  // Without the DAV backend the account stays as it was installed.
  if (const DavConnectors dav = dav_services(); !dav.caldav && !dav.carddav && !dav.webdav) return;
  const auto started = std::chrono::steady_clock::now();
  // Attaching to a blank account leaves the installed one, which others may be holding, untouched;
  // the results go into a copy that replaces it whole under the lock.
  Account fresh;
  fresh.config = acc->config;
  std::optional<Error> err;
  try {
    attach_dav(ctx.with_timeout(settings_.connect_timeout), fresh, true, secrets);
  } catch (...) {
    err = current_error();
  }
  if (ctx.done()) return;

  auto copy = std::make_shared<Account>(*acc);
  copy->dav_pending = false;
  // retry_partial compares against the raw_ fields to tell which services were already there.
  copy->calendars = copy->raw_calendars = fresh.calendars;
  copy->contacts = copy->raw_contacts = fresh.contacts;
  copy->files = fresh.files;
  copy->availability = fresh.availability;
  copy->calendar_availability = fresh.calendar_availability;
  copy->partial_err = err ? err : fresh.partial_err;
  Capabilities caps = capabilities(ctx, *copy);
  if (offline_) wrap_pim(*copy, caps, *offline_, weak_from_this());

  const std::string id = copy->config.id;
  {
    std::unique_lock lock(mu_);
    auto it = accounts_.find(id);
    // A later connect replaced the account: its own attachment decides.
    if (it == accounts_.end() || it->second != acc) return;
    it->second = copy;
    caps_[id] = caps;
  }
  log_.debug(
      "DAV services attached",
      {{"account", copy->config.name},
       {"duration", std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)}});
  // Published after the swap and outside the lock, so a listener that asks for the account can get
  // the new one.
  bus_.publish(events::kAccountStatus, id);
  AccountPtr installed = copy;
  // The captured self keeps the manager alive for as long as the spawned tasks run.
  auto self = shared_from_this();
  spawn([self, ctx, installed] { self->poll_dav(ctx, installed); });
  if (copy->partial_err) {
    log_.warn("DAV services not available", {{"account", copy->config.name}, {"err", *copy->partial_err}});
    spawn([self, ctx, installed] { self->retry_partial(ctx, installed); });
  }
}

// Probes on a blank account until a service appears that acc lacks, then reconnects from the
// stored configuration instead of patching acc.
void Manager::retry_partial(const Context& ctx, const AccountPtr& acc) {
  const config::Account cfg = acc->config;
  while (ctx.sleep_for(settings_.partial_retry)) {
    AccountSecrets secrets;
    try {
      secrets = this->secrets(cfg);
    } catch (const Error&) {
      continue;
    }
    Account fresh;
    fresh.config = cfg;
    std::optional<Error> err;
    const auto type = account_type(cfg.type);
    // Follows the type's own rule, so a type that attaches files alone does not gain calendars
    // through a retry.
    const bool caldav_allowed = type && (type->dav == DavAttachment::all || type->dav == DavAttachment::all_later);
    try {
      attach_dav(ctx.with_timeout(settings_.connect_timeout), fresh, caldav_allowed, secrets);
    } catch (...) {
      err = current_error();
    }
    // Finding again what acc already has is no gain: with calendars present and files still
    // failing, the loop goes on waiting instead of reconnecting every round.
    const bool gained = (fresh.calendars && !acc->raw_calendars) || (fresh.contacts && !acc->raw_contacts) ||
                        (fresh.files && !acc->files);
    if (!gained) {
      std::optional<Error> why = err ? err : fresh.partial_err;
      log_.debug("DAV services still unavailable", {{"account", cfg.name}, {"err", why ? why->text() : std::string()}});
      continue;
    }
    if (ctx.done()) return;
    log_.info("DAV services available again, reconnecting", {{"account", cfg.name}});
    // The account may have been edited or removed during the wait, so the current record is used,
    // not the copy in cfg.
    auto current = cfg_.account(cfg.id);
    if (!current) return;
    try {
      connect(run_context(), *current);
    } catch (...) {
      log_.warn("reconnect after DAV outage failed", {{"account", cfg.name}, {"err", current_error()}});
    }
    return;
  }
}

}  // namespace corvane::app
