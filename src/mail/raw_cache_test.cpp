/*
 * Checks the cache through its public calls: the length limit for one message, the eviction order,
 * replacement and removal. Each test builds its own cache, so no state passes between them. Limits
 * and lengths are chosen so that the entries fill the cache exactly and the next one forces a
 * single eviction.
 */
#include "mail/raw_cache.h"

#include <gtest/gtest.h>

namespace corvane::mail {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

std::shared_ptr<const std::string> bytes(std::int64_t n, char fill = 'x') {
  return std::make_shared<const std::string>(static_cast<std::size_t>(n), fill);
}

TEST(RawCache, RefusesMessagesLongerThanAQuarterOfTheLimit) {
  struct Case {
    std::int64_t limit;
    std::int64_t len;
    bool cached;
  };
  const Case cases[] = {
      {RawCache::kDefaultLimit, 16 * kMiB, true},
      {RawCache::kDefaultLimit, 16 * kMiB + 1, false},
      {10, 2, true},  // a quarter of 10 rounds down to 2
      {10, 3, false},
      {10, 0, true},
  };
  for (const Case& c : cases) {
    RawCache cache(c.limit);
    cache.put("k", bytes(c.len));
    auto got = cache.get("k");
    EXPECT_EQ(got != nullptr, c.cached) << c.limit << "/" << c.len;
    // A refused message and a cached empty one both leave a size of 0, so presence is checked
    // separately above.
    EXPECT_EQ(cache.size(), c.cached ? c.len : 0);
  }
}

TEST(RawCache, KeepsTheMostRecentlyUsedWithinTheLimit) {
  // One shared buffer stands for every message: the cache never copies.
  auto big = bytes(16 * kMiB);
  struct Case {
    const char* name;
    bool touch_oldest;
    std::vector<std::string> kept;
    std::string dropped;
  };
  const Case cases[] = {
      {"plain order", false, {"m2", "m3", "m4", "m5"}, "m1"},
      {"oldest read before the fifth", true, {"m1", "m3", "m4", "m5"}, "m2"},
  };
  for (const Case& c : cases) {
    RawCache cache(RawCache::kDefaultLimit);
    // Four messages of 16 MiB fill the 64 MiB limit exactly, so nothing is dropped until the fifth
    // brings the total to 80.
    for (const char* k : {"m1", "m2", "m3", "m4"}) cache.put(k, big);
    if (c.touch_oldest) {
      // Compares pointers, not bytes. The read itself matters: it moves m1 to the front and leaves
      // m2 as the oldest.
      ASSERT_EQ(cache.get("m1"), big);
    }
    cache.put("m5", big);
    // These reads reorder the entries too, which is harmless as nothing is put afterwards.
    for (const auto& k : c.kept) EXPECT_EQ(cache.get(k), big) << c.name << ": " << k;
    EXPECT_EQ(cache.get(c.dropped), nullptr) << c.name;
    EXPECT_EQ(cache.size(), 64 * kMiB) << c.name;
  }
}

TEST(RawCache, ReplacingAKeyCountsOnlyTheNewLength) {
  // A limit of 100 lets a message have at most 25 bytes, so the 26 below are refused.
  RawCache cache(100);
  cache.put("a", std::string(20, 'a'));
  cache.put("a", std::string(5, 'b'));
  EXPECT_EQ(*cache.get("a"), std::string(5, 'b'));
  EXPECT_EQ(cache.size(), 5);

  // A replacement that is too large leaves the earlier entry in place.
  cache.put("a", std::string(26, 'c'));
  EXPECT_EQ(*cache.get("a"), std::string(5, 'b'));
  EXPECT_EQ(cache.size(), 5);
}

TEST(RawCache, ReplacementRefreshesRecency) {
  RawCache cache(100);
  cache.put("a", std::string(25, 'a'));
  cache.put("b", std::string(25, 'b'));
  cache.put("c", std::string(25, 'c'));
  cache.put("a", std::string(25, 'A'));  // "a" is now the newest
  cache.put("d", std::string(25, 'd'));
  // The total would be 125. From newest to oldest the others are d, a, c, b, so dropping b is
  // enough.
  cache.put("e", std::string(25, 'e'));  // over the limit: "b" goes
  EXPECT_EQ(cache.get("b"), nullptr);
  EXPECT_EQ(*cache.get("a"), std::string(25, 'A'));
  EXPECT_EQ(cache.size(), 100);
}

TEST(RawCache, GetAndRemoveOfAbsentKeysDoNothing) {
  RawCache cache(100);
  EXPECT_EQ(cache.get("nope"), nullptr);
  cache.remove("nope");
  cache.put("x", std::string(10, 'x'));
  cache.put("y", std::string(7, 'y'));
  cache.remove("x");
  EXPECT_EQ(cache.get("x"), nullptr);
  EXPECT_EQ(*cache.get("y"), std::string(7, 'y'));
  EXPECT_EQ(cache.size(), 7);
}

}  // namespace
}  // namespace corvane::mail
