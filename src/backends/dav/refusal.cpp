#include "backends/dav/refusal.h"

#include "webdav/client.h"

namespace corvane::dav {

Error plain_refusal(const Error& e) {
  switch (webdav::http_status(e).value_or(0)) {
    case 403: return Error::wrap("the server refused the change: this account may not do that", e);
    case 413: return Error::wrap("the server refused the change: it is larger than the server accepts", e);
    case 507: return Error::wrap("the server has no space left", e);
    default: return e;
  }
}

}  // namespace corvane::dav
