#pragma once
// The account manager's well-known errors and the two tests every part of
// the manager applies to a failure: does it mean the server cannot be
// reached, and does it mean the credential is missing or was refused.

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

// True when the failure means the password (or sign-in) is missing or was
// refused by a server: ErrNoPassword, the IMAP authentication failure, and
// whatever the backends registered with add_credential_rejection.
bool needs_password(const Error& err);

// Lets a backend teach needs_password its own refusals (its authentication
// error, an HTTP 401/403 of its client). Call at start-up; thread-safe.
void add_credential_rejection(std::function<bool(const Error&)> matches);

}  // namespace corvane::app
