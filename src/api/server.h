#pragma once
// The local API server: one per process, bound to 127.0.0.1 on a port the
// system picks. Every request passes the guard (Host header, security
// headers, token or session cookie, debug log) and then the route table.
// The core registers the start page and UI files, program information, the
// offline cache, preferences and the event stream; every other route group
// comes in as a RouteGroup and registers itself (see deps.h).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/deps.h"
#include "api/http.h"
#include "api/router.h"

namespace corvane::api {

class HttpListener;

// The UI content security policy, sent with the start page and UI files.
extern const char* const kUiContentSecurityPolicy;

class Server {
 public:
  struct Options {
    AccountManager& manager;
    Desktop& desktop;
    const UiFiles& ui;
    Logger log;
    BuildInfo build;
    // Registered after the core routes, in this order.
    std::vector<RouteGroup> groups;
    // The event stream's keep-alive comment interval.
    std::chrono::milliseconds ping_interval = std::chrono::seconds(30);
    ListenerLimits limits = {};
  };

  // Makes the token and link key and registers every route; no socket yet.
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener and starts serving; returns the start URL
  // "http://127.0.0.1:<port>/?t=<token>". Call once.
  std::string listen();

  // Runs the registered shutdown steps, ends the event streams, stops
  // accepting, closes idle connections and waits for requests in progress
  // until ctx ends; then throws ctx's error (what still runs is given up).
  void shutdown(const Context& ctx);

  const std::string& token() const { return deps_.token; }
  const std::string& host() const { return deps_.host; }
  Router& router() { return router_; }
  Deps& deps() { return deps_; }

  // The guard and the route table on the calling thread.
  void serve(Request& req, Response& res);

  // True exactly when text is the token; the time taken does not depend on
  // where the first difference lies.
  bool valid_token(std::string_view text) const;
  // Whether the session cookie may stand in for the token: GET or HEAD of the
  // event stream, the link route and message parts.
  static bool cookie_readable(const Request& req);
  // Whether a cookie-readable request may use the cookie where it came from:
  // the event stream only for the page's own event source.
  static bool cookie_request_allowed(const Request& req);

 private:
  void serve_ui(Request& req, Response& res);
  void serve_start_page(Response& res);

  Deps deps_;
  Router router_;
  std::chrono::milliseconds ping_interval_;
  ListenerLimits limits_;
  std::unique_ptr<HttpListener> listener_;
};

// The core route groups (registered by Server itself).
void register_core_routes(Router& r, Deps& d);
void register_event_routes(Router& r, Deps& d, std::chrono::milliseconds ping_interval);

}  // namespace corvane::api
