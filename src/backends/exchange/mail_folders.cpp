// The Graph mail service: construction, roles, the folder tree, listing and
// search, and the summary of a Graph message.

#include <algorithm>
#include <charconv>

#include "backends/exchange/graph_json.h"
#include "base/answer_pager.h"
#include "base/json_bounds.h"
#include "backends/exchange/mail_service.h"
#include "msgraph/pager.h"
#include "oauth/encode.h"

namespace corvane::exchange {

using msgraph::BatchRequest;
using msgraph::seg;

// This one id is used to request the mark, to read it in list_folders and to write it in
// set_folder_subscribed. With a changed id, marks already stored in mailboxes would no longer be
// found.
const char* const kHiddenPropID = "String {6c1f3a52-9d47-4e2b-8b0e-3f5d7a9c2e81} Name CorvaneHidden";

namespace {

// Role on the left, Graph's well-known folder name on the right. The inbox has to stay first:
// role_ids takes the first answer as the inbox's when it reports a failure.
const std::pair<const char*, const char*> kWellKnown[] = {
    {"inbox", "inbox"},        {"drafts", "drafts"},  {"sent", "sentitems"},
    {"trash", "deleteditems"}, {"junk", "junkemail"}, {"archive", "archive"},
};

// These are the fields summary_of reads. One dropped here raises no error there but reads as empty
// or false.
const char* const kListSummarySelect =
    "id,conversationId,parentFolderId,subject,bodyPreview,from,toRecipients,receivedDateTime,hasAttachments,isRead,"
    "isDraft,importance,categories,flag";
const char* const kListSummaryExpand =
    "singleValueExtendedProperties($filter=id eq 'Integer 0x1081' or id eq 'Integer 0x0E08')";

// The same query serves the top level and each level below. Without childFolderCount the walk in
// all_folders would find no parents and stop at the top; without the expansion each folder would
// count as subscribed.
std::vector<std::pair<std::string, std::string>> folder_query() {
  return {{"$top", "250"},
          {"$select", "id,displayName,parentFolderId,childFolderCount,totalItemCount,unreadItemCount,isHidden"},
          {"$expand", std::string("singleValueExtendedProperties($filter=id eq '") + kHiddenPropID + "')"}};
}

mail::Address recipient_address(const Json& recipient) {
  const Json* e = member(recipient, "emailAddress");
  if (e == nullptr) return {};
  return mail::Address{str(*e, "name"), str(*e, "address")};
}

}  // namespace

std::string mailbox_root(std::string_view address) { return "/users/" + seg(address); }

// Brings ids of one property to one spelling, so that they compare equal whatever their case or
// leading zeros: "Integer 0x0E08" splits into "integer" and "0x0e08", is read as the number e08
// and becomes "integer 0xe08". An id with a name, such as kHiddenPropID, has no 0x after its first
// blank and is just lowered.
std::string norm_prop_id(std::string_view id) {
  std::string_view t = trim_view(id);
  size_t blank = t.find(' ');
  if (blank != std::string_view::npos) {
    std::string type = to_lower(t.substr(0, blank));
    std::string tag = to_lower(t.substr(blank + 1));
    if (tag.size() > 2 && tag.compare(0, 2, "0x") == 0) {
      std::uint32_t n = 0;
      auto [p, ec] = std::from_chars(tag.data() + 2, tag.data() + tag.size(), n, 16);
      // The whole tag has to be hexadecimal and fit 32 bits. Otherwise, as with "0x10zz", the id
      // is compared as lowered text.
      if (ec == std::errc() && p == tag.data() + tag.size()) return fmt::format("{} 0x{:x}", type, n);
    }
  }
  return to_lower(t);
}

// Returns the first match. A missing property and one with an empty value look the same to the
// caller.
std::string ext_value(const Json& props, std::string_view id) {
  if (!props.is_array()) return {};
  std::string want = norm_prop_id(id);
  for (const Json& p : props) {
    if (norm_prop_id(str(p, "id")) == want) return str(p, "value");
  }
  return {};
}

// Never fails for a missing field: the summary keeps its default there. It depends on the select
// and expand lists sent with the request, here and in mail_read.cpp.
mail::Summary summary_of(const Json& m) {
  mail::Summary s;
  s.id = str(m, "id");
  s.thread_id = str(m, "conversationId");
  s.folder_ids = {str(m, "parentFolderId")};
  s.subject = str(m, "subject");
  s.preview = str(m, "bodyPreview");
  if (auto t = Instant::parse_rfc3339(str(m, "receivedDateTime"))) s.date = *t;
  if (const Json* from = member(m, "from"); from != nullptr && from->is_object()) {
    mail::Address a = recipient_address(*from);
    // A sender with a name but no address is left out, as are such recipients below, so each entry
    // kept has an address.
    if (!a.email.empty()) s.from = {a};
  }
  for (const Json& r : items(m, "toRecipients")) {
    mail::Address a = recipient_address(r);
    if (!a.email.empty()) s.to.push_back(a);
  }
  s.has_attachment = boolean(m, "hasAttachments");
  for (const Json& c : items(m, "categories")) {
    if (c.is_string()) s.categories.push_back(c.get<std::string>());
  }
  s.flags.seen = boolean(m, "isRead");
  // Other states, such as "complete", do not count as flagged.
  if (const Json* flag = member(m, "flag")) s.flags.flagged = str(*flag, "flagStatus") == "flagged";
  s.flags.draft = boolean(m, "isDraft");
  const Json& props = items(m, "singleValueExtendedProperties");
  std::string verb = ext_value(props, "Integer 0x1081");
  // The property holds only the last verb: 102 is a reply to the sender, 103 a reply to all, 104 a
  // forward. So answered and forwarded are never both set here; forwarding an answered message
  // replaces the first mark.
  s.flags.answered = verb == "102" || verb == "103";
  s.flags.forwarded = verb == "104";
  std::string imp = str(m, "importance");
  if (imp == "low" || imp == "high") s.importance = imp;
  std::string size = ext_value(props, "Integer 0x0E08");
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
  // The size arrives as text and counts only if all of it is a number: "1234" gives 1234, while
  // "12kB" or an absent property gives 0.
  s.size = ec == std::errc() && p == size.data() + size.size() ? n : 0;
  return s;
}

// log_ is taken from c_, not from the parameter, which has been moved from by then. Members are
// initialized in the order of their declaration, so c_ must stay declared ahead of log_.
MailService::MailService(Private, std::shared_ptr<msgraph::Client> client, msgraph::User user, std::string root,
                         std::shared_ptr<mail::UploadStore> uploads)
    : c_(std::move(client)),
      root_(std::move(root)),
      log_(c_->log()),
      me_(std::move(user)),
      uploads_(std::move(uploads)) {}

std::shared_ptr<MailService> MailService::make(const Context& ctx, std::shared_ptr<msgraph::Client> client,
                                               msgraph::User user, std::string root,
                                               std::shared_ptr<mail::UploadStore> uploads) {
  // The service has to be owned by a shared_ptr, since folders() calls shared_from_this.
  auto s =
      std::make_shared<MailService>(Private{}, std::move(client), std::move(user), std::move(root), std::move(uploads));
  // Asking for the roles right away makes a mailbox without a readable inbox fail here, before
  // anyone holds the service, and fills the cache for later calls.
  s->role_ids(ctx);
  return s;
}

void MailService::close() {
  // The upload store belongs to the account manager, which clears it itself.
  listings_.stop();
  // Cancelled before the wait: a running listing works under life_ and would otherwise hold up
  // closing until it ended or reached its own 120 seconds.
  life_.cancel();
  listings_.wait();
}

std::string MailService::msg_path(const std::string& id) const { return root_ + "/messages/" + seg(id); }

// The lock is not held during the request, so two first callers may both ask; each gets a full map
// and the later one is kept. The map is returned as a copy, which callers may change.
std::map<std::string, std::string> MailService::role_ids(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (roles_) return *roles_;
  }
  std::vector<BatchRequest> reqs;
  for (const auto& [role, name] : kWellKnown) {
    reqs.push_back(BatchRequest{"", "GET", root_ + "/mailFolders/" + name + "?$select=id", nullptr, {}});
  }
  auto out = c_->batch(ctx, reqs);
  std::map<std::string, std::string> roles;
  // Answers are matched to kWellKnown by position. A folder that cannot be read, such as an
  // archive the mailbox does not have, just leaves its role out.
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].err() || !out[i].body) continue;
    std::string id = str(*out[i].body, "id");
    if (!id.empty()) roles[kWellKnown[i].first] = id;
  }
  // The only role that must exist. "no answer" is the cause when the request itself succeeded but
  // brought no id.
  if (!roles.count("inbox")) {
    auto e = msgraph::batch_err({out[0]});
    Error cause = e ? *e : Error("no answer");
    throw wrapf(cause, "the mailbox has no inbox: {}", cause);
  }
  std::lock_guard lock(mu_);
  // Reached only with an inbox found, so after a failure the next call asks again.
  roles_ = roles;
  return roles;
}

