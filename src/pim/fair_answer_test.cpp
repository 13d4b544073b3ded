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
       {"0", "1", "2", "6", "7"},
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

// An object of the answer: what it costs, and what its walk says it surely
// needs before it begins, as a counted rule does (0: nothing).
struct Cost {
  std::int64_t steps;
  std::int64_t said = 0;
};

// The ids shown of objects that cost the given steps, each showing one
// occurrence at its index in minutes unless its steps ran out.
std::vector<std::string> shown_of(const std::vector<Cost>& costs, std::int64_t steps, OccurrenceAnswer* out) {
  auto expand = [&](std::size_t i, ObjectTurn& turn) -> std::optional<std::vector<Occurrence>> {
    WorkBudget& budget = turn.budget(Context());
    bool whole = costs[i].said == 0 || budget.expect(costs[i].said);
    for (std::int64_t done = 0; whole && done < costs[i].steps; done += 100) whole = budget.draw(100);
    if (!whole) {
      budget.mark_cut();
      return std::vector<Occurrence>{};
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

// The steps of series real calendars keep: daily ones counted from 1970 and
// 2000, every other day from 1995, weekly from 1990, monthly from 1980 and
// 2010, weekdays, yearly.
const std::vector<std::int64_t> kRealSeries = {41'400, 19'500, 11'600, 3'800, 1'700, 600, 300, 100, 13};

// The objects of one answer, each ordinary or costly, and the ordinary ones
// alone.
struct Mix {
  std::vector<Cost> with, without;
  std::vector<bool> ordinary;

  void add(Cost cost, bool is_ordinary) {
    with.push_back(cost);
    ordinary.push_back(is_ordinary);
    if (is_ordinary) without.push_back(cost);
  }

  // Every ordinary object shows, at its place among the costly ones, and the
  // ordinary ones alone show whole; only the answer with the costly objects
  // says it lost something.
  void expect_ordinary_as_alone() const {
    OccurrenceAnswer with_costly, alone;
    std::vector<std::string> shown_ordinary, expected;
    for (const auto& id : shown_of(with, kMaxAnswerSteps, &with_costly)) {
      if (ordinary[std::stoul(id)]) shown_ordinary.push_back(id);
    }
    for (std::size_t i = 0; i < with.size(); ++i) {
      if (ordinary[i]) expected.push_back(std::to_string(i));
    }
    EXPECT_EQ(shown_of(without, kMaxAnswerSteps, &alone).size(), without.size());
    EXPECT_FALSE(alone.cut);
    EXPECT_EQ(shown_ordinary, expected);
    EXPECT_TRUE(with_costly.cut);
  }
};

// However many costly objects stand wherever among ordinary ones, and
// whether or not their cost shows before their work, every ordinary object
// shows as it does without them, and the answer says it lost something.
TEST(FairAnswer, RealSeriesShowAsWithoutTheCostlyObjectsWhereverTheyStand) {
  constexpr Cost kForeseen{460'000, 460'000}, kWalked{460'000};
  struct Case {
    const char* name;
    std::size_t costly_before, costly_after, cheap;
    Cost costly;  // those before; those after are foreseen
  } cases[] = {
      {"500 foreseen costly objects before nine real series", 500, 0, 0, kForeseen},
      {"500 foreseen costly objects after nine real series", 0, 500, 0, kForeseen},
      {"8 walked costly objects before 5,000 cheap ones and nine real series", 8, 0, 5'000, kWalked},
      {"5 walked and 5 foreseen costly objects around 100 cheap ones", 5, 5, 100, kWalked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mix mix;
    for (std::size_t i = 0; i < c.costly_before; ++i) mix.add(c.costly, false);
    for (std::size_t i = 0; i < c.cheap; ++i) mix.add({50}, true);
    for (std::int64_t steps : kRealSeries) mix.add({steps}, true);
    for (std::size_t i = 0; i < c.costly_after; ++i) mix.add(kForeseen, false);

    mix.expect_ordinary_as_alone();
  }
}

// Real series as their counted walks say and take steps: a daily one
// counted from 1970 says 20,500 before its walk and takes twice that; daily
// from 2000, every other day from 1995, weekly from 1990, monthly from 1980
// and weekdays from 1990 in the same way; an ordinary event says nothing and
// takes a few dozen.
const std::vector<Cost> kSaidRealSeries = {
    {41'400, 20'500}, {19'500, 9'550}, {11'600, 5'700}, {3'800, 1'900}, {1'700, 550}, {11'600, 1'900}, {50}};

// Costly objects whose walks say nothing or little of their cost, however
// many and wherever they stand: the real series and ordinary events show as
// they do without them, and the answer says it lost something.
TEST(FairAnswer, RealSeriesGetTheirStepsBesideObjectsCostlyOnlyByWalking) {
  constexpr Cost kSilent{460'000}, kSaysLittle{460'000, 5}, kSaysSome{460'000, 7'500};
  enum Where { before, after, among };
  struct Case {
    const char* name;
    std::size_t costly;
    Cost cost;
    Where where;
  } cases[] = {
      {"30 silent costly objects before 100 ordinary events and the real series", 30, kSilent, before},
      {"30 that say little after them", 30, kSaysLittle, after},
      {"100 silent among them", 100, kSilent, among},
      {"100 that say little before them", 100, kSaysLittle, before},
      {"1,000 silent after them", 1'000, kSilent, after},
      {"1,000 that say little among them", 1'000, kSaysLittle, among},
      {"30 that say an eighth of a real series' bound before them", 30, kSaysSome, before},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Cost> ordinary_costs(100, Cost{50});
    for (int copy = 0; copy < 2; ++copy) {
      ordinary_costs.insert(ordinary_costs.end(), kSaidRealSeries.begin(), kSaidRealSeries.end());
    }
    Mix mix;
    std::size_t costly_left = c.costly;
    auto add_costly = [&](std::size_t n) {
      for (; n > 0 && costly_left > 0; --n, --costly_left) mix.add(c.cost, false);
    };
    if (c.where == before) add_costly(c.costly);
    for (const Cost& cost : ordinary_costs) {
      mix.add(cost, true);
      if (c.where == among) add_costly(c.costly / ordinary_costs.size() + 1);
    }
    add_costly(c.costly);

    mix.expect_ordinary_as_alone();
  }
}

}  // namespace
}  // namespace corvane::pim
