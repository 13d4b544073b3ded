/*
 * Sends HTTP requests to a running test server and checks three results together: the status and
 * body of the answer, the calls that reached the account's store, and the change events announced.
 * In the shared fixture, "full" and "dav1" have different sets of services, and "plain" lacks
 * calendars, address books and free/busy. Reading a call log or the event list also empties it, so
 * a test must drain both before the next request or leftovers spoil the next exact comparison. The
 * last two tests build their own rigs, one to restart accounts without their servers and one to
 * put the JMAP service behind the routes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "api/pim_routes.h"
#include "pim/card_reading.h"
#include "support/pim_routes_server.h"
#include "backends/jmap/file_nodes.h"
#include "backends/jmap/pim_service.h"
#include "support/eventually.h"
#include "support/http_clients.h"
#include "support/jmap_pim_fake.h"
#include "netutil/tls_options.h"

namespace corvane::api::testing {
namespace {

using namespace std::chrono_literals;

// The routes find these operations on the JMAP backend's own services.
static_assert(std::is_base_of_v<app::PimServerOps, jmapmail::PimService>);
static_assert(std::is_base_of_v<app::StoredFileAttacher, jmapmail::FileNodeService>);

// One response reduced to what the tests compare. A status of 0 means that no response came back,
// and a null body means that the text was not JSON.
struct Answer {
  int status = 0;
  Json body;
  std::string text;
  std::string answer_cut;  // the occurrence answer's mark, when set
};

// The test framework builds a new fixture for each test, so faults set on a kit and changes to an
// account do not carry over from one test to the next. Within one test they stay until reset.
class PimRoutes : public ::testing::Test {
 protected:
  PimRoutes() {
    for (const char* id : {"full", "dav1", "plain"}) rig.add_account(id);
    rig.events();
    // Adding accounts may itself log calls and raise events. Both are emptied here, so that the
    // first comparison in a test sees just what its own request caused.
    for (const char* id : {"full", "dav1", "plain"}) rig.kit(id).log.take();
  }

  // The body is used for PATCH, PUT and POST and ignored for GET and DELETE. A method name not
  // listed here is sent as POST, so a mistyped one in a table would test the wrong route.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto c = rig.client();
    httplib::Result res = method == "GET"      ? c.Get(path)
                          : method == "DELETE" ? c.Delete(path)
                          : method == "PATCH"  ? c.Patch(path, body, "application/json")
                          : method == "PUT"    ? c.Put(path, body, "application/json")
                                               : c.Post(path, body, "application/json");
    // A transport failure is recorded without ending the test. The caller goes on with an empty
    // Answer, and its check for a status such as 200 then fails too.
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return {};
    }
    Answer a{res->status, Json(), res->body, res->get_header_value(std::string(kAnswerCutHeader))};
    // Some answers may be plain text. A parse error is swallowed and leaves the body null, while
    // the raw text stays available for failure messages and for error().
    try {
      a.body = json::parse(res->body);
    } catch (const Error&) {
    }
    return a;
  }
  // Gives the "error" member of an object, or an empty string if it has none. For any other body
  // it falls back to the raw text, so a mismatch shows what the server really sent.
  std::string error(const Answer& a) { return a.body.is_object() ? a.body.value("error", "") : a.text; }
  std::vector<std::string> calls(const std::string& id) { return rig.kit(id).log.take(); }

  PimRig rig;
};

TEST_F(PimRoutes, CalendarChangesAnswerTheIdAndAnnounceOnlySuccess) {
  // The call column holds the exact log line, arguments separated by a space. A create has no id,
  // which shows as two spaces: "save_calendar  {...}". The table also fixes that "cal%2F1" reaches
  // the store as "cal/1", that the key "EVENT" is read like "event", and that the address book
  // name " Friends " keeps its outer spaces.
  struct Case {
    std::string method, path, body;
    std::string answer_id;
    std::string call;
    std::string event;
  } cases[] = {
      {"POST", "/api/accounts/dav1/calendars", R"({"name":"Home","color":"#f00"})", "cal-new",
       R"(save_calendar  {"color":"#f00","name":"Home"})", "calendar.changed dav1"},
      {"PATCH", "/api/accounts/dav1/calendars/cal%2F1", R"({"name":"Renamed"})", "cal/1",
       R"(save_calendar cal/1 {"name":"Renamed"})", "calendar.changed dav1"},
      {"POST", "/api/accounts/dav1/events", R"({"event":{"title":"A"},"sendScheduling":true})", "ev-new",
       R"(save_event  {"title":"A"} send)", "calendar.changed dav1"},
      {"PATCH", "/api/accounts/dav1/events/ev1", R"({"EVENT":{}})", "ev1", "save_event ev1 {} nosend",
       "calendar.changed dav1"},
      {"POST", "/api/accounts/dav1/addressbooks", R"({"name":" Friends "})", "book-new", "save_address_book   Friends ",
       "contacts.changed dav1"},
      {"PATCH", "/api/accounts/dav1/addressbooks/book1", R"({"name":"Team"})", "book1", "save_address_book book1 Team",
       "contacts.changed dav1"},
      {"POST", "/api/accounts/dav1/contacts", R"({"name":{"full":"Carol"}})", "card-new",
       R"(save_contact  {"name":{"full":"Carol"}})", "contacts.changed dav1"},
      {"PATCH", "/api/accounts/dav1/contacts/card1", R"({"emails/e1/address":"c@example.org"})", "card1",
       R"(save_contact card1 {"emails/e1/address":"c@example.org"})", "contacts.changed dav1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 200) << a.text;
    Json want{{"id", c.answer_id}};
    // A store that sends what it is asked to says so.
    if (c.body.find("\"sendScheduling\":true") != std::string::npos) want["invitations"] = "sent";
    EXPECT_EQ(a.body, want);
    EXPECT_EQ(calls("dav1"), std::vector<std::string>{c.call});
    // Comparing the whole list proves that a change is announced once, for the right account and
    // the right kind of data.
    EXPECT_EQ(rig.events(), std::vector<std::string>{c.event});

    // The same change failing in the store announces nothing.
    rig.kit("dav1").log.fail_with(Error("dav: server said no"));
    a = call(c.method, c.path, c.body);
    // The fault stays on the kit until it is cleared. Without this the next case would fail on its
    // first, successful request.
    rig.kit("dav1").log.fail_with(std::nullopt);
    // A plain store error becomes 502 with its text unchanged. The settings test shows the other
    // path, where an error wrapping ErrInvalidInput becomes 400.
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(error(a), "dav: server said no");
    EXPECT_TRUE(rig.events().empty());
    // Discards whatever the failing request logged, so the next case starts with an empty log.
    calls("dav1");
  }
}

TEST_F(PimRoutes, DeletesAndReads) {
  // An empty event column means that nothing may be announced, which is the rule for reads. For
  // deleting an event, notify=1 asks for notices, while notify=true counts as quiet, just like
  // leaving it out. For contacts, a missing and an empty addressbook both reach the store as no
  // filter, logged as "[]".
  struct Case {
    std::string method, path;
    std::string call;
    std::string event;
  } cases[] = {
      {"DELETE", "/api/accounts/dav1/calendars/cal1", "delete_calendar cal1", "calendar.changed dav1"},
      {"DELETE", "/api/accounts/dav1/events/ev1?notify=1", "delete_event ev1 notify", "calendar.changed dav1"},
      {"DELETE", "/api/accounts/dav1/events/ev1?notify=true", "delete_event ev1 quiet", "calendar.changed dav1"},
      {"DELETE", "/api/accounts/dav1/events/ev1", "delete_event ev1 quiet", "calendar.changed dav1"},
      {"DELETE", "/api/accounts/dav1/addressbooks/book1", "delete_address_book book1", "contacts.changed dav1"},
      {"DELETE", "/api/accounts/dav1/contacts/card1", "delete_contact card1", "contacts.changed dav1"},
      {"GET", "/api/accounts/dav1/calendars", "calendars", ""},
      {"GET", "/api/accounts/dav1/events/ev%2F9", "event ev/9", ""},
      {"GET", "/api/accounts/dav1/addressbooks", "address_books", ""},
      {"GET", "/api/accounts/dav1/contacts", "contacts []", ""},
      {"GET", "/api/accounts/dav1/contacts?addressbook=", "contacts []", ""},
      {"GET", "/api/accounts/dav1/contacts?addressbook=book1", "contacts [book1]", ""},
      {"GET", "/api/accounts/dav1/contacts/card%2F9", "contact card/9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = call(c.method, c.path);
    EXPECT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(calls("dav1"), std::vector<std::string>{c.call});
    auto ev = rig.events();
    EXPECT_EQ(ev, c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event});
  }
  Answer a = call("GET", "/api/accounts/dav1/events/ev1");
  EXPECT_EQ(a.body, (Json{{"id", "ev1"}, {"title", "Planning"}}));
  a = call("GET", "/api/accounts/dav1/contacts");
  // Indexing a body that is not an array would throw or abort, so the test stops here if the shape
  // is wrong.
  ASSERT_TRUE(a.body.is_array());
  EXPECT_EQ(a.body[0]["id"], "card1");
}

// The editor of a card the list cut reads it whole; one too large for that
// is refused in the store's plain words.
TEST_F(PimRoutes, ACardTooLargeToReadWholeIsRefusedInPlainWords) {
  // The fault makes the store itself report the card as too large, so the test covers how the
  // route translates that error and needs no huge card.
  rig.kit("dav1").log.fail_with(pim::ErrCardTooLarge);
  Answer a = call("GET", "/api/accounts/dav1/contacts/card1");
  rig.kit("dav1").log.fail_with(std::nullopt);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(error(a), pim::ErrCardTooLarge.text());
}

TEST_F(PimRoutes, EventBodiesAndCalendarBodies) {
  // An empty error column on a 400 row means that the exact wording is left open, and just the
  // "bad request: " prefix is checked below. A null event counts as missing, but an empty object
  // is a valid event and reaches the store.
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/accounts/dav1/events", R"({"event":null})", 400, "bad request: event missing"},
      {"POST", "/api/accounts/dav1/events", R"({"sendScheduling":true})", 400, "bad request: event missing"},
      {"POST", "/api/accounts/dav1/events", R"({"event":{}})", 200, ""},
      {"POST", "/api/accounts/dav1/events", R"({"event":"x"})", 400,
       "bad request: invalid JSON: event must be an object"},
      {"POST", "/api/accounts/dav1/calendars", "[1]", 400, ""},
      {"POST", "/api/accounts/dav1/calendars", "not json", 400, ""},
      {"POST", "/api/accounts/dav1/contacts", "\"card\"", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Answer a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    if (!c.error.empty()) {
      EXPECT_EQ(error(a), c.error);
    }
    if (c.status == 400) {
      EXPECT_EQ(error(a).rfind("bad request: ", 0), 0u) << error(a);
      // A malformed body must be refused before the store is called, otherwise a bad request could
      // leave a half-made change.
      EXPECT_TRUE(calls("dav1").empty());
    }
    calls("dav1");
  }
}

// An answer whose bounds left out what its occurrences cannot mark (here
// all of it), or that could not read a calendar, says so beside the list,
// which old callers read as before; the calendars not read are named there,
// each encoded as one item of the list.
TEST_F(PimRoutes, AnOccurrenceAnswerCutBeforeItHeldAnythingCarriesTheMark) {
  // The calendar names steer the fake store: "cut" gives an empty, shortened answer, and names
  // starting with "unread" count as calendars that could not be read. In the last row the name
  // decodes to a text with a space, an accented letter, a percent sign and a colon. The header
  // must encode it again, and the colon, sent bare in the query, comes back as %3A.
  struct Case {
    std::string calendars;
    std::size_t count;
    std::string mark;
    std::string unread;
  } cases[] = {
      {"cut", 0, "1", ""},
      {"cal1", 1, "", ""},
      {"cal1,unread-1", 1, "1", "unread-1"},
      {"unread%20%C3%A9%25:%201,cal1,unread.2", 1, "1", "unread%20%C3%A9%25%3A%201,unread.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calendars);
    Answer a =
        call("GET", "/api/accounts/dav1/occurrences?from=2024-01-01T00:00:00Z&to=2024-01-02T00:00:00Z&calendars=" +
                        c.calendars);
    EXPECT_EQ(a.status, 200) << a.text;
    ASSERT_TRUE(a.body.is_array()) << a.text;
    EXPECT_EQ(a.body.size(), c.count);
    // The mark travels in a header, because an empty list has no occurrence that could carry it.
    // In the plain "cal1" row the header must be absent, which reads as an empty string.
    EXPECT_EQ(a.answer_cut, c.mark);
    // As a browser reads it: httplib's client decodes header values.
    netutil::HttpRequest raw;
    raw.url =
        "http://127.0.0.1:" + std::to_string(rig.port) +
        "/api/accounts/dav1/occurrences?from=2024-01-01T00:00:00Z&to=2024-01-02T00:00:00Z&calendars=" + c.calendars;
    // This request does not go through rig.client(), so it has to bring the server's token itself.
    raw.headers.add("X-Corvane-Token", rig.server->token());
    EXPECT_EQ(corvane::testing::fake_server_http().send(Context(), raw).headers.get(kUnreadCalendarsHeader), c.unread);
    // When a calendar was not read but others gave occurrences, the first item carries the mark as
    // well. The "cut" row must stay out of this branch, since its list is empty and has no item 0.
    if (!c.unread.empty()) {
      EXPECT_EQ(a.body[0].value("answerCut", false), true) << a.text;
    }
    // Two requests were made in this round, one through each client, and both left calls in the
    // log.
    calls("dav1");
  }
}

TEST_F(PimRoutes, OccurrenceWindowZoneAndCalendars) {
  // The window may be at most 400 days long: 2024 is a leap year, so 366 days lead to 2025-01-01
  // and 34 more to 2025-02-04. One nanosecond beyond that is refused. Bounds are compared as
  // instants, so 01:00 at +01:00 equals 00:00Z and the window is empty. In the calendars list an
  // empty entry between commas is kept, as "[a||b]", while an empty list gives "[]".
  struct Case {
    std::string query;
    int status;
    std::string call;
  } cases[] = {
      {"from=2024-01-01T00:00:00Z&to=2025-02-04T00:00:00Z&tz=Europe/Berlin", 200,
       "occurrences [] 2024-01-01T00:00:00Z 2025-02-04T00:00:00Z Europe/Berlin"},  // exactly 400 days
      {"from=2024-01-01T00:00:00Z&to=2025-02-04T00:00:01Z", 400, ""},
      {"from=2024-01-01T00:00:00Z&to=2025-02-04T00:00:00.000000001Z", 400, ""},
      {"from=2024-01-01T01:00:00%2B01:00&to=2024-01-01T00:00:00Z", 400, ""},  // to equals from
      {"from=2024-01-01T00:00:00&to=2024-01-02T00:00:00Z", 400, ""},          // no offset
      {"to=2024-01-02T00:00:00Z", 400, ""},
      {"from=2024-01-01T00:00:00Z&to=2024-01-02T00:00:00Z&calendars=a,b%2Fc", 200, "occurrences [a|b/c]"},
      {"from=2024-01-01T00:00:00Z&to=2024-01-02T00:00:00Z&calendars=a,,b", 200, "occurrences [a||b]"},
      {"from=2024-01-01T00:00:00Z&to=2024-01-02T00:00:00Z&calendars=", 200, "occurrences []"},
      {"from=2024-01-01T00:00:00Z&to=2024-01-02T00:00:00Z&calendars=a,..", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = call("GET", "/api/accounts/dav1/occurrences?" + c.query);
    EXPECT_EQ(a.status, c.status) << a.text;
    auto got = calls("dav1");
    if (c.status == 400) {
      EXPECT_TRUE(got.empty());
      // The row with ".." has a good time range and fails on the calendar id instead, so its
      // message is a different one.
      if (c.query.find("..") == std::string::npos) {
        EXPECT_EQ(error(a), "bad request: invalid time range");
      }
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    // Just the start is compared, because most rows leave out the times and the zone that the log
    // line goes on with.
    EXPECT_EQ(got[0].substr(0, c.call.size()), c.call);
  }

  // An unknown zone name gives the machine's zone without an error.
  std::string local = date::current_zone()->name();
  for (const char* tz : {"Nowhere/Atlantis", "", "../etc/passwd"}) {
    Answer a =
        call("GET",
             std::string("/api/accounts/dav1/occurrences?from=2024-01-01T00:00:00Z&to=2024-01-02T00:00:00Z&tz=") + tz);
    EXPECT_EQ(a.status, 200) << a.text;
    auto got = calls("dav1");
    ASSERT_EQ(got.size(), 1u);
    // The zone is the last word of the log line, so the text after the last space is the name that
    // the store was given.
    EXPECT_EQ(got[0].substr(got[0].rfind(' ') + 1), local) << tz;
  }
}

TEST_F(PimRoutes, IdsAreCheckedBeforeAnyStoreSeesThem) {
  // Decoded once: an escaped slash stays inside the id, an escaped percent
  // stays a percent.
  EXPECT_EQ(call("GET", "/api/accounts/dav1/events/a%2Fb%2525").status, 200);
  EXPECT_EQ(calls("dav1"), std::vector<std::string>{"event a/b%25"});

  // Each entry is a method and a path separated by one space. The ids decode to dot segments, to
  // text with ".." between slashes, or to a NUL, a line feed or a byte that is not valid UTF-8.
  // Ids in the query and in the middle of a path are covered as well as those at the end.
  const char* bad[] = {
      "DELETE /api/accounts/dav1/events/..",
      "DELETE /api/accounts/dav1/events/%2E%2E",
      "DELETE /api/accounts/dav1/events/cal1%2F..%2F",
      "DELETE /api/accounts/dav1/calendars/.",
      "PATCH /api/accounts/dav1/calendars/a%00b",
      "GET /api/accounts/dav1/events/a%0Ab",
      "DELETE /api/accounts/dav1/contacts/%FF",
      "PATCH /api/accounts/dav1/addressbooks/..%2Fother",
      "GET /api/accounts/dav1/contacts?addressbook=..",
      "PUT /api/accounts/full/addressbooks/%2E/sharing",
      "DELETE /api/accounts/full/sieve/..",
  };
  for (const char* req : bad) {
    SCOPED_TRACE(req);
    std::string s = req;
    auto sp = s.find(' ');
    // The body is valid JSON, so a 400 here cannot come from parsing it. It has to come from the
    // id.
    Answer a = call(s.substr(0, sp), s.substr(sp + 1), "{}");
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_NE(error(a).find("bad request: invalid "), std::string::npos) << error(a);
    // Both logs are checked because the entries address two accounts. A call in either would mean
    // that the id got as far as a store.
    EXPECT_TRUE(calls("dav1").empty());
    EXPECT_TRUE(calls("full").empty());
    EXPECT_TRUE(rig.events().empty());
  }
}

TEST_F(PimRoutes, AccountsWithoutTheService) {
  // Several bodies are not JSON, and the occurrences row has no time range, yet the answer names
  // the missing service. The routes must therefore look for the service before they read the
  // input. An account that does not exist answers 503 and not 400.
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/accounts/plain/calendars", "", 400, "bad request: the account has no calendars"},
      {"GET", "/api/accounts/plain/occurrences", "", 400, "bad request: the account has no calendars"},
      {"GET", "/api/accounts/plain/contacts", "", 400, "bad request: the account has no address books"},
      {"POST", "/api/accounts/plain/addressbooks", "{}", 400, "bad request: the account has no address books"},
      {"POST", "/api/accounts/dav1/ical/parse", R"({"blobId":"b"})", 400,
       "bad request: feature not supported by this account"},
      {"POST", "/api/accounts/dav1/ical/respond", R"({"blobId":"b","status":"accepted"})", 400,
       "bad request: feature not supported by this account"},
      {"PUT", "/api/accounts/dav1/addressbooks/book1/sharing", "{}", 400,
       "bad request: feature not supported by this account"},
      {"POST", "/api/accounts/dav1/online-meetings", "{}", 400,
       "bad request: the account cannot create online meetings"},
      {"POST", "/api/accounts/plain/availability", "not json", 400,
       "bad request: the account offers no free/busy information"},
      {"GET", "/api/accounts/dav1/vacation", "", 400, "bad request: feature not supported by this account"},
      {"PUT", "/api/accounts/dav1/vacation", "not json", 400, "bad request: feature not supported by this account"},
      {"PUT", "/api/accounts/dav1/rules", "not json", 400, "bad request: feature not supported by this account"},
      {"GET", "/api/accounts/dav1/sieve", "", 400, "bad request: feature not supported by this account"},
      {"GET", "/api/accounts/dav1/principals", "", 400, "bad request: feature not supported by this account"},
      {"GET", "/api/accounts/dav1/directory?q=ab", "", 400,
       "bad request: the account has no address book of an organisation"},
      {"GET", "/api/accounts/nobody/calendars", "", 503, "account is not connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    // Just the start of the message is compared, so a route may add detail after it.
    EXPECT_EQ(error(a).substr(0, c.error.size()), c.error);
  }
}

TEST_F(PimRoutes, InvitationsAndSharing) {
  // The identity has a different address from the account. The expected call lists the account's
  // own address first and then the alias, so an invitation sent to either can be matched.
  rig.kit("full").mail->set_identities({mail::Identity{"i1", "Full", "full.alias@example.org"}});
  Answer a = call("POST", "/api/accounts/full/ical/respond", R"({"blobId":"B1","status":"accepted"})");
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body, (Json{{"id", "ev-answered"}}));
  EXPECT_EQ(calls("full"),
            std::vector<std::string>{"respond_invitation B1 [full@example.org|full.alias@example.org] accepted"});
  EXPECT_EQ(rig.events(), std::vector<std::string>{"calendar.changed full"});

  // Without readable identities the account's own address is enough.
  rig.kit("full").mail->fail("identities", Error("jmap: identities failed"));
  a = call("POST", "/api/accounts/full/ical/respond", R"({"blobId":"B1","status":"declined"})");
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(calls("full"), std::vector<std::string>{"respond_invitation B1 [full@example.org] declined"});
  // Drops the event of the declined invitation. The check after the parse request then proves that
  // parsing alone announces nothing.
  rig.events();

  a = call("POST", "/api/accounts/full/ical/parse", R"({"blobId":"B2"})");
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body, Json::array({Json{{"title", "Invitation"}}}));
  EXPECT_EQ(calls("full"), std::vector<std::string>{"parse_icalendar B2"});
  EXPECT_TRUE(rig.events().empty());

  // Builds a sharing body for n distinct principals, p0 to p(n-1). The keys must differ, because
  // equal keys in a JSON object would collapse into one share.
  auto shares = [](int n) {
    Json m = Json::object();
    for (int i = 0; i < n; ++i) m["p" + std::to_string(i)] = Json{{"mayRead", true}};
    return json::dump(Json{{"shareWith", m}});
  };
  // 500 shares is the largest accepted number. With 501 the route refuses before it calls the
  // store.
  a = call("PUT", "/api/accounts/full/addressbooks/book1/sharing", shares(500));
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(calls("full"), std::vector<std::string>{"share_address_book book1 500"});
  EXPECT_EQ(rig.events(), std::vector<std::string>{"contacts.changed full"});
  a = call("PUT", "/api/accounts/full/addressbooks/book1/sharing", shares(501));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(error(a), "bad request: too many shares");
  EXPECT_TRUE(calls("full").empty());
  // A body without "shareWith" counts as an empty set of shares. It is still passed to the store,
  // logged with 0, and announced as a change.
  a = call("PUT", "/api/accounts/full/addressbooks/book1/sharing", "{}");
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(calls("full"), std::vector<std::string>{"share_address_book book1 0"});
  EXPECT_EQ(rig.events(), std::vector<std::string>{"contacts.changed full"});
}

TEST_F(PimRoutes, OnlineMeetings) {
  // The log line holds provider, subject and length in seconds. Without an end the meeting lasts
  // 3600 seconds, and an empty subject shows as two spaces. The longest meeting is 744 hours,
  // which is 31 days or 2678400 seconds, exactly from 1 May to 1 June. An end equal to or before
  // the start is refused.
  struct Case {
    std::string body;
    int status;
    std::string call;
  } cases[] = {
      {"{}", 200, "create_online_meeting teamsForBusiness  3600"},
      {R"({"provider":"other","subject":"Sync","start":"2024-05-01T10:00:00Z"})", 200,
       "create_online_meeting other Sync 3600"},
      {R"({"start":"2024-05-01T10:00:00Z","end":"2024-05-01T10:00:00Z"})", 400, ""},
      {R"({"start":"2024-05-01T10:00:00Z","end":"2024-05-01T09:00:00Z"})", 400, ""},
      {R"({"start":"2024-05-01T10:00:00Z","end":"2024-06-01T10:00:00Z"})", 200,
       "create_online_meeting teamsForBusiness  2678400"},  // exactly 744 hours
      {R"({"start":"2024-05-01T10:00:00Z","end":"2024-06-01T10:00:01Z"})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Instant before = Instant::now();
    Answer a = call("POST", "/api/accounts/full/online-meetings", c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    auto got = calls("full");
    if (c.status == 400) {
      EXPECT_EQ(error(a), "bad request: invalid meeting time");
      EXPECT_TRUE(got.empty());
      continue;
    }
    EXPECT_EQ(got, std::vector<std::string>{c.call});
    // The prefix "create_online_meeting " is 22 characters long, so the provider runs from index
    // 22 to the next space. For the second row that yields "other".
    EXPECT_EQ(a.body, (Json{{"provider", c.call.substr(22, c.call.find(' ', 22) - 22)},
                            {"joinUrl", "https://meet.example.org/1"}}));
    // Without a start the meeting begins at the current time. The test cannot know that moment, so
    // it checks that it lies between the times taken before and after the request, in whole
    // seconds.
    if (c.body == "{}") {
      Instant start = rig.kit("full").settings->meeting_start;
      EXPECT_GE(start.unix_seconds(), before.unix_seconds());
      EXPECT_LE(start.unix_seconds(), Instant::now().unix_seconds());
    }
  }
  // The list has not been drained inside the loop, so this covers every row: creating a meeting
  // changes no calendar.
  EXPECT_TRUE(rig.events().empty());
}

// Returns a JSON array as text with n generated addresses. A non-empty odd is appended after them,
// so addresses(30, "x") has 31 entries.
std::string addresses(int n, const std::string& odd = "") {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back("p" + std::to_string(i) + "@example.org");
  if (!odd.empty()) list.push_back(odd);
  return list.dump();
}

TEST_F(PimRoutes, FreeBusyLimits) {
  // A fragment without braces, to be placed inside a larger object next to "emails". It is one day
  // long, well within the limit, so rows using it test the addresses alone.
  const std::string day = R"("from":"2024-05-01T00:00:00Z","to":"2024-05-02T00:00:00Z")";
  // At most 62 days are allowed: 31 in May and 30 in June reach 1 July, and one more gives 2 July.
  // A missing bound is treated like a bad range. Addresses must be bare: a display name, angle
  // brackets, a leading space, a comma or two dots in a row are refused, and the message quotes
  // the input as it was sent. An apostrophe and a plus sign are accepted.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{\"emails\":" + addresses(30) + "," + day + "}", 200, ""},
      {"{\"emails\":" + addresses(31) + "," + day + "}", 400, "bad request: at most 30 addresses"},
      // the count is checked before any address is looked at
      {"{\"emails\":" + addresses(30, "not an address") + "," + day + "}", 400, "bad request: at most 30 addresses"},
      {R"({"emails":["a@example.org"],"from":"2024-05-01T00:00:00Z","to":"2024-07-02T00:00:00Z"})", 200, ""},
      {R"({"emails":["a@example.org"],"from":"2024-05-01T00:00:00Z","to":"2024-07-02T00:00:01Z"})", 400,
       "bad request: invalid time range"},
      {R"({"emails":["a@example.org"],"from":"2024-05-01T00:00:00Z","to":"2024-05-01T00:00:00Z"})", 400,
       "bad request: invalid time range"},
      {R"({"emails":["a@example.org"]})", 400, "bad request: invalid time range"},
      {R"({"emails":["a@example.org"],"to":"2024-05-01T00:00:00Z"})", 400, "bad request: invalid time range"},
      {"{\"emails\":[\"Dana <dana@example.org>\"]," + day + "}", 400,
       "bad request: invalid address \"Dana <dana@example.org>\""},
      {"{\"emails\":[\"a@example.org\",\" b@example.org\"]," + day + "}", 400,
       "bad request: invalid address \" b@example.org\""},
      {"{\"emails\":[\"<c@example.org>\"]," + day + "}", 400, "bad request: invalid address \"<c@example.org>\""},
      {"{\"emails\":[\"a,b@example.org\"]," + day + "}", 400, "bad request: invalid address \"a,b@example.org\""},
      {"{\"emails\":[\"nobody\"]," + day + "}", 400, "bad request: invalid address \"nobody\""},
      {"{\"emails\":[\"a..b@example.org\"]," + day + "}", 400, "bad request: invalid address \"a..b@example.org\""},
      {"{\"emails\":[\"o'neil+x@sub.example.org\"]," + day + "}", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = call("POST", "/api/accounts/full/availability", c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    auto got = calls("full");
    if (c.status == 200) {
      ASSERT_EQ(got.size(), 1u);
      // Just the name of the call is checked, since the rows differ in their addresses and times.
      EXPECT_EQ(got[0].rfind("availability ", 0), 0u);
      EXPECT_TRUE(a.body.is_array());
    } else {
      EXPECT_EQ(error(a), c.error);
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST_F(PimRoutes, SettingsRoutes) {
  // The vacation row sends "isenabled" in lower case, and the store still receives "isEnabled",
  // with null for each field left out. A script name of spaces alone counts as missing, yet " main
  // " is stored with its spaces. The word "none" in place of a script id becomes an empty id,
  // which means that no script is active.
  struct Case {
    std::string method, path, body;
    int status;
    std::vector<std::string> calls;
    std::string error;
  } cases[] = {
      {"GET", "/api/accounts/full/vacation", "", 200, {"vacation"}, ""},
      {"PUT",
       "/api/accounts/full/vacation",
       R"({"isenabled":true,"subject":"Out"})",
       200,
       {R"(set_vacation {"isEnabled":true,"fromDate":null,"toDate":null,"subject":"Out","textBody":null,"htmlBody":null})"},
       ""},
      {"GET", "/api/accounts/full/rules", "", 200, {"rules"}, ""},
      {"GET", "/api/accounts/full/sieve", "", 200, {"sieve_scripts"}, ""},
      {"POST",
       "/api/accounts/full/sieve",
       R"({"name":"  ","content":"keep;"})",
       400,
       {},
       "bad request: script name missing"},
      {"POST",
       "/api/accounts/full/sieve",
       R"({"name":" main ","content":"keep;","activate":true})",
       200,
       {"save_sieve_script  [ main ] keep; activate"},
       ""},
      {"POST",
       "/api/accounts/full/sieve",
       R"({"id":"s1","name":"main","content":"stop;"})",
       200,
       {"save_sieve_script s1 [main] stop;"},
       ""},
      {"POST", "/api/accounts/full/sieve/none/activate", "", 200, {"set_sieve_active []"}, ""},
      {"POST", "/api/accounts/full/sieve/s1/activate", "", 200, {"set_sieve_active [s1]"}, ""},
      {"DELETE", "/api/accounts/full/sieve/s1", "", 200, {"delete_sieve_script s1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Answer a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    // For the refused row the expected list is empty, so this also proves that the store was not
    // called.
    EXPECT_EQ(calls("full"), c.calls);
    if (!c.error.empty()) {
      EXPECT_EQ(error(a), c.error);
    }
  }
  Answer a = call("GET", "/api/accounts/full/rules");
  EXPECT_EQ(a.body["actions"], Json::array({"move", "delete"}));
  EXPECT_EQ(a.body["rules"][0]["id"], "r1");
  // A script without content is accepted, and the answer carries the id that the store gave to the
  // new script.
  a = call("POST", "/api/accounts/full/sieve", R"({"name":"x"})");
  EXPECT_EQ(a.body, (Json{{"id", "s-new"}}));
  calls("full");

  // Builds a body with n rules that differ in name. It is used on both sides of the limit, with
  // 500 accepted and 501 refused.
  auto rules = [](int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(Json{{"name", "r" + std::to_string(i)}});
    return json::dump(Json{{"rules", list}});
  };
  EXPECT_EQ(call("PUT", "/api/accounts/full/rules", rules(500)).status, 200);
  EXPECT_EQ(calls("full"), std::vector<std::string>{"set_rules 500"});
  a = call("PUT", "/api/accounts/full/rules", rules(501));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(error(a), "bad request: at most 500 rules");
  EXPECT_TRUE(calls("full").empty());

  // A refusal of the store keeps its status.
  rig.kit("full").log.fail_with(wrapf(pim::ErrInvalidInput, "{}: bad time", pim::ErrInvalidInput));
  // The wrapped error must still be recognised as ErrInvalidInput. If the wrapping hid it, the
  // route would answer 502 as for a plain store error.
  EXPECT_EQ(call("PUT", "/api/accounts/full/vacation", "{}").status, 400);
  rig.kit("full").log.fail_with(std::nullopt);

  // None of them announces anything.
  EXPECT_TRUE(rig.events().empty());
}

TEST_F(PimRoutes, DirectorySearch) {
  std::string hundred, hundred_one;
  // The limit of 100 counts characters and not bytes. This term is 200 bytes long and must pass,
  // while one more letter, 101 characters, must fail.
  for (int i = 0; i < 100; ++i) hundred += "%C3%A4";  // "ä", two bytes each
  hundred_one = hundred + "%C3%A4";
  // The term is trimmed before it is measured, so " a " has one character and is too short. A
  // missing or empty limit means 20. The limit must be a number as a whole, so "5x" is refused and
  // not read as 5.
  struct Case {
    std::string query;
    int status;
    std::string call;
    std::string error;
  } cases[] = {
      {"q=a", 400, "", "bad request: the search term must have 2 to 100 characters"},
      {"q=%20a%20", 400, "", "bad request: the search term must have 2 to 100 characters"},
      {"q=%20ab%20", 200, "search_directory ab 20", ""},
      {"q=ab&limit=", 200, "search_directory ab 20", ""},
      {"q=ab&limit=1", 200, "search_directory ab 1", ""},
      {"q=ab&limit=50", 200, "search_directory ab 50", ""},
      {"q=ab&limit=0", 400, "", "bad request: limit must be 1 to 50"},
      {"q=ab&limit=51", 400, "", "bad request: limit must be 1 to 50"},
      {"q=ab&limit=ten", 400, "", "bad request: limit must be 1 to 50"},
      {"q=ab&limit=5x", 400, "", "bad request: limit must be 1 to 50"},
      {"q=" + hundred, 200, "search_directory ", ""},
      {"q=" + hundred_one, 400, "", "bad request: the search term must have 2 to 100 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = call("GET", "/api/accounts/full/directory?" + c.query);
    EXPECT_EQ(a.status, c.status) << a.text;
    auto got = calls("full");
    if (c.status == 200) {
      ASSERT_EQ(got.size(), 1u);
      // The row with the 100 letters gives just the name of the call, so a prefix comparison
      // serves it and the exact rows alike.
      EXPECT_EQ(got[0].substr(0, c.call.size()), c.call);
      EXPECT_EQ(a.body[0]["email"], "dana@example.org");
    } else {
      EXPECT_EQ(error(a), c.error);
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST_F(PimRoutes, Principals) {
  std::string many = "ids=";
  // Joins the numbers 0 to 200 with commas, which makes 201 ids, one above the limit.
  for (int i = 0; i < 201; ++i) many += (i ? "," : "") + std::to_string(i);
  // Cutting at the last comma removes the id 200 and leaves 0 to 199, exactly the 200 ids allowed.
  std::string two_hundred = many.substr(0, many.rfind(','));
  // The log tells "none", where no ids parameter was sent, from "[]", where it was sent but empty.
  // The store must be able to see that difference. Repeated ids parameters are joined, entries are
  // trimmed and empty ones dropped, so "a, b ,,c" and "d" give [a|b|c|d]. The search text may have
  // 200 characters.
  struct Case {
    std::string query;
    int status;
    std::string call;
  } cases[] = {
      {"q=erin", 200, "principals [erin] none"},
      {"ids=", 200, "principals [] []"},
      {"ids", 200, "principals [] []"},
      {"ids=a,%20b%20,,c&ids=d&q=x", 200, "principals [x] [a|b|c|d]"},
      {two_hundred, 200, ""},
      {many, 400, ""},
      {"q=" + std::string(200, 'x'), 200, "principals [" + std::string(200, 'x') + "] none"},
      {"q=" + std::string(201, 'x'), 400, ""},
  };
  for (const auto& c : cases) {
    // Some queries are hundreds of characters long, so the trace shows the first 40.
    SCOPED_TRACE(c.query.substr(0, 40));
    Answer a = call("GET", "/api/accounts/full/principals?" + c.query);
    EXPECT_EQ(a.status, c.status) << a.text;
    auto got = calls("full");
    if (c.status == 400) {
      EXPECT_TRUE(error(a) == "bad request: too many ids" || error(a) == "bad request: search text too long")
          << error(a);
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    // The row with 200 ids has no expected text. For it the single call counted above is enough.
    if (!c.call.empty()) {
      EXPECT_EQ(got[0], c.call);
    }
    EXPECT_EQ(a.body[0]["mayShareWith"], true);
  }
}

using ::corvane::testing::eventually;

TEST(PimRoutesOffline, CacheOnlyAccountAnswersFromTheCacheAndRefusesLiveServices) {
  PimRig rig;
  rig.add_account("full");
  rig.add_account("dav1");
  {
    // These reads fill the cache that the offline half of the test depends on. The block ends the
    // client's life before the server is restarted.
    auto c = rig.client();
    // Reads through the cache wrappers keep copies.
    ASSERT_EQ(c.Get("/api/accounts/full/calendars")->status, 200);
    ASSERT_EQ(c.Get("/api/accounts/dav1/calendars")->status, 200);
    ASSERT_EQ(c.Get("/api/accounts/dav1/addressbooks")->status, 200);
  }

  // This must be set before the restart, so that the accounts come up again without reaching their
  // servers.
  rig.down = true;
  rig.restart();
  // Accounts come back in the background. While one is not there yet, get() may throw, which
  // counts as not ready, and the condition is tried again.
  ASSERT_TRUE(eventually([&] {
    try {
      return rig.mgr->get("dav1")->offline && rig.mgr->get("full")->offline;
    } catch (const Error&) {
      return false;
    }
  }));
  auto c = rig.client();
  // Drops what was logged before this point, so that the empty logs checked later speak for the
  // offline requests alone.
  rig.kit("dav1").log.take();
  rig.kit("full").log.take();

  auto res = c.Get("/api/accounts/dav1/calendars");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)[0]["id"], "cal1");
  res = c.Get("/api/accounts/dav1/addressbooks");
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)[0]["id"], "book1");
  EXPECT_TRUE(rig.kit("dav1").log.take().empty());  // nothing reached the server's stores

  // Changes need the server.
  res = c.Post("/api/accounts/dav1/calendars", R"({"name":"x"})", "application/json");
  // The same calendars could just be read from the cache, but a change is refused with 503 and not
  // queued.
  EXPECT_EQ(res->status, 503) << res->body;

  const std::string offline = app::ErrOffline.text();
  // Services that need the server answer 503 with the offline text, even where the body is just
  // "{}" and names no blob. Availability is the exception: offline, the account counts as having
  // no free/busy service, so it answers 400.
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/accounts/full/ical/parse", 503, offline},
      {"POST", "/api/accounts/full/ical/respond", 503, offline},
      {"PUT", "/api/accounts/full/addressbooks/b/sharing", 503, offline},
      {"GET", "/api/accounts/full/vacation", 503, offline},
      {"GET", "/api/accounts/full/rules", 503, offline},
      {"GET", "/api/accounts/full/sieve", 503, offline},
      {"GET", "/api/accounts/full/principals", 503, offline},
      {"GET", "/api/accounts/full/directory?q=ab", 503, offline},
      {"POST", "/api/accounts/full/availability", 400, "bad request: the account offers no free/busy information"},
      {"GET", "/api/accounts/dav1/files", 503, offline},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    auto r = k.method == "GET"   ? c.Get(k.path)
             : k.method == "PUT" ? c.Put(k.path, "{}", "application/json")
                                 : c.Post(k.path, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
    EXPECT_EQ(json::parse(r->body).value("error", ""), k.error);
  }
  // Neither the refused requests nor the cached reads before them may have called the stores of
  // "full".
  EXPECT_TRUE(rig.kit("full").log.take().empty());
}

}  // namespace
}  // namespace corvane::api::testing

namespace corvane::api::testing {
namespace {

// The settings routes of a "jmap" account reach the JMAP service itself, here
// over a fake JMAP server.
TEST(PimRoutesJmap, SieveAndPrincipalsThroughTheJmapService) {
  jmapmail::testing::PimServer fake;
  auto client = jmap::Client::make(netutil::TLSOptions{}.http_client(std::chrono::seconds(10)), fake.session_url(),
                                   {"u", "p", ""});
  auto svc = std::make_shared<jmapmail::PimService>(client);
  fake.add_principal(Json{{"id", "P1"}, {"type", "individual"}, {"name", "Erin"}, {"email", "erin@example.org"}});
  // The script starts out active, since the steps below have to deactivate it before they delete
  // it. The id is kept to build the delete path and to check the request that the fake receives.
  const std::string sid = fake.add_sieve("main", "keep;", true);
  {
    PimRig rig;
    // The hook has to be in place before the account is added, as it swaps the account's service
    // for the JMAP one. It captures the shared pointer by value, so the service lives at least as
    // long as the hook.
    rig.decorate = [svc](app::Account& acc) {
      if (acc.config.id == "jmap1") acc.pim = svc;
    };
    rig.add_account("jmap1");
    auto c = rig.client();

    auto res = c.Get("/api/accounts/jmap1/principals?ids=P1");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    Json list = json::parse(res->body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "Erin");

    res = c.Get("/api/accounts/jmap1/sieve");
    ASSERT_EQ(res->status, 200) << res->body;
    list = json::parse(res->body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["content"], "keep;");
    EXPECT_EQ(list[0]["isActive"], true);

    // An active script is deactivated ("none") before it can go.
    res = c.Post("/api/accounts/jmap1/sieve/none/activate", "", "application/json");
    ASSERT_EQ(res->status, 200) << res->body;
    // Reads the list again through the route, so the check covers the state held by the fake
    // server and not just the status of the request.
    EXPECT_EQ(json::parse(c.Get("/api/accounts/jmap1/sieve")->body)[0]["isActive"], false);
    res = c.Delete("/api/accounts/jmap1/sieve/" + sid);
    ASSERT_EQ(res->status, 200) << res->body;
    bool destroyed = false;
    // Deactivating may also send a "SieveScript/set", but without "destroy", and such calls are
    // skipped. A call with "destroy" must name exactly this one script, and if there were several,
    // the last would decide.
    for (auto& [name, args] : fake.server().calls()) {
      if (name == "SieveScript/set" && args.contains("destroy")) destroyed = args["destroy"] == Json::array({sid});
    }
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(json::parse(c.Get("/api/accounts/jmap1/sieve")->body).empty());
  }
  // The inner block has ended by now, so the rig and its server are gone and no route can still
  // use the client when it closes.
  client->close();
}

}  // namespace
}  // namespace corvane::api::testing
