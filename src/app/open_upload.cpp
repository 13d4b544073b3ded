#include "app/mail_backend.h"
#include "base/error.h"
#include "base/text.h"
#include "mail/upload_store.h"

namespace corvane::app {

ReaderPtr open_upload(MailBackend& backend, mail::UploadStore& uploads, const mail::Upload& u) {
  if (auto r = uploads.open(u.id)) return std::move(*r);
  if (size_t bar = u.id.find('|'); bar != std::string::npos) {
    // Not tied to the request: composing must finish once it started.
    return backend.attachment(Context(), u.id.substr(0, bar), u.id.substr(bar + 1), {}, {});
  }
  throw errorf("attachment {} is no longer available", quote(u.name));
}

}  // namespace corvane::app
