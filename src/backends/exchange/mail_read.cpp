// The Graph mail service: reading messages, changing messages and folders,
// identities, quotas and the change watch.

#include <algorithm>

#include "backends/exchange/count_watch.h"
#include "backends/exchange/graph_json.h"
#include "backends/exchange/mail_service.h"
#include "base/crypto.h"
#include "base/reader.h"
#include "mail/mime_parse.h"

namespace corvane::exchange {

using msgraph::BatchRequest;
using msgraph::seg;

namespace {

// 200 MiB, the most fetch_raw accepts for one message source.
constexpr std::size_t kRawLimit = 200u << 20;

// get() passes the answer to summary_of, so these fields must cover what that reads.
const char* const kMessageSummarySelect =
    "id,conversationId,parentFolderId,subject,bodyPreview,from,toRecipients,receivedDateTime,hasAttachments,isRead,"
    "isDraft,importance,categories,flag";
const char* const kMessageSummaryExpand =
    "singleValueExtendedProperties($filter=id eq 'Integer 0x1081' or id eq 'Integer 0x0E08')";

// Both properties are written together, so the icon does not go on showing an earlier verb. Their
// values travel as text.
Json verb_props(int verb, int icon) {
  return Json::array({Json{{"id", "Integer 0x1081"}, {"value", std::to_string(verb)}},
                      Json{{"id", "Integer 0x1080"}, {"value", std::to_string(icon)}}});
}

std::shared_ptr<const Json> body(Json j) { return std::make_shared<const Json>(std::move(j)); }

// Runs fn on return, success or failure alike.
template <class F>
struct ReadScopeGuard {
  // Run from a destructor, so it must not throw: that would end the program.
  F fn;
  ~ReadScopeGuard() { fn(); }
};
// Lets the lambda's type be deduced from the braces, as in ReadScopeGuard done{...}.
template <class F>
ReadScopeGuard(F) -> ReadScopeGuard<F>;

}  // namespace

// A cached source is returned without asking the server, so an id is taken to stand for unchanging
// content. Flags and categories do change, which is why get() reads them separately. The string is
// shared, so a reader keeps it alive even after the cache lets it go.
std::shared_ptr<const std::string> MailService::fetch_raw(const Context& ctx, const std::string& id) {
  if (auto hit = cache_.get(id)) return hit;
  netutil::HttpHeaders h;
  h.set("Accept", "*/*");
  netutil::HttpResponse resp;
  try {
    resp = c_->send(ctx, "GET", msg_path(id) + "/$value", nullptr, {}, &h, kRawLimit);
  } catch (const Error& e) {
    // Only the size limit gets wording of its own; other errors pass through as they are.
    if (is(e, msgraph::Client::ErrTooLarge)) throw Error("message is too large to display");
    throw;
  }
  auto bytes = std::make_shared<const std::string>(std::move(resp.body));
  cache_.put(id, bytes);
  return bytes;
}

// Joins two sources: headers and content come from the parsed message, while the thread, folder,
// flags and categories come from Graph, since the message text does not carry their current state.
mail::Message MailService::get(const Context& ctx, const std::string& id) {
  Json g = c_->get(
      ctx, msgraph::query(msg_path(id), {{"$select", kMessageSummarySelect}, {"$expand", kMessageSummaryExpand}}));
  mail::Summary s = summary_of(g);
  auto raw = fetch_raw(ctx, id);
  mail::Message m = mail::parse(*raw);
  m.id = id;
  m.thread_id = s.thread_id;
  m.folder_ids = s.folder_ids;
  m.flags = s.flags;
  m.categories = s.categories;
  // A message without a usable Date header, or without a sender, takes Graph's values.
  if (m.date.is_zero()) m.date = s.date;
  if (m.from.empty()) m.from = s.from;
  return m;
}

ReaderPtr MailService::raw(const Context& ctx, const std::string& id) {
  return std::make_unique<SharedStringReader>(fetch_raw(ctx, id));
}

ReaderPtr MailService::attachment(const Context& ctx, const std::string& id, const std::string& part,
                                  const std::string&, const std::string&) {
  // The part is cut out of the whole source, so further attachments of a message need no new
  // download while it is cached.
  auto raw = fetch_raw(ctx, id);
  mail::ParsedPart p = mail::extract_part(*raw, part);
  return std::make_unique<StringReader>(std::move(p.body));
}

// Sends one request per id in a single batch. The requests succeed or fail on their own, so when
// this throws, some of the messages may already be changed.
void MailService::each(const Context& ctx, const std::vector<std::string>& ids, const Builder& build) {
  if (ids.empty()) return;
  std::vector<BatchRequest> reqs;
  for (const auto& id : ids) reqs.push_back(build(id));
  auto out = c_->batch(ctx, std::move(reqs));
  if (auto e = msgraph::batch_err(out)) throw *e;
}

void MailService::set_flags(const Context& ctx, const std::vector<std::string>& ids, const mail::FlagChange& ch) {
  // Set up before any request, so that it runs after the last one and also when one throws: a
  // batch that failed partway has changed counts too.
  ReadScopeGuard done{[this] { changed(); }};
  Json patch = Json::object();
  if (ch.seen) patch["isRead"] = *ch.seen;
  if (ch.flagged) patch["flag"] = Json{{"flagStatus", *ch.flagged ? "flagged" : "notFlagged"}};
  // One verb property holds both marks, so only one can be written and a set forward wins.
  // Answered true with forwarded false takes the second branch and writes 102. Clearing either
  // mark writes verb 0, which clears the other as well.
  if (ch.forwarded && *ch.forwarded)
    patch["singleValueExtendedProperties"] = verb_props(104, 262);
  else if (ch.answered)
    patch["singleValueExtendedProperties"] = *ch.answered ? verb_props(102, 261) : verb_props(0, 256);
  else if (ch.forwarded)
    patch["singleValueExtendedProperties"] = verb_props(0, 256);
  if (patch.empty()) return;
  each(ctx, ids, [&](const std::string& id) { return BatchRequest{"", "PATCH", msg_path(id), body(patch), {}}; });
}

// A PATCH replaces the whole list of categories, so the present ones are read first and written
// back with the change applied. The patches are all built before the first is sent; a bad answer
// for one message thus leaves all of them unchanged.
void MailService::set_categories(const Context& ctx, const std::vector<std::string>& ids,
                                 const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  ReadScopeGuard done{[this] { changed(); }};
  if (ids.empty()) return;
  std::vector<BatchRequest> gets;
  for (const auto& id : ids) gets.push_back(BatchRequest{"", "GET", msg_path(id) + "?$select=categories", nullptr, {}});
  auto out = c_->batch(ctx, std::move(gets));
  if (auto e = msgraph::batch_err(out)) throw *e;
  std::vector<BatchRequest> patches;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!out[i].body || !out[i].body->is_object()) throw Error("Microsoft Graph: invalid answer for categories");
    std::vector<std::string> now;
    for (const Json& c : items(*out[i].body, "categories")) {
      // Skipping an entry that is not text would delete it when the list is written back.
      if (!c.is_string()) throw Error("Microsoft Graph: invalid answer for categories");
      std::string v = c.get<std::string>();
      // Names compare without regard to case, and removal comes before adding. With "Work"
      // present, removing "work" and adding "WORK" leaves "WORK".
      bool drop = std::any_of(remove.begin(), remove.end(),
                              [&](const std::string& r) { return unicode_lower(r) == unicode_lower(v); });
      if (!drop) now.push_back(v);
    }
    for (const auto& a : add) {
      // Checked against the growing list, so a name given twice in add goes in once.
      bool have = std::any_of(now.begin(), now.end(),
                              [&](const std::string& n) { return unicode_lower(n) == unicode_lower(a); });
      if (!have) now.push_back(a);
    }
    Json cats = Json::array();
    for (auto& c : now) cats.push_back(c);
    patches.push_back(BatchRequest{"", "PATCH", msg_path(ids[i]), body(Json{{"categories", cats}}), {}});
  }
  auto res = c_->batch(ctx, std::move(patches));
  if (auto e = msgraph::batch_err(res)) throw *e;
}

