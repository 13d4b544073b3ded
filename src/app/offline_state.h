#pragma once
// Start-up of the offline cache: whether it is on, its key in the secret
// store, and the size limits the preferences ask for.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/log.h"
#include "config/store.h"

namespace corvane::keyring {
class Store;
}

namespace corvane::app {

inline constexpr char kCacheKeyName[] = "offline-cache-key";
inline constexpr std::int64_t kMaxCachedAttachment = 10 << 20;

// The preference as a JSON boolean; def when missing or not a boolean.
bool pref_bool(const config::Prefs& prefs, const std::string& key, bool def);
// The preference as a JSON integer within 50..100000; def otherwise.
std::int64_t pref_int(const config::Prefs& prefs, const std::string& key, std::int64_t def);

struct CacheSettings {
  std::string key;  // 32 bytes; empty: the offline cache is off
  std::int64_t cache_max = 0;
  std::int64_t att_max = 0;

  bool enabled() const { return !key.empty(); }
};

// The limits of "offlineCacheMB" and "offlineAttachments" (key left empty).
CacheSettings cache_limits(const config::Prefs& prefs);

// Whether any entry that is not a folder lies below dir (unreadable parts skipped).
bool outbox_has_data(const std::filesystem::path& dir);

// Everything the offline cache needs at start-up: off by preference or
// without a usable key (logged), otherwise the key (made and stored once per
// installation) with the limits. outbox_dir: "outbox" of the configuration folder.
CacheSettings init_cache(const config::Prefs& prefs, keyring::Store& secrets, const std::filesystem::path& outbox_dir,
                         const Logger& log);

}  // namespace corvane::app
