/*
 * Plays made-up listings through AnswerPager and compares how many requests were made, how many
 * items were kept, whether the answer was cut and which bound stopped it. A second test calls the
 * pager directly for its item count, its cut mark and a cancelled context.
 */
#include "base/answer_pager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane {
namespace {

// A server's listing as its users see it: pages (or folders, or batches) of
// items of some size, the last one saying so unless the server never does.
struct Listing {
  std::vector<std::vector<std::size_t>> pages;
  bool says_last = true;
};

struct Read {
  std::size_t requests = 0;
  std::size_t kept = 0;
  bool cut = false;
  std::string stopped_by;
};

// Counts requests and kept items on its own side and compares them with the pager's counters, so
// each table case also tests the counting.
Read read(const Listing& listing, PageBounds bounds) {
  AnswerPager pager(bounds);
  Read r;
  std::size_t at = 0;
  pager.run(Context(), [&] {
    ++r.requests;
    // A server that never says "last" serves its last page again and again.
    const auto& page = listing.pages[std::min(at, listing.pages.size() - 1)];
    ++at;
    for (std::size_t size : page) {
      // With 10 items allowed and pages of 4, the third page keeps 2; its next item is refused,
      // which marks the answer cut.
      if (!pager.keep(size)) break;
      ++r.kept;
    }
    // at has already moved on, so this turns false with the last page. A listing that does not say
    // so keeps returning true, and a bound has to end it.
    return !listing.says_last || at < listing.pages.size();
  });
  r.cut = pager.cut();
  r.stopped_by = pager.stopped_by() ? pager.stopped_by() : "";
  EXPECT_EQ(pager.requests(), r.requests);
  EXPECT_EQ(pager.items(), r.kept);
  return r;
}

Listing pages_of(std::size_t pages, std::size_t per_page, std::size_t size, bool says_last = true) {
  return {std::vector<std::vector<std::size_t>>(pages, std::vector<std::size_t>(per_page, size)), says_last};
}

TEST(AnswerPager, StopsAskingAtEachBoundAndCutsOnlyWhatWasLeft) {
  using std::chrono::seconds;
  // For the huge items, both of 600 bytes are kept although 1200 passes the bound of 1000; the
  // second request is then refused, giving 1 request and 2 items. A listing that ends exactly on a
  // bound names that bound but is not cut, because fetch returned false and ask() was not called
  // again.
  const struct {
    const char* name;
    Listing listing;
    PageBounds bounds;
    Read want;
  } cases[] = {
      {"whole listing within every bound", pages_of(3, 4, 10), {100, 1000, 10, seconds(60)}, {3, 12, false, ""}},
      {"ends exactly at the items bound", pages_of(3, 4, 10), {12, 1000, 10, seconds(60)}, {3, 12, false, "items"}},
      {"many pages of small items", pages_of(50, 4, 10), {10, 1000, 100, seconds(60)}, {3, 10, true, "items"}},
      {"few pages of huge items", pages_of(5, 2, 600), {100, 1000, 10, seconds(60)}, {1, 2, true, "bytes"}},
      {"one huge page is kept, the next not asked",
       {{{5000}, {1}}},
       {100, 1000, 10, seconds(60)},
       {1, 1, true, "bytes"}},
      {"never says last", pages_of(1, 2, 1, false), {1000, 1000, 7, seconds(60)}, {7, 14, true, "requests"}},
      {"empty pages without end", pages_of(1, 0, 0, false), {10, 1000, 5, seconds(60)}, {5, 0, true, "requests"}},
      {"folders, one request each",
       {{{1, 1}, {}, {1}, {1, 1, 1}}},
       {100, 1000, 3, seconds(60)},
       {3, 3, true, "requests"}},
      {"last folder within the requests bound",
       {{{1}, {1}, {1}}},
       {100, 1000, 3, seconds(60)},
       {3, 3, false, "requests"}},
      {"time spent: the first request alone", pages_of(4, 1, 1), {100, 1000, 10, seconds(0)}, {1, 1, true, "time"}},
  };
  for (const auto& c : cases) {
    const Read got = read(c.listing, c.bounds);
    EXPECT_EQ(got.requests, c.want.requests) << c.name;
    EXPECT_EQ(got.kept, c.want.kept) << c.name;
    EXPECT_EQ(got.cut, c.want.cut) << c.name;
    EXPECT_EQ(got.stopped_by, c.want.stopped_by) << c.name;
  }
}

TEST(AnswerPager, SizesRequestsByWhatIsLeftAndStopsWithItsCaller) {
  AnswerPager pager({5, SIZE_MAX, SIZE_MAX, std::chrono::hours(1)});
  EXPECT_EQ(pager.items_left(), 5u);
  // keep() counts items without a request having been made: 3 of 5 kept leaves 2.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pager.keep(1));
  EXPECT_EQ(pager.items_left(), 2u);
  EXPECT_FALSE(pager.cut());
  pager.mark_cut();
  EXPECT_TRUE(pager.cut());

  Context ctx;
  ctx.cancel();
  int asked = 0;
  // The context is checked before the first fetch, so asked stays 0.
  EXPECT_THROW(AnswerPager({}).run(ctx, [&] { return ++asked > 0; }), Error);
  EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace corvane
