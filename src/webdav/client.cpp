/*
 * Turns DAV operations into HTTP requests and their answers into values or errors. The operations
 * build a Request and give it to run(), which resolves the href, calls send_once() for one hop at
 * a time, follows permitted redirects and throws for a status that was not accepted. The
 * BodyTarget decides whether the body is kept up to a limit or passed on in pieces, as open() does
 * through a pipe. Statuses are attached to errors as marker values, kept in two maps behind one
 * mutex, so that http_status() and refused_status() can find them in a chain of causes.
 */
#include "webdav/client.h"

#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

#include "base/base64.h"
#include "base/free_memory.h"
#include "base/pipe_reader.h"
#include "base/read_gate.h"
#include "base/text.h"

namespace corvane::webdav {

const Error ErrResourceNotFound = Error::known("webdav: resource not found", ErrorCode::not_found);
const Error ErrPrecondition = Error::known("webdav: resource was modified on the server", ErrorCode::conflict);

namespace {

constexpr int kMaxRedirects = 4;
constexpr std::size_t kErrorBodyLimit = 2048;
constexpr std::size_t kPutAnswerLimit = 64 * 1024;
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;
constexpr std::size_t kDownloadBuffer = 1024 * 1024;
// Freed memory is handed back to the system after holding more than this.
constexpr std::size_t kReleaseAbove = 8 * 1024 * 1024;

// One well-known value per status, so that the status survives wrapping.
std::mutex markers_mu;
// Callers must hold markers_mu while they use the map. It is built on first use, so it is ready
// whichever code asks first.
std::map<int, Error>& markers() {
  static std::map<int, Error> m;
  return m;
}

// The reference stays valid after the lock is released, because a std::map does not move its nodes
// on insertion and nothing here erases one.
const Error& status_marker(int status) {
  std::lock_guard lock(markers_mu);
  auto it = markers().find(status);
  if (it == markers().end())
    it = markers()
             .emplace(status, Error::known(fmt::format("webdav: HTTP status {}", status),
                                           netutil::error_code_for_status(status)))
             .first;
  return it->second;
}

std::optional<int> marked_status(const Error& e) {
  std::lock_guard lock(markers_mu);
  for (const auto& [status, marker] : markers()) {
    if (e.same_identity(marker)) return status;
  }
  return std::nullopt;
}

// The same for a status given inside a multistatus answer; kept apart, for
// such a status says nothing about the credentials.
std::map<int, Error>& part_markers() {
  static std::map<int, Error> m;
  return m;
}

const Error& part_marker(int status) {
  std::lock_guard lock(markers_mu);
  auto it = part_markers().find(status);
  if (it == part_markers().end()) {
    const ErrorCode code = status == 424 ? ErrorCode::conflict : netutil::error_code_for_status(status);
    it =
        part_markers().emplace(status, Error::known(fmt::format("webdav: refused with status {}", status), code)).first;
  }
  return it->second;
}

}  // namespace

// The lock is held for the whole walk, since part_markers() may grow on another thread. The
// outermost match wins. A status set by status_marker() is not found here, only one from
// part_marker().
std::optional<int> refused_status(const Error& err) {
  std::lock_guard lock(markers_mu);
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    for (const auto& [status, marker] : part_markers()) {
      if (e->same_identity(marker)) return status;
    }
  }
  return std::nullopt;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

namespace {

bool is_redirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Ends reading an answer body early; never leaves send_once.
struct StopReading {};

// A list replaces the 2xx rule instead of adding to it: with {207}, a plain 200 is refused.
bool accepted(const std::vector<int>& accept, int status) {
  if (accept.empty()) return status >= 200 && status < 300;
  for (int s : accept) {
    if (s == status) return true;
  }
  return false;
}

}  // namespace

// The base is built before the members, so the message still reads the strings that are moved
// afterwards. The body is appended only when there is one: status 403 with body "no" ends in "403
// Forbidden: no".
HTTPError::HTTPError(std::string method, std::string url, int status, std::string body)
    : Error(Error::wrap(fmt::format("webdav: {} {}: {} {}{}", method, url, status, reason_phrase(status),
                                    body.empty() ? std::string() : ": " + body),
                        status_marker(status))),
      method_(std::move(method)),
      url_(std::move(url)),
      status_(status),
      body_(std::move(body)) {}

std::optional<int> http_status(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto status = marked_status(*e)) return status;
  }
  return std::nullopt;
}

