// The EWS mail service: uploads, drafts, sending, identities, quotas and the
// change watch.

#include <fmt/format.h>

#include "backends/exchange/count_watch.h"
#include "backends/exchange/ews_mail.h"
#include "base/crypto.h"
#include "backends/exchange/sent_marks.h"
#include "mail/compose.h"

namespace corvane::exchange {

using ews::Xml;

namespace {

// Extra property for items that are first saved in the drafts folder: saved drafts and scheduled
// messages. Immediate sends go without it.
Xml draft_marker() {
  Xml x;
  x.open("t:ExtendedProperty").empty("t:ExtendedFieldURI", {{"PropertyTag", "0x0E07"}, {"PropertyType", "Integer"}});
  x.leaf("t:Value", "8").close();
  return x;
}

}  // namespace

mail::Upload EwsMailService::upload(const Context&, const std::string& name, const std::string& type, Reader& data) {
  return uploads_->put(name, type, data);
}

ReaderPtr EwsMailService::open_upload(const mail::Upload& u) { return app::open_upload(*this, *uploads_, u); }

// Builds the MIME text, reading uploads through open_upload. The blind recipients are put into the
// text because create_mime passes no separate recipient list.
std::string EwsMailService::compose(const mail::Draft& draft, Instant now) {
  mail::Composed c = mail::compose(
      draft, [this](const mail::Upload& u) { return open_upload(u); }, now);
  return mail::with_bcc(c.raw, draft.bcc);
}

// Creates one message from raw MIME; disposition decides whether it is only saved or also sent,
// and extra adds properties beside the MIME content. Returns an empty id when the answer holds no
// item, so callers that need the id must check it.
ews::ItemID EwsMailService::create_mime(const Context& ctx, const std::string& raw, const char* disposition,
                                        const char* folder, const Xml& extra) {
  Xml op;
  op.open("m:CreateItem", {{"MessageDisposition", disposition}});
  op.open("m:SavedItemFolderId").add(dist(folder)).close();
  op.open("m:Items").open("t:Message").leaf_base64("t:MimeContent", raw, {{"CharacterSet", "UTF-8"}});
  op.add(extra).close().close().close();
  ews::ResponseMessage m = c_->one(ctx, op);
  if (m.items.empty()) return {};
  return m.items.front().item_id;
}

std::string EwsMailService::save_draft(const Context& ctx, const mail::Draft& draft) {
  std::string raw = compose(draft, Instant::now());
  ews::ItemID made = create_mime(ctx, raw, "SaveOnly", "drafts", draft_marker());
  if (made.id.empty()) {
    // Without the new id the saved copy cannot be named again; the previous
    // version stays so that the draft is not lost.
    throw Error("Exchange Web Services: the server saved the draft without naming it");
  }
  // The old version goes only after the new one is stored and named. A failed removal is merely
  // logged, as the new draft is already saved.
  if (!draft.id.empty() && draft.id != made.id) {
    try {
      delete_items(ctx, {draft.id}, "HardDelete");
    } catch (const Error& e) {
      log_.warn("could not remove previous draft version", {{"err", e}});
    }
  }
  return made.id;
}

// Sends at once, or stores the message and submits it with a send time when send_at lies in the
// future. A time equal to or before now counts as immediate.
void EwsMailService::send(const Context& ctx, const mail::Draft& draft) {
  if (draft.recipients().empty()) throw Error("no recipients");
  Instant now = Instant::now();
  std::string raw = compose(draft, now);
  if (draft.send_at && *draft.send_at > now) {
    Xml extra = draft_marker();
    // Going through whole seconds drops any fraction: 12:00:00.75 becomes 12:00:00.
    std::string when = Instant::from_unix(draft.send_at->unix_seconds()).rfc3339();
    extra.open("t:ExtendedProperty")
        .empty("t:ExtendedFieldURI", {{"PropertyTag", "0x3FEF"}, {"PropertyType", "SystemTime"}});
    extra.leaf("t:Value", when).close();
    ews::ItemID made = create_mime(ctx, raw, "SaveOnly", "drafts", extra);
    Xml op;
    op.open("m:SendItem", {{"SaveItemToFolder", "true"}}).open("m:ItemIds");
    // SendItem needs the change key as well as the id, so both are taken from the item just
    // created.
    op.empty("t:ItemId", {{"Id", made.id}, {"ChangeKey", made.change_key}}).close();
    op.open("m:SavedItemFolderId").add(dist("sentitems")).close().close();
    try {
      c_->one(ctx, op);
    } catch (const Error&) {
      if (!made.id.empty()) {
        try {
          // The stored copy is removed under a fresh context with its own 60 seconds, since ctx
          // may already be cancelled or expired. A failure here is swallowed so that the caller
          // sees the original send error.
          delete_items(Context().with_timeout(std::chrono::seconds(60)), {made.id}, "HardDelete");
        } catch (const Error&) {
        }
      }
      throw;
    }
  } else {
    create_mime(ctx, raw, "SendAndSaveCopy", "sentitems", Xml());
  }
  // The message has been handed over by now, so a leftover draft is only logged; throwing would
  // look like a failed send and invite a second one.
  if (!draft.id.empty()) {
    try {
      delete_items(ctx, {draft.id}, "HardDelete");
    } catch (const Error& e) {
      log_.warn("could not remove draft after sending", {{"err", e}});
    }
  }
  mark_originals(ctx, *this, draft, log_);
}

std::vector<mail::Identity> EwsMailService::identities(const Context&) { return {identity_}; }

std::vector<mail::Quota> EwsMailService::quotas(const Context&) { return {}; }

// Hashes id, total and unread count of each folder. Reading one message turns "A|10|3" into
// "A|10|2" and so changes the hash; a change that leaves all counts alone does not show.
std::string EwsMailService::fingerprint(const Context& ctx) {
  std::string lines;
  for (const auto& f : all_folders(ctx)) lines += fmt::format("{}|{}|{}\n", f.folder_id.id, f.total, f.unread);
  return crypto::sha256_hex(lines);
}

// The callback captures this, so the service must outlive the watch.
void EwsMailService::watch(const Context& ctx, const std::function<void()>& on_change,
                           const std::function<void(const Error&)>& on_lost) {
  watch_folder_counts(
      ctx, watch_interval_, [this](const Context& c) { return fingerprint(c); }, on_change, on_lost, log_);
}

}  // namespace corvane::exchange
