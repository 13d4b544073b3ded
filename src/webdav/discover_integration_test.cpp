/*
 * Runs discovery against a Radicale server as the user alice, starting from the root and from a
 * collection URL, with a client to reuse, and with a wrong password.
 */
#include <gtest/gtest.h>

#include "netutil/tls_options.h"
#include "webdav/discover.h"
#include "support/dav_servers.h"
#include "support/http_clients.h"

namespace corvane::webdav {
namespace {

using ::corvane::testing::real_server_http;

using testing::radicale;

TEST(RadicaleDiscovery, FromHostPathAndWellKnown) {
  const Credentials alice{"alice", "secret", ""};
  std::string host = "127.0.0.1:" + std::to_string(radicale().port());
  for (const std::string& url : {radicale().url("/"), radicale().url("/alice/work/")}) {
    for (const char* service : {"caldav", "carddav"}) {
      Endpoint e = discover(Context(), real_server_http(), url, service, nullptr, alice);
      EXPECT_EQ(e.principal, "/alice/") << url << " " << service;
      EXPECT_EQ(e.home_set, "/alice/") << url << " " << service;
      // host carries the port, as Url::host does.
      EXPECT_EQ(e.client.base().host, host);
    }
  }
}

TEST(RadicaleDiscovery, ReusesAGivenClientOfTheSameServer) {
  Client given(real_server_http(), radicale().url("/alice/"), Credentials{"alice", "secret", ""});
  // The password passed here is wrong, so success shows that the given client's own credentials
  // were used.
  Endpoint e =
      discover(Context(), real_server_http(), radicale().url("/"), "caldav", &given, Credentials{"alice", "wrong", ""});
  EXPECT_EQ(e.home_set, "/alice/");
}

TEST(RadicaleDiscovery, WrongPasswordIsTheHttpError) {
  try {
    discover(Context(), real_server_http(), radicale().url("/"), "caldav", nullptr, Credentials{"alice", "wrong", ""});
    FAIL();
  } catch (const HTTPError& e) {
    // Catching HTTPError checks that the 401 comes through with its type, not wrapped in a
    // discovery error.
    EXPECT_EQ(e.status(), 401);
  }
}

}  // namespace
}  // namespace corvane::webdav
