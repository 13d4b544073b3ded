/*
 * Turns mail operations into JMAP requests and the server's JSON answers into mail records. Reads
 * go out through a request built on the shared client and are decoded by summary_of and
 * message_of; changes to messages are collected as patches and ids to destroy, which set_emails
 * sends in chunks, and changes to folders go through set_mailbox. Messages belong to sets of
 * mailboxes, so deleting and emptying first look at the memberships to decide between dropping one
 * of them, moving to the trash and destroying. The one state that changes is the role map, which
 * folders() replaces and role_id and trash_id read under mu_.
 */
#include "backends/jmap/mail_service.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "backends/jmap/json_fields.h"
#include "base/json_object_builder.h"
#include "base/text.h"
#include "mail/mime_parse.h"

namespace corvane::jmapmail {

namespace {

using jmap::kCore;
using jmap::kMail;

// Passes that emptying a folder may take beyond what its size needs; a
// server that keeps answering with messages cannot loop it for ever.
constexpr int kEmptyExtraPasses = 4;

// What summary_of reads. Email/get returns only the properties asked for, so a new field read
// there must be added here too; get() extends this list for message_of.
const std::vector<std::string> kSummaryProperties = {"id",
                                                     "threadId",
                                                     "mailboxIds",
                                                     "keywords",
                                                     "from",
                                                     "to",
                                                     "subject",
                                                     "receivedAt",
                                                     "sentAt",
                                                     "size",
                                                     "preview",
                                                     "hasAttachment",
                                                     "header:Importance:asText",
                                                     "header:X-Priority:asText"};

// start must not lie past the end of the list; only the end is clamped. With 5 ids, start 3 and n
// 3 give the last two.
std::vector<std::string> chunk_of(const std::vector<std::string>& all, size_t start, size_t n) {
  return {all.begin() + static_cast<std::ptrdiff_t>(start),
          all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), start + n))};
}

}  // namespace

// ---- records -------------------------------------------------------------------------

mail::Summary summary_of(const Json& e) {
  mail::Summary s;
  s.id = str(e, "id");
  s.thread_id = str(e, "threadId");
  s.subject = str(e, "subject");
  s.preview = str(e, "preview");
  s.size = num(e, "size");
  s.has_attachment = boolean(e, "hasAttachment");
  if (const Json& m = member(e, "mailboxIds"); m.is_object()) {
    // mailboxIds is an object of id to true, not an array, so the folder ids are its keys; an
    // entry whose value is not true counts as no membership.
    for (auto& [id, on] : m.items()) {
      if (on.is_boolean() && on.get<bool>()) s.folder_ids.push_back(id);
    }
  }
  s.from = addresses(e, "from");
  s.to = addresses(e, "to");
  if (auto t = Instant::parse_rfc3339(str(e, "receivedAt"))) s.date = *t;
  // A message whose receivedAt is missing or does not parse takes its sentAt; when that fails as
  // well the date stays zero.
  if (s.date.is_zero()) {
    if (auto t = Instant::parse_rfc3339(str(e, "sentAt"))) s.date = *t;
  }
  if (const Json& k = member(e, "keywords"); k.is_object()) {
    for (auto& [kw, on] : k.items()) {
      if (!on.is_boolean() || !on.get<bool>()) continue;
      // Keywords compare without regard to case (RFC 8621 lower-cases them).
      std::string l = to_lower(kw);
      if (l == "$seen") {
        s.flags.seen = true;
      } else if (l == "$flagged") {
        s.flags.flagged = true;
      } else if (l == "$answered") {
        s.flags.answered = true;
      } else if (l == "$forwarded") {
        s.flags.forwarded = true;
      } else if (l == "$draft") {
        s.flags.draft = true;
      } else if (kw.empty() || kw[0] != '$') {
        // Other keywords with a leading "$" are system ones and are dropped rather than shown as
        // categories. The category keeps the server's spelling, not the lower-cased copy used for
        // comparing.
        s.categories.push_back(kw);
      }
    }
  }
  s.importance = mail::parse_importance(str(e, "header:Importance:asText"), str(e, "header:X-Priority:asText"));
  return s;
}

