#pragma once
// Shared set-up of the DAV store tests: the HTTP client, discovery against
// the test Radicale, and the series-move check that runs against each real
// CalDAV server.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backends/dav/calendars.h"
#include "backends/dav/ids.h"
#include "base/json.h"

#include "netutil/tls_options.h"
#include "webdav/discover.h"
#include "support/dav_servers.h"

namespace corvane::dav::testing {

inline netutil::HttpClient http() {
  static netutil::HttpClient c = netutil::TLSOptions{}.http_client(std::chrono::seconds(90));
  return c;
}

inline webdav::Endpoint radicale_endpoint(const std::string& service, const std::string& user = "alice") {
  return webdav::discover(Context(), http(), webdav::testing::radicale().url("/"), service, nullptr,
                          {user, "secret", ""});
}

// A client on the test Radicale for set-up steps the stores do not offer.
inline webdav::Client radicale_client(const std::string& user = "alice") {
  return webdav::Client(http(), webdav::testing::radicale().url("/"), {user, "secret", ""});
}

inline bool throws_is(const std::function<void()>& fn, const Error& known) {
  try {
    fn();
  } catch (const Error& e) {
    return is(e, known);
  }
  return false;
}

// The series as another client writes it: an excluded instance, a re-titled
// one and one moved to the afternoon.
inline constexpr const char* kSeriesWithExceptions =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//other//EN\r\n"
    "BEGIN:VEVENT\r\nUID:moving-series\r\nDTSTAMP:20260101T000000Z\r\n"
    "DTSTART;TZID=Europe/Berlin:20260302T100000\r\nDTEND;TZID=Europe/Berlin:20260302T110000\r\n"
    "RRULE:FREQ=DAILY;COUNT=10\r\nEXDATE;TZID=Europe/Berlin:20260303T100000\r\nSUMMARY:Standup\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:moving-series\r\nDTSTAMP:20260101T000000Z\r\n"
    "RECURRENCE-ID;TZID=Europe/Berlin:20260304T100000\r\n"
    "DTSTART;TZID=Europe/Berlin:20260304T100000\r\nDTEND;TZID=Europe/Berlin:20260304T110000\r\n"
    "SUMMARY:Standup with guests\r\nX-OTHER-CLIENT:kept\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:moving-series\r\nDTSTAMP:20260101T000000Z\r\n"
    "RECURRENCE-ID;TZID=Europe/Berlin:20260305T100000\r\n"
    "DTSTART;TZID=Europe/Berlin:20260305T150000\r\nDTEND;TZID=Europe/Berlin:20260305T160000\r\n"
    "SUMMARY:Standup\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// Writes a series with an excluded, a re-titled and a moved instance as
// another client would into the calendar, moves the series' start from 10:00
// to 11:00 as the event editor does, and checks the server's data and the
// occurrences.
inline void expect_series_move_keeps_exceptions(CalendarService& s, const webdav::Client& raw, const std::string& cal) {
  Context ctx;
  const std::string href = decode_id(cal, s.home(), IdKind::collection) + "moving-series.ics";
  raw.put(ctx, href, "text/calendar", kSeriesWithExceptions, "", true);
  const std::string id = encode_id(href);

  ASSERT_EQ(s.save_event(ctx, id, Json{{"start", "2026-03-02T11:00:00"}}, false), id);

  const std::string stored = raw.get(ctx, href, kMaxObject).data;
  EXPECT_NE(stored.find("EXDATE;TZID=Europe/Berlin:20260303T110000"), std::string::npos) << stored;
  EXPECT_NE(stored.find("RECURRENCE-ID;TZID=Europe/Berlin:20260304T110000"), std::string::npos) << stored;
  EXPECT_NE(stored.find("RECURRENCE-ID;TZID=Europe/Berlin:20260305T110000"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("T100000"), std::string::npos) << stored;
  EXPECT_NE(stored.find("X-OTHER-CLIENT:kept"), std::string::npos) << stored;

  struct Want {
    const char* start;
    const char* title;
  };
  const Want want[] = {
      {"2026-03-02T10:00:00Z", "Standup"},
      // 03-03 stays deleted
      {"2026-03-04T10:00:00Z", "Standup with guests"},  // re-titled, moved along
      {"2026-03-05T14:00:00Z", "Standup"},              // moved by hand: stays, once
      {"2026-03-06T10:00:00Z", "Standup"},
  };
  auto at = [](const char* t) { return *Instant::parse_rfc3339(t); };
  auto occ = s.occurrences(ctx, {cal}, at("2026-03-02T00:00:00Z"), at("2026-03-06T23:00:00Z"), nullptr);
  ASSERT_EQ(occ.size(), std::size(want));
  for (std::size_t i = 0; i < occ.size(); ++i) {
    EXPECT_EQ(occ[i].start, at(want[i].start)) << i;
    EXPECT_EQ(occ[i].title, want[i].title) << i;
  }
}

// A weekly series with a moved and a deleted instance, written by another
// client in Berlin, moved to New York at the same instant while the two zones
// are an hour closer than at its start: both exceptions hold.
inline void expect_zone_change_keeps_exceptions(CalendarService& s, const webdav::Client& raw, const std::string& cal) {
  Context ctx;
  const std::string href = decode_id(cal, s.home(), IdKind::collection) + "zone-series.ics";
  raw.put(ctx, href, "text/calendar",
          "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\n"
          "BEGIN:VEVENT\r\nUID:zone-series\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Sync\r\n"
          "DTSTART;TZID=Europe/Berlin:20260304T100000\r\nDTEND;TZID=Europe/Berlin:20260304T110000\r\n"
          "RRULE:FREQ=WEEKLY;BYDAY=WE,FR\r\nEXDATE;TZID=Europe/Berlin:20260320T100000\r\nEND:VEVENT\r\n"
          "BEGIN:VEVENT\r\nUID:zone-series\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Sync moved\r\n"
          "RECURRENCE-ID;TZID=Europe/Berlin:20260318T100000\r\n"
          "DTSTART;TZID=Europe/Berlin:20260319T150000\r\nDTEND;TZID=Europe/Berlin:20260319T160000\r\n"
          "END:VEVENT\r\nEND:VCALENDAR\r\n",
          "", true);
  const std::string id = encode_id(href);
  ASSERT_EQ(s.save_event(ctx, id, Json{{"timeZone", "America/New_York"}, {"start", "2026-03-04T04:00:00"}}, false), id);

  auto at = [](const char* t) { return *Instant::parse_rfc3339(t); };
  std::vector<std::string> got;
  for (const auto& o : s.occurrences(ctx, {cal}, at("2026-03-16T00:00:00Z"), at("2026-03-21T00:00:00Z"), nullptr)) {
    got.push_back(o.start.in_utc().rfc3339() + " " + o.title);
  }
  // 03-18 moved to the 19th at 15:00 Berlin; 03-20 stays deleted.
  EXPECT_EQ(got, (std::vector<std::string>{"2026-03-19T14:00:00Z Sync moved"}));
}

// A weekly series of six Thursdays from 2026-03-05, written by another
// client with its end as a moment (UTC) or as a date, is moved later in the
// day, into a zone further west or to the next day: the server's copy still
// gives six instances, the last one moved as the start was.
inline void expect_series_moves_keep_their_last_instance(CalendarService& s, const webdav::Client& raw,
                                                         const std::string& cal) {
  struct Case {
    const char* name;
    const char* dtstart;
    const char* until;
    const char* change;
    const char* last;  // the last instance's start, UTC
  } cases[] = {
      {"an hour later, until a moment", "DTSTART;TZID=Europe/Berlin:20260305T090000", "20260409T070000Z",
       R"({"start": "2026-03-05T10:00:00"})", "2026-04-09T08:00:00Z"},
      {"an hour later, until a date", "DTSTART;TZID=Europe/Berlin:20260305T090000", "20260409",
       R"({"start": "2026-03-05T10:00:00"})", "2026-04-09T08:00:00Z"},
      {"Berlin to New York, until a moment", "DTSTART;TZID=Europe/Berlin:20260305T090000", "20260409T070000Z",
       R"({"timeZone": "America/New_York"})", "2026-04-09T13:00:00Z"},
      {"Berlin to New York, until a date", "DTSTART;TZID=Europe/Berlin:20260305T090000", "20260409",
       R"({"timeZone": "America/New_York"})", "2026-04-09T13:00:00Z"},
      {"Sydney to Santiago, until a moment", "DTSTART;TZID=Australia/Sydney:20260305T090000", "20260408T230000Z",
       R"({"timeZone": "America/Santiago"})", "2026-04-09T13:00:00Z"},
      {"Sydney to Santiago, until a date", "DTSTART;TZID=Australia/Sydney:20260305T090000", "20260409",
       R"({"timeZone": "America/Santiago"})", "2026-04-09T13:00:00Z"},
      {"a day later, until a date", "DTSTART;TZID=Europe/Berlin:20260305T090000", "20260409",
       R"({"start": "2026-03-06T09:00:00"})", "2026-04-10T07:00:00Z"},
      {"all day, a day later", "DTSTART;VALUE=DATE:20260305", "20260409", R"({"start": "2026-03-06T00:00:00"})",
       "2026-04-10T00:00:00Z"},
  };
  Context ctx;
  const std::string folder = decode_id(cal, s.home(), IdKind::collection);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "series-end-" + std::to_string(++n);
    const std::string href = folder + uid + ".ics";
    const bool all_day = std::string_view(c.dtstart).find("DATE:") != std::string_view::npos;
    raw.put(ctx, href, "text/calendar",
            std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:") + uid +
                "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Weekly\r\n" + c.dtstart +
                (all_day ? "\r\nDURATION:P1D" : "\r\nDURATION:PT1H") + "\r\nRRULE:FREQ=WEEKLY;UNTIL=" + c.until +
                "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
            "", true);
    const std::string id = encode_id(href);
    ASSERT_EQ(s.save_event(ctx, id, json::parse(c.change), false), id);

    const std::string stored = raw.get(ctx, href, kMaxObject).data;
    std::vector<std::string> starts;
    for (const auto& o : s.occurrences(ctx, {cal}, *Instant::parse_rfc3339("2026-03-01T00:00:00Z"),
                                       *Instant::parse_rfc3339("2026-05-01T00:00:00Z"), nullptr)) {
      if (o.event_id == id) starts.push_back(o.start.in_utc().rfc3339());
    }
    EXPECT_EQ(starts.size(), 6u) << stored;
    if (!starts.empty()) {
      EXPECT_EQ(starts.back(), c.last) << stored;
    }
  }
}

}  // namespace corvane::dav::testing
