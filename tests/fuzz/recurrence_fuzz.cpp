// libFuzzer entry for recurrence and zone expansion from iCalendar text: the
// event converts and expands, or fails with an Error; every occurrence lies
// in the range asked for, and no event gives more than its bound. An input
// is one answer: all its conversions, zones and expansions draw from one
// answer's steps, each object from a budget of its own, as in a query.
// Run with limits that make a slow or fat input a finding (README.md):
//   -timeout=1 -rss_limit_mb=256

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "fuzz/fuzz_guard.h"
#include "ical/content_line.h"
#include "ical/event_convert.h"
#include "pim/expansion_bounds.h"
#include "pim/recurrence.h"
#include "pim/work_budget.h"

#ifdef CORVANE_LIBFUZZER
#include "fuzz/repeat_mutator.h"
CORVANE_REPEAT_MUTATOR()
#endif

namespace corvane::pim {
namespace {

using fuzz::fail;
using fuzz::guarded;

void check_range(AnswerWork& answer, const Event& ev, const char* from_text, const char* to_text) {
  const Instant from = *Instant::parse_rfc3339(from_text);
  const Instant to = *Instant::parse_rfc3339(to_text);
  WorkBudget budget(Context::background(), &answer);
  std::vector<Occurrence> occ = expand_event(budget, ev, from, to, nullptr);
  if (occ.size() > kMaxObjectOccurrences) {
    fail("more occurrences than the bound", fmt::format("{} in {} .. {}", occ.size(), from_text, to_text));
  }
  for (const auto& o : occ) {
    const bool inside = o.start < to && (o.end > from || (o.end == o.start && !(o.start < from)));
    if (!inside) fail("occurrence outside the range", o.start.rfc3339() + " " + o.end.rfc3339());
  }
}

void check_zone(AnswerWork& answer, const Event& ev) {
  WorkBudget budget(Context::background(), &answer);
  BudgetScope scope(budget);
  const Zone zone = event_zone(ev, nullptr);
  for (const char* at : {"1970-03-29T02:30:00", "2024-03-31T02:30:00", "2024-10-27T02:30:00", "2099-12-31T23:59:59"}) {
    guarded("zone look-up", [&] {
      const Instant t = parse_local(at, zone);
      local_text(t, zone);
      in_zone(t, zone);
    });
  }
}

void run(AnswerWork& answer, const ical::Component& cal) {
  Json map;
  {
    // Its zones are worked out while it is read.
    WorkBudget budget(Context::background(), &answer);
    BudgetScope scope(budget);
    guarded("event_to_js", [&] { map = ical::event_to_js(cal); });
  }
  if (map.is_null()) return;
  Event ev;
  try {
    ev = json::from_json<Event>(map);
  } catch (const Error&) {
    return;
  }
  check_zone(answer, ev);
  guarded("expand_event", [&] { check_range(answer, ev, "2024-01-01T00:00:00Z", "2024-03-01T00:00:00Z"); });
  guarded("expand_event far away", [&] { check_range(answer, ev, "2090-06-01T00:00:00Z", "2091-06-01T00:00:00Z"); });
  Context cancelled;
  cancelled.cancel();
  guarded("expand_event cancelled", [&] {
    WorkBudget budget(cancelled, &answer);
    expand_event(budget, ev, *Instant::parse_rfc3339("2024-01-01T00:00:00Z"),
                 *Instant::parse_rfc3339("2025-01-01T00:00:00Z"), nullptr);
  });
}

}  // namespace
}  // namespace corvane::pim

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::quiet_default_logger();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<corvane::ical::Component> all;
  corvane::fuzz::guarded("parse", [&] { all = corvane::ical::parse(text); });
  corvane::pim::AnswerWork answer;
  for (const auto& c : all) {
    if (c.name == "VCALENDAR") corvane::pim::run(answer, c);
  }
  return 0;
}
