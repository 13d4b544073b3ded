// The certificate probe route against a real TLS server.

#include <gtest/gtest.h>

#include "support/mail_routes_server.h"
#include "support/tls_servers.h"
#include "netutil/tls_options.h"

namespace corvane::api::testing {
namespace {

// Posts to the certificate route over HTTP and checks the answer, first against a TLS server with
// a freshly made certificate, then against a port that has just been closed. The first test
// compares the reported fields with the certificate the test created, the second looks for the
// tried address in the error text.
TEST(CertificateRoute, DescribesTheServersCertificate) {
  corvane::testing::TempDir certs;
  auto cert = netutil::testing::make_cert(certs.path(), "probe", "probe.test", 2);
  netutil::testing::SServer tls(cert, "-rev", certs.path());
  Rig rig;
  auto c = rig.client();

  Json body = Json::object();
  // The certificate is made out to probe.test and names itself as issuer, so a 200 for this
  // address shows that the probe describes a certificate without requiring a matching name or a
  // known issuer.
  body["host"] = "127.0.0.1";
  body["port"] = std::to_string(tls.port());
  auto res = c.Post("/api/certificate", json::dump(body), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  Json j = body_json(res);
  EXPECT_EQ(j["subject"], "O=Corvane Test,CN=probe.test");
  EXPECT_EQ(j["issuer"], "O=Corvane Test,CN=probe.test");
  EXPECT_EQ(j["dnsNames"], Json::array({"probe.test"}));
  // The expected value is computed from the certificate's own DER bytes, independently of the
  // answer.
  EXPECT_EQ(j["sha256"], netutil::fingerprint(cert.der));
  auto not_before = Instant::parse_rfc3339(j["notBefore"].get<std::string>());
  auto not_after = Instant::parse_rfc3339(j["notAfter"].get<std::string>());
  ASSERT_TRUE(not_before && not_after);
  EXPECT_LT(*not_before, *not_after);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"subject", "issuer", "dnsNames", "notBefore", "notAfter", "sha256"}));
}

TEST(CertificateRoute, AddressForms) {
  // Nothing listens on these: the error names the address that was tried.
  netutil::testing::Listener closed;
  // The port is read before the listener closes; opening it first yields a number that was free a
  // moment ago.
  std::string port = std::to_string(closed.port());
  closed.close();
  Rig rig;
  auto c = rig.client();
  struct Case {
    std::string host, port, address;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", port, "127.0.0.1:" + port},
      {"::1", port, "[::1]:" + port},
  };
  for (const auto& tc : cases) {
    Json body = Json::object();
    body["host"] = tc.host;
    body["port"] = tc.port;
    auto res = c.Post("/api/certificate", json::dump(body), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502) << res->body;
    // For "::1" this finds the address only if the route added the brackets.
    EXPECT_NE(res->body.find(tc.address), std::string::npos) << res->body;
  }
}

}  // namespace
}  // namespace corvane::api::testing
