// The EWS mail service: reading messages, changing messages and managing
// folders.

#include <algorithm>

#include "backends/exchange/ews_mail.h"
#include "base/text.h"
#include "base/reader.h"
#include "mail/mime_parse.h"

namespace corvane::exchange {

using ews::Xml;

namespace {

Xml item_ids(const std::vector<std::string>& ids) {
  Xml x;
  for (const auto& id : ids) x.empty("t:ItemId", {{"Id", id}});
  return x;
}

Xml folder_ref(const std::string& id) {
  Xml x;
  x.empty("t:FolderId", {{"Id", id}});
  return x;
}

// The base shape returns ids alone, so whatever a summary needs has to come from
// ews_summary_props. MIME content is asked for only when the caller wants the whole message.
Xml summary_shape(bool mime) {
  Xml x;
  x.open("m:ItemShape").leaf("t:BaseShape", "IdOnly").leaf("t:IncludeMimeContent", mime ? "true" : "false");
  x.add(ews_summary_props()).close();
  return x;
}

// Appends one update that sets an integer extended property. The property URI appears twice
// because the first names the field to change and the second sits inside the message fragment that
// carries the new value.
void set_ext(Xml& x, const char* tag, int value) {
  std::string v = std::to_string(value);
  x.open("t:SetItemField").empty("t:ExtendedFieldURI", {{"PropertyTag", tag}, {"PropertyType", "Integer"}});
  x.open("t:Message").open("t:ExtendedProperty");
  x.empty("t:ExtendedFieldURI", {{"PropertyTag", tag}, {"PropertyType", "Integer"}}).leaf("t:Value", v);
  x.close().close().close();
}

void delete_ext(Xml& x, const char* tag) {
  x.open("t:DeleteItemField").empty("t:ExtendedFieldURI", {{"PropertyTag", tag}, {"PropertyType", "Integer"}});
  x.close();
}

}  // namespace

// Asks for all ids in one request. Callers match answer i to ids[i], so the order of ids matters.
// With mime set, the answer may grow to the larger MIME limit.
std::vector<ews::ResponseMessage> EwsMailService::get_items(const Context& ctx, const std::vector<std::string>& ids,
                                                            bool mime) {
  Xml op;
  op.open("m:GetItem").add(summary_shape(mime)).open("m:ItemIds").add(item_ids(ids)).close().close();
  return c_->call(ctx, op, mime ? ews::Client::kMimeAnswerLimit : ews::Client::kAnswerLimit);
}

ews::Item EwsMailService::get_item(const Context& ctx, const std::string& id, bool mime) {
  auto msgs = get_items(ctx, {id}, mime);
  // An item wins over an error. If the first answer holds neither, or there is no answer at all,
  // the caller still gets a not-found error rather than an empty item.
  if (!msgs.empty()) {
    if (!msgs.front().items.empty()) return std::move(msgs.front().items.front());
    if (auto e = msgs.front().err()) throw *e;
  }
  throw ews::response_error("ErrorItemNotFound", "message not found (it may have been moved or deleted)");
}

// Returns the raw message, from the cache where possible. On a cache hit *item stays untouched, so
// a caller that needs the item must check whether it was filled.
std::shared_ptr<const std::string> EwsMailService::fetch_raw(const Context& ctx, const std::string& id,
                                                             std::optional<ews::Item>* item) {
  if (auto hit = cache_.get(id)) return hit;
  ews::Item it = get_item(ctx, id, true);
  // Checked before the cache is filled, so content that failed to decode is never stored under
  // this id.
  if (!it.mime_error.empty()) {
    Error cause(it.mime_error);
    throw wrapf(cause, "Exchange Web Services: invalid MIME content: {}", cause);
  }
  auto bytes = std::make_shared<const std::string>(std::move(it.mime));
  // A moved-from string has an unspecified value; clearing it makes sure the item handed back
  // carries no MIME.
  it.mime.clear();
  cache_.put(id, bytes);
  if (item != nullptr) *item = std::move(it);
  return bytes;
}

mail::Message EwsMailService::get(const Context& ctx, const std::string& id) {
  std::optional<ews::Item> item;
  auto raw = fetch_raw(ctx, id, &item);
  // The raw bytes came from the cache, so folder, flags and categories are fetched now without the
  // MIME content. They can change while the cached bytes stay the same.
  if (!item) item = get_item(ctx, id, false);
  mail::Message m = mail::parse(*raw);
  mail::Summary s = ews_summary(*item);
  // The parsed MIME supplies the content, and the mailbox state comes from the server item. The
  // server's date is only a fallback for a message whose own date is missing.
  m.id = id;
  m.thread_id = s.thread_id;
  m.folder_ids = s.folder_ids;
  m.flags = s.flags;
  m.categories = s.categories;
  if (m.date.is_zero()) m.date = s.date;
  return m;
}

ReaderPtr EwsMailService::raw(const Context& ctx, const std::string& id) {
  return std::make_unique<SharedStringReader>(fetch_raw(ctx, id, nullptr));
}

// Extracts one part from the whole raw message, so several attachments of one message can share a
// single cached download.
ReaderPtr EwsMailService::attachment(const Context& ctx, const std::string& id, const std::string& part,
                                     const std::string&, const std::string&) {
  auto raw = fetch_raw(ctx, id, nullptr);
  mail::ParsedPart p = mail::extract_part(*raw, part);
  return std::make_unique<StringReader>(std::move(p.body));
}

// Sends all changes in one request, each pair being an item id and its ready-made update fragment.
// The ids carry no change key, and AlwaysOverwrite applies the update even if the item has changed
// meanwhile.
void EwsMailService::update(const Context& ctx, const std::vector<std::pair<std::string, Xml>>& changes) {
  if (changes.empty()) return;
  Xml op;
  op.open("m:UpdateItem", {{"MessageDisposition", "SaveOnly"},
                           {"ConflictResolution", "AlwaysOverwrite"},
                           {"SuppressReadReceipts", "true"}});
  op.open("m:ItemChanges");
  for (const auto& [id, updates] : changes) {
    op.open("t:ItemChange").empty("t:ItemId", {{"Id", id}}).open("t:Updates").add(updates).close().close();
  }
  op.close().close();
  c_->all(ctx, op);
}

// Builds one update fragment from the flags that are present and applies the same fragment to
// every id. An absent flag leaves its property alone.
void EwsMailService::set_flags(const Context& ctx, const std::vector<std::string>& ids, const mail::FlagChange& ch) {
  Xml u;
  if (ch.seen) {
    u.open("t:SetItemField").empty("t:FieldURI", {{"FieldURI", "message:IsRead"}});
    u.open("t:Message").leaf("t:IsRead", *ch.seen ? "true" : "false").close().close();
  }
  if (ch.flagged) {
    if (*ch.flagged)
      set_ext(u, "0x1090", 2);
    else
      delete_ext(u, "0x1090");
  }
  // Answered and forwarded share the same two properties, so only one state can be stored, and
  // forwarded wins. With both true, 104 and 262 are written; with answered true and forwarded
  // false, 102 and 261. Both properties are removed only when at least one flag is given and
  // neither is true.
  if (ch.forwarded && *ch.forwarded) {
    set_ext(u, "0x1081", 104);
    set_ext(u, "0x1080", 262);
  } else if (ch.answered && *ch.answered) {
    set_ext(u, "0x1081", 102);
    set_ext(u, "0x1080", 261);
  } else if (ch.answered || ch.forwarded) {
    delete_ext(u, "0x1081");
    delete_ext(u, "0x1080");
  }
  // A change that names none of these flags leaves the fragment blank, and then no request is
  // sent.
  if (u.blank() || ids.empty()) return;
  std::vector<std::pair<std::string, Xml>> changes;
  for (const auto& id : ids) changes.emplace_back(id, u);
  update(ctx, changes);
}

// The server stores the category list as a whole, so this reads the current lists, works out a new
// one per message and writes it back.
void EwsMailService::set_categories(const Context& ctx, const std::vector<std::string>& ids,
                                    const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  if (ids.empty()) return;
  auto msgs = get_items(ctx, ids, false);
  // All answers are checked before anything is written, so one unreadable message stops the call
  // with no category changed.
  for (const auto& m : msgs) {
    if (auto e = m.err()) throw *e;
  }
  // Names are compared without regard to case, while the stored spelling is kept. With Red and
  // Blue present, removing "red" and adding "BLUE" and "Green" gives Blue, Green. Removal runs
  // first, so a name in both lists ends up present.
  auto same = [](const std::string& a, const std::string& b) { return unicode_lower(a) == unicode_lower(b); };
  std::vector<std::pair<std::string, Xml>> changes;
  for (size_t i = 0; i < ids.size() && i < msgs.size(); ++i) {
    if (msgs[i].items.empty()) continue;
    std::vector<std::string> now;
    for (const auto& c : msgs[i].items.front().categories) {
      if (std::none_of(remove.begin(), remove.end(), [&](const std::string& r) { return same(r, c); }))
        now.push_back(c);
    }
    for (const auto& a : add) {
      if (std::none_of(now.begin(), now.end(), [&](const std::string& n) { return same(n, a); })) now.push_back(a);
    }
    Xml u;
    // An empty list is expressed by deleting the field instead of setting it to no values.
    if (now.empty()) {
      u.open("t:DeleteItemField").empty("t:FieldURI", {{"FieldURI", "item:Categories"}}).close();
    } else {
      u.open("t:SetItemField")
          .empty("t:FieldURI", {{"FieldURI", "item:Categories"}})
          .open("t:Message")
          .open("t:Categories");
      for (const auto& c : now) u.leaf("t:String", c);
      u.close().close().close();
    }
    changes.emplace_back(ids[i], std::move(u));
  }
  update(ctx, changes);
}

void EwsMailService::move_or_copy(const Context& ctx, bool move, const std::vector<std::string>& ids,
                                  const std::string& folder) {
  if (ids.empty()) return;
  Xml op;
  if (move)
    op.open("m:MoveItem");
  else
    op.open("m:CopyItem");
  op.open("m:ToFolderId").add(folder_ref(folder)).close().open("m:ItemIds").add(item_ids(ids)).close().close();
  c_->all(ctx, op);
}

void EwsMailService::move(const Context& ctx, const std::vector<std::string>& ids, const std::string& folder) {
  // Exchange can give a moved item a new id, so the cached bytes under the old one are dropped
  // first. If the move then fails, the only cost is another download.
  for (const auto& id : ids) cache_.remove(id);
  move_or_copy(ctx, true, ids, folder);
}

void EwsMailService::copy(const Context& ctx, const std::vector<std::string>& ids, const std::string& folder) {
  move_or_copy(ctx, false, ids, folder);
}

// Deletes the ids in one request with the given delete type. It uses call and inspects each answer
// itself, so that a message already gone counts as deleted while any other error is thrown.
void EwsMailService::delete_items(const Context& ctx, const std::vector<std::string>& ids, const char* type) {
  if (ids.empty()) return;
  for (const auto& id : ids) cache_.remove(id);
  Xml op;
  op.open("m:DeleteItem", {{"DeleteType", type},
                           {"SendMeetingCancellations", "SendToNone"},
                           {"AffectedTaskOccurrences", "AllOccurrences"}});
  op.open("m:ItemIds").add(item_ids(ids)).close().close();
  auto msgs = c_->call(ctx, op);
  for (const auto& m : msgs) {
    if (auto e = m.err(); e && !ews::is_not_found(*e)) throw *e;
  }
}

// Deletes for good when asked to or when no trash folder is known. Otherwise messages already in
// the trash are hard-deleted and the rest are moved there, which requires looking up each
// message's parent folder first.
void EwsMailService::delete_messages(const Context& ctx, const std::vector<std::string>& ids, bool permanent,
                                     const std::string&) {
  if (ids.empty()) return;
  auto roles = role_ids(ctx);
  std::string trash = roles.count("trash") ? roles["trash"] : std::string();
  if (permanent || trash.empty()) {
    delete_items(ctx, ids, "HardDelete");
    return;
  }
  auto msgs = get_items(ctx, ids, false);
  std::vector<std::string> hard, to_trash, unresolved;
  std::optional<Error> cause;
  // Sorts each id by its answer. Of four ids, one in the trash goes to hard, one in the inbox to
  // to_trash, one not found is skipped, and one refused goes to unresolved. An id with no answer
  // is unresolved too.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i < msgs.size() && !msgs[i].items.empty()) {
      if (msgs[i].items.front().parent_folder_id.id == trash)
        hard.push_back(ids[i]);
      else
        to_trash.push_back(ids[i]);
      continue;
    }
    std::optional<Error> e = i < msgs.size() ? msgs[i].err() : std::nullopt;
    // Gone already: nothing left to delete.
    if (e && ews::is_not_found(*e)) continue;
    unresolved.push_back(ids[i]);
    // Only the first error is kept, as the cause for the whole report.
    if (!cause && e) cause = e;
  }
  // The resolved messages are deleted before any failure is reported, so an exception from the
  // block below does not mean that nothing was deleted.
  delete_items(ctx, hard, "HardDelete");
  delete_items(ctx, to_trash, "MoveToDeletedItems");
  if (!unresolved.empty()) {
    // A refused or unanswered message was not deleted; saying so beats a
    // success that leaves it in place.
    Error why = cause ? *cause : Error("the server did not answer for them");
    throw wrapf(why, "{} of {} messages were not deleted ({}): {}", unresolved.size(), ids.size(),
                join(unresolved, ", "), why);
  }
}

