// The calendar, contact, principal, directory and sieve service against the
// stateful fake server (Cyrus 3.6 offers none of these standard objects).

#include "backends/jmap/pim_service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/manager.h"
#include "backends/jmap/builder.h"
#include "backends/jmap/file_nodes.h"
#include "support/jmap_pim_fake.h"
#include "config/store.h"
#include "keyring/file_store.h"
#include "base/json.h"
#include "base/json_object_builder.h"
#include "pim/card_bounds.h"
#include "pim/card_reading.h"
#include "netutil/tls_options.h"
#include "pim/recurrence.h"
#include "pim/zone.h"
#include "support/temp_dir.h"
#include "support/failure.h"
#include "support/instant_at.h"
#include "backends/jmap/record_rules.h"
#include "config/account_part.h"

namespace corvane::jmapmail {
namespace {

using ::corvane::testing::error_text;

using testing::PimServer;

using ::corvane::testing::at;

// Each test builds its own rig: a fake server, one client on it and one service on that client,
// with everything they log going to a file in a temporary directory. Members are destroyed in
// reverse order, so the service goes before the client and the fake server goes last. An empty
// account string leaves the service on the primary account of each capability.
struct PimServiceRig {
  explicit PimServiceRig(PimServer::Limits l = {}, std::string account = {},
                         std::chrono::seconds timeout = std::chrono::seconds(10))
      : fake(l) {
    // The directory member already exists here, because members without an initializer of their
    // own are constructed before the body runs. The steps below need this order: the path gives
    // the descriptor, the descriptor gives the logger, and both the client and the service take
    // that logger.
    log_path = dir / "log.txt";
    fd = ::open(log_path.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    Logger log(std::make_shared<LogSink>(std::vector<int>{fd}, LogLevel::debug));
    client = jmap::Client::make(netutil::TLSOptions{}.http_client(timeout), fake.session_url(), {"u", "p", ""}, log);
    svc = std::make_shared<PimService>(client, std::move(account), log);
  }
  ~PimServiceRig() {
    // The client is closed while the log descriptor is still open, since it holds a logger that
    // writes there. Closing the descriptor first could lose its last lines or send them to another
    // file that was given the same number.
    client->close();
    ::close(fd);
  }
  std::string log_text() {
    // The file is opened anew on each call and read from its start, so a test sees everything
    // logged so far, including lines of steps it took earlier.
    std::ifstream in(log_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Calls of one method, with their arguments.
  std::vector<Json> calls(const std::string& name) {
    // The arguments are copied in the order the server recorded the calls, so front() is the first
    // call of the method and back() the latest. Both need at least one recorded call, as the
    // vector is empty otherwise.
    std::vector<Json> out;
    for (auto& [n, a] : fake.server().calls()) {
      if (n == name) out.push_back(a);
    }
    return out;
  }

  PimServer fake;
  corvane::testing::TempDir dir;
  std::filesystem::path log_path;
  int fd = -1;
  Context ctx;
  jmap::ClientPtr client;
  std::shared_ptr<PimService> svc;
};

// The start is a local time without an offset and is read in Berlin. In early March 09:00 is
// therefore 08:00 UTC, which matters where a test sets it against a window given in UTC. The event
// lasts one hour and belongs to one calendar.
Json event_at(const std::string& cal, const std::string& start, const std::string& title = "e") {
  return Json{{"@type", "Event"}, {"calendarIds", Json{{cal, true}}}, {"title", title},
              {"start", start},   {"timeZone", "Europe/Berlin"},      {"duration", "PT1H"}};
}

// ---- frame ----------------------------------------------------------------------------

TEST(PimService, CapabilitiesNameEveryFlagAndAccountsAreChecked) {
  PimServiceRig r;
  auto caps = r.svc->capabilities(r.ctx);
  // The size shows that all nine flags are present, so quota is reported as false and not simply
  // left out.
  EXPECT_EQ(caps.size(), 9u);
  EXPECT_TRUE(caps["calendars"]);
  EXPECT_TRUE(caps["vacation"]);
  EXPECT_FALSE(caps["quota"]);

  // This second service shares the client but is bound to another account of the same session. The
  // server does offer calendars, so the refusal has to come from what this one account supports.
  PimService mail_only(r.client, PimServer::kMailOnly);
  EXPECT_EQ(error_text([&] { mail_only.calendars(r.ctx); }), "account does not support urn:ietf:params:jmap:calendars");
  jmap::testing::FakeJmap plain;  // mail and submission only
  auto plain_client = jmap::Client::make(netutil::TLSOptions{}.http_client(std::chrono::seconds(10)),
                                         plain.session_url(), {"u", "p", ""});
  PimService none(plain_client);
  try {
    none.address_books(r.ctx);
    ADD_FAILURE() << "address books of a server without the capability";
  } catch (const Error& e) {
    // A capability the whole server lacks is told apart by the kind of error, and callers may also
    // go by its code. The capabilities call of the same service does not throw but answers with a
    // false flag.
    EXPECT_TRUE(is(e, pim::ErrNotSupported)) << e.text();
    EXPECT_EQ(e.code(), ErrorCode::invalid_argument);
  }
  EXPECT_FALSE(none.capabilities(r.ctx)["calendars"]);
  // The rig closes only its own client, so this extra one is closed by hand.
  plain_client->close();
}

// ---- vacation -------------------------------------------------------------------------

TEST(PimService, VacationRoundTripWithAbsentTextsAsNull) {
  PimServiceRig r;
  // With no vacation object on the server the service answers with a disabled vacation whose
  // optional fields are all unset, and does not fail.
  r.fake.set_vacation(nullptr);
  auto v = r.svc->vacation(r.ctx);
  EXPECT_FALSE(v.is_enabled);
  EXPECT_FALSE(v.subject || v.text_body || v.html_body || v.from_date || v.to_date);

  r.fake.set_vacation(Json{{"id", "singleton"}, {"isEnabled", false}});
  pim::Vacation want;
  want.is_enabled = true;
  want.from_date = "2026-12-20T00:00:00Z";
  want.text_body = "Away until January.";
  want.external_audience = "all";  // no JMAP counterpart
  r.svc->set_vacation(r.ctx, want);
  // The vacation response is a single object with the fixed id "singleton", so saving is always an
  // update of that id and never a create.
  Json sent = r.calls("VacationResponse/set").back()["update"]["singleton"];
  EXPECT_TRUE(sent["subject"].is_null());
  EXPECT_TRUE(sent["htmlBody"].is_null());
  EXPECT_FALSE(sent.contains("externalAudience"));
  auto got = r.svc->vacation(r.ctx);
  EXPECT_TRUE(got.is_enabled);
  EXPECT_FALSE(got.subject.has_value());
  EXPECT_EQ(got.text_body.value_or(""), "Away until January.");
  EXPECT_EQ(got.from_date.value_or(""), "2026-12-20T00:00:00Z");
  // The audience was set to "all" before saving but was not sent, so it reads back empty. A caller
  // cannot expect that field to survive a round trip on this backend.
  EXPECT_TRUE(got.external_audience.empty());
}

// ---- calendars ------------------------------------------------------------------------

TEST(PimService, CalendarsKeepServerOrderForEqualSortOrderAndReadRights) {
  PimServiceRig r;
  r.fake.add_calendar(PimServer::kMe, Json{{"id", "b"}, {"name", "B"}, {"sortOrder", 2}});
  r.fake.add_calendar(PimServer::kMe, Json{{"id", "a"}, {"name", "A"}, {"sortOrder", 2}});
  r.fake.add_calendar(PimServer::kMe, Json{{"id", "c"},
                                           {"name", "C"},
                                           {"sortOrder", 1},
                                           {"myRights", Json{{"mayReadFreeBusy", true}, {"mayReadItems", false}}}});
  auto cals = r.svc->calendars(r.ctx);
  ASSERT_EQ(cals.size(), 3u);
  EXPECT_EQ(cals[0].id, "c");
  EXPECT_EQ(cals[1].id, "a");  // the server lists by id: a before b
  EXPECT_EQ(cals[2].id, "b");
  // A calendar counts as free/busy only when its rights allow reading free/busy but not items.
  // Calendar "a" has no such rights set and is therefore not restricted.
  EXPECT_TRUE(cals[0].free_busy_only);
  // The names are the keys of the rights object, whatever their values: mayReadItems is listed
  // here although it is false. A caller must not take a name in this list for a granted right.
  EXPECT_EQ(cals[0].right_names, (std::vector<std::string>{"mayReadFreeBusy", "mayReadItems"}));
  EXPECT_FALSE(cals[1].free_busy_only);
}

// An empty id makes save_calendar create and return the new id, while a given id makes it patch
// that calendar. An update of an id the server does not know comes back as a per-object failure,
// which the service turns into a sentence for the user.
TEST(PimService, CalendarCreateRenameDelete) {
  PimServiceRig r;
  auto id = r.svc->save_calendar(r.ctx, "", Json{{"name", "Work"}});
  ASSERT_FALSE(id.empty());
  r.svc->save_calendar(r.ctx, id, Json{{"name", "Job"}});
  auto cals = r.svc->calendars(r.ctx);
  ASSERT_EQ(cals.size(), 1u);
  EXPECT_EQ(cals[0].name, "Job");
  r.fake.add_event(PimServer::kMe, event_at(id, "2026-01-05T10:00:00"));
  r.svc->delete_calendar(r.ctx, id);  // removes its events with it
  EXPECT_TRUE(r.svc->calendars(r.ctx).empty());
  EXPECT_TRUE(r.fake.events(PimServer::kMe).empty());
  EXPECT_EQ(error_text([&] {
              r.svc->save_calendar(r.ctx, "nope", Json{{"name", "x"}});
            }),
            "the server refused to save changes to the calendars: it no longer exists");
}

TEST(PimService, OccurrencesPageThroughEveryEventOfTheWindow) {
  // Pages are cut by the get limit (3), by the server's clamp (2) reported
  // in "limit", and by a clamp the server keeps to itself.
  struct Case {
    const char* name;
    // The values are given by position: the clamp on ids per query (0 for none), whether the
    // answer reports that clamp, the get limit, the calls allowed in one request, and whether the
    // server knows only the singular "recurrenceRule".
    PimServer::Limits limits;
  };
  // The silent clamp is the hard case: the server returns two ids where more were asked for and
  // does not say so. A reader that took a short page for the last one would stop after two events.
  for (const auto& c : {Case{"get limit", {0, true, 3, 16, false}}, Case{"reported clamp", {2, true, 256, 16, false}},
                        Case{"silent clamp", {2, false, 256, 16, false}}}) {
    SCOPED_TRACE(c.name);
    PimServiceRig r(c.limits);
    r.fake.add_calendar(PimServer::kMe, Json{{"id", "cal"}, {"name", "C"}});
    r.fake.add_calendar(PimServer::kMe, Json{{"id", "other"}, {"name", "O"}});
    for (int d = 1; d <= 7; ++d)
      r.fake.add_event(PimServer::kMe, event_at("cal", fmt::format("2026-03-{:02}T09:00:00", d)));
    r.fake.add_event(PimServer::kMe, event_at("other", "2026-03-04T12:00:00"));
    r.fake.add_event(PimServer::kMe, event_at("cal", "2026-02-01T09:00:00"));  // before the window
    // A start that cannot be parsed must cost only its own event. It does not appear in the count
    // below, and the other events still do.
    r.fake.add_event(PimServer::kMe, event_at("cal", "not a time"));
    // The first of January 2026 is a Thursday, and 63 days later comes Thursday the fifth of
    // March. That is the only instance inside the window, because the next one falls on the
    // twelfth.
    Json weekly = event_at("cal", "2026-01-01T08:00:00", "weekly");
    weekly["recurrenceRules"] = Json::array({Json{{"frequency", "weekly"}}});
    r.fake.add_event(PimServer::kMe, weekly);

    auto zone = pim::load_location("Europe/Berlin", nullptr);
    auto all = r.svc->occurrences(r.ctx, {}, at("2026-03-01T00:00:00Z"), at("2026-03-08T00:00:00Z"), zone);
    EXPECT_EQ(all.size(), 9u);  // 7 + other + one weekly instance
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.start < b.start; }));
    // The same window with a calendar named gives only that calendar's event, whereas the empty
    // list above stood for every calendar.
    auto only = r.svc->occurrences(r.ctx, {"other"}, at("2026-03-01T00:00:00Z"), at("2026-03-08T00:00:00Z"), zone);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].calendar_id, "other");
    // The query is bounded by the window on both sides.
    auto q = r.calls("CalendarEvent/query").front();
    // The comparison is for the whole filter, so an added condition fails it as well as a missing
    // bound. The instants are sent in UTC form.
    EXPECT_EQ(q["filter"], (Json{{"after", "2026-03-01T00:00:00Z"}, {"before", "2026-03-08T00:00:00Z"}}));
  }
}

