#pragma once
// The API's error value and the one place where error kinds become HTTP
// statuses.

#include "base/error.h"

namespace corvane::api {

// A malformed or out-of-range request; routes wrap it ("{}: detail") and it
// always answers 400.
extern const Error ErrBadRequest;  // "bad request"

// Well-known errors of backends above the account manager whose identity
// the status table needs. They are handed in by whoever builds the server,
// so that this component does not depend on every backend; an absent one
// never matches.
struct KnownErrors {
  const Error* settings_denied = nullptr;  // Microsoft Graph: rules and automatic replies refused
};

// The status of an error, looking through its whole chain; the first rule
// that matches wins: not connected 503, offline 503, time-out 504, bad
// request / invalid path / invalid input 400, settings denied 403, the file
// store's not-found 404, anything else 502.
int err_status(const Error& err, const KnownErrors& known);

}  // namespace corvane::api
