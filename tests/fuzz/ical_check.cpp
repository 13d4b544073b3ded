/*
 * Parses the input, then writes each top-level component and parses it again, comparing the two
 * trees. Calendars and cards go on to be converted to a JSON map, back to a component and once
 * more to a map. An Error on first reading or converting ends that branch quietly, while one on
 * reading back what this code wrote mostly aborts.
 */
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "fuzz/fuzz_guard.h"
#include "fuzz/ical_fuzz.h"
#include "ical/card_convert.h"
#include "ical/content_line.h"
#include "ical/event_convert.h"
#include "pim/recurrence.h"
#include "pim/work_budget.h"

namespace corvane::ical::fuzz {

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "ical fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

// "a\r\r" becomes "a"; a CR followed by other text stays.
std::string_view without_final_crs(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// The same tree; values compared without the CRs that end them, which the
// line end absorbs.
bool same_tree(const Component& a, const Component& b) {
  // Equal counts are settled first, so the index loops below cannot run past the end of b.
  if (a.name != b.name || a.props.size() != b.props.size() || a.children.size() != b.children.size()) return false;
  // Order counts: properties, parameters and children are matched by position.
  for (size_t i = 0; i < a.props.size(); ++i) {
    const Prop& p = a.props[i];
    const Prop& q = b.props[i];
    if (p.name != q.name || p.group != q.group || p.params.size() != q.params.size() ||
        without_final_crs(p.value) != without_final_crs(q.value)) {
      return false;
    }
    for (size_t k = 0; k < p.params.size(); ++k) {
      if (p.params[k].name != q.params[k].name) return false;
    }
  }
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!same_tree(a.children[i], b.children[i])) return false;
  }
  return true;
}

// Returns false for an Error and leaves it to the caller whether a refusal is allowed at that
// step; any other standard exception aborts here.
template <class F>
bool guarded(F&& f) {
  try {
    f();
    return true;
  } catch (const Error&) {
    return false;
  } catch (const std::exception& e) {
    fail("unexpected exception", e.what());
  }
}

// Each calendar of an input is an object of one answer: its reading (and
// its zones') and its expansion draw from its budget and the answer's.
void check_event(pim::AnswerWork& answer, const Component& cal) {
  pim::WorkBudget budget(Context::background(), &answer);
  pim::BudgetScope scope(budget);
  Json map;
  if (!guarded([&] { map = event_to_js(cal); })) return;
  Component written;
  if (!guarded([&] { written = event_from_js(map, &cal); })) return;
  // Reading again may meet a zone whose work the answer can no longer pay.
  if (!guarded([&] { event_to_js(written); }) && !budget.answer_spent() && !budget.spent()) {
    fail("written event does not read back", written.bytes());
  }
  guarded([&] {
    auto ev = json::from_json<pim::Event>(map);
    // The fixed window covers 60 days, with February 29 among them, so even an endless recurrence
    // is asked for a bounded span only.
    auto from = *Instant::parse_rfc3339("2024-01-01T00:00:00Z");
    auto to = *Instant::parse_rfc3339("2024-03-01T00:00:00Z");
    pim::expand_event(budget, ev, from, to, nullptr);
  });
  // The same map again without the original component to write from; an Error is acceptable here.
  guarded([&] { event_from_js(map, nullptr); });
}

void check_card(const Component& card) {
  Json map;
  if (!guarded([&] { map = card_to_js(card); })) return;
  Component written;
  if (!guarded([&] { written = card_from_js(map, &card); })) return;
  // No budget is involved for cards, so a refusal here has no excuse.
  if (!guarded([&] { card_to_js(written); })) fail("written card does not read back", written.bytes());
  guarded([&] { card_from_js(map, nullptr); });
}

}  // namespace

void check_input(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::quiet_default_logger();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<Component> all;
  if (!guarded([&] { all = parse(text); })) return;
  // Shared by all calendars of the input, so an earlier one can use up work a later one needs.
  pim::AnswerWork answer;
  for (const auto& c : all) {
    std::string bytes = c.bytes();
    std::vector<Component> again;
    if (!guarded([&] { again = parse(bytes); })) fail("written text does not read back", bytes);
    // The count is tested first, which makes again[0] valid: one component written must return as
    // exactly one.
    if (again.size() != 1 || !same_tree(c, again[0])) fail("tree changed by writing", bytes);
    if (c.name == "VCALENDAR") check_event(answer, c);
    if (c.name == "VCARD") check_card(c);
  }
}

}  // namespace corvane::ical::fuzz