ReadBudget::~ReadBudget() {
  if (used() > kReleaseAbove) give_free_memory_back();
}

// A failed exchange reloads left, so the check is repeated with the current value. With 100 left
// and two threads taking 60, one succeeds and the other then sees 40, takes nothing and sets
// exhausted_. The flag stays set, though a smaller take can still succeed.
bool ReadBudget::take(std::size_t n) {
  std::size_t left = left_.load();
  do {
    if (left < n) {
      exhausted_ = true;
      return false;
    }
  } while (!left_.compare_exchange_weak(left, left - n));
  return true;
}

Error ReadBudget::exceeded() const {
  return wrapf(ErrAnswerTooLarge, "{}: more than {} bytes for one request", ErrAnswerTooLarge, total_);
}

bool may_send_credentials(const Url& first, const Url& to) {
  return first.scheme == to.scheme && first.hostname() == to.hostname() && first.port() == to.port();
}

Client::Client(const netutil::HttpClient& hc, std::string_view url, Credentials creds, const Logger* log)
    : hc_(hc), base_(parse_url(url)), creds_(std::move(creds)) {
  parent_log_ = log != nullptr ? *log : default_logger();
  log_ = parent_log_.with({{"component", "webdav"}, {"host", base_.host}});
}

// Accepts three forms: an absolute URL on the same scheme and host, a path from the root, and a
// name relative to the base. "//other/x" starts with a slash, so it stays a path on this server.
Url Client::resolve(std::string_view href) const {
  Url u;
  if (href.starts_with("http://") || href.starts_with("https://")) {
    try {
      u = parse_absolute(href);
    } catch (const Error& e) {
      throw wrapf(e, "webdav: invalid href {}: {}", quote(href), e);
    }
    if (u.host != base_.host || u.scheme != base_.scheme) {
      throw errorf("webdav: href {} points to another server", quote(href));
    }
    u.userinfo = base_.userinfo;
  } else {
    u = base_;
    if (href.starts_with("/")) {
      u.path = std::string(href);
    } else {
      // A relative name replaces what follows the last slash: from base /dav/cal, "x.ics" gives
      // /dav/x.ics, and from /dav/cal/ it gives /dav/cal/x.ics. Without a slash rfind returns
      // npos, npos + 1 wraps to 0, and the next line supplies "/".
      std::string dir = base_.path.ends_with('/') ? base_.path : base_.path.substr(0, base_.path.rfind('/') + 1);
      if (dir.empty()) dir = "/";
      u.path = dir + std::string(href);
    }
  }
  // Dot segments are refused, never normalised away: the server must see
  // exactly the resource the caller named.
  if (has_dot_segment(u.path)) throw errorf("webdav: invalid href {}", quote(u.path));
  return u;
}

