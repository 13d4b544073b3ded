#include <gtest/gtest.h>

#include "netutil/tls_options.h"
#include "webdav/discover.h"
#include "support/dav_servers.h"

namespace corvane::webdav {
namespace {

using testing::radicale;

netutil::HttpClient http() {
  static netutil::HttpClient c = netutil::TLSOptions{}.http_client(std::chrono::seconds(90));
  return c;
}

TEST(RadicaleDiscovery, FromHostPathAndWellKnown) {
  const Credentials alice{"alice", "secret", ""};
  std::string host = "127.0.0.1:" + std::to_string(radicale().port());
  for (const std::string& url : {radicale().url("/"), radicale().url("/alice/work/")}) {
    for (const char* service : {"caldav", "carddav"}) {
      Endpoint e = discover(Context(), http(), url, service, nullptr, alice);
      EXPECT_EQ(e.principal, "/alice/") << url << " " << service;
      EXPECT_EQ(e.home_set, "/alice/") << url << " " << service;
      EXPECT_EQ(e.client.base().host, host);
    }
  }
}

TEST(RadicaleDiscovery, ReusesAGivenClientOfTheSameServer) {
  Client given(http(), radicale().url("/alice/"), Credentials{"alice", "secret", ""});
  Endpoint e = discover(Context(), http(), radicale().url("/"), "caldav", &given, Credentials{"alice", "wrong", ""});
  EXPECT_EQ(e.home_set, "/alice/");
}

TEST(RadicaleDiscovery, WrongPasswordIsTheHttpError) {
  try {
    discover(Context(), http(), radicale().url("/"), "caldav", nullptr, Credentials{"alice", "wrong", ""});
    FAIL();
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.status(), 401);
  }
}

}  // namespace
}  // namespace corvane::webdav