// With a bound per object, an event whose context ends is reported once with
// its version and left out while that version stands; once it changes it is
// expanded again.
TEST(PimService, AnEventThatReachedItsBoundIsLeftOutUntilItChanges) {
  struct MemoryBound : pim::ObjectBound {
    std::string slow;
    std::vector<std::string> given;
    std::map<std::string, std::string> reached_at;
    Context for_object(const Context& ctx, const std::string& id) override {
      given.push_back(id);
      Context c = ctx.child();
      // Cancelling the child context before it is handed out makes this event run out at once,
      // without waiting for a real time limit. The parent context stays usable for the other
      // events.
      if (id == slow) c.cancel();
      return c;
    }
    bool reached_before(const std::string& id, const std::string& version) override {
      auto it = reached_at.find(id);
      // Id and version must both match. An event seen before under another version counts as new,
      // which is what lets a changed event be expanded again.
      return it != reached_at.end() && it->second == version;
    }
    void reached(const std::string& id, const std::string& version) override { reached_at[id] = version; }
  };
  PimServiceRig r;
  r.fake.add_calendar(PimServer::kMe, Json{{"id", "cal"}, {"name", "C"}});
  const std::string slow = r.fake.add_event(PimServer::kMe, event_at("cal", "2026-03-02T09:00:00", "slow"));
  r.fake.add_event(PimServer::kMe, event_at("cal", "2026-03-03T09:00:00", "quick"));
  MemoryBound bound;
  bound.slow = slow;
  auto titles = [&] {
    std::vector<std::string> out;
    for (const auto& o : r.svc->occurrences_bounded(r.ctx, {}, at("2026-03-01T00:00:00Z"), at("2026-03-08T00:00:00Z"),
                                                    nullptr, bound)) {
      out.push_back(o.title);
    }
    return out;
  };
  EXPECT_EQ(titles(), std::vector<std::string>{"quick"});
  ASSERT_EQ(bound.reached_at.count(slow), 1u);
  // Clearing the record limits the count below to the second listing. It must stay at zero for the
  // slow event, so reached_before has to be asked before a context is requested.
  bound.given.clear();
  EXPECT_EQ(titles(), std::vector<std::string>{"quick"});
  EXPECT_EQ(std::count(bound.given.begin(), bound.given.end(), slow), 0) << "no work for it";
  // The new title changes the object and with it the hash that serves as its version, so the
  // stored entry no longer matches. With the slow id cleared too, the event expands normally and
  // comes first because it starts a day earlier.
  r.svc->save_event(r.ctx, slow, Json{{"title", "slow changed"}}, false);
  bound.slow.clear();
  EXPECT_EQ(titles(), (std::vector<std::string>{"slow changed", "quick"}));
}

// A listing whose later page could not be read holds the pages read and is
// cut where its occurrences cannot say; with no page read, the failure is the
// answer.
TEST(PimService, AListingThatBreaksOffIsMarkedCut) {
  // A clamp of two ids splits the five events into pages of two, two and one, so there are later
  // pages that can fail.
  PimServiceRig r(PimServer::Limits{.max_query = 2});
  r.fake.add_calendar(PimServer::kMe, Json{{"id", "cal"}, {"name", "C"}});
  for (int d = 2; d <= 6; ++d) {
    r.fake.add_event(PimServer::kMe, event_at("cal", fmt::format("2026-03-{:02}T09:00:00", d)));
  }
  const Instant from = at("2026-03-01T00:00:00Z"), to = at("2026-03-08T00:00:00Z");
  const pim::OccurrenceAnswer whole = r.svc->occurrence_answer(r.ctx, {"cal"}, from, to, nullptr, nullptr);
  EXPECT_EQ(whole.occurrences.size(), 5u);
  EXPECT_FALSE(whole.cut_anywhere());

  // One query still succeeds and the next one fails, which leaves exactly the first page of two
  // events.
  r.fake.fail_after("CalendarEvent/query", 1);
  const pim::OccurrenceAnswer cut = r.svc->occurrence_answer(r.ctx, {"cal"}, from, to, nullptr, nullptr);
  EXPECT_EQ(cut.occurrences.size(), 2u);
  EXPECT_TRUE(cut.cut_anywhere());
  // Every occurrence kept carries the mark, because the unread pages may have held events at any
  // time of the window and no single day can be called complete.
  for (const auto& o : cut.occurrences) EXPECT_TRUE(o.answer_cut);

  // Now even the first query fails. An empty answer would look like an empty calendar, so the
  // error has to reach the caller.
  r.fake.fail_after("CalendarEvent/query", 0);
  EXPECT_NE(error_text([&] { r.svc->occurrence_answer(r.ctx, {"cal"}, from, to, nullptr, nullptr); }), "(no error)");
}

// A JSCalendar value out of its range (nthOfPeriod, byYearDay, a zone's
// own rule) makes its event invalid, logged as a warning with its id; the
// rest of the calendar shows.
TEST(PimService, EventsWithRuleValuesOutOfRangeAreLeftOutAndNamed) {
  PimServiceRig r;
  r.fake.add_calendar(PimServer::kMe, Json{{"id", "cal"}, {"name", "C"}});
  Json nth = event_at("cal", "2026-03-02T09:00:00", "nth");
  // The value is the smallest 32-bit integer. It parses as JSON and fits an int, but its negation
  // does not fit, so code that counts from the end must reject it before flipping the sign.
  nth["recurrenceRules"] = Json::parse(R"([{"frequency":"monthly","byDay":[{"day":"mo","nthOfPeriod":-2147483648}]}])");
  Json year_day = event_at("cal", "2026-03-02T09:00:00", "year-day");
  year_day["recurrenceRules"] = Json::parse(R"([{"frequency":"yearly","byYearDay":[-2147483648]}])");
  Json zone = event_at("cal", "2026-03-02T09:00:00", "zone");
  // Here the event's own fields are fine and the bad value sits in the rule of a zone the event
  // defines for itself. Reading the zone has to fail for this event alone.
  zone["timeZone"] = "/own";
  zone["timeZones"] = Json::parse(R"({"/own":{"tzId":"/own","standard":[{"start":"1996-10-27T03:00:00",
      "offsetFrom":"+0200","offsetTo":"+0100","recurrenceRules":[{"frequency":"yearly","byMonth":["10"],
      "byDay":[{"day":"su","nthOfPeriod":-2147483648}]}]}]}})");
  std::vector<std::string> bad;
  for (const auto& e : {nth, year_day, zone}) bad.push_back(r.fake.add_event(PimServer::kMe, e));
  r.fake.add_event(PimServer::kMe, event_at("cal", "2026-03-03T09:00:00", "plain"));
  auto occ = r.svc->occurrences(r.ctx, {}, at("2026-03-01T00:00:00Z"), at("2026-03-31T00:00:00Z"), nullptr);
  ASSERT_EQ(occ.size(), 1u);
  EXPECT_EQ(occ[0].title, "plain");
  std::istringstream log(r.log_text());
  // A set is used because one event may be warned about more than once, while the check only asks
  // that each bad id was named at least once.
  std::set<std::string> warned;
  for (std::string line; std::getline(log, line);) {
    if (line.find("level=WARN msg=\"skipping event\"") == std::string::npos) continue;
    for (const auto& id : bad) {
      // The blanks around the id keep one id from matching another that merely begins with it, as
      // "e1" would match "e10".
      if (line.find(" event=" + id + " ") != std::string::npos && line.find("out of range") != std::string::npos) {
        warned.insert(id);
      }
    }
  }
  EXPECT_EQ(warned, std::set<std::string>(bad.begin(), bad.end()));
}