// Sends one hop and returns its answer whatever the status; judging it is left to run(). The
// response callback picks a mode from the head, and the body callback acts on that mode. Either
// ends the transfer early by throwing StopReading, with caller_error set first when the caller is
// to see an exception.
Answer Client::send_once(const Context& ctx, const Url& url, const Url& first, const Request& req,
                         const BodyTarget& target, bool may_follow) const {
  (void)may_follow;
  netutil::HttpRequest hr;
  hr.method = req.method;
  hr.url = url.request_url();
  hr.headers = req.headers;
  // Following is turned off in the HTTP client so that run() can check each target and the
  // credentials for it.
  hr.max_redirects = 0;
  // The test is against the first URL, not the previous hop, so a chain that leaves the server and
  // returns sends the credentials again on its return.
  if (may_send_credentials(first, url)) {
    if (!creds_.bearer_token.empty()) {
      hr.headers.set("Authorization", "Bearer " + creds_.bearer_token);
    } else if (!creds_.username.empty()) {
      hr.headers.set("Authorization", "Basic " + base64_encode(creds_.username + ":" + creds_.password));
    }
  } else {
    // A caller may have put its own Authorization among the request headers; it must not travel to
    // another server either.
    hr.headers.remove("Authorization");
  }
  if (req.stream != nullptr) {
    hr.body_reader = [&req](char* buf, std::size_t n) { return req.stream->read(buf, n); };
    hr.body_size = req.stream_size;
  } else {
    hr.body = req.body;
  }

  // A call already past its light share waits for its turn before it asks,
  // rather than in the middle of the answer.
  if (auto* meter = ctx.meter(); meter != nullptr && !target.on_body) meter->draw(ctx, 0);
  enum class Mode { keep, stream, error, discard };
  Answer answer;
  answer.url = url;
  Mode mode = Mode::keep;
  // Holds what a callback of the caller, the budget or the meter threw, so that it reaches the
  // caller unwrapped instead of as a transport error.
  std::exception_ptr caller_error;
  std::size_t limit = target.limit;
  // The order matters: a redirect to be followed and a refused status are sorted out before
  // streaming, so on_head and on_body see accepted answers only.
  hr.on_response = [&](const netutil::HttpResponse& head) {
    answer.status = head.status;
    answer.headers = head.headers;
    if (is_redirect(head.status) && !head.headers.get("Location").empty() && may_follow) {
      mode = Mode::discard;
    } else if (!accepted(req.accept, head.status)) {
      mode = Mode::error;
    } else if (target.on_body) {
      mode = Mode::stream;
      try {
        if (target.on_head) target.on_head(answer);
      } catch (...) {
        caller_error = std::current_exception();
        throw StopReading{};
      }
    } else if (!iequals(req.method, "HEAD") && netutil::announced_length(head.headers).value_or(0) > limit) {
      // Cut before its body is read; the bytes reading it would have taken
      // still count against the budget.
      if (target.budget != nullptr && !target.budget->take(limit + 1)) {
        caller_error = std::make_exception_ptr(target.budget->exceeded());
      }
      // Decided on the announced length alone. HEAD is exempt, as it may announce a body that
      // never comes; with no announced length the body callback enforces the limit.
      answer.cut = true;
      throw StopReading{};
    }
  };
  hr.on_body = [&](std::string_view chunk) {
    switch (mode) {
      case Mode::stream: try { target.on_body(chunk);
        } catch (...) {
          caller_error = std::current_exception();
          throw StopReading{};
        }
        return;
      case Mode::keep:
        // The whole chunk is charged before the limit is checked. With limit 10, 8 bytes held and
        // a chunk of 5, the budget loses 5, 2 bytes are kept and the answer is cut.
        if (target.budget != nullptr && !target.budget->take(chunk.size())) {
          caller_error = std::make_exception_ptr(target.budget->exceeded());
          throw StopReading{};
        }
        if (auto* meter = ctx.meter()) {
          try {
            meter->draw(ctx, chunk.size());
          } catch (...) {
            caller_error = std::current_exception();
            throw StopReading{};
          }
        }
        if (answer.body.size() + chunk.size() > limit) {
          answer.body.append(chunk.substr(0, limit - answer.body.size()));
          answer.cut = true;
          throw StopReading{};
        }
        answer.body.append(chunk);
        return;
      case Mode::error:
      case Mode::discard: {
        std::size_t cap = mode == Mode::error ? kErrorBodyLimit : kRedirectBodyLimit;
        // The inner min keeps the unsigned subtraction from wrapping. With a cap of 2048 and 2000
        // bytes held, a chunk of 100 adds 48 and reading stops. Such an answer is not marked cut.
        answer.body.append(chunk.substr(0, cap - std::min(cap, answer.body.size())));
        if (answer.body.size() >= cap) throw StopReading{};
        return;
      }
    }
  };
  try {
    hc_.send(ctx, hr);
  } catch (const StopReading&) {
  } catch (const Error& e) {
    if (caller_error) std::rethrow_exception(caller_error);
    throw wrapf(e, "webdav: {} {}: {}", req.method, url.printed(), e);
  }
  if (caller_error) std::rethrow_exception(caller_error);
  return answer;
}

