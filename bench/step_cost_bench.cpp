// What one step of an object's expansion budget costs, per shape of event:
// each event is expanded over a month with the object's budget, and the
// counters give the steps it drew and the nanoseconds per step. The budgets
// in pim/expansion_bounds.h are set from the costliest shape, so that a
// budget of steps bounds the CPU whatever the shape.
//
//   cmake --preset bench && ninja -C build/bench -j3 step_cost_bench
//   build/bench/bench/step_cost_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "pim/expansion_bounds.h"
#include "pim/recurrence.h"
#include "pim/work_budget.h"
#include "support/hostile_calendar_objects.h"

namespace {

using namespace corvane;

using corvane::testing::every_second_rule;

// Builds calendar events as JSON text, each shaped to make recurrence expansion work hard in its
// own way, and measures what a budget step costs for each. The small builders return JSON
// fragments that event() splices into one object, and shape() keeps the finished table.
// BM_StepCost picks a shape by the benchmark's argument, decodes it once, then expands it over
// June 2024 with a new WorkBudget in every iteration. Time and drawn steps are summed over the
// iterations and divided at the end.
std::string numbers(int first, int last) { return corvane::testing::numbers_list(first, last); }

// rules lands inside the array brackets, so several rules need commas between them. more follows
// the closed array and must be empty or begin with a comma, as counted_zone and far_overrides
// return it.
std::string event(const std::string& rules, const char* start = "2020-01-01T00:00:00", const std::string& more = "",
                  const char* zone = "Etc/UTC") {
  return fmt::format(R"({{"id":"e","start":"{}","timeZone":"{}","duration":"PT1S","recurrenceRules":[{}]{}}})", start,
                     zone, rules, more);
}

// A zone of n observances, each a yearly rule counted from its own year on
// (the first in year 1).
std::string counted_zone(int n) {
  std::string standard;
  for (int i = 0; i < n; ++i) {
    // The remainders keep the text well formed: months stay within 1 to 12, and the offset pattern
    // has room for one digit of hours. With n = 12, i = 0 starts at 0001-01-01 and goes from +0100
    // to +0000.
    standard += fmt::format(
        R"({}{{"start":"{:04}-{:02}-01T02:00:00","offsetFrom":"+0{}00","offsetTo":"+0{}00","recurrenceRules":[{{"frequency":"yearly","count":2147483647}}]}})",
        i ? "," : "", 1 + i, 1 + i % 12, (i + n - 1) % 10, i % 10);
  }
  // The key "/counted" must match both the zone name passed to event() and the one BM_StepCost
  // looks up.
  return fmt::format(R"(,"timeZones":{{"/counted":{{"tzId":"/counted","standard":[{}]}}}})", standard);
}

// Returns n rules parted by commas. The day "xx" is no weekday, and the counts run 5, 6, 7 and on,
// so no two rules are alike.
std::string fruitless(int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += fmt::format(R"({}{{"frequency":"daily","count":{},"byDay":[{{"day":"xx"}}]}})", i ? "," : "", 5 + i);
  return out;
}

// One real weekday stays in front of the unknown ones, so n = 3000 gives a list of 3,001 entries.
std::string unknown_days(int n) {
  std::string out = R"({"day":"mo"})";
  for (int i = 0; i < n; ++i) out += fmt::format(R"(,{{"day":"x{}"}})", i);
  return out;
}

// Gives each override its own minute from 1990-01-01 on: i = 61 becomes 01:01 on the 1st, i = 1440
// midnight on the 2nd, and i = 2999 01:59 on the 3rd. Keys would repeat from i = 40320, after 28
// days of minutes.
std::string far_overrides(int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += fmt::format(R"({}"1990-01-{:02}T{:02}:{:02}:00":{{"title":"moved"}})", i ? "," : "", 1 + i / 1440 % 28,
                       i / 60 % 24, i % 60);
  return fmt::format(R"(,"recurrenceOverrides":{{{}}})", out);
}

struct Shape {
  const char* name;
  std::string event;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The index is not checked.
const Shape& shape(int i) {
  static const Shape shapes[] = {
      {"every-field yearly rule", event(every_second_rule("yearly"))},
      {"every-field yearly rule, counted", event(every_second_rule("yearly", R"(,"count":2147483647)"))},
      {"every-field monthly rule, 732 set positions over a month of seconds, counted",
       event(every_second_rule("monthly", fmt::format(R"(,"count":2147483647,"bySetPosition":[{},{}])", numbers(1, 366),
                                                      numbers(-366, -1))))},
      {"6 days of minutes a month, 366 set positions over built candidates, from year 1",
       event(fmt::format(R"({{"frequency":"monthly","count":2147483647,"byMonthDay":[1,2,3,4,5,6],"byHour":[{}],)"
                         R"("byMinute":[{}],"bySetPosition":[{}]}})",
                         numbers(0, 23), numbers(0, 59), numbers(1, 366)),
             "0001-01-01T00:00:00")},
      {"2,000 fruitless daily rules from year 1", event(fruitless(2000), "0001-01-01T00:00:00")},
      {"a daily rule naming 3,000 unknown days, from year 1",
       event(fmt::format(R"({{"frequency":"daily","count":2147483647,"byDay":[{}]}})", unknown_days(3000)),
             "0001-01-01T00:00:00")},
      {"a yearly rule of every year day matching none, from year 1",
       event(fmt::format(R"({{"frequency":"yearly","count":5,"byYearDay":[{}],"byMonth":["2"],"byMonthDay":[31]}})",
                         numbers(1, 366)),
             "0001-01-01T00:00:00")},
      {"a weekly rule from year 1 in a zone of 12 counted yearly rules",
       event(R"({"frequency":"weekly","count":2147483647})", "0001-01-01T10:00:00", counted_zone(12), "/counted")},
      {"an every-second daily rule in a zone of 12 counted yearly rules",
       event(every_second_rule("daily"), "2020-01-01T00:00:00", counted_zone(12), "/counted")},
      {"a daily rule from year 1 in a zone of 8 counted yearly rules, each time new",
       event(R"({"frequency":"daily","count":100000000,"until":"2025-01-01T00:00:00Z"})", "0001-01-01T10:00:00",
             counted_zone(8), "/counted")},
      {"a rule of every minute: 5,000 occurrences of the range",
       event(fmt::format(R"({{"frequency":"daily","byHour":[{}],"byMinute":[{}]}})", numbers(0, 23), numbers(0, 59)))},
      {"3,000 overrides far from the range",
       event(R"({"frequency":"weekly"})", "0001-01-01T10:00:00", far_overrides(3000))},
  };
  return shapes[i];
}

void BM_StepCost(benchmark::State& state) {
  const Shape& s = shape(static_cast<int>(state.range(0)));
  state.SetLabel(s.name);
  pim::Event ev = json::decode<pim::Event>(s.event);
  const Instant from = *Instant::parse_rfc3339("2024-06-01T00:00:00Z");
  const Instant to = *Instant::parse_rfc3339("2024-07-01T00:00:00Z");
  std::int64_t steps = 0;
  double seconds = 0;
  std::size_t occurrences = 0;
  for (auto _ : state) {
    // A zone not met before is worked out again.
    if (auto it = ev.time_zones.find("/counted"); it != ev.time_zones.end()) {
      // steps is the running total, so the id changes after every iteration that drew steps:
      // "/counted-0" comes first. Only the tzId changes; the map key stays, so the event still
      // finds its zone.
      it->second["tzId"] = fmt::format("/counted-{}", steps);
    }
    // A new budget for each iteration, so that drawn() below counts this expansion alone.
    pim::WorkBudget budget(Context(), nullptr, pim::kMaxObjectSteps);
    const auto t0 = std::chrono::steady_clock::now();
    try {
      occurrences = pim::expand_event(budget, ev, from, to, nullptr).size();
    } catch (const Error& e) {
      // A refused expansion still counts: its time and steps are added below, and the label shows
      // the reason.
      state.SetLabel(std::string(s.name) + " (refused: " + e.text() + ")");
      occurrences = 0;
    }
    // A clock of its own leaves the renaming of the zone and the making of the budget out of the
    // time per step.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    steps += budget.drawn();
  }
  state.counters["steps"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
  // For example, 0.5 seconds over 10,000,000 steps give 50 ns. With no steps drawn it reports 0
  // instead of dividing by zero.
  state.counters["ns_per_step"] = steps > 0 ? seconds * 1e9 / static_cast<double>(steps) : 0;
  state.counters["occurrences"] = static_cast<double>(occurrences);
}
// Both ends are included, so 0 to 11 covers the twelve entries of shape(). A shape added there
// needs a higher end here.
BENCHMARK(BM_StepCost)->DenseRange(0, 11)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
