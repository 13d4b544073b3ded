#include "mail/part_index_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::mail {
namespace {

// A message of n text parts.
std::string parts(int n, const std::string& word) {
  std::string m = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (int i = 0; i < n; ++i) m += "--b\r\nContent-Type: text/plain\r\n\r\n" + word + "\r\n";
  return m + "--b--\r\n";
}

TEST(PartIndexCache, KeepsIndexesWithinItsBoundAndRemakesThemForAnotherMessage) {
  PartIndexCache cache(10);
  const std::string four = parts(4, "a"), six = parts(6, "b"), eleven = parts(11, "c");
  auto first = cache.get("m1", four);
  ASSERT_EQ(first->size(), 4u);
  EXPECT_EQ(cache.get("m1", four), first);  // kept: the same index
  EXPECT_EQ(cache.find("m1").raw_size, four.size());

  // Another message under the key (another size): made again.
  const std::string other = parts(4, "longer");
  EXPECT_NE(cache.get("m1", other), first);
  EXPECT_EQ(cache.find("m1").raw_size, other.size());

  cache.get("m2", six);            // 10 parts in all
  cache.get("m3", parts(1, "d"));  // over the bound: the least recently used goes
  EXPECT_FALSE(cache.find("m1").index);
  EXPECT_TRUE(cache.find("m2").index);
  EXPECT_TRUE(cache.find("m3").index);

  // One message over the bound is served and not kept, and flushes nothing.
  EXPECT_EQ(cache.get("m4", eleven)->size(), 11u);
  EXPECT_FALSE(cache.find("m4").index);
  EXPECT_TRUE(cache.find("m2").index);
  EXPECT_TRUE(cache.find("m3").index);

  cache.remove("m2");
  EXPECT_FALSE(cache.find("m2").index);
}

}  // namespace
}  // namespace corvane::mail
