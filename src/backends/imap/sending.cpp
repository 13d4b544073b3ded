/*
 * Saves drafts into the drafts folder and sends messages by SMTP. Sending composes the message
 * once and uses the same bytes for the submission and for the copy in the sent folder, where a Bcc
 * line is added. Errors up to the submission reach the caller; after it the message is out, so an
 * Error from storing the copy, removing the draft or flagging the originals is logged or dropped.
 */
#include "base/instant.h"
#include "backends/imap/ids.h"
#include "backends/imap/refusal.h"
#include "backends/imap/service.h"
#include "mail/compose.h"
#include "smtp/smtp.h"

namespace corvane::imapacct {

mail::Upload Service::upload(const Context&, const std::string& name, const std::string& content_type, Reader& data) {
  return uploads_->put(name, content_type, data);
}

ReaderPtr Service::open_upload(const mail::Upload& u) { return app::open_upload(*this, *uploads_, u); }

std::string Service::save_draft(const Context& ctx, const mail::Draft& draft) {
  std::string drafts = role_raw(ctx, "drafts");
  mail::Composed composed = mail::compose(
      draft, [this](const mail::Upload& u) { return open_upload(u); }, Instant::now());
  uint32_t uid = 0;
  refused_in_plain_words("save the draft", log_, [&] {
    with_conn(ctx, [&](imap::Client& c) {
      uid = c.append(drafts, {"\\Draft", "\\Seen"}, Instant::now(), mail::with_bcc(composed.raw, draft.bcc));
    });
  });
  // The new version is stored before the old one goes, so a failed save loses nothing. If the
  // removal fails, both stay and the new id is still returned.
  if (!draft.id.empty()) {
    try {
      delete_messages(ctx, {draft.id}, true, "");
    } catch (const Error& e) {
      log_.warn("could not remove previous draft version", {{"err", e}});
    }
  }
  // IMAP uids start at 1, so 0 means that the new message's uid is not known, and the caller gets
  // an empty id.
  return uid == 0 ? std::string() : message_id(drafts, uid);
}

void Service::send(const Context& ctx, const mail::Draft& draft) {
  std::vector<std::string> recipients = draft.recipients();
  if (recipients.empty()) throw Error("no recipients");
  // A time that has already passed does not hold the message back.
  if (draft.send_at && *draft.send_at > Instant::now()) {
    throw Error("delayed delivery is only supported for JMAP accounts");
  }
  mail::Composed composed = mail::compose(
      draft, [this](const mail::Upload& u) { return open_upload(u); }, Instant::now());

  smtp::Settings settings;
  settings.address = cfg_.smtp_addr;
  settings.security = cfg_.smtp_security;
  settings.tls = cfg_.tls;
  // The SMTP user name decides for both values: without it a separate SMTP password is ignored.
  if (cfg_.smtp_username.empty()) {
    settings.username = cfg_.username;
    settings.password = cfg_.password;
  } else {
    settings.username = cfg_.smtp_username;
    settings.password = cfg_.smtp_password;
  }
  smtp::send(ctx, draft.from.email, recipients, settings, composed.raw);

  std::optional<std::string> sent;
  try {
    sent = find_role(ctx, "sent");
  } catch (const Error&) {
    // Without a folder list there is no copy; the message went out.
  }
  if (sent) {
    try {
      with_conn(ctx, [&](imap::Client& c) {
        c.append(*sent, {"\\Seen"}, Instant::now(), mail::with_bcc(composed.raw, draft.bcc));
      });
    } catch (const Error& e) {
      log_.warn("could not store copy in sent folder", {{"err", e}});
    }
  }
  // An error thrown from here on would look like a failed send and invite the user to send the
  // message twice.
  auto best_effort = [&](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Error&) {
    }
  };
  if (!draft.id.empty()) best_effort([&] { delete_messages(ctx, {draft.id}, true, ""); });
  if (!draft.reply_to_id.empty()) {
    mail::FlagChange answered;
    answered.answered = true;
    best_effort([&] { set_flags(ctx, {draft.reply_to_id}, answered); });
  }
  if (!draft.forward_of_id.empty()) {
    mail::FlagChange forwarded;
    forwarded.forwarded = true;
    best_effort([&] { set_flags(ctx, {draft.forward_of_id}, forwarded); });
  }
}

}  // namespace corvane::imapacct
