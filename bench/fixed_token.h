#pragma once
// The one token of scripted Graph and EWS servers, which check none.

#include <string>

#include "msgraph/client.h"

namespace corvane::bench {

class FixedToken : public msgraph::TokenSource {
 public:
  void invalidate() override {}
  std::string token(const Context&) override { return "t"; }
};

}  // namespace corvane::bench
