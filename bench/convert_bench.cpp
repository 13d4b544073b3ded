// Converters of outside input given one object of many keyed items: an
// iCalendar event, a vCard, a Graph event or contact. Each shape runs at
// two or three sizes, so that time growing faster than the size shows; the
// counter peak_MB is the resident set above the one before the call.
//
//   cmake --preset bench && ninja -C build/bench -j3 convert_bench
//   build/bench/bench/convert_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "backends/exchange/calendar_convert.h"
#include "backends/exchange/contact_convert.h"
#include "base/error.h"
#include "base/json.h"
#include "ical/card_convert.h"
#include "ical/content_line.h"
#include "ical/event_convert.h"
#include "resident_set.h"

namespace {

using namespace corvane;

std::string calendar(const std::string& event_lines, const std::string& before_event = {}) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\n" + before_event +
         "BEGIN:VEVENT\r\nUID:u\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:s\r\n"
         "DTSTART;TZID=Europe/Berlin:20240301T100000\r\nDTEND;TZID=Europe/Berlin:20240301T110000\r\n" +
         event_lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// One CATEGORIES line of n values (200,000 make about 1.5 MB).
std::string categories_line(long n) {
  std::string s = "CATEGORIES:";
  for (long i = 0; i < n; ++i) s += fmt::format("{}c{}", i ? "," : "", i);
  return s + "\r\n";
}

std::string attendees(long n) {
  std::string s = "ORGANIZER:mailto:o@example.org\r\n";
  for (long i = 0; i < n; ++i) s += fmt::format("ATTENDEE;CN=P{0}:mailto:p{0}@example.org\r\n", i);
  return s;
}

std::string alarms(long n) {
  std::string s;
  for (long i = 0; i < n; ++i)
    s += fmt::format("BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT{}M\r\nEND:VALARM\r\n", i);
  return s;
}

// The event's own zone, whose standard part lists n dates, 24 a year from
// 1601 on.
std::string zone_with_rdates(long n) {
  std::string s =
      "BEGIN:VTIMEZONE\r\nTZID:Own\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\n"
      "DTSTART:16010101T030000\r\nRDATE:";
  for (long i = 0; i < n; ++i) {
    s += fmt::format("{}{:04d}{:02d}{:02d}T030000", i ? "," : "", 1601 + i / 24, 1 + i / 2 % 12, 1 + i % 2 * 14);
  }
  return s + "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
}

std::string own_zone_event(long n) {
  std::string text = calendar("", zone_with_rdates(n));
  const std::string from = "TZID=Europe/Berlin";
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from))
    text.replace(at, from.size(), "TZID=Own");
  return text;
}

// Time and peak above the start of one call per iteration.
template <class F>
void measure(benchmark::State& state, F&& call) {
  double peak = 0;
  for (auto _ : state) {
    const long before = bench::rss_now_kb();
    call();
    peak = std::max(peak, static_cast<double>(bench::status_kb("VmHWM:") - before) / 1024);
  }
  state.counters["items"] = static_cast<double>(state.range(0));
  state.counters["peak_MB"] = peak;
}

// An event refused once converted (a zone that changes too often) counts.
void event_to_js_of(benchmark::State& state, const std::string& text) {
  const ical::Component cal = ical::parse_one(text, "VCALENDAR");
  double refused = 0;
  measure(state, [&] {
    try {
      benchmark::DoNotOptimize(ical::event_to_js(cal));
    } catch (const Error&) {
      refused = 1;
    }
  });
  state.counters["refused"] = refused;
}

void BM_EventCategories(benchmark::State& state) { event_to_js_of(state, calendar(categories_line(state.range(0)))); }
void BM_EventCategoryLines(benchmark::State& state) {
  std::string lines;
  for (long i = 0; i < state.range(0); ++i) lines += fmt::format("CATEGORIES:c{}\r\n", i);
  event_to_js_of(state, calendar(lines));
}
void BM_EventAttendees(benchmark::State& state) { event_to_js_of(state, calendar(attendees(state.range(0)))); }
void BM_EventAlarms(benchmark::State& state) { event_to_js_of(state, calendar(alarms(state.range(0)))); }
void BM_EventZoneRdates(benchmark::State& state) { event_to_js_of(state, own_zone_event(state.range(0))); }