// Loops over hops until an answer is accepted or an exception is thrown. url moves with each
// redirect while first stays, for the credentials test. req is sent again unchanged, so the method
// and body survive a 303 as well.
Answer Client::run(const Context& ctx, const Request& req, const BodyTarget& target) const {
  Url url = resolve(req.href);
  const Url first = url;
  std::string method = to_upper(req.method);
  bool get_like = method == "GET" || method == "HEAD";
  for (int redirects = 0;; ++redirects) {
    // Whether a redirect answer of this hop would be followed is only known
    // from its Location; the body of one that is followed is dropped.
    bool may_follow = get_like ? true : (redirects < kMaxRedirects && req.stream == nullptr);
    Answer a = send_once(ctx, url, first, req, target, may_follow);
    std::string location = a.headers.get("Location");
    if (is_redirect(a.status) && !location.empty() && may_follow) {
      std::optional<Url> next;
      // A Location that cannot be resolved leaves next empty: a GET or HEAD then throws, while
      // another method goes on to the status checks below with the 3xx.
      try {
        next = resolve_reference(url, location);
      } catch (const Error&) {
      }
      if (get_like) {
        // redirects counts those already followed, so four are followed and the fifth redirect
        // answer throws. Other methods stop through may_follow instead, and their fifth goes to
        // the status checks.
        if (redirects >= kMaxRedirects) {
          throw wrapf(Error("too many redirects"), "webdav: {} {}: too many redirects", req.method, url.printed());
        }
        if (!next) {
          throw errorf("webdav: {} {}: invalid redirect location {}", req.method, url.printed(), quote(location));
        }
        if (next->scheme != "http" && next->scheme != "https") {
          throw errorf("webdav: {} {}: redirect to unsupported scheme {}", req.method, url.printed(),
                       quote(next->scheme));
        }
      } else if (!next || next->host != url.host || next->scheme != url.scheme || has_dot_segment(next->path)) {
        next.reset();
      }
      if (next) {
        log_.debug("following redirect", {{"method", req.method}, {"to", next->path}});
        next->userinfo = base_.userinfo;
        url = std::move(*next);
        continue;
      }
    }
    if (accepted(req.accept, a.status)) return a;
    if (a.status == 404) throw wrapf(ErrResourceNotFound, "{}: {}", ErrResourceNotFound, a.url.path);
    if (a.status == 412) throw ErrPrecondition;
    // The body may hold up to kRedirectBodyLimit bytes when a redirect was read for following and
    // then not followed, hence the second cut.
    throw HTTPError(req.method, a.url.printed(), a.status,
                    error_text(std::string_view(a.body).substr(0, kErrorBodyLimit)));
  }
}

Answer Client::multistatus_answer(const Context& ctx, const Request& req, const MultistatusBounds& bounds) const {
  BodyTarget target;
  target.limit = kMaxMultistatus;
  target.budget = bounds.budget;
  return run(ctx, req, target);
}

std::vector<Response> Client::multistatus(const Context& ctx, Request req, const MultistatusBounds& bounds) const {
  Answer a = multistatus_answer(ctx, req, bounds);
  return parse_multistatus_in_place(a.body, a.cut, bounds.max_responses);
}