// Permanently removes the folder's messages but leaves its subfolders in place.
void EwsMailService::empty_folder(const Context& ctx, const std::string& folder) {
  Xml op;
  op.open("m:EmptyFolder", {{"DeleteType", "HardDelete"}, {"DeleteSubFolders", "false"}});
  op.open("m:FolderIds").add(folder_ref(folder)).close().close();
  c_->one(ctx, op);
}

// An empty id stands for the top level of the mailbox, which is addressed by its well-known name
// because the caller has no id for it.
Xml EwsMailService::parent_ref(const std::string& folder_id) const {
  return folder_id.empty() ? dist("msgfolderroot") : folder_ref(folder_id);
}

// Creates a mail folder under the parent, or at the top level when parent is empty, and returns
// the new id. An answer without a folder is an error, since there would be no id to return.
std::string EwsMailService::create_folder(const Context& ctx, const std::string& name, const std::string& parent) {
  Xml op;
  op.open("m:CreateFolder").open("m:ParentFolderId").add(parent_ref(parent)).close();
  op.open("m:Folders").open("t:Folder").leaf("t:FolderClass", "IPF.Note").leaf("t:DisplayName", name);
  op.close().close().close();
  ews::ResponseMessage m = c_->one(ctx, op);
  if (m.folders.empty()) throw Error("Exchange Web Services: folder was not created");
  return m.folders.front().folder_id.id;
}

void EwsMailService::update_folder(const Context& ctx, const std::string& folder_id, const Xml& updates) {
  Xml op;
  op.open("m:UpdateFolder").open("m:FolderChanges").open("t:FolderChange").add(folder_ref(folder_id));
  op.open("t:Updates").add(updates).close().close().close().close();
  c_->one(ctx, op);
}

// Renaming and moving are two separate requests, with the rename first; if the move fails, the new
// name stays. An empty name skips the rename. A missing parent skips the move, whereas a present
// but empty parent moves the folder to the top level.
void EwsMailService::rename_folder(const Context& ctx, const std::string& folder, const std::string& name,
                                   const std::optional<std::string>& parent) {
  if (!name.empty()) {
    Xml u;
    u.open("t:SetFolderField").empty("t:FieldURI", {{"FieldURI", "folder:DisplayName"}});
    u.open("t:Folder").leaf("t:DisplayName", name).close().close();
    update_folder(ctx, folder, u);
  }
  if (parent) {
    Xml op;
    op.open("m:MoveFolder").open("m:ToFolderId").add(parent_ref(*parent)).close();
    op.open("m:FolderIds").add(folder_ref(folder)).close().close();
    c_->one(ctx, op);
  }
}

// Stores the state on the folder as a named string property with inverted meaning: "1" marks it
// hidden, so subscribed writes "0".
void EwsMailService::set_folder_subscribed(const Context& ctx, const std::string& folder, bool subscribed) {
  Xml uri;
  uri.empty("t:ExtendedFieldURI",
            {{"PropertySetId", kHiddenPropertySet}, {"PropertyName", "CorvaneHidden"}, {"PropertyType", "String"}});
  Xml u;
  u.open("t:SetFolderField").add(uri).open("t:Folder").open("t:ExtendedProperty").add(uri);
  u.leaf("t:Value", subscribed ? "0" : "1").close().close().close();
  update_folder(ctx, folder, u);
}

// Mirrors message deletion: a folder directly inside the trash is removed for good, any other is
// moved there. The parent is therefore read first.
void EwsMailService::delete_folder(const Context& ctx, const std::string& folder) {
  auto roles = role_ids(ctx);
  std::string trash = roles.count("trash") ? roles["trash"] : std::string();
  Xml get;
  get.open("m:GetFolder").open("m:FolderShape").leaf("t:BaseShape", "IdOnly").open("t:AdditionalProperties");
  get.empty("t:FieldURI", {{"FieldURI", "folder:ParentFolderId"}}).close().close();
  get.open("m:FolderIds").add(folder_ref(folder)).close().close();
  ews::ResponseMessage m = c_->one(ctx, get);
  // An unknown trash folder or a missing answer yields false, which selects the recoverable kind
  // of deletion.
  bool in_trash = !trash.empty() && !m.folders.empty() && m.folders.front().parent_folder_id.id == trash;
  Xml op;
  op.open("m:DeleteFolder", {{"DeleteType", in_trash ? "HardDelete" : "MoveToDeletedItems"}});
  op.open("m:FolderIds").add(folder_ref(folder)).close().close();
  c_->one(ctx, op);
}

}  // namespace corvane::exchange
