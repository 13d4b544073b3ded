#pragma once
// The request and response as route handlers see them. They are our own
// types, so that routes and the router can be exercised without a socket; the
// server fills them from the wire and writes them back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace corvane::api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Percent-decoding of one path segment or query part; nothing when an escape
// is malformed. plus_as_space: "+" stands for a blank (query strings).
std::optional<std::string> unescape(std::string_view s, bool plus_as_space = false);

class Request {
 public:
  std::string method;        // "GET", "HEAD", ...
  std::string target;        // as sent: escaped path and query
  std::string escaped_path;  // target up to "?"
  std::string path;          // escaped_path decoded
  std::string raw_query;     // target after "?", still escaped
  HeaderList headers;

  // Builds the path fields from a target ("/a%2Fb?x=1").
  void set_target(std::string t);

  // The first value of a header, compared without regard to case; empty when absent.
  std::string header(std::string_view name) const;
  // The value of the first cookie of that name in the Cookie headers.
  std::optional<std::string> cookie(std::string_view name) const;
  // The first value of a query parameter, decoded; empty when absent.
  std::string query_value(std::string_view name) const;

  // A path value of the matched pattern ("acc", "path", ...), decoded; empty
  // when the pattern has no such wildcard.
  const std::string& path_value(std::string_view name) const;
  std::map<std::string, std::string, std::less<>> path_values;

  // Set by the guard when the request carried the token or the session
  // cookie: the connection is then the page's (it keeps its place under the
  // connection limit and may stay open between requests).
  bool trusted = false;
  void mark_trusted() {
    trusted = true;
    if (on_trusted) on_trusted();
  }
  std::function<void()> on_trusted;  // set by the server

  // Ends when the server gives up on requests in progress.
  const Context& context() const { return ctx_; }
  void set_context(Context ctx) { ctx_ = std::move(ctx); }

  // Hands the body to sink piece by piece until the sink returns false or the
  // body ends. False when reading failed or the sink stopped early. The body
  // can be read once.
  using BodySink = std::function<bool(std::string_view)>;
  bool read_body(const BodySink& sink);
  // At most limit bytes of the body; *cut is set when the body was longer
  // (the rest is read and dropped).
  std::string read_body(std::size_t limit, bool* cut = nullptr);
  bool body_taken() const { return body_taken_; }

  // The most the route takes of the body: a body announced longer (by its
  // length, or by a chunk beyond what is left) ends before its bytes are
  // read, and body_over_limit() tells.
  void limit_body(std::size_t limit) { body_limit_ = limit; }
  std::size_t body_limit() const { return body_limit_; }
  bool body_over_limit() const { return body_over_limit_; }
  void mark_body_over_limit() { body_over_limit_ = true; }

  // Where the body comes from; set by the server (or a test).
  std::function<bool(const BodySink&)> body_source;

 private:
  Context ctx_;
  bool body_taken_ = false;
  std::size_t body_limit_ = SIZE_MAX;
  bool body_over_limit_ = false;
};

// Bounds of the listener (tests shorten them).
struct ListenerLimits {
  // A request's headers must be in within header_timeout (counted from the
  // accept for a connection's first request); a kept-alive connection waits
  // idle_timeout for its next request; every other read or write must move
  // within io_timeout.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds io_timeout = std::chrono::seconds(60);
  // Request line and header fields together.
  std::size_t max_header_bytes = 64 * 1024;
  // Open connections, and among them connections that have not yet shown the
  // token or session cookie: the rest is kept for the page. A new connection
  // over the second limit pushes out the oldest such connection. Open
  // connections also stay below 7/16 of the process's descriptor limit (448
  // of the usual 1,024), leaving the rest to files and server connections.
  std::size_t max_connections = 4096;
  std::size_t max_untrusted = 128;
};

// The writing side of a streamed answer body.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends the bytes at once; false when the connection is gone.
  virtual bool write(std::string_view data) = 0;
  // Ends when the client has gone away or the server gives up on the request.
  virtual const Context& context() const = 0;
};

class Response {
 public:
  int status = 200;
  HeaderList headers;
  std::string body;

  // Replaces every header of that name (compared without regard to case).
  void set_header(std::string_view name, std::string value);
  std::string header(std::string_view name) const;

  // A plain-text answer.
  void text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");

  // A body produced while it is sent, after the handler has returned, on the
  // connection's thread: status and headers go out first, then fn writes.
  // length < 0: the length is unknown (chunked transfer).
  using StreamFn = std::function<void(StreamWriter&)>;
  void stream(std::string content_type, StreamFn fn, std::int64_t length = -1);
  StreamFn streamer;
  std::int64_t stream_length = -1;
};

// A call that built and dropped large trees asks that the allocator's free
// blocks go back to the system once its answer is written and gone (the
// answer's own body among them); the listener takes the request on the
// same thread.
void give_back_after_answer();
bool take_give_back();

}  // namespace corvane::api
