/*
 * Runs one browser sign-in. start() binds the loopback listeners, builds the authorisation address
 * and starts the threads; the browser's redirect then reaches callback(), which checks the state
 * value and trades the code for tokens. Callback, watcher, cancel() and destructor all end the
 * flow through finish(), where the first outcome wins, waiters are woken and a separate thread
 * stops the servers. Outcome and deadline are guarded by mu_, while the addresses, verifier and
 * state are written before the threads start and only read afterwards.
 */
#include "oauth/flow.h"

#include <httplib.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>

#include "base/markup.h"
#include "oauth/encode.h"

namespace corvane::oauth {
namespace {

constexpr auto kFlowLimit = std::chrono::minutes(10);

void write_page(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  // The page carries its style in an attribute, so inline styles have to be allowed.
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  res.set_header("Cache-Control", "no-store");
  res.set_content(result_page(message), "text/html; charset=utf-8");
}

const char* const kFinished = "Diese Anmeldung wurde bereits abgeschlossen. / This sign-in has already been completed.";
const char* const kInvalid = "Die Antwort der Anmeldung ist ungültig. / The sign-in answer is invalid.";
const char* const kFailed = "Die Anmeldung ist fehlgeschlagen. / The sign-in failed.";
const char* const kSuccess =
    "Die Anmeldung war erfolgreich. Sie können dieses Fenster schließen und zu Corvane zurückkehren.\n\n"
    "The sign-in was successful. You can close this window and return to Corvane.";

// CRYPTO_memcmp takes the same time wherever the strings differ. It needs equal sizes, hence the
// length check first; a missing state parameter is an empty string and fails there.
bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Keeps the scopes that belong to the same resource as the first one, because a Microsoft token
// request covers a single resource. With User.Read on Graph in front, EWS.AccessAsUser.All on the
// Exchange host is dropped. A first scope without a slash returns the list unchanged.
std::vector<std::string> resource_scopes(const std::vector<std::string>& scopes) {
  if (scopes.empty()) return {};
  size_t slash = scopes[0].rfind('/');
  if (slash == std::string::npos) return scopes;
  std::string prefix = scopes[0].substr(0, slash + 1);
  std::vector<std::string> out;
  for (const auto& s : scopes) {
    if (s.compare(0, prefix.size(), prefix) == 0) out.push_back(s);
  }
  return out;
}

}  // namespace

// The message can contain text from the browser's request, such as an error description, so it is
// escaped; pre-wrap keeps its line breaks visible.
std::string result_page(const std::string& message) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Corvane</title></head>"
         "<body style=\"font: 16px system-ui, -apple-system, sans-serif; max-width: 40em; margin: 4em auto; "
         "white-space: pre-wrap\">" +
         escape_markup(message) + "</body></html>\n";
}

Flow::Flow(Private, const Config& cfg, const Logger& log)
    : cfg_(cfg), log_(log), deadline_(std::chrono::steady_clock::now() + kFlowLimit) {}

