// Identities, drafts and sending of the JMAP mail service.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "backends/jmap/json_fields.h"
#include "backends/jmap/mail_service.h"
#include "base/text.h"
#include "mail/address_format.h"
#include "mail/mime_parse.h"

namespace corvane::jmapmail {

namespace {

using jmap::kCore;
using jmap::kMail;
using jmap::kSubmission;

// Entries whose address is blank after trimming are dropped, their names with them, so the result
// can be empty even when the input is not.
Json to_jmap_addrs(const std::vector<mail::Address>& in) {
  Json out = Json::array();
  for (const auto& a : in) {
    std::string email = trim(a.email);
    if (email.empty()) continue;
    out.push_back(Json{{"name", a.name}, {"email", email}});
  }
  return out;
}

// A header with an entry that is no address (a draft's recipient still being
// typed) is written as text of our own, each such entry an empty group: a
// server that writes the grouped form itself may leave a group's name
// unquoted, so that what was typed reads back as other groups or addresses.
void put_recipients(Json& e, const char* property, const char* header, const std::vector<mail::Address>& in) {
  // True for an entry such as "ann" that has text but is no valid address. Blank entries do not
  // count and are left to to_jmap_addrs.
  const bool typed = std::any_of(in.begin(), in.end(), [](const mail::Address& a) {
    const std::string email = trim(a.email);
    return !email.empty() && !mail::is_address(email);
  });
  // The raw header and the structured property are alternatives, as JMAP does not accept two forms
  // of one header in the same object. When no address remains, neither is written.
  if (typed) {
    e[std::string("header:") + header + ":asRaw"] = mail::fold_header_value(header, mail::format_address_list(in));
  } else if (auto a = to_jmap_addrs(in); !a.empty()) {
    e[property] = std::move(a);
  }
}

// For updates: an empty list is sent as null, which clears the field on the server.
Json nullable_addrs(const std::vector<mail::Address>& in) {
  Json a = to_jmap_addrs(in);
  return a.empty() ? Json(nullptr) : a;
}

}  // namespace

// Builds the Email object that both save_draft and send create. Attachment ids go in as blob ids
// of the own account, so copy_foreign_blobs has to run on the draft first.
Json draft_object(const mail::Draft& original, const std::string& drafts_id) {
  // The server writes these texts into header lines as they are given.
  mail::Draft d = original;
  mail::sanitize_draft_headers(d);
  Json e = Json::object();
  e["mailboxIds"] = Json{{drafts_id, true}};
  // $seen keeps the user's own draft from counting as unread mail.
  e["keywords"] = Json{{"$draft", true}, {"$seen", true}};
  Json from = Json::array({Json{{"name", d.from.name}, {"email", d.from.email}}});
  e["from"] = from;
  e["subject"] = d.subject;
  put_recipients(e, "to", "To", d.to);
  put_recipients(e, "cc", "Cc", d.cc);
  put_recipients(e, "bcc", "Bcc", d.bcc);
  if (auto a = to_jmap_addrs(d.reply_to); !a.empty()) e["replyTo"] = a;
  if (!d.in_reply_to.empty()) e["inReplyTo"] = d.in_reply_to;
  if (!d.references.empty()) e["references"] = d.references;
  // Any other importance writes neither header, which readers take as normal.
  if (d.importance == "low") {
    e["header:Importance:asText"] = "low";
    e["header:X-Priority:asText"] = "5";
  } else if (d.importance == "high") {
    e["header:Importance:asText"] = "high";
    e["header:X-Priority:asText"] = "1";
  }
  if (d.read_receipt) e["header:Disposition-Notification-To:asAddresses"] = from;
  std::string text = d.text;
  // A draft with only HTML still gets a plain text part, derived from the HTML, for readers that
  // show no HTML.
  if (text.empty() && !d.html.empty()) text = mail::html_to_text(d.html);
  e["textBody"] = Json::array({Json{{"partId", "t"}, {"type", "text/plain"}}});
  Json values = Json::object();
  // The keys of bodyValues must match the partId values of the body parts: "t" for the text and
  // "h" for the HTML.
  values["t"] = Json{{"value", text}};
  if (!d.html.empty()) {
    e["htmlBody"] = Json::array({Json{{"partId", "h"}, {"type", "text/html"}}});
    values["h"] = Json{{"value", d.html}};
  }
  e["bodyValues"] = values;
  if (!d.attachments.empty()) {
    Json atts = Json::array();
    for (const auto& a : d.attachments) {
      Json p = Json::object();
      p["blobId"] = a.id;
      p["type"] = a.type;
      p["name"] = a.name;
      // An inline image without a content id could not be referenced from the HTML, so it is sent
      // as an ordinary attachment and stays reachable.
      if (a.inline_image && !a.cid.empty()) {
        p["disposition"] = "inline";
        p["cid"] = a.cid;
      } else {
        p["disposition"] = "attachment";
      }
      atts.push_back(std::move(p));
    }
    e["attachments"] = atts;
  }
  return e;
}

std::vector<mail::Identity> MailService::identities(const Context& ctx) {
  auto req = client_->new_request({kCore, kMail, kSubmission});
  auto id = req.add("Identity/get", Json{{"accountId", account_id_}, {"ids", nullptr}});
  req.send(ctx);
  Json r;
  req.result(id, &r);
  std::vector<mail::Identity> out;
  // An answer without a list gives an empty result; send then reports that no identity is
  // configured.
  if (auto it = r.find("list"); it != r.end() && it->is_array()) {
    for (const auto& i : *it) {
      mail::Identity x;
      x.id = str(i, "id");
      x.name = str(i, "name");
      x.email = str(i, "email");
      x.reply_to = addresses(i, "replyTo");
      x.bcc = addresses(i, "bcc");
      x.text_sig = str(i, "textSignature");
      x.html_sig = str(i, "htmlSignature");
      x.may_delete = boolean(i, "mayDelete");
      out.push_back(std::move(x));
    }
  }
  return out;
}

// Creates the identity when its id is empty and updates it otherwise; returns the id in both
// cases. Empty reply-to and bcc lists go out as null, so an update removes the old ones.
std::string MailService::save_identity(const Context& ctx, const mail::Identity& identity) {
  Json patch = Json::object();
  patch["name"] = identity.name;
  patch["replyTo"] = nullable_addrs(identity.reply_to);
  patch["bcc"] = nullable_addrs(identity.bcc);
  patch["textSignature"] = identity.text_sig;
  patch["htmlSignature"] = identity.html_sig;
  Json a = Json::object();
  a["accountId"] = account_id_;
  if (!identity.id.empty()) {
    a["update"] = Json{{identity.id, patch}};
  } else {
    // The address goes into a create only, since JMAP does not let an existing identity's email
    // change.
    patch["email"] = identity.email;
    a["create"] = Json{{"i", patch}};
  }
  auto req = client_->new_request({kCore, kMail, kSubmission});
  auto id = req.add("Identity/set", std::move(a));
  req.send(ctx);
  Json r;
  req.result(id, &r);
  auto resp = jmap::parse_set_response(r);
  resp.check("Identity/set", client_->log());
  return identity.id.empty() ? resp.created_id("i") : identity.id;
}

void MailService::delete_identity(const Context& ctx, const std::string& identity_id) {
  auto req = client_->new_request({kCore, kMail, kSubmission});
  auto id = req.add("Identity/set", Json{{"accountId", account_id_}, {"destroy", Json::array({identity_id})}});
  req.send(ctx);
  Json r;
  req.result(id, &r);
  jmap::parse_set_response(r).check("Identity/set", client_->log());
}

// A message can only use blobs of its own account, so attachments taken from another account are
// copied over and their ids rewritten in the draft. Callers pass their own copy of the draft,
// because it is changed in place.
void MailService::copy_foreign_blobs(const Context& ctx, mail::Draft& draft) {
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < draft.attachments.size(); ++i) {
    const auto& src = draft.attachments[i].source_account;
    // Grouped by source because Blob/copy takes a single fromAccountId: three attachments from two
    // shared mailboxes make two requests. Indexes are kept so that the results can be written back
    // to the right attachments.
    if (!src.empty() && src != account_id_) groups[src].push_back(i);
  }
  for (const auto& [from, idx] : groups) {
    Json blobs = Json::array();
    for (size_t i : idx) blobs.push_back(draft.attachments[i].id);
    auto req = client_->new_request({kCore, kMail, jmap::kBlob});
    auto id = req.add("Blob/copy", Json{{"fromAccountId", from}, {"accountId", account_id_}, {"blobIds", blobs}});
    req.send(ctx);
    Json r;
    req.result(id, &r);
    const Json* copied = nullptr;
    if (auto it = r.find("copied"); it != r.end() && it->is_object()) copied = &*it;
    for (size_t i : idx) {
      auto& a = draft.attachments[i];
      // One missing copy stops the whole operation, so no message is stored or sent without a file
      // the user attached.
      if (!copied || !copied->contains(a.id) || !(*copied)[a.id].is_string()) {
        throw Error(fmt::format("attachment {} could not be copied from the shared mailbox", quote(a.name)));
      }
      // copied is keyed by the old id, so the lookup comes before the overwrite. Clearing the
      // source marks the blob as local, and a second pass would skip it.
      a.id = (*copied)[a.id].get<std::string>();
      a.source_account.clear();
    }
  }
}

