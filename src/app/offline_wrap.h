#pragma once
// Putting the offline cache wrappers around an account, and building an
// account served from the cache alone.

#include <memory>
#include <optional>
#include <utility>

#include "app/manager.h"
#include "app/offline_stores.h"

namespace corvane::app {

// Wraps the account's mail backend (outbox and attachment limit from
// stores), then wrap_pim. Nothing happens without a cache store.
void wrap_account(Account& acc, Capabilities& caps, OfflineStores& stores, std::weak_ptr<OfflineTracker> tracker);

// Wraps calendars and contacts; while DAV services are missing or still
// attaching, serves them from the cache as the last connect saw them; then
// stores caps under "caps".
void wrap_pim(Account& acc, Capabilities& caps, OfflineStores& stores, std::weak_ptr<OfflineTracker> tracker);

// An account served from the cache only, with exactly the "mail",
// "calendars" and "contacts" capabilities it had at its last connect; none
// without a cache store or stored capabilities.
std::optional<std::pair<std::shared_ptr<Account>, Capabilities>> offline_account(const config::Account& config,
                                                                                 OfflineStores& stores,
                                                                                 std::weak_ptr<OfflineTracker> tracker);

}  // namespace corvane::app