std::shared_ptr<Flow> Flow::start(const Context& ctx, const Config& config, const Logger& log,
                                  std::vector<std::string> scopes, const std::string& login_hint,
                                  const std::string& prompt) {
  Config cfg = config.with_defaults();
  if (scopes.empty()) scopes = sign_in_scopes("graph");
  auto f = std::make_shared<Flow>(Private{}, cfg, log.with({{"component", "oauth"}}));
  // 48 random bytes become 64 characters, within the 43 to 128 that PKCE allows for a verifier.
  f->verifier_ = random_string(48);
  f->state_ = random_string(24);

  auto make_server = [f] {
    auto s = std::make_unique<httplib::Server>();
    s->set_read_timeout(10, 0);
    // The handler keeps a plain pointer: a shared_ptr stored in a server that the flow itself owns
    // would keep the flow alive for ever.
    Flow* self = f.get();
    // Only GET (and HEAD) of exactly "/" reaches the flow; no body is ever read.
    s->set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/") {
        res.status = 404;
      } else if (req.method != "GET" && req.method != "HEAD") {
        res.status = 405;
        // Tells the client not to reuse a connection whose request body was left unread.
        res.set_header("Connection", "close");
      } else {
        self->callback(req, res);
      }
      // Ends httplib's processing for each request, so its own routing never runs.
      return httplib::Server::HandlerResponse::Handled;
    });
    return s;
  };
  auto v4 = make_server();
  int port = v4->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    Error cause(fmt::format("listen tcp 127.0.0.1:0: {}", std::strerror(errno)));
    throw wrapf(cause, "start sign-in listener: {}", cause);
  }
  f->servers_.push_back(std::move(v4));
  auto v6 = make_server();
  // The browser may resolve "localhost" to ::1, so the same port is tried there. A failed bind is
  // accepted and leaves the IPv4 listener alone.
  if (v6->bind_to_port("::1", port)) f->servers_.push_back(std::move(v6));

  f->redirect_ = "http://localhost:" + std::to_string(port);
  std::vector<std::pair<std::string, std::string>> q = {
      {"client_id", cfg.client_id},      {"code_challenge", pkce_challenge(f->verifier_)},
      {"code_challenge_method", "S256"}, {"redirect_uri", f->redirect_},
      {"response_mode", "query"},        {"response_type", "code"},
      {"scope", scope_string(scopes)},   {"state", f->state_},
  };
  if (!login_hint.empty()) q.emplace_back("login_hint", login_hint);
  if (!prompt.empty()) q.emplace_back("prompt", prompt);
  f->url_ = cfg.endpoint("authorize") + "?" + form_encode(std::move(q));
  // The address asks consent for all scopes, but the later code exchange names those of one
  // resource only.
  f->token_scope_ = scope_string(resource_scopes(scopes));

  // Allocated once, after the last server was added, because the serving threads hold pointers
  // into this array.
  f->served_ = std::make_unique<std::atomic<bool>[]>(f->servers_.size());
  for (size_t i = 0; i < f->servers_.size(); ++i) {
    httplib::Server* srv = f->servers_[i].get();
    std::atomic<bool>* served = &f->served_[i];
    Logger l = f->log_;
    f->serving_.emplace_back("signin-listen", [srv, served, l] {
      if (!srv->listen_after_bind() && srv->is_running())
        l.debug("sign-in listener stopped", {{"err", "listen failed"}});
      *served = true;
    });
  }
  // The watcher also gets a plain pointer; the destructor joins it before the members go away.
  f->watcher_ = OwnedThread("signin-watch", [self = f.get(), ctx] { self->watch(ctx); });
  return f;
}

Flow::~Flow() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  // Has no effect on the outcome of an ended flow, but makes sure that waiters are released and a
  // stopper thread exists.
  finish({}, ErrCancelled);
  if (watcher_.joinable()) watcher_.join();
  {
    std::lock_guard lock(mu_);  // finish() may still be assigning stopper_ on another thread
  }
  if (stopper_.joinable()) stopper_.join();
  // stop() does nothing before a listener runs, so a flow closed right
  // after it started would leave its thread in accept for ever: stop each
  // listener once it is seen running, until its thread has returned.
  for (size_t i = 0; i < serving_.size(); ++i) {
    bool stopped = false;
    while (!served_[i]) {
      if (!stopped && servers_[i]->is_running()) {
        servers_[i]->stop();
        stopped = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    serving_[i].join();
  }
}

void Flow::set_time_limit(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu_);
    deadline_ = std::chrono::steady_clock::now() + limit;
  }
  // Wakes the watcher, which would otherwise sleep until the old deadline even if the new one is
  // earlier.
  cv_.notify_all();
}

