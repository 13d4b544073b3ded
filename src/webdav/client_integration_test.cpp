/*
 * Runs the WebDAV client over real HTTP against a Radicale server and an Apache server, to check
 * that its requests are accepted and its parsing holds for answers nobody scripted. Tests reach a
 * server through alice(), which logs in as one fixed user, and pass server-absolute or relative
 * hrefs to the client. Resources are created under fixed names and removed in the closing steps,
 * because a creation that demands a free name is refused when an old copy is still there. Several
 * checks depend on collections the servers already hold, such as /alice/holidays/ on Radicale and
 * the redirects on Apache.
 */
#include <gtest/gtest.h>

#include "netutil/tls_options.h"
#include "webdav/client.h"
#include "support/dav_servers.h"
#include "support/http_clients.h"

namespace corvane::webdav {
namespace {

using ::corvane::testing::real_server_http;

using testing::apache;
using testing::radicale;

const QName kCalendar{std::string(ns::caldav), "calendar"};
const QName kAddressBook{std::string(ns::carddav), "addressbook"};

// The third credential is the bearer token. It stays empty so that the password is what gets sent;
// a set token would take its place.
Client alice(const std::string& url, const std::string& password = "secret") {
  return Client(real_server_http(), url, Credentials{"alice", password, ""});
}

// The REPORT in the lifecycle test finds this event by its time and UID: 10:00 to 11:00 on 1 March
// 2025 lies inside the queried range of 28 February to 2 March. Move one and the other must
// follow. iCalendar requires the CRLF line ends.
const char* kEvent =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:ev-1\r\n"
    "DTSTAMP:20250301T000000Z\r\nDTSTART:20250301T100000Z\r\nDTEND:20250301T110000Z\r\nSUMMARY:Talk\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

TEST(RadicaleClient, HomeListingWithRights) {
  Client c = alice(radicale().url("/alice/"));
  auto rs = c.propfind(Context(), "/alice/", "1",
                       {dav_name("resourcetype"), dav_name("displayname"), dav_name("current-user-privilege-set")});
  // The map holds pointers into rs, so rs must stay alive and unchanged while the map is used.
  std::map<std::string, const Response*> by_href;
  for (const auto& r : rs) by_href[r.href] = &r;
  ASSERT_TRUE(by_href.count("/alice/work/"));
  ASSERT_TRUE(by_href.count("/alice/holidays/"));
  EXPECT_TRUE(by_href["/alice/work/"]->has_resource_type(kCalendar));
  EXPECT_TRUE(by_href["/alice/people/"]->has_resource_type(kAddressBook));
  EXPECT_EQ(by_href["/alice/holidays/"]->text(dav_name("displayname")), "Holidays");
  // Alice may write to work but only read holidays and directory. The 403 test further down
  // depends on holidays being read-only.
  EXPECT_TRUE(by_href["/alice/work/"]->can_write());
  EXPECT_FALSE(by_href["/alice/holidays/"]->can_write());
  EXPECT_FALSE(by_href["/alice/directory/"]->can_write());
}

TEST(RadicaleClient, CalendarLifecycle) {
  Client c = alice(radicale().url("/alice/"));
  Context ctx;
  // Properties are passed as a raw XML fragment, so the caller escapes the text: by hand here,
  // with xml_escape() in the next call. Reading back "Renamed <1>" shows that it was escaped and
  // unescaped exactly once.
  c.mkcalendar(ctx, "/alice/life/", "<D:displayname>Life &amp; more</D:displayname>");
  c.proppatch(ctx, "/alice/life/", "<D:displayname>" + xml_escape("Renamed <1>") + "</D:displayname>");
  // The relative "life/" resolves against the client's base /alice/, giving /alice/life/.
  EXPECT_EQ(c.propfind_one(ctx, "life/", {dav_name("displayname")}).text(dav_name("displayname")), "Renamed <1>");

  // The empty string means no If-Match and true means the name must be free. The space goes in
  // unencoded, since the client encodes paths itself. The returned tag may be empty, hence the
  // condition further down.
  std::string etag = c.put(ctx, "/alice/life/ev 1.ics", "text/calendar; charset=utf-8", kEvent, "", true);
  auto got = c.get(ctx, "/alice/life/ev 1.ics", 1 << 20);
  EXPECT_NE(got.data.find("SUMMARY:Talk"), std::string::npos);
  EXPECT_TRUE(got.content_type.starts_with("text/calendar"));
  if (!etag.empty()) {
    EXPECT_EQ(got.etag, etag);
  }
  // A second create of the same name and a stale If-Match are preconditions.
  EXPECT_THROW(c.put(ctx, "/alice/life/ev 1.ics", "text/calendar", kEvent, "", true), Error);
  try {
    // The quotes are part of an entity tag, so they have to be in the string.
    c.put(ctx, "/alice/life/ev 1.ics", "text/calendar", kEvent, "\"stale\"", false);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrPrecondition)) << e.what();
  }