void MailService::move(const Context& ctx, const std::vector<std::string>& ids, const std::string& folder) {
  ReadScopeGuard done{[this] { changed(); }};
  each(ctx, ids, [&](const std::string& id) {
    return BatchRequest{"", "POST", msg_path(id) + "/move", body(Json{{"destinationId", folder}}), {}};
  });
}

void MailService::copy(const Context& ctx, const std::vector<std::string>& ids, const std::string& folder) {
  ReadScopeGuard done{[this] { changed(); }};
  each(ctx, ids, [&](const std::string& id) {
    return BatchRequest{"", "POST", msg_path(id) + "/copy", body(Json{{"destinationId", folder}}), {}};
  });
}

// Leaves changed() to its callers, whose guards cover it. The cached sources go first, so that a
// deleted message is not served from the cache; if the deletion fails, the source is just fetched
// again.
void MailService::permanent_delete(const Context& ctx, const std::vector<std::string>& ids) {
  for (const auto& id : ids) cache_.remove(id);
  each(ctx, ids, [&](const std::string& id) {
    return BatchRequest{"", "POST", msg_path(id) + "/permanentDelete", nullptr, {}};
  });
}

void MailService::delete_messages(const Context& ctx, const std::vector<std::string>& ids, bool permanent,
                                  const std::string&) {
  ReadScopeGuard done{[this] { changed(); }};
  if (ids.empty()) return;
  auto roles = role_ids(ctx);
  std::string trash = roles.count("trash") ? roles["trash"] : std::string();
  // Without a known trash folder there is nowhere to move the messages, so they are deleted for
  // good even when that was not asked for.
  if (permanent || trash.empty()) {
    permanent_delete(ctx, ids);
    return;
  }
  std::vector<BatchRequest> gets;
  for (const auto& id : ids)
    gets.push_back(BatchRequest{"", "GET", msg_path(id) + "?$select=parentFolderId", nullptr, {}});
  auto out = c_->batch(ctx, std::move(gets));
  std::vector<std::string> remove, to_trash;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto e = out[i].err()) {
      // A message already gone counts as deleted. Other errors throw here, before anything has
      // been moved or deleted.
      if (out[i].status == 404) continue;
      throw *e;
    }
    // A message already in the trash is deleted for good, the others go there. One whose folder is
    // unknown is moved, the milder of the two.
    if (out[i].body && str(*out[i].body, "parentFolderId") == trash)
      remove.push_back(ids[i]);
    else
      to_trash.push_back(ids[i]);
  }
  permanent_delete(ctx, remove);
  move(ctx, to_trash, trash);
}