void Flow::watch(Context ctx) {
  auto reg = ctx.on_cancel([this] {
    // Taking mu_ keeps the wake-up from falling between the watcher's check of ctx and its wait,
    // where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::optional<Error> outcome;
  {
    std::unique_lock lock(mu_);
    while (!done_ && !closing_) {
      if (ctx.done()) {
        outcome = ctx.err();
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline_) {
        outcome = Error("the Microsoft sign-in was not completed in time");
        break;
      }
      cv_.wait_until(lock, deadline_);
    }
  }
  // Called after the lock is released, since finish() takes mu_ itself.
  if (outcome) finish({}, outcome);
}

bool Flow::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

Grant Flow::wait(const Context& ctx) {
  auto reg = ctx.on_cancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // An ended flow is looked at first, so its result is returned even if ctx has ended as well.
  // When only ctx ends, the caller gets ctx's error and the flow itself goes on.
  cv_.wait(lock, [&] { return done_ || ctx.done(); });
  if (!done_) throw *ctx.err();
  if (err_) throw *err_;
  return grant_;
}

Grant Flow::result() const {
  std::lock_guard lock(mu_);
  if (!done_) throw Error("sign-in still in progress");
  if (err_) throw *err_;
  return grant_;
}

void Flow::cancel() { finish({}, ErrCancelled); }

void Flow::finish(const Grant& grant, const std::optional<Error>& err) {
  std::lock_guard lock(mu_);
  // Check and assignments share one lock, so stopper_ is started at most once.
  if (done_) return;
  grant_ = grant;
  err_ = err;
  done_ = true;
  cv_.notify_all();
  // Stopping waits for the running handlers, one of which may be ours.
  stopper_ = OwnedThread("signin-stop", [this] {
    for (auto& s : servers_) s->stop();
  });
}

void Flow::callback(const httplib::Request& req, httplib::Response& res) {
  if (done()) {
    write_page(res, 410, kFinished);
    return;
  }
  // A wrong state gets an error page but does not end the flow, so a stray request cannot spoil a
  // sign-in still under way.
  if (!same_secret(req.get_param_value("state"), state_)) {
    write_page(res, 400, kInvalid);
    return;
  }
  std::string error = req.get_param_value("error");
  if (!error.empty()) {
    std::string desc = req.get_param_value("error_description");
    std::string sub = req.get_param_value("error_subcode");
    // With error "access_denied" and subcode "cancel", the text ends in "access_denied: the
    // sign-in was cancelled in the browser".
    if (sub == "cancel")
      desc = "the sign-in was cancelled in the browser";
    else if (desc.empty() && !sub.empty())
      desc = sub;
    Error e = token_error(error, desc);
    write_page(res, 200, std::string(kFailed) + "\n\n" + e.text());
    finish({}, e);
    return;
  }
  std::string code = req.get_param_value("code");
  if (code.empty()) {
    write_page(res, 400, kInvalid);
    return;
  }
  try {
    // The exchange has its own limit of 60 seconds and does not follow the start context. If the
    // flow is cancelled meanwhile, the finish() below comes second and is ignored.
    Context ctx = Context().with_timeout(std::chrono::seconds(60));
    TokenResponse r = request_token(ctx, cfg_,
                                    {{"grant_type", "authorization_code"},
                                     {"code", code},
                                     {"redirect_uri", redirect_},
                                     {"code_verifier", verifier_},
                                     {"scope", token_scope_}});
    // The grant keeps no access token, so without a refresh token there would be nothing to
    // continue with.
    if (r.refresh_token.empty()) {
      throw Error("Microsoft sign-in: no refresh token received (offline_access not granted)");
    }
    IDClaims c = parse_id_token(r.id_token);
    Grant g;
    g.refresh_token = r.refresh_token;
    g.tenant_id = c.tid;
    g.username = c.preferred_username.empty() ? c.email : c.preferred_username;
    g.name = c.name;
    write_page(res, 200, kSuccess);
    finish(g, std::nullopt);
  } catch (...) {
    // Whatever was thrown becomes the flow's error, so an exchange that fails still releases the
    // waiters.
    Error e = current_error();
    write_page(res, 200, std::string(kFailed) + "\n\n" + e.text());
    finish({}, e);
  }
}

}  // namespace corvane::oauth
