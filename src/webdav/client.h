#pragma once
// The HTTP client every DAV feature speaks through. A Client is bound to one
// server (one scheme and host): every href is resolved against it and
// refused when it points elsewhere. It sends the account's credentials,
// follows redirects itself within the limits below, maps HTTP failures to
// three error kinds and reads multistatus answers.
//
// Redirects: a GET or HEAD follows up to 4 redirects to any host; other
// methods only to the same scheme and host, and only when the body can be
// sent again. Credentials go only to the scheme, host and port of the
// request's first URL, so never to another server and never over plain
// HTTP when the account's URL is https.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/reader.h"
#include "netutil/http_client.h"
#include "webdav/url.h"
#include "webdav/xml.h"

namespace corvane::webdav {

extern const Error ErrResourceNotFound;  // "webdav: resource not found" (404)
extern const Error ErrPrecondition;      // "webdav: resource was modified on the server" (412)

// An HTTP answer with a status the caller did not accept. Wrapped copies
// keep the status reachable through http_status().
class HTTPError : public Error {
 public:
  HTTPError(std::string method, std::string url, int status, std::string body);
  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  std::string method_;
  std::string url_;
  int status_;
  std::string body_;
};

// The status of the first HTTPError in the chain.
std::optional<int> http_status(const Error& err);

// The status a multistatus answer gave to a part of a change that the
// server refused (a property, or the resource inside the answer), when the
// chain holds one. Its code follows the status (424 Failed Dependency is a
// conflict); it never stands for refused credentials.
std::optional<int> refused_status(const Error& err);

// "Forbidden" for 403; empty for a status without a phrase here.
std::string_view reason_phrase(int status);

struct Credentials {
  std::string username;
  std::string password;
  std::string bearer_token;  // sent instead of user name and password when set
};

struct Request {
  std::string method;
  std::string href;
  netutil::HttpHeaders headers;
  std::string body;               // sent again when a redirect is followed
  Reader* stream = nullptr;       // streamed instead of body; never sent twice
  std::int64_t stream_size = -1;  // -1: unknown (chunked)
  std::vector<int> accept;        // empty: any 2xx
};

struct Answer {
  int status = 0;
  netutil::HttpHeaders headers;
  Url url;           // the URL that answered
  std::string body;  // up to the limit the caller gave
  bool cut = false;  // the body was longer than the limit
};

// The bytes that the kept answers of one call may hold together, shared by
// every request of that call (also when they run side by side). Thread-safe.
// When a budget that was drawn on heavily goes, the memory freed since is
// handed back to the system: the C library keeps freed memory of worker
// threads otherwise, tens of MB after one large call.
class ReadBudget {
 public:
  explicit ReadBudget(std::size_t bytes) : total_(bytes), left_(bytes) {}
  ~ReadBudget();
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;
  // Takes n bytes; false (and nothing taken) when fewer are left.
  bool take(std::size_t n);
  std::size_t total() const { return total_; }
  std::size_t used() const { return total_ - left_.load(); }
  // A take was refused: the call's later requests need not start.
  bool exhausted() const { return exhausted_.load(); }
  // "webdav: answer too large: more than <total> bytes for one request"
  Error exceeded() const;

 private:
  const std::size_t total_;
  std::atomic<std::size_t> left_;
  std::atomic<bool> exhausted_{false};
};

// How an accepted answer's body is read: kept up to `limit` bytes (reading
// stops one byte later, or at once when the answer announces a longer body,
// and the answer is marked cut), or handed on piece
// by piece when on_body is set (on_head first). A kept body also draws on
// the budget, when one is given; running out of it throws its exceeded().
struct BodyTarget {
  std::size_t limit = 0;
  ReadBudget* budget = nullptr;
  std::function<void(const Answer& head)> on_head;
  std::function<void(std::string_view)> on_body;
};

// What a multistatus request may read: the bound on its responses and the
// call's budget (none: only the answer's own byte limit).
struct MultistatusBounds {
  std::size_t max_responses = kMaxResponses;
  ReadBudget* budget = nullptr;
};

class Client {
 public:
  // Throws what parse_url throws. The HTTP client is copied; its pool
  // stays shared.
  Client(const netutil::HttpClient& hc, std::string_view url, Credentials creds, const Logger* log = nullptr);