  std::string query =
      R"(<?xml version="1.0" encoding="utf-8"?><C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">)"
      R"(<D:prop><D:getetag/><C:calendar-data/></D:prop><C:filter><C:comp-filter name="VCALENDAR">)"
      R"(<C:comp-filter name="VEVENT"><C:time-range start="20250228T000000Z" end="20250302T000000Z"/>)"
      R"(</C:comp-filter></C:comp-filter></C:filter></C:calendar-query>)";
  auto found = c.report(ctx, "/alice/life/", "1", query);
  ASSERT_EQ(found.size(), 1u);
  // Hrefs come back percent-decoded, so they compare directly with the paths passed in.
  EXPECT_EQ(found[0].href, "/alice/life/ev 1.ics");
  EXPECT_NE(found[0].text({std::string(ns::caldav), "calendar-data"}).find("UID:ev-1"), std::string::npos);

  c.move(ctx, "/alice/life/ev 1.ics", "/alice/work/moved.ics", false);
  EXPECT_THROW(c.get(ctx, "/alice/life/ev 1.ics", 1 << 20), Error);
  c.remove(ctx, "/alice/work/moved.ics", "");
  // The first removal proves the move arrived; the second must meet a 404, which has its own error
  // kind and names the path.
  try {
    c.remove(ctx, "/alice/work/moved.ics", "");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrResourceNotFound));
    EXPECT_STREQ(e.what(), "webdav: resource not found: /alice/work/moved.ics");
  }
  c.remove(ctx, "/alice/life/", "");
}

TEST(RadicaleClient, ExtendedMkcolMakesAnAddressBook) {
  Client c = alice(radicale().url("/alice/"));
  Context ctx;
  c.mkcol_extended(ctx, "/alice/book2/", {kAddressBook}, "<D:displayname>Book 2</D:displayname>");
  // A server could accept the request and ignore the type, so the type is read back.
  auto r = c.propfind_one(ctx, "/alice/book2/", {dav_name("resourcetype"), dav_name("displayname")});
  EXPECT_TRUE(r.has_resource_type(kAddressBook));
  EXPECT_EQ(r.text(dav_name("displayname")), "Book 2");
  c.remove(ctx, "/alice/book2/", "");
}

TEST(RadicaleClient, WrongPasswordAndReadOnlyWrites) {
  Context ctx;
  try {
    alice(radicale().url("/alice/"), "wrong").propfind(ctx, "/alice/", "0", {dav_name("resourcetype")});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(http_status(e), 401) << e.what();
  }
  try {
    // The password is right this time, so the refusal is about rights: 403, not 401.
    alice(radicale().url("/alice/")).put(ctx, "/alice/holidays/x.ics", "text/calendar", kEvent, "", true);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(http_status(e), 403) << e.what();
  }
}

TEST(RadicaleClient, WellKnownRedirectIsFollowedForPropfind) {
  Client c = alice(radicale().url("/"));
  auto r = c.propfind(Context(), "/.well-known/caldav", "0", {dav_name("current-user-principal")});
  ASSERT_EQ(r.size(), 1u);
  // The href is that of the redirect's target, which shows the answer came from there.
  EXPECT_EQ(r[0].href, "/");
}

