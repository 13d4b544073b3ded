/*
 * Runs the blocking retry loops for offline accounts, one claim per id and kind. Each loop sleeps
 * first, then asks its hooks again, since the account may have changed meanwhile. The lock covers
 * only the claim sets, so a slow server holds up no other id.
 */
#include "app/offline_loops.h"

#include <algorithm>

#include "app/offline_errors.h"

namespace corvane::app {

void ping(const Context& ctx, MailBackend* mail, pim::CalendarStore* calendars, pim::ContactStore* contacts,
          files::Store* files) {
  if (mail != nullptr) {
    mail->folders(ctx);
  } else if (calendars != nullptr) {
    calendars->calendars(ctx);
  } else if (contacts != nullptr) {
    contacts->address_books(ctx);
  } else if (files != nullptr) {
    files->list(ctx, "/");
  }
}

bool OfflineLoops::claim(std::set<std::string>& running, const std::string& id) {
  std::lock_guard lock(mu_);
  return running.insert(id).second;
}

void OfflineLoops::release(std::set<std::string>& running, const std::string& id) {
  std::lock_guard lock(mu_);
  running.erase(id);
}

void OfflineLoops::probe(const Context& run, const std::string& id, const ProbeHooks& hooks) {
  if (!claim(probing_, id)) return;
  // Gives the claim back on every exit, a throwing hook included; otherwise the id could never be
  // probed again.
  struct Release {
    OfflineLoops* self;
    const std::string& id;
    ~Release() { self->release(self->probing_, id); }
  } release{this, id};
  while (run.sleep_for(iv_.probe_tick)) {
    if (!hooks.is_offline(id)) return;
    auto target = hooks.ping_of(id);
    if (!target) return;
    try {
      (*target)(run.with_timeout(iv_.ping_timeout));
    } catch (const Error& e) {
      // An ended run can fail the ping too, which says nothing about the server.
      if (run.done()) return;
      // Any other error, such as a refused certificate, counts as an answer and falls through to
      // reachable.
      if (is_offline_failure(e)) continue;
    }
    hooks.reachable(id);
    return;
  }
}

void OfflineLoops::reconnect(const Context& run, const std::string& id, const RetryHooks& hooks) {
  if (!claim(reconnecting_, id)) return;
  struct Release {
    OfflineLoops* self;
    const std::string& id;
    ~Release() { self->release(self->reconnecting_, id); }
  } release{this, id};
  auto wait = iv_.retry_first;
  while (run.sleep_for(wait)) {
    if (!hooks.cache_only(id)) return;
    if (hooks.connect(run, id)) return;
    // With the default intervals the waits are 15, 30, 60, 120, 240, then 300 seconds.
    wait = std::min(wait * 2, iv_.retry_max);
  }
}

}  // namespace corvane::app