// Costly series listed before an ordinary event do not hide it, and the
// answer says it was cut.
TEST(PimService, CostlySeriesNeverHideOrdinaryEvents) {
  // The fake expands each series to answer the query: a sanitizer build
  // takes seconds.
  PimServiceRig r({}, {}, std::chrono::seconds(300));
  r.fake.add_calendar(PimServer::kMe, Json{{"id", "cal"}, {"name", "C"}});
  // Daily series counted from year 1400: each walk takes nearly an object's
  // steps, so that four of them spend the answer's.
  for (int i = 0; i < 5; ++i) {
    // From the year 1400 to March 2026 is about 228,600 days, and 300,000 daily instances last
    // well beyond that. Each series therefore still has instances in the window and needs a long
    // walk to reach them.
    Json costly = event_at("cal", "1400-01-01T09:00:00", "costly");
    // Without a zone the time is floating, so the cost of the series lies in its many steps and
    // not in zone conversions.
    costly["timeZone"] = nullptr;
    costly["recurrenceRules"] = Json::array({Json{{"frequency", "daily"}, {"count", 300000}}});
    r.fake.add_event(PimServer::kMe, costly);
  }
  Json weekly = event_at("cal", "2026-03-02T09:00:00", "weekly");
  weekly["recurrenceRules"] = Json::array({Json{{"frequency", "weekly"}}});
  r.fake.add_event(PimServer::kMe, weekly);
  const pim::OccurrenceAnswer answer =
      r.svc->occurrence_answer(r.ctx, {}, at("2026-03-01T00:00:00Z"), at("2026-04-01T00:00:00Z"), nullptr, nullptr);
  std::size_t plain = 0;
  for (const auto& o : answer.occurrences) plain += o.title == "weekly" ? 1 : 0;
  // The second of March 2026 is a Monday, and the weekly event falls on the 2nd, 9th, 16th, 23rd
  // and 30th. All five must be there although the costly series were listed first.
  EXPECT_EQ(plain, 5u);
  EXPECT_TRUE(answer.cut);
}

// The same calendar with and without costly series listed first, whether
// or not their walks say what they cost before they begin: every real
// series shows as it does without them, the daily one counted from 1970
// too, and only the answer with them says it was cut.
TEST(PimService, CostlySeriesLeaveRealSeriesAsTheyWere) {
  auto rule = [](const char* text) { return Json::array({Json::parse(text)}); };
  // Each of these series has instances in March 2026, also those with a count: 30,000 days from
  // 1970 end in 2052, and 500 months from 2010 end in 2051. A series that had already ended would
  // prove nothing when compared.
  const std::vector<std::pair<const char*, Json>> real = {
      {"1970-01-01T08:00:00", rule(R"({"frequency":"daily","count":30000})")},
      {"2000-01-01T08:30:00", rule(R"({"frequency":"daily","count":15000})")},
      {"1995-01-01T07:00:00", rule(R"({"frequency":"daily","interval":2,"count":10000})")},
      {"1990-01-05T10:00:00", rule(R"({"frequency":"weekly","count":3000})")},
      {"1980-01-15T12:00:00", rule(R"({"frequency":"monthly","byMonthDay":[15],"count":1000})")},
      {"1970-03-10T00:00:00", rule(R"({"frequency":"yearly"})")},
      {"2010-01-01T17:00:00", rule(R"({"frequency":"monthly","byDay":[{"day":"fr","nthOfPeriod":1}],"count":500})")},
      {"2024-01-01T09:00:00",
       rule(R"({"frequency":"daily","byDay":[{"day":"mo"},{"day":"tu"},{"day":"we"},{"day":"th"},{"day":"fr"}]})")},
      {"2026-03-02T14:00:00", rule(R"({"frequency":"weekly","byDay":[{"day":"mo"},{"day":"th"}]})")},
  };
  // One kind of costly series can be recognised by its count before the walk begins, the other
  // only shows its cost while it is walked. Both have to leave the real series untouched.
  struct Case {
    const char* name;
    int costly;
    Json rules;
    int single;  // single events of the month beside the series
  } cases[] = {
      {"8 daily series counted from 1400", 8, rule(R"({"frequency":"daily","count":300000})"), 0},
      // The first rule matches no day: its walk says it takes 5 steps and
      // takes 228,000; the weekly one shows in the range.
      {"30 series costly only by walking beside 100 single events", 30,
       Json::array({Json::parse(R"({"frequency":"daily","count":5,"byMonth":["2"],"byMonthDay":[31]})"),
                    Json::parse(R"({"frequency":"weekly"})")}),
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Index 0 holds the run with the costly series and index 1 the run without. The pairs of title
    // and start are kept in answer order, so a difference in order fails the comparison too.
    std::vector<std::pair<std::string, std::int64_t>> shown[2];
    pim::OccurrenceAnswer answers[2];
    for (bool with_costly : {true, false}) {
      // The fake expands each series to answer the query: a sanitizer build
      // takes seconds.
      PimServiceRig r({}, {}, std::chrono::seconds(300));
      r.fake.add_calendar(PimServer::kMe, Json{{"id", "cal"}, {"name", "C"}});
      // The costly series are added before the real ones, since they can only crowd those out if
      // the listing reaches them earlier.
      for (int i = 0; with_costly && i < c.costly; ++i) {
        Json costly = event_at("cal", "1400-01-01T09:00:00", "costly");
        costly["timeZone"] = nullptr;
        costly["recurrenceRules"] = c.rules;
        r.fake.add_event(PimServer::kMe, costly);
      }
      for (std::size_t i = 0; i < real.size(); ++i) {
        Json series = event_at("cal", real[i].first, fmt::format("series-{}", i));
        series["timeZone"] = nullptr;
        series["recurrenceRules"] = real[i].second;
        r.fake.add_event(PimServer::kMe, series);
      }
      // Day and hour run with periods of 28 and 10, which coincide again only after 140 events.
      // All 100 single events thus have different starts, on days that every month has.
      for (int i = 0; i < c.single; ++i) {
        r.fake.add_event(PimServer::kMe,
                         event_at("cal", fmt::format("2026-03-{:02}T{:02}:00:00", 1 + i % 28, 8 + i % 10),
                                  fmt::format("single-{}", i)));
      }
      const int k = with_costly ? 0 : 1;
      answers[k] =
          r.svc->occurrence_answer(r.ctx, {}, at("2026-03-01T00:00:00Z"), at("2026-04-01T00:00:00Z"), nullptr, nullptr);
      for (const auto& o : answers[k].occurrences) {
        // The costly series may show as much or as little as their budget allows, so their
        // occurrences are left out of the comparison.
        if (o.title != "costly") shown[k].emplace_back(o.title, o.start.unix_seconds());
      }
    }
    EXPECT_EQ(shown[0], shown[1]);
    std::set<std::string> series;
    for (const auto& [title, start] : shown[1]) series.insert(title);
    // Two equally empty answers would also compare equal. Counting the distinct titles of the
    // undisturbed run rules that out: 9 in the first case and 9 + 100 = 109 in the second.
    EXPECT_EQ(series.size(), real.size() + static_cast<std::size_t>(c.single));
    EXPECT_TRUE(answers[0].cut);
    EXPECT_FALSE(answers[1].cut);
  }
}

// With nine events, a get limit of three and a cap of five, the listing keeps the first five and
// marks each as part of a cut answer. The log line gives the total of nine, which tells the reader
// how much is left out.
TEST(PimService, OccurrencesStopAtTheCapAndLogIt) {
  PimServiceRig r({0, true, 3, 16, false});
  PimLimits l;
  l.event_list.items = 5;
  r.svc->set_limits(l);
  r.fake.add_calendar(PimServer::kMe, Json{{"id", "cal"}, {"name", "C"}});
  for (int d = 1; d <= 9; ++d)
    r.fake.add_event(PimServer::kMe, event_at("cal", fmt::format("2026-03-{:02}T09:00:00", d)));
  auto answer =
      r.svc->occurrence_answer(r.ctx, {}, at("2026-03-01T00:00:00Z"), at("2026-03-31T00:00:00Z"), nullptr, nullptr);
  // Two pages: three, then the two still wanted; no third is asked for.
  EXPECT_EQ(answer.occurrences.size(), 5u);
  EXPECT_EQ(r.calls("CalendarEvent/query").size(), 2u);
  // The last page asks only for what the cap leaves, 5 - 3 = 2, and not for a full page of three.
  EXPECT_EQ(r.calls("CalendarEvent/query").back()["limit"], 2);
  EXPECT_TRUE(answer.cut_anywhere());
  for (const auto& o : answer.occurrences) EXPECT_TRUE(o.answer_cut);
  auto log = r.log_text();
  EXPECT_NE(log.find("event listing capped"), std::string::npos) << log;
  EXPECT_NE(log.find("total=9"), std::string::npos) << log;
}

// The month's events past one page: a few huge events stop the reading at
// the bytes bound, a server that never says last at the requests bound, and
// the answer says it may miss occurrences anywhere.
TEST(PimService, MonthStopsReadingEventsAtItsBounds) {
  // Each row makes one bound the first to be reached. Three titles of 100,000 bytes already exceed
  // the 200,000 allowed, so one query is made. With small titles and a server that never ends its
  // list, the four allowed requests decide.
  const struct {
    const char* name;
    std::size_t title;
    bool never_last;
    std::size_t bytes, requests;
    std::size_t want_queries;
  } cases[] = {
      {"few pages of huge events", 100'000, false, 200'000, 100, 1},
      {"a server that never says last", 10, true, 1 << 20, 4, 4},
  };
  for (const auto& c : cases) {
    PimServer::Limits fl{0, true, 3, 16, false};
    fl.never_last = c.never_last;
    PimServiceRig r(fl);
    PimLimits l;
    l.event_list.bytes = c.bytes;
    l.event_list.requests = c.requests;
    r.svc->set_limits(l);
    r.fake.add_calendar(PimServer::kMe, Json{{"id", "cal"}, {"name", "C"}});
    for (int d = 1; d <= 9; ++d) {
      r.fake.add_event(PimServer::kMe,
                       event_at("cal", fmt::format("2026-03-{:02}T09:00:00", d), std::string(c.title, 't')));
    }
    auto answer =
        r.svc->occurrence_answer(r.ctx, {}, at("2026-03-01T00:00:00Z"), at("2026-03-31T00:00:00Z"), nullptr, nullptr);
    EXPECT_EQ(r.calls("CalendarEvent/query").size(), c.want_queries) << c.name;
    // Reaching a bound does not discard what was read: the page that went over the bytes bound
    // still shows, marked as cut.
    EXPECT_FALSE(answer.occurrences.empty()) << c.name;
    EXPECT_TRUE(answer.cut_anywhere()) << c.name;
    for (const auto& o : answer.occurrences) EXPECT_TRUE(o.answer_cut) << c.name;
  }
}

// The stored event carries the singular rule beside an empty plural list, as a server that knows
// only the singular form may hold it. Callers see the plural form alone, and an unknown id gives
// an error that names the id.
TEST(PimService, EventComesInPluralFormAndMissingOneFails) {
  PimServiceRig r({0, true, 256, 16, true});
  r.fake.add_calendar(PimServer::kMe, Json{{"id", "cal"}, {"name", "C"}});
  Json e = event_at("cal", "2026-03-01T09:00:00");
  e["recurrenceRule"] = Json{{"frequency", "daily"}};
  e["recurrenceRules"] = Json::array();
  auto id = r.fake.add_event(PimServer::kMe, e);
  Json got = r.svc->event(r.ctx, id);
  EXPECT_FALSE(got.contains("recurrenceRule"));
  EXPECT_EQ(got["recurrenceRules"], Json::array({Json{{"frequency", "daily"}}}));
  EXPECT_EQ(error_text([&] { r.svc->event(r.ctx, "zz"); }), "event zz not found");
}

// An empty plural list counts as absent, so the singular rule moves into it. A plural list with
// rules wins and the singular one is dropped. A null rule and a value that is not an object are
// left as they are.
TEST(PimService, NormalizeEvent) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : {
           Case{R"({"recurrenceRule":{"frequency":"daily"},"recurrenceRules":[]})",
                R"({"recurrenceRules":[{"frequency":"daily"}]})"},
           Case{R"({"recurrenceRule":{"frequency":"daily"},"recurrenceRules":[{"frequency":"weekly"}]})",
                R"({"recurrenceRules":[{"frequency":"weekly"}]})"},
           Case{R"({"recurrenceRule":{"frequency":"daily"}})", R"({"recurrenceRules":[{"frequency":"daily"}]})"},
           Case{R"({"recurrenceRule":null})", R"({"recurrenceRule":null})"},
           Case{R"(["not an event"])", R"(["not an event"])"},
       }) {
    Json event = json::parse(c.in);
    normalize_event(event);
    EXPECT_EQ(event.dump(), c.out) << c.in;
  }
}

