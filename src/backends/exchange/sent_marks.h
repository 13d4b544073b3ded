#pragma once
// What sending a reply or a forward does to the original message.

#include "app/mail_backend.h"
#include "base/log.h"
#include "mail/records.h"

namespace corvane::exchange {

// Marks the message the draft answers as answered and the one it forwards as
// forwarded. The message has gone out, so a failure here is only logged.
void mark_originals(const Context& ctx, app::MailBackend& mail, const mail::Draft& draft, const Logger& log);

}  // namespace corvane::exchange
