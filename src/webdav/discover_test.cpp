/*
 * Checks same_site() against a table and discover() against fake servers, each built from a
 * handler that maps a request target to a canned reply. Two helpers build the multistatus bodies.
 * Failures are compared by their text, and the servers' request logs show which paths were asked,
 * in what order and how often. Where a reply must contain the server's own port, the handler
 * captures a string by reference that is filled in once the server is up and before the first
 * request.
 */
#include "webdav/discover.h"

#include <gtest/gtest.h>

#include "netutil/tls_options.h"
#include "support/dav_fake.h"
#include "support/failure.h"
#include "support/http_clients.h"

namespace corvane::webdav {
namespace {

using ::corvane::testing::failure;
using ::corvane::testing::fake_server_http;

using testing::FakeDav;
using testing::FakeReply;
using testing::FakeRequest;

// inner has to use the prefixes bound here: d for DAV:, c for CalDAV and r for CardDAV.
FakeReply multistatus(const std::string& inner) {
  return FakeReply{207,
                   {{"Content-Type", "application/xml"}},
                   R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" )"
                   R"(xmlns:r="urn:ietf:params:xml:ns:carddav">)" +
                       inner + "</d:multistatus>"};
}

// Both strings go into the XML as they are, so a principal is passed in the escaped form a server
// would send.
FakeReply principal_at(const std::string& href, const std::string& principal) {
  return multistatus("<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:current-user-principal><d:href>" +
                     principal + "</d:href></d:current-user-principal></d:prop></d:propstat></d:response>");
}

TEST(SameSite, PublicSuffixListAndIpLiterals) {
  // Ports are ignored and the server may be on http, but the target must be https. "co.uk" and
  // "github.io" are public suffixes, so other.co.uk and example.co.uk are separate sites, as are
  // two users' github.io names. An IP literal gives false even when both addresses are equal.
  struct {
    const char* target;
    const char* server;
    bool same;
  } cases[] = {
      {"https://cal.example.com/", "https://dav.example.com/", true},
      {"https://cal.example.com:8443/", "http://example.com/", true},
      {"http://cal.example.com/", "https://dav.example.com/", false},
      {"https://evil.example.org/", "https://dav.example.com/", false},
      {"https://a.example.co.uk/", "https://b.example.co.uk/", true},
      {"https://other.co.uk/", "https://example.co.uk/", false},
      {"https://alice.github.io/", "https://bob.github.io/", false},
      {"https://127.0.0.1:8443/", "https://127.0.0.1/", false},
      {"https://[::1]:8443/", "https://[::1]/", false},
      {"https://10.0.0.2/", "https://10.0.0.1/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_site(parse_absolute(c.target), parse_absolute(c.server)), c.same) << c.target << " " << c.server;
  }
}

TEST(DiscoverFake, PathThenWellKnownThenRootAndTheLastRealError) {
  FakeDav s([](const FakeRequest& r) {
    // A 207 that lists the resource but no properties: the request succeeds, yet no principal is
    // found.
    if (r.target == "/x") return multistatus("<d:response><d:href>/x</d:href></d:response>");
    return FakeReply{404, {}, ""};
  });
  std::string err = failure([&] {
    discover(Context(), fake_server_http(), s.url() + "/x", "caldav", nullptr, {"alice", "pw", ""});
  });
  // The two 404 answers that follow do not replace the error from /x.
  EXPECT_EQ(err,
            "CALDAV discovery at 127.0.0.1:" + std::to_string(s.port()) + " failed: no current-user-principal at /x");
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/x");
  EXPECT_EQ(reqs[1].target, "/.well-known/caldav");
  EXPECT_EQ(reqs[2].target, "/");
}

TEST(DiscoverFake, RootUrlTriesWellKnownAndRootOnly) {
  // The URL has no path and parses to "/", which leaves two candidates.
  FakeDav s([](const FakeRequest&) { return FakeReply{404, {}, ""}; });
  std::string err = failure([&] { discover(Context(), fake_server_http(), s.url(), "carddav", nullptr, {}); });
  EXPECT_TRUE(err.starts_with("CARDDAV discovery at ")) << err;
  // Both candidates are not found and the first error is kept, so the message names the well-known
  // path and not "/".
  EXPECT_TRUE(err.ends_with("failed: webdav: resource not found: /.well-known/carddav")) << err;
  EXPECT_EQ(s.requests().size(), 2u);
}

TEST(DiscoverFake, UnauthorisedIsReturnedAtOnce) {
  FakeDav s([](const FakeRequest&) { return FakeReply{401, {{"WWW-Authenticate", "Basic realm=x"}}, "no"}; });
  try {
    // With the path /dav/ there would be three candidates; the single request counted below shows
    // that the 401 stopped the search.
    discover(Context(), fake_server_http(), s.url() + "/dav/", "caldav", nullptr, {"alice", "bad", ""});
    FAIL();
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.status(), 401);
    // The text starts with the client's own message, without the "discovery at" prefix that other
    // failures get.
    EXPECT_TRUE(e.text().starts_with("webdav: PROPFIND ")) << e.text();
  }
  EXPECT_EQ(s.requests().size(), 1u);
}

TEST(DiscoverFake, HomeSetOnThisHostUnderAnotherSchemeOrOnAnotherHost) {
  std::string home;
  FakeDav s([&](const FakeRequest& r) {
    if (r.target == "/dav/") return principal_at("/dav/", "/p/");
    if (r.target == "/p/")
      return multistatus("<d:response><d:href>/p/</d:href><d:propstat><d:prop><r:addressbook-home-set><d:href>" + home +
                         "</d:href></r:addressbook-home-set><c:schedule-outbox-URL><d:href>/p/out%20box/"
                         "</d:href></c:schedule-outbox-URL></d:prop></d:propstat></d:response>");
    return FakeReply{404, {}, ""};
  });
  std::string host = "127.0.0.1:" + std::to_string(s.port());
  // The URL says https while the fake server speaks http. The host and port match, so the home set
  // is accepted and reduced to its path.
  home = "https://" + host + "/books/";
  Endpoint e = discover(Context(), fake_server_http(), s.url() + "/dav/", "carddav", nullptr, {});
  EXPECT_EQ(e.principal, "/p/");
  EXPECT_EQ(e.home_set, "/books/");
  // "%20" in the outbox href comes back as a space, since paths are kept decoded.
  EXPECT_EQ(e.schedule_outbox, "/p/out box/");
  EXPECT_EQ(e.client.base().host, host);

  // Changing home alters the handler's next reply. The other host is refused after the principal
  // was found, and the 404s from the remaining candidates leave that error in place.
  home = "https://127.0.0.9/books/";
  std::string err =
      failure([&] { discover(Context(), fake_server_http(), s.url() + "/dav/", "carddav", nullptr, {}); });
  EXPECT_EQ(err, "CARDDAV discovery at " + host + " failed: home set on another host (127.0.0.9) is not supported");
}

TEST(DiscoverFake, PrincipalDecodedAndOtherHostOutboxDropped) {
  std::string self;
  FakeDav s([&](const FakeRequest& r) {
    // A relative Location is resolved against the current server, so the same client goes on to
    // /dav/.
    if (r.target == "/.well-known/caldav") return FakeReply{301, {{"Location", "/dav/"}}, ""};
    // The href has "%40", but "@" is left unescaped when a path is encoded again, so the principal
    // is requested with a plain "@". Other targets are answered with the principal's href.
    if (r.target != "/dav/principals/al@ice/") return principal_at(r.target, "/dav/principals/al%40ice/");
    return multistatus(
        "<d:response><d:href>/dav/principals/al%40ice/</d:href><d:propstat><d:prop>"
        "<c:calendar-home-set><d:href>" +
        self +
        "/dav/cal%20s/al%40ice/</d:href></c:calendar-home-set>"
        "<c:calendar-user-address-set><d:href> mailto:alice@example.com </d:href><d:href>/p/</d:href>"
        "</c:calendar-user-address-set><c:schedule-outbox-URL><d:href>http://elsewhere/outbox/</d:href>"
        "</c:schedule-outbox-URL></d:prop></d:propstat></d:response>");
  });
  self = s.url();
  // The reply holds a calendar home set and no address book one, so the caldav round must succeed
  // and the carddav round must throw.
  for (const char* service : {"caldav", "carddav"}) {
    try {
      Endpoint e = discover(Context(), fake_server_http(), s.url(), service, nullptr, {"alice", "pw", ""});
      // Fails the test if discovery returns normally for carddav.
      ASSERT_STREQ(service, "caldav");
      EXPECT_EQ(e.principal, "/dav/principals/al@ice/");
      EXPECT_EQ(e.home_set, "/dav/cal s/al@ice/");
      // The addresses are trimmed but otherwise taken as sent, be it a mailto URI or a path.
      EXPECT_EQ(e.calendar_user_addresses, (std::vector<std::string>{"mailto:alice@example.com", "/p/"}));
      EXPECT_EQ(e.schedule_outbox, "");
    } catch (const Error& e) {
      EXPECT_STREQ(service, "carddav");
      EXPECT_TRUE(std::string(e.what()).ends_with("principal /dav/principals/al@ice/ has no addressbook-home-set"))
          << e.what();
    }
  }
}

TEST(DiscoverFake, ForeignAndPlainHttpRedirectsAreRefused) {
  // This server would give a principal to whoever asks, so a redirect wrongly followed would show
  // up in its request log.
  FakeDav other([](const FakeRequest& r) { return principal_at(r.target, "/p/"); }, "127.0.0.2");
  const std::string cal = "cal.example.com:" + std::to_string(other.port());
  FakeDav s([&](const FakeRequest& r) {
    if (r.target == "/http") return FakeReply{301, {{"Location", "http://" + cal + "/dav/"}}, ""};
    if (r.target == "/foreign") return FakeReply{301, {{"Location", "https://evil.example.org/dav/"}}, ""};
    if (r.target == "/ip")
      return FakeReply{301, {{"Location", "https://127.0.0.2:" + std::to_string(other.port()) + "/"}}, ""};
    if (r.target == "/scheme")
      return FakeReply{301, {{"Location", "https://dav.example.com:" + std::to_string(r.target.size()) + "/x"}}, ""};
    return FakeReply{404, {}, ""};
  });
  const std::string dav = "dav.example.com:" + std::to_string(s.port());
  // Each entry is name:port:address, which lets the example.com names reach the loopback servers
  // without DNS.
  auto hc = fake_server_http().with_resolve({dav + ":127.0.0.1", cal + ":127.0.0.2"});
  struct {
    const char* path;
    std::string error;
  } cases[] = {
      {"/http", "redirect from " + dav + " to foreign host " + cal + " refused"},
      {"/foreign", "redirect from " + dav + " to foreign host evil.example.org refused"},
  };
  // The first target shares the registrable domain but is plain http; the second is https but on
  // another domain. Each fails one of the two conditions of same_site().
  for (const auto& c : cases) {
    std::string err = failure([&] {
      discover(Context(), hc, "http://" + dav + c.path, "caldav", nullptr, {"alice", "pw", ""});
    });
    EXPECT_EQ(err, "CALDAV discovery at " + dav + " failed: " + c.error) << c.path;
  }
  EXPECT_TRUE(other.requests().empty()) << "no request, so no credentials, reached the other host";
}

TEST(DiscoverFake, SchemeChangeOnTheSameHostEndsInTooManyRedirects) {
  std::string host;
  FakeDav s([&](const FakeRequest& r) { return FakeReply{308, {{"Location", "https://" + host + r.target}}, ""}; });
  host = "127.0.0.1:" + std::to_string(s.port());
  // The same host keeps the current client, so the path is asked for again
  // over http until the limit.
  std::string err = failure([&] { discover(Context(), fake_server_http(), s.url() + "/dav/", "caldav", nullptr, {}); });
  EXPECT_EQ(err, "CALDAV discovery at " + host + " failed: too many redirects");
  auto reqs = s.requests();
  // Three candidates with four requests each make 12: indexes 0 to 3 belong to /dav/, and index 4
  // is the first for the well-known path.
  ASSERT_EQ(reqs.size(), 12u);
  EXPECT_EQ(reqs[0].target, "/dav/");
  EXPECT_EQ(reqs[3].target, "/dav/");
  EXPECT_EQ(reqs[4].target, "/.well-known/caldav");
}

}  // namespace
}  // namespace corvane::webdav