// The service learns which form the server knows by asking for "recurrenceRule" in a get, and
// rewrites the rules of each save to match. Callers always write the plural form and need not know
// which server they talk to.
TEST(PimService, SavingAdaptsTheRuleFormToTheServer) {
  for (bool singular : {false, true}) {
    SCOPED_TRACE(singular ? "singular" : "plural");
    PimServiceRig r({0, true, 256, 16, singular});
    r.fake.add_calendar(PimServer::kMe, Json{{"id", "cal"}, {"name", "C"}});
    Json e = event_at("cal", "2026-03-01T09:00:00");
    e["recurrenceRules"] = Json::array({Json{{"frequency", "daily"}}, Json{{"frequency", "weekly"}}});
    auto id = r.svc->save_event(r.ctx, "", e, false);
    Json stored = r.fake.events(PimServer::kMe).at(id);
    EXPECT_EQ(stored["@type"], "Event");
    if (singular) {
      // A singular server has room for one rule, so only the first of the two is stored and the
      // weekly one is lost there.
      EXPECT_EQ(stored["recurrenceRule"], (Json{{"frequency", "daily"}}));
      EXPECT_FALSE(stored.contains("recurrenceRules"));
    } else {
      EXPECT_EQ(stored["recurrenceRules"].size(), 2u);
    }
    // An update drops the rules and never sends id or uid.
    r.svc->save_event(r.ctx, id, Json{{"recurrenceRules", Json::array()}, {"id", "x"}, {"uid", "y"}, {"title", "t2"}},
                      true);
    stored = r.fake.events(PimServer::kMe).at(id);
    EXPECT_EQ(stored["title"], "t2");
    // The patch carried an id and a uid of its own. The stored id is unchanged and the uid is
    // missing from the request, because the service takes both out of an update.
    EXPECT_EQ(stored["id"], id);
    auto sets = r.calls("CalendarEvent/set");
    EXPECT_EQ(sets.back()["sendSchedulingMessages"], true);
    EXPECT_FALSE(sets.back()["update"][id].contains("uid"));
    if (singular) {
      // An empty list means "no rules". On a singular server this has to remove "recurrenceRule",
      // as that server has no plural property that could be emptied.
      EXPECT_FALSE(stored.contains("recurrenceRule"));
    } else {
      EXPECT_EQ(r.svc->event(r.ctx, id)["recurrenceRules"], Json::array());
    }
    // The probe ran once: a method error (plural server) is remembered too.
    int probes = 0;
    for (auto& a : r.calls("CalendarEvent/get")) {
      // The property list is checked exactly, so ordinary reads of an event are not counted. The
      // two saves above share a single probe.
      if (a.contains("properties") && a["properties"] == Json::array({"id", "recurrenceRule"})) ++probes;
    }
    EXPECT_EQ(probes, 1);
  }
}

// The same members, in any order.
bool same_members(const Json& got, const Json& want) {
  // Equal sizes together with every wanted key present mean that there are no extra members
  // either. Only then are the values compared, so a missing key is never looked up by index.
  if (!got.is_object() || got.size() != want.size()) return false;
  for (const auto& [key, value] : want.items()) {
    if (!got.contains(key) || got[key] != value) return false;
  }
  return true;
}

// The editor moves a series by its start alone: the ids of the excluded and
// changed instances move with it, and those that name no instance any more
// are dropped; a patch that names instances itself is sent as it is.
TEST(PimService, MovingASeriesStartMovesItsInstanceIds) {
  PimServiceRig r;
  r.fake.add_calendar(PimServer::kMe, Json{{"id", "cal"}, {"name", "C"}});
  Json e = event_at("cal", "2026-03-02T10:00:00", "Standup");
  // The series runs daily from the 2nd to the 6th of March. Its end is 10:30, half an hour after
  // the last instance begins, so an end left alone would cut off that instance once the series
  // starts at 11:00.
  e["recurrenceRules"] = Json::array({Json{{"frequency", "daily"}, {"until", "2026-03-06T10:30:00"}}});
  // The keys are the original local starts of the instances. The four entries cover a deletion, a
  // changed title, an instance moved to another time, and a deletion on the very last day.
  e["recurrenceOverrides"] = Json{{"2026-03-03T10:00:00", Json{{"excluded", true}}},
                                  {"2026-03-04T10:00:00", Json{{"title", "Demo"}}},
                                  {"2026-03-05T10:00:00", Json{{"start", "2026-03-05T14:00:00"}}},
                                  {"2026-03-06T10:00:00", Json{{"excluded", true}}}};
  const std::string id = r.svc->save_event(r.ctx, "", e, false);

  r.svc->save_event(r.ctx, id, Json{{"start", "2026-03-02T11:00:00"}}, false);
  Json stored = r.fake.events(PimServer::kMe).at(id);
  EXPECT_EQ(stored["start"], "2026-03-02T11:00:00");
  // The end moves with the start, so 03-06 stays in the series, deleted.
  EXPECT_EQ(stored["recurrenceRules"][0]["until"], "2026-03-06T11:00:00");
  // Only the keys move by the hour. The instance that had been given its own start stays at 14:00,
  // because that time was chosen for it and does not follow the series.
  EXPECT_PRED2(same_members, stored["recurrenceOverrides"],
               (Json{{"2026-03-03T11:00:00", Json{{"excluded", true}}},
                     {"2026-03-04T11:00:00", Json{{"title", "Demo"}}},
                     {"2026-03-05T11:00:00", Json{{"start", "2026-03-05T14:00:00"}}},
                     {"2026-03-06T11:00:00", Json{{"excluded", true}}}}))
      << stored.dump();

  // A change of zone keeps every instance at the instant it named.
  r.svc->save_event(r.ctx, id, Json{{"timeZone", "Europe/London"}, {"start", "2026-03-02T10:00:00"}}, false);
  stored = r.fake.events(PimServer::kMe).at(id);
  EXPECT_PRED2(same_members, stored["recurrenceOverrides"],
               (Json{{"2026-03-03T10:00:00", Json{{"excluded", true}}},
                     {"2026-03-04T10:00:00", Json{{"title", "Demo"}}},
                     {"2026-03-05T10:00:00", Json{{"start", "2026-03-05T13:00:00"}}},
                     {"2026-03-06T10:00:00", Json{{"excluded", true}}}}))
      << stored.dump();

  // A patch that already names the instances is left as the caller wrote it.
  r.svc->save_event(r.ctx, id,
                    Json{{"start", "2026-03-02T09:00:00"},
                         {"recurrenceOverrides/2026-03-04T10:00:00", nullptr},
                         {"recurrenceOverrides/2026-03-04T09:00:00", Json{{"title", "Moved by hand"}}}},
                    false);
  stored = r.fake.events(PimServer::kMe).at(id);
  // The series now starts at 09:00, yet the entries the patch did not mention keep their 10:00
  // keys. Once a caller names any instance, none of the others is shifted for it.
  EXPECT_PRED2(same_members, stored["recurrenceOverrides"],
               (Json{{"2026-03-03T10:00:00", Json{{"excluded", true}}},
                     {"2026-03-04T09:00:00", Json{{"title", "Moved by hand"}}},
                     {"2026-03-05T10:00:00", Json{{"start", "2026-03-05T13:00:00"}}},
                     {"2026-03-06T10:00:00", Json{{"excluded", true}}}}))
      << stored.dump();
  // The rule was not named: its end still moves with the start.
  EXPECT_EQ(stored["recurrenceRules"][0]["until"], "2026-03-06T09:00:00");
}

