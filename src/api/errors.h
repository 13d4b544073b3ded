#pragma once
// The API's error value and the one place where error codes become HTTP
// statuses.

#include "base/error.h"

namespace corvane::api {

// A malformed or out-of-range request; routes wrap it ("{}: detail") and it
// always answers 400.
extern const Error ErrBadRequest;  // "bad request", ErrorCode::invalid_argument

// An upload larger than the routes take (kMaxUploadBytes); answers 413.
extern const Error ErrUploadTooLarge;  // "upload exceeds 100 MB", ErrorCode::too_large

// The status of an error code: unavailable and offline 503, deadline
// exceeded 504, invalid argument 400, permission denied 403, not found 404,
// too large 413, insufficient storage 507,
// anything else (authentication failures, conflicts and refused
// certificates of a backend's server included) 502.
int http_status(ErrorCode code);

// The status of an error: that of its code.
int err_status(const Error& err);

}  // namespace corvane::api
