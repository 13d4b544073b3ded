#pragma once
// Graph access tokens for tests, signed in at the Microsoft stand-in.

#include <string>

#include "msgraph/client.h"
#include "oauth/oauth.h"
#include "support/ms_fake.h"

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

}  // namespace corvane::exchange::testing
