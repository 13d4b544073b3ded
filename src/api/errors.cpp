#include "api/errors.h"

#include "app/errors.h"
#include "files/store.h"
#include "pim/stores.h"

namespace corvane::api {

const Error ErrBadRequest = Error::known("bad request");

int err_status(const Error& err, const KnownErrors& known) {
  auto has = [&](const Error* e) { return e != nullptr && is(err, *e); };
  if (is(err, app::ErrNotConnected)) return 503;
  if (is(err, app::ErrOffline)) return 503;
  if (is(err, ErrDeadlineExceeded) || net_kind(err) == NetKind::timeout) return 504;
  if (is(err, ErrBadRequest) || is(err, files::ErrInvalidPath) || is(err, pim::ErrInvalidInput)) return 400;
  if (has(known.settings_denied)) return 403;
  if (is(err, files::ErrFileNotFound)) return 404;
  return 502;
}

}  // namespace corvane::api
