#pragma once
// Registers the "exchange" account type with the account manager: the
// stored sign-in grant becomes a token source, the token source a Graph
// client, and the Graph client the account's mail backend; the record's
// shared mailboxes and calendars become its children.

#include <memory>
#include <string>

#include "msgraph/client.h"

namespace corvane::app {
class Manager;
}
namespace corvane::oauth {
class Source;
}

namespace corvane::exchange {

// The token source of one account offered for one resource key.
class TokenFor : public msgraph::TokenSource {
 public:
  TokenFor(std::shared_ptr<oauth::Source> src, std::string resource)
      : src_(std::move(src)), resource_(std::move(resource)) {}
  void invalidate() override;
  std::string token(const Context& ctx) override;

 private:
  std::shared_ptr<oauth::Source> src_;
  std::string resource_;
};

// An expired sign-in and Graph's or EWS's access refusal ask for a new
// sign-in.
void register_exchange_builder(app::Manager& manager);

}  // namespace corvane::exchange
