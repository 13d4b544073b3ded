// Opening and saving one event against a scripted server: the zones it
// never names cost nothing, a save the program would not read back writes
// nothing, and what a query shows can be opened.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <date/tz.h>

#include "backends/dav/calendars.h"
#include "backends/dav/ids.h"
#include "base/json.h"
#include "netutil/tls_options.h"
#include "support/dav_hostile.h"
#include "support/hostile_calendar_objects.h"
#include "support/instant_at.h"

namespace corvane::dav {
namespace {

using ::corvane::testing::at;
using ::corvane::testing::calendar_of;
using namespace std::chrono_literals;
using testing::HostileDav;
using testing::Mode;

CalendarService calendar_store(const HostileDav& s) {
  // A sanitizer build on a loaded machine reads megabytes slowly.
  return CalendarService(webdav::Endpoint{webdav::Client(netutil::TLSOptions{}.http_client(300s), s.url() + "/dav/",
                                                         {"alice", "secret", ""}),
                                          "/dav/principal/",
                                          "/dav/cal/",
                                          {},
                                          ""},
                         default_logger());
}

std::string event_id(std::size_t i) { return encode_id("/dav/cal/c0/e" + std::to_string(i) + ".ics"); }

// An event of exactly `bytes` bytes as stored (CRLF line ends), its bulk in
// lines as long as a line may be, as a save writes them.
std::string event_of_size(const std::string& uid, std::size_t bytes) {
  const std::string head = calendar_of(uid, "DTSTART:20250303T100000Z\r\n");
  std::string filler;
  while (head.size() + filler.size() + 85 < bytes) filler += "X-FILL:" + std::string(66, 'x') + "\r\n";
  filler += "X-FILL:" + std::string(bytes - head.size() - filler.size() - 9, 'x') + "\r\n";
  std::string out = calendar_of(uid, "DTSTART:20250303T100000Z\r\n" + filler);
  EXPECT_EQ(out.size(), bytes);
  return out;
}

// An object may define zones it never names, each costly to work out: its
// open and its save work out only the one it uses.
TEST(DavOneObject, OpeningOrSavingWorksOutOnlyTheZonesTheEventUses) {
  HostileDav server;
  server.mode = Mode::own_objects;
  server.events = {::corvane::testing::unused_zones_event("unused-zones", 1000)};
  CalendarService cal = calendar_store(server);
  const Context ctx;
  const Json opened = cal.event(ctx, event_id(0));
  EXPECT_EQ(opened["title"], "unused-zones");
  EXPECT_EQ(opened["timeZone"], "/Plain");
  cal.save_event(ctx, event_id(0), Json{{"title", "renamed"}}, false);
  EXPECT_EQ(server.puts.load(), 1);
}

// A save whose object would be larger than the program reads is refused in
// plain words before anything is written: the stored event stays as it was.
TEST(DavOneObject, ASaveTheProgramWouldNotReadBackWritesNothing) {
  HostileDav server;
  server.mode = Mode::own_objects;
  server.events = {event_of_size("near-bound", kMaxObject - 1000)};
  CalendarService cal = calendar_store(server);
  const Context ctx;
  const std::string long_title(2000, 't');
  const struct {
    const char* name;
    std::string event_id;
    Json patch;
  } cases[] = {
      {"a change", event_id(0), Json{{"title", long_title}}},
      {"a new event", "",
       Json{{"calendarIds", Json{{encode_id("/dav/cal/c0/"), true}}},
            {"title", "big"},
            {"start", "2025-03-03T10:00:00"},
            {"duration", "PT1H"},
            {"description", std::string(kMaxObject, 'd')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      cal.save_event(ctx, c.event_id, c.patch, false);
      ADD_FAILURE() << "saved";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::too_large);
      EXPECT_EQ(e.text(), "the event would be larger than the 8 MB this program reads, so it was not saved");
    }
    EXPECT_EQ(server.puts.load(), 0);
  }
  // A smaller change of the same event is written.
  cal.save_event(ctx, event_id(0), Json{{"title", "short"}}, false);
  EXPECT_EQ(server.puts.load(), 1);
  EXPECT_LE(server.put_bytes.load(), kMaxObject);
}

// A query reads objects with their line ends turned into LFs, a GET as
// stored: one measure for both, so that an event the calendar shows opens
// and one too large to open is not shown.
TEST(DavOneObject, WhatTheCalendarShowsOpens) {
  HostileDav server;
  server.mode = Mode::own_objects;
  server.events = {event_of_size("at-bound", kMaxObject), event_of_size("over-bound", kMaxObject + 1)};
  CalendarService cal = calendar_store(server);
  const Context ctx;
  const auto occ =
      cal.occurrences(ctx, {}, at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"), date::locate_zone("UTC"));
  ASSERT_EQ(occ.size(), 1u);
  EXPECT_EQ(occ.front().title, "at-bound");
  EXPECT_EQ(cal.event(ctx, occ.front().event_id)["title"], "at-bound");
  EXPECT_THROW(cal.event(ctx, event_id(1)), Error);
}

}  // namespace
}  // namespace corvane::dav