  const Url& base() const { return base_; }
  const Credentials& credentials() const { return creds_; }
  const Logger& log() const { return log_; }
  // The logger the client was given, before its own attributes.
  const Logger& parent_log() const { return parent_log_; }
  const netutil::HttpClient& http() const { return hc_; }

  // An href on this server as a URL. Throws "webdav: invalid href <quoted href>: <cause>",
  // "webdav: href <quoted href> points to another server" or "webdav: invalid href <quoted href>"
  // (a path with a "." or ".." segment).
  Url resolve(std::string_view href) const;

  // Sends the request; an accepted answer is returned (its body as the
  // target says), anything else throws ErrResourceNotFound (wrapped with
  // the path), ErrPrecondition or HTTPError. No answer at all throws
  // "webdav: <method> <url>: <cause>".
  Answer run(const Context& ctx, const Request& req, const BodyTarget& target) const;

  std::vector<Response> propfind(const Context& ctx, std::string_view href, std::string_view depth,
                                 const std::vector<QName>& props, const MultistatusBounds& bounds = {}) const;
  // The same responses handed to take one at a time, none kept (see
  // each_response_in_place): for listings too large to hold as responses.
  void propfind_each(const Context& ctx, std::string_view href, std::string_view depth, const std::vector<QName>& props,
                     const MultistatusBounds& bounds, const std::function<void(Response&&)>& take) const;
  Response propfind_one(const Context& ctx, std::string_view href, const std::vector<QName>& props) const;
  std::vector<Response> report(const Context& ctx, std::string_view href, std::string_view depth, std::string body,
                               const MultistatusBounds& bounds = {}) const;
  // The same answer before it is read (parse_multistatus_in_place reads it),
  // so that it can be read on another thread than the one that waits for it.
  Answer report_answer(const Context& ctx, std::string_view href, std::string_view depth, std::string body,
                       const MultistatusBounds& bounds = {}) const;

  struct Content {
    std::string data;
    std::string etag;
    std::string content_type;
  };
  // Throws "webdav: <href> exceeds <limit> bytes" when the content is longer than limit.
  Content get(const Context& ctx, std::string_view href, std::size_t limit) const;
  // Returns the answer's ETag (may be empty).
  std::string put(const Context& ctx, std::string_view href, std::string_view content_type, std::string body,
                  std::string_view etag, bool if_none_match) const;
  std::string put_stream(const Context& ctx, std::string_view href, std::string_view content_type, Reader& body,
                         std::int64_t size, std::string_view etag, bool if_none_match) const;
  void remove(const Context& ctx, std::string_view href, std::string_view etag) const;
  void mkcol(const Context& ctx, std::string_view href) const;
  void mkcol_extended(const Context& ctx, std::string_view href, const std::vector<QName>& types,
                      std::string_view prop_xml) const;
  void mkcalendar(const Context& ctx, std::string_view href, std::string_view prop_xml) const;
  // Throws "webdav: PROPPATCH <href> failed with status <n>" when the answer
  // refuses the resource or any one of its properties (refused_status gives n).
  void proppatch(const Context& ctx, std::string_view href, std::string_view prop_xml) const;
  void move(const Context& ctx, std::string_view href, std::string_view destination, bool overwrite) const;

  // A GET whose content is read as the caller reads it, at most a small
  // buffer ahead. Throws like run() before returning.
  struct Download {
    ReaderPtr reader;
    std::string content_type;
    std::int64_t size = -1;
    std::string etag;
  };
  Download open(const Context& ctx, std::string_view href) const;

 private:
  Answer send_once(const Context& ctx, const Url& url, const Url& first, const Request& req, const BodyTarget& target,
                   bool may_follow) const;
  Answer multistatus_answer(const Context& ctx, const Request& req, const MultistatusBounds& bounds) const;
  std::vector<Response> multistatus(const Context& ctx, Request req, const MultistatusBounds& bounds) const;

  netutil::HttpClient hc_;
  Url base_;
  Credentials creds_;
  Logger parent_log_;
  Logger log_;
};

// Whether a request to `to` may carry the credentials when the chain began
// at `first`: the same scheme, host and port only.
bool may_send_credentials(const Url& first, const Url& to);

}  // namespace corvane::webdav