// A weekly series of six Thursdays keeps all six when its start moves later
// in the day or into a zone further west, its end written as the last
// instance's time or as the last moment of a date; a rule the patch names
// stays as the patch wrote it.
TEST(PimService, MovedSeriesKeepTheirLastInstance) {
  // The zone and the end describe the stored series, the patch is what the caller sends, and the
  // last field is the end the stored rule must have afterwards. An end given as the last second of
  // a date is rewritten to the start of the last instance.
  struct Case {
    const char* name;
    const char* zone;
    const char* until;
    Json patch;
    const char* want_until;
  } cases[] = {
      {"an hour later, until the last instance", "Europe/Berlin", "2026-04-09T09:00:00",
       Json{{"start", "2026-03-05T10:00:00"}}, "2026-04-09T10:00:00"},
      {"an hour later, until a date", "Europe/Berlin", "2026-04-09T23:59:59", Json{{"start", "2026-03-05T10:00:00"}},
       "2026-04-09T10:00:00"},
      {"Berlin to New York", "Europe/Berlin", "2026-04-09T09:00:00", Json{{"timeZone", "America/New_York"}},
       "2026-04-09T09:00:00"},
      {"Sydney to Santiago, until a date", "Australia/Sydney", "2026-04-09T23:59:59",
       Json{{"timeZone", "America/Santiago"}}, "2026-04-09T09:00:00"},
      {"a day later with the rule named", "Europe/Berlin", "2026-04-09T09:00:00",
       Json{{"start", "2026-03-06T09:00:00"},
            {"recurrenceRules", Json::array({Json{{"frequency", "weekly"}, {"until", "2026-04-10T12:00:00"}}})}},
       "2026-04-10T12:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PimServiceRig r;
    r.fake.add_calendar(PimServer::kMe, Json{{"id", "cal"}, {"name", "C"}});
    // The fifth of March 2026 is a Thursday, and the sixth Thursday counted from it is the ninth
    // of April, the day on which every stored end in the table falls.
    Json e = event_at("cal", "2026-03-05T09:00:00", "Weekly");
    e["timeZone"] = c.zone;
    e["recurrenceRules"] = Json::array({Json{{"frequency", "weekly"}, {"until", c.until}}});
    const std::string id = r.svc->save_event(r.ctx, "", e, false);

    r.svc->save_event(r.ctx, id, c.patch, false);
    const Json stored = r.fake.events(PimServer::kMe).at(id);
    EXPECT_EQ(stored["recurrenceRules"], Json::array({Json{{"frequency", "weekly"}, {"until", c.want_until}}}))
        << stored.dump();
    // The stored rule is expanded again, independently of the service. The window reaches to May,
    // well past the end, so it is the rule's end alone that limits the result to six.
    std::vector<pim::RecurrenceRule> rules;
    for (const auto& rule : stored["recurrenceRules"]) rules.push_back(json::from_json<pim::RecurrenceRule>(rule));
    const pim::Zone zone = pim::load_location(stored["timeZone"].get<std::string>(), nullptr);
    EXPECT_EQ(pim::expand(pim::parse_local(stored["start"].get<std::string>(), zone), zone, 0, rules,
                          at("2026-03-01T00:00:00Z"), at("2026-05-01T00:00:00Z"))
                  .size(),
              6u);
  }
}

// Berlin to New York while the two zones are an hour closer than at the
// series start: the moved instance stays moved and the deleted one deleted.
TEST(PimService, SeriesMovedToAnotherZoneKeepsItsExceptions) {
  PimServiceRig r;
  r.fake.add_calendar(PimServer::kMe, Json{{"id", "cal"}, {"name", "C"}});
  Json e = event_at("cal", "2026-03-04T10:00:00", "Sync");
  // The series runs on Wednesdays and Fridays. Its two exceptions fall on the 18th and 20th of
  // March, when New York has already changed its clocks and Berlin has not.
  e["recurrenceRules"] = json::parse(R"([{"frequency": "weekly", "byDay": [{"day": "we"}, {"day": "fr"}]}])");
  e["recurrenceOverrides"] = Json{{"2026-03-18T10:00:00", Json{{"start", "2026-03-19T15:00:00"}}},
                                  {"2026-03-20T10:00:00", Json{{"excluded", true}}}};
  const std::string id = r.svc->save_event(r.ctx, "", e, false);

  r.svc->save_event(r.ctx, id, Json{{"timeZone", "America/New_York"}, {"start", "2026-03-04T04:00:00"}}, false);
  Json stored = r.fake.events(PimServer::kMe).at(id);
  // An exception is matched to its instance and not to its instant. Berlin's 10:00 on the 18th is
  // 05:00 in New York, but the moved series is at 04:00 that day, so that is the key. The
  // instance's own start is converted as an instant: 15:00 in Berlin is 10:00 in New York.
  EXPECT_PRED2(same_members, stored["recurrenceOverrides"],
               (Json{{"2026-03-18T04:00:00", Json{{"start", "2026-03-19T10:00:00"}}},
                     {"2026-03-20T04:00:00", Json{{"excluded", true}}}}))
      << stored.dump();
}

// The notify argument travels as "sendSchedulingMessages" in the same set call that removes the
// event, because afterwards the server has no participants left to write to.
TEST(PimService, DeleteEventPassesTheSchedulingFlag) {
  PimServiceRig r;
  r.fake.add_calendar(PimServer::kMe, Json{{"id", "cal"}, {"name", "C"}});
  auto id = r.fake.add_event(PimServer::kMe, event_at("cal", "2026-03-01T09:00:00"));
  r.svc->delete_event(r.ctx, id, true);
  EXPECT_TRUE(r.fake.events(PimServer::kMe).empty());
  EXPECT_EQ(r.calls("CalendarEvent/set").back()["sendSchedulingMessages"], true);
}

// A save that sends invitations says only what the server tells of them: per
// participant where it keeps a status, else that they were asked for.
TEST(PimService, SavedInvitationsAreReportedAsTheServerTells) {
  // The first field says whether the fake keeps a delivery status for each participant. The last
  // one maps each address that was not reached to the status code the server gave for it.
  struct Case {
    bool server_tells;
    std::vector<std::string> addresses;
    std::string invitations;
    std::map<std::string, std::string> undelivered;
  };
  // One participant reached is enough for "sent", with the others named as undelivered, and
  // "not-sent" means that nobody was reached. Without any status the answer is only "requested",
  // since nothing is known about delivery.
  const Case cases[] = {
      {false, {"mailto:bob@example.org"}, "requested", {}},
      {true, {"mailto:bob@example.org"}, "sent", {}},
      {true, {"mailto:bob@example.org", "mailto:x@nowhere.invalid"}, "sent", {{"mailto:x@nowhere.invalid", "5.1"}}},
      {true, {"mailto:x@nowhere.invalid"}, "not-sent", {{"mailto:x@nowhere.invalid", "5.1"}}},
  };
  for (const auto& c : cases) {
    PimServer::Limits limits;
    limits.schedule_status = c.server_tells;
    PimServiceRig r(limits);
    r.fake.add_calendar(PimServer::kMe, Json{{"id", "cal"}, {"name", "C"}});
    Json e = event_at("cal", "2026-03-01T09:00:00", "Meeting");
    // The owner is a participant as well but is not an invited one, so neither the summary nor the
    // undelivered list may count it.
    e["participants"]["owner"] = Json{{"calendarAddress", "mailto:me@example.org"}, {"roles", {{"owner", true}}}};
    for (size_t i = 0; i < c.addresses.size(); ++i) {
      e["participants"]["p" + std::to_string(i)] =
          Json{{"calendarAddress", c.addresses[i]}, {"roles", {{"attendee", true}}}};
    }
    pim::EventSaved saved = r.svc->save_event_reporting(r.ctx, "", e, true);
    EXPECT_FALSE(saved.id.empty());
    EXPECT_EQ(saved.invitations, c.invitations) << c.addresses.size() << " " << c.server_tells;
    EXPECT_EQ(saved.undelivered, c.undelivered);
    // A change says the same; without invitations asked for, nothing is said.
    EXPECT_EQ(r.svc->save_event_reporting(r.ctx, saved.id, Json{{"title", "Moved"}}, true).invitations, c.invitations);
    EXPECT_EQ(r.svc->save_event_reporting(r.ctx, saved.id, Json{{"title", "Quiet"}}, false).invitations, "");
  }
}

// ---- invitations ----------------------------------------------------------------------

const char* kInvite =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nMETHOD:REQUEST\r\n"
    "BEGIN:VEVENT\r\nUID:inv-1@example.com\r\nDTSTAMP:20260101T000000Z\r\n"
    "DTSTART:20260310T090000Z\r\nDTEND:20260310T100000Z\r\nSUMMARY:Planning\r\n"
    "ORGANIZER:mailto:boss@example.com\r\n"
    "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:Me@Example.com\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// Addresses match with or without the mailto scheme and regardless of case, and they may stand in
// "calendarAddress" or in "sendTo". A participant that is not an object is passed over. No match
// gives an empty key, which callers must check before using it.
TEST(PimService, ParticipantKeyMatchesAnyAddressForm) {
  Json p{{"a", Json{{"calendarAddress", "mailto:boss@example.com"}}},
         {"b", Json{{"sendTo", Json{{"imip", "MAILTO:me@example.com"}}}}},
         {"c", "not an object"}};
  EXPECT_EQ(participant_key(p, {"ME@example.com"}), "b");
  EXPECT_EQ(participant_key(p, {"nobody@example.com"}), "");
}

// The calendar marked as default is chosen although another was added before it. My participant is
// found by any of the addresses given, so an alias that is not on the invitation does no harm.
TEST(PimService, InvitationReplyImportsANewEventIntoTheDefaultCalendar) {
  PimServiceRig r;
  r.fake.add_calendar(PimServer::kMe, Json{{"id", "first"}, {"name", "F"}});
  r.fake.add_calendar(PimServer::kMe, Json{{"id", "home"}, {"name", "H"}, {"isDefault", true}});
  r.fake.server().put_blob("ics", kInvite);
  auto id = r.svc->respond_invitation(r.ctx, "ics", {"other@example.com", "me@example.com"}, "accepted");
  Json ev = r.fake.events(PimServer::kMe).at(id);
  EXPECT_EQ(ev["calendarIds"], (Json{{"home", true}}));
  // The method belongs to the message that carried the invitation and not to the event, so it is
  // removed before the event is stored.
  EXPECT_FALSE(ev.contains("method"));
  EXPECT_EQ(ev["uid"], "inv-1@example.com");
  std::string key = participant_key(ev["participants"], {"me@example.com"});
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(ev["participants"][key]["participationStatus"], "accepted");

  // A second reply to the same invitation changes only my status.
  auto again = r.svc->respond_invitation(r.ctx, "ics", {"me@example.com"}, "declined");
  // The second reply finds the event the first one imported and patches it, so the id stays the
  // same and no copy appears beside it.
  EXPECT_EQ(again, id);
  EXPECT_EQ(r.fake.events(PimServer::kMe).size(), 1u);
  EXPECT_EQ(r.fake.events(PimServer::kMe).at(id)["participants"][key]["participationStatus"], "declined");
}

// A failed look-up is not the same as finding nothing. If it were treated so, the event would be
// imported again beside one that may already exist, so the reply has to stop before anything is
// written.
TEST(PimService, InvitationIsNotImportedAfterAFailedLookUp) {
  PimServiceRig r;
  r.fake.add_calendar(PimServer::kMe, Json{{"id", "home"}, {"name", "H"}, {"isDefault", true}});
  r.fake.server().put_blob("ics", kInvite);
  r.fake.fail("CalendarEvent/query");
  // The user reads which action the server refused; the log keeps its answer.
  EXPECT_EQ(error_text([&] { r.svc->respond_invitation(r.ctx, "ics", {"me@example.com"}, "accepted"); }),
            "the server refused to list the events");
  EXPECT_NE(r.log_text().find("jmap CalendarEvent/query: serverFail (failing on purpose)"), std::string::npos)
      << r.log_text();
  EXPECT_TRUE(r.fake.events(PimServer::kMe).empty());
  EXPECT_TRUE(r.calls("CalendarEvent/set").empty());
}

// The status is compared exactly, so a capital letter is enough to refuse it. The rig has no
// calendar at all, and the second reply still fails over the participant, which shows that this is
// checked before a calendar is looked for.
TEST(PimService, InvitationRefusals) {
  PimServiceRig r;
  r.fake.server().put_blob("ics", kInvite);
  r.fake.server().put_blob("empty", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nEND:VCALENDAR\r\n");
  EXPECT_EQ(error_text([&] { r.svc->respond_invitation(r.ctx, "ics", {"me@example.com"}, "Accepted"); }),
            "invalid participation status \"Accepted\"");
  EXPECT_EQ(error_text([&] { r.svc->respond_invitation(r.ctx, "ics", {"x@example.com"}, "accepted"); }),
            "you are not listed as a participant of this invitation");
  EXPECT_EQ(error_text([&] { r.svc->respond_invitation(r.ctx, "ics", {"me@example.com"}, "tentative"); }),
            "no calendar available");
  // A blob that does not exist gives an empty list of events here and no error.
  EXPECT_TRUE(r.svc->parse_icalendar(r.ctx, "missing").empty());
}

// ---- contacts -------------------------------------------------------------------------

TEST(PimService, ContactsPageWithTheServersLimits) {
  struct Case {
    const char* name;
    PimServer::Limits limits;
  };
  for (const auto& c : {Case{"get limit", {0, true, 3, 16, false}}, Case{"reported clamp", {2, true, 256, 16, false}},
                        Case{"silent clamp", {2, false, 256, 16, false}}}) {
    SCOPED_TRACE(c.name);
    PimServiceRig r(c.limits);
    auto home = r.fake.add_book(PimServer::kMe, Json{{"name", "Home"}});
    auto work = r.fake.add_book(PimServer::kMe, Json{{"name", "Work"}});
    // Five cards go to the first book and two to the second. Naming both books must therefore give
    // the union of seven, and not only the cards that are in both.
    for (int i = 0; i < 7; ++i) {
      r.fake.add_card(PimServer::kMe, Json{{"@type", "Card"}, {"addressBookIds", Json{{i < 5 ? home : work, true}}}});
    }
    EXPECT_EQ(r.svc->contacts(r.ctx, {}).size(), 7u);
    EXPECT_EQ(r.svc->contacts(r.ctx, {home}).size(), 5u);
    EXPECT_EQ(r.svc->contacts(r.ctx, {home, work}).size(), 7u);
  }
}

// A card of 20,000 e-mails (five times what its bound reads) beside a real one: the list shows what the
// costly card's bound read and says it was cut; the real card shows as the
// server holds it.
TEST(PimService, ACardOfManyEmailsShowsWhatItsBoundReadAndARealCardShowsWhole) {
  PimServiceRig r;
  auto home = r.fake.add_book(PimServer::kMe, Json{{"name", "Home"}});
  // The builder collects the entries first and hands over the finished object, here with 20,000
  // members.
  json::ObjectBuilder emails;
  for (int i = 0; i < 20'000; ++i) {
    emails["e" + std::to_string(i)] = Json{{"@type", "EmailAddress"}, {"address", fmt::format("a{}@example.com", i)}};
  }
  const std::string costly = r.fake.add_card(PimServer::kMe, Json{{"@type", "Card"},
                                                                  {"addressBookIds", Json{{home, true}}},
                                                                  {"emails", emails.take()},
                                                                  {"name", Json{{"full", "Many"}}}});
  const std::string real = r.fake.add_card(
      PimServer::kMe,
      Json{{"@type", "Card"},
           {"addressBookIds", Json{{home, true}}},
           {"name",
            Json{{"full", "Ann Example"}, {"components", Json::array({Json{{"kind", "given"}, {"value", "Ann"}}})}}},
           {"emails", Json{{"e1", Json{{"address", "ann@example.com"}, {"contexts", Json{{"work", true}}}}},
                           {"e2", Json{{"address", "ann@home.example"}}}}},
           {"phones", Json{{"p1", Json{{"number", "+49 30 1"}, {"features", Json{{"voice", true}}}}}}},
           {"addresses",
            Json{{"a1", Json{{"components", Json::array({Json{{"kind", "locality"}, {"value", "Berlin"}}})}}}}}});
  const Json listed = json::parse(r.svc->contacts_text(r.ctx, {}));
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& card : listed) {
    // Two marks are kept apart: "answerCut" says that cards are missing from the list, "cardCut"
    // that one card is incomplete. Here only the second applies, and only to the costly card.
    EXPECT_FALSE(card.contains("answerCut"));
    if (card["id"] == real) {
      // The whole object is compared with what the server holds, so even an added or reordered
      // detail in an ordinary card would show.
      EXPECT_EQ(card, r.fake.cards(PimServer::kMe).at(real));
    } else {
      EXPECT_EQ(card["id"], costly);
      EXPECT_TRUE(card.value("cardCut", false));
      EXPECT_EQ(card["name"]["full"], "Many");
      EXPECT_EQ(card["emails"].begin().key(), "e0");
      // The bound counts values and not entries, and each e-mail takes more than one. The number
      // of entries kept therefore stays below the bound itself.
      EXPECT_LT(card["emails"].size(), static_cast<std::size_t>(pim::kMaxCardValues));
    }
  }
}

// A card just past the list's bound opens whole for a change, so that an
// editor sees every entry a new one could land on; past the bound of a
// change it is refused in plain words.
TEST(PimService, ACardTheListCutOpensWholeAndOnePastTheBoundOfAChangeIsRefused) {
  PimServiceRig r;
  auto home = r.fake.add_book(PimServer::kMe, Json{{"name", "Home"}});
  auto card_of_emails = [&](int n) {
    json::ObjectBuilder emails;
    for (int i = 0; i < n; ++i) emails["e" + std::to_string(i)] = Json{{"address", fmt::format("a{}@example.com", i)}};
    return r.fake.add_card(PimServer::kMe, Json{{"@type", "Card"},
                                                {"addressBookIds", Json{{home, true}}},
                                                {"name", Json{{"full", fmt::format("{} e-mails", n)}}},
                                                {"emails", emails.take()}});
  };
  // An e-mail is two values: the entry and its address.
  const std::string cut = card_of_emails(3'000), huge = card_of_emails(20'000);
  const Json listed = json::parse(r.svc->contacts_text(r.ctx, {}));
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& card : listed) EXPECT_TRUE(card.value(pim::kCardCut, false)) << card["name"];

  // Equality with the stored card also shows that no cut mark is added. An editor that worked on a
  // shortened card could pick the key of an entry it had not been shown.
  EXPECT_EQ(r.svc->contact(r.ctx, cut), r.fake.cards(PimServer::kMe).at(cut));
  try {
    r.svc->contact(r.ctx, huge);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, pim::ErrCardTooLarge)) << e.text();
    EXPECT_EQ(e.code(), ErrorCode::too_large);
  }
  EXPECT_EQ(error_text([&] { r.svc->contact(r.ctx, "gone"); }), "contact gone not found");
}

