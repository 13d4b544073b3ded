// The EWS mail service: construction, roles, the folder tree, listing and
// search, and the summary of an EWS item.

#include "backends/exchange/ews_mail.h"

#include <charconv>

#include "base/answer_pager.h"
#include "base/text.h"

namespace corvane::exchange {

using ews::Xml;

namespace {

// Translates between Exchange Web Services and the program's own mail types: requests are built as
// XML, sent through the client, and the typed answers copied into folders and summaries.
// Construction goes through make, which resolves the well-known folder ids once and caches them
// under mu_, so a mailbox without an inbox fails before a service exists. The folder listing joins
// those ids with a paged walk of the tree. Message listing takes one of two ways: without search
// text the server filters and pages, with text the pages are read from the start and filtered
// here. Both ways end in find_items and ews_summary.
const std::pair<const char*, const char*> kDistinguished[] = {
    {"root", "msgfolderroot"}, {"inbox", "inbox"},        {"drafts", "drafts"},
    {"sent", "sentitems"},     {"trash", "deleteditems"}, {"junk", "junkemail"},
};

// A folder without a class counts as mail. The dot in the prefix keeps the match to subclasses:
// "IPF.Note.Receipts" passes, while "IPF.Notes" and "IPF.Task" do not.
bool is_mail_folder(const std::string& cls) { return cls.empty() || cls == "IPF.Note" || cls.starts_with("IPF.Note."); }

// The field arrives as finished XML, so the same helper serves plain and extended properties.
Xml is_equal(const Xml& field, const char* constant) {
  Xml x;
  x.open("t:IsEqualTo").add(field).open("t:FieldURIOrConstant").empty("t:Constant", {{"Value", constant}});
  x.close().close();
  return x;
}

}  // namespace

// The listing asks for the IdOnly shape, so a property that ews_summary reads must also be named
// here, or it would be missing from the answer.
Xml ews_summary_props() {
  Xml x;
  x.open("t:AdditionalProperties");
  for (const char* f : {"item:Subject", "item:DateTimeReceived", "item:Size", "item:HasAttachments", "item:Importance",
                        "item:Categories", "item:ParentFolderId", "item:IsDraft", "item:Preview", "item:ConversationId",
                        "message:From", "message:ToRecipients", "message:IsRead"}) {
    x.empty("t:FieldURI", {{"FieldURI", f}});
  }
  // These two tags are read back by the same text in ews_summary: 0x1081 for answered and
  // forwarded, 0x1090 for flagged.
  x.empty("t:ExtendedFieldURI", {{"PropertyTag", "0x1081"}, {"PropertyType", "Integer"}});
  x.empty("t:ExtendedFieldURI", {{"PropertyTag", "0x1090"}, {"PropertyType", "Integer"}});
  x.close();
  return x;
}

// A pure conversion that sends no request and does not fail on odd values: a date, mark or
// importance it cannot use leaves the summary's default.
mail::Summary ews_summary(const ews::Item& it) {
  mail::Summary s;
  s.id = it.item_id.id;
  s.thread_id = it.conversation_id.id;
  s.folder_ids = {it.parent_folder_id.id};
  s.subject = it.subject;
  s.preview = it.preview;
  s.size = it.size;
  s.has_attachment = it.has_attachments;
  s.categories = it.categories;
  s.flags.seen = it.is_read;
  s.flags.draft = it.is_draft;
  s.flags.flagged = it.ext("0x1090") == "2";
  std::string verb = trim(it.ext("0x1081"));
  int v = 0;
  // The whole text must be a number. For "102x" from_chars stores 102 but stops before the end, so
  // v goes back to 0; empty text ends in an error and also gives 0.
  auto [p, ec] = std::from_chars(verb.data(), verb.data() + verb.size(), v);
  if (ec != std::errc() || p != verb.data() + verb.size()) v = 0;
  // One property holds one value, so a message is shown as answered (102, 103) or forwarded (104),
  // not both.
  s.flags.answered = v == 102 || v == 103;
  s.flags.forwarded = v == 104;
  if (auto t = Instant::parse_rfc3339(it.received)) s.date = *t;
  for (const auto& m : it.to) {
    if (!m.email.empty()) s.to.push_back(mail::Address{m.name, m.email});
  }
  if (it.from && !it.from->email.empty()) s.from = {mail::Address{it.from->name, it.from->email}};
  // "HIGH" becomes "high"; "Normal" and unknown words leave the importance unset.
  std::string imp = to_lower(it.importance);
  if (imp == "low" || imp == "high") s.importance = imp;
  return s;
}

// The logger is taken from c_, not from the parameter, which has been moved from by then. This
// relies on c_ being declared before log_ in the class.
EwsMailService::EwsMailService(Private, std::shared_ptr<ews::Client> client, std::shared_ptr<mail::UploadStore> uploads,
                               mail::Identity identity)
    : c_(std::move(client)), log_(c_->log()), identity_(std::move(identity)), uploads_(std::move(uploads)) {}

std::shared_ptr<EwsMailService> EwsMailService::make(const Context& ctx, std::shared_ptr<ews::Client> client,
                                                     std::shared_ptr<mail::UploadStore> uploads,
                                                     mail::Identity identity) {
  auto s = std::make_shared<EwsMailService>(Private{}, std::move(client), std::move(uploads), std::move(identity));
  // The returned map is dropped. The call fills the cache and lets a missing inbox throw before
  // the caller gets the service.
  s->role_ids(ctx);
  return s;
}

void EwsMailService::close() {
  // The upload store belongs to the account manager, which clears it itself.
}

// Names the mailbox along with the folder, so that a shared mailbox resolves to its own folders
// and not to those of the signed-in user.
Xml EwsMailService::dist(const char* name) const {
  Xml x;
  x.open("t:DistinguishedFolderId", {{"Id", name}}).open("t:Mailbox").leaf("t:EmailAddress", c_->mailbox());
  x.close().close();
  return x;
}

// Returns a copy of the cached map. Two first callers may both ask the server, which costs a
// request but does no harm; a failure caches nothing, so the next call asks again.
std::map<std::string, std::string> EwsMailService::role_ids(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (roles_) return *roles_;
  }
  Xml op;
  op.open("m:GetFolder").open("m:FolderShape").leaf("t:BaseShape", "IdOnly").close().open("m:FolderIds");
  // The order of the ids matters: the answers are matched to kDistinguished by position below.
  for (const auto& [role, name] : kDistinguished) op.add(dist(name));
  op.close().close();
  auto msgs = c_->call(ctx, op);
  std::map<std::string, std::string> roles;
  // A folder that is missing or refused just leaves its role out, so a mailbox without a junk
  // folder still works.
  for (size_t i = 0; i < msgs.size() && i < std::size(kDistinguished); ++i) {
    if (msgs[i].err() || msgs[i].folders.empty()) continue;
    roles[kDistinguished[i].first] = msgs[i].folders.front().folder_id.id;
  }
  if (!roles.count("inbox")) {
    // Index 1 is the inbox entry of kDistinguished, so its own error is preferred to the general
    // one. Moving that entry in the table means changing this index.
    if (msgs.size() > 1) {
      if (auto e = msgs[1].err()) throw *e;
    }
    throw Error("Exchange Web Services: the mailbox has no inbox");
  }
  std::lock_guard lock(mu_);
  roles_ = roles;
  return roles;
}

