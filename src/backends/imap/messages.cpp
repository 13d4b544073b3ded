/*
 * Reads, streams and changes messages through the account's IMAP connection. A message id is
 * parsed into a folder name and a UID, and each callback given to with_conn selects that folder
 * before it sends commands about UIDs. Reads try the raw cache first and fill it after a fetch.
 * Sizes noted while listing or reading whole steer later opens of large messages to a part-by-part
 * path, with the whole fetch as the fallback. Changes group their ids by folder, so that one
 * command covers the UIDs of a folder. A with_conn callback can run again on a new connection, so
 * callbacks that build a result reset or overwrite it.
 */
#include <algorithm>
#include <map>

#include "backends/imap/convert.h"
#include "backends/imap/ids.h"
#include "backends/imap/refusal.h"
#include "backends/imap/service.h"
#include "base/pipe_reader.h"
#include "base/reader.h"
#include "base/text.h"
#include "imap/utf7.h"
#include "mail/mime_parse.h"

namespace corvane::imapacct {

namespace {

const char* const kMessageNotFound = "message not found (it may have been moved or deleted)";

// With SORT the server orders the UIDs by the query's key. Without it the order is by UID alone,
// whatever key was asked for: UIDs 7, 3, 9 come back as 9, 7, 3 unless the query is ascending.
std::vector<uint32_t> sorted_uids(imap::Client& c, const mail::Query& q) {
  SearchCriteria crit = search_criteria(q);
  if (c.has("SORT")) return c.uid_sort(sort_key(q), crit.criteria, crit.args());
  std::vector<uint32_t> uids = c.uid_search(crit.criteria, crit.args());
  if (q.ascending) {
    std::sort(uids.begin(), uids.end());
  } else {
    std::sort(uids.begin(), uids.end(), std::greater<>());
  }
  return uids;
}

// UIDs keep the order of the ids within their folder, and an id given twice appears twice. The map
// visits folders in order of their raw names, not in the order the ids named them.
std::map<std::string, std::vector<uint32_t>> group_by_folder(const std::vector<std::string>& ids) {
  std::map<std::string, std::vector<uint32_t>> out;
  for (const auto& id : ids) {
    MessageRef ref = parse_message_id(id);
    out[ref.raw].push_back(ref.uid);
  }
  return out;
}

}  // namespace

mail::ListResult Service::list(const Context& ctx, const mail::Query& query) {
  mail::Query q = query;
  q.normalize();
  std::string raw = folder_raw(q.folder_id);
  mail::ListResult result;
  result.offset = q.offset;
  with_conn(ctx, [&](imap::Client& c) {
    // A second run of the callback must not add to what a broken first run left behind.
    result.total = 0;
    result.messages.clear();
    select(c, raw);
    std::vector<uint32_t> uids = sorted_uids(c, q);
    result.total = static_cast<int64_t>(uids.size());
    // A page past the end is no error: the caller gets the total and no messages.
    if (q.offset >= result.total) return;
    auto first = uids.begin() + q.offset;
    // With 45 matches, offset 40 and limit 20, the end is min(45, 60) = 45, so the page holds 5
    // UIDs. The check above keeps first from passing the end.
    auto last = uids.begin() + std::min<int64_t>(result.total, q.offset + q.limit);
    std::vector<uint32_t> page(first, last);
    // FETCH answers may come in any order, so they are keyed by UID and read back in page order. A
    // message that vanished after the search has no answer and is left out, which makes the page
    // shorter while total still counts it.
    std::map<uint32_t, imap::FetchItem> got;
    for (auto& item : c.uid_fetch(imap::format_uid_set(page), kListItems)) got[item.uid] = std::move(item);
    for (uint32_t uid : page) {
      if (auto it = got.find(uid); it != got.end()) result.messages.push_back(summary_from_fetch(raw, it->second));
    }
    for (const auto& s : result.messages) {
      // get() looks this size up to choose reading by parts, so listing a folder spares its large
      // messages a whole fetch at first open.
      if (s.size > mail::RawCache::kDefaultLargest) large_.note_size(s.id, s.size);
    }
  });
  return result;
}

// The flags are set only when the server was asked: a cache hit returns bytes with no flags,
// because the cache holds just the source.
Service::Fetched Service::fetch_raw(const Context& ctx, const std::string& raw, uint32_t uid) {
  std::string key = message_id(raw, uid);
  if (auto hit = cache_.get(key)) return Fetched{hit, std::nullopt};
  Fetched out;
  with_conn(ctx, [&](imap::Client& c) {
    ensure_selected(c, raw);
    std::vector<imap::FetchItem> items = c.uid_fetch(std::to_string(uid), kMessageItems);
    // A server may add unsolicited FETCH answers of other messages.
    auto it = std::find_if(items.begin(), items.end(), [&](const imap::FetchItem& f) { return f.uid == uid; });
    if (it == items.end()) throw Error(kMessageNotFound);
    auto body = it->items.find("BODY[]");
    // An answer without a body counts as an empty message. The pointer is still set, since callers
    // dereference bytes without a check.
    if (body == it->items.end()) {
      out.bytes = std::make_shared<const std::string>();
    } else if (imap::as_bytes(body->second)) {
      // The source is handed on, not copied.
      out.bytes = std::make_shared<const std::string>(std::move(body->second.text));
    } else {
      out.bytes = std::make_shared<const std::string>(imap::as_string(body->second));
    }
    out.flags = token_texts(it->item("FLAGS"));
  });
  cache_.put(key, out.bytes);
  return out;
}

mail::Message Service::get(const Context& ctx, const std::string& id) {
  MessageRef ref = parse_message_id(id);
  // Read whole, such a message would be fetched again at every open.
  if (large_.size(message_id(ref.raw, ref.uid)) > mail::RawCache::kDefaultLargest) {
    // An empty result covers a message that is gone as well as a structure that can't be read by
    // parts. The whole fetch below then either succeeds or reports the error.
    if (auto m = open_by_parts(ctx, ref.raw, ref.uid)) {
      m->id = id;
      m->folder_ids = {folder_id(ref.raw)};
      return std::move(*m);
    }
  }
  Fetched f = fetch_raw(ctx, ref.raw, ref.uid);
  // The size may not have been known before this read. Noting it now lets the next open go by
  // parts.
  if (std::ssize(*f.bytes) > mail::RawCache::kDefaultLargest) {
    large_.note_size(message_id(ref.raw, ref.uid), std::ssize(*f.bytes));
  }
  mail::Message m = mail::parse(*f.bytes);
  m.id = id;
  m.folder_ids = {folder_id(ref.raw)};
  // After a cache hit there are no server flags to apply, and the message keeps what parsing gave
  // it.
  if (f.flags) {
    ParsedFlags pf = parse_flags(*f.flags);
    m.flags = pf.flags;
    m.categories = std::move(pf.categories);
  }
  return m;
}

namespace {

// Hands a message source on to a pipe as it arrives (the first literal of the
// answer), keeping a copy for the raw cache when the cache would keep it.
class PipeSink final : public imap::LiteralSink {
 public:
  PipeSink(BytePipe& pipe, const Context& ctx, std::size_t keep_limit)
      : pipe_(pipe), ctx_(ctx), keep_limit_(keep_limit) {}

