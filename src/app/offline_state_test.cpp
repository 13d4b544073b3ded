/*
 * Checks what is decided about the offline cache at startup: the size limits read from the
 * preferences, whether a key is made, reused or refused, and whether an outbox folder holds data.
 * The key tests run init_cache on an in-memory keyring and a temporary folder, so they can check
 * what it leaves in the keyring as well as what it returns. Calls that share one keyring object
 * act like successive starts of the program.
 */
#include "app/offline_state.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json.h"
#include "keyring/store.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

struct MemorySecrets : keyring::Store {
  std::map<std::string, std::string> values;
  std::optional<Error> get_error;
  void remove(const std::string& name) override { values.erase(name); }
  std::string get(const std::string& name) override {
    // Tested before the lookup, so a keyring that fails stays distinct from one that merely lacks
    // the name.
    if (get_error) throw *get_error;
    auto it = values.find(name);
    if (it == values.end()) throw keyring::ErrSecretNotFound;
    return it->second;
  }
  std::string name() const override { return "memory"; }
  void set(const std::string& name, const std::string& value) override { values[name] = value; }
};

TEST(OfflinePrefs, CacheSizeAndAttachmentLimit) {
  struct Case {
    const char* prefs;
    std::int64_t cache_max;
    std::int64_t att_max;
  } cases[] = {
      {"{}", 500LL << 20, 10'485'760},
      {R"({"offlineCacheMB":49})", 500LL << 20, 10'485'760},
      {R"({"offlineCacheMB":100001})", 500LL << 20, 10'485'760},
      {R"({"offlineCacheMB":"600"})", 500LL << 20, 10'485'760},
      {R"({"offlineCacheMB":600.5})", 500LL << 20, 10'485'760},
      {R"({"offlineCacheMB":50})", 52'428'800, 5'242'880},
      {R"({"offlineCacheMB":100000})", 100000LL << 20, 10'485'760},
      {R"({"offlineAttachments":false})", 500LL << 20, 0},
      {R"({"offlineAttachments":"no"})", 500LL << 20, 10'485'760},
  };
  // The bounds 50 and 100000 are both accepted; 49, 100001, a string and a fraction fall back to
  // 500 MB. At 50 MB the cache is 52428800 bytes and the attachment limit a tenth of that,
  // 5242880, instead of the usual 10485760.
  for (const auto& c : cases) {
    config::Prefs prefs;
    const Json parsed = json::parse(c.prefs);
    for (const auto& [k, v] : parsed.items()) prefs[k] = v;
    auto s = cache_limits(prefs);
    EXPECT_EQ(s.cache_max, c.cache_max) << c.prefs;
    EXPECT_EQ(s.att_max, c.att_max) << c.prefs;
  }
}

TEST(OfflineKey, MadeOnceAndCheckedOnEveryStart) {
  corvane::testing::TempDir dir;
  Logger log;
  MemorySecrets secrets;
  auto first = init_cache({}, secrets, dir / "outbox", log);
  ASSERT_TRUE(first.enabled());
  EXPECT_EQ(first.key.size(), 32u);
  EXPECT_EQ(secrets.values[kCacheKeyName].size(), 64u);
  // The second start must return the stored key, since data written under the first one needs it.
  EXPECT_EQ(init_cache({}, secrets, dir / "outbox", log).key, first.key);

  struct Case {
    std::string stored;
    bool enabled;
  } cases[] = {
      {std::string(63, 'a'), false},
      {std::string(62, 'a') + "g0", false},
      {std::string(64, 'A'), true},
  };
  for (const auto& c : cases) {
    MemorySecrets s;
    s.values[kCacheKeyName] = c.stored;
    EXPECT_EQ(init_cache({}, s, dir / "outbox", log).enabled(), c.enabled) << c.stored;
    // A refused value stays in the keyring as it was; no new key replaces it.
    EXPECT_EQ(s.values[kCacheKeyName], c.stored);
  }

  MemorySecrets broken;
  broken.get_error = Error("keyring: locked");
  EXPECT_FALSE(init_cache({}, broken, dir / "outbox", log).enabled());
  config::Prefs off{{"offlineCache", Json(false)}};
  MemorySecrets untouched;
  EXPECT_FALSE(init_cache(off, untouched, dir / "outbox", log).enabled());
  EXPECT_TRUE(untouched.values.empty());
}

TEST(OfflineKey, OutboxDataIsLookedFor) {
  corvane::testing::TempDir dir;
  EXPECT_FALSE(outbox_has_data(dir / "outbox"));
  std::filesystem::create_directories(dir / "outbox" / "a1" / "ab");
  // Empty nested folders do not count as data; the file written below them does.
  EXPECT_FALSE(outbox_has_data(dir / "outbox"));
  corvane::testing::write_text(dir / "outbox" / "a1" / "ab" / "entry", "x");
  EXPECT_TRUE(outbox_has_data(dir / "outbox"));
  // no system store to import from: a new key all the same
  MemorySecrets s;
  EXPECT_TRUE(init_cache({}, s, dir / "outbox", Logger()).enabled());
}

}  // namespace
}  // namespace corvane::app
