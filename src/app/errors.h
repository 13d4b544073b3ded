#pragma once
// The account manager's well-known errors and the tests every part of the
// manager applies to a failure: does it mean the server cannot be reached,
// and does it mean the credential was refused.

#include <functional>

#include "base/error.h"

namespace corvane::app {

extern const Error ErrNotConnected;  // "account is not connected"
extern const Error ErrNoPassword;    // "no password stored for this account"
extern const Error ErrSignInFirst;   // "please sign in with Microsoft first"
extern const Error ErrShuttingDown;  // "app: shutting down"
extern const Error ErrWebDAVSignIn;  // "WebDAV sign-in failed, check the WebDAV user name and ..."
extern const Error ErrOffline;       // "no connection to the server – the action is not possible offline"

// True when the failure means the server could not be reached: the offline
// error, a time-out, or any network failure kept in the chain; never a
// server that was reached but answered too slowly (ErrServerTimeout).
bool is_network_error(const Error& err);

// Tells whether a failure means that a server refused the credential (its
// login, an HTTP 401/403 of its client). Each account type's descriptor
// carries its own; the account manager asks them all (Manager::needs_password).
using CredentialCheck = std::function<bool(const Error&)>;

}  // namespace corvane::app
