#pragma once
// Graph access for tests: tokens signed in at the Microsoft stand-in, and a
// fixture holding one stand-in with its settings half per test program.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "msgraph/client.h"
#include "oauth/oauth.h"
#include "support/ms_fake.h"
#include "support/ms_fake_settings.h"

namespace corvane::exchange::testing {

class Tokens : public msgraph::TokenSource {
 public:
  explicit Tokens(corvane::testing::MsFake& f)
      : src_(oauth::Config{"client-1", "", {}}, Logger(), nullptr, oauth::Grant{f.issue_refresh_token(), "", "", ""}) {}
  void invalidate() override { src_.invalidate(oauth::graph_resource()); }
  std::string token(const Context& ctx) override { return src_.token(ctx, oauth::graph_resource()); }

 private:
  oauth::Source src_;
};

// The stand-in starts once per test program and is reset before each test.
class GraphStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake = new corvane::testing::MsFake();
    extra = new corvane::testing::MsFakeSettings(*fake);
    ::setenv("CORVANE_MS_AUTHORITY", fake->authority().c_str(), 1);
    ::setenv("CORVANE_MS_GRAPH_URL", fake->graph_url().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete extra;
    delete fake;
    fake = nullptr;
  }
  void SetUp() override {
    fake->clear_faults();
    extra->reset();
  }
  // A Graph client signed in at the stand-in that never waits before a retry.
  static std::shared_ptr<msgraph::Client> graph_client() {
    auto client = std::make_shared<msgraph::Client>(netutil::HttpClient(), fake->graph_url(),
                                                    std::make_shared<Tokens>(*fake), Logger());
    client->set_sleep([](const Context&, std::chrono::milliseconds) {});
    return client;
  }

  static inline corvane::testing::MsFake* fake = nullptr;
  static inline corvane::testing::MsFakeSettings* extra = nullptr;
};

}  // namespace corvane::exchange::testing
