/*
 * Tests the calendar side of the DAV backend without a real server. The id, name, query and
 * scheduling-report helpers are called directly, mostly over tables of input and expected result.
 * The other tests start a fake server whose lambda turns each request into a canned reply, point a
 * CalendarService at it through service(), and compare either the result or the error text.
 * Several then read back the requests the fake recorded, to pin which ones were sent, in what
 * order and with which headers. Error texts are compared literally or by prefix, so rewording a
 * message in the backend means changing the tables here too.
 */
#include "backends/dav/calendars.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "backends/dav/builder.h"
#include "backends/dav/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "netutil/tls_options.h"
#include "support/dav_fake.h"
#include "support/failure.h"
#include "support/http_clients.h"
#include "support/instant_at.h"

namespace corvane::dav {
namespace {

using ::corvane::testing::failure;
using ::corvane::testing::at;
using ::corvane::testing::fake_server_http;

using webdav::testing::FakeDav;
using webdav::testing::FakeReply;
using webdav::testing::FakeRequest;

// Builds a service whose calendar home is "/dav/cal/", so hrefs used in the tests must lie below
// that path to be accepted. With the defaults there is no outbox and no address, which is enough
// for everything but free/busy.
CalendarService service(const FakeDav& s, std::string outbox = "", std::vector<std::string> addresses = {}) {
  // The endpoint is filled by position: addresses come before the outbox, the reverse of this
  // function's own parameters.
  webdav::Endpoint ep{webdav::Client(fake_server_http(), s.url() + "/dav/", {"alice", "secret", ""}), "/dav/principal/",
                      "/dav/cal/", std::move(addresses), std::move(outbox)};
  return CalendarService(std::move(ep), default_logger());
}

// A complete stored event with the title "Old", so that a title written by a test can be told
// apart in the body of the PUT. It has no ORGANIZER or ATTENDEE.
const std::string kEvent =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VEVENT\r\nUID:u1\r\nDTSTAMP:20250101T000000Z\r\n"
    "DTSTART:20250301T100000Z\r\nDTEND:20250301T110000Z\r\nSUMMARY:Old\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
// Names an object directly inside the calendar "work", two levels below the home's own path, as an
// object id must be.
const std::string kEventId = encode_id("/dav/cal/work/a.ics");

// Each row is decoded against the home "/home/". A returned href and the text of a thrown error
// both end up in one string, so a row that should be refused but is decoded shows up as a
// mismatch.
TEST(DavIds, DecodeRefusesEverythingButStrictChildrenOfTheKind) {
  struct Case {
    std::string id;
    IdKind kind;
    std::string want;  // the href, or the error text
  };
  // A collection is exactly one level below the home, with or without a final slash; an object is
  // exactly two levels below and has none. The "/homework/" row shows that the home is matched as
  // a whole path segment and not as a bare string prefix. Paths with ".." or an empty segment are
  // refused even where they would resolve to something inside, such as "/home/work/../a.ics". The
  // last four rows fail earlier, as text that is not unpadded base64url: nothing at all, the
  // characters "+" and "/", padding, and a single character, which is too short to hold one byte.
  const Case cases[] = {
      {encode_id("/home/work/"), IdKind::collection, "/home/work/"},
      {encode_id("/home/work"), IdKind::collection, "/home/work"},
      {encode_id("/home/work/a.ics"), IdKind::object, "/home/work/a.ics"},
      {encode_id("/home/"), IdKind::collection, "dav: object not found: not a collection id"},
      {encode_id("/home"), IdKind::object, "dav: object not found: id outside of the account"},
      {encode_id("/home/work/"), IdKind::object, "dav: object not found: not an object id"},
      {encode_id("/home/work/a.ics"), IdKind::collection, "dav: object not found: not a collection id"},
      {encode_id("/home/work/sub/a.ics"), IdKind::object, "dav: object not found: not an object id"},
      {encode_id("/home/work/a.ics/"), IdKind::object, "dav: object not found: not an object id"},
      {encode_id("/home/../x/"), IdKind::collection, "dav: object not found: id outside of the account"},
      {encode_id("/home/work/../a.ics"), IdKind::object, "dav: object not found: id outside of the account"},
      {encode_id("/home//a.ics"), IdKind::object, "dav: object not found: id outside of the account"},
      {encode_id("/homework/"), IdKind::collection, "dav: object not found: id outside of the account"},
      {encode_id("/other/work/"), IdKind::collection, "dav: object not found: id outside of the account"},
      {"", IdKind::collection, "dav: object not found: invalid id"},
      {"a+b/", IdKind::collection, "dav: object not found: invalid id"},
      {"L2hvbWUvd29yay8=", IdKind::collection, "dav: object not found: invalid id"},  // padded
      {"A", IdKind::collection, "dav: object not found: invalid id"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = decode_id(c.id, "/home/", c.kind);
    } catch (const Error& e) {
      // Callers tell a bad id by this error kind, so each refusal must carry it whatever its text
      // says.
      EXPECT_TRUE(is(e, ErrObjectNotFound)) << c.id;
      got = e.text();
    }
    EXPECT_EQ(got, c.want) << c.id;
  }
  // The 11 bytes would need one "=" in padded base64; the encoder leaves it off, which gives 15
  // characters, and the padded spelling is refused in the table above.
  EXPECT_EQ(encode_id("/home/work/"), "L2hvbWUvd29yay8");
  // The home may be given without its final slash, and spaces and UTF-8 bytes come back unchanged,
  // with no percent-encoding.
  EXPECT_EQ(decode_id(encode_id("/h/\xc3\xa9 x/"), "/h", IdKind::collection), "/h/\xc3\xa9 x/");
}

TEST(DavIds, NamesParentsAndColours) {
  // Letters, digits, "-", "." and "_" are kept. The accented letter takes two bytes in UTF-8 but
  // yields a single underscore.
  const std::pair<std::string, std::string> names[] = {
      {"x/y z", "x_y_z"}, {"abc-1.2_3", "abc-1.2_3"}, {"a:b/c", "a_b_c"}, {"\xc3\xa9t\xc3\xa9", "_t_"}};
  for (const auto& [uid, want] : names) EXPECT_EQ(safe_name(uid), want);
  // A uid that is empty or longer than 200 characters cannot serve as a name and gives way to one
  // of 36 characters. 200 is the last length that is kept as it is.
  EXPECT_EQ(safe_name("").size(), 36u);
  EXPECT_EQ(safe_name(std::string(201, 'a')).size(), 36u);
  EXPECT_EQ(safe_name(std::string(200, 'a')), std::string(200, 'a'));

  // A final slash belongs to the last segment, so the parent of a collection is the level above it
  // and not the collection itself. A path without a slash has no parent and gives an empty string.
  EXPECT_EQ(parent_of("/cal/work/a.ics"), "/cal/work/");
  EXPECT_EQ(parent_of("/cal/work/"), "/cal/");
  EXPECT_EQ(parent_of("a.ics"), "");

  // Only the form with eight hex digits is cut, losing its last two; a short form or a colour word
  // passes through unchanged.
  EXPECT_EQ(normalize_color("#11223344"), "#112233");
  EXPECT_EQ(normalize_color("#123"), "#123");
  EXPECT_EQ(normalize_color("red"), "red");
  EXPECT_EQ(normalize_color("#112233"), "#112233");

  // The query reaches two days past the window on both sides: 3 to 4 March is asked of the server
  // as 1 to 6 March. Its answer can therefore hold events outside the window the caller wanted.
  EXPECT_EQ(calendar_query_body(at("2025-03-03T00:00:00Z"), at("2025-03-04T00:00:00Z")),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><C:calendar-query xmlns:D=\"DAV:\" "
            "xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop><D:getetag/><C:calendar-data/></D:prop><C:filter>"
            "<C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\"><C:time-range start=\"20250301T000000Z\" "
            "end=\"20250306T000000Z\"/></C:comp-filter></C:comp-filter></C:filter></C:calendar-query>");
}

// The server's copy changes between our read and our write: the write is
// tried again once on a fresh copy; a second 412 reaches the caller.
TEST(CalDAVFake, ChangedBetweenFetchAndPutIsRetriedOnce) {
  // With always false the second PUT succeeds; with always true both PUTs get 412. The expected
  // requests are the same for both, which shows that there is no third attempt.
  for (bool always : {false, true}) {
    std::atomic<int> gets{0};
    FakeDav s([&](const FakeRequest& r) {
      if (r.method == "GET") {
        // Every GET hands out a new ETag, "v1" and then "v2", as if the event had changed in
        // between.
        int n = ++gets;
        return FakeReply{200, {{"ETag", "\"v" + std::to_string(n) + "\""}, {"Content-Type", "text/calendar"}}, kEvent};
      }
      if (r.method == "PUT") {
        // Only the tag of the second GET is accepted, so a retry that sent the old tag again,
        // without reading first, would fail.
        bool fresh = r.header("if-match") == "\"v2\"";
        return FakeReply{fresh && !always ? 204 : 412, {}, ""};
      }
      return FakeReply{500, {}, ""};
    });
    auto cal = service(s);
    if (always) {
      // The caught error is returned from the lambda so that is() can examine it. If nothing is
      // thrown, the placeholder error does not match and the check fails.
      EXPECT_TRUE(is(
          [&] {
            try {
              cal.save_event(Context(), kEventId, Json{{"title", "New"}}, false);
            } catch (const Error& e) {
              return e;
            }
            return Error("no error");
          }(),
          webdav::ErrPrecondition));
    } else {
      EXPECT_EQ(cal.save_event(Context(), kEventId, Json{{"title", "New"}}, false), kEventId);
    }
    auto reqs = s.requests();
    std::vector<std::string> seen;
    // A request without If-Match leaves nothing after the space, hence the entries "GET " below.
    for (const auto& r : reqs) seen.push_back(r.method + " " + r.header("if-match"));
    EXPECT_EQ(seen, (std::vector<std::string>{"GET ", "PUT \"v1\"", "GET ", "PUT \"v2\""})) << always;
    // The last PUT must carry the change as well: the retry applies the new title to the fresh
    // copy instead of writing that copy back.
    EXPECT_NE(reqs.back().body.find("SUMMARY:New"), std::string::npos);
    EXPECT_EQ(reqs.back().header("content-type"), "text/calendar; charset=utf-8");
  }
}

// What a broken server sends gives the client's error texts, and nothing
// is reported as saved.
TEST(CalDAVFake, BadAnswersGiveTheirErrors) {
  const std::string event_href = "/dav/cal/work/a.ics";
  struct Case {
    const char* name;
    FakeReply reply;
    std::function<void(CalendarService&)> call;
    // Only the beginning is compared, since what follows can be detail from the XML parser or the
    // connection.
    std::string want_prefix;
  };
  // The fourth field of a reply asks for a body of that many bytes: 9u << 20 is 9437184, just
  // above the limit of 8388608 named in the expected text. The two "dropped" replies end before
  // their body is complete, and must surface as an error naming the method, not as a short or
  // empty result.
  const std::vector<Case> cases = {
      {"malformed multistatus",
       {207, {{"Content-Type", "application/xml"}}, "<d:multistatus xmlns:d=\"DAV:\"><d:resp"},
       [](CalendarService& c) { c.calendars(Context()); },
       "webdav: invalid multistatus response: "},
      {"html instead of a multistatus",
       {200, {{"Content-Type", "text/html"}}, "<html>login</html>"},
       [](CalendarService& c) { c.calendars(Context()); },
       "the server did not answer the request to list the calendars as a DAV server does (HTTP status 200 OK)"},
      {"html instead of an event",
       {200, {{"Content-Type", "text/html"}}, "<html>login</html>"},
       [](CalendarService& c) { c.event(Context(), kEventId); },
       "invalid calendar object " + event_href + ": "},
      {"huge event",
       {200, {{"Content-Type", "text/calendar"}}, "", 9u << 20},
       [](CalendarService& c) { c.event(Context(), kEventId); },
       "webdav: " + event_href + " exceeds 8388608 bytes"},
      {"dropped event",
       {200, {{"Content-Type", "text/calendar"}}, "", 0, 100, 5000},
       [](CalendarService& c) { c.event(Context(), kEventId); },
       "webdav: GET "},
      {"dropped query",
       {207, {{"Content-Type", "application/xml"}}, "", 0, 100, 5000},
       [](CalendarService& c) {
         c.occurrences(Context(), {encode_id("/dav/cal/work/")}, at("2025-03-01T00:00:00Z"), at("2025-03-02T00:00:00Z"),
                       nullptr);
       },
       "webdav: REPORT "},
  };
  for (const auto& c : cases) {
    // Any request gets the broken reply, so the first one a call sends already meets it.
    FakeDav s([&](const FakeRequest&) { return c.reply; });
    auto cal = service(s);
    std::string got = failure([&] { c.call(cal); });
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << c.name << ": " << got;
  }

  // A PUT whose answer is cut off is a failure, not a save.
  FakeDav s([&](const FakeRequest& r) {
    // The read is answered in full, so the failure checked below can only come from the PUT.
    if (r.method == "GET") return FakeReply{200, {{"ETag", "\"1\""}}, kEvent};
    return FakeReply{201, {}, "", 0, 10, 5000};
  });
  auto cal = service(s);
  // failure() gives an empty string when nothing was thrown, so any text at all passes here.
  EXPECT_NE(failure([&] { cal.save_event(Context(), kEventId, Json{{"title", "X"}}, false); }), "");
}

// A write the server refuses names what it was to change and says why in
// plain words, never with the request's address; the status and its code
// stay, the server's answer goes to the log. Radicale cannot be made to
// answer 507.
TEST(CalDAVFake, RefusedWritesReadInPlainWords) {
  struct Case {
    int status;
    std::string want;  // {} stands for the action
    ErrorCode code;
  };
  // The braces are filled with the action of each write below, so five statuses and five writes
  // give 25 combinations from one set of sentences.
  const std::vector<Case> cases = {
      {403, "the server refused to {}: this account may not do that", ErrorCode::permission_denied},
      {409, "the server refused to {}: it conflicts with the data on the server", ErrorCode::conflict},
      {507, "the server refused to {}: it has no space left", ErrorCode::insufficient_storage},
      {503, "the server could not {} just now; try again later", ErrorCode::unavailable},
      {500, "the server could not {} (HTTP status 500 Internal Server Error)", ErrorCode::internal},
  };
  for (const auto& c : cases) {
    FakeDav s([&](const FakeRequest& r) {
      // Reading works, so writes that fetch the event first get as far as the request that is
      // refused.
      if (r.method == "GET") return FakeReply{200, {{"ETag", "\"1\""}}, kEvent};
      return FakeReply{c.status, {}, ""};
    });
    auto cal = service(s);
    // The first member is the wording expected in the message. save_calendar creates when its id
    // is empty and changes an existing calendar otherwise, and the two must be worded differently.
    const std::vector<std::pair<std::string, std::function<void()>>> writes = {
        {"save the event",
         [&] {
           cal.save_event(Context(), kEventId, Json{{"title", "X"}}, false);
         }},
        {"delete the event", [&] { cal.delete_event(Context(), kEventId, false); }},
        {"create the calendar",
         [&] {
           cal.save_calendar(Context(), "", Json{{"name", "N"}});
         }},
        {"change the calendar",
         [&] {
           cal.save_calendar(Context(), encode_id("/dav/cal/work/"), Json{{"name", "N"}});
         }},
        {"delete the calendar", [&] { cal.delete_calendar(Context(), encode_id("/dav/cal/work/")); }},
    };
    for (const auto& [action, write] : writes) {
      SCOPED_TRACE(action + " " + std::to_string(c.status));
      try {
        write();
        // Without this line a write that wrongly succeeds would skip the checks in the handler and
        // the test would pass.
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        // The pattern comes from the table and is not a compile-time constant, so fmt needs it
        // wrapped in runtime().
        EXPECT_EQ(e.text(), fmt::format(fmt::runtime(c.want), action));
        EXPECT_EQ(e.code(), c.code);
        // The number stays available to code even where the sentence leaves it out, as for 403 or
        // 507.
        EXPECT_EQ(webdav::http_status(e), c.status);
      }
    }
  }
}

// A rename or colour change the server answers 207 with failed properties
// is refused, not done: PROPPATCH is all or nothing.
TEST(CalDAVFake, RefusedCalendarPropertiesAreARefusal) {
  auto propstat = [](const std::string& prop, const std::string& status) {
    return "<D:propstat><D:prop>" + prop + "</D:prop><D:status>HTTP/1.1 " + status + "</D:status></D:propstat>";
  };
  struct Case {
    std::string name;
    std::string propstats;
    std::string want;
    ErrorCode code;
  };
  // 424 only says that a property failed because another one did. Next to a 409 the outcome is a
  // conflict, and when 424 is all the server gives it is reported as a conflict too.
  const std::vector<Case> cases = {
      {"not allowed", propstat("<D:displayname/>", "403 Forbidden"),
       "the server refused to change the calendar: this account may not do that", ErrorCode::permission_denied},
      {"one refused, the other failed with it",
       propstat("<D:displayname/>", "424 Failed Dependency") + propstat("<A:calendar-color/>", "409 Conflict"),
       "the server refused to change the calendar: it conflicts with the data on the server", ErrorCode::conflict},
      {"failed only with another", propstat("<D:displayname/>", "424 Failed Dependency"),
       "the server refused to change the calendar: it conflicts with the data on the server", ErrorCode::conflict},
      {"no space", propstat("<A:calendar-color/>", "507 Insufficient Storage"),
       "the server refused to change the calendar: it has no space left", ErrorCode::insufficient_storage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply as a whole is a 207, a success by its HTTP status; the refusal is visible only in
    // the propstat elements of the body.
    FakeDav s([&](const FakeRequest&) {
      return FakeReply{207,
                       {},
                       R"(<D:multistatus xmlns:D="DAV:" xmlns:A="http://apple.com/ns/ical/"><D:response>)"
                       "<D:href>/dav/cal/work/</D:href>" +
                           c.propstats + "</D:response></D:multistatus>"};
    });
    auto cal = service(s);
    try {
      cal.save_calendar(Context(), encode_id("/dav/cal/work/"), Json{{"name", "N"}, {"color", "#ff0000"}});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.want);
      EXPECT_EQ(e.code(), c.code);
      // Not taken for a refused password.
      EXPECT_FALSE(rejected_credential(e));
    }
  }
}

// Saving with another calendar id takes two steps: the changed event is PUT in its old place, then
// moved. When the move fails the PUT has already taken effect, so the error begins with "move
// event to calendar" to show which half is missing.
TEST(CalDAVFake, FailedMoveLeavesTheChangeAndSaysSo) {
  FakeDav s([&](const FakeRequest& r) {
    if (r.method == "GET") return FakeReply{200, {{"ETag", "\"1\""}}, kEvent};
    if (r.method == "PUT") return FakeReply{204, {}, ""};
    return FakeReply{412, {}, ""};  // MOVE onto an existing name
  });
  auto cal = service(s);
  std::string got = failure([&] {
    cal.save_event(Context(), kEventId, Json{{"title", "X"}, {"calendarIds", {{encode_id("/dav/cal/home/"), true}}}},
                   false);
  });
  EXPECT_EQ(got, "move event to calendar: webdav: resource was modified on the server");
  auto reqs = s.requests();
  // GET, PUT and MOVE, and nothing more: unlike a 412 on the PUT, one on the MOVE is not retried.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].method, "MOVE");
  // The object keeps its file name in the new calendar. "Overwrite: F" makes the server answer 412
  // when that name is taken instead of replacing the object there.
  EXPECT_TRUE(reqs[2].header("destination").ends_with("/dav/cal/home/a.ics"));
  EXPECT_EQ(reqs[2].header("overwrite"), "F");
}

// ---- free/busy ----

std::string schedule_response(const std::vector<std::tuple<std::string, std::string, std::string>>& rows) {
  std::string out =
      R"(<?xml version="1.0"?><C:schedule-response xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">)";
  for (const auto& [who, status, data] : rows) {
    out += "<C:response><C:recipient><D:href>" + who + "</D:href></C:recipient><C:request-status>" + status +
           "</C:request-status><C:calendar-data><![CDATA[" + data + "]]></C:calendar-data></C:response>";
  }
  return out + "</C:schedule-response>";
}

// Each line passed in must end with CRLF, since the END line is appended directly behind it.
std::string vfreebusy(const std::string& lines) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VFREEBUSY\r\n" + lines + "END:VFREEBUSY\r\nEND:VCALENDAR\r\n";
}