namespace {
Request xml_req(std::string method, std::string_view href, std::string body) {
  Request r;
  r.method = std::move(method);
  r.href = std::string(href);
  r.headers.set("Content-Type", "application/xml; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// A request whose answer is a multistatus.
Request depth_req(std::string method, std::string_view href, std::string_view depth, std::string body) {
  Request r = xml_req(std::move(method), href, std::move(body));
  r.headers.set("Depth", std::string(depth));
  r.accept = {207};
  return r;
}

Request propfind_req(std::string_view href, std::string_view depth, const std::vector<QName>& props) {
  return depth_req("PROPFIND", href, depth, propfind_body(props));
}
}  // namespace

std::vector<Response> Client::propfind(const Context& ctx, std::string_view href, std::string_view depth,
                                       const std::vector<QName>& props, const MultistatusBounds& bounds) const {
  return multistatus(ctx, propfind_req(href, depth, props), bounds);
}

void Client::propfind_each(const Context& ctx, std::string_view href, std::string_view depth,
                           const std::vector<QName>& props, const MultistatusBounds& bounds,
                           const std::function<void(Response&&)>& take) const {
  // Declared outside the block because the answer must be destroyed before memory is handed back.
  // With the 8 MiB threshold, a body from 2,796,203 bytes on counts as large.
  bool large = false;
  {
    Answer a = multistatus_answer(ctx, propfind_req(href, depth, props), bounds);
    // The body and its parse tree, some twice its size.
    large = 3 * a.body.size() > kReleaseAbove;
    each_response_in_place(a.body, a.cut, bounds.max_responses, take);
  }
  // Both are gone now; what the caller builds next would not fit in the
  // holes they leave.
  if (large) give_free_memory_back();
}

// Depth 0 asks for the resource alone. The response whose href matches is preferred; a single
// response is accepted even under another href, while none, or several without a match, throw.
Response Client::propfind_one(const Context& ctx, std::string_view href, const std::vector<QName>& props) const {
  auto responses = propfind(ctx, href, "0", props);
  std::string path;
  try {
    path = resolve(href).path;
  } catch (const Error&) {
    path = std::string(href);
  }
  for (auto& r : responses) {
    if (same_path(r.href, path)) return std::move(r);
  }
  if (responses.size() == 1) return std::move(responses.front());
  throw errorf("webdav: PROPFIND {} returned no matching response", href);
}

std::vector<Response> Client::report(const Context& ctx, std::string_view href, std::string_view depth,
                                     std::string body, const MultistatusBounds& bounds) const {
  return multistatus(ctx, depth_req("REPORT", href, depth, std::move(body)), bounds);
}

Answer Client::report_answer(const Context& ctx, std::string_view href, std::string_view depth, std::string body,
                             const MultistatusBounds& bounds) const {
  return multistatus_answer(ctx, depth_req("REPORT", href, depth, std::move(body)), bounds);
}

Client::Content Client::get(const Context& ctx, std::string_view href, std::size_t limit) const {
  Request r;
  r.method = "GET";
  r.href = std::string(href);
  BodyTarget target;
  target.limit = limit;
  Answer a = run(ctx, r, target);
  if (a.cut) throw errorf("webdav: {} exceeds {} bytes", href, limit);
  return {std::move(a.body), a.headers.get("ETag"), a.headers.get("Content-Type")};
}

namespace {
Request put_req(std::string_view href, std::string_view content_type, std::string_view etag, bool if_none_match) {
  Request r;
  r.method = "PUT";
  r.href = std::string(href);
  r.headers.set("Content-Type", std::string(content_type));
  // With an ETag the server replaces only that version; "*" makes it store only where nothing
  // exists yet. A failed condition is answered with 412, which run() turns into ErrPrecondition.
  if (!etag.empty()) r.headers.set("If-Match", std::string(etag));
  if (if_none_match) r.headers.set("If-None-Match", "*");
  return r;
}
}  // namespace

std::string Client::put(const Context& ctx, std::string_view href, std::string_view content_type, std::string body,
                        std::string_view etag, bool if_none_match) const {
  Request r = put_req(href, content_type, etag, if_none_match);
  r.body = std::move(body);
  BodyTarget target;
  target.limit = kPutAnswerLimit;
  return run(ctx, r, target).headers.get("ETag");
}

std::string Client::put_stream(const Context& ctx, std::string_view href, std::string_view content_type, Reader& body,
                               std::int64_t size, std::string_view etag, bool if_none_match) const {
  Request r = put_req(href, content_type, etag, if_none_match);
  // The stream is never sent twice, so run() follows no redirect here and a 3xx becomes an
  // HTTPError.
  r.stream = &body;
  r.stream_size = size;
  BodyTarget target;
  target.limit = kPutAnswerLimit;
  return run(ctx, r, target).headers.get("ETag");
}

void Client::remove(const Context& ctx, std::string_view href, std::string_view etag) const {
  Request r;
  r.method = "DELETE";
  r.href = std::string(href);
  if (!etag.empty()) r.headers.set("If-Match", std::string(etag));
  // The default target has limit 0: a body is cut at its first byte, while the status is still
  // judged by run().
  run(ctx, r, BodyTarget{});
}

void Client::mkcol(const Context& ctx, std::string_view href) const {
  Request r;
  r.method = "MKCOL";
  r.href = std::string(href);
  r.accept = {201};
  run(ctx, r, BodyTarget{});
}

void Client::mkcol_extended(const Context& ctx, std::string_view href, const std::vector<QName>& types,
                            std::string_view prop_xml) const {
  Request r = xml_req("MKCOL", href, mkcol_body(types, prop_xml));
  r.accept = {201};
  run(ctx, r, BodyTarget{});
}

void Client::mkcalendar(const Context& ctx, std::string_view href, std::string_view prop_xml) const {
  Request r = xml_req("MKCALENDAR", href, mkcalendar_body(prop_xml));
  r.accept = {201};
  run(ctx, r, BodyTarget{});
}

void Client::proppatch(const Context& ctx, std::string_view href, std::string_view prop_xml) const {
  Request r = xml_req("PROPPATCH", href, propertyupdate_body(prop_xml));
  r.accept = {207, 200};
  BodyTarget target;
  target.limit = kMaxMultistatus;
  Answer a = run(ctx, r, target);
  if (a.status == 200) return;
  // A property the server refused fails the change as a refused resource
  // does: PROPPATCH is all or nothing (RFC 4918, 9.2).
  for (const auto& resp : parse_multistatus(a.body, a.cut)) {
    // A resource status of 0 is taken as none given, and the failed property's status decides. So
    // 403 on the resource gives 403, and 0 with failed_status 424 gives 424; 200 with
    // failed_status 0 passes.
    const bool resource_failed = resp.status != 0 && (resp.status < 200 || resp.status >= 300);
    const int status = resource_failed ? resp.status : resp.failed_status;
    if (status != 0) {
      // The part marker keeps a 401 inside the answer out of http_status(), which searches only
      // the statuses of whole answers.
      const Error& marker = part_marker(status);
      throw Error::wrap(fmt::format("webdav: PROPPATCH {} failed with status {}", href, status), marker);
    }
  }
}

void Client::move(const Context& ctx, std::string_view href, std::string_view destination, bool overwrite) const {
  // Resolved before anything is sent, so a destination on another server throws here and leaves
  // the source untouched.
  Url dest = resolve(destination);
  Request r;
  r.method = "MOVE";
  r.href = std::string(href);
  r.headers.set("Destination", dest.request_url());
  r.headers.set("Overwrite", overwrite ? "T" : "F");
  run(ctx, r, BodyTarget{});
}

// ---- streamed downloads ----------------------------------------------------------

Client::Download Client::open(const Context& ctx, std::string_view href) const {
  auto pipe = std::make_shared<BytePipe>(kDownloadBuffer);
  auto head = std::make_shared<Answer>();  // published to the reader by the pipe
  Context child = ctx.child();
  Request req;
  req.method = "GET";
  req.href = std::string(href);
  // The client and request are copied into the task, so the download does not depend on this
  // Client or on locals of open().
  auto reader = std::make_unique<PipeReader>(pipe, child, [self = *this, pipe, head, child, req] {
    BodyTarget target;
    // head must be filled before ready(), which lets open() go on to read it.
    target.on_head = [&](const Answer& answer) {
      *head = answer;
      pipe->ready();
    };
    target.on_body = [&](std::string_view chunk) { pipe->write(child, chunk); };
    self.run(child, req, target);
  });
  // No head means that run() ended before an accepted answer, for example on a 404; its exception
  // is thrown here rather than on the first read.
  if (!pipe->wait_ready()) {
    if (auto err = pipe->wait_finished()) std::rethrow_exception(err);
    throw Error("webdav: GET without an answer");
  }
  Download d;
  d.content_type = head->headers.get("Content-Type");
  d.etag = head->headers.get("ETag");
  std::string length = head->headers.get("Content-Length");
  if (!length.empty()) {
    try {
      // A length that is not a number or overflows leaves size at -1, unknown, and the download
      // goes on.
      d.size = std::stoll(length);
    } catch (const std::exception&) {
      d.size = -1;
    }
  }
  d.reader = std::move(reader);
  return d;
}

}  // namespace corvane::webdav