// Lists of the shapes a server can send, read in pages of three: the reading
// stops at the list's first bound reached, and every card kept says the list
// was cut.
TEST(PimService, CardListStopsAskingAtItsBoundsAndSaysItWasCut) {
  // The first two rows both read seven cards in three pages of at most three. They differ only in
  // the mark, because seven is the whole list in one and a part of forty in the other.
  const struct {
    const char* name;
    int cards;
    std::size_t note;  // bytes of each card's note
    bool never_last;
    std::size_t items, bytes;
    int pages;
    std::size_t want_queries, want_cards;
    bool want_cut;
  } cases[] = {
      {"a whole list", 7, 10, false, 100, 1 << 20, 100, 3, 7, false},
      {"many pages of small cards", 40, 10, false, 7, 1 << 20, 100, 3, 7, true},
      {"few pages of huge cards", 6, 20'000, false, 100, 50'000, 100, 1, 3, true},
      {"a server that never says last", 2, 10, true, 100, 1 << 20, 4, 4, 12, true},
  };
  for (const auto& c : cases) {
    PimServer::Limits fl{0, true, 3, 16, false};
    fl.never_last = c.never_last;
    PimServiceRig r(fl);
    PimLimits l;
    l.card_list.items = c.items;
    l.card_list.bytes = c.bytes;
    l.contact_pages = c.pages;
    r.svc->set_limits(l);
    auto home = r.fake.add_book(PimServer::kMe, Json{{"name", "Home"}});
    for (int i = 0; i < c.cards; ++i) {
      r.fake.add_card(PimServer::kMe, Json{{"@type", "Card"},
                                           {"addressBookIds", Json{{home, true}}},
                                           {"notes", Json{{"n", Json{{"note", std::string(c.note, 'n')}}}}}});
    }
    const Json listed = json::parse(r.svc->contacts_text(r.ctx, {}));
    EXPECT_EQ(r.calls("ContactCard/query").size(), c.want_queries) << c.name;
    EXPECT_EQ(listed.size(), c.want_cards) << c.name;
    // The default of false stands for a card without the mark, so the same line checks the
    // complete list and the cut ones.
    for (const auto& card : listed) EXPECT_EQ(card.value("answerCut", false), c.want_cut) << c.name;
  }
}

