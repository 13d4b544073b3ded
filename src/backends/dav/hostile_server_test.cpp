// A hostile CalDAV/CardDAV/WebDAV server: each mode ends the call with an
// error that names the bound it hit, after few requests, and the same
// stores answer normally once the server does.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <date/tz.h>

#include "backends/dav/calendars.h"
#include "backends/dav/contacts.h"
#include "backends/dav/files.h"
#include "base/json.h"
#include "ical/card_convert.h"
#include "ical/content_line.h"
#include "pim/card_reading.h"
#include "pim/expansion_bounds.h"
#include "netutil/tls_options.h"
#include "support/dav_hostile.h"
#include "support/hostile_calendar_objects.h"
#include "support/instant_at.h"

namespace corvane::dav {
namespace {

using ::corvane::testing::at;

using namespace std::chrono_literals;
using testing::HostileDav;
using testing::Mode;

netutil::HttpClient http_with_timeout(std::chrono::milliseconds timeout) {
  return netutil::TLSOptions{}.http_client(timeout);
}

struct Stores {
  explicit Stores(const HostileDav& s)
      : cal(webdav::Endpoint{webdav::Client(http_with_timeout(kGenerous), s.url() + "/dav/", {"alice", "secret", ""}),
                             "/dav/principal/",
                             "/dav/cal/",
                             {},
                             ""},
            default_logger()),
        cards(webdav::Client(http_with_timeout(kGenerous), s.url() + "/dav/", {"alice", "secret", ""}), "/dav/card/",
              default_logger()),
        files(http_with_timeout(kGenerous), s.url() + "/dav/files/", {"alice", "secret", ""}),
        impatient_files(http_with_timeout(3s), s.url() + "/dav/files/", {"alice", "secret", ""}) {}
  // A sanitizer build on a loaded machine may take long to read what a
  // bound cuts off; only the trickling server is meant to run out of time.
  static constexpr std::chrono::milliseconds kGenerous = 300s;
  CalendarService cal;
  ContactService cards;
  FileService files;
  FileService impatient_files;
};

TEST(DavHostileServer, EveryModeEndsWithTheBoundItHitAndTheStoresAnswerAfterwards) {
  HostileDav server;
  Stores st(server);
  Context ctx;
  const pim::Zone utc = date::locate_zone("UTC");
  auto occurrences = [&] {
    return st.cal.occurrences(ctx, {}, at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"), utc).size();
  };
  auto cards = [&] { return st.cards.contacts(ctx, {}).size(); };
  auto cards_text = [&] { return json::parse(st.cards.contacts_text(ctx, {})).size(); };
  auto files = [&] { return st.files.list(ctx, "/").size(); };
  auto impatient_files = [&] { return st.impatient_files.list(ctx, "/").size(); };
  const std::string bytes = "webdav: answer too large: more than 67108864 bytes for one request";
  struct Case {
    const char* name;
    Mode mode;
    std::function<std::size_t()> call;
    std::string error;   // the start of the error's text
    int max_requests;    // what the hostile call may cost
    std::size_t normal;  // what the same call gives afterwards
  };
  const Case cases[] = {
      {"a home set of 2,001 calendars", Mode::many_calendars, [&] { return st.cal.calendars(ctx).size(); },
       "webdav: answer too large: more than 2000 resources in one answer", 1, 2},
      {"the change check over the same home set", Mode::many_calendars, [&] { return st.cal.fingerprint(ctx).size(); },
       "webdav: answer too large: more than 2000 resources in one answer", 1, 0},
      {"calendars whose events are 2 MB each", Mode::large_events, occurrences, bytes, 40, 2},
      {"an address book of cards with 200 KB notes", Mode::large_cards, cards, bytes, 4, 2},
      {"a long address book listed as text after one huge card", Mode::long_book, cards_text, bytes, 7, 2},
      {"a folder of 100,001 entries", Mode::many_files, files,
       "webdav: answer too large: more than 100000 resources in one answer", 1, 1},
      {"an answer of 2,000,001 tiny elements", Mode::small_elements, files,
       "webdav: answer too large: more than 2000000 XML elements in one answer", 1, 1},
      {"an answer trickling in", Mode::trickle, impatient_files, "webdav: PROPFIND ", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.mode = c.mode;
    server.requests = 0;
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_TRUE(e.text().starts_with(c.error)) << e.text();
      if (c.mode == Mode::trickle) {
        EXPECT_TRUE(is(e, ErrServerTimeout)) << e.text();
        EXPECT_NE(e.text().find("the server did not answer in time"), std::string::npos) << e.text();
        EXPECT_EQ(e.code(), ErrorCode::deadline_exceeded);
      } else {
        EXPECT_TRUE(is(e, webdav::ErrAnswerTooLarge)) << e.text();
      }
    }
    // Nothing goes on after the call: the requests made are all there are.
    EXPECT_LE(server.requests.load(), c.max_requests);
    server.mode = Mode::normal;
    if (c.normal > 0) {
      EXPECT_EQ(c.call(), c.normal);
    }
  }
}

// Objects whose expansion has no end without bounds: the calendar shows its
// other events, the series cut short says so, the zone that no real place has
// is left out, and a cancelled call stops.
TEST(DavHostileServer, HostileEventsCostTheirBoundAndTheRestOfTheCalendarShows) {
  HostileDav server;
  server.mode = Mode::own_objects;
  server.events = {::corvane::testing::zone_storm_event(), ::corvane::testing::rule_storm_event(),
                   ::corvane::testing::calendar_of("plain",
                                                   "DTSTART:20250303T100000Z\r\nDURATION:PT1H\r\n"
                                                   "RRULE:FREQ=WEEKLY\r\n")};
  Stores st(server);
  const pim::Zone utc = date::locate_zone("UTC");
  auto occ = st.cal.occurrences(Context(), {}, at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"), utc);
  std::map<std::string, std::size_t> per_title;
  for (const auto& o : occ) {
    ++per_title[o.title];
    EXPECT_EQ(o.series_cut, o.title == "rule-storm") << o.title;
  }
  EXPECT_EQ(per_title.size(), 2u);
  EXPECT_EQ(per_title["plain"], 5u);
  // The bound's 5000 starts, from the first second of the range on.
  EXPECT_GT(per_title["rule-storm"], 4900u);
  EXPECT_LE(per_title["rule-storm"], 5000u);
  EXPECT_EQ(occ.front().start, at("2025-03-01T00:00:00Z"));

  Context cancelled;
  cancelled.cancel();
  try {
    st.cal.occurrences(cancelled, {}, at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"), utc);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrCancelled)) << e.text();
  }
}

// One line of a calendar with a value out of its range (which crashed the
// program), beside costly shapes that sum bounded pieces: each costs its
// event alone, logged with its id, and the rest of the calendar shows.
TEST(DavHostileServer, RulesOutOfRangeAndShapesThatSumBoundedPiecesCostTheirEventOnly) {
  using ::corvane::testing::calendar_of;
  const std::string every_second = "FREQ=DAILY;BYHOUR=" + ::corvane::testing::numbers_list(0, 23) +
                                   ";BYMINUTE=" + ::corvane::testing::numbers_list(0, 59) +
                                   ";BYSECOND=" + ::corvane::testing::numbers_list(0, 59);
  HostileDav server;
  server.mode = Mode::own_objects;
  server.events = {
      calendar_of("nth-of-period", "DTSTART:20250303T100000Z\r\nRRULE:FREQ=MONTHLY;BYDAY=-2147483648MO\r\n"),
      calendar_of("year-day", "DTSTART:20250303T100000Z\r\nRRULE:FREQ=YEARLY;BYYEARDAY=-2147483648\r\n"),
      calendar_of("week-no", "DTSTART:20250303T100000Z\r\nRRULE:FREQ=YEARLY;BYWEEKNO=-2147483648\r\n"),
      ::corvane::testing::many_rules_event("many-rules", "20200101T000000Z", every_second, 300),
      ::corvane::testing::counted_zone_event("daily-zone", 100, "DAILY"),
      ::corvane::testing::counted_zone_event("yearly-zone", 8, "YEARLY"),
      calendar_of("plain", "DTSTART:20250303T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY\r\n"),
  };
  Stores st(server);
  const pim::Zone utc = date::locate_zone("UTC");
  auto occ = st.cal.occurrences(Context(), {}, at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"), utc);
  std::map<std::string, std::size_t> per_title;
  std::map<std::string, bool> cut;
  for (const auto& o : occ) {
    ++per_title[o.title];
    cut[o.title] = o.series_cut;
    EXPECT_FALSE(o.answer_cut);
  }
  EXPECT_EQ(per_title, (std::map<std::string, std::size_t>{{"many-rules", 5000}, {"plain", 5}, {"yearly-zone", 5}}));
  EXPECT_TRUE(cut["many-rules"]);
  EXPECT_FALSE(cut["plain"]);
  EXPECT_FALSE(cut["yearly-zone"]);
}

// An event of more dates than its budget reads: the dates read are placed,
// the series says it was cut, and the rest of the calendar shows whole.
TEST(DavHostileServer, AnEventOfMoreDatesThanItsBudgetReadsShowsWhatItReadAsCut) {
  HostileDav server;
  server.mode = Mode::own_objects;
  // A day of dates, one a minute, more than its reading may take.
  const std::size_t dates = pim::kMaxObjectSteps / pim::kReadingShareOfSteps / pim::kStepsPerReadValue + 24 * 60;
  server.events = {::corvane::testing::many_dates_event("EXDATE", dates, 1000),
                   ::corvane::testing::calendar_of("plain", "DTSTART:20250303T100000Z\r\nRRULE:FREQ=WEEKLY\r\n")};
  Stores st(server);
  auto occ = st.cal.occurrences(Context(), {}, at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"),
                                date::locate_zone("UTC"));
  std::map<std::string, std::size_t> per_title;
  for (const auto& o : occ) {
    ++per_title[o.title];
    EXPECT_EQ(o.series_cut, o.title != "plain") << o.title;
    EXPECT_FALSE(o.answer_cut);
  }
  EXPECT_EQ(per_title["plain"], 5u);
  EXPECT_GT(per_title["many-EXDATE"], 0u);
}

// An object larger than one may be to open is left out unread; the answer
// says something is missing, and the rest shows.
TEST(DavHostileServer, AnObjectLargerThanOneMayBeIsLeftOutAndTheAnswerSaysSo) {
  std::string filler;
  const std::string line = "X-FILL:" + std::string(1000, 'x') + "\r\n";
  // Line ends may come back as one byte each: well over, either way.
  while (filler.size() <= kMaxObject + kMaxObject / 16) filler += line;
  HostileDav server;
  server.mode = Mode::own_objects;
  server.events = {::corvane::testing::calendar_of("fat", "DTSTART:20250303T100000Z\r\n" + filler),
                   ::corvane::testing::calendar_of("plain", "DTSTART:20250303T100000Z\r\nRRULE:FREQ=WEEKLY\r\n")};
  Stores st(server);
  auto occ = st.cal.occurrences(Context(), {}, at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"),
                                date::locate_zone("UTC"));
  ASSERT_EQ(occ.size(), 5u);
  for (const auto& o : occ) {
    EXPECT_EQ(o.title, "plain");
    EXPECT_TRUE(o.answer_cut);
  }
}

// One bound on the occurrences of an answer over all its events: the
// earliest are kept, and every occurrence says the answer was cut.
TEST(DavHostileServer, AnAnswerOfManyEventsKeepsItsEarliestOccurrencesAndSaysItWasCut) {
  HostileDav server;
  server.mode = Mode::own_objects;
  for (int i = 0; i < 12; ++i) {
    server.events.push_back(::corvane::testing::hourly_rules_event("hourly-" + std::to_string(i), 6));
  }
  server.events.push_back(::corvane::testing::calendar_of("late", "DTSTART:20250331T100000Z\r\nDURATION:PT1H\r\n"));
  Stores st(server);
  auto occ = st.cal.occurrences(Context(), {}, at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"),
                                date::locate_zone("UTC"));
  ASSERT_EQ(occ.size(), pim::kMaxAnswerOccurrences);
  EXPECT_TRUE(std::is_sorted(occ.begin(), occ.end(),
                             [](const pim::Occurrence& a, const pim::Occurrence& b) { return a.start < b.start; }));
  EXPECT_EQ(occ.front().start, at("2025-03-01T00:00:00Z"));
  // 12 events of 144 starts a day: the answer holds 28 whole days and part of the 29th.
  EXPECT_LT(occ.back().start, at("2025-03-30T00:00:00Z"));
  for (const auto& o : occ) {
    EXPECT_NE(o.title, "late");
    ASSERT_TRUE(o.answer_cut);
  }
  EXPECT_TRUE(occ.back().series_cut);
}

// Costly series beside ordinary events, whichever comes first: every
// ordinary event of the month shows, and the answer says it was cut.
TEST(DavHostileServer, CostlySeriesNeverHideOrdinaryEvents) {
  struct Case {
    const char* name;
    std::size_t calendars, costly, first_costly;
  } cases[] = {
      {"21 calendars of 20 costly series and one weekly event each", 21, 20, 20},
      {"500 costly series in the first of 21 calendars", 21, 0, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileDav server;
    server.mode = Mode::own_objects;
    server.calendar_events = ::corvane::testing::costly_calendars(c.calendars, c.costly, c.first_costly);
    Stores st(server);
    const pim::OccurrenceAnswer answer = st.cal.occurrence_answer(
        Context(), {}, at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"), date::locate_zone("UTC"), nullptr);
    std::map<std::string, std::size_t> plain;
    for (const auto& o : answer.occurrences) {
      if (o.title.starts_with("plain-")) ++plain[o.title];
    }
    EXPECT_EQ(plain.size(), c.calendars);
    for (const auto& [title, n] : plain) EXPECT_EQ(n, 5u) << title;
    EXPECT_TRUE(answer.cut);
    EXPECT_TRUE(answer.cut_anywhere());
  }
}

// The ordinary occurrences of an answer (those not of a costly series), by
// title and start.
std::vector<std::pair<std::string, std::int64_t>> ordinary_of(const pim::OccurrenceAnswer& answer) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& o : answer.occurrences) {
    if (!o.title.starts_with("costly-")) out.emplace_back(o.title, o.start.unix_seconds());
  }
  return out;
}

// The same calendars with and without costly series, wherever these stand,
// however many ordinary events stand beside them and whether or not their
// walks say what they cost before they begin: every real series and every
// ordinary event shows as it does without them, and only the answer with
// them says it was cut.
TEST(DavHostileServer, CostlySeriesLeaveTheOrdinaryOccurrencesAsTheyWere) {
  using ::corvane::testing::real_series;
  using ::corvane::testing::single_events;
  auto costly_of = [](std::size_t calendar, std::size_t n, std::string (*make)(const std::string&)) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(make(fmt::format("costly-{}-{}", calendar, i)));
    return out;
  };
  auto costly = [&](std::size_t calendar, std::size_t n) {
    return costly_of(calendar, n, ::corvane::testing::near_bound_event);
  };
  // Series whose walks do not say what they cost before they begin.
  auto walked = [&](std::size_t calendar, std::size_t n) {
    return costly_of(calendar, n, ::corvane::testing::fruitless_walk_event);
  };
  auto joined = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> calendars;
  } cases[] = {
      {"500 costly series in one calendar beside one of nine real series", {costly(0, 500), real_series("c1")}},
      {"5 costly series beside three calendars of 100 past events and nine real series",
       {costly(0, 5), joined({single_events("c1", 2024, 100), real_series("c1")}),
        joined({single_events("c2", 2024, 100), real_series("c2")}),
        joined({single_events("c3", 2024, 100), real_series("c3")})}},
      {"8 costly series among 5,000 single events and nine real series",
       {joined({costly(0, 4), single_events("c0", 2025, 2'500), costly(1, 4), single_events("c0b", 2025, 2'500),
                real_series("c0")})}},
      {"30 series costly only by walking before three calendars of 100 past events and nine real series",
       {walked(0, 30), joined({single_events("c1", 2024, 100), real_series("c1")}),
        joined({single_events("c2", 2024, 100), real_series("c2")}),
        joined({single_events("c3", 2024, 100), real_series("c3")})}},
      {"100 series costly only by walking after 100 single events and nine real series",
       {joined({single_events("c0", 2025, 100), real_series("c0"), walked(0, 100)})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pim::OccurrenceAnswer answers[2];
    for (bool with_costly : {true, false}) {
      HostileDav server;
      server.mode = Mode::own_objects;
      server.calendar_events = c.calendars;
      if (!with_costly) {
        for (auto& events : server.calendar_events) {
          std::erase_if(events, [](const std::string& e) { return e.find("UID:costly-") != std::string::npos; });
        }
      }
      Stores st(server);
      answers[with_costly ? 0 : 1] = st.cal.occurrence_answer(
          Context(), {}, at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"), date::locate_zone("UTC"), nullptr);
    }
    const auto ordinary = ordinary_of(answers[1]);
    EXPECT_EQ(ordinary.size(), answers[1].occurrences.size());
    EXPECT_EQ(ordinary_of(answers[0]), ordinary);
    EXPECT_TRUE(answers[0].cut);
    EXPECT_FALSE(answers[1].cut);
    // Every real series has occurrences in the month.
    std::set<std::string> shown;
    for (const auto& [title, start] : ordinary) {
      if (title.find("-series-") != std::string::npos) shown.insert(title);
    }
    std::size_t series = 0;
    for (const auto& events : c.calendars) {
      series += std::count_if(events.begin(), events.end(),
                              [](const std::string& e) { return e.find("-series-") != std::string::npos; });
    }
    EXPECT_EQ(shown.size(), series);
  }
}

// A series cut before it showed anything leaves an empty answer that still
// says it was cut; alone within its bound the same kind of series shows whole.
TEST(DavHostileServer, AnAnswerCutBeforeItHeldAnythingSaysSo) {
  using ::corvane::testing::calendar_of;
  struct Case {
    const char* name;
    std::string event;
    std::size_t count;
    bool cut;
  } cases[] = {
      {"a daily series counted from year 1",
       calendar_of("from-year-1", "DTSTART:00010101T090000Z\r\nRRULE:FREQ=DAILY;COUNT=900000\r\n"), 0, true},
      {"a daily series counted from year 1400", ::corvane::testing::near_bound_event("near"), 31, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileDav server;
    server.mode = Mode::own_objects;
    server.events = {c.event};
    Stores st(server);
    const pim::OccurrenceAnswer answer = st.cal.occurrence_answer(
        Context(), {}, at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z"), date::locate_zone("UTC"), nullptr);
    EXPECT_EQ(answer.occurrences.size(), c.count);
    EXPECT_EQ(answer.cut, c.cut);
    EXPECT_EQ(answer.cut_anywhere(), c.cut);
  }
}

// A book of cards of 200,000 addresses each beside a real card: each costly
// card shows what its bound read and says it was cut, the real card shows
// whole, and the list stays small. A change of a card too large to read
// whole is refused before anything is written.
TEST(DavHostileServer, CardsOfManyAddressesShowWhatTheirBoundReadAndARealCardShowsWhole) {
  HostileDav server;
  server.mode = Mode::own_objects;
  for (int i = 0; i < 3; ++i) {
    server.cards.push_back(::corvane::testing::many_addresses_card("m" + std::to_string(i), 200'000));
  }
  server.cards.push_back(::corvane::testing::ordinary_card("real"));
  Stores st(server);
  const Context ctx;
  const std::string text = st.cards.contacts_text(ctx, {});
  EXPECT_LT(text.size(), 16u << 20);
  const Json listed = json::parse(text);
  ASSERT_EQ(listed.size(), 4u);
  for (const auto& card : listed) {
    SCOPED_TRACE(card.value("uid", ""));
    EXPECT_FALSE(card.contains("answerCut"));
    if (card["uid"] == "real") {
      EXPECT_FALSE(card.contains(pim::kCardCut));
      Json whole = ical::card_to_js(ical::parse_one(::corvane::testing::ordinary_card("real"), "VCARD"));
      whole["id"] = card["id"];
      whole["addressBookIds"] = card["addressBookIds"];
      EXPECT_EQ(card, whole);
    } else {
      EXPECT_TRUE(card.value(pim::kCardCut, false));
      EXPECT_EQ(card["emails"]["e1"]["address"], "many@example.com");
      EXPECT_GT(card["addresses"].size(), 0u);
      EXPECT_LT(card["addresses"].size(), static_cast<std::size_t>(pim::kMaxCardValues));
    }
  }
  const std::string costly = listed[0]["id"], real = listed[3]["id"];
  // Neither changed nor opened whole for a change.
  for (const auto& call :
       std::vector<std::function<void()>>{[&] {
                                            st.cards.save_contact(ctx, costly, Json{{"name/full", "Changed"}});
                                          },
                                          [&] { st.cards.contact(ctx, costly); }}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, pim::ErrCardTooLarge)) << e.text();
      EXPECT_EQ(e.code(), ErrorCode::too_large);
    }
  }
  EXPECT_EQ(server.card_puts.load(), 0);
  EXPECT_EQ(st.cards.contact(ctx, real)["uid"], "real");
  EXPECT_EQ(st.cards.save_contact(ctx, real, Json{{"name/full", "Changed"}}), real);
  EXPECT_EQ(server.card_puts.load(), 1);
}

// A caller who leaves while the cards of a list are read ends the list: the
// cards still to come are not taken for unreadable ones and left out of an
// answer that looks whole (the offline cache would keep it as the book).
TEST(DavHostileServer, AListLeftByItsCallerNeverAnswersWithoutTheCardsStillToCome) {
  HostileDav server;
  server.mode = Mode::own_objects;
  for (int i = 0; i < 4; ++i) {
    server.cards.push_back(::corvane::testing::many_addresses_card("m" + std::to_string(i), 50'000));
  }
  server.cards.push_back(::corvane::testing::ordinary_card("real"));
  Stores st(server);
  const std::function<Json(const Context&)> lists[] = {
      [&](const Context& ctx) { return json::parse(st.cards.contacts_text(ctx, {})); },
      [&](const Context& ctx) { return Json(st.cards.contacts(ctx, {})); },
  };
  for (const auto& list : lists) {
    const Context ctx = Context().child();
    const int answered = server.card_answers.load();
    std::atomic<bool> over{false};
    // Leaves once the answer is sent and read, while its large cards are
    // converted.
    std::thread leaver([&] {
      while (server.card_answers.load() == answered && !over) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    try {
      const Json listed = list(ctx);
      EXPECT_EQ(listed.size(), server.cards.size());
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrCancelled)) << e.text();
    }
    over = true;
    leaver.join();
  }
}

}  // namespace
}  // namespace corvane::dav
