// The calendar-and-contact service against Cyrus: the capability flags of a
// server that offers its calendars and contacts only in its vendor form.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backends/jmap/pim_service.h"
#include "support/jmap_backend_env.h"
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
    EXPECT_TRUE(is(e, pim::ErrNotSupported)) << e.text();
    EXPECT_EQ(e.code(), ErrorCode::invalid_argument);
  }
}

}  // namespace
}  // namespace corvane::jmapmail