// Expects the properties that get() asks for. The summary part is decoded first, then the body
// parts are divided between text, html and the attachment list.
mail::Message message_of(const Json& e) {
  mail::Message m;
  // Assigns only the Summary base of the message, so the fields a summary and a full message share
  // are decoded in one place.
  static_cast<mail::Summary&>(m) = summary_of(e);
  m.cc = addresses(e, "cc");
  m.bcc = addresses(e, "bcc");
  m.reply_to = addresses(e, "replyTo");
  m.in_reply_to = strings(e, "inReplyTo");
  m.references = strings(e, "references");
  if (auto ids = strings(e, "messageId"); !ids.empty()) m.message_id = ids.front();
  if (auto rr = addresses(e, "header:Disposition-Notification-To:asAddresses"); !rr.empty()) {
    m.read_receipt_to = rr.front().email;
  }
  // Read from the header text: a server may hand group names back still
  // encoded.
  for (auto [key, property] :
       {std::pair{"to", "header:To:asRaw"}, {"cc", "header:Cc:asRaw"}, {"bcc", "header:Bcc:asRaw"}}) {
    const Json& raw = member(e, property);
    if (!raw.is_string()) continue;
    std::vector<std::string> groups;
    // The parsed addresses are not used here, since to, cc and bcc come from the decoded
    // properties; the call is made for the group names it puts in groups.
    mail::parse_address_list(raw.get_ref<const std::string&>(), &groups);
    if (!groups.empty()) m.empty_groups[key] = std::move(groups);
  }
  const Json& values = member(e, "bodyValues");
  // Text beyond the bound in all, or cut short by the server, is listed with
  // the attachments for the page to read through the part route.
  std::vector<mail::Attachment> large;
  // Shared by both calls of body below, so the bound holds for text and HTML together. With a
  // bound of 100, a text of 70 leaves 30, and an HTML part of 40 goes to large.
  std::size_t carried = 0;
  auto body = [&](const char* list, const char* type) {
    std::string out;
    const Json& parts = member(e, list);
    if (!parts.is_array()) return out;
    for (const auto& p : parts) {
      // JMAP lists the HTML part under textBody when a message has no plain text, and the reverse
      // under htmlBody. Without this test HTML source would end up in the plain text.
      if (str(p, "type") != type) continue;
      const Json& v = member(values, str(p, "partId").c_str());
      if (!v.is_object()) continue;
      const Json& value = member(v, "value");
      const std::size_t size = value.is_string() ? value.get_ref<const std::string&>().size() : 0;
      const bool cut = member(v, "isTruncated").is_boolean() && member(v, "isTruncated").get<bool>();
      // A part that does not fit leaves carried as it was, so a smaller part after it can still be
      // taken in.
      if (!cut && carried + size <= mail::kMaxBodyText) {
        out += str(v, "value");
        carried += size;
        continue;
      }
      mail::Attachment a;
      a.id = str(p, "blobId");
      // The blob id is what the part is downloaded by later; without one an entry could not be
      // opened.
      if (a.id.empty()) continue;
      a.name = str(p, "name").empty() ? mail::default_name(type, str(p, "partId")) : str(p, "name");
      a.type = type;
      a.size = num(p, "size");
      large.push_back(std::move(a));
    }
    return out;
  };
  // The text goes first and so has first claim on the shared bound; swapping these two lines
  // changes which body is moved to the attachments of a long message.
  m.text = body("textBody", "text/plain");
  m.html = body("htmlBody", "text/html");
  // Blob ids already put in the attachment list, carried through the three loops below.
  std::set<std::string> listed;
  for (auto& a : large) {
    if (!listed.insert(a.id).second) continue;
    // The summary's value comes from the server, which does not count a body part as an
    // attachment; it is raised here because the list now holds one.
    m.has_attachment = true;
    m.attachments.push_back(std::move(a));
  }
  if (const Json& atts = member(e, "attachments"); atts.is_array()) {
    for (const auto& p : atts) {
      mail::Attachment a;
      a.id = str(p, "blobId");
      a.name = str(p, "name");
      a.type = str(p, "type");
      a.size = num(p, "size");
      a.cid = str(p, "cid");
      // Inline needs a content id as well, as that is what the HTML refers to an image by; an
      // "inline" part without one is shown as an ordinary attachment.
      a.inline_image = str(p, "disposition") == "inline" && !a.cid.empty();
      // Recorded so that the htmlBody loop below skips an image that was listed here.
      listed.insert(a.id);
      m.attachments.push_back(std::move(a));
    }
  }
  if (const Json& html = member(e, "htmlBody"); html.is_array()) {
    for (const auto& p : html) {
      std::string type = str(p, "type");
      std::string blob = str(p, "blobId");
      // rfind with position 0 tests for a prefix, so this keeps image parts that have a blob to
      // download.
      if (type.rfind("image/", 0) != 0 || blob.empty()) continue;
      // A part that is both an HTML image and an attachment is listed once.
      if (!listed.insert(blob).second) continue;
      mail::Attachment a;
      a.id = blob;
      a.name = str(p, "name");
      a.type = type;
      a.size = num(p, "size");
      a.cid = str(p, "cid");
      a.inline_image = false;
      m.attachments.push_back(std::move(a));
    }
  }
  return m;
}

