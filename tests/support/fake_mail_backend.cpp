/*
 * Serves mail backend calls from folders, messages and uploads held in memory, which tests seed,
 * script and inspect through a second set of methods. An operation that takes a Context first
 * passes through enter(), which records it and applies any scripted failure or hang, and then
 * locks mu_ to work on the stored data. Helpers ending in _locked expect the caller to hold mu_
 * already. Whatever changes a message's folders or its seen flag ends by recounting the folder
 * totals. The watching variant adds a list of events under a separate mutex, from which a blocked
 * watch() call feeds its callbacks until its context is done.
 */
#include "support/fake_mail_backend.h"

#include <algorithm>

#include "base/text.h"

namespace corvane::testing {

namespace {

std::string join_ids(const std::vector<std::string>& ids) { return join(ids, ","); }

// Keeps "not asked to change" apart from "set to false" in recorded arguments: a change that sets
// only seen is logged as seen=true, flagged=-, answered=-, forwarded=-.
std::string flag_text(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "-"; }

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

FakeMailBackend::FakeMailBackend() = default;

// ---- seeding ----

void FakeMailBackend::add_folder(mail::Folder folder) {
  std::lock_guard lock(mu_);
  folders_.push_back(std::move(folder));
  refresh_counts_locked();
}

void FakeMailBackend::add_message(mail::Message message, std::string raw) {
  std::lock_guard lock(mu_);
  // A size of zero counts as unset and is taken from the raw text, so a 120-byte raw gives size
  // 120, while a size given by the test stays even if raw differs.
  if (message.size == 0) message.size = static_cast<std::int64_t>(raw.size());
  // The id has to be copied out first: in the assignment below the right-hand side is evaluated
  // before the subscript, so message is already moved from when the key is used.
  std::string id = message.id;
  messages_[id] = Stored{std::move(message), std::move(raw)};
  refresh_counts_locked();
}

void FakeMailBackend::set_attachment_content(const std::string& message_id, const std::string& attachment_id,
                                             std::string bytes) {
  // The content is keyed by the pair of ids and does not require the message to exist, so it may
  // be seeded before or after add_message().
  std::lock_guard lock(mu_);
  attachment_content_[{message_id, attachment_id}] = std::move(bytes);
}

void FakeMailBackend::set_identities(std::vector<mail::Identity> identities) {
  std::lock_guard lock(mu_);
  identities_ = std::move(identities);
}

void FakeMailBackend::set_quotas(std::vector<mail::Quota> quotas) {
  std::lock_guard lock(mu_);
  quotas_ = std::move(quotas);
}

// ---- scripting ----

void FakeMailBackend::fail(const std::string& op, Error err) {
  std::lock_guard lock(mu_);
  // A second failure for the same operation replaces the first. It stays until clear_failures(),
  // and the operation name "*" makes it apply to any operation without an entry of its own.
  failures_.insert_or_assign(op, std::move(err));
  rescript_locked();
}

void FakeMailBackend::fail_once(const std::string& op, Error err) {
  std::lock_guard lock(mu_);
  // Looked up by the exact operation name only, so "*" has no special meaning here. At most one
  // pending failure is held per operation.
  failures_once_.insert_or_assign(op, std::move(err));
  rescript_locked();
}

void FakeMailBackend::hang(const std::string& op) {
  std::lock_guard lock(mu_);
  hangs_[op] = true;
  rescript_locked();
}

void FakeMailBackend::clear_failures() {
  std::lock_guard lock(mu_);
  failures_.clear();
  failures_once_.clear();
  hangs_.clear();
  rescript_locked();
}

void FakeMailBackend::rescript_locked() {
  // scripted_ sums up four sources so that enter() can return early with a single test. Code that
  // changes recording_, failures_, failures_once_ or hangs_ must call this afterwards, or enter()
  // would go on skipping them or keep taking the slow path.
  scripted_ = recording_ || !failures_.empty() || !failures_once_.empty() || !hangs_.empty();
}

// Must be called before the caller locks mu_, since it locks mu_ itself and may block for long.
// The order is: record, one-time failure, lasting failure for the operation, lasting failure for
// "*", hang, context check. A call that fails is therefore still recorded, and a scripted failure
// wins over a hang.
void FakeMailBackend::enter(const Context& ctx, const std::string& op, std::vector<std::string> args) {
  // Unscripted and unrecorded, calls run side by side as a real backend's would.
  if (!scripted_) {
    ctx.check();
    return;
  }
  bool hangs = false;
  {
    std::lock_guard lock(mu_);
    if (recording_) calls_.push_back(Call{op, std::move(args)});
    if (auto it = failures_once_.find(op); it != failures_once_.end()) {
      // Copied before the erase, which destroys the stored error. Erasing it makes the next call
      // of this operation go through, and rescripting restores the early return if this was the
      // last thing scripted.
      Error err = it->second;
      failures_once_.erase(it);
      rescript_locked();
      throw err;
    }
    if (auto it = failures_.find(op); it != failures_.end()) throw it->second;
    if (auto it = failures_.find("*"); it != failures_.end()) throw it->second;
    hangs = hangs_.count(op) > 0 || hangs_.count("*") > 0;
  }
  // Waits with mu_ released, so other calls, and a test that inspects the fake, can proceed
  // meanwhile. The decision was taken above, so clear_failures() does not release a call that is
  // already waiting; only its context can.
  if (hangs) ctx.wait();
  ctx.check();
}

// ---- inspection ----

std::vector<FakeMailBackend::Call> FakeMailBackend::calls() const {
  // The inspection methods lock but do not go through enter(), so they are never recorded and
  // scripted failures do not touch them. They return copies, which stay valid while other threads
  // go on changing the fake.
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeMailBackend::call_ops() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.op);
  return out;
}

void FakeMailBackend::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void FakeMailBackend::record_calls(bool on) {
  std::lock_guard lock(mu_);
  recording_ = on;
  rescript_locked();
}

std::optional<mail::Message> FakeMailBackend::message(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = messages_.find(id);
  if (it == messages_.end()) return std::nullopt;
  return it->second.message;
}

std::vector<mail::Message> FakeMailBackend::messages_in(const std::string& folder_id) const {
  std::lock_guard lock(mu_);
  std::vector<mail::Message> out;
  for (const auto& [id, s] : messages_) {
    if (contains(s.message.folder_ids, folder_id)) out.push_back(s.message);
  }
  return out;
}

std::vector<mail::Draft> FakeMailBackend::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<mail::Upload> FakeMailBackend::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

std::string FakeMailBackend::upload_content(const std::string& upload_id) const {
  std::lock_guard lock(mu_);
  auto it = upload_content_.find(upload_id);
  // An unknown upload id and an upload of zero bytes both give an empty string; uploads() tells
  // them apart.
  return it == upload_content_.end() ? std::string() : it->second;
}

bool FakeMailBackend::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- helpers ----

std::string FakeMailBackend::new_id(const char* prefix) { return prefix + std::to_string(next_id_++); }

// Throws for an unknown id, so callers need no check of their own. The reference is good only
// while mu_ is held and the message is not erased.
FakeMailBackend::Stored& FakeMailBackend::stored_locked(const std::string& id) {
  auto it = messages_.find(id);
  if (it == messages_.end()) throw errorf("fake: message {} not found", quote(id));
  return it->second;
}

// Also called just for its exception, to check that a folder exists before anything is changed.
// The reference points into folders_, so adding or removing a folder may invalidate it.
mail::Folder& FakeMailBackend::folder_locked(const std::string& id) {
  for (auto& f : folders_) {
    if (f.id == id) return f;
  }
  throw errorf("fake: folder {} not found", quote(id));
}

// Recounts from nothing instead of adjusting, so it can be called after any change. A message
// filed in two folders counts in both: one unseen message in "a" and "b" gives each a total of 1
// and 1 unread.
void FakeMailBackend::refresh_counts_locked() {
  for (auto& f : folders_) {
    f.total = 0;
    f.unread = 0;
    for (const auto& [id, s] : messages_) {
      if (!contains(s.message.folder_ids, f.id)) continue;
      ++f.total;
      if (!s.message.flags.seen) ++f.unread;
    }
  }
}

// ---- MailBackend ----

void FakeMailBackend::delete_messages(const Context& ctx, const std::vector<std::string>& message_ids, bool permanent,
                                      const std::string& from_folder) {
  std::vector<std::string> args{join_ids(message_ids), permanent ? "permanent" : "trash"};
  // from_folder is only recorded; it has no influence on which messages are deleted or where they
  // go.
  if (!from_folder.empty()) args.push_back(from_folder);
  enter(ctx, "delete", std::move(args));
  std::lock_guard lock(mu_);
  std::string trash;
  for (const auto& f : folders_) {
    if (f.role == "trash") trash = f.id;
  }
  for (const auto& id : message_ids) {
    auto& s = stored_locked(id);
    // Deleting from the trash is final, and so is deleting when no folder has the trash role. With
    // trash "t", a message in {"inbox"} ends up in {"t"} alone, and deleting it a second time
    // erases it.
    if (permanent || trash.empty() || contains(s.message.folder_ids, trash)) {
      messages_.erase(id);
    } else {
      s.message.folder_ids = {trash};
    }
  }
  refresh_counts_locked();
}

void FakeMailBackend::move(const Context& ctx, const std::vector<std::string>& message_ids,
                           const std::string& folder_id) {
  enter(ctx, "move", {join_ids(message_ids), folder_id});
  std::lock_guard lock(mu_);
  // Checks the destination first, so an unknown folder throws before any message has moved. The
  // move then replaces the whole folder list, which takes a message out of every other folder it
  // was in.
  folder_locked(folder_id);
  for (const auto& id : message_ids) stored_locked(id).message.folder_ids = {folder_id};
  refresh_counts_locked();
}

void FakeMailBackend::set_categories(const Context& ctx, const std::vector<std::string>& message_ids,
                                     const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  enter(ctx, "set_categories", {join_ids(message_ids), join_ids(add), join_ids(remove)});
  std::lock_guard lock(mu_);
  for (const auto& id : message_ids) {
    auto& cats = stored_locked(id).message.categories;
    for (const auto& c : add) {
      if (!contains(cats, c)) cats.push_back(c);
    }
    // Removal runs after adding, so a category named in both lists ends up absent. With {"a"}
    // stored, adding "a" and "b" and removing "b" leaves {"a"}, the duplicate "a" having been
    // skipped.
    std::erase_if(cats, [&](const std::string& c) { return contains(remove, c); });
  }
}

void FakeMailBackend::set_flags(const Context& ctx, const std::vector<std::string>& message_ids,
                                const mail::FlagChange& change) {
  enter(ctx, "set_flags",
        {join_ids(message_ids), "seen=" + flag_text(change.seen), "flagged=" + flag_text(change.flagged),
         "answered=" + flag_text(change.answered), "forwarded=" + flag_text(change.forwarded)});
  std::lock_guard lock(mu_);
  for (const auto& id : message_ids) change.apply(stored_locked(id).message.flags);
  // Needed because the unread counts depend on the seen flag.
  refresh_counts_locked();
}

ReaderPtr FakeMailBackend::attachment(const Context& ctx, const std::string& message_id,
                                      const std::string& attachment_id, const std::string& name,
                                      const std::string& content_type) {
  // name and content_type are recorded for tests to check; the content is found by the two ids
  // alone.
  enter(ctx, "attachment", {message_id, attachment_id, name, content_type});
  std::lock_guard lock(mu_);
  auto it = attachment_content_.find({message_id, attachment_id});
  if (it == attachment_content_.end()) {
    throw errorf("fake: attachment {} of {} not found", quote(attachment_id), quote(message_id));
  }
  return std::make_unique<StringReader>(it->second);
}

void FakeMailBackend::close() {
  std::lock_guard lock(mu_);
  // Written straight to the list without enter(), so closing is recorded even when recording is
  // off and cannot be made to fail or hang.
  calls_.push_back(Call{"close", {}});
  closed_ = true;
}

void FakeMailBackend::copy(const Context& ctx, const std::vector<std::string>& message_ids,
                           const std::string& folder_id) {
  enter(ctx, "copy", {join_ids(message_ids), folder_id});
  std::lock_guard lock(mu_);
  folder_locked(folder_id);
  for (const auto& id : message_ids) {
    // A full copy, raw text included, that gets its own id and a single folder; the source keeps
    // its place. New ids share one counter across prefixes: if it stands at 7, a message becomes
    // "m7" and a folder created next "f8".
    Stored copy = stored_locked(id);
    copy.message.id = new_id("m");
    copy.message.folder_ids = {folder_id};
    std::string new_key = copy.message.id;
    messages_[new_key] = std::move(copy);
  }
  refresh_counts_locked();
}

std::string FakeMailBackend::create_folder(const Context& ctx, const std::string& name, const std::string& parent_id) {
  enter(ctx, "create_folder", {name, parent_id});
  std::lock_guard lock(mu_);
  // An empty parent id means a top-level folder and is accepted; any other must exist.
  if (!parent_id.empty()) folder_locked(parent_id);
  mail::Folder f;
  f.id = new_id("f");
  f.name = name;
  f.parent_id = parent_id;
  f.subscribed = true;
  folders_.push_back(f);
  return f.id;
}

void FakeMailBackend::delete_folder(const Context& ctx, const std::string& folder_id) {
  enter(ctx, "delete_folder", {folder_id});
  std::lock_guard lock(mu_);
  folder_locked(folder_id);
  std::erase_if(folders_, [&](const mail::Folder& f) { return f.id == folder_id; });
  // Messages go with the folder, even those that are filed in other folders too.
  std::erase_if(messages_, [&](const auto& entry) { return contains(entry.second.message.folder_ids, folder_id); });
}

void FakeMailBackend::empty_folder(const Context& ctx, const std::string& folder_id) {
  enter(ctx, "empty_folder", {folder_id});
  std::lock_guard lock(mu_);
  folder_locked(folder_id);
  std::erase_if(messages_, [&](const auto& entry) { return contains(entry.second.message.folder_ids, folder_id); });
  refresh_counts_locked();
}

std::vector<mail::Folder> FakeMailBackend::folders(const Context& ctx) {
  enter(ctx, "folders");
  std::lock_guard lock(mu_);
  return folders_;
}

mail::Message FakeMailBackend::get(const Context& ctx, const std::string& message_id) {
  enter(ctx, "get", {message_id});
  std::lock_guard lock(mu_);
  return stored_locked(message_id).message;
}

std::vector<mail::Identity> FakeMailBackend::identities(const Context& ctx) {
  enter(ctx, "identities");
  std::lock_guard lock(mu_);
  return identities_;
}

// Filters, sorts and cuts one page. The rows are pointers into messages_, so the caller must keep
// mu_ locked until it has finished reading them.
FakeMailBackend::Page FakeMailBackend::page_locked(const mail::Query& query) const {
  mail::Query q = query;
  q.normalize();
  std::vector<const mail::Message*> matches;
  std::string text = to_lower(q.text);
  for (const auto& [id, s] : messages_) {
    const mail::Message& m = s.message;
    if (!q.folder_id.empty() && !contains(m.folder_ids, q.folder_id)) continue;
    if (q.unread_only && m.flags.seen) continue;
    if (q.flagged && !m.flags.flagged) continue;
    // The search ignores case and looks for a substring in the subject or in any sender's address.
    // Sender names and message bodies are not searched.
    if (!text.empty()) {
      bool hit = to_lower(m.subject).find(text) != std::string::npos;
      for (const auto& a : m.from) hit = hit || to_lower(a.email).find(text) != std::string::npos;
      if (!hit) continue;
    }
    matches.push_back(&m);
  }
  auto sorted = [&](auto key_less) {
    std::stable_sort(matches.begin(), matches.end(), [&](const mail::Message* a, const mail::Message* b) {
      // Descending order swaps the arguments instead of negating the result, which keeps the
      // comparison a strict ordering as std::stable_sort requires. Equal keys thus keep the order
      // of messages_ in both directions.
      return q.ascending ? key_less(*a, *b) : key_less(*b, *a);
    });
  };
  auto lower_sender = [](const mail::Summary& m) { return m.from.empty() ? std::string() : to_lower(m.from[0].email); };
  if (q.sort == mail::kSortFrom) {
    sorted([&](const mail::Summary& a, const mail::Summary& b) { return lower_sender(a) < lower_sender(b); });
  } else if (q.sort == mail::kSortSubject) {
    sorted([](const mail::Summary& a, const mail::Summary& b) { return to_lower(a.subject) < to_lower(b.subject); });
  } else if (q.sort == mail::kSortSize) {
    sorted([](const mail::Summary& a, const mail::Summary& b) { return a.size < b.size; });
  } else {
    sorted([](const mail::Summary& a, const mail::Summary& b) { return a.date < b.date; });
  }
  Page page;
  // The total counts all matches, not just the page. With 6 matches, offset 4 and limit 3 the rows
  // are those at 4 and 5; an offset of 6 or more gives no rows but still a total of 6.
  page.total = static_cast<std::int64_t>(matches.size());
  page.offset = q.offset;
  for (auto i = q.offset; i < page.total && i < q.offset + q.limit; ++i) {
    page.rows.push_back(matches[static_cast<size_t>(i)]);
  }
  return page;
}

mail::ListResult FakeMailBackend::list(const Context& ctx, const mail::Query& query) {
  enter(ctx, "list", {query.folder_id, query.text, std::to_string(query.offset), std::to_string(query.limit)});
  // The page is copied out under the lock; the rest is only looked at.
  std::shared_lock lock(mu_);
  Page page = page_locked(query);
  mail::ListResult out;
  out.total = page.total;
  out.offset = page.offset;
  out.messages.reserve(page.rows.size());
  for (const auto* row : page.rows) out.messages.push_back(*row);
  return out;
}

std::string FakeMailBackend::list_json(const Context& ctx, const mail::Query& query) {
  // Recorded under the same name as list(), so failures scripted for "list" cover both and a test
  // need not know which one was used.
  enter(ctx, "list", {query.folder_id, query.text, std::to_string(query.offset), std::to_string(query.limit)});
  std::shared_lock lock(mu_);
  Page page = page_locked(query);
  // Encoding happens while the lock is held because the rows still point at the stored messages.
  return encode_list(page.total, page.offset, page.rows);
}

std::vector<mail::Quota> FakeMailBackend::quotas(const Context& ctx) {
  enter(ctx, "quotas");
  std::lock_guard lock(mu_);
  return quotas_;
}

ReaderPtr FakeMailBackend::raw(const Context& ctx, const std::string& message_id) {
  enter(ctx, "raw", {message_id});
  std::lock_guard lock(mu_);
  return std::make_unique<StringReader>(stored_locked(message_id).raw);
}

void FakeMailBackend::rename_folder(const Context& ctx, const std::string& folder_id, const std::string& new_name,
                                    const std::optional<std::string>& new_parent_id) {
  enter(ctx, "rename_folder", {folder_id, new_name, new_parent_id ? *new_parent_id : "-"});
  std::lock_guard lock(mu_);
  // Both folders are looked up before anything changes, so an unknown id leaves the folder as it
  // was. An empty new name keeps the old one; a missing parent keeps the parent, while an empty
  // parent string moves the folder to the top level.
  if (new_parent_id && !new_parent_id->empty()) folder_locked(*new_parent_id);
  auto& f = folder_locked(folder_id);
  if (!new_name.empty()) f.name = new_name;
  if (new_parent_id) f.parent_id = *new_parent_id;
}

std::string FakeMailBackend::save_draft(const Context& ctx, const mail::Draft& draft) {
  enter(ctx, "save_draft", {draft.id, draft.subject});
  std::lock_guard lock(mu_);
  std::string drafts;
  for (const auto& f : folders_) {
    if (f.role == "drafts") drafts = f.id;
  }
  // Checked before the old draft is erased, so a missing drafts folder does not lose it.
  if (drafts.empty()) throw Error("fake: no drafts folder");
  // Saving again replaces the draft under a new id, so the caller must go on with the returned id.
  // An id that is not stored is ignored.
  if (!draft.id.empty()) messages_.erase(draft.id);
  mail::Message m;
  m.id = new_id("m");
  m.folder_ids = {drafts};
  m.subject = draft.subject;
  m.from = {draft.from};
  m.to = draft.to;
  m.cc = draft.cc;
  m.bcc = draft.bcc;
  m.text = draft.text;
  m.html = draft.html;
  m.flags.seen = true;
  m.flags.draft = true;
  std::string id = m.id;
  messages_[id] = Stored{std::move(m), {}};
  refresh_counts_locked();
  return id;
}

void FakeMailBackend::send(const Context& ctx, const mail::Draft& draft) {
  enter(ctx, "send", {draft.subject});
  std::lock_guard lock(mu_);
  // Sending only records the draft; no message is stored in any folder.
  sent_.push_back(draft);
}

void FakeMailBackend::set_folder_subscribed(const Context& ctx, const std::string& folder_id, bool subscribed) {
  enter(ctx, "set_folder_subscribed", {folder_id, subscribed ? "true" : "false"});
  std::lock_guard lock(mu_);
  folder_locked(folder_id).subscribed = subscribed;
}

mail::Upload FakeMailBackend::upload(const Context& ctx, const std::string& name, const std::string& content_type,
                                     Reader& data) {
  enter(ctx, "upload", {name, content_type});
  // Read before locking, so a slow reader does not hold up other calls. A scripted failure in
  // enter() leaves the reader untouched.
  std::string bytes = read_all(data);
  std::lock_guard lock(mu_);
  mail::Upload u;
  u.id = new_id("up");
  u.name = name;
  u.type = content_type.empty() ? "application/octet-stream" : content_type;
  // The size must be taken before bytes is moved into the map below.
  u.size = static_cast<std::int64_t>(bytes.size());
  upload_content_[u.id] = std::move(bytes);
  uploads_.push_back(u);
  return u;
}

// ---- change watch ----

void FakeWatchingMailBackend::watch(const Context& ctx, const std::function<void()>& on_change,
                                    const std::function<void(const Error&)>& on_lost) {
  enter(ctx, "watch");
  auto state = state_;
  // Registered before the mutex is taken, since the callback locks it too. That lock closes a gap:
  // without it a cancellation could fall between the wait's check of ctx.done() and its going to
  // sleep, and the wake-up would be lost.
  auto wake = ctx.on_cancel([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  // Only events added from here on are delivered. A test should therefore wait until watchers()
  // has risen before it triggers a change. Each watcher keeps its own position, so several of them
  // all get the same events.
  std::size_t seen = state->events.size();
  ++state->watchers;
  while (true) {
    state->cv.wait(lock, [&] { return state->events.size() > seen || ctx.done(); });
    // Cancellation comes before delivery: events still pending at that moment are dropped.
    if (ctx.done()) break;
    // Copied because the list may grow, and move in memory, while the callbacks run unlocked. With
    // seen at 2 and 5 events, those at 2, 3 and 4 are copied and seen becomes 5.
    std::vector<std::optional<Error>> missed(state->events.begin() + static_cast<std::ptrdiff_t>(seen),
                                             state->events.end());
    seen = state->events.size();
    // The callbacks run without the lock, so they may call trigger_change() or watchers()
    // themselves. An event added meanwhile lies past seen and is picked up by the next round
    // without waiting.
    lock.unlock();
    for (const auto& ev : missed) {
      if (!ev) {
        on_change();
      } else if (on_lost) {
        on_lost(*ev);
      }
    }
    lock.lock();
  }
  --state->watchers;
}

void FakeWatchingMailBackend::trigger_change() {
  {
    std::lock_guard lock(state_->mu);
    // An empty entry stands for a change; report_lost() adds an entry holding an error. Both share
    // one list, so watchers get them in the order they were reported.
    state_->events.emplace_back();
  }
  state_->cv.notify_all();
}

void FakeWatchingMailBackend::report_lost(const Error& err) {
  {
    std::lock_guard lock(state_->mu);
    state_->events.emplace_back(err);
  }
  state_->cv.notify_all();
}

int FakeWatchingMailBackend::watchers() const {
  std::lock_guard lock(state_->mu);
  return state_->watchers;
}

}  // namespace corvane::testing
