/*
 * Gives the mail records their small behaviours and their JSON form. The methods come first:
 * formatting an address, applying a flag change, bringing a query into range and collecting a
 * draft's recipients. The rest are tables that pair JSON names with members. They are independent
 * of the methods, so a query read from JSON has to be passed through normalize separately to get
 * its limits.
 */
#include "mail/records.h"

#include <set>

#include "base/json.h"
#include "base/text.h"

namespace corvane::mail {

// The name "Ann" with the email a@b gives "Ann <a@b>". Without a name the email stands alone, with
// no angle brackets. The name is inserted as it is, with no quoting or encoding.
std::string Address::to_string() const {
  if (name.empty()) return email;
  return name + " <" + email + ">";
}

// Each member of the change has three states: unset leaves the flag alone, while set to true or
// false overwrites it. That is why the test is for presence and the value is read with *. A change
// holding only seen = false marks a message unread and keeps its other flags. The draft flag is
// not touched, and applying the same change twice gives the same result as once.
void FlagChange::apply(Flags& f) const {
  if (seen) f.seen = *seen;
  if (flagged) f.flagged = *flagged;
  if (answered) f.answered = *answered;
  if (forwarded) f.forwarded = *forwarded;
}

// Replaces values out of range instead of reporting them, and running it again changes nothing
// further.
void Query::normalize() {
  // An unusable limit falls back to 100 rather than to the nearest bound: 500 stays, but 501 and 0
  // both become 100.
  if (limit < 1 || limit > 500) limit = 100;
  // Only the lower end is checked, so an offset may still lie past the last message.
  if (offset < 0) offset = 0;
  // A new sort order has to be added to this condition as well, or queries asking for it are
  // turned into sorting by date. The direction in ascending is kept even when the order is
  // replaced.
  if (sort != kSortDate && sort != kSortFrom && sort != kSortSubject && sort != kSortSize) sort = kSortDate;
}

// Merges to, cc and bcc into one list of emails without repeats, in that order. With A@b in to and
// a@B in cc, the result holds just A@b. It is empty when no list has an address that is more than
// blanks.
std::vector<std::string> Draft::recipients() const {
  std::vector<std::string> out;
  // Shared by all three lists, so a repeat is caught across them as well as within one.
  std::set<std::string> seen;
  // Iterates over pointers, which avoids copying the lists. The order decides which spelling of a
  // repeated address is kept.
  for (const auto* list : {&to, &cc, &bcc}) {
    for (const auto& a : *list) {
      // The key serves only for comparing. It lowers the whole address, including the part before
      // the @, so mailboxes that differ only in case count as one.
      auto key = to_lower(trim_view(a.email));
      // Blank addresses are skipped before they reach the set. For the others, insert reports
      // through second whether the key is new, so one call both tests and records it.
      if (key.empty() || !seen.insert(key).second) continue;
      // Adds the email as written in the draft, not the trimmed and lowered key.
      out.push_back(a.email);
    }
  }
  return out;
}

using json::field;
using json::omit_empty;

// The strings in these tables are the names used in the JSON, and some differ from their members,
// as threadId does from thread_id or inline from inline_image. Renaming a member therefore leaves
// the JSON alone, while changing a string changes the format for whoever reads or writes it. A
// member added to a record needs its own entry here to take part. Message takes in the fields of
// Summary through json::embed, so an entry added to Summary reaches it as well.
CORVANE_JSON_RECORD(Address, field("name", &Address::name, omit_empty), field("email", &Address::email))

CORVANE_JSON_RECORD(Flags, field("seen", &Flags::seen), field("flagged", &Flags::flagged),
                    field("answered", &Flags::answered), field("forwarded", &Flags::forwarded),
                    field("draft", &Flags::draft))

CORVANE_JSON_RECORD(FlagChange, field("seen", &FlagChange::seen, omit_empty),
                    field("flagged", &FlagChange::flagged, omit_empty),
                    field("answered", &FlagChange::answered, omit_empty),
                    field("forwarded", &FlagChange::forwarded, omit_empty))

CORVANE_JSON_RECORD(Summary, field("id", &Summary::id), field("threadId", &Summary::thread_id, omit_empty),
                    field("folderIds", &Summary::folder_ids), field("subject", &Summary::subject),
                    field("preview", &Summary::preview, omit_empty), field("from", &Summary::from),
                    field("to", &Summary::to), field("date", &Summary::date), field("size", &Summary::size),
                    field("hasAttachment", &Summary::has_attachment), field("flags", &Summary::flags),
                    field("importance", &Summary::importance, omit_empty),
                    field("categories", &Summary::categories, omit_empty),
                    field("incomplete", &Summary::incomplete, omit_empty))

CORVANE_JSON_RECORD(Attachment, field("id", &Attachment::id), field("name", &Attachment::name),
                    field("type", &Attachment::type), field("size", &Attachment::size),
                    field("cid", &Attachment::cid, omit_empty), field("inline", &Attachment::inline_image))

CORVANE_JSON_RECORD(Message, json::embed<Summary>(), field("cc", &Message::cc, omit_empty),
                    field("bcc", &Message::bcc, omit_empty), field("replyTo", &Message::reply_to, omit_empty),
                    field("messageId", &Message::message_id, omit_empty),
                    field("inReplyTo", &Message::in_reply_to, omit_empty),
                    field("references", &Message::references, omit_empty), field("text", &Message::text, omit_empty),
                    field("html", &Message::html, omit_empty), field("attachments", &Message::attachments, omit_empty),
                    field("headers", &Message::headers, omit_empty),
                    field("emptyGroups", &Message::empty_groups, omit_empty),
                    field("readReceiptTo", &Message::read_receipt_to, omit_empty))

CORVANE_JSON_RECORD(Folder, field("id", &Folder::id), field("name", &Folder::name),
                    field("parentId", &Folder::parent_id, omit_empty), field("role", &Folder::role, omit_empty),
                    field("total", &Folder::total), field("unread", &Folder::unread),
                    field("sortOrder", &Folder::sort_order), field("subscribed", &Folder::subscribed),
                    field("shared", &Folder::shared, omit_empty), field("readOnly", &Folder::read_only, omit_empty),
                    field("delimiter", &Folder::delimiter, omit_empty))

CORVANE_JSON_RECORD(Query, field("folderId", &Query::folder_id), field("text", &Query::text, omit_empty),
                    field("unreadOnly", &Query::unread_only, omit_empty), field("flagged", &Query::flagged, omit_empty),
                    field("sort", &Query::sort, omit_empty), field("ascending", &Query::ascending, omit_empty),
                    field("offset", &Query::offset), field("limit", &Query::limit))

CORVANE_JSON_RECORD(ListResult, field("total", &ListResult::total), field("offset", &ListResult::offset),
                    field("messages", &ListResult::messages, json::empty_as_value))

CORVANE_JSON_RECORD(Identity, field("id", &Identity::id), field("name", &Identity::name),
                    field("email", &Identity::email), field("replyTo", &Identity::reply_to, omit_empty),
                    field("bcc", &Identity::bcc, omit_empty), field("textSignature", &Identity::text_sig, omit_empty),
                    field("htmlSignature", &Identity::html_sig, omit_empty), field("mayDelete", &Identity::may_delete))

CORVANE_JSON_RECORD(Quota, field("id", &Quota::id), field("name", &Quota::name), field("type", &Quota::type),
                    field("used", &Quota::used), field("limit", &Quota::limit),
                    field("scope", &Quota::scope, omit_empty))

CORVANE_JSON_RECORD(Upload, field("id", &Upload::id), field("name", &Upload::name), field("type", &Upload::type),
                    field("size", &Upload::size), field("cid", &Upload::cid, omit_empty),
                    field("inline", &Upload::inline_image, omit_empty),
                    field("sourceAccount", &Upload::source_account, omit_empty))

CORVANE_JSON_RECORD(
    Draft, field("id", &Draft::id, omit_empty), field("identityId", &Draft::identity_id, omit_empty),
    field("from", &Draft::from), field("to", &Draft::to), field("cc", &Draft::cc, omit_empty),
    field("bcc", &Draft::bcc, omit_empty), field("replyTo", &Draft::reply_to, omit_empty),
    field("subject", &Draft::subject), field("text", &Draft::text, omit_empty), field("html", &Draft::html, omit_empty),
    field("attachments", &Draft::attachments, omit_empty), field("inReplyTo", &Draft::in_reply_to, omit_empty),
    field("references", &Draft::references, omit_empty), field("importance", &Draft::importance, omit_empty),
    field("readReceipt", &Draft::read_receipt, omit_empty), field("replyToId", &Draft::reply_to_id, omit_empty),
    field("forwardOfId", &Draft::forward_of_id, omit_empty), field("sendAt", &Draft::send_at, omit_empty))

}  // namespace corvane::mail
