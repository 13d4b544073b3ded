/*
 * Checks parsing, writing and comparison of instants through their public interface. Most cases
 * start from text, so a failure may lie in the parser or in the writer.
 */
#include "base/instant.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Instant, ZeroIsYearOne) {
  Instant zero;
  EXPECT_TRUE(zero.is_zero());
  EXPECT_EQ(zero.rfc3339(), "0001-01-01T00:00:00Z");
  auto parsed = Instant::parse_rfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->is_zero());
}

// The 1969 case is after 1970 in UTC but one second before it in local time, so it reaches the
// writer's negative remainder. An offset of +00:00 comes back as "Z", since both are kept as zero.
TEST(Instant, RoundTripKeepsOffsetAndTrimsFraction) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2024-05-01T10:00:00+02:00", "2024-05-01T10:00:00+02:00"},
      {"2024-05-01T08:00:00Z", "2024-05-01T08:00:00Z"},
      {"2024-05-01T08:00:00.500Z", "2024-05-01T08:00:00.5Z"},
      {"2024-05-01T08:00:00.000Z", "2024-05-01T08:00:00Z"},
      {"1969-12-31T23:59:59.123456789-05:30", "1969-12-31T23:59:59.123456789-05:30"},
      {"2024-02-29T23:59:59+00:00", "2024-02-29T23:59:59Z"},
      {"9999-12-31T23:59:59.000000001+14:00", "9999-12-31T23:59:59.000000001+14:00"},
      {"0100-03-01T00:00:00.010-00:45", "0100-03-01T00:00:00.01-00:45"},
  };
  for (const auto& c : cases) {
    auto t = Instant::parse_rfc3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->rfc3339(), c.out) << c.in;
  }
}

TEST(Instant, SameMomentAtOtherOffsetsIsEqual) {
  auto a = Instant::parse_rfc3339("2024-05-01T10:00:00+02:00");
  auto b = Instant::parse_rfc3339("2024-05-01T08:00:00Z");
  ASSERT_TRUE(a && b);
  // Equality ignores the offset, and 10:00 at +02:00 is 08:00 UTC.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->unix_seconds(), 1714550400);
  EXPECT_LT(*Instant::parse_rfc3339("2024-05-01T07:59:59Z"), *b);
}

// Among these are a missing zone, a one-digit offset hour, a point without digits and text after
// the zone.
TEST(Instant, RejectsMalformedText) {
  for (const char* bad :
       {"", "2024-05-01", "2024-05-01T10:00:00", "2024-13-01T10:00:00Z", "2024-02-30T10:00:00Z",
        "2024-05-01T10:00:00+2:00", "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00Zjunk", "2024-05-01 10:00:00Z"}) {
    EXPECT_FALSE(Instant::parse_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane
