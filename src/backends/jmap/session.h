#pragma once
// A JMAP account's session as the account manager sees it: the session
// refresh, push turned into bus events, and the client its children share.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/account.h"
#include "base/log.h"
#include "jmap/client.h"

namespace corvane::jmapmail {

// A push change: account id on the server -> changed data type -> state.
using PushChange = std::map<std::string, std::map<std::string, std::string>>;

class Session : public app::SessionClient {
 public:
  // account_id is the account's own id, mail_account the server's id of the
  // account its mail service uses.
  Session(jmap::ClientPtr client, std::string account_id, std::string mail_account, Logger log);

  void refresh_session(const Context& ctx) override;
  void watch(const Context& ctx,
             const std::function<void(const std::string& event, const std::string& account)>& on_event) override;
  void on_accounts_changed(std::function<void()> callback) override;

  const jmap::ClientPtr& client() const { return client_; }
  const Logger& log() const { return log_; }

 private:
  jmap::ClientPtr client_;
  std::string account_id_;
  std::string mail_account_;
  Logger log_;
};

// The push change as bus events: (event type, account or child id) in order,
// each once, for an account whose own mail service has the server id
// mail_account; the session's other accounts are its children.
std::vector<std::pair<std::string, std::string>> push_events(const std::string& account_id,
                                                             const std::string& mail_account, const PushChange& change);

}  // namespace corvane::jmapmail
