/*
 * Puts a guard in front of the route table and hands out the start page that lets a browser pass
 * it. The constructor makes the token and registers the routes, and listen() fixes the host name
 * that serve() compares with, so requests are refused before that. The start URL carries the token
 * once; serve_ui() answers it with a session cookie and a page holding the token. API calls then
 * need the token header, or the cookie for a few reads. The routes share deps_, which has to
 * outlive the listener's work.
 */
#include "api/server.h"

#include <openssl/crypto.h>

#include "api/json_io.h"
#include "api/listener.h"
#include "base/random.h"
#include "base/text.h"

namespace corvane::api {
namespace {

constexpr std::string_view kTokenHeader = "X-Corvane-Token";
constexpr std::string_view kSessionCookie = "corvane_session";

const Error ErrUnauthorized("unauthorized", ErrorCode::unauthenticated);

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void replace_first(std::string& s, std::string_view what, std::string_view with) {
  if (auto at = s.find(what); at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

// Scripts run only from files of the server itself: there is no 'unsafe-inline' for them as there
// is for styles, so an inline script added to the page would not run.
const char* const kUiContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https: "
    "http:; font-src 'self' data:; connect-src 'self'; frame-src 'self' about: blob: data:; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'self'";

Server::Server(Options opts)
    : deps_{opts.manager,
            opts.desktop,
            opts.ui,
            opts.log.with({{"component", "api"}}),
            std::move(opts.build),
            random_hex(32),
            {},
            Context(),
            {},
            {}},
      router_([this](const Error& e) { return deps_.err_status(e); }),
      ping_interval_(opts.ping_interval),
      limits_(opts.limits) {
  router_.handle("GET /", [this](Request& req, Response& res) { serve_ui(req, res); });
  register_core_routes(router_, deps_);
  register_event_routes(router_, deps_, ping_interval_);
  for (const auto& group : opts.groups) group(router_, deps_);
}

Server::~Server() {
  // Cancelled first, so that work waiting on it can end before the listener joins. The steps in
  // on_shutdown are not run here, only in shutdown().
  deps_.stopping.cancel();
  listener_.reset();  // gives up on what still runs and joins
}

std::string Server::listen() {
  auto listener =
      std::make_unique<HttpListener>([this](Request& req, Response& res) { serve(req, res); }, deps_.log, limits_);
  int port = listener->open();
  // The port is known only after open(), and serve() reads the host, so it is set before start()
  // lets requests in. If open() throws, listener_ stays empty.
  deps_.host = "127.0.0.1:" + std::to_string(port);
  listener_ = std::move(listener);
  listener_->start();
  return "http://" + deps_.host + "/?t=" + deps_.token;
}

void Server::shutdown(const Context& ctx) {
  for (const auto& step : deps_.on_shutdown) {
    try {
      step();
    } catch (const std::exception& e) {
      // A failed step is logged and the next ones still run.
      deps_.log.warn("shutdown step failed", {{"err", e}});
    }
  }
  deps_.stopping.cancel();
  // Once no request runs any more, however the stop ends.
  struct RemoveCopies {
    TempCopies& copies;
    ~RemoveCopies() { copies.remove_all(); }
  } remove_copies{deps_.copies};
  // The guard object above already exists, so the copies are removed on this return too, and on
  // the throw below only after abort().
  if (!listener_) return;
  if (!listener_->stop(ctx)) {
    listener_->abort();
    throw ctx.err().value_or(ErrDeadlineExceeded);
  }
}

bool Server::valid_token(std::string_view text) const {
  const std::string& token = deps_.token;
  // CRYPTO_memcmp reads the same number of bytes from both sides, so a shorter text must not reach
  // it.
  if (text.size() != token.size()) return false;
  return CRYPTO_memcmp(text.data(), token.data(), token.size()) == 0;
}

bool Server::cookie_readable(const Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  if (req.path == "/api/events") return true;
  constexpr std::string_view prefix = "/api/accounts/";
  if (!starts_with(req.escaped_path, prefix)) return false;
  // Split on the escaped path, so a slash inside an id adds no piece:
  // "a1/messages/INBOX%2F42/parts/1.2" gives five.
  auto pieces = split(std::string_view(req.escaped_path).substr(prefix.size()), '/');
  return pieces.size() == 5 && !pieces[0].empty() && pieces[1] == "messages" && !pieces[2].empty() &&
         pieces[3] == "parts" && !pieces[4].empty();
}

void Server::serve(Request& req, Response& res) {
  // Exactly one Host: with two, what checks and what routes could each see a
  // different one.
  size_t hosts = 0;
  for (const auto& [k, v] : req.headers) {
    if (iequals(k, "Host")) ++hosts;
  }
  if (hosts != 1) {
    res.text(400, "bad request");
    return;
  }
  // Only our own address may be named: a page on any other name (a rebound
  // DNS name included) cannot reach the API through the browser.
  std::string host_header = req.header("Host");
  std::string alt = deps_.host;
  replace_first(alt, "127.0.0.1", "localhost");
  if (deps_.host.empty() || (host_header != deps_.host && host_header != alt)) {
    res.text(403, "forbidden");
    return;
  }
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");

  bool by_header = valid_token(req.header(kTokenHeader));
  auto cookie = req.cookie(kSessionCookie);
  bool by_cookie = cookie && valid_token(*cookie);
  if (by_header || by_cookie) req.mark_trusted();

  // Tested on the decoded path because the router lets "/%61pi/info" match "/api/info"; the
  // escaped form would not start with "/api/".
  bool api = starts_with(req.path, "/api/");
  if (api) {
    bool ok = by_header || (by_cookie && cookie_readable(req) && cookie_request_allowed(req));
    if (!ok) {
      write_error(res, 401, ErrUnauthorized);
      return;
    }
  }
  if (api && req.path != "/api/events" && deps_.log.enabled(LogLevel::debug)) {
    auto start = std::chrono::steady_clock::now();
    router_.serve(req, res);
    deps_.log.debug(
        "api", {{"method", req.method}, {"path", req.path}, {"duration", std::chrono::steady_clock::now() - start}});
    return;
  }
  router_.serve(req, res);
}

bool Server::cookie_request_allowed(const Request& req) {
  if (req.path != "/api/events") return true;
  // Only the page's own event source: an image, frame or anything a message
  // loads would hold one of the page's few connections open.
  std::string dest = req.header("Sec-Fetch-Dest");
  std::string site = req.header("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin") return false;
  // A browser sends "empty" for an event source, but "image" or "iframe" for those elements.
  if (!dest.empty()) return dest == "empty";
  // An engine without fetch metadata: an event source asks for the stream by name.
  return to_lower(req.header("Accept")).find("text/event-stream") != std::string::npos;
}

void Server::serve_start_page(Response& res) {
  auto page = deps_.ui.read("index.html");
  if (!page) {
    res.text(500, "UI missing");
    return;
  }
  replace_first(*page, "{{TOKEN}}", deps_.token);
  replace_first(*page, "{{LANGUAGE}}", deps_.language);
  res.status = 200;
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_header("Content-Security-Policy", kUiContentSecurityPolicy);
  res.set_header("X-Frame-Options", "SAMEORIGIN");
  res.set_header("Cache-Control", "no-store");
  res.body = std::move(*page);
}

void Server::serve_ui(Request& req, Response& res) {
  std::string_view rest = req.path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty() || rest == "index.html") {
    std::string t = req.query_value("t");
    if (!t.empty() && valid_token(t)) {
      req.mark_trusted();
      // Added rather than set, so other cookies in the answer stay. Without an expiry the cookie
      // lasts for the browser session.
      res.headers.emplace_back("Set-Cookie",
                               std::string(kSessionCookie) + "=" + deps_.token + "; Path=/; HttpOnly; SameSite=Strict");
      serve_start_page(res);
      return;
    }
    // Lets a reload without "t" in the address still get the page.
    auto cookie = req.cookie(kSessionCookie);
    if (cookie && valid_token(*cookie)) {
      serve_start_page(res);
      return;
    }
    res.text(403, "forbidden");
    return;
  }
  std::optional<std::string> content;
  // A refused name is never read and ends in the same 404 as a missing file.
  if (valid_ui_path(rest)) content = deps_.ui.read(rest);
  if (!content) {
    res.text(404, "404 page not found\n");
    return;
  }
  res.status = 200;
  res.set_header("Content-Type", content_type_for(rest));
  res.set_header("Content-Security-Policy", kUiContentSecurityPolicy);
  res.set_header("X-Frame-Options", "SAMEORIGIN");
  // Files may be stored but must be checked again before use; the start page, which holds the
  // token, is sent with "no-store".
  res.set_header("Cache-Control", "no-cache");
  res.body = std::move(*content);
}

}  // namespace corvane::api