// Saving a changed title or alert over a stored event of many items: the
// groups are compared and the alarms matched.
void event_saved_over(benchmark::State& state, const std::string& text, const char* member, const Json& value) {
  const ical::Component stored = ical::parse_one(text, "VCALENDAR");
  Json changed = ical::event_to_js(stored);
  changed[member] = value;
  measure(state, [&] { benchmark::DoNotOptimize(ical::event_from_js(changed, &stored, {})); });
}
void BM_EventSavedOverCategories(benchmark::State& state) {
  event_saved_over(state, calendar(categories_line(state.range(0))), "title", "t");
}
void BM_EventSavedOverAlarms(benchmark::State& state) {
  const std::string text = calendar(alarms(state.range(0)));
  Json alerts = ical::event_to_js(ical::parse_one(text, "VCALENDAR"))["alerts"];
  alerts["a1"]["action"] = "email";
  event_saved_over(state, text, "alerts", alerts);
}

std::string card(const std::string& lines) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:x\r\n" + lines + "END:VCARD\r\n";
}

std::string emails(long n) {
  std::string s;
  for (long i = 0; i < n; ++i) s += fmt::format("EMAIL;TYPE=work:p{}@example.org\r\n", i);
  return s;
}

void BM_CardCategories(benchmark::State& state) {
  const ical::Component c = ical::parse_one(card(categories_line(state.range(0))), "VCARD");
  measure(state, [&] { benchmark::DoNotOptimize(ical::card_to_js(c)); });
}
void BM_CardCategoriesText(benchmark::State& state) {
  const ical::Component c = ical::parse_one(card(categories_line(state.range(0))), "VCARD");
  measure(state, [&] {
    std::string out;
    json::TextOut text(out);
    ical::write_card_members(text, c);
  });
}
// Saving a card of many addresses with one changed: the unchanged lines are
// kept as they were.
void BM_CardSavedOverEmails(benchmark::State& state) {
  const ical::Component stored = ical::parse_one(card(emails(state.range(0))), "VCARD");
  Json changed = ical::card_to_js(stored);
  changed["emails"]["e1"]["address"] = "new@example.org";
  measure(state, [&] { benchmark::DoNotOptimize(ical::card_from_js(changed, &stored)); });
}

Json graph_event() {
  return Json{{"subject", "s"},
              {"start", {{"dateTime", "2024-03-01T10:00:00.0000000"}, {"timeZone", "UTC"}}},
              {"end", {{"dateTime", "2024-03-01T11:00:00.0000000"}, {"timeZone", "UTC"}}},
              {"organizer", {{"emailAddress", {{"address", "o@example.org"}}}}}};
}
void BM_GraphEventCategories(benchmark::State& state) {
  Json g = graph_event();
  for (long i = 0; i < state.range(0); ++i) g["categories"].push_back(fmt::format("c{}", i));
  measure(state, [&] { benchmark::DoNotOptimize(exchange::event_to_js(g)); });
}
void BM_GraphEventAttendees(benchmark::State& state) {
  Json g = graph_event();
  for (long i = 0; i < state.range(0); ++i) {
    g["attendees"].push_back(
        {{"type", "required"}, {"emailAddress", {{"address", fmt::format("p{}@example.org", i)}}}});
  }
  measure(state, [&] { benchmark::DoNotOptimize(exchange::event_to_js(g)); });
}
void BM_GraphContactEmailsAndCategories(benchmark::State& state) {
  Json g = {{"displayName", "x"}};
  for (long i = 0; i < state.range(0); ++i) {
    g["emailAddresses"].push_back({{"address", fmt::format("p{}@example.org", i)}});
    g["businessPhones"].push_back(fmt::format("+1 555 {}", i));
    g["categories"].push_back(fmt::format("c{}", i));
  }
  measure(state, [&] { benchmark::DoNotOptimize(exchange::contact_to_js(g)); });
}

// The sizes of the hostile calendars (issue figures), and a tenth and a
// fifth of them.
#define SHAPE(f, n) BENCHMARK(f)->Arg((n) / 10)->Arg((n) / 5)->Arg(n)->Iterations(1)->Unit(benchmark::kMillisecond)
SHAPE(BM_EventCategories, 200000);
SHAPE(BM_EventCategoryLines, 200000);
SHAPE(BM_EventAttendees, 80000);
SHAPE(BM_EventAlarms, 80000);
SHAPE(BM_EventZoneRdates, 200000);
SHAPE(BM_EventSavedOverCategories, 200000);
SHAPE(BM_EventSavedOverAlarms, 80000);
SHAPE(BM_CardCategories, 200000);
SHAPE(BM_CardCategoriesText, 200000);
SHAPE(BM_CardSavedOverEmails, 80000);
SHAPE(BM_GraphEventCategories, 200000);
SHAPE(BM_GraphEventAttendees, 80000);
SHAPE(BM_GraphContactEmailsAndCategories, 80000);

}  // namespace

BENCHMARK_MAIN();
