/*
 * Answers mail requests from the live backend while it can be reached and from the account's
 * stored answers when it cannot. Offline reads look up the same keys under which live reads left
 * their copies. Queued changes are not written into those copies but laid over them on reading, so
 * the store keeps what the server last said. The outcome of live calls sets the account's offline
 * mark through the tracker, and later calls look at that mark before they try the network.
 */
#include "app/mail_cache.h"

#include <algorithm>

#include "app/mail_cache_internal.h"
#include "app/outbox.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"

namespace corvane::app {

using detail::cached;
using detail::guarded_write;

std::string hash_key(const Json& values) { return crypto::sha256_hex(json::dump(values)).substr(0, 24); }

// Queries whose JSON differs at all get separate entries, so an answer is found again only by the
// same query.
std::string list_key(const mail::Query& query) {
  Json arr = Json::array();
  arr.push_back(json::to_json(query));
  return "list:" + hash_key(arr);
}

std::string attachment_key(const std::string& message_id, const std::string& attachment_id) {
  std::string k = "att:" + message_id;
  // The zero byte keeps the ids apart: without it "a" with "bc" and "ab" with "c" would share a
  // key. It is pushed as a character because appending the literal "\0" as a C string would add
  // nothing.
  k.push_back('\0');
  return k + attachment_id;
}

bool TrackerRef::is_offline(const std::string& id) const {
  auto t = t_.lock();
  // With the manager gone the account counts as offline, so has() is false and the live backend is
  // left alone.
  return t == nullptr || t->is_offline(id);
}

void TrackerRef::set_offline(const std::string& id, bool offline) const {
  if (auto t = t_.lock()) t->set_offline(id, offline);
}

void TrackerRef::queued(const std::string& id) const {
  if (auto t = t_.lock()) t->queued(id);
}

// ---- offline lists ----------------------------------------------------------------

mail::ListResult filter_offline(const std::vector<mail::Summary>& summaries, const mail::Query& q) {
  const std::string needle = unicode_lower(trim_unicode_space(q.text));
  std::vector<mail::Summary> kept;
  for (const auto& s : summaries) {
    if (q.unread_only && s.flags.seen) continue;
    if (q.flagged && !s.flags.flagged) continue;
    if (!needle.empty()) {
      // The fields are joined by spaces into one text, so a search can match across a border:
      // subject "Plan" with preview "B is ready" is found by "plan b".
      std::string hay = s.subject + " " + s.preview;
      for (const auto* list : {&s.from, &s.to}) {
        for (const auto& a : *list) hay += " " + a.name + " " + a.email;
      }
      if (unicode_lower(hay).find(needle) == std::string::npos) continue;
    }
    kept.push_back(s);
  }
  // Messages with equal dates keep the order they had in the input, in both directions.
  std::stable_sort(kept.begin(), kept.end(), [&](const mail::Summary& a, const mail::Summary& b) {
    return q.ascending ? a.date < b.date : a.date > b.date;
  });
  mail::ListResult out;
  const auto n = static_cast<std::int64_t>(kept.size());
  // The total counts the matches among the summaries handed in, before paging, and not the
  // server's whole folder.
  out.total = n;
  out.offset = q.offset;
  const std::int64_t from = std::max<std::int64_t>(q.offset, 0);
  // A limit of zero or less means up to the end. With 50 matches, offset 40 and limit 25, 65 is
  // not below 50, so the end is 50 and ten rows go out. An offset past the end gives no rows.
  const std::int64_t end = (q.limit > 0 && from + q.limit < n) ? from + q.limit : n;
  for (std::int64_t i = from; i < end; ++i) out.messages.push_back(std::move(kept[static_cast<std::size_t>(i)]));
  return out;
}

// ---- caching attachment stream --------------------------------------------------------

CachingReader::CachingReader(ReaderPtr rc, std::int64_t limit, std::function<void(std::string)> done)
    : rc_(std::move(rc)), limit_(limit), done_(std::move(done)) {}

std::size_t CachingReader::read(char* buf, std::size_t n) {
  std::size_t got = rc_->read(buf, n);
  if (got > 0 && !over_) {
    // A copy of exactly limit_ bytes is still kept. With a limit of 10 and 8 bytes held, a read of
    // 3 makes 11 and drops the copy for good, while the caller goes on receiving bytes.
    if (static_cast<std::int64_t>(copy_.size() + got) > limit_) {
      over_ = true;
      copy_ = ChunkedText();
    } else {
      copy_.append(std::string_view(buf, got));
    }
  }
  // Zero bytes mean the end only when some were asked for; a read with n of 0 must not store a
  // partial copy as if it were whole.
  if (got == 0 && n > 0 && !over_ && done_) {
    auto done = std::move(done_);
    // A moved-from function has no defined content, so it is cleared explicitly; a further read at
    // the end then does not call it again.
    done_ = nullptr;
    done(copy_.take_string());
  }
  return got;
}

void CachingReader::close() {
  // Closing before the end gives up the copy, so a download broken off halfway never reaches the
  // callback.
  done_ = nullptr;
  rc_->close();
}

// ---- the wrapper -------------------------------------------------------------------

CachedMail::CachedMail(std::string id, std::shared_ptr<MailBackend> live, std::shared_ptr<cache::Store> store,
                       TrackerRef tracker, std::shared_ptr<Outbox> outbox, std::int64_t att_max)
    : id_(std::move(id)),
      live_(std::move(live)),
      store_(std::move(store)),
      t_(std::move(tracker)),
      outbox_(std::move(outbox)),
      att_max_(att_max) {}

bool CachedMail::has() const { return live_ != nullptr && !t_.is_offline(id_); }

bool CachedMail::too_large_to_keep(const std::string& message_id, const std::string& attachment_id) {
  mail::Message m;
  // A message that is not stored tells nothing about the size, so the answer is false and
  // CachingReader's own limit decides during the download.
  if (!store_->get("msg:" + message_id, m)) return false;
  for (const auto& a : m.attachments) {
    if (a.id == attachment_id) return a.size > att_max_;
  }
  return false;
}

std::vector<PendingOp> CachedMail::pending() { return outbox_ ? outbox_->ops() : std::vector<PendingOp>{}; }

std::optional<mail::Summary> CachedMail::cached_summary(const std::string& message_id) {
  mail::Message m;
  if (!store_->get("msg:" + message_id, m)) return std::nullopt;
  return static_cast<mail::Summary>(m);
}

std::string CachedMail::trash_id() {
  std::vector<mail::Folder> folders;
  if (!store_->get("folders", folders)) return {};
  for (const auto& f : folders) {
    if (f.role == "trash") return f.id;
  }
  return {};
}

std::vector<mail::Folder> CachedMail::folders(const Context& ctx) {
  std::function<std::vector<mail::Folder>(const Context&)> live;
  if (live_) live = [this](const Context& c) { return live_->folders(c); };
  bool from_cache = false;
  auto list = cached(ctx, *store_, t_, id_, live, "folders", &from_cache);
  // A live answer goes out with the server's own counts; queued changes are laid only over cached
  // ones.
  if (!from_cache) return list;
  auto ops = pending();
  if (ops.empty()) return list;
  const std::string trash = trash_id();
  auto lookup = [this](const std::string& mid) { return cached_summary(mid); };
  auto unread = [](const std::vector<mail::Summary>& s) {
    return static_cast<std::int64_t>(
        std::count_if(s.begin(), s.end(), [](const mail::Summary& m) { return !m.flags.seen; }));
  };
  for (auto& f : list) {
    mail::ListResult page;
    // A folder without a stored page keeps its stored counts, as there are no rows to compare.
    if (!store_->get("folder:" + f.id, page)) continue;
    auto [changed, delta] = overlay_summaries(ops, f.id, trash, lookup, page.messages);
    // Only the difference within the stored page is applied to the folder's count. With 12 unread
    // in the folder, 3 on the page before the changes and 1 after, the result is 12 + 1 - 3 = 10;
    // a negative result becomes 0.
    f.unread = std::max<std::int64_t>(0, f.unread + unread(changed) - unread(page.messages));
    f.total += delta;
  }
  return list;
}

mail::Message CachedMail::get(const Context& ctx, const std::string& message_id) {
  std::function<mail::Message(const Context&)> live;
  if (live_) live = [this, &message_id](const Context& c) { return live_->get(c, message_id); };
  auto m = cached(ctx, *store_, t_, id_, live, "msg:" + message_id);
  // Queued changes are applied to live answers as well, since the server may not have received
  // them yet. They run in the order pending() gives, so a later change to the same mark wins.
  // Moves and deletes leave the message's content as it is.
  for (const auto& op : pending()) {
    for (const auto& mid : op.ids) {
      if (mid != message_id) continue;
      if (op.kind == "flags" && op.flags) {
        op.flags->apply(m.flags);
      } else if (op.kind == "categories") {
        m.categories = apply_categories(m.categories, op.add, op.remove);
      }
    }
  }
  return m;
}

std::vector<mail::Identity> CachedMail::identities(const Context& ctx) {
  std::function<std::vector<mail::Identity>(const Context&)> live;
  if (live_) live = [this](const Context& c) { return live_->identities(c); };
  return cached(ctx, *store_, t_, id_, live, "identities");
}

std::vector<mail::Quota> CachedMail::quotas(const Context& ctx) {
  std::function<std::vector<mail::Quota>(const Context&)> live;
  if (live_) live = [this](const Context& c) { return live_->quotas(c); };
  return cached(ctx, *store_, t_, id_, live, "quotas");
}

// Exactly one form is asked of the backend: the page when res is given, otherwise its text. The
// page is then encoded here, so both callers leave the same kind of entry in the store.
bool CachedMail::list_live(const Context& ctx, const mail::Query& q, const std::string& key, std::string& text,
                           mail::ListResult* res) {
  if (!has()) return false;
  try {
    // The page's text as the backend gives it, so that what is stored is what was handed out.
    if (res != nullptr) {
      *res = live_->list(ctx, q);
    } else {
      text = live_->list_json(ctx, q);
    }
    t_.set_offline(id_, false);
    // Storing has its own handler because a failed cache write must neither spoil a good live
    // answer nor reach the outer handler, which would judge it as a failure of the server.
    try {
      if (res != nullptr) text = encode_list(*res);
      store_->put_bytes(key, text);
      // The plain first page is stored a second time under the folder's key, where list_offline
      // and folders look for rows. Filtered or later pages must stay out, or they would pass for
      // the start of the folder.
      const bool unfiltered = !q.folder_id.empty() && q.offset == 0 && q.text.empty() && !q.unread_only && !q.flagged;
      if (unfiltered) store_->put_bytes("folder:" + q.folder_id, text);
    } catch (const Error&) {
    }
    return true;
  } catch (const Error& e) {
    // Failures that do not count as being offline go to the caller; the others set the mark and
    // return false, which sends the caller to the stored answers.
    if (!marks_offline(ctx, e)) throw;
    t_.set_offline(id_, true);
  }
  return false;
}

bool CachedMail::outdated_empty(const mail::Query& q, const mail::ListResult& stored) {
  if (!stored.messages.empty() || q.folder_id.empty() || q.offset > 0 || !trim(q.text).empty() || q.unread_only ||
      q.flagged) {
    return false;
  }
  std::vector<mail::Folder> folders;
  // Without stored folders there is no count to contradict the empty list, so it stands.
  if (!store_->get("folders", folders)) return false;
  return std::any_of(folders.begin(), folders.end(),
                     [&](const mail::Folder& f) { return f.id == q.folder_id && f.total > 0; });
}

// Tries the sources in order: the query's own entry if nothing is queued, then the folder's stored
// page with queued changes and filters applied, then the own entry even though changes are queued.
// A query without a folder can only be answered from its own entry.
mail::ListResult CachedMail::list_offline(const mail::Query& q, const std::string& key) {
  auto ops = pending();
  mail::ListResult stored;
  const bool have_own = store_->get(key, stored) && !outdated_empty(q, stored);
  if (ops.empty() && have_own) return stored;
  mail::ListResult page;
  if (!q.folder_id.empty() && store_->get("folder:" + q.folder_id, page) && !outdated_empty(q, page)) {
    auto lookup = [this](const std::string& mid) { return cached_summary(mid); };
    // This is how a search first made offline gets an answer: it has no entry of its own, so the
    // folder's stored page is filtered for it.
    if (ops.empty()) return filter_offline(page.messages, q);
    // The delta is not needed here, because filter_offline counts its total from the changed rows.
    auto [changed, delta] = overlay_summaries(ops, q.folder_id, trash_id(), lookup, page.messages);
    return filter_offline(changed, q);
  }
  if (have_own) return stored;
  throw ErrOffline;
}

mail::ListResult CachedMail::list(const Context& ctx, const mail::Query& q) {
  const std::string key = list_key(q);
  mail::ListResult res;
  std::string text;
  if (list_live(ctx, q, key, text, &res)) return res;
  return list_offline(q, key);
}

std::string CachedMail::list_json(const Context& ctx, const mail::Query& q) {
  const std::string key = list_key(q);
  std::string text;
  if (list_live(ctx, q, key, text, nullptr)) return text;
  // The entry holds the text of an answer exactly as it was handed out; it
  // is authenticated, so it can only be text this cache wrote.
  if (pending().empty()) {
    // Stored text cannot show queued changes, so it is used only when none are waiting. It is
    // decoded merely to detect an outdated empty list; what goes out is the text itself.
    if (auto stored = store_->get_bytes(key)) {
      mail::ListResult read;
      if (!store_->get(key, read) || !outdated_empty(q, read)) return std::move(*stored);
    }
  }
  // Reached with changes queued or no usable entry; the page is then put together from the store
  // and encoded afresh.
  return encode_list(list_offline(q, key));
}

ReaderPtr CachedMail::raw(const Context& ctx, const std::string& message_id) {
  // The source is not stored here, so it passes through the guard used for changes and has no
  // cached answer to fall back on.
  return guarded_write(ctx, t_, id_, live_ != nullptr, [&] { return live_->raw(ctx, message_id); });
}

ReaderPtr CachedMail::attachment(const Context& ctx, const std::string& message_id, const std::string& attachment_id,
                                 const std::string& name, const std::string& content_type) {
  const std::string key = attachment_key(message_id, attachment_id);
  if (has()) {
    try {
      auto rc = live_->attachment(ctx, message_id, attachment_id, name, content_type);
      t_.set_offline(id_, false);
      // A part the cache would drop goes straight through, never copied.
      if (att_max_ <= 0 || too_large_to_keep(message_id, attachment_id)) return rc;
      // The callback holds the store and the key rather than this object, so the reader may
      // outlive the wrapper.
      auto store = store_;
      return std::make_unique<CachingReader>(std::move(rc), att_max_, [store, key](std::string bytes) {
        // By now the caller has received every byte, so a failed cache write must not break the
        // end of the download.
        try {
          store->put_bytes(key, bytes);
        } catch (const Error&) {
        }
      });
    } catch (const Error& e) {
      if (!marks_offline(ctx, e)) throw;
      t_.set_offline(id_, true);
      // Only a failure to open the attachment falls back to the cache. Once the reader is handed
      // out, a failure while reading goes to whoever reads it.
      if (auto bytes = store_->get_bytes(key)) return std::make_unique<StringReader>(std::move(*bytes));
      throw offline_err(e);
    }
  }
  if (auto bytes = store_->get_bytes(key)) return std::make_unique<StringReader>(std::move(*bytes));
  throw ErrOffline;
}

void CachedMail::close() {
  if (live_) live_->close();
}

void CachedMail::copy(const Context& ctx, const std::vector<std::string>& ids, const std::string& folder_id) {
  guarded_write(ctx, t_, id_, live_ != nullptr, [&] { live_->copy(ctx, ids, folder_id); });
}

std::string CachedMail::create_folder(const Context& ctx, const std::string& name, const std::string& parent_id) {
  return guarded_write(ctx, t_, id_, live_ != nullptr, [&] { return live_->create_folder(ctx, name, parent_id); });
}

void CachedMail::delete_folder(const Context& ctx, const std::string& folder_id) {
  guarded_write(ctx, t_, id_, live_ != nullptr, [&] { live_->delete_folder(ctx, folder_id); });
}

void CachedMail::empty_folder(const Context& ctx, const std::string& folder_id) {
  guarded_write(ctx, t_, id_, live_ != nullptr, [&] { live_->empty_folder(ctx, folder_id); });
}

void CachedMail::rename_folder(const Context& ctx, const std::string& folder_id, const std::string& new_name,
                               const std::optional<std::string>& new_parent_id) {
  guarded_write(ctx, t_, id_, live_ != nullptr, [&] { live_->rename_folder(ctx, folder_id, new_name, new_parent_id); });
}

void CachedMail::set_folder_subscribed(const Context& ctx, const std::string& folder_id, bool subscribed) {
  guarded_write(ctx, t_, id_, live_ != nullptr, [&] { live_->set_folder_subscribed(ctx, folder_id, subscribed); });
}

// ---- queued changes -------------------------------------------------------------------

void CachedMail::offline_change(const Context& ctx, PendingOp op, const std::function<void()>& action) {
  // The failure is carried out of the handler so that a failure to queue can be reported together
  // with it.
  std::optional<Error> e;
  try {
    guarded_write(ctx, t_, id_, live_ != nullptr, action);
    return;
  } catch (const Error& err) {
    e = err;
  }
  // A refusal by the server is passed on and never queued; only a change that failed for being
  // offline waits for replay.
  if (!is(*e, ErrOffline) || !outbox_) throw *e;
  try {
    outbox_->queue_op(std::move(op));
  } catch (const Error& q) {
    // The text gives the first error with the queue's error in brackets, and the first one is what
    // gets wrapped.
    throw Error::wrap(fmt::format("{} ({})", e->text(), q.text()), *e);
  }
  // Told only after the operation is in the queue, so the tracker never hears of a change that was
  // not kept.
  t_.queued(id_);
}

void CachedMail::forget(const std::vector<std::string>& ids) {
  for (const auto& mid : ids) {
    mail::Message m;
    // The message must be read before its entry is removed, because it alone lists the attachment
    // ids from which the other keys are built.
    if (store_->get("msg:" + mid, m)) {
      for (const auto& a : m.attachments) store_->remove(attachment_key(mid, a.id));
    }
    store_->remove("msg:" + mid);
  }
}

void CachedMail::set_flags(const Context& ctx, const std::vector<std::string>& ids, const mail::FlagChange& change) {
  PendingOp op;
  op.kind = "flags";
  op.ids = ids;
  op.flags = change;
  // The operation owns copies of the arguments, as it may wait in the queue; the action may hold
  // references, since it runs before offline_change returns.
  offline_change(ctx, std::move(op), [&] { live_->set_flags(ctx, ids, change); });
}

void CachedMail::set_categories(const Context& ctx, const std::vector<std::string>& ids,
                                const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  PendingOp op;
  op.kind = "categories";
  op.ids = ids;
  op.add = add;
  op.remove = remove;
  offline_change(ctx, std::move(op), [&] { live_->set_categories(ctx, ids, add, remove); });
}

void CachedMail::move(const Context& ctx, const std::vector<std::string>& ids, const std::string& folder_id) {
  PendingOp op;
  op.kind = "move";
  op.ids = ids;
  op.target = folder_id;
  offline_change(ctx, std::move(op), [&] {
    live_->move(ctx, ids, folder_id);
    // Runs only if the live move did not throw. A queued move therefore keeps its stored messages,
    // and cached_summary can still supply their rows for the target folder.
    forget(ids);
  });
}

void CachedMail::delete_messages(const Context& ctx, const std::vector<std::string>& ids, bool permanent,
                                 const std::string& from_folder) {
  PendingOp op;
  op.kind = "delete";
  op.ids = ids;
  op.permanent = permanent;
  // For a delete the target is the folder the messages leave, or empty; for a move it is the
  // folder they go to.
  op.target = from_folder;
  offline_change(ctx, std::move(op), [&] {
    live_->delete_messages(ctx, ids, permanent, from_folder);
    forget(ids);
  });
}

// ---- uploads, drafts and sending --------------------------------------------------------

mail::Upload CachedMail::upload(const Context& ctx, const std::string& name, const std::string& content_type,
                                Reader& data) {
  // Offline the bytes go to the outbox, and with_local uploads them once the draft reaches the
  // server. A live upload that fails midway is not redirected there, as data may already be partly
  // read.
  if (!has() && outbox_) return outbox_->store_attachment(name, content_type, data);
  return guarded_write(ctx, t_, id_, live_ != nullptr, [&] { return live_->upload(ctx, name, content_type, data); });
}

mail::Draft CachedMail::with_local(const Context& ctx, const mail::Draft& draft) {
  // Local attachments are resolved in a copy, so the caller's draft keeps its local ids; send
  // needs them afterwards. Without an outbox there is nothing local to resolve.
  mail::Draft copy = draft;
  if (!outbox_) return copy;
  outbox_->resolve_local(
      ctx,
      [this](const Context& c, const std::string& name, const std::string& type, Reader& r) {
        return live_->upload(c, name, type, r);
      },
      copy);
  return copy;
}

std::string CachedMail::save_draft(const Context& ctx, const mail::Draft& draft) {
  // The attachments are uploaded inside the guarded action, so a network failure there is handled
  // like one in saving. The outbox keeps its files, because the draft may be saved or sent again.
  return guarded_write(ctx, t_, id_, live_ != nullptr, [&] { return live_->save_draft(ctx, with_local(ctx, draft)); });
}

void CachedMail::send(const Context& ctx, const mail::Draft& draft) {
  guarded_write(ctx, t_, id_, live_ != nullptr, [&] { live_->send(ctx, with_local(ctx, draft)); });
  if (!outbox_) return;
  // Reached only after a successful send, so a failed one can be tried again with its files. The
  // loop goes over the caller's draft, which still holds the local ids.
  for (const auto& a : draft.attachments) {
    if (is_local_attachment(a.id)) outbox_->forget_attachment(a.id);
  }
}

}  // namespace corvane::app
