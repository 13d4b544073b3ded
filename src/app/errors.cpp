/*
 * Defines the manager's well-known errors as shared constants and tells a server that cannot be
 * reached from other failures, by matching known errors or a network kind.
 */
#include "app/errors.h"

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

bool is_network_error(const Error& err) {
  // Tested first, so that a slow server is not taken for an unreachable one even when the same
  // error also matches a test below.
  if (is(err, ErrServerTimeout)) return false;
  return is(err, ErrOffline) || is(err, ErrDeadlineExceeded) || net_kind(err) != NetKind::none;
}

}  // namespace corvane::app