// Type and version are filled in when the caller leaves them out, and an empty set of books counts
// as none given. A book is chosen for the caller only when the choice is clear, as it is with a
// single one.
TEST(PimService, NewCardsGetDefaultsAndABook) {
  PimServiceRig r;
  auto only = r.fake.add_book(PimServer::kMe, Json{{"name", "Only"}});
  auto id = r.svc->save_contact(r.ctx, "", Json{{"name", Json{{"full", "Ann"}}}, {"addressBookIds", Json::object()}});
  Json card = r.fake.cards(PimServer::kMe).at(id);
  EXPECT_EQ(card["@type"], "Card");
  EXPECT_EQ(card["version"], "1.0");
  EXPECT_EQ(card["addressBookIds"], (Json{{only, true}}));

  // Two books, neither default: the card goes without, and the server refuses it.
  r.fake.add_book(PimServer::kMe, Json{{"name", "Second"}});
  EXPECT_EQ(error_text([&] {
              r.svc->save_contact(r.ctx, "", Json{{"name", Json{{"full", "Bo"}}}});
            }).rfind("the server refused to save changes to the contacts: it does not accept the value of ", 0),
            0u);
  EXPECT_FALSE(r.calls("ContactCard/set").back()["create"]["k"].contains("addressBookIds"));

  // The key is a path into the card, so the patch changes one member of the name and leaves the
  // rest of the name alone.
  r.svc->save_contact(r.ctx, id, Json{{"name/full", "Anne"}, {"uid", "u"}});
  EXPECT_EQ(r.fake.cards(PimServer::kMe).at(id)["name"]["full"], "Anne");
  r.svc->delete_contact(r.ctx, id);
  EXPECT_FALSE(r.fake.cards(PimServer::kMe).count(id));
}

TEST(PimService, AddressBooksSortShareAndDelete) {
  PimServiceRig r;
  r.fake.add_book(PimServer::kMe, Json{{"id", "b2"}, {"name", "Z"}, {"sortOrder", 1}});
  r.fake.add_book(PimServer::kMe, Json{{"id", "b1"}, {"name", "Y"}, {"sortOrder", 1}, {"isDefault", true}});
  auto books = r.svc->address_books(r.ctx);
  ASSERT_EQ(books.size(), 2u);
  EXPECT_EQ(books[0].id, "b1");
  EXPECT_TRUE(books[0].my_rights.may_write);
  EXPECT_EQ(books[0].right_names, (std::vector<std::string>{"mayRead", "mayWrite"}));
  r.svc->share_address_book(r.ctx, "b1", {});
  // The sharing map is sent as one whole value and not as paths for single principals. That is how
  // an empty map can take away shares the caller never listed.
  EXPECT_EQ(r.calls("AddressBook/set").back()["update"]["b1"], (Json{{"shareWith", Json::object()}}));
  auto id = r.svc->save_address_book(r.ctx, "", "New");
  EXPECT_EQ(r.svc->address_books(r.ctx).size(), 3u);
  r.svc->delete_address_book(r.ctx, id);
  EXPECT_EQ(r.svc->address_books(r.ctx).size(), 2u);
}

// ---- principals, availability, directory ------------------------------------------------

void add_people(PimServer& f) {
  // Each person serves a special case: the first and the last share an address that differs only
  // in case, one has its address as its name, one is a group, one is a room, and one has an
  // address without an at sign. The second argument is the busy time.
  f.add_principal(Json{{"id", "p1"},
                       {"type", "individual"},
                       {"name", "Ann Archer"},
                       {"email", "ann@example.com"},
                       {"capabilities", Json{{"urn:ietf:params:jmap:calendars", Json{{"mayShareWith", true}}}}}},
                  {Json{{"utcStart", "2026-03-02T09:00:00Z"}, {"utcEnd", "2026-03-02T10:00:00Z"}},
                   Json{{"utcStart", "2026-03-03T09:00:00Z"},
                        {"utcEnd", "2026-03-03T10:00:00Z"},
                        {"busyStatus", "tentative"},
                        {"event", Json{{"title", "Review"}}}}});
  f.add_principal(Json{{"id", "p2"},
                       {"type", "individual"},
                       {"name", "bob@example.com"},
                       {"email", "bob@example.com"},
                       {"description", "Bob Baker"}});
  f.add_principal(Json{{"id", "p3"}, {"type", "group"}, {"name", "Sales-Team"}, {"email", "sales@example.com"}});
  f.add_principal(Json{{"id", "p4"}, {"type", "resource"}, {"name", "Room Ann"}, {"email", "room@example.com"}});
  f.add_principal(Json{{"id", "p5"}, {"type", "individual"}, {"name", "No Mail"}, {"email", "nomail"}});
  f.add_principal(Json{{"id", "p6"}, {"type", "individual"}, {"name", "Ann Again"}, {"email", "ANN@example.com"}});
}

// A search for an address is sent as three queries, the last one with only the part before the at
// sign. The results are joined and narrowed to principals with that address, compared without
// case, so the room called Ann is not among them.
TEST(PimService, PrincipalsByAddressQueryThreeWaysAndFilter) {
  PimServiceRig r;
  add_people(r.fake);
  auto found = r.svc->principals(r.ctx, "ann@example.com", std::nullopt);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "Ann Again");
  EXPECT_EQ(found[1].name, "Ann Archer");
  EXPECT_TRUE(found[1].may_share_with);
  auto queries = r.calls("Principal/query");
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[2]["filter"], (Json{{"text", "ann"}}));
  // An empty list of ids asks for nobody and so gives nothing. Only an absent list makes the
  // search text count.
  EXPECT_TRUE(r.svc->principals(r.ctx, "x", std::vector<std::string>{}).empty());
}

// Six addresses need more calls than the server takes in one request, so the work is spread over
// several. The answer still has one entry for each address, in the order in which they were asked
// for.
TEST(PimService, AvailabilityIsSplitByTheCallLimit) {
  PimServiceRig r({0, true, 256, 4, false});  // requests of more than 4 calls are refused
  add_people(r.fake);
  std::vector<std::string> who{"ann@example.com",   "bob@example.com",  "nobody@example.com",
                               "sales@example.com", "room@example.com", "x@example.com"};
  auto av = r.svc->availability(r.ctx, who, at("2026-03-01T00:00:00Z"), at("2026-03-08T00:00:00Z"));
  ASSERT_EQ(av.size(), who.size());
  EXPECT_TRUE(av[0].known);
  EXPECT_EQ(av[0].name, "Ann Archer");
  ASSERT_EQ(av[0].busy.size(), 2u);
  // This period came without a busy status and is reported as confirmed, while the next one keeps
  // its own status and the title of its event.
  EXPECT_EQ(av[0].busy[0].status, "confirmed");
  EXPECT_EQ(av[0].busy[1].status, "tentative");
  EXPECT_EQ(av[0].busy[1].title, "Review");
  EXPECT_EQ(av[1].name, "Bob Baker");
  // An address the server does not know is not an error: it is only marked as unknown, so callers
  // must not read its empty busy list as free time.
  EXPECT_FALSE(av[2].known);
  EXPECT_TRUE(av[2].busy.empty());
  EXPECT_TRUE(av[2].error.empty());
  // A room has free/busy times like a person, although the directory search leaves it out.
  EXPECT_TRUE(av[4].known);
  for (const auto& req : r.fake.server().requests()) EXPECT_LE(req["methodCalls"].size(), 4u);
}

// Thirty addresses and a range of 62 days are the most that is accepted. From the first of March
// to the second of May is exactly 62 days and passes, one second more is refused, and so is a
// range that ends where it begins. The range is checked even when no address is given.
TEST(PimService, AvailabilityRefusesBadInput) {
  PimServiceRig r;
  std::vector<std::string> many(31, "a@example.com");
  EXPECT_EQ(
      error_text([&] { r.svc->availability(r.ctx, many, at("2026-03-01T00:00:00Z"), at("2026-03-02T00:00:00Z")); }),
      "at most 30 addresses");
  EXPECT_EQ(error_text([&] { r.svc->availability(r.ctx, {}, at("2026-03-01T00:00:00Z"), at("2026-05-02T00:00:01Z")); }),
            "invalid time range");
  EXPECT_EQ(error_text([&] { r.svc->availability(r.ctx, {}, at("2026-03-01T00:00:00Z"), at("2026-03-01T00:00:00Z")); }),
            "invalid time range");
  EXPECT_TRUE(r.svc->availability(r.ctx, {}, at("2026-03-01T00:00:00Z"), at("2026-05-02T00:00:00Z")).empty());
}

TEST(PimService, DirectorySearchRanksDedupesAndCaches) {
  PimServiceRig r({2, true, 256, 16, false});  // the server clamps every query to 2 ids
  add_people(r.fake);
  // The text is trimmed before it is compared, so the blanks do not matter. Of the two principals
  // with the same address the one listed first is kept.
  auto hits = r.svc->search_directory(r.ctx, "  an ", 10);
  // Resources and principals without an address are never listed; "Ann
  // Again" shares Ann's address and goes.
  std::vector<std::string> names;
  for (auto& h : hits) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Ann Archer"}));
  // "ba": a later word of the name comes before a match inside a word.
  r.fake.add_principal(Json{{"id", "p7"}, {"type", "individual"}, {"name", "Abbas Kahn"}, {"email", "ak@example.com"}});
  r.fake.add_principal(
      Json{{"id", "p8"}, {"type", "individual"}, {"name", "Barbara Zed"}, {"email", "bz@example.com"}});
  // After trimming only one letter is left, which is too short for a search, so the answer is
  // empty although several names contain it.
  EXPECT_TRUE(r.svc->search_directory(r.ctx, " a ", 10).empty());
  // A limit of zero does not mean no results but leaves the number to the service. The match on
  // "team" also shows that a hyphen starts a new word of a name.
  auto sales = r.svc->search_directory(r.ctx, "team", 0);
  ASSERT_EQ(sales.size(), 1u);
  EXPECT_EQ(sales[0].kind, "group");
  // The whole directory was paged in: searches within its life ask the
  // server nothing more (the two principals added above stay unseen).
  r.fake.server().clear_requests();
  auto ba = r.svc->search_directory(r.ctx, "ba", 80);
  EXPECT_TRUE(r.fake.server().requests().empty());
  ASSERT_EQ(ba.size(), 1u);
  EXPECT_EQ(ba[0].name, "Bob Baker");
  PimLimits fresh;
  // With a life of zero the cached directory counts as expired on its next use, so the following
  // search loads it again and sees the two late principals.
  fresh.directory_life = std::chrono::seconds(0);
  r.svc->set_limits(fresh);
  ba = r.svc->search_directory(r.ctx, "ba", 80);
  names.clear();
  for (auto& h : ba) names.push_back(h.name);
  // The order is by kind of match and not by alphabet: first a name that begins with the text,
  // then one with a later word that does, then one that only contains it inside a word.
  EXPECT_EQ(names, (std::vector<std::string>{"Barbara Zed", "Bob Baker", "Abbas Kahn"}));
}

