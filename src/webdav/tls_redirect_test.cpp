// Redirects between https servers: the credentials of a discovery follow a
// same-site redirect, and never a redirect to plain http.

#include <gtest/gtest.h>

#include "support/tls_servers.h"
#include "netutil/tls_options.h"
#include "webdav/discover.h"
#include "support/dav_fake.h"

namespace corvane::webdav {
namespace {

using testing::FakeDav;
using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeTls;

// Member order matters: the directory must exist before the certificate is written into it, and
// the certificate before its file names are passed to files.
struct Tls {
  corvane::testing::TempDir dir;
  netutil::testing::TestCert cert = netutil::testing::make_cert(dir.path(), "server", "dav.example.com", 2);
  FakeTls files{cert.cert.string(), cert.key.string()};
  netutil::HttpClient http() const {
    netutil::TLSOptions o;
    // The TLS servers in these tests all present this one certificate, so a single pinned
    // fingerprint serves for each host name.
    o.pinned_sha256 = netutil::fingerprint(cert.der);
    return o.http_client(std::chrono::seconds(30));
  }
};

// Built on first use and shared by the tests. Being static, it outlives the servers that are given
// a pointer to its files.
const Tls& tls() {
  static Tls t;
  return t;
}

// Plays both steps of discovery: /p/ answers with the home set, and any other target names /p/ as
// the principal.
FakeReply principal_and_home(const FakeRequest& r) {
  std::string inner = r.target == "/p/"
                          ? "<d:response><d:href>/p/</d:href><d:propstat><d:prop><c:calendar-home-set><d:href>/cals/"
                            "</d:href></c:calendar-home-set></d:prop></d:propstat></d:response>"
                          : "<d:response><d:href>" + r.target +
                                "</d:href><d:propstat><d:prop><d:current-user-principal><d:href>/p/</d:href>"
                                "</d:current-user-principal></d:prop></d:propstat></d:response>";
  return FakeReply{
      207,
      {},
      R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)" + inner + "</d:multistatus>"};
}

TEST(TlsRedirects, DiscoveryFollowsASameSiteHostWithItsCredentials) {
  FakeDav cal(principal_and_home, "127.0.0.2", &tls().files);
  const std::string cal_host = "cal.example.com:" + std::to_string(cal.port());
  FakeDav dav(
      [&](const FakeRequest& r) {
        // The start URL has the path "/", so the well-known path is the first candidate and leads
        // straight to the other host.
        if (r.target == "/.well-known/caldav")
          return FakeReply{301, {{"Location", "https://" + cal_host + "/dav/"}}, ""};
        return FakeReply{404, {}, ""};
      },
      "127.0.0.1", &tls().files);
  const std::string dav_host = "dav.example.com:" + std::to_string(dav.port());
  auto hc = tls().http().with_resolve({dav_host + ":127.0.0.1", cal_host + ":127.0.0.2"});

  Endpoint e = discover(Context(), hc, "https://" + dav_host + "/", "caldav", nullptr, {"alice", "secret", ""});
  // The endpoint carries the client of the host that answered, not the one discovery started with.
  EXPECT_EQ(e.client.base().host, cal_host);
  EXPECT_EQ(e.principal, "/p/");
  EXPECT_EQ(e.home_set, "/cals/");
  auto reqs = cal.requests();
  // One request finds the principal at /dav/ and one reads the home set at /p/; both must carry
  // the credentials.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/dav/");
  for (const auto& r : reqs) EXPECT_TRUE(r.header("authorization").starts_with("Basic ")) << r.target;
}

TEST(TlsRedirects, NoCredentialsOverPlainHttpOrToAnotherHost) {
  FakeDav plain([](const FakeRequest&) { return FakeReply{200, {}, "plain"}; });
  const std::string plain_host = "dav.example.com:" + std::to_string(plain.port());
  FakeDav cdn([](const FakeRequest&) { return FakeReply{200, {}, "cdn"}; }, "127.0.0.2", &tls().files);
  const std::string cdn_host = "cdn.example.com:" + std::to_string(cdn.port());
  FakeDav dav(
      [&](const FakeRequest& r) {
        if (r.target == "/down") return FakeReply{302, {{"Location", "http://" + plain_host + "/x"}}, ""};
        // The target is https and within the same registrable domain, so discovery would take
        // credentials there. The plain get() below must not.
        if (r.target == "/cdn") return FakeReply{307, {{"Location", "https://" + cdn_host + "/x"}}, ""};
        return FakeReply{200, {}, "same"};
      },
      "127.0.0.1", &tls().files);
  const std::string dav_host = "dav.example.com:" + std::to_string(dav.port());
  auto hc = tls().http().with_resolve({dav_host + ":127.0.0.1", plain_host + ":127.0.0.1", cdn_host + ":127.0.0.2"});
  Client c(hc, "https://" + dav_host + "/", {"alice", "secret", ""});

  // get() follows the redirect and returns the target's body, so the missing header checked below
  // is due to withheld credentials, not to a request that was never made.
  EXPECT_EQ(c.get(Context(), "/down", 100).data, "plain");
  EXPECT_EQ(c.get(Context(), "/cdn", 100).data, "cdn");
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].header("authorization"), "");
  ASSERT_EQ(cdn.requests().size(), 1u);
  EXPECT_EQ(cdn.requests()[0].header("authorization"), "");
  // The original server, in contrast, gets the credentials with each request.
  for (const auto& r : dav.requests()) EXPECT_FALSE(r.header("authorization").empty());

  // Discovery refuses the step down to http on the same site.
  FakeDav down(
      [&](const FakeRequest&) {
        // Redirects every target, so both candidates, the well-known path and "/", meet the same
        // refusal.
        return FakeReply{301, {{"Location", "http://" + plain_host + "/dav/"}}, ""};
      },
      "127.0.0.1", &tls().files);
  const std::string down_host = "www.example.com:" + std::to_string(down.port());
  auto hc2 = tls().http().with_resolve({down_host + ":127.0.0.1", plain_host + ":127.0.0.1"});
  try {
    discover(Context(), hc2, "https://" + down_host + "/", "caldav", nullptr, {"alice", "secret", ""});
    FAIL();
  } catch (const Error& e) {
    // The host name shares the registrable domain; it is the http scheme that makes it count as
    // foreign here.
    EXPECT_EQ(std::string(e.what()), "CALDAV discovery at " + down_host + " failed: redirect from " + down_host +
                                         " to foreign host " + plain_host + " refused");
  }
  // Still the one request made by get() above: discovery sent nothing to the http server.
  EXPECT_EQ(plain.requests().size(), 1u);
}

}  // namespace
}  // namespace corvane::webdav
