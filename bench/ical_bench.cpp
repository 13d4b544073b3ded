// Calendar and contact formats: reading and writing a large calendar,
// expanding recurring events, and converting cards; libical runs the same
// calendar work in the same program for comparison.

#include <benchmark/benchmark.h>

#include <date/tz.h>
#include <libical/ical.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "ical/card_convert.h"
#include "ical/content_line.h"
#include "pim/event.h"
#include "pim/recurrence.h"

namespace {

using namespace corvane;

// About 10 MB: 20,000 events of a little over 500 bytes each.
const std::string& big_calendar() {
  // Built once, on the first call; both calendar benchmarks fetch it before their loop, so
  // building it is not timed and both read identical bytes.
  static const std::string text = [] {
    std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\n";
    std::string description(300, 'x');
    // Puts a space at offsets 0, 37, 74 and so on up to 296, so the text has word breaks rather
    // than one run of x.
    for (size_t i = 0; i < description.size(); i += 37) description[i] = ' ';
    for (int i = 0; i < 20000; ++i) {
      std::string ev = fmt::format(
          "BEGIN:VEVENT\r\nUID:event-{0}@example.org\r\nDTSTAMP:20240101T000000Z\r\n"
          "DTSTART;TZID=Europe/Berlin:20240301T100000\r\nDTEND;TZID=Europe/Berlin:20240301T110000\r\n"
          "SUMMARY:Meeting {0} about the quarterly planning\r\nLOCATION:Room {1}\r\n"
          "ORGANIZER;CN=Ann Example:mailto:ann@example.org\r\n"
          "ATTENDEE;CN=Bob Example;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:bob@example.org\r\n"
          "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\nEND:VEVENT\r\n",
          i, i % 50);
      // DESCRIPTION folded the way servers write it
      std::string line = "DESCRIPTION:" + description;
      std::string folded;
      ical::write_folded(folded, line);
      // Goes in just before the SUMMARY line. Nothing is added between the two, so the folded text
      // has to bring its own line end.
      ev.insert(ev.find("SUMMARY"), folded);
      s += ev;
    }
    s += "END:VCALENDAR\r\n";
    return s;
  }();
  return text;
}

void BM_CalendarParseWrite_Corvane(benchmark::State& state) {
  const std::string& text = big_calendar();
  for (auto _ : state) {
    auto cal = ical::parse_one(text, "VCALENDAR");
    std::string out = cal.bytes();
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input bytes only, once per pass though each pass also writes the calendar; the libical
  // run counts the same way, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CalendarParseWrite_Corvane)->Unit(benchmark::kMillisecond);

void BM_CalendarParseWrite_Libical(benchmark::State& state) {
  const std::string& text = big_calendar();
  for (auto _ : state) {
    icalcomponent* cal = icalparser_parse_string(text.c_str());
    // The _r variant hands the string to the caller, hence the free below, which falls inside the
    // timed loop just as the destructors of the other benchmark's objects do.
    char* out = icalcomponent_as_ical_string_r(cal);
    benchmark::DoNotOptimize(out);
    std::free(out);
    icalcomponent_free(cal);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CalendarParseWrite_Libical)->Unit(benchmark::kMillisecond);

// One rule in two spellings: rrule feeds libical and rule_json feeds pim::expand_event. Both must
// mean the same, or the two occurrence counters stop being comparable.
struct Recurring {
  std::string start;  // local
  std::string rrule;
  std::string rule_json;
};

const std::vector<Recurring>& recurring_events() {
  static const std::vector<Recurring> events = [] {
    std::vector<Recurring> v;
    for (int i = 0; i < 1000; ++i) {
      // Days stop at 28 so that every month has them, and hours run from 8 to 17. For i = 30 this
      // gives 2023-07-03T08:00:00, and 30 % 4 = 2 picks the monthly rule.
      int month = 1 + i % 12, day = 1 + i % 28;
      std::string start = fmt::format("2023-{:02d}-{:02d}T{:02d}:00:00", month, day, 8 + i % 10);
      switch (i % 4) {
        case 0: v.push_back({start, "FREQ=DAILY", R"({"frequency":"daily"})"}); break;
        case 1:
          v.push_back({start, "FREQ=WEEKLY;BYDAY=MO,WE,FR",
                       R"({"frequency":"weekly","byDay":[{"day":"mo"},{"day":"we"},{"day":"fr"}]})"});
          break;
        case 2:
          // Position -1 of the weekdays is the last working day of the month, which in March 2024
          // is Friday the 29th.
          v.push_back(
              {start, "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
               R"({"frequency":"monthly","bySetPosition":[-1],"byDay":[{"day":"mo"},{"day":"tu"},{"day":"we"},{"day":"th"},{"day":"fr"}]})"});
          break;
        // Here i % 4 is 3, so the month is April, August or December: yearly events cost expansion
        // time but have no occurrence in the March window.
        default: v.push_back({start, "FREQ=YEARLY", R"({"frequency":"yearly"})"});
      }
    }
    return v;
  }();
  return events;
}

void BM_ExpandMonth_Corvane(benchmark::State& state) {
  std::vector<pim::Event> events;
  for (const auto& r : recurring_events()) {
    pim::Event e;
    e.id = "e";
    e.start = r.start;
    e.time_zone = "Europe/Berlin";
    e.duration = "PT1H";
    // Decoded before the loop, so only the expansion is timed.
    e.recurrence_rules.push_back(json::decode<pim::RecurrenceRule>(r.rule_json));
    events.push_back(std::move(e));
  }
  // The window is in UTC, while the libical run uses local midnights. The counts still compare, as
  // each event lies between 08:00 and 18:00 Berlin time, far from either edge.
  Instant from = *Instant::parse_rfc3339("2024-03-01T00:00:00Z");
  Instant to = *Instant::parse_rfc3339("2024-04-01T00:00:00Z");
  pim::Zone display = date::locate_zone("Europe/Berlin");
  size_t total = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports the occurrences of one pass, not of all
    // iterations.
    total = 0;
    for (const auto& e : events) total += pim::expand_event(e, from, to, display).size();
    benchmark::DoNotOptimize(total);
  }
  state.counters["occurrences"] = static_cast<double>(total);
}
BENCHMARK(BM_ExpandMonth_Corvane)->Unit(benchmark::kMillisecond);

void BM_ExpandMonth_Libical(benchmark::State& state) {
  std::vector<std::pair<icalrecurrencetype, icaltimetype>> rules;
  for (const auto& r : recurring_events()) {
    std::string basic = r.start;
    // Turns 2023-07-03T08:00:00 into 20230703T080000, the basic form libical parses. With no zone
    // given the time is floating, so this side does no zone conversion.
    std::erase(basic, '-');
    std::erase(basic, ':');
    rules.emplace_back(icalrecurrencetype_from_string(r.rrule.c_str()), icaltime_from_string(basic.c_str()));
  }
  icaltimetype from = icaltime_from_string("20240301T000000");
  icaltimetype to = icaltime_from_string("20240401T000000");
  size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (const auto& [rule, start] : rules) {
      icalrecur_iterator* it = icalrecur_iterator_new(rule, start);
      // Skips ahead to March 2024; otherwise the loop below would also count the occurrences since
      // the start in 2023.
      icalrecur_iterator_set_start(it, from);
      // The rules have neither COUNT nor UNTIL, so it is the comparison with the exclusive end
      // that stops the loop.
      for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t) && icaltime_compare(t, to) < 0;
           t = icalrecur_iterator_next(it)) {
        ++total;
      }
      icalrecur_iterator_free(it);
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["occurrences"] = static_cast<double>(total);
}
BENCHMARK(BM_ExpandMonth_Libical)->Unit(benchmark::kMillisecond);

// The same 10,000 cards as bench/vcard_vobject.py writes.
const std::string& many_cards() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) {
      s += fmt::format(
          "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe{0};Jane;;Dr.;\r\nFN:Dr. Jane Doe{0}\r\n"
          "EMAIL;TYPE=INTERNET,WORK;TYPE=pref:jane{0}@example.org\r\nTEL;TYPE=CELL:+49 170 {0}\r\n"
          "ADR;TYPE=HOME:;;Main St {0};Berlin;;10115;Germany\r\nORG:Example Corp;Research\r\n"
          "TITLE:Engineer\r\nBDAY:1980-04-05\r\nCATEGORIES:friends,work\r\nUID:card-{0}\r\nEND:VCARD\r\n",
          i);
    }
    return s;
  }();
  return text;
}

void BM_CardsToMaps_Corvane(benchmark::State& state) {
  const std::string& text = many_cards();
  for (auto _ : state) {
    auto cards = ical::parse(text);
    size_t n = 0;
    // The summed sizes make use of every converted card, so the conversion cannot be optimized
    // away.
    for (const auto& c : cards) n += ical::card_to_js(c).size();
    benchmark::DoNotOptimize(n);
  }
  // Has to match the loop count in many_cards(), as it is not derived from the parse.
  state.counters["cards"] = 10000;
}
BENCHMARK(BM_CardsToMaps_Corvane)->Unit(benchmark::kMillisecond);

}  // namespace

// Stands outside the unnamed namespace because it defines the program's main.
BENCHMARK_MAIN();