// Reads the tree below the message root in pages of up to 500 and keeps the server's order, which
// folders() turns into sort positions.
std::vector<ews::Folder> EwsMailService::all_folders(const Context& ctx) {
  std::vector<ews::Folder> out;
  std::int64_t offset = 0;
  // The listing is needed whole: a bound reached fails it.
  AnswerPager pager(folder_bounds_);
  // The step returns true to ask for another page and false to end.
  pager.run(ctx, [&] {
    Xml op;
    op.open("m:FindFolder", {{"Traversal", "Deep"}}).open("m:FolderShape").leaf("t:BaseShape", "IdOnly");
    op.open("t:AdditionalProperties");
    for (const char* f : {"folder:DisplayName", "folder:ParentFolderId", "folder:FolderClass", "folder:TotalCount",
                          "folder:UnreadCount"}) {
      op.empty("t:FieldURI", {{"FieldURI", f}});
    }
    op.empty("t:ExtendedFieldURI", {{"PropertyTag", "0x10F4"}, {"PropertyType", "Boolean"}});
    op.empty("t:ExtendedFieldURI",
             {{"PropertySetId", kHiddenPropertySet}, {"PropertyName", "CorvaneHidden"}, {"PropertyType", "String"}});
    op.close().close();
    std::string off = std::to_string(offset);
    op.empty("m:IndexedPageFolderView", {{"MaxEntriesReturned", "500"}, {"Offset", off}, {"BasePoint", "Beginning"}});
    op.open("m:ParentFolderIds").add(dist("msgfolderroot")).close();
    ews::ResponseMessage m = c_->one(ctx, op);
    if (!m.root) return false;
    for (auto& f : m.root->folders) {
      // The size is taken before the folder is moved into the result, because its strings may be
      // empty afterwards.
      std::size_t text = f.folder_id.id.size() + f.folder_id.change_key.size() + f.parent_folder_id.id.size() +
                         f.parent_folder_id.change_key.size() + f.display_name.size() + f.folder_class.size();
      for (const auto& e : f.extended) text += e.tag.size() + e.name.size() + e.value.size();
      if (!pager.keep(text)) return false;
      out.push_back(std::move(f));
    }
    // The offset must grow, but by as little as the server likes.
    if (m.root->includes_last || m.root->folders.empty() || m.root->offset <= offset) return false;
    // The next offset is the server's own, not a count kept here, since a page may hold fewer
    // entries than asked for.
    offset = m.root->offset;
    return true;
  });
  if (pager.cut()) {
    // stopped_by() is tested for null first, as a std::string must not be built from a null
    // pointer.
    const std::string bound = pager.stopped_by() ? pager.stopped_by() : "";
    if (bound == "items") throw errorf("Exchange Web Services: more than {} folders", folder_bounds_.items);
    throw errorf("Exchange Web Services: the folder listing passed its bound of {}", bound);
  }
  return out;
}

