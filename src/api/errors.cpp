/*
 * Defines the API's shared error values and turns an error into an HTTP status: err_status takes
 * the code out of the error and http_status maps it, so the text plays no part.
 */
#include "api/errors.h"

namespace corvane::api {

const Error ErrBadRequest = Error::known("bad request", ErrorCode::invalid_argument);
const Error ErrUploadTooLarge = Error::known("upload exceeds 100 MB", ErrorCode::too_large);

int err_status(const Error& err) { return http_status(err.code()); }

int http_status(ErrorCode code) {
  // Without a default label, compilers that check enum switches can warn when a new code has no
  // case.
  switch (code) {
    case ErrorCode::unavailable:
    case ErrorCode::offline: return 503;
    case ErrorCode::deadline_exceeded: return 504;
    case ErrorCode::invalid_argument: return 400;
    case ErrorCode::permission_denied: return 403;
    case ErrorCode::not_found: return 404;
    case ErrorCode::insufficient_storage: return 507;
    case ErrorCode::too_large: return 413;
    case ErrorCode::internal:
    case ErrorCode::cancelled:
    case ErrorCode::unauthenticated:
    case ErrorCode::conflict:
    case ErrorCode::certificate_refused:
    case ErrorCode::connection_closed: return 502;
  }
  return 502;
}

}  // namespace corvane::api