// The cache takes the first two principals and is not marked complete. A search cannot rely on it
// alone then, so the same text also goes to the server and the answers are joined.
TEST(PimService, DirectoryLargerThanTheCacheAlsoAsksTheServer) {
  PimServiceRig r;
  PimLimits l;
  l.directory_size = 2;
  r.svc->set_limits(l);
  add_people(r.fake);
  auto hits = r.svc->search_directory(r.ctx, "sales", 5);
  ASSERT_EQ(hits.size(), 1u);  // p3 is past the cache, found by the server search
  EXPECT_EQ(hits[0].email, "sales@example.com");
  bool searched = false;
  for (auto& q : r.calls("Principal/query")) searched = searched || q["filter"] == Json{{"text", "sales"}};
  EXPECT_TRUE(searched);
}

// ---- sieve ----------------------------------------------------------------------------

TEST(PimService, SieveScriptsAreSavedValidatedActivatedAndDeleted) {
  PimServiceRig r;
  auto id = r.svc->save_sieve_script(r.ctx, "", "corvane", "require \"fileinto\";\nfileinto \"Junk\";\n", true);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(r.fake.active_script(), id);
  // The script has no id yet when the request is written, so "#s" refers to the one created in the
  // same call. The server activates it only if the creation succeeds.
  EXPECT_EQ(r.calls("SieveScript/set").back()["onSuccessActivateScript"], "#s");
  auto scripts = r.svc->sieve_scripts(r.ctx);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_TRUE(scripts[0].is_active);
  EXPECT_EQ(scripts[0].content, "require \"fileinto\";\nfileinto \"Junk\";\n");

  // The script uses fileinto without requiring it, which makes it invalid. The error must leave
  // the stored script as it was, which is why the content is read once more afterwards.
  auto err = error_text([&] { r.svc->save_sieve_script(r.ctx, id, "corvane", "fileinto \"x\";\n", false); });
  EXPECT_EQ(err.rfind("invalid sieve script: ", 0), 0u) << err;
  EXPECT_NE(err.find("fileinto"), std::string::npos) << err;  // sievec's own words
  EXPECT_EQ(r.svc->sieve_scripts(r.ctx)[0].content, "require \"fileinto\";\nfileinto \"Junk\";\n");

  r.svc->set_sieve_active(r.ctx, "");
  EXPECT_EQ(r.fake.active_script(), "");
  // Turning scripts off is not a change to any one script, so the call has no update part. It also
  // has to come before the deletion, because a JMAP server refuses to destroy an active script.
  EXPECT_FALSE(r.calls("SieveScript/set").back().contains("update"));
  r.svc->delete_sieve_script(r.ctx, id);
  EXPECT_TRUE(r.fake.scripts().empty());
}

TEST(PimService, LongSieveScriptIsMarkedAndNotSavedBack) {
  PimServiceRig r;
  PimLimits l;
  // The script begins with 2 + 36 = 38 plain bytes, so the euro sign takes bytes 39 to 41. A cut
  // at 40 has to move back to 38 to leave valid UTF-8.
  l.sieve_read = 40;
  r.svc->set_limits(l);
  // The 40th byte falls inside the three-byte euro sign.
  std::string script = "# " + std::string(36, '1') + "\xE2\x82\xAC\nkeep;\n";
  ASSERT_EQ(script.substr(38, 3), "\xE2\x82\xAC");
  auto id = r.fake.add_sieve("big", script, true);
  auto scripts = r.svc->sieve_scripts(r.ctx);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_TRUE(scripts[0].truncated);
  EXPECT_EQ(scripts[0].content, script.substr(0, 38));
  EXPECT_TRUE(valid_utf8(scripts[0].content));
  // The mark is part of the JSON as well, so whoever receives a script in that form can tell that
  // its text is incomplete.
  EXPECT_EQ(json::to_json(scripts[0])["truncated"], true);

  // Saving the shortened text would erase everything behind the cut, so changes to this script are
  // refused. The comparison with the stored blob shows that nothing was written.
  auto err = error_text([&] { r.svc->save_sieve_script(r.ctx, id, "big", scripts[0].content + "keep;\n", false); });
  EXPECT_NE(err.find("cannot be edited here"), std::string::npos) << err;
  EXPECT_EQ(r.fake.blob(r.fake.scripts().at(id)["blobId"].get<std::string>()), script);
  // A new script may still be written.
  EXPECT_FALSE(r.svc->save_sieve_script(r.ctx, "", "small", "keep;\n", false).empty());
}

// The cut moves back to the last complete character: a two-byte letter after "a" is dropped at 2
// and kept at 3. A four-byte character at the start leaves nothing at 3, so the result can be
// empty though the text is not.
TEST(PimService, CutNeverSplitsACharacter) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  for (const auto& c :
       {Case{"abc", 5, "abc"}, Case{"abcdef", 3, "abc"}, Case{"a\xC3\xA9z", 2, "a"}, Case{"a\xC3\xA9z", 3, "a\xC3\xA9"},
        Case{"\xF0\x9F\x98\x80x", 3, ""}, Case{"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"}}) {
    EXPECT_EQ(cut_utf8(c.in, c.max), c.out) << c.in << " " << c.max;
  }
}

// ---- the account manager --------------------------------------------------------------

// A manager with one "jmap" account "a1" on the server, connected.
struct ManagerRig {
  // The steps follow from one another: the builder for "jmap" must be registered, the account
  // stored and its password in the keyring before reconnect can bring the account up.
  explicit ManagerRig(const std::string& url) {
    cfg = config::open(dir / "config");
    keys = std::make_unique<keyring::FileStore>(dir / "config", [] { return std::optional<std::string>("test"); });
    mgr = app::make_manager(*cfg, *keys, bus, Logger());
    register_jmap_builder(*mgr);
    config::Account a;
    a.id = "a1";
    a.type = "jmap";
    a.name = "J";
    a.email = "j@example.com";
    a.username = "j";
    config::edit_part<jmapmail::RecordPart>(a, [&](jmapmail::RecordPart& p) { p.jmap_url = url; });
    a.validate();
    cfg->put_account(a);
    keys->set(a.secret_key(), "pw");
    mgr->reconnect(Context(), "a1");
  }
  // The manager is shut down before the members go. It is declared last and so is also destroyed
  // first, ahead of the settings, the keyring and the bus it was made with.
  ~ManagerRig() { mgr->shutdown(); }
  corvane::testing::TempDir dir;
  std::unique_ptr<config::Store> cfg;
  std::unique_ptr<keyring::FileStore> keys;
  app::Bus bus;
  std::shared_ptr<app::Manager> mgr;
};

// Each store of a shared account is tried on its own. When its calendars cannot be read, only that
// flag and that pointer are withdrawn, and the account stays as long as something else in it
// works.
TEST(PimService, ASharedAccountWhoseCalendarsFailKeepsItsAddressBooks) {
  PimServer f;
  f.add_book(PimServer::kShared, Json{{"id", "tb"}, {"name", "Team book"}});
  f.fail("Calendar/get");
  ManagerRig m(f.session_url());
  auto st = m.mgr->statuses();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_FALSE(st[1].capabilities["calendars"]);
  EXPECT_TRUE(st[1].capabilities["contacts"]);
  EXPECT_TRUE(st[1].capabilities["principals"]);
  EXPECT_FALSE(m.mgr->get("a1~team")->calendars);

  f.fail("AddressBook/get");
  // The session changes and the rebuilt children find nothing usable.
  auto s = f.server().session();
  // Renaming the account makes the session differ from the one the manager knows, which is what
  // causes the shared accounts to be built again. A refresh with the same content would not test
  // that.
  s["accounts"]["team"]["name"] = "Team 2";
  f.server().set_session(s);
  m.mgr->get("a1")->session->refresh_session(Context());
  // The rebuild does not have to be finished when the refresh returns, so the test looks again
  // every 50 ms, for at most 100 × 50 ms = 5 s. Then only the main account may remain.
  for (int i = 0; i < 100 && m.mgr->statuses().size() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(m.mgr->statuses().size(), 1u);
}

TEST(PimService, TheAccountManagerOffersTheStoresAndSharedCalendars) {
  PimServer f;
  f.add_calendar(PimServer::kShared, Json{{"id", "tc"}, {"name", "Team calendar"}});
  f.add_book(PimServer::kShared, Json{{"id", "tb"}, {"name", "Team book"}});
  ManagerRig m(f.session_url());
  auto& mgr = m.mgr;

  auto acc = mgr->get("a1");
  ASSERT_TRUE(acc);
  EXPECT_TRUE(acc->pim);
  EXPECT_TRUE(acc->calendars);
  EXPECT_TRUE(acc->contacts);
  EXPECT_TRUE(acc->directory);
  EXPECT_TRUE(acc->availability);
  // The cast checks the concrete type, since a pointer that is merely set would not show that the
  // files come from this backend.
  EXPECT_TRUE(std::dynamic_pointer_cast<FileNodeService>(acc->files));
  EXPECT_TRUE(acc->vacation);
  // What the server offers beyond the stores, asked of the account.
  EXPECT_NE(acc->server_ops(), nullptr);
  EXPECT_NE(acc->file_attacher(), nullptr);

  auto st = mgr->statuses();
  ASSERT_EQ(st.size(), 2u);  // the mail-only shared account has no readable mail and goes
  EXPECT_EQ(st[1].id, "a1~team");
  auto caps = st[1].capabilities;
  // The shared account offers calendars and contacts but no readable mail, so a caller must look
  // at the flags and cannot assume that every account has a mailbox.
  EXPECT_FALSE(caps["mail"]);
  EXPECT_TRUE(caps["calendars"]);
  EXPECT_TRUE(caps["contacts"]);
  EXPECT_TRUE(caps["principals"]);
  EXPECT_TRUE(caps["sieve"]);
  EXPECT_TRUE(caps["submission"]);
  EXPECT_FALSE(caps["quota"]);
  auto child = mgr->get("a1~team");
  ASSERT_TRUE(child && child->calendars && child->contacts);
  // The child's stores are bound to the shared account, so they list the team's calendar and book
  // and nothing of the main account.
  auto cals = child->calendars->calendars(Context());
  ASSERT_EQ(cals.size(), 1u);
  EXPECT_EQ(cals[0].name, "Team calendar");
  EXPECT_EQ(child->contacts->address_books(Context()).at(0).name, "Team book");
  // The directory is offered on the main account alone, so code that works on a shared account
  // must expect this pointer to be null.
  EXPECT_FALSE(child->directory);
}

}  // namespace
}  // namespace corvane::jmapmail