std::vector<mail::Folder> EwsMailService::folders(const Context& ctx) {
  auto roles = role_ids(ctx);
  std::vector<ews::Folder> tree = all_folders(ctx);
  std::map<std::string, std::string> role_of;
  // Turns the map round to look up roles by id. The root is left out because it is the parent of
  // the listing, not a folder to show.
  for (const auto& [role, id] : roles) {
    if (role != "root") role_of[id] = role;
  }
  // A folder with a role is listed whatever its class, but the hidden property removes even that
  // one.
  auto listed = [&](const ews::Folder& f) {
    return (is_mail_folder(f.folder_class) || role_of.count(f.folder_id.id)) && !iequals(f.ext("0x10F4"), "true");
  };
  // The listed ids are collected in a pass of their own, so a parent is recognised wherever it
  // stands in the tree.
  std::map<std::string, bool> shown;
  for (const auto& f : tree) {
    if (listed(f)) shown[f.folder_id.id] = true;
  }
  std::vector<mail::Folder> out;
  for (size_t i = 0; i < tree.size(); ++i) {
    const ews::Folder& f = tree[i];
    if (!listed(f)) continue;
    mail::Folder m;
    m.id = f.folder_id.id;
    m.name = f.display_name;
    if (auto r = role_of.find(m.id); r != role_of.end()) m.role = r->second;
    m.total = f.total;
    m.unread = f.unread;
    // The position counts skipped folders too. With Deleted Items at index 3 the value is 13; the
    // inbox gets 0 and so sorts first.
    m.sort_order = m.role == "inbox" ? 0 : static_cast<std::int64_t>(i) + 10;
    m.subscribed = f.ext("CorvaneHidden") != "1";
    // A child of an unlisted folder gets no parent id and so appears at the top level instead of
    // pointing at nothing.
    if (shown.count(f.parent_folder_id.id)) m.parent_id = f.parent_folder_id.id;
    out.push_back(std::move(m));
  }
  return out;
}

// Fetches one page. The elements are added in the order the EWS schema sets for FindItem, so new
// ones must go in at their place.
EwsMailService::Page EwsMailService::find_items(const Context& ctx, const std::string& folder_id, std::int64_t offset,
                                                std::int64_t size, const Xml& restriction, const Xml& sort,
                                                const std::string& text) {
  Xml op;
  op.open("m:FindItem", {{"Traversal", "Shallow"}}).open("m:ItemShape").leaf("t:BaseShape", "IdOnly");
  op.add(ews_summary_props()).close();
  std::string max = std::to_string(size), off = std::to_string(offset);
  op.empty("m:IndexedPageItemView", {{"MaxEntriesReturned", max}, {"Offset", off}, {"BasePoint", "Beginning"}});
  if (!restriction.blank()) op.open("m:Restriction").add(restriction).close();
  op.add(sort);
  op.open("m:ParentFolderIds").empty("t:FolderId", {{"Id", folder_id}}).close();
  if (!text.empty()) op.leaf("m:QueryString", text);
  ews::ResponseMessage m = c_->one(ctx, op);
  Page p;
  // The empty page has includes_last set by default, which also ends the search loop in list.
  if (!m.root) return p;
  p.items = std::move(m.root->items);
  p.total = m.root->total;
  p.includes_last = m.root->includes_last;
  return p;
}

