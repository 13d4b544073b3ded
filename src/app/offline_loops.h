#pragma once
// The two background loops of the offline state: the probe of an account
// marked offline, until its server answers, and the reconnection of an
// account served from the cache only, with a growing wait. At most one loop
// of each kind runs per account id; a loop follows the id, not one account
// object, so an account replaced while offline is still probed.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/mail_backend.h"
#include "base/context.h"
#include "files/store.h"
#include "pim/stores.h"

namespace corvane::app {

struct OfflineIntervals {
  std::chrono::milliseconds probe_tick{20'000};
  std::chrono::milliseconds ping_timeout{10'000};
  std::chrono::milliseconds retry_first{15'000};
  std::chrono::milliseconds retry_max{300'000};
};

// The probe request: the first raw backend that exists answers (mail
// folders, calendars, address books, the top folder of the file storage);
// none succeeds at once.
void ping(const Context& ctx, MailBackend* mail, pim::CalendarStore* calendars, pim::ContactStore* contacts,
          files::Store* files = nullptr);

class OfflineLoops {
 public:
  struct ProbeHooks {
    // What the probe asks now: none once the id left the account table or
    // is served from the cache only (the reconnection loop's work).
    std::function<std::optional<std::function<void(const Context&)>>(const std::string& id)> ping_of;
    std::function<bool(const std::string& id)> is_offline;
    // The server answers: clear the mark, flush the outbox, announce.
    std::function<void(const std::string& id)> reachable;
  };
  struct RetryHooks {
    // Whether the id is still served from the cache only.
    std::function<bool(const std::string& id)> cache_only;
    // Connects with the current configuration; true on success or when the
    // account is gone from the configuration (the loop ends either way).
    std::function<bool(const Context& ctx, const std::string& id)> connect;
  };

  explicit OfflineLoops(OfflineIntervals intervals = {}) : iv_(intervals) {}

  // Blocks until the server answers, the probe has nothing left to do, or
  // run ends. Returns at once when a probe of the id already runs.
  void probe(const Context& run, const std::string& id, const ProbeHooks& hooks);
  // Blocks until a connect succeeds, the account leaves the cache-only
  // state, or run ends. Returns at once when a loop of the id already runs.
  void reconnect(const Context& run, const std::string& id, const RetryHooks& hooks);

 private:
  bool claim(std::set<std::string>& running, const std::string& id);
  void release(std::set<std::string>& running, const std::string& id);

  const OfflineIntervals iv_;
  std::mutex mu_;  // guards the two sets; taken alone
  std::set<std::string> probing_;
  std::set<std::string> reconnecting_;
};

}  // namespace corvane::app
