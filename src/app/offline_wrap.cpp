/*
 * Puts cache-backed wrappers around an account's mail, calendar and contact services, and builds
 * the same wrappers with no service behind them for an account that is offline. The two paths meet
 * in the "caps" entry of the account's store: a connect writes it, and the offline path reads it
 * to decide which services to offer.
 */
#include "app/offline_wrap.h"

#include "app/mail_cache.h"
#include "app/pim_cache.h"
#include "cache/store.h"
#include "cache/store_json.h"

namespace corvane::app {

void wrap_account(Account& acc, Capabilities& caps, OfflineStores& stores, std::weak_ptr<OfflineTracker> tracker) {
  const std::string& id = acc.config.id;
  auto store = stores.store(id);
  if (!store) return;
  if (acc.mail) {
    // Mail has no check for an existing wrapper, so wrap_account is meant to run once on a fresh
    // backend; services attached later go through wrap_pim.
    acc.mail = std::make_shared<CachedMail>(id, acc.mail, store, TrackerRef(tracker), stores.outbox(id),
                                            stores.settings().att_max);
  }
  wrap_pim(acc, caps, stores, std::move(tracker));
}

void wrap_pim(Account& acc, Capabilities& caps, OfflineStores& stores, std::weak_ptr<OfflineTracker> tracker) {
  const std::string& id = acc.config.id;
  auto store = stores.store(id);
  if (!store) return;
  Capabilities stored;
  // Must be read before the put at the end replaces the entry with the current capabilities.
  const bool have_stored = store->get("caps", stored);
  // Wrapping twice (a later DAV attachment) must not stack wrappers.
  if (acc.calendars && !dynamic_cast<CachedCalendars*>(acc.calendars.get())) {
    acc.calendars = std::make_shared<CachedCalendars>(id, acc.calendars, store, TrackerRef(tracker));
  }
  if (acc.contacts && !dynamic_cast<CachedContacts*>(acc.contacts.get())) {
    acc.contacts = std::make_shared<CachedContacts>(id, acc.contacts, store, TrackerRef(tracker));
  }
  if ((acc.partial_err || acc.dav_pending) && !acc.pim && !acc.config.dav_url.empty() && have_stored) {
    if (!acc.calendars && stored["calendars"]) {
      // A null backend leaves the wrapper with the cache alone.
      acc.calendars = std::make_shared<CachedCalendars>(id, nullptr, store, TrackerRef(tracker));
      // Also keeps the capability in what is stored below. With calendars stored as true and DAV
      // still pending, caps would otherwise save it as false and the next offline start would show
      // no calendars.
      caps["calendars"] = true;
    }
    if (!acc.contacts && stored["contacts"]) {
      acc.contacts = std::make_shared<CachedContacts>(id, nullptr, store, TrackerRef(tracker));
      caps["contacts"] = true;
    }
  }
  try {
    store->put("caps", caps);
  } catch (const Error&) {
  }
}

std::optional<std::pair<std::shared_ptr<Account>, Capabilities>> offline_account(
    const config::Account& config, OfflineStores& stores, std::weak_ptr<OfflineTracker> tracker) {
  auto store = stores.store(config.id);
  if (!store) return std::nullopt;
  Capabilities stored;
  if (!store->get("caps", stored)) return std::nullopt;
  auto acc = std::make_shared<Account>();
  acc->config = config;
  acc->offline = true;
  Capabilities caps{{"mail", stored["mail"]}, {"calendars", stored["calendars"]}, {"contacts", stored["contacts"]}};
  if (caps["mail"]) {
    // The outbox is passed here too, so the account has its queue without a live backend.
    acc->mail = std::make_shared<CachedMail>(config.id, nullptr, store, TrackerRef(tracker), stores.outbox(config.id),
                                             stores.settings().att_max);
  }
  if (caps["calendars"])
    acc->calendars = std::make_shared<CachedCalendars>(config.id, nullptr, store, TrackerRef(tracker));
  if (caps["contacts"])
    acc->contacts = std::make_shared<CachedContacts>(config.id, nullptr, store, TrackerRef(tracker));
  return std::make_pair(std::move(acc), std::move(caps));
}

}  // namespace corvane::app