void MailService::empty_folder(const Context& ctx, const std::string& folder) {
  ReadScopeGuard done{[this] { changed(); }};
  std::string url =
      msgraph::query(root_ + "/mailFolders/" + seg(folder) + "/messages", {{"$select", "id"}, {"$top", "200"}});
  // The same first page is asked for each time, since deleting its messages brings the next ones
  // up. An empty page ends the loop, so 200 messages take two rounds. The bound of 1,000 rounds
  // covers up to 200,000 messages and stops a folder that never runs empty.
  for (int i = 0; i < 1000; ++i) {
    Json page = c_->get(ctx, url);
    std::vector<std::string> ids;
    for (const Json& m : items(page, "value")) ids.push_back(str(m, "id"));
    if (ids.empty()) return;
    permanent_delete(ctx, ids);
  }
  throw Error("the folder could not be emptied completely");
}

std::string MailService::create_folder(const Context& ctx, const std::string& name, const std::string& parent) {
  ReadScopeGuard done{[this] { changed(); }};
  // An empty parent means the top level of the mailbox.
  std::string path = parent.empty() ? root_ + "/mailFolders" : root_ + "/mailFolders/" + seg(parent) + "/childFolders";
  Json req = {{"displayName", name}};
  Json out;
  c_->call(ctx, "POST", path, &req, &out);
  return str(out, "id");
}

// An empty name keeps the name and an absent parent keeps the place, while a parent that is
// present but empty moves the folder to the top level. The two steps are separate requests, so a
// failed move leaves the new name in place.
void MailService::rename_folder(const Context& ctx, const std::string& folder, const std::string& name,
                                const std::optional<std::string>& parent) {
  ReadScopeGuard done{[this] { changed(); }};
  std::string path = root_ + "/mailFolders/" + seg(folder);
  if (!name.empty()) {
    Json req = {{"displayName", name}};
    c_->call(ctx, "PATCH", path, &req, nullptr);
  }
  if (parent) {
    Json req = {{"destinationId", parent->empty() ? std::string("msgfolderroot") : *parent}};
    c_->call(ctx, "POST", path + "/move", &req, nullptr);
  }
}

void MailService::set_folder_subscribed(const Context& ctx, const std::string& folder, bool subscribed) {
  ReadScopeGuard done{[this] { changed(); }};
  // Subscribing again writes "0" and does not remove the property; list_folders takes any value
  // but "1" as subscribed.
  Json req = {
      {"singleValueExtendedProperties", Json::array({Json{{"id", kHiddenPropID}, {"value", subscribed ? "0" : "1"}}})}};
  c_->call(ctx, "PATCH", root_ + "/mailFolders/" + seg(folder), &req, nullptr);
}

void MailService::delete_folder(const Context& ctx, const std::string& folder) {
  ReadScopeGuard done{[this] { changed(); }};
  auto roles = role_ids(ctx);
  std::string trash = roles.count("trash") ? roles["trash"] : std::string();
  std::string path = root_ + "/mailFolders/" + seg(folder);
  Json f = c_->get(ctx, path + "?$select=id,parentFolderId");
  // Only a folder lying directly in the trash is deleted permanently; any other, or any at all
  // when no trash is known, takes the plain DELETE.
  if (!trash.empty() && str(f, "parentFolderId") == trash) {
    c_->call(ctx, "POST", path + "/permanentDelete", nullptr, nullptr);
  } else {
    c_->call(ctx, "DELETE", path, nullptr, nullptr);
  }
}

// Built from the user given at construction, without a request.
std::vector<mail::Identity> MailService::identities(const Context&) {
  mail::Identity id;
  id.id = "default";
  id.name = me_.display_name;
  id.email = me_.address();
  return {id};
}

std::vector<mail::Quota> MailService::quotas(const Context&) { return {}; }

// Hashes one line per folder, such as "f1|12|3". Reading a message there makes it "f1|12|2" and so
// changes the result, while a new folder name does not. Concurrent callers share one listing
// through folders().
std::string MailService::fingerprint(const Context& ctx) {
  std::string lines;
  for (const auto& f : folders(ctx)) lines += fmt::format("{}|{}|{}\n", f.id, f.total, f.unread);
  return crypto::sha256_hex(lines);
}

void MailService::watch(const Context& ctx, const std::function<void()>& on_change,
                        const std::function<void(const Error&)>& on_lost) {
  // The callback holds a plain this, so the service must outlive the watch.
  watch_folder_counts(
      ctx, watch_interval_, [this](const Context& c) { return fingerprint(c); }, on_change, on_lost, log_);
}

}  // namespace corvane::exchange