// Called once a change is through, or has failed partway. folders() then no longer joins a listing
// begun before it, whose counts may be old.
void MailService::changed() {
  std::lock_guard lock(mu_);
  ++gen_;
}

// Walks the tree level by level: the top folders are read as one paged answer, then the children
// of each level's parents in one batch. The result is flat, with parents ahead of their children.
// Passing a bound throws, so a caller never gets a tree cut off by one.
std::vector<Json> MailService::all_folders(const Context& ctx) {
  std::vector<Json> result = c_->get_all(ctx, msgraph::query(root_ + "/mailFolders", folder_query()));
  // The levels add up: bounded like one paged answer in all.
  const std::size_t max_folders = msgraph::PageLimits{}.max_items;
  std::size_t kept = 0;
  std::size_t held = 0;
  for (const Json& f : result) {
    kept += json::count_values(f);
    held += json::held_bytes(f);
  }
  // Checks an entry before it is stored, counting both the levels done and the one being read.
  // Exactly max_folders fit; the next one throws.
  auto keep = [&](std::vector<Json>& found, Json f) {
    if (!f.is_object()) throw Error("Microsoft Graph: a child folder is not an object");
    kept += json::count_values(f);
    held += json::held_bytes(f);
    if (result.size() + found.size() >= max_folders)
      throw errorf("Microsoft Graph: more than {} mail folders", max_folders);
    if (kept > msgraph::Client::kJsonValues) {
      throw errorf("Microsoft Graph: the mail folders hold more than {} values", msgraph::Client::kJsonValues);
    }
    if (held > msgraph::Client::kKeptHeld) {
      throw errorf("Microsoft Graph: the mail folders hold more than {} MB", msgraph::Client::kKeptHeld >> 20);
    }
    found.push_back(std::move(f));
  };
  // The folders of the level just read that have children.
  auto parents = [](const std::vector<Json>& folders, std::size_t from) {
    std::vector<std::string> ids;
    for (std::size_t i = from; i < folders.size(); ++i) {
      if (integer(folders[i], "childFolderCount") > 0) ids.push_back(str(folders[i], "id"));
    }
    return ids;
  };
  std::vector<std::string> level = parents(result, 0);
  // Each folder asked for its children and each page after is a request of
  // the walk's, so that folders with pages without end stop it.
  AnswerPager walk(folder_walk_bounds_);
  // Each pass goes one level deeper, so the walk reaches at most 32 levels below the top. It ends
  // sooner when no folder of the last level has children.
  for (int pass = 0; pass < 32 && !walk.cut(); ++pass) {
    std::vector<BatchRequest> reqs;
    for (const std::string& id : level) {
      if (!walk.ask(ctx)) break;
      reqs.push_back(BatchRequest{
          "", "GET", msgraph::query(root_ + "/mailFolders/" + seg(id) + "/childFolders", folder_query()), nullptr, {}});
    }
    // A batch left half built by the bound is not sent, since the cut walk ends in an error below
    // anyway.
    if (reqs.empty() || walk.cut()) break;
    auto out = c_->batch(ctx, reqs);
    std::vector<Json> found;
    for (const auto& r : out) {
      // One folder that refuses its children does not cost the whole listing: they are left out
      // and the walk goes on. An answer without an error but of the wrong shape does throw.
      if (auto e = r.err()) {
        log_.debug("child folders not readable", {{"err", *e}});
        continue;
      }
      if (!r.body || !r.body->is_object()) throw Error("Microsoft Graph: invalid answer for child folders");
      for (const Json& f : items(*r.body, "value")) keep(found, f);
      std::string next = str(*r.body, "@odata.nextLink");
      // The batch brings only the first page of each folder's children. Further pages are fetched
      // one by one here and count against the same walk; keep stops them by throwing, so the
      // callback can always ask for more.
      if (!next.empty()) {
        msgraph::each_page_item(*c_, ctx, next, walk, [&](Json& f) {
          keep(found, std::move(f));
          return true;
        });
      }
      if (walk.cut()) break;
    }
    // Taken before the insertion, so that it marks where the new level begins.
    const std::size_t from = result.size();
    result.insert(result.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    level = parents(result, from);
  }
  // Returning what was found so far would make the remaining folders look as if they did not
  // exist.
  if (walk.cut()) {
    throw errorf("Microsoft Graph: the mail folders passed their bound of {}",
                 walk.stopped_by() ? walk.stopped_by() : "requests");
  }
  return result;
}

std::vector<mail::Folder> MailService::list_folders(const Context& parent) {
  // One limit for the roles and the whole walk together, not for each request.
  Context ctx = parent.with_timeout(std::chrono::seconds(120));
  auto roles = role_ids(ctx);
  std::vector<Json> tree = all_folders(ctx);
  std::map<std::string, std::string> by_id;
  for (const auto& [role, id] : roles) by_id[id] = role;
  std::map<std::string, bool> listed;
  // The visible ids are gathered in a pass of their own, because a folder's parent is looked up
  // among all of them below.
  for (const Json& f : tree) {
    if (!boolean(f, "isHidden")) listed[str(f, "id")] = true;
  }
  std::vector<mail::Folder> out;
  for (size_t i = 0; i < tree.size(); ++i) {
    const Json& f = tree[i];
    if (boolean(f, "isHidden")) continue;
    mail::Folder m;
    m.id = str(f, "id");
    m.name = str(f, "displayName");
    std::string parent_id = str(f, "parentFolderId");
    // A folder under a hidden parent or directly under the mailbox root, which is not in the list,
    // gets no parent and so stands at the top level.
    if (listed.count(parent_id)) m.parent_id = parent_id;
    if (auto r = by_id.find(m.id); r != by_id.end()) m.role = r->second;
    m.total = integer(f, "totalItemCount");
    m.unread = integer(f, "unreadItemCount");
    // The inbox comes first and the others keep the server's order: the third entry has i = 2 and
    // gets 12.
    m.sort_order = m.role == "inbox" ? 0 : static_cast<std::int64_t>(i) + 10;
    // Only "1" means unsubscribed, so a folder never marked counts as subscribed.
    m.subscribed = ext_value(items(f, "singleValueExtendedProperties"), kHiddenPropID) != "1";
    out.push_back(std::move(m));
  }
  return out;
}

// Callers arriving while a listing of the current generation runs share it. If one runs for
// generation 4 and changed() moves on to 5, the next caller starts its own, while those already
// waiting still get the older one. A finished listing is not kept: the next call lists anew.
std::vector<mail::Folder> MailService::folders(const Context& ctx) {
  std::shared_ptr<FolderCall> call;
  {
    std::lock_guard lock(mu_);
    if (folders_ && folders_->gen == gen_) {
      call = folders_;
    } else {
      call = std::make_shared<FolderCall>();
      call->gen = gen_;
      folders_ = call;
      // The listing runs on without the caller's cancellation (other callers
      // of this generation may join it) until the service closes.
      listings_.spawn_always([self = shared_from_this(), call] {
        std::vector<mail::Folder> res;
        std::optional<Error> err;
        try {
          res = self->list_folders(self->life_);
        } catch (...) {
          err = current_error();
        }
        {
          std::lock_guard lock(self->mu_);
          call->res = std::move(res);
          call->err = std::move(err);
          call->done = true;
          // By now a newer generation may have put its own call here, which must not be dropped.
          if (self->folders_ == call) self->folders_.reset();
        }
        self->folders_cv_.notify_all();
      });
    }
  }
  // Taking the lock before notifying keeps the wake-up from falling between a waiter's check and
  // its wait. The registration is declared ahead of the lock below, so on return the lock is
  // released first and a callback waiting for it can finish.
  auto reg = ctx.on_cancel([this] {
    std::lock_guard lock(mu_);
    folders_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  folders_cv_.wait(lock, [&] { return call->done || ctx.done(); });
  // A finished listing is returned even if the caller was cancelled meanwhile; only an unfinished
  // one gives the cancellation's error.
  if (!call->done) throw *ctx.err();
  if (call->err) throw *call->err;
  return call->res;
}

mail::ListResult MailService::list(const Context& ctx, const mail::Query& query) {
  mail::Query q = query;
  q.normalize();
  if (q.folder_id.empty()) throw Error("folder missing");
  std::string path = root_ + "/mailFolders/" + seg(q.folder_id) + "/messages";
  // Text goes another way because Graph does not combine $search with $filter and $orderby on
  // messages.
  if (!trim(q.text).empty()) return search(ctx, path, q);
  std::vector<std::string> filters;
  if (q.unread_only) filters.push_back("isRead eq false");
  if (q.flagged) filters.push_back("flag/flagStatus eq 'flagged'");
  std::string order = "receivedDateTime";
  if (q.sort == "from")
    order = "from/emailAddress/name";
  else if (q.sort == "subject")
    order = "subject";
  // Graph wants the property it sorts by to come first in the filter too. So a date condition that
  // ordinary mail passes is put in front, and the order goes back to the date even if sender or
  // subject was asked for. Unread only becomes "receivedDateTime ge 1900-01-01T00:00:00Z and
  // isRead eq false".
  if (!filters.empty()) {
    filters.insert(filters.begin(), "receivedDateTime ge 1900-01-01T00:00:00Z");
    order = "receivedDateTime";
  }
  std::string target = msgraph::query(path, {{"$select", kListSummarySelect},
                                             {"$expand", kListSummaryExpand},
                                             {"$top", std::to_string(q.limit)},
                                             {"$skip", std::to_string(q.offset)},
                                             {"$count", "true"},
                                             {"$orderby", order + (q.ascending ? " asc" : " desc")},
                                             {"$filter", join(filters, " and ")}});
  Json page = c_->get(ctx, target);
  mail::ListResult out;
  out.offset = q.offset;
  for (const Json& m : items(page, "value")) out.messages.push_back(summary_of(m));
  const Json* count = member(page, "@odata.count");
  // Without a count the total is what is known to exist: offset 50 with 20 messages gives 70.
  out.total = count != nullptr && count->is_number_integer()
                  ? count->get<std::int64_t>()
                  : q.offset + static_cast<std::int64_t>(out.messages.size());
  return out;
}

// Reads from the first page on each call and filters here until the wanted stretch is filled.
// Matches stay in the order the server gives them; q.sort plays no part.
mail::ListResult MailService::search(const Context& ctx, const std::string& path, const mail::Query& q) {
  std::string text = trim(q.text);
  // A quote or backslash would end or escape the quoted phrase built below, so each becomes a
  // blank.
  for (char& ch : text) {
    if (ch == '"' || ch == '\\') ch = ' ';
  }
  std::string url = msgraph::query(path, {{"$select", kListSummarySelect},
                                          {"$expand", kListSummaryExpand},
                                          {"$top", "100"},
                                          {"$search", "\"" + text + "\""}});
  // The matches skipped have to be collected too: offset 40 and limit 20 need 60.
  const std::int64_t wanted = q.offset + q.limit;
  std::vector<mail::Summary> matches;
  bool more = false;
  // Pages that match nothing (the unread and flagged filters are applied
  // here) can follow each other without end: the search's bounds stop them,
  // and its total then says that more may follow.
  msgraph::Pager pages(*c_, url);
  AnswerPager pager(search_bounds_);
  pager.run(ctx, [&] {
    std::optional<Json> next = pages.next(ctx);
    if (!next) return false;
    for (const Json& m : items(*next, "value")) {
      mail::Summary s = summary_of(m);
      if (q.unread_only && s.flags.seen) continue;
      if (q.flagged && !s.flags.flagged) continue;
      matches.push_back(std::move(s));
    }
    // Stays true when the loop ends with enough matches, so the total below knows of the pages not
    // read.
    more = pages.more();
    return more && static_cast<std::int64_t>(matches.size()) < wanted;
  });
  if (pager.cut()) log_.info("search cut short", {{"pages", pager.requests()}, {"bound", pager.stopped_by()}});
  mail::ListResult out;
  out.offset = q.offset;
  // With pages left this is not a count but a sign that there is more: 63 matches give 64.
  out.total = static_cast<std::int64_t>(matches.size()) + (more ? 1 : 0);
  // An offset past the last match gives no messages but still the total.
  if (q.offset < static_cast<std::int64_t>(matches.size())) {
    auto end = std::min<std::int64_t>(static_cast<std::int64_t>(matches.size()), q.offset + q.limit);
    out.messages.assign(matches.begin() + q.offset, matches.begin() + end);
  }
  return out;
}

}  // namespace corvane::exchange
