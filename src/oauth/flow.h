#pragma once
// One interactive Microsoft sign-in: authorisation code with PKCE, the
// browser redirected to a listener on the loopback interface. A flow ends
// once: with a grant, an error, cancellation, the end of its start context,
// or after 10 minutes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/thread.h"
#include "oauth/oauth.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace corvane::oauth {

class Flow {
 public:
  // Listens on 127.0.0.1 (and [::1] on the same port when possible) and
  // builds the authorisation address. Throws the config's errors or
  // "start sign-in listener: <cause>". Empty scopes mean sign_in_scopes("graph").
  static std::shared_ptr<Flow> start(const Context& ctx, const Config& cfg, const Logger& log,
                                     std::vector<std::string> scopes, const std::string& login_hint,
                                     const std::string& prompt);
  ~Flow();
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  const std::string& url() const { return url_; }
  const std::string& redirect() const { return redirect_; }
  bool done() const;
  // Blocks until the flow ends (its grant, or throws its error) or ctx ends
  // (throws ctx's error).
  Grant wait(const Context& ctx);
  // The result of an ended flow; throws "sign-in still in progress" while it runs.
  Grant result() const;
  // Ends the flow with the cancellation error; no effect once ended.
  void cancel();
  // Ends the flow with the grant or the error; only the first call counts.
  void finish(const Grant& grant, const std::optional<Error>& err);

  void set_time_limit(std::chrono::milliseconds limit);  // tests

  struct Private {};
  Flow(Private, const Config& cfg, const Logger& log);

 private:
  void callback(const httplib::Request& req, httplib::Response& res);
  void watch(Context ctx);

  Config cfg_;
  Logger log_;
  std::string url_;
  std::string verifier_;
  std::string state_;
  std::string redirect_;
  std::string token_scope_;
  std::vector<std::unique_ptr<httplib::Server>> servers_;
  std::vector<OwnedThread> serving_;
  // One per serving thread, set when its listener has returned.
  std::unique_ptr<std::atomic<bool>[]> served_;
  OwnedThread watcher_;
  OwnedThread stopper_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool done_ = false;
  bool closing_ = false;  // the flow object is being destroyed
  Grant grant_;
  std::optional<Error> err_;
  std::chrono::steady_clock::time_point deadline_;
};

// The result page the loopback listener answers with (tests read it).
std::string result_page(const std::string& message);

}  // namespace corvane::oauth
