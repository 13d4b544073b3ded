#include "app/errors.h"

#include <mutex>
#include <vector>

#include "imap/client.h"

namespace corvane::app {

const Error ErrNotConnected = Error::known("account is not connected", ErrorCode::unavailable);
const Error ErrNoPassword = Error::known("no password stored for this account", ErrorCode::unauthenticated);
const Error ErrSignInFirst = Error::known("please sign in with Microsoft first", ErrorCode::unauthenticated);
const Error ErrShuttingDown = Error::known("app: shutting down", ErrorCode::cancelled);
const Error ErrWebDAVSignIn =
    Error::known("WebDAV sign-in failed, check the WebDAV user name and password in the account settings",
                 ErrorCode::unauthenticated);
const Error ErrOffline =
    Error::known("no connection to the server \xe2\x80\x93 the action is not possible offline", ErrorCode::offline);

namespace {

struct Rejections {
  std::mutex mu;  // guards list
  std::vector<std::function<bool(const Error&)>> list;
};

Rejections& rejections() {
  static Rejections r;
  return r;
}

}  // namespace

bool is_network_error(const Error& err) {
  if (is(err, ErrServerTimeout)) return false;
  return is(err, ErrOffline) || is(err, ErrDeadlineExceeded) || net_kind(err) != NetKind::none;
}

bool needs_password(const Error& err) {
  if (is(err, ErrNoPassword) || is(err, imap::ErrIMAPAuthFailed)) return true;
  auto& r = rejections();
  std::lock_guard lock(r.mu);
  for (const auto& m : r.list) {
    if (m(err)) return true;
  }
  return false;
}

void add_credential_rejection(std::function<bool(const Error&)> matches) {
  auto& r = rejections();
  std::lock_guard lock(r.mu);
  r.list.push_back(std::move(matches));
}

}  // namespace corvane::app