  bool begin(uint64_t size) override {
    if (started_) return false;
    started_ = true;
    // Memory is reserved only for a source within the limit. For a larger one copy_ stays empty,
    // which later tells raw() that there is nothing to cache.
    if (size <= keep_limit_) {
      copy_ = std::string();
      copy_->reserve(size);
    }
    // Wakes the wait in raw() before the first byte arrives, so an empty source also counts as
    // started.
    pipe_.ready();
    return true;
  }
  void write(std::string_view bytes) override {
    // Set before the write is tried, so that even a failed write rules out a second attempt on a
    // new connection.
    sent_ = true;
    // Comes before the check of gone_: the copy must be complete for the cache even when the
    // reader has left.
    if (copy_) copy_->append(bytes);
    if (gone_) return;
    try {
      pipe_.write(ctx_, bytes);
    } catch (...) {
      // The reader left: the rest is read and dropped, which keeps the
      // connection in step for the next command.
      gone_ = true;
    }
  }

  bool started() const { return started_; }
  bool sent() const { return sent_; }
  std::optional<std::string>& copy() { return copy_; }

 private:
  BytePipe& pipe_;
  const Context& ctx_;
  const std::size_t keep_limit_;
  bool started_ = false;
  bool sent_ = false;
  bool gone_ = false;
  std::optional<std::string> copy_;
};

Error part_not_found(std::string_view part) { return errorf("part {} not found", quote(part)); }

}  // namespace

// The source goes out as it arrives from the server, so the download starts
// with the first bytes. The pipe never holds the transfer back: the account's
// one connection is not kept waiting for a slow reader.
ReaderPtr Service::raw(const Context& ctx, const std::string& id) {
  MessageRef ref = parse_message_id(id);
  std::string key = message_id(ref.raw, ref.uid);
  if (auto hit = cache_.get(key)) return std::make_unique<SharedStringReader>(hit);
  auto pipe = std::make_shared<BytePipe>(static_cast<std::size_t>(imap::kMaxLiteral));
  Context transfer = ctx.child();
  // The transfer can outlast this call, so the lambda owns what it uses: a shared pointer to the
  // service, the pipe, and copies of the context, folder, UID and key.
  auto reader = std::make_unique<PipeReader>(
      pipe, transfer, [self = shared_from_this(), pipe, transfer, folder = ref.raw, uid = ref.uid, key] {
        PipeSink sink(*pipe, transfer, static_cast<std::size_t>(mail::RawCache::kDefaultLargest));
        self->with_conn(transfer, [&](imap::Client& c) {
          // Bytes already passed on cannot be sent again on a new connection.
          if (sink.sent()) throw Error("IMAP connection lost while the message was read");
          self->ensure_selected(c, folder);
          std::vector<imap::FetchItem> items = c.uid_fetch(std::to_string(uid), "(UID BODY.PEEK[])", sink);
          auto it = std::find_if(items.begin(), items.end(), [&](const imap::FetchItem& f) { return f.uid == uid; });
          if (it == items.end()) throw Error(kMessageNotFound);
          if (sink.started()) return;
          // A source sent as a quoted string (or none) was kept in its token.
          auto body = it->items.find("BODY[]");
          std::string bytes = body == it->items.end() ? std::string() : imap::as_string(body->second);
          // Called even for an empty source, as begin() is what makes the pipe ready and starts
          // the copy.
          sink.begin(bytes.size());
          if (!bytes.empty()) sink.write(bytes);
        });
        // Reached only when with_conn returned without throwing, so a source cut off halfway is
        // not cached.
        if (sink.copy()) self->cache_.put(key, std::move(*sink.copy()));
      });
  // The transfer ended before any source began. Its error is thrown here, to the caller of raw(),
  // rather than at the first read.
  if (!pipe->wait_ready()) {
    if (auto err = pipe->wait_finished()) std::rethrow_exception(err);
    throw Error(kMessageNotFound);
  }
  return reader;
}

// Uses the offsets of a part index made earlier to fetch one byte range of the source. Returns
// null when the answer doesn't fit the index, and attachment() then reads the message whole; a
// part the index doesn't have throws instead.
ReaderPtr Service::stream_indexed_part(const Context& ctx, const std::string& raw, uint32_t uid,
                                       const mail::PartIndexCache::Known& known, const std::string& part) {
  const mail::PartSpan* span = mail::find_span(*known.index, part);
  if (span == nullptr) throw part_not_found(part);
  // A part's header block runs straight into its body: the first piece
  // carries both.
  const std::size_t from = span->header_at;
  // With header_at 1000, body_at 1200 and a body of 50 bytes (less than kFirstPiece), length is
  // 200 + 50 = 250. Then at and end are both 1250 and nothing more is fetched. A longer body stops
  // at kFirstPiece, and the remaining pieces start at 1200 + kFirstPiece.
  const std::size_t length = span->body_at - from + std::min(span->body_size, kFirstPiece);
  PartPieces pieces;
  pieces.folder = raw;
  pieces.uid = uid;
  pieces.size = static_cast<std::int64_t>(known.raw_size);
  pieces.at = from + length;
  pieces.end = span->body_at + span->body_size;
  std::string first;
  bool found = false;
  with_conn(ctx, [&](imap::Client& c) {
    found = false;
    ensure_selected(c, raw);
    auto items = c.uid_fetch(std::to_string(uid), fmt::format("(UID RFC822.SIZE BODY.PEEK[]<{}.{}>)", from, length));
    auto it = std::find_if(items.begin(), items.end(), [&](const imap::FetchItem& f) { return f.uid == uid; });
    if (it == items.end()) throw Error(kMessageNotFound);
    // The offsets hold only for the source that was indexed. Another size means they could cut in
    // the wrong places.
    if (imap::as_number(it->item("RFC822.SIZE")) != pieces.size) return;
    auto body = it->items.find("BODY[]");
    if (body == it->items.end()) return;
    std::string bytes = imap::as_string(body->second);
    if (bytes.size() != length) return;
    try {
      pieces.encoding =
          mail::read_leaf_header(std::string_view(bytes).substr(0, span->header_size)).get("Content-Transfer-Encoding");
    } catch (const Error&) {
      return;
    }
    // Drops the header block, which was needed just for the transfer encoding. In the example
    // above that is the first 200 bytes.
    first = bytes.substr(span->body_at - from);
    found = true;
  });
  if (!found) return nullptr;
  pieces.more = pieces.at < *pieces.end;
  return stream_pieces(ctx, std::move(pieces), std::move(first));
}

// Goes from the cheapest source to the dearest: cached bytes, a known part index, the leaves of
// the structure, then the whole message. A null reader from a streaming step means falling through
// to the whole fetch, while an unknown part throws at once.
ReaderPtr Service::attachment(const Context& ctx, const std::string& id, const std::string& part, const std::string&,
                              const std::string&) {
  MessageRef ref = parse_message_id(id);
  const std::string key = message_id(ref.raw, ref.uid);
  if (auto hit = cache_.get(key); !hit) {
    // A message too large for the raw cache whose parts are known: only the
    // part's own bytes are fetched.
    if (auto known = parts_.find(key); known.index) {
      if (auto r = stream_indexed_part(ctx, ref.raw, ref.uid, known, part)) return r;
    } else {
      // Not opened since the start: its structure first, so that a large
      // message is not fetched whole for one part (a small one is, to be
      // kept in the raw cache).
      auto opened = large_.opened(key);
      // Gives nothing for a message within the raw cache's bound, which is how a small one reaches
      // the whole fetch below.
      if (!opened) opened = learn_leaves(ctx, ref.raw, ref.uid);
      if (opened) {
        if (auto r = stream_opened_part(ctx, ref.raw, ref.uid, *opened, part)) return r;
      }
    }
  }
  Fetched f = fetch_raw(ctx, ref.raw, ref.uid);
  const auto index = parts_.get(key, *f.bytes);
  const mail::PartSpan* span = mail::find_span(*index, part);
  if (span == nullptr) throw part_not_found(part);
  mail::ParsedPart p = mail::extract_span(*f.bytes, *span);
  return std::make_unique<StringReader>(std::move(p.body));
}

// Runs step once per folder, with the folder selected and its UIDs as one set. Ids for UIDs 3 and
// 8 in one folder and 5 in another make two steps. The groups are built first, so ids are parsed
// before a connection is used.
void Service::for_each_folder(const Context& ctx, const std::vector<std::string>& ids, const FolderStep& step) {
  auto groups = group_by_folder(ids);
  with_conn(ctx, [&](imap::Client& c) {
    for (const auto& [raw, uids] : groups) {
      ensure_selected(c, raw);
      step(c, raw, imap::format_uid_set(uids));
    }
  });
}

namespace {

// The plus and minus forms change just the named flags and leave a message's others alone; SILENT
// asks the server not to send the new flags back. Removal comes second, so a flag in both lists
// ends up removed.
void store_changes(imap::Client& c, const std::string& set, const std::vector<std::string>& add,
                   const std::vector<std::string>& remove) {
  if (!add.empty()) c.uid_store(set, "+FLAGS.SILENT", add);
  if (!remove.empty()) c.uid_store(set, "-FLAGS.SILENT", remove);
}

}  // namespace

void Service::set_flags(const Context& ctx, const std::vector<std::string>& ids, const mail::FlagChange& change) {
  std::vector<std::string> add, remove;
  auto sort_in = [&](const std::optional<bool>& v, const char* flag) {
    // An unset value leaves the flag as it is. With seen false and flagged true, add gets \Flagged
    // and remove gets \Seen.
    if (v) (*v ? add : remove).push_back(flag);
  };
  sort_in(change.seen, "\\Seen");
  sort_in(change.flagged, "\\Flagged");
  sort_in(change.answered, "\\Answered");
  sort_in(change.forwarded, "$Forwarded");
  // Built before the early return, so the ids are parsed even when no flag changes. It holds the
  // same folders that for_each_folder visits, so at(raw) below finds its entry.
  const auto groups = group_by_folder(ids);
  if (add.empty() && remove.empty()) return;
  refused_in_plain_words("mark the messages", log_, [&] {
    for_each_folder(ctx, ids, [&](imap::Client& c, const std::string& raw, const std::string& set) {
      // STORE answers OK for UIDs that are gone: a change that finds its
      // message no more is reported as reading it would be.
      std::vector<uint32_t> present = c.uid_search("UID " + set);
      std::sort(present.begin(), present.end());
      for (uint32_t uid : groups.at(raw)) {
        // Thrown before this folder's STORE, so none of its messages is marked. Folders handled
        // earlier keep their changes.
        if (!std::binary_search(present.begin(), present.end(), uid)) throw Error(kMessageNotFound);
      }
      store_changes(c, set, add, remove);
    });
  });
}

void Service::set_categories(const Context& ctx, const std::vector<std::string>& ids,
                             const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  auto keywords = [](const std::vector<std::string>& in) {
    std::vector<std::string> out;
    for (const auto& c : in) {
      // A category whose keyword comes out empty is skipped. If none is left, store_changes sends
      // nothing.
      if (std::string k = keyword(c); !k.empty()) out.push_back(std::move(k));
    }
    return out;
  };
  std::vector<std::string> add_kw = keywords(add), remove_kw = keywords(remove);
  refused_in_plain_words("change the categories of the messages", log_, [&] {
    for_each_folder(ctx, ids, [&](imap::Client& c, const std::string&, const std::string& set) {
      store_changes(c, set, add_kw, remove_kw);
    });
  });
}

void Service::move(const Context& ctx, const std::vector<std::string>& ids, const std::string& folder) {
  std::string dest = folder_raw(folder);
  refused_in_plain_words("move the messages", log_, [&] {
    for_each_folder(ctx, ids, [&](imap::Client& c, const std::string& raw, const std::string& set) {
      // Messages already in the destination stay put and keep their UIDs, and so their ids.
      if (raw != dest) c.uid_move(set, dest);
    });
  });
}

// Unlike move(), the message's own folder is a valid destination here: the copy is a second
// message with a new UID.
void Service::copy(const Context& ctx, const std::vector<std::string>& ids, const std::string& folder) {
  std::string dest = folder_raw(folder);
  refused_in_plain_words("copy the messages", log_, [&] {
    for_each_folder(ctx, ids,
                    [&](imap::Client& c, const std::string&, const std::string& set) { c.uid_copy(set, dest); });
  });
}

void Service::delete_messages(const Context& ctx, const std::vector<std::string>& ids, bool permanent,
                              const std::string&) {
  for (const auto& id : ids) parse_message_id(id);  // bad ids fail before the folder lookup
  std::optional<std::string> trash = find_role(ctx, "trash");
  refused_in_plain_words("delete the messages", log_, [&] {
    for_each_folder(ctx, ids, [&](imap::Client& c, const std::string& raw, const std::string& set) {
      // Messages go to the trash unless the caller asked for permanent deletion, the account has
      // no trash folder, or they are in it already. One call can do both: an id from the inbox is
      // moved while one from the trash is deleted.
      if (!permanent && trash && raw != *trash) {
        c.uid_move(set, *trash);
      } else {
        c.delete_uids(set);
      }
    });
  });
}

void Service::empty_folder(const Context& ctx, const std::string& folder) {
  std::string raw = folder_raw(folder);
  refused_in_plain_words("empty the folder", log_, [&] {
    with_conn(ctx, [&](imap::Client& c) {
      select(c, raw);
      // A folder with no messages is done at this point, without sending a delete.
      if (c.uid_search("ALL").empty()) return;
      c.delete_uids("1:*");
    });
  });
}

}  // namespace corvane::imapacct