// JMAP does not allow the content of a stored email to change, so saving creates a new email and
// destroys the one under d.id. The returned id is the new one, and the caller must use it for the
// next save.
std::string MailService::save_draft(const Context& ctx, const mail::Draft& in) {
  const std::string drafts = role_id(ctx, "drafts");
  mail::Draft d = in;
  copy_foreign_blobs(ctx, d);
  Json a = Json::object();
  a["accountId"] = account_id_;
  a["create"] = Json{{"draft", draft_object(d, drafts)}};
  if (!d.id.empty()) a["destroy"] = Json::array({d.id});
  auto req = client_->new_request({kCore, kMail});
  auto id = req.add("Email/set", std::move(a));
  req.send(ctx);
  Json r;
  req.result(id, &r);
  auto resp = jmap::parse_set_response(r);
  if (auto it = resp.not_created.find("draft"); it != resp.not_created.end()) {
    throw jmap::refused(client_->log(), "Email/set", "create", it->first, it->second);
  }
  return resp.created_id("draft");
}

// Creates the email and its submission in one request, and the server moves the message from
// drafts to sent once the submission succeeds. Recipients are checked before any call to the
// server, so a draft without them costs no request.
void MailService::send(const Context& ctx, const mail::Draft& in) {
  const auto recipients = in.recipients();
  if (recipients.empty()) throw Error("no recipients");
  const std::string drafts = role_id(ctx, "drafts");
  const std::string sent = role_id(ctx, "sent");
  mail::Draft d = in;
  copy_foreign_blobs(ctx, d);

  std::string identity = d.identity_id;
  // Without a chosen identity, the one whose address equals the From address, ignoring case, is
  // used, then the first in the list. With ann@ and info@ configured, a draft from INFO@ takes
  // info@ and one from bob@ takes ann@.
  if (identity.empty()) {
    auto ids = identities(ctx);
    for (const auto& i : ids) {
      if (iequals(i.email, d.from.email)) {
        identity = i.id;
        break;
      }
    }
    if (identity.empty() && !ids.empty()) identity = ids.front().id;
    if (identity.empty()) throw Error("no sender identity configured on the server");
  }

  auto req = client_->new_request({kCore, kMail, kSubmission});
  Json ea = Json::object();
  ea["accountId"] = account_id_;
  ea["create"] = Json{{"draft", draft_object(d, drafts)}};
  if (!d.id.empty()) ea["destroy"] = Json::array({d.id});
  auto eid = req.add("Email/set", std::move(ea));

  Json sub = Json::object();
  sub["identityId"] = identity;
  // "#draft" points at the email created under that key by the Email/set above, so that call has
  // to stand first in the request.
  sub["emailId"] = "#draft";
  // A time that is unset or already past means sending at once. In that case no envelope is given,
  // and the server derives sender and recipients from the message headers.
  if (d.send_at && *d.send_at > Instant::now()) {
    Json rcpt = Json::array();
    for (const auto& r : recipients) rcpt.push_back(Json{{"email", r}});
    // Going through whole seconds drops the fraction: 10:15:30.7 becomes 10:15:30 in HOLDUNTIL.
    Instant at = Instant::from_unix(d.send_at->unix_seconds());
    sub["envelope"] =
        Json{{"mailFrom", Json{{"email", d.from.email}, {"parameters", Json{{"HOLDUNTIL", at.rfc3339()}}}}},
             {"rcptTo", rcpt}};
  }
  Json sa = Json::object();
  sa["accountId"] = account_id_;
  sa["create"] = Json{{"sub", sub}};
  // Each key is a patch path into the email, and null removes the entry: the $draft keyword and
  // the drafts mailbox go, the sent mailbox is added. The ids are escaped because a "/" in one
  // would otherwise split the path.
  sa["onSuccessUpdateEmail"] = Json{{"#sub", Json{{"keywords/$draft", nullptr},
                                                  {"mailboxIds/" + pointer_escape(drafts), nullptr},
                                                  {"mailboxIds/" + pointer_escape(sent), true}}}};
  auto sid = req.add("EmailSubmission/set", std::move(sa));
  req.send(ctx);

  Json er;
  req.result(eid, &er);
  auto eresp = jmap::parse_set_response(er);
  // The email's result is looked at first: when its creation fails, "#draft" resolves to nothing
  // and the submission fails too, and that second error would hide the real cause.
  if (auto it = eresp.not_created.find("draft"); it != eresp.not_created.end()) {
    throw jmap::refused(client_->log(), "Email/set", "create", it->first, it->second);
  }
  Json sr;
  req.result(sid, &sr);
  auto sresp = jmap::parse_set_response(sr);
  if (auto it = sresp.not_created.find("sub"); it != sresp.not_created.end()) {
    throw jmap::refused(client_->log(), "EmailSubmission/set", "create", it->first, it->second);
  }

  // The replied-to and forwarded marks follow a submission that succeeded,
  // never one the server refused; their failure is not the sending's.
  Json update = Json::object();
  // When both ids name the same message, only the forwarded mark is set.
  if (!d.reply_to_id.empty() && d.reply_to_id != d.forward_of_id) {
    update[d.reply_to_id] = Json{{"keywords/$answered", true}};
  }
  if (!d.forward_of_id.empty()) update[d.forward_of_id] = Json{{"keywords/$forwarded", true}};
  if (!update.empty()) {
    try {
      // A separate request after the checks above, so it runs only once both results have been
      // examined. Its answer is not read.
      auto mark = client_->new_request({kCore, kMail});
      mark.add("Email/set", Json{{"accountId", account_id_}, {"update", update}});
      mark.send(ctx);
    } catch (const Error&) {
    }
  }
}

}  // namespace corvane::jmapmail
