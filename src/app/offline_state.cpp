/*
 * Decides at start-up whether the offline cache runs, and with which key and sizes. init_cache
 * asks the preferences first, then the secret store, and makes a key when none is found; a result
 * with an empty key is its way of saying off. Before making one it checks the outbox folder,
 * because mail queued there depends on an older key.
 */
#include "app/offline_state.h"

#include <algorithm>
#include <system_error>

#include "base/json.h"
#include "base/text.h"
#include "cache/store.h"
#include "keyring/store.h"

namespace corvane::app {

namespace fs = std::filesystem;

bool pref_bool(const config::Prefs& prefs, const std::string& key, bool def) {
  auto it = prefs.find(key);
  if (it == prefs.end() || !it->second.is_boolean()) return def;
  return it->second.get<bool>();
}

std::int64_t pref_int(const config::Prefs& prefs, const std::string& key, std::int64_t def) {
  auto it = prefs.find(key);
  if (it == prefs.end()) return def;
  const Json& v = it->second;
  std::int64_t n = 0;
  if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > 100000) return def;
    n = static_cast<std::int64_t>(u);
  } else {
    return def;
  }
  // Out of range means the default, not the nearest limit: 49 and 100001 both give def.
  return (n >= 50 && n <= 100000) ? n : def;
}

CacheSettings cache_limits(const config::Prefs& prefs) {
  CacheSettings s;
  s.cache_max = pref_int(prefs, "offlineCacheMB", 500) << 20;
  // A tenth of the cache, at most 10 MiB: a setting of 60 gives 6 MiB, 500 gives 10 MiB. Turned
  // off, att_max stays 0.
  if (pref_bool(prefs, "offlineAttachments", true)) s.att_max = std::min(s.cache_max / 10, kMaxCachedAttachment);
  return s;
}

bool outbox_has_data(const fs::path& dir) {
  std::error_code ec;
  // A folder that does not exist sets ec, so the loop is not entered and the answer is false.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code keeps a failed type query from ending the walk; is_directory then
    // gives false, so the entry counts as data.
    std::error_code tec;
    if (!it->is_directory(tec)) return true;
  }
  return false;
}

namespace {

std::optional<std::string> unhex(const std::string& s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

CacheSettings init_cache(const config::Prefs& prefs, keyring::Store& secrets, const fs::path& outbox_dir,
                         const Logger& log) {
  if (!pref_bool(prefs, "offlineCache", true)) {
    log.info("offline cache disabled by preference");
    return {};
  }
  std::optional<std::string> value;
  std::optional<Error> err;
  try {
    value = secrets.get(kCacheKeyName);
  } catch (const Error& e) {
    // A key that is not there yet is no error. Other failures are, and must not lead to a new key,
    // which could replace one that merely could not be read.
    if (!is(e, keyring::ErrSecretNotFound)) err = e;
  }
  if (!value && !err && outbox_has_data(outbox_dir)) {
    // Queued mail is encrypted with the old key: look for it before making a new one.
    try {
      value = keyring::import_from_system(secrets, kCacheKeyName);
      log.info("offline cache key imported from the system store");
    } catch (const Error&) {
      // still missing: a new key; entries under the old one are moved aside, not lost
    }
  }
  if (!value && !err) {
    std::string made = hex_lower(cache::new_key());
    try {
      secrets.set(kCacheKeyName, made);
      // Taken over after set has succeeded: entries written under an unsaved key could not be read
      // at the next start.
      value = made;
    } catch (const Error& e) {
      err = e;
    }
  }
  if (err || !value) {
    log.warn("offline cache disabled: no key in the secret store", {{"err", err ? *err : Error("missing")}});
    return {};
  }
  auto key = unhex(*value);
  if (!key || key->size() != 32) {
    log.warn("offline cache disabled: invalid key in the secret store");
    return {};
  }
  CacheSettings s = cache_limits(prefs);
  s.key = std::move(*key);
  return s;
}

}  // namespace corvane::app
