/*
 * Sets the answered and forwarded flags on a sent draft's originals through the mail backend, one
 * request per non-empty id.
 */
#include "backends/exchange/sent_marks.h"

namespace corvane::exchange {

void mark_originals(const Context& ctx, app::MailBackend& mail, const mail::Draft& draft, const Logger& log) {
  auto mark = [&](const std::string& id, bool answered, const char* what) {
    if (id.empty()) return;
    try {
      mail::FlagChange ch;
      if (answered) {
        ch.answered = true;
      } else {
        ch.forwarded = true;
      }
      mail.set_flags(ctx, {id}, ch);
    } catch (const Error& e) {
      // Caught per message, so a failed answered mark still lets the forwarded one run.
      log.debug(std::string("could not mark original as ") + what, {{"err", e}});
    }
  };
  mark(draft.reply_to_id, true, "answered");
  mark(draft.forward_of_id, false, "forwarded");
}

}  // namespace corvane::exchange
