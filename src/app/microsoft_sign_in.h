#pragma once
// The interactive Microsoft sign-ins that the page starts, polls and cancels,
// run by the account type whose secret is a sign-in grant; the manager
// reaches them through that type's descriptor.

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/json_fwd.h"
#include "base/log.h"

namespace corvane::app {

// The start of a Microsoft sign-in as the page asks for it.
struct SignInRequestBody {
  std::string email;
  std::string tenant;
  std::string client_id;
  std::string protocol;
};
CORVANE_JSON_DECLARE(SignInRequestBody);

// The outcome of a Microsoft sign-in as the page polls it.
struct SignInStatus {
  bool done = false;
  std::string username;
  std::string name;
  std::string error;
};
CORVANE_JSON_DECLARE(SignInStatus);

// What a sign-in borrows from the manager: the run it ends with, the
// background tasks that shut-down waits for, and the log.
struct SignInHost {
  Context run;
  std::function<bool(std::function<void()>)> spawn;
  Logger log;
};

class MicrosoftSignIn {
 public:
  virtual ~MicrosoftSignIn() = default;

  // Starts a sign-in flow; gives its id and the address to open in a browser.
  virtual std::pair<std::string, std::string> start(const SignInHost& host, const SignInRequestBody& request) = 0;
  // Waits at most `longest` for the flow to end.
  virtual SignInStatus status(const Context& ctx, const std::string& id, std::chrono::milliseconds longest) = 0;
  virtual void cancel(const std::string& id) = 0;
  // The grant of a finished flow as an account's secret keeps it; throws
  // for a flow that is unknown, unfinished or failed.
  virtual std::string grant(const std::string& id) = 0;
  // Drops a flow whose grant is stored.
  virtual void forget(const std::string& id) = 0;
};

}  // namespace corvane::app
