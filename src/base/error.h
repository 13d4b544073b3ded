#pragma once
// The one error type of the program: a full text, an optional cause that
// stays reachable through the chain, an optional identity as a well-known
// error, a category code, and the kind of network failure where there was one.

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvane {

// Kinds of network failure that the account manager must recognise through
// every backend's wrapping.
enum class NetKind {
  none,
  timeout,
  refused,
  reset,
  unexpected_eof,
  closed,
  unreachable,
  broken_pipe,
  dns,
  other,
};

// What kind of failure an error is, for callers that must react to the kind
// (the API's status, the page) without reading texts. Set where the error
// starts; a wrap carries its cause's code.
enum class ErrorCode {
  internal,              // anything without a more specific code
  cancelled,             // the work was called off (cancelled context, shutting down)
  deadline_exceeded,     // ran out of time
  unavailable,           // the account or service cannot be reached right now
  offline,               // refused because the account works from its offline cache
  unauthenticated,       // the server refused the credentials or the sign-in expired
  invalid_argument,      // the request itself is malformed or out of range
  not_found,             // what the request names does not exist (a file, a DAV object, an outbox item)
  permission_denied,     // signed in, but not allowed
  conflict,              // the resource changed on the server or already exists
  insufficient_storage,  // the server has no space left for the change
  too_large,             // the item is larger than the server or the program accepts
  certificate_refused,   // the server's certificate is not trusted (roots or the account's pin)
  connection_closed,     // the server took the request and closed the connection without answering
};

// The code's name as the API writes it: "internal", "deadline_exceeded", ...
std::string_view code_name(ErrorCode code);

class Error : public std::exception {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, ErrorCode code) : text_(std::move(text)), code_(code) {}
  // A time-out is a deadline exceeded; other network failures stay internal.
  Error(std::string text, NetKind kind)
      : text_(std::move(text)),
        code_(kind == NetKind::timeout ? ErrorCode::deadline_exceeded : ErrorCode::internal),
        kind_(kind) {}
  Error(std::string text, NetKind kind, ErrorCode code) : text_(std::move(text)), code_(code), kind_(kind) {}

  // A well-known error value; copies keep its identity, wraps keep it in the chain.
  static Error known(std::string text, NetKind kind = NetKind::none);
  static Error known(std::string text, ErrorCode code);

  // A new error whose text is given in full (it normally ends with the
  // cause's text), whose chain keeps the cause and whose code is the cause's.
  static Error wrap(std::string text, const Error& cause);
  // The same with a code of its own, for a layer that knows the failure
  // better than its cause (a server's refusal read in plain words).
  static Error wrap(std::string text, const Error& cause, ErrorCode code);

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }
  const Error* cause() const noexcept { return cause_.get(); }
  NetKind own_kind() const noexcept { return kind_; }
  ErrorCode code() const noexcept { return code_; }
  bool same_identity(const Error& other) const noexcept { return id_ != 0 && id_ == other.id_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  ErrorCode code_ = ErrorCode::internal;
  NetKind kind_ = NetKind::none;
  unsigned long id_ = 0;
};

// True when the chain of err holds the well-known error `known`.
bool is(const Error& err, const Error& known);

// The first network kind in the chain, or NetKind::none.
NetKind net_kind(const Error& err);

// Header comments write error texts with placeholders: <cause> for the
// cause's text with the cause kept in the chain (as wrapf does), <quoted x>
// for quote(x), and <x> for x as it is.

// Builds the text from a fmt format string, the cause's text where an
// argument stands for it, and keeps the cause (and so its code):
//   throw wrapf(cause, "imap: select {}: {}", quote(name), cause);
template <typename... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Turns whatever was thrown into an Error (keeping an Error as it is).
Error current_error();
Error to_error(const std::exception& e);

// A quoted string as a program of this kind writes it into messages: double
// quotes, backslash escapes for quotes, backslashes and control characters.
std::string quote(std::string_view s);

// Errors of the cancellation Context.
extern const Error ErrCancelled;         // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// A server that took the request but answered too slowly: it was reached,
// so this is no network failure (deadline exceeded, no NetKind).
extern const Error ErrServerTimeout;  // "the server did not answer in time"

// The one end of a byte stream that came too early, for sockets and parsers alike.
extern const Error ErrEOF;  // "EOF"

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const corvane::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