mail::ListResult EwsMailService::list(const Context& ctx, const mail::Query& query) {
  mail::Query q = query;
  q.normalize();
  if (q.folder_id.empty()) throw Error("folder missing");
  Xml field;
  if (q.sort == mail::kSortSubject)
    field.empty("t:FieldURI", {{"FieldURI", "item:Subject"}});
  else if (q.sort == mail::kSortSize)
    field.empty("t:FieldURI", {{"FieldURI", "item:Size"}});
  else if (q.sort == mail::kSortFrom)
    field.empty("t:ExtendedFieldURI", {{"PropertyTag", "0x0C1A"}, {"PropertyType", "String"}});
  else
    field.empty("t:FieldURI", {{"FieldURI", "item:DateTimeReceived"}});
  Xml sort;
  sort.open("m:SortOrder").open("t:FieldOrder", {{"Order", q.ascending ? "Ascending" : "Descending"}}).add(field);
  sort.close().close();
  mail::ListResult out;
  out.offset = q.offset;
  std::string text = trim(q.text);
  if (!text.empty()) {
    // Matches needed to fill the asked page: offset 50 with limit 50 needs 100.
    const std::int64_t wanted = q.offset + q.limit;
    std::vector<mail::Summary> matches;
    std::int64_t fetched = 0;
    bool more = true;
    AnswerPager pager(search_bounds_);
    pager.run(ctx, [&] {
      // The search starts at the server's first item for each call, since q.offset counts matches
      // left after the filters below, not server items.
      Page p = find_items(ctx, q.folder_id, fetched, kSearchPage, Xml(), sort, text);
      for (const auto& it : p.items) {
        mail::Summary s = ews_summary(it);
        if (q.unread_only && s.flags.seen) continue;
        if (q.flagged && !s.flags.flagged) continue;
        matches.push_back(std::move(s));
      }
      if (p.includes_last || p.items.empty()) {
        more = false;
        return false;
      }
      // Advances by what came, not by kSearchPage: a server that caps pages at 40 is next asked
      // for offset 40.
      fetched += static_cast<std::int64_t>(p.items.size());
      return static_cast<std::int64_t>(matches.size()) < wanted;
    });
    // Unlike the folder listing, a search cut short keeps what it found and just logs the bound.
    if (pager.cut()) log_.info("search cut short", {{"pages", pager.requests()}, {"bound", pager.stopped_by()}});
    // When collecting stopped with the page filled or the search's bound
    // reached, the server may hold more: the total says so, so that the next
    // page is still asked for.
    out.total = static_cast<std::int64_t>(matches.size()) + (more ? 1 : 0);
    // Keeps the iterators inside the vector. With 75 matches, offset 50 and limit 50, the end is
    // 75 and 25 messages are returned.
    if (q.offset < static_cast<std::int64_t>(matches.size())) {
      auto end = std::min<std::int64_t>(static_cast<std::int64_t>(matches.size()), wanted);
      out.messages.assign(matches.begin() + q.offset, matches.begin() + end);
    }
    return out;
  }
  Xml restriction;
  Xml read_field, flag_field;
  read_field.empty("t:FieldURI", {{"FieldURI", "message:IsRead"}});
  flag_field.empty("t:ExtendedFieldURI", {{"PropertyTag", "0x1090"}, {"PropertyType", "Integer"}});
  if (q.unread_only && q.flagged) {
    // Two conditions need an And around them; a single one stands alone, and with none the blank
    // restriction is left out by find_items.
    restriction.open("t:And").add(is_equal(read_field, "false")).add(is_equal(flag_field, "2")).close();
  } else if (q.unread_only) {
    restriction.add(is_equal(read_field, "false"));
  } else if (q.flagged) {
    restriction.add(is_equal(flag_field, "2"));
  }
  // Here the server has applied the filters, so offset, limit and total pass straight through.
  Page p = find_items(ctx, q.folder_id, q.offset, q.limit, restriction, sort, {});
  out.total = p.total;
  for (const auto& it : p.items) out.messages.push_back(ews_summary(it));
  return out;
}

}  // namespace corvane::exchange
