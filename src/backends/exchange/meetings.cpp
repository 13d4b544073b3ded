/*
 * Creates a Teams meeting with one POST to Microsoft Graph and returns its join link. Provider and
 * times are checked before the call, so a bad argument costs no request. A denied permission
 * becomes ErrTeamsDenied, and a reply without an https link counts as a failure.
 */
#include "backends/exchange/meetings.h"

#include "backends/exchange/graph_json.h"
#include "base/text.h"

namespace corvane::exchange {

const Error ErrTeamsDenied = Error::known(
    "Teams meetings cannot be created: sign in with Microsoft again to grant the permission, or ask your "
    "administrator whether Teams is enabled for your account");

std::vector<std::string> MeetingService::providers(const Context&) { return {"teamsForBusiness"}; }

pim::OnlineMeeting MeetingService::create_online_meeting(const Context& ctx, const std::string& provider,
                                                         const std::string& subject, const Instant& start,
                                                         const Instant& end) {
  if (provider != "teamsForBusiness") throw errorf("unsupported online meeting provider {}", quote(provider));
  if (!(end > start)) throw Error("the meeting must end after it starts");
  std::string s(trim_unicode_space(subject));
  // Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). The 256th lead byte sets
  // the cut, so 255 code points stay and none is split.
  size_t points = 0, cut = s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (points++ == 255) {
      cut = i;
      break;
    }
  }
  s.resize(cut);
  // Going through unix_seconds drops fractions of a second from the times sent.
  Json req = {{"subject", s},
              {"startDateTime", Instant::from_unix(start.unix_seconds()).rfc3339()},
              {"endDateTime", Instant::from_unix(end.unix_seconds()).rfc3339()}};
  Json out;
  try {
    c_->call(ctx, "POST", "/me/onlineMeetings", &req, &out);
  } catch (const Error& e) {
    // Wrapped so that callers can test for ErrTeamsDenied while the text keeps Graph's own reason;
    // other errors pass unchanged.
    if (msgraph::has_status(e, 403) || is(e, msgraph::ErrGraphAccessDenied)) {
      throw Error::wrap(fmt::format("{} ({})", ErrTeamsDenied, e), ErrTeamsDenied);
    }
    throw;
  }
  std::string url = str(out, "joinWebUrl");
  if (url.size() < 8 || !url.starts_with("https://"))
    throw Error("Microsoft Graph returned no join link for the meeting");
  return {"teamsForBusiness", url};
}

}  // namespace corvane::exchange