// A free/busy answer with names beyond letters, digits and "-", and one
// whose name holds a control character, is read: only that line is left out.
TEST(CalDAVFreeBusy, AnswersWithNamesOtherServersWriteAreRead) {
  // The tab in "X-BAD\t" is the control character. The FREEBUSY line stands after it, so finding
  // its period proves that reading went on past the bad line.
  const std::string body = schedule_response({
      {"mailto:ann@example.org", "2.0;Success",
       vfreebusy("X-OTHER_APP-ID:42\r\nX-\u00c4RGER;X-MY_PARAM=1:1\r\nX-BAD\t:1\r\n"
                 "FREEBUSY:20250301T100000Z/PT1H\r\n")},
  });
  FakeDav s([&](const FakeRequest&) { return FakeReply{200, {{"Content-Type", "application/xml"}}, body}; });
  auto cal = service(s, "/dav/outbox/", {"/dav/principal/", "mailto:alice@example.org"});
  auto got = cal.availability(Context(), {"ann@example.org"}, at("2025-03-01T00:00:00Z"), at("2025-03-02T00:00:00Z"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, "");
  ASSERT_EQ(got[0].busy.size(), 1u);
  EXPECT_EQ(got[0].busy[0].start, at("2025-03-01T10:00:00Z"));
  EXPECT_EQ(got[0].busy[0].end, at("2025-03-01T11:00:00Z"));
}

TEST(CalDAVFreeBusy, StatusesPeriodsAndRecipients) {
  const std::string body = schedule_response({
      {"MAILTO:ANN@EXAMPLE.ORG", "2.0;Success",
       vfreebusy(
           "FREEBUSY;FBTYPE=BUSY-TENTATIVE:20250301T100000Z/PT1H\r\nFREEBUSY;FBTYPE=FREE:20250301T120000Z/PT1H\r\n"
           "FREEBUSY:20250301T130000Z/20250301T140000Z,20250301T150000Z/PT30M\r\n"
           "FREEBUSY;FBTYPE=BUSY-UNAVAILABLE:20250301T160000Z/PT1H\r\n")},
      {"mailto:nobody@example.org", "3.7;Invalid calendar user", ""},
      {"mailto:secret@example.org", "3.8;No authority", ""},
      {"mailto:old@example.org", "5.3;No scheduling support for user", ""},
      {"mailto:bad@example.org", "2.0;Success", vfreebusy("FREEBUSY:20250301T100000Z/20250301T090000Z\r\n")},
  });
  FakeDav s([&](const FakeRequest&) { return FakeReply{200, {{"Content-Type", "application/xml"}}, body}; });
  auto cal = service(s, "/dav/outbox/", {"/dav/principal/", "MAILTO:Alice@Example.org"});
  ASSERT_TRUE(cal.can_schedule());
  // The principal path is passed over in favour of the mailto address, which is returned in its
  // original spelling.
  EXPECT_EQ(cal.organizer(), "MAILTO:Alice@Example.org");
  const std::vector<std::string> asked = {"ann@example.org", "nobody@example.org", "secret@example.org",
                                          "old@example.org", "bad@example.org",    "missing@example.org"};
  auto got = cal.availability(Context(), asked, at("2025-03-01T00:00:00Z"), at("2025-03-02T00:00:00Z"));
  ASSERT_EQ(got.size(), asked.size());
  // Results follow the order of the question, one for each address, whatever order or subset the
  // server answers in.
  for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(got[i].email, asked[i]);

  EXPECT_TRUE(got[0].known);
  EXPECT_EQ(got[0].error, "");
  // Five periods were sent, but the one marked FREE is not busy time and is dropped. A period
  // without FBTYPE counts as "confirmed".
  ASSERT_EQ(got[0].busy.size(), 4u);
  EXPECT_EQ(got[0].busy[0].start, at("2025-03-01T10:00:00Z"));
  EXPECT_EQ(got[0].busy[0].end, at("2025-03-01T11:00:00Z"));
  EXPECT_EQ(got[0].busy[0].status, "tentative");
  EXPECT_EQ(got[0].busy[1].status, "confirmed");
  // 15:00 with PT30M ends at 15:30.
  EXPECT_EQ(got[0].busy[2].start, at("2025-03-01T15:00:00Z"));
  EXPECT_EQ(got[0].busy[2].end, at("2025-03-01T15:30:00Z"));
  EXPECT_EQ(got[0].busy[3].status, "unavailable");

  // 3.7 means that the server does not know the user; that is a plain result, not an error.
  EXPECT_FALSE(got[1].known);  // 3.7
  EXPECT_EQ(got[1].error, "");
  // 3.8 means that the user exists but the times may not be seen.
  EXPECT_TRUE(got[2].known && got[2].no_access);  // 3.8
  // A status with no meaning of its own here is handed on whole as the error text.
  EXPECT_EQ(got[3].error, "5.3;No scheduling support for user");
  EXPECT_FALSE(got[3].known);
  // The period ends an hour before it starts. That spoils this one person's answer, while the
  // others in the same response keep theirs.
  EXPECT_TRUE(got[4].known);
  EXPECT_EQ(got[4].error, "dav: invalid period end \"20250301T090000Z\"");
  EXPECT_TRUE(got[4].busy.empty());
  EXPECT_EQ(got[5].error, "no answer from the server");

  auto reqs = s.requests();
  // All six addresses go out in a single POST.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/dav/outbox/");
  EXPECT_EQ(reqs[0].header("content-type"), "text/calendar; charset=utf-8");
  const std::string& req = reqs[0].body;
  EXPECT_NE(req.find("METHOD:REQUEST\r\n"), std::string::npos);
  // The organizer keeps the spelling of the account's address, while a bare address that was asked
  // for gets "mailto:" put in front.
  EXPECT_NE(req.find("DTSTART:20250301T000000Z\r\nDTEND:20250302T000000Z\r\nORGANIZER:MAILTO:Alice@Example.org\r\n"
                     "ATTENDEE:mailto:ann@example.org\r\n"),
            std::string::npos);
}

TEST(CalDAVFreeBusy, LimitsAndBrokenAnswers) {
  std::string answer = "<oops";
  std::size_t generated = 0;
  // The lambda refers to both variables, so assigning to them later in the test changes what the
  // server answers next.
  FakeDav s([&](const FakeRequest&) { return FakeReply{200, {}, answer, generated}; });
  auto cal = service(s, "/dav/outbox/", {"mailto:alice@example.org"});
  const Instant from = at("2025-03-01T00:00:00Z");
  Context ctx;
  // Asking about nobody gives an empty result without contacting the server.
  EXPECT_TRUE(cal.availability(ctx, {}, from, at("2025-03-02T00:00:00Z")).empty());
  EXPECT_TRUE(s.requests().empty());
  // 31 is one more than allowed; the call with 30 further down gets past this check.
  EXPECT_EQ(
      failure([&] { cal.availability(ctx, std::vector<std::string>(31, "a@x"), from, at("2025-03-02T00:00:00Z")); }),
      "at most 30 addresses");
  EXPECT_EQ(failure([&] { cal.availability(ctx, {"a@x"}, from, from); }), "invalid time range");
  // 5356801 seconds is 62 days of 86400 seconds plus one.
  EXPECT_EQ(failure([&] { cal.availability(ctx, {"a@x"}, from, Instant::from_unix(from.unix_seconds() + 5356801)); }),
            "invalid time range");
  // The line break would end the ATTENDEE line and start a second one in the request, so such an
  // address must be refused.
  EXPECT_EQ(failure([&] {
              cal.availability(ctx, {"a@x\r\nATTENDEE:mailto:evil@x"}, from, at("2025-03-02T00:00:00Z"));
            }).empty(),
            false);
  // None of the refusals so far may have sent a request; the arguments are checked first.
  EXPECT_TRUE(s.requests().empty());
  // A window of exactly 62 days is accepted.
  EXPECT_TRUE(failure([&] {
                // Both limits are met exactly, 30 addresses and 5356800 seconds. The error that
                // follows is about the unreadable "<oops", which shows that the request went out.
                cal.availability(ctx, std::vector<std::string>(30, "a@x"), from,
                                 Instant::from_unix(from.unix_seconds() + 5356800));
              }).starts_with("dav: invalid schedule response: "));
  // Now the server sends 9437184 bytes that are no schedule response, and the error must begin in
  // the same way.
  generated = 9u << 20;
  answer.clear();
  EXPECT_TRUE(failure([&] {
                cal.availability(ctx, {"a@x"}, from, at("2025-03-02T00:00:00Z"));
              }).starts_with("dav: invalid schedule response: "));

  auto no_outbox = service(s, "", {"mailto:alice@example.org"});
  EXPECT_EQ(failure([&] { no_outbox.availability(ctx, {"a@x"}, from, at("2025-03-02T00:00:00Z")); }),
            ErrNoFreeBusy.text());
  // An outbox alone is not enough: the only address is a path, so there is no mailto address to
  // act as organizer.
  auto no_address = service(s, "/dav/outbox/", {"/principal/"});
  EXPECT_FALSE(no_address.can_schedule());
}

TEST(CalDAVFreeBusy, RequestUidIsFreshEachTime) {
  // Skips the four characters of "UID:" and takes the rest up to the end of that line.
  auto uid_of = [](const std::string& text) {
    auto p = text.find("UID:");
    return text.substr(p + 4, text.find("\r\n", p) - p - 4);
  };
  // Both requests have the same arguments, so only the uid itself can make them differ.
  auto a = uid_of(free_busy_request("mailto:a@x", {"b@x"}, at("2025-03-01T00:00:00Z"), at("2025-03-02T00:00:00Z")));
  auto b = uid_of(free_busy_request("mailto:a@x", {"b@x"}, at("2025-03-01T00:00:00Z"), at("2025-03-02T00:00:00Z")));
  EXPECT_NE(a, b);
  // 11 characters of fixed prefix and 24 that follow it.
  EXPECT_EQ(a.size(), 35u);
  EXPECT_TRUE(a.starts_with("corvane-fb-"));
}

TEST(CalDAVSchedule, ReportSaysWhomTheServerScheduledNothingFor) {
  // The organizer is also an attendee, spelled in another case and without a status. That entry
  // must not be reported as undelivered, so the addresses have to be compared without regard to
  // case.
  auto object = [](const std::string& attendees) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:u\r\nDTSTART:20261221T100000Z\r\n"
           "ORGANIZER:mailto:Alice@x\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:alice@x\r\n" +
           attendees + "END:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  using Map = std::map<std::string, std::string>;
  // undelivered maps an address to the status the server gave, or to an empty string if it gave
  // none. nobody is true when there are other attendees and all of them are undelivered; with no
  // others it stays false. told says whether any SCHEDULE-STATUS was present.
  struct Case {
    std::string attendees;
    Map undelivered;
    bool nobody;
    bool told;
  };
  // 1.0, 1.1 and 1.2 do not count as undelivered, while 3.7, 4.0 and 5.1 do. In a list such as
  // "3.7,1.1" the later 1.1 does not make up for the failure before it, and the whole list is
  // reported.
  const Case cases[] = {
      // A server that does not tell: nothing to report, and nothing known.
      {"ATTENDEE:mailto:bob@x\r\n", {}, false, false},
      {"", {}, false, false},
      {"ATTENDEE;SCHEDULE-STATUS=1.1:mailto:bob@x\r\nATTENDEE;SCHEDULE-STATUS=1.2:mailto:c@x\r\n", {}, false, true},
      {"ATTENDEE;SCHEDULE-STATUS=1.0:mailto:bob@x\r\nATTENDEE;SCHEDULE-STATUS=\"3.7,1.1\":mailto:c@x\r\n",
       {{"mailto:c@x", "3.7,1.1"}},
       false,
       true},
      // It told of others, so an attendee without a status got nothing.
      {"ATTENDEE;SCHEDULE-STATUS=1.1:mailto:bob@x\r\nATTENDEE:mailto:dave@x\r\n", {{"mailto:dave@x", ""}}, false, true},
      // Left to the client: the server schedules nothing for it, told or not.
      {"ATTENDEE;SCHEDULE-AGENT=CLIENT:mailto:dave@x\r\nATTENDEE:mailto:bob@x\r\n",
       {{"mailto:dave@x", ""}},
       false,
       false},
      {"ATTENDEE;SCHEDULE-AGENT=NONE:mailto:dave@x\r\n", {{"mailto:dave@x", ""}}, true, false},
      {"ATTENDEE;SCHEDULE-AGENT=SERVER;SCHEDULE-STATUS=1.1:mailto:dave@x\r\n", {}, false, true},
      {"ATTENDEE;SCHEDULE-STATUS=5.1:mailto:r@x\r\nATTENDEE;SCHEDULE-STATUS=4.0:mailto:s@x\r\n",
       {{"mailto:r@x", "5.1"}, {"mailto:s@x", "4.0"}},
       true,
       true},
  };
  for (const auto& c : cases) {
    ScheduleReport r = schedule_report(object(c.attendees));
    EXPECT_EQ(r.undelivered, c.undelivered) << c.attendees;
    EXPECT_EQ(r.nobody, c.nobody) << c.attendees;
    EXPECT_EQ(r.told, c.told) << c.attendees;
  }
}

}  // namespace
}  // namespace corvane::dav
