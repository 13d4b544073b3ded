#pragma once
// Teams meetings of an "exchange" account that are not tied to a calendar
// event, created over Microsoft Graph.

#include <memory>

#include "msgraph/client.h"
#include "pim/stores.h"

namespace corvane::exchange {

// "Teams meetings cannot be created: sign in with Microsoft again to grant
// the permission, or ask your administrator whether Teams is enabled for your account"
extern const Error ErrTeamsDenied;

class MeetingService : public pim::OnlineMeetingStore {
 public:
  // The client of the "#onlineMeetings" key.
  explicit MeetingService(std::shared_ptr<msgraph::Client> c) : c_(std::move(c)) {}
  pim::OnlineMeeting create_online_meeting(const Context& ctx, const std::string& provider, const std::string& subject,
                                           const Instant& start, const Instant& end) override;
  std::vector<std::string> providers(const Context& ctx) override;

 private:
  std::shared_ptr<msgraph::Client> c_;
};

}  // namespace corvane::exchange