TEST(ApacheClient, FilesRoundTripStreamsAndPreconditions) {
  Client c = alice(apache().url("/files/"));
  Context ctx;
  c.mkcol(ctx, "/files/dir one/");
  // 3,145,745 bytes: the extra 17 keep the length from being a multiple of a round buffer size, so
  // the last piece is a partial one.
  std::string data(3 * 1024 * 1024 + 17, 'q');
  StringReader body(data);
  // A length of -1 means unknown. The name mixes a space, a bare percent sign and a non-ASCII
  // letter, so encoding it twice or not at all would miss the file.
  c.put_stream(ctx, "/files/dir one/a%b ü.bin", "application/octet-stream", body, -1, "", true);
  auto d = c.open(ctx, "/files/dir one/a%b ü.bin");
  EXPECT_EQ(d.size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(read_all(*d.reader), data);
  // The first reader is used up by the upload, so this one needs its own.
  StringReader again("x");
  try {
    c.put_stream(ctx, "/files/dir one/a%b ü.bin", "text/plain", again, 1, "", true);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrPrecondition)) << e.what();
  }
  c.put(ctx, "/files/b.txt", "text/plain", "b", "", false);
  try {
    c.move(ctx, "/files/b.txt", "/files/dir one/a%b ü.bin", false);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrPrecondition)) << e.what();
  }
  auto listing = c.propfind(ctx, "/files/dir one/", "1", {dav_name("getcontentlength")});
  bool seen = false;
  // Depth 1 lists the folder itself too, so the file is searched for, and seen catches its
  // absence.
  for (const auto& r : listing) {
    if (r.href == "/files/dir one/a%b ü.bin") {
      seen = true;
      EXPECT_EQ(r.text(dav_name("getcontentlength")), std::to_string(data.size()));
    }
  }
  EXPECT_TRUE(seen);
  c.remove(ctx, "/files/dir one/", "");
  c.remove(ctx, "/files/b.txt", "");
}

// Apache answers 207 to a PROPPATCH of a property it keeps itself, with the
// failure inside: the change is refused, and the property set beside it is
// not kept either.
TEST(ApacheClient, ARefusedPropertyFailsTheProppatch) {
  Client c = alice(apache().url("/files/"));
  Context ctx;
  c.put(ctx, "/files/p.txt", "text/plain", "p", "", false);
  try {
    c.proppatch(ctx, "/files/p.txt", "<D:displayname>Kept?</D:displayname><D:getetag>\"mine\"</D:getetag>");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // The HTTP status was 207, so the inner 409 is read with refused_status().
    EXPECT_EQ(refused_status(e), 409) << e.text();
    EXPECT_EQ(e.text(), "webdav: PROPPATCH /files/p.txt failed with status 409");
    EXPECT_EQ(e.code(), ErrorCode::conflict);
  }
  // A property that was not set reads as empty text.
  EXPECT_EQ(c.propfind_one(ctx, "/files/p.txt", {dav_name("displayname")}).text(dav_name("displayname")), "");
  c.proppatch(ctx, "/files/p.txt", "<D:displayname>Kept</D:displayname>");
  EXPECT_EQ(c.propfind_one(ctx, "/files/p.txt", {dav_name("displayname")}).text(dav_name("displayname")), "Kept");
  c.remove(ctx, "/files/p.txt", "");
}

TEST(ApacheClient, RedirectRules) {
  Client c = alice(apache().url("/"));
  Context ctx;
  // PROPFIND through the 301 rule lands on the folder on the same server.
  auto rs = c.propfind(ctx, "/old/", "0", {dav_name("resourcetype")});
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].is_collection());
  EXPECT_EQ(rs[0].href, "/files/");
  c.put(ctx, "/files/r.txt", "text/plain", "redirected", "", false);
  EXPECT_EQ(c.get(ctx, "/moved/r.txt", 100).data, "redirected");
  std::string err;
  // If nothing is thrown, err stays empty and the check below fails.
  try {
    c.get(ctx, "/loop/", 100);
  } catch (const Error& e) {
    err = e.what();
  }
  EXPECT_TRUE(err.ends_with("/loop/: too many redirects")) << err;
  c.remove(ctx, "/files/r.txt", "");
}

}  // namespace
}  // namespace corvane::webdav
