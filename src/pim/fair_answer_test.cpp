#include "pim/fair_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::pim {
namespace {

// Objects that cost the given steps and show one occurrence each, at their
// index in minutes; an object whose steps ran out shows nothing.
std::vector<std::string> shown(const std::vector<std::int64_t>& costs, std::int64_t steps, OccurrenceAnswer* out) {
  auto expand = [&](std::size_t i, ObjectTurn& turn) -> std::optional<std::vector<Occurrence>> {
    WorkBudget& budget = turn.budget(Context());
    for (std::int64_t done = 0; done < costs[i]; done += 100) {
      if (!budget.draw(100)) {
        budget.mark_cut();
        return std::vector<Occurrence>{};
      }
    }
    Occurrence o;
    o.event_id = std::to_string(i);
    o.start = o.end = Instant::from_unix(60 * static_cast<std::int64_t>(i));
    return std::vector<Occurrence>{o};
  };
  *out = expand_fairly(costs.size(), steps, 4, expand);
  std::vector<std::string> ids;
  for (const auto& o : out->occurrences) ids.push_back(o.event_id);
  return ids;
}

// Costly objects first or not, ordinary ones always get their steps; those
// that need more share what is left, and the answer says what it lost even
// when it holds nothing.
TEST(FairAnswer, OrdinaryObjectsShowWhateverCostlyOnesCost) {
  constexpr std::int64_t kCostly = 450'000;
  struct Case {
    const char* name;
    std::vector<std::int64_t> costs;
    std::int64_t steps;
    std::vector<std::string> shown;
    bool cut;
  } cases[] = {
      {"costly objects first, ordinary ones after",
       {kCostly, kCostly, kCostly, kCostly, kCostly, kCostly, 300, 300},
       2'000'000,
       {"0", "1", "2", "3", "6", "7"},
       true},
      {"each within its share", {20'000, 20'000, 20'000}, 2'000'000, {"0", "1", "2"}, false},
      {"one needs more than its share and gets it", {kCostly, 300}, 2'000'000, {"0", "1"}, false},
      {"cut before anything showed", {5'000}, 1'000, {}, true},
  };
  for (const auto& c : cases) {
    OccurrenceAnswer answer;
    EXPECT_EQ(shown(c.costs, c.steps, &answer), c.shown) << c.name;
    EXPECT_EQ(answer.cut, c.cut) << c.name;
    EXPECT_EQ(answer.cut_anywhere(), c.cut) << c.name;
  }
}

}  // namespace
}  // namespace corvane::pim
