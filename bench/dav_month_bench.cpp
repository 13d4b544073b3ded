// A month view (occurrences) of 5,000 and of 10,000 events, one in ten recurring weekly,
// through the CalDAV calendar store on a private Radicale
// (tests/servers/radicale.sh), against the raw calendar-query REPORT for the
// same window fetched by curl in the same run.
//
//   build/bench/bench/dav_month_bench
// CORVANE_SOURCE_DIR names the checkout (default: the current folder).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "backends/dav/calendars.h"
#include "backends/dav/ids.h"
#include "ical/basic_time.h"
#include "netutil/tls_options.h"
#include "support/process.h"
#include "webdav/discover.h"
#include "support/dav_servers.h"

namespace {

using corvane::Instant;
using corvane::webdav::testing::radicale;

const Instant kFrom = Instant::from_unix(1772323200);  // 2026-03-01T00:00:00Z
const Instant kTo = Instant::from_unix(1775001600);    // 2026-04-01T00:00:00Z

// The events are written straight into Radicale's storage: loading them
// through thousands of PUTs would take longer than the measurement. One
// calendar per count of events.
std::string calendar_path(int events) { return "/alice/month" + std::to_string(events) + "/"; }

void fill_calendar(int events) {
  static std::set<int> done;
  if (done.count(events) > 0) return;
  auto dir = radicale().dir() / "collections" / "collection-root" / "alice" / ("month" + std::to_string(events));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / ".Radicale.props") << R"({"tag": "VCALENDAR", "D:displayname": "Month"})";
  for (int i = 0; i < events; ++i) {
    const bool recurring = i % 10 == 0;
    // Single events spread over the month; recurring ones start in its first week.
    const std::int64_t start =
        kFrom.unix_seconds() +
        (recurring ? (i % 7) * 86400 + 3600 * (i % 10) : (static_cast<std::int64_t>(i) * 2671) % (30 * 86400));
    std::ofstream out(dir / ("e" + std::to_string(i) + ".ics"));
    out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//bench//EN\r\nBEGIN:VEVENT\r\nUID:e" << i
        << "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" << corvane::ical::format_basic_date_time(start)
        << "Z\r\nDTEND:" << corvane::ical::format_basic_date_time(start + 3600) << "Z\r\nSUMMARY:Event " << i
        << "\r\nLOCATION:Room " << i % 20 << "\r\n"
        << (recurring ? "RRULE:FREQ=WEEKLY\r\n" : "") << "END:VEVENT\r\nEND:VCALENDAR\r\n";
  }
  done.insert(events);
  // Radicale reads and caches the new items at the first query.
  corvane::testing::run_program({"curl", "-s", "-u", "alice:secret", "-X", "PROPFIND", "-H", "Depth: 1", "-o",
                                 "/dev/null", radicale().url(calendar_path(events))});
  corvane::testing::run_program({"curl", "-s", "-u", "alice:secret", "-X", "REPORT", "-H", "Depth: 1", "--data-binary",
                                 corvane::dav::calendar_query_body(kFrom, kTo), "-o", "/dev/null",
                                 radicale().url(calendar_path(events))});
}

corvane::netutil::HttpClient& http() {
  static auto hc = corvane::netutil::TLSOptions{}.http_client(std::chrono::seconds(300));
  return hc;
}

void BM_MonthViewOccurrences(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  fill_calendar(events);
  auto ep = corvane::webdav::discover(corvane::Context(), http(), radicale().url("/"), "caldav", nullptr,
                                      {"alice", "secret", ""});
  corvane::dav::CalendarService store(std::move(ep), corvane::Logger());
  const std::string id = corvane::dav::encode_id(calendar_path(events));
  std::size_t n = 0;
  for (auto _ : state) {
    auto occ = store.occurrences(corvane::Context(), {id}, kFrom, kTo, nullptr);
    n = occ.size();
    benchmark::DoNotOptimize(occ);
  }
  state.counters["occurrences"] = static_cast<double>(n);
}

void BM_RawReportByCurl(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  fill_calendar(events);
  const std::string body = corvane::dav::calendar_query_body(kFrom, kTo);
  for (auto _ : state) {
    int rc = corvane::testing::run_program({"curl", "-s", "-f", "-u", "alice:secret", "-X", "REPORT", "-H", "Depth: 1",
                                            "-H", "Content-Type: application/xml; charset=utf-8", "--data-binary", body,
                                            "-o", "/dev/null", radicale().url(calendar_path(events))});
    if (rc != 0) state.SkipWithError("curl REPORT failed");
  }
}

// CPU of the whole program: the events are read on several threads.
BENCHMARK(BM_MonthViewOccurrences)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
// Wall time: the work is in curl and the server, not in this process.
BENCHMARK(BM_RawReportByCurl)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
