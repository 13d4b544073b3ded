// The calendar-and-contact service against Cyrus for what Cyrus 3.6 offers
// in the standard form: the vacation response, and the capability flags.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backends/jmap/pim_service.h"
#include "backends/jmap/test_env.h"
#include "netutil/tls_options.h"

namespace corvane::jmapmail {
namespace {

using jmap::testing::Cyrus;
using testing::cyrus;

struct PimUser {
  explicit PimUser(std::string name) {
    cyrus().imap(name, {"login"});
    client = jmap::Client::make(netutil::TLSOptions{}.http_client(std::chrono::seconds(120)), cyrus().session_url(),
                                {name, Cyrus::kPassword, ""});
    svc = std::make_shared<PimService>(client);
  }
  ~PimUser() { client->close(); }
  Context ctx;
  jmap::ClientPtr client;
  std::shared_ptr<PimService> svc;
};

TEST(JmapPimCyrus, FlagsFollowTheStandardCapabilities) {
  PimUser u("pimflags");
  auto caps = u.svc->capabilities(u.ctx);
  EXPECT_EQ(caps.size(), 9u);
  EXPECT_TRUE(caps["vacation"]);
  EXPECT_TRUE(caps["submission"]);
  // Cyrus 3.6 has its calendars and contacts only in its own vendor form.
  EXPECT_FALSE(caps["calendars"]);
  EXPECT_FALSE(caps["contacts"]);
  try {
    u.svc->calendars(u.ctx);
    ADD_FAILURE() << "calendars of a server without the capability";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "server does not support urn:ietf:params:jmap:calendars");
  }
}

TEST(JmapPimCyrus, VacationResponseRoundTrip) {
  PimUser u("pimvacation");
  auto v = u.svc->vacation(u.ctx);
  EXPECT_FALSE(v.is_enabled);
  EXPECT_FALSE(v.subject.has_value());

  pim::Vacation want;
  want.is_enabled = true;
  want.from_date = "2026-12-20T00:00:00Z";
  want.to_date = "2027-01-06T00:00:00Z";
  want.text_body = "Away until January.";
  want.external_audience = "all";  // no JMAP counterpart: neither sent nor read back
  u.svc->set_vacation(u.ctx, want);
  auto got = u.svc->vacation(u.ctx);
  EXPECT_TRUE(got.is_enabled);
  EXPECT_FALSE(got.subject.has_value());
  EXPECT_EQ(got.text_body.value_or(""), "Away until January.");
  ASSERT_TRUE(got.from_date.has_value());
  EXPECT_EQ(Instant::parse_rfc3339(*got.from_date), Instant::parse_rfc3339("2026-12-20T00:00:00Z"));
  EXPECT_TRUE(got.external_audience.empty());

  want.is_enabled = false;
  want.subject = "Out of office";
  u.svc->set_vacation(u.ctx, want);
  got = u.svc->vacation(u.ctx);
  EXPECT_FALSE(got.is_enabled);
  EXPECT_EQ(got.subject.value_or(""), "Out of office");
}

}  // namespace
}  // namespace corvane::jmapmail