// Null stands for no filter, a single condition is sent bare, and several are joined by AND.
// Folder "a" with unread_only gives
// {"operator":"AND","conditions":[{"inMailbox":"a"},{"notKeyword":"$seen"}]}. Text of blanks alone
// adds no condition.
Json list_filter(const mail::Query& q) {
  std::vector<Json> conds;
  if (!q.folder_id.empty()) conds.push_back(Json{{"inMailbox", q.folder_id}});
  if (std::string t = trim(q.text); !t.empty()) conds.push_back(Json{{"text", t}});
  if (q.unread_only) conds.push_back(Json{{"notKeyword", "$seen"}});
  if (q.flagged) conds.push_back(Json{{"hasKeyword", "$flagged"}});
  if (conds.empty()) return nullptr;
  if (conds.size() == 1) return conds.front();
  Json j = Json::object();
  j["operator"] = "AND";
  j["conditions"] = conds;
  return j;
}

// Works character by character in one pass, so the "~" it writes is not escaped again: "a/b~c"
// becomes "a~1b~0c". Without it a "/" in an id or keyword would split the patch path into two
// steps.
std::string pointer_escape(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string category_keyword(std::string_view category) {
  // RFC 8621 keywords: %x21-%x7E without ( ) { ] % * " and backslash.
  // "/" and "~" are valid but not every server reads them back from an
  // escaped patch path, so they are replaced as well.
  std::string out = ascii_atom(category, "(){%*\"\\]/~");
  // A category never names a system keyword such as "$seen".
  if (!out.empty() && out[0] == '$') out[0] = '_';
  // RFC 8621 allows at most 255 characters in a keyword. Categories that differ only after that
  // point therefore become the same keyword.
  if (out.size() > 255) out.resize(255);
  return out;
}

// ---- service -------------------------------------------------------------------------

MailService::MailService(jmap::ClientPtr client, std::string account_id, bool owns_client)
    : client_(std::move(client)), account_id_(std::move(account_id)), owns_client_(owns_client) {}

std::shared_ptr<MailService> MailService::make(const Context& ctx, jmap::ClientPtr client, bool owns_client) {
  // Must come before the return below, which moves client away.
  std::string id = client->account_id(ctx, kMail);
  return std::make_shared<MailService>(std::move(client), std::move(id), owns_client);
}

// Does not own the client, so close() on this service leaves the client running for the others
// that share it.
std::shared_ptr<MailService> MailService::make_for(jmap::ClientPtr client, std::string account_id) {
  return std::make_shared<MailService>(std::move(client), std::move(account_id), false);
}

void MailService::close() {
  if (owns_client_) client_->close();
}

std::vector<mail::Folder> MailService::folders(const Context& ctx) {
  auto req = client_->new_request({kCore, kMail});
  // A null ids asks for every mailbox of the account.
  auto id = req.add("Mailbox/get", Json{{"accountId", account_id_}, {"ids", nullptr}});
  req.send(ctx);
  Json args;
  req.result(id, &args);
  std::vector<mail::Folder> out;
  std::map<std::string, std::string> roles;
  for (const auto& mb : list_of(args)) {
    mail::Folder f;
    f.id = str(mb, "id");
    f.name = str(mb, "name");
    f.parent_id = str(mb, "parentId");
    f.role = str(mb, "role");
    f.total = num(mb, "totalEmails");
    f.unread = num(mb, "unreadEmails");
    f.sort_order = num(mb, "sortOrder");
    f.subscribed = boolean(mb, "isSubscribed");
    // Judged by mayAddItems alone; the other rights in myRights play no part.
    f.read_only = !boolean(member(mb, "myRights"), "mayAddItems");
    // Should two mailboxes carry the same role, the later one in the answer wins.
    if (!f.role.empty()) roles[f.role] = f.id;
    out.push_back(std::move(f));
  }
  // Taken only for the swap, so no thread waits on mu_ during the request. The whole map is
  // replaced, which drops roles that are gone, and a request that throws leaves the old map in
  // place.
  std::lock_guard lock(mu_);
  roles_ = std::move(roles);
  return out;
}

// Loads the folders only when no map exists yet; a loaded map that lacks the role leads straight
// to the error. trash_id, by contrast, reloads in that case.
std::string MailService::role_id(const Context& ctx, const std::string& role) {
  std::string id;
  bool have_map = false;
  {
    std::lock_guard lock(mu_);
    if (roles_) {
      have_map = true;
      if (auto it = roles_->find(role); it != roles_->end()) id = it->second;
    }
  }
  if (id.empty() && !have_map) {
    // Called with mu_ released, because folders() locks it itself and the mutex is not recursive.
    // Once it returns roles_ is set, so the dereference below is valid.
    folders(ctx);
    std::lock_guard lock(mu_);
    if (auto it = roles_->find(role); it != roles_->end()) id = it->second;
  }
  if (id.empty()) throw Error(fmt::format("no mailbox with role {}", quote(role)));
  return id;
}

std::string MailService::trash_id(const Context& ctx) {
  // A map loaded before the trash existed (or was marked) must not turn a
  // delete into a permanent one: look again before giving up.
  {
    std::lock_guard lock(mu_);
    if (roles_) {
      if (auto it = roles_->find("trash"); it != roles_->end() && !it->second.empty()) return it->second;
    }
  }
  // With no trash on the server, this costs a Mailbox/get on each call. The lock above has to be
  // out of scope here, as folders() takes it.
  folders(ctx);
  std::lock_guard lock(mu_);
  if (auto it = roles_->find("trash"); it != roles_->end()) return it->second;
  return {};
}

mail::ListResult MailService::list(const Context& ctx, const mail::Query& query) {
  mail::Query q = query;
  q.normalize();
  // Any sort key other than these three falls back to the date received.
  std::string sort = q.sort == mail::kSortFrom      ? "from"
                     : q.sort == mail::kSortSize    ? "size"
                     : q.sort == mail::kSortSubject ? "subject"
                                                    : "receivedAt";
  auto req = client_->new_request({kCore, kMail});
  Json qa = Json::object();
  qa["accountId"] = account_id_;
  qa["filter"] = list_filter(q);
  qa["sort"] = Json::array({Json{{"property", sort}, {"isAscending", q.ascending}}});
  qa["position"] = q.offset;
  qa["limit"] = q.limit;
  // The server leaves total out unless it is asked for.
  qa["calculateTotal"] = true;
  auto qid = req.add("Email/query", std::move(qa));
  Json ga = Json::object();
  ga["accountId"] = account_id_;
  // A back reference: the server fills in the ids found by the query before it, so both calls
  // travel in one request. The query must be added first.
  ga["#ids"] = jmap::ref(qid, "Email/query", "/ids");
  ga["properties"] = kSummaryProperties;
  auto gid = req.add("Email/get", std::move(ga));
  req.send(ctx);
  Json qr, gr;
  req.result(qid, &qr);
  req.result(gid, &gr);
  mail::ListResult out;
  // The position the server reports, which can differ from the one asked for.
  out.offset = num(qr, "position");
  out.total = num(qr, "total");
  // Email/get need not answer in the order of the ids, so the records are indexed and then walked
  // in query order. The pointers lead into emails, which must stay alive and unchanged until the
  // loop ends.
  std::map<std::string, const Json*> by_id;
  Json emails = list_of(gr);
  for (const auto& e : emails) by_id[str(e, "id")] = &e;
  for (const auto& id : strings(qr, "ids")) {
    auto it = by_id.find(id);
    // An id without a record, such as a message destroyed between the two calls, is passed over,
    // so the page can be shorter than the query's ids.
    if (it != by_id.end()) out.messages.push_back(summary_of(*it->second));
  }
  return out;
}

mail::Message MailService::get(const Context& ctx, const std::string& message_id) {
  std::vector<std::string> props = kSummaryProperties;
  // Added to the summary properties, since message_of decodes those through summary_of as well.
  for (const char* p : {"blobId", "cc", "bcc", "replyTo", "messageId", "inReplyTo", "references", "textBody",
                        "htmlBody", "attachments", "bodyValues", "header:Disposition-Notification-To:asAddresses",
                        "header:To:asRaw", "header:Cc:asRaw", "header:Bcc:asRaw"}) {
    props.push_back(p);
  }
  auto req = client_->new_request({kCore, kMail});
  Json a = Json::object();
  a["accountId"] = account_id_;
  a["ids"] = Json::array({message_id});
  a["properties"] = props;
  a["fetchTextBodyValues"] = true;
  a["fetchHTMLBodyValues"] = true;
  // A value over the bound is not read whole into the message.
  a["maxBodyValueBytes"] = mail::kMaxBodyText;
  // The fields message_of reads from each body part have to be named here, or the server leaves
  // them out.
  a["bodyProperties"] = Json::array({"partId", "blobId", "size", "name", "type", "charset", "disposition", "cid"});
  auto id = req.add("Email/get", std::move(a));
  req.send(ctx);
  Json r;
  req.result(id, &r);
  Json l = list_of(r);
  if (l.empty()) throw Error(fmt::format("message {} not found", message_id));
  return message_of(l[0]);
}

// Takes two round trips: the first finds the blob that holds the whole message, the second
// downloads it.
ReaderPtr MailService::raw(const Context& ctx, const std::string& message_id) {
  auto req = client_->new_request({kCore, kMail});
  auto id = req.add(
      "Email/get",
      Json{{"accountId", account_id_}, {"ids", Json::array({message_id})}, {"properties", Json::array({"blobId"})}});
  req.send(ctx);
  Json r;
  req.result(id, &r);
  Json l = list_of(r);
  if (l.empty()) throw Error(fmt::format("message {} not found", message_id));
  return client_->download(ctx, account_id_, str(l[0], "blobId"), "message.eml", "message/rfc822").first;
}

ReaderPtr MailService::attachment(const Context& ctx, const std::string&, const std::string& attachment_id,
                                  const std::string& name, const std::string& content_type) {
  // attachment_id is the blob id that message_of stored. Blobs are addressed by account, so the
  // message id is not needed.
  return client_->download(ctx, account_id_, attachment_id, name, content_type).first;
}

std::vector<mail::Quota> MailService::quotas(const Context& ctx) {
  auto s = client_->session(ctx);
  // A server without the quota capability would reject the call, so it counts as having no quotas.
  if (!s->has(jmap::kQuota)) return {};
  auto req = client_->new_request({kCore, jmap::kQuota});
  auto id = req.add("Quota/get", Json{{"ids", nullptr}, {"accountId", account_id_}});
  req.send(ctx);
  Json r;
  req.result(id, &r);
  std::vector<mail::Quota> out;
  for (const auto& q : list_of(r)) {
    out.push_back(
        {str(q, "id"), str(q, "name"), str(q, "resourceType"), num(q, "used"), num(q, "hardLimit"), str(q, "scope")});
  }
  return out;
}

// ---- changes ----------------------------------------------------------------------------

void MailService::set_emails(const Context& ctx, const std::vector<std::pair<std::string, Json>>& patches,
                             const std::vector<std::string>& destroy) {
  // At least 1, as a chunk of zero would never move p or d and the loop would not end.
  const size_t chunk = static_cast<size_t>(std::max(1, client_->session_limit(ctx)));
  size_t p = 0, d = 0;
  while (p < patches.size() || d < destroy.size()) {
    Json a = Json::object();
    a["accountId"] = account_id_;
    // One request per round, with updates until they run out and then destroys. With a chunk of 2,
    // five patches and three destroys make three update requests and two destroy requests. If a
    // round throws, the rounds before it stay applied.
    if (p < patches.size()) {
      json::ObjectBuilder update;
      for (size_t end = std::min(patches.size(), p + chunk); p < end; ++p) update[patches[p].first] = patches[p].second;
      a["update"] = update.take();
    } else {
      a["destroy"] = chunk_of(destroy, d, chunk);
      d = std::min(destroy.size(), d + chunk);
    }
    auto req = client_->new_request({kCore, kMail});
    auto id = req.add("Email/set", std::move(a));
    req.send(ctx);
    Json r;
    req.result(id, &r);
    jmap::parse_set_response(r).check("Email/set", client_->log());
  }
}

void MailService::set_flags(const Context& ctx, const std::vector<std::string>& ids, const mail::FlagChange& change) {
  Json patch = Json::object();
  auto mark = [&](const std::optional<bool>& v, const char* kw) {
    // A flag without a value is left as it is on the server. Clearing one sends null, which
    // removes the key in a JMAP patch; keyword values may only be true, so false is not an option.
    if (v) patch[std::string("keywords/") + kw] = *v ? Json(true) : Json(nullptr);
  };
  mark(change.seen, "$seen");
  mark(change.flagged, "$flagged");
  mark(change.answered, "$answered");
  mark(change.forwarded, "$forwarded");
  // No flag to change, so no request is made.
  if (patch.empty()) return;
  std::vector<std::pair<std::string, Json>> patches;
  for (const auto& id : ids) patches.emplace_back(id, patch);
  set_emails(ctx, patches, {});
}

void MailService::set_categories(const Context& ctx, const std::vector<std::string>& ids,
                                 const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  Json patch = Json::object();
  for (const auto& c : add) {
    if (auto k = category_keyword(c); !k.empty()) patch["keywords/" + pointer_escape(k)] = true;
  }
  // Runs after the additions and writes to the same keys, so a category in both lists ends up
  // removed.
  for (const auto& c : remove) {
    if (auto k = category_keyword(c); !k.empty()) patch["keywords/" + pointer_escape(k)] = nullptr;
  }
  std::vector<std::pair<std::string, Json>> patches;
  for (const auto& id : ids) patches.emplace_back(id, patch);
  set_emails(ctx, patches, {});
}

void MailService::move(const Context& ctx, const std::vector<std::string>& ids, const std::string& folder_id) {
  std::vector<std::pair<std::string, Json>> patches;
  // Replaces the whole mailboxIds set, so the message leaves every folder it was in, not just the
  // one it was moved from.
  for (const auto& id : ids) patches.emplace_back(id, Json{{"mailboxIds", Json{{folder_id, true}}}});
  set_emails(ctx, patches, {});
}

void MailService::copy(const Context& ctx, const std::vector<std::string>& ids, const std::string& folder_id) {
  std::vector<std::pair<std::string, Json>> patches;
  // Patches one key inside mailboxIds and keeps the rest. The message gains a folder under the
  // same id; no second message is made, so flags stay common to both places.
  for (const auto& id : ids) patches.emplace_back(id, Json{{"mailboxIds/" + pointer_escape(folder_id), true}});
  set_emails(ctx, patches, {});
}

// Decides message by message from its folders. With trash T and from_folder A: one in A and B only
// loses A, one in A alone moves to T, and one in T alone is destroyed. With permanent set, trash
// stays empty and the one in A alone is destroyed.
void MailService::delete_messages(const Context& ctx, const std::vector<std::string>& ids, bool permanent,
                                  const std::string& from_folder) {
  if (ids.empty()) return;
  std::string trash;
  if (!permanent) trash = trash_id(ctx);
  // With neither a trash nor a source folder the memberships cannot change the outcome, so they
  // are not fetched.
  if (trash.empty() && from_folder.empty()) {
    set_emails(ctx, {}, ids);
    return;
  }
  std::vector<std::pair<std::string, Json>> patches;
  std::vector<std::string> destroy;
  const size_t per_get = static_cast<size_t>(std::max(1, client_->session_get_limit(ctx)));
  for (size_t start = 0; start < ids.size(); start += per_get) {
    auto req = client_->new_request({kCore, kMail});
    auto id = req.add("Email/get", Json{{"accountId", account_id_},
                                        {"ids", chunk_of(ids, start, per_get)},
                                        {"properties", Json::array({"mailboxIds"})}});
    req.send(ctx);
    Json r;
    req.result(id, &r);
    // An id the server does not return gets neither a patch nor a destroy, so a message already
    // gone is passed over.
    for (const auto& e : list_of(r)) {
      const Json& boxes = member(e, "mailboxIds");
      std::vector<std::string> in;
      if (boxes.is_object()) {
        for (auto& [b, on] : boxes.items()) {
          if (on.is_boolean() && on.get<bool>()) in.push_back(b);
        }
      }
      const bool in_trash = !trash.empty() && std::find(in.begin(), in.end(), trash) != in.end();
      const bool in_from = std::find(in.begin(), in.end(), from_folder) != in.end();
      if (in_from && in.size() > 1) {
        // Deleted from one of its folders: the others keep it.
        patches.emplace_back(str(e, "id"), Json{{"mailboxIds/" + pointer_escape(from_folder), nullptr}});
      } else if (trash.empty()) {
        // Either permanent was asked for or the account has no trash, and from_folder is not one
        // of several folders holding the message.
        destroy.push_back(str(e, "id"));
      } else if (!in_trash) {
        // Sets the trash as the only folder. A message in several folders also comes here when
        // from_folder is empty or not among them, and it then leaves them all.
        patches.emplace_back(str(e, "id"), Json{{"mailboxIds", Json{{trash, true}}}});
      } else if (in.size() > 1) {
        // A copy kept in another folder survives the trash being cleared.
        patches.emplace_back(str(e, "id"), Json{{"mailboxIds/" + pointer_escape(trash), nullptr}});
      } else {
        destroy.push_back(str(e, "id"));
      }
    }
  }
  // Sent only after the memberships of every chunk are read, so a read that fails leaves the
  // messages untouched.
  set_emails(ctx, patches, destroy);
}

// Each pass queries from the start of the folder, as the messages handled by the pass before have
// left it, and the work ends when a query finds none.
void MailService::empty_folder(const Context& ctx, const std::string& folder_id) {
  const int chunk = std::max(1, client_->session_limit(ctx));
  std::optional<std::int64_t> passes_left;
  for (;;) {
    auto req = client_->new_request({kCore, kMail});
    Json qa = Json::object();
    qa["accountId"] = account_id_;
    qa["filter"] = Json{{"inMailbox", folder_id}};
    qa["limit"] = chunk;
    // The total serves only to set the number of passes, so the first query alone asks for it.
    if (!passes_left) qa["calculateTotal"] = true;
    auto qid = req.add("Email/query", std::move(qa));
    Json ga = Json::object();
    ga["accountId"] = account_id_;
    ga["#ids"] = jmap::ref(qid, "Email/query", "/ids");
    ga["properties"] = Json::array({"mailboxIds"});
    auto gid = req.add("Email/get", std::move(ga));
    req.send(ctx);
    Json qr, gr;
    req.result(qid, &qr);
    req.result(gid, &gr);
    // A total of 25 with a chunk of 10 gives 2 + 1 + 4 = 7 passes. The 1 covers the remainder of
    // the division.
    if (!passes_left) passes_left = num(qr, "total") / chunk + 1 + kEmptyExtraPasses;
    auto ids = strings(qr, "ids");
    if (ids.empty()) return;
    // Tested after the check for an empty folder, so the last allowed pass can still be followed
    // by a query that finds nothing and returns. With 7 passes, an eighth query that still finds
    // messages throws.
    if ((*passes_left)-- <= 0) throw Error(fmt::format("empty folder {}: the folder does not become empty", folder_id));
    // The number of mailboxes each message is in, counting only entries that are true.
    std::map<std::string, size_t> boxes;
    for (const auto& e : list_of(gr)) {
      size_t n = 0;
      if (const Json& m = member(e, "mailboxIds"); m.is_object()) {
        for (auto& [b, on] : m.items()) n += on.is_boolean() && on.get<bool>() ? 1 : 0;
      }
      boxes[str(e, "id")] = n;
    }
    std::vector<std::pair<std::string, Json>> patches;
    std::vector<std::string> destroy;
    for (const auto& id : ids) {
      auto it = boxes.find(id);
      if (it != boxes.end() && it->second > 1) {
        // Only this folder's membership goes; the copy elsewhere stays.
        patches.emplace_back(id, Json{{"mailboxIds/" + pointer_escape(folder_id), nullptr}});
      } else {
        destroy.push_back(id);
      }
    }
    set_emails(ctx, patches, destroy);
  }
}

// Fills in the account id for its callers. A refusal found by check is thrown as SetRefused, which
// create_folder and rename_folder turn into a message about the name.
jmap::SetResponse MailService::set_mailbox(const Context& ctx, Json args) {
  args["accountId"] = account_id_;
  auto req = client_->new_request({kCore, kMail});
  auto id = req.add("Mailbox/set", std::move(args));
  req.send(ctx);
  Json r;
  req.result(id, &r);
  auto resp = jmap::parse_set_response(r);
  resp.check("Mailbox/set", client_->log());
  return resp;
}

Error MailService::folder_refusal(const Context& ctx, const jmap::SetRefused& refused, const std::string& name,
                                  const std::optional<std::string>& parent_id, const std::string& folder_id) {
  const jmap::SetError& e = refused.error();
  // Cyrus answers a name taken with invalidProperties [name] and one it
  // does not accept with serverFail "Invalid mailbox name".
  const bool names_name = std::find(e.properties.begin(), e.properties.end(), "name") != e.properties.end();
  const bool about_name = (e.type == "invalidProperties" && names_name) || e.type == "alreadyExists" ||
                          (e.type == "serverFail" && to_lower(e.description).find("name") != std::string::npos);
  // The return type makes this a plain Error, so the caller throws that and no longer a
  // SetRefused.
  if (!about_name) return refused;
  bool taken = e.type == "alreadyExists";
  try {
    const auto all = folders(ctx);
    // No parent_id means the folder stays where it is, so its present parent is looked up; an
    // empty one means the top level and is used as given.
    std::string parent = parent_id.value_or("");
    if (!parent_id) {
      for (const auto& f : all) {
        if (f.id == folder_id) parent = f.parent_id;
      }
    }
    for (const auto& f : all) {
      // The folder itself is left out, so it does not count as its own rival. Names compare
      // exactly, case included, and only among folders with the same parent.
      if (f.id != folder_id && f.parent_id == parent && f.name == name) taken = true;
    }
  } catch (const Error& err) {
    // A failed listing must not replace the refusal being explained; the answer then rests on the
    // error type alone.
    client_->log().debug("folders not listed after a refused name", {{"err", err}});
  }
  if (taken) return Error(fmt::format("a folder named {} already exists", quote(name)), ErrorCode::invalid_argument);
  return Error("the server does not accept this folder name", ErrorCode::invalid_argument);
}

std::string MailService::create_folder(const Context& ctx, const std::string& name, const std::string& parent_id) {
  Json f = Json::object();
  f["name"] = name;
  f["isSubscribed"] = true;
  if (!parent_id.empty()) f["parentId"] = parent_id;
  try {
    // "f" is only a creation id within this request; created_id looks up under it the id the
    // server assigned.
    auto resp = set_mailbox(ctx, Json{{"create", Json{{"f", f}}}});
    return resp.created_id("f");
  } catch (const jmap::SetRefused& e) {
    throw folder_refusal(ctx, e, name, parent_id, "");
  }
}

void MailService::rename_folder(const Context& ctx, const std::string& folder_id, const std::string& new_name,
                                const std::optional<std::string>& new_parent_id) {
  Json patch = Json::object();
  if (!new_name.empty()) patch["name"] = new_name;
  // Three cases: no value keeps the parent, an empty one sends null to move the folder to the top
  // level, and any other names the new parent.
  if (new_parent_id) patch["parentId"] = new_parent_id->empty() ? Json(nullptr) : Json(*new_parent_id);
  try {
    set_mailbox(ctx, Json{{"update", Json{{folder_id, patch}}}});
  } catch (const jmap::SetRefused& e) {
    // No name was sent, so the refusal is about the move and goes on unchanged, still as a
    // SetRefused.
    if (new_name.empty()) throw;
    throw folder_refusal(ctx, e, new_name, new_parent_id, folder_id);
  }
}

void MailService::set_folder_subscribed(const Context& ctx, const std::string& folder_id, bool subscribed) {
  set_mailbox(ctx, Json{{"update", Json{{folder_id, Json{{"isSubscribed", subscribed}}}}}});
}

void MailService::delete_folder(const Context& ctx, const std::string& folder_id) {
  // Without onDestroyRemoveEmails the server refuses to destroy a mailbox that holds messages.
  // With it, messages also in another mailbox lose only this one, and the rest are destroyed. A
  // mailbox with child folders is refused either way.
  set_mailbox(ctx, Json{{"destroy", Json::array({folder_id})}, {"onDestroyRemoveEmails", true}});
}

mail::Upload MailService::upload(const Context& ctx, const std::string& name, const std::string& content_type,
                                 Reader& data) {
  auto r = client_->upload(ctx, account_id_, content_type, data);
  mail::Upload u;
  u.id = r.blob_id;
  u.name = name;
  // The caller's type takes precedence; the one the server reports is used only when none was
  // given.
  u.type = content_type.empty() ? r.type : content_type;
  u.size = r.size;
  return u;
}

}  // namespace corvane::jmapmail
