#pragma once
// The Microsoft Graph client: bearer tokens of one resource key, the token
// renewed once after a 401, waits and retries when Graph throttles, one
// error type for error answers, JSON bodies, paging links and JSON batches.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/log.h"
#include "netutil/http_client.h"

namespace corvane {
class ChunkedText;
}
namespace corvane::netutil {
struct BoundedAnswer;
}

namespace corvane::msgraph {

// Where a client takes its bearer tokens from.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual void invalidate() = 0;
  virtual std::string token(const Context& ctx) = 0;
};

// "Microsoft Graph: access denied – please sign in again"
extern const Error ErrGraphAccessDenied;

// An error answer of Graph, found in an error's chain.
struct APIError {
  int status = 0;
  std::string code;
};
Error api_error(int status, const std::string& code, const std::string& message);
// The API error of an error answer (its first 64 KB read).
Error answer_error(int status, std::string_view body);
std::optional<APIError> find_api_error(const Error& err);
// True when the chain holds an API error with this status.
bool has_status(const Error& err, int status);

// One URL path segment for an id ("invalid-id" for "", "." and "..").
std::string seg(std::string_view id);
// The path with the pairs whose value is not empty as a query.
std::string query(std::string path, const std::vector<std::pair<std::string, std::string>>& pairs);
// The wait after a throttled answer: the whole seconds the service asked
// for, else the square of the attempt (at most 30 s).
std::chrono::milliseconds retry_after(std::string_view header, int attempt);
// A throttled call waits at most this long for one retry; a longer wait
// fails the call with ErrWaitTooLong.
inline constexpr std::chrono::seconds kMaxRetryWait{30};
// "Microsoft Graph: the server asks to wait <n> s before the next try (more
// than 30 s)", code unavailable.
extern const Error ErrWaitTooLong;

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// A JSON answer within Client::kJsonValues (throws "json: ..." texts);
// reading stops once stop, when given, ends.
Json read_answer(std::string_view body, const Context* stop = nullptr);
// The same from the text as it was received, consumed as it is read.
Json read_answer(ChunkedText&& body, const Context* stop = nullptr);

struct BatchRequest {
  std::string id;
  std::string method;
  std::string url;
  std::shared_ptr<const Json> body;  // none when null
  std::map<std::string, std::string> headers;
};

struct BatchResponse {
  std::string id;
  int status = 0;
  std::map<std::string, std::string> headers;
  std::shared_ptr<Json> body;  // null when the item had none
  // Nothing for a 2xx item, else its API error.
  std::optional<Error> err() const;
};
// Nothing, the one failure, or "<failed> of <total> operations failed: <first cause>".
std::optional<Error> batch_err(const std::vector<BatchResponse>& responses);

struct User {
  std::string id;
  std::string display_name;
  std::string mail;
  std::string user_principal_name;
  const std::string& address() const { return mail.empty() ? user_principal_name : mail; }
};
CORVANE_JSON_DECLARE(User);

class Client {
 public:
  using SleepFn = std::function<void(const Context&, std::chrono::milliseconds)>;  // throws the ctx error

  // An unusable http client means a new one with 90 s; an empty base the
  // Graph v1.0 endpoint of the settings.
  Client(netutil::HttpClient hc, std::string base, std::shared_ptr<TokenSource> token, const Logger& log);

  const std::string& base() const { return base_; }
  const netutil::HttpClient& http() const { return hc_; }
  const Logger& log() const { return log_; }
  std::string url(const std::string& path) const;

  // One request with retries; the 2xx answer (its body read up to
  // body_limit bytes, failing with "too_large" text when longer).
  netutil::HttpResponse send(const Context& ctx, const std::string& method, const std::string& path,
                             const std::string* body, const std::string& content_type,
                             const netutil::HttpHeaders* extra, std::size_t body_limit = kJsonLimit) const;
  // A JSON call: req encoded when given, the answer decoded into out when
  // given (not for 204).
  void call(const Context& ctx, const std::string& method, const std::string& path, const Json* req, Json* out,
            const HeaderPairs& headers = {}) const;
  Json get(const Context& ctx, const std::string& path, const HeaderPairs& headers = {}) const;
  // Every item of every page (at most limit when not 0), within the bounds of
  // a Pager and at most kJsonValues values and kKeptHeld bytes kept in all;
  // an item that is not an object is an error.
  std::vector<Json> get_all(const Context& ctx, const std::string& path, std::size_t limit = 0,
                            const HeaderPairs& headers = {}) const;
  std::vector<BatchResponse> batch(const Context& ctx, std::vector<BatchRequest> requests) const;
  User me(const Context& ctx) const;

  void set_sleep(SleepFn fn) { sleep_ = std::move(fn); }  // tests

  // What one JSON answer may cost. The largest asked for are a message with
  // its HTML body and pages of up to 500 events or contacts (a few megabytes);
  // message sources are read apart (send() with their own limit). 64 MB of
  // text and two million values (each tens of bytes once read) leave room
  // above those and stay far below what a hostile answer would need.
  static constexpr std::size_t kJsonLimit = 64u << 20;
  static constexpr std::size_t kJsonValues = 2'000'000;
  // The memory one answer holds once read: short values take dozens of
  // times their text.
  static constexpr std::size_t kJsonHeld = 128u << 20;
  // What get_all and batch keep over all their answers (20,000 contacts
  // hold tens of megabytes): with the answer being read (its text, what it
  // holds and the copies while both grow) it stays under 300 MB.
  static constexpr std::size_t kKeptHeld = 64u << 20;

  // Thrown by send() when an answer is longer than its body limit (wrapped
  // as "Microsoft Graph: the answer exceeds <n> MB").
  static const Error ErrTooLarge;

 private:
  netutil::HttpClient hc_;
  std::string base_;
  std::shared_ptr<TokenSource> token_;
  Logger log_;
  SleepFn sleep_;

  // send() with the answer's body as it was received.
  void exchange(const Context& ctx, const std::string& method, const std::string& path, const std::string* body,
                const std::string& content_type, const netutil::HttpHeaders* extra, std::size_t body_limit,
                netutil::BoundedAnswer& out) const;
};

}  // namespace corvane::msgraph
