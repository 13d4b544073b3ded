#pragma once
// The HTTP client of the backends (DAV, JMAP, Graph, EWS), on libcurl. Each
// client built by TLSOptions::http_client has a connection pool of its own;
// with_timeout() gives a client sharing that pool under another overall
// time-out. TLS sessions are shared by all connections of a pool. Redirects
// are followed (at most 10) unless the request says otherwise. A request that fails before
// an answer arrived throws an Error carrying its NetKind, except a time-out
// (the client's, a phase's or the Context's deadline) after the server took
// the request: that is ErrServerTimeout, a slow server and no network
// failure. Cancelling the Context aborts the transfer at once with its error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netutil/tls_options.h"

namespace corvane::netutil {

// The error code of a server's HTTP answer that the caller did not accept:
// 401 and 403 refuse the credential, 409 and 412 report a conflicting
// change, and anything else is the server's failure (internal).
ErrorCode error_code_for_status(int status);

// Header fields in order; names compare without regard to case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value, or empty.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The body length a head announces (Content-Length), if it is a number:
// an answer announced beyond a bound is refused before its body is read.
std::optional<std::uint64_t> announced_length(const HttpHeaders& headers);

struct HttpResponse {
  int status = 0;        // 200
  std::string reason;    // "OK" (empty over HTTP/2)
  std::string protocol;  // "HTTP/1.1", "HTTP/2"
  HttpHeaders headers;
  std::string body;  // empty when the request streamed it to on_body
  std::string url;   // the URL that answered, after redirects
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // A body produced piece by piece instead of `body`: fills the buffer and
  // returns the count, 0 at the end. body_size -1 means unknown (chunked).
  std::function<size_t(char* buf, size_t n)> body_reader;
  std::int64_t body_size = -1;
  // When set, the transfer fails with a time-out once it moved less than one
  // byte per second for this long (for large bodies under a client without
  // an overall time-out).
  std::chrono::seconds low_speed_time{0};
  // When set, the final response's head is handed over as soon as it has
  // arrived, and the body piece by piece to on_body instead of being kept.
  // Throwing from either aborts the transfer; send() rethrows it.
  std::function<void(const HttpResponse& head)> on_response;
  std::function<void(std::string_view chunk)> on_body;
  // Redirects this client follows itself: -1 its own limit (10); 0 hands
  // every redirect answer back to the caller.
  int max_redirects = -1;
};

class HttpClient {
 public:
  // An unusable client; obtain one from TLSOptions::http_client.
  HttpClient() = default;

  // Sends the request and returns the final response (any status; statuses
  // are the caller's business).
  HttpResponse send(const Context& ctx, const HttpRequest& request) const;

  // A client sharing this one's connection pool and TLS settings with
  // another overall time-out per request (zero: none, for long streams).
  HttpClient with_timeout(std::chrono::milliseconds timeout) const;
  std::chrono::milliseconds timeout() const { return timeout_; }

  // A client sharing this one's pool whose requests to "host:port" go to
  // the given address ("host:port:address", as curl's --resolve); tests use
  // it to reach loopback servers under real-looking host names.
  HttpClient with_resolve(std::vector<std::string> entries) const;

  explicit operator bool() const { return pool_ != nullptr; }

  struct Pool;

 private:
  friend HttpClient make_http_client(TLSConfig tls, std::chrono::milliseconds timeout);
  std::shared_ptr<Pool> pool_;
  std::chrono::milliseconds timeout_{0};
  std::vector<std::string> resolve_;
};

}  // namespace corvane::netutil
