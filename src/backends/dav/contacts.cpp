/*
 * Reads and writes contacts on a CardDAV server through one webdav::Client and presents them as
 * JSON cards. The ids callers see are encoded hrefs, and decode_id turns them back before a
 * request uses them. Listing runs from contacts_text through each_card, which collects a book's
 * member hrefs and has MultigetAhead fetch the cards in batches on a second thread. One
 * AnswerPager and one ReadBudget span all the books of such a call. Changing a stored card is a
 * read, a patch and a conditional write, followed by a move when the patch marks only other books.
 */
#include "backends/dav/contacts.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "backends/dav/bounds.h"
#include "backends/dav/calendars.h"
#include "backends/dav/ids.h"
#include "backends/dav/refusal.h"
#include "base/answer_pager.h"
#include "base/json.h"
#include "base/text.h"
#include "base/thread.h"
#include "ical/card_convert.h"
#include "ical/content_line.h"
#include "ical/duration.h"
#include "pim/answer_cards.h"
#include "pim/card_reading.h"
#include "pim/patch.h"
#include "webdav/url.h"
#include "webdav/xml.h"

namespace corvane::dav {

namespace {

const webdav::QName kAddressBook{std::string(webdav::ns::carddav), "addressbook"};
const webdav::QName kAddressData{std::string(webdav::ns::carddav), "address-data"};

// Only ids whose value is the JSON boolean true count: {"a":true,"b":false,"c":1} gives just "a".
// An empty result means that no book was asked for: target_book then falls back to the default
// book, and save_contact leaves the card where it is.
std::vector<std::string> marked_books(const Json& object) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  auto it = object.find("addressBookIds");
  if (it == object.end() || !it->is_object()) return out;
  for (const auto& [id, v] : it->items()) {
    if (v.is_boolean() && v.get<bool>()) out.push_back(id);
  }
  return out;
}

// Works on a copy, so the caller's object keeps its keys. Anything that is not an object is
// treated as an object without members.
Json card_without(const Json& object, std::initializer_list<const char*> keys) {
  Json out = object.is_object() ? object : Json::object();
  for (const char* k : keys) out.erase(k);
  return out;
}

ical::Component stored_card(const std::string& data, const std::string& href) {
  try {
    return ical::parse_one(data, "VCARD");
  } catch (const Error& e) {
    // The parse error alone would not tell which stored object is broken, so the href is added.
    throw wrapf(e, "invalid vCard {}: {}", href, e);
  }
}

// Read whole: what a reading left out would be lost when written back.
Json whole_card(const Context& ctx, const ical::Component& stored) {
  const pim::CardReading whole(ctx, pim::kMaxWholeCardValues);
  Json js = ical::card_to_js(stored);
  whole.refuse_if_cut();
  return js;
}

// One card of a list as the text of its card map, with its id and book.
void write_card_text(const Context& ctx, json::TextOut& out, std::string_view data, const std::string& href,
                     const std::string& book_id) {
  // A parse error here is left to contacts_text, which logs the href and skips the card, so one
  // bad vCard does not end the list.
  const ical::Component card = ical::parse_one(data, "VCARD");
  const pim::CardReading reading(ctx);
  out.put('{');
  ical::write_card_members(out, card);
  // The comma is put without a check, so write_card_members must have written at least one member
  // for the text to be valid JSON.
  out.put(",\"id\":");
  json::append_quoted(out, encode_id(href));
  out.put(",\"addressBookIds\":{");
  json::append_quoted(out, book_id);
  out.put(":true}");
  // Asked only after the members are written, since it is the writing that may cut the reading
  // short.
  if (reading.cut()) {
    out.put(',');
    json::append_quoted(out, pim::kCardCut);
    out.put(":true");
  }
  out.put('}');
}

// Asks for the multiget batches one after another on a thread of its own,
// each as soon as the answer before it has arrived, while the caller reads
// the answers that came: the server's time then covers the reading instead
// of adding to it. One request is under way at a time, as before; at most
// kWaiting answers wait to be read.
class MultigetAhead {
  static constexpr std::size_t kWaiting = 2;

 public:
  using Fetch = std::function<webdav::Answer(const Context&, std::size_t batch)>;

  // Each batch is asked of the pager first: past its bounds no more is fetched.
  MultigetAhead(const Context& ctx, std::size_t batches, AnswerPager& pager, Fetch fetch)
      : ctx_(ctx.child()),
        pager_(pager),
        fetch_(std::move(fetch)),
        thread_(
            "carddav-ahead", [this, batches] { run(batches); },
            [this] {
              // The caller has stopped reading: end the request under way.
              {
                // The flag is set under the mutex because run() tests it in a wait. Set without
                // it, the notify could fall between the test and the sleep and be lost, and the
                // join would hang. The cancel reaches a request under way, the notify a wait for
                // room.
                std::lock_guard lock(mu_);
                stopped_ = true;
              }
              ctx_.cancel();
              changed_.notify_all();
            }) {}

  // The next answer in order; none after the last. Throws what its request threw.
  std::optional<webdav::Answer> next() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !waiting_.empty() || failed_ || finished_; });
    // Answers that arrived are handed out before a failure is reported: if batches 0 and 1 came
    // and batch 2 failed, the caller gets two answers and then the exception.
    if (!waiting_.empty()) {
      webdav::Answer a = std::move(waiting_.front());
      waiting_.pop_front();
      // Wakes run() if it is waiting for room in the queue.
      changed_.notify_all();
      return a;
    }
    if (failed_) std::rethrow_exception(failed_);
    return std::nullopt;
  }

 private:
  void run(std::size_t batches) {
    try {
      // The pager is asked on this thread while the caller charges it with keep() on its own, so
      // AnswerPager has to bear both at once.
      for (std::size_t i = 0; i < batches && pager_.ask(ctx_); ++i) {
        // Fetched without holding the mutex, so that next() can hand out earlier answers during
        // the request.
        webdav::Answer a = fetch_(ctx_, i);
        std::unique_lock lock(mu_);
        // The wait comes after the fetch: with two answers queued, a third finished one is held
        // here until next() takes one, and only then does a fourth request go out.
        changed_.wait(lock, [&] { return waiting_.size() < kWaiting || stopped_; });
        if (stopped_) return;
        waiting_.push_back(std::move(a));
        changed_.notify_all();
      }
      std::lock_guard lock(mu_);
      finished_ = true;
    } catch (...) {
      std::lock_guard lock(mu_);
      // Kept for next() to rethrow on the caller's thread.
      failed_ = std::current_exception();
    }
    changed_.notify_all();
  }

  // A child context, so that stopping early cancels the requests of this thread and not the
  // caller's context.
  Context ctx_;
  AnswerPager& pager_;
  Fetch fetch_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<webdav::Answer> waiting_;
  std::exception_ptr failed_;
  bool finished_ = false;
  bool stopped_ = false;
  OwnedThread thread_;  // last: it stops and joins before the members it uses go
};

}  // namespace

std::string multiget_body(const webdav::Client& c, const std::vector<std::string>& hrefs) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<CR:addressbook-multiget xmlns:D=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">"
      "<D:prop><D:getetag/><CR:address-data/></D:prop>";
  for (const auto& h : hrefs) {
    std::string path;
    try {
      // Only the path of the resolved href is sent. An href that does not resolve is left out of
      // the body, so the answer can hold fewer cards than were asked for.
      path = webdav::encode_path(c.resolve(h).path);
    } catch (const Error&) {
      continue;
    }
    // XML escaping comes last, because an ampersand may stand in a URL path but not bare in XML.
    out += "<D:href>" + webdav::xml_escape(path) + "</D:href>";
  }
  return out + "</CR:addressbook-multiget>";
}

ContactService::ContactService(webdav::Client client, std::string home, const Logger& log)
    : c_(std::move(client)), home_(std::move(home)), log_(log.with({{"component", "carddav"}})) {}

std::vector<pim::AddressBook> ContactService::address_books(const Context& ctx) {
  webdav::ReadBudget listing(kMaxListingBytes);
  auto responses = refused_in_plain_words("list the address books", log_, [&] {
    return c_.propfind(ctx, home_, "1",
                       {webdav::dav_name("resourcetype"), webdav::dav_name("displayname"),
                        webdav::dav_name("current-user-privilege-set")},
                       {kMaxCollections, &listing});
  });
  std::vector<pim::AddressBook> out;
  for (const auto& r : responses) {
    // A depth 1 listing also reports the home collection itself, which is not offered as a book
    // even if it carries the address book type.
    if (!r.has_resource_type(kAddressBook) || webdav::same_path(r.href, home_)) continue;
    pim::AddressBook b;
    b.id = encode_id(r.href);
    b.name = r.text(webdav::dav_name("displayname"));
    if (b.name.empty()) b.name = webdav::base_name(r.href);
    b.my_rights.may_read = true;
    b.my_rights.may_write = r.can_write();
    // There is no separate delete privilege here: a book that can be written counts as one that
    // can be deleted.
    b.my_rights.may_delete = r.can_write();
    out.push_back(std::move(b));
  }
  // Stable, so books with equal names keep the server's order. The comparison is by bytes, which
  // puts "Zed" before "anna".
  std::stable_sort(out.begin(), out.end(),
                   [](const pim::AddressBook& a, const pim::AddressBook& b) { return a.name < b.name; });
  // The default is the first writable book in sorted order, so the sort has to come first. With
  // "Archive" read-only and "Family" and "Work" writable, "Family" is the default with sort_order
  // 1. Renaming a book can therefore change the default.
  bool have_default = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].sort_order = static_cast<std::int64_t>(i);
    if (!have_default && out[i].my_rights.may_write) {
      out[i].is_default = true;
      have_default = true;
    }
  }
  return out;
}

// An empty book_id creates a book, any other renames one. A rename changes only the displayname
// property, so the href and with it the id stay the same.
std::string ContactService::save_address_book(const Context& ctx, const std::string& book_id, const std::string& name) {
  const std::string trimmed = trim(name);
  if (trimmed.empty()) throw Error("address book name is required");
  const std::string props = "<D:displayname>" + webdav::xml_escape(trimmed) + "</D:displayname>";
  if (!book_id.empty()) {
    const std::string href = decode_id(book_id, home_, IdKind::collection);
    refused_in_plain_words("rename the address book", log_, [&] { c_.proppatch(ctx, href, props); });
    return book_id;
  }
  // The path segment is a fresh uid and not the name, so two books can share a name and no
  // character of the name reaches the URL.
  const std::string href = with_slash(home_) + ical::new_uid() + "/";
  refused_in_plain_words("create the address book", log_, [&] { c_.mkcol_extended(ctx, href, {kAddressBook}, props); });
  return encode_id(href);
}

void ContactService::delete_address_book(const Context& ctx, const std::string& book_id) {
  const std::string href = decode_id(book_id, home_, IdKind::collection);
  refused_in_plain_words("delete the address book", log_, [&] { c_.remove(ctx, href, ""); });
}

// Works in two phases: a listing of the book for its hrefs, then multiget batches for the
// contents. take runs on the caller's thread, and its data view is valid only during the call.
void ContactService::each_card(const Context& ctx, const std::string& book_href, webdav::ReadBudget& budget,
                               AnswerPager& pager,
                               const std::function<void(std::string_view data, const std::string& href)>& take,
                               const std::function<void(std::size_t members)>& count) {
  // Once the list is full, the books that follow end here without costing a request.
  if (!pager.ask(ctx)) return;
  std::vector<std::string> members;
  // The responses are taken one at a time: a large book's would outweigh its hrefs many times.
  refused_in_plain_words("list the address book", log_, [&] {
    c_.propfind_each(ctx, book_href, "1", {webdav::dav_name("resourcetype"), webdav::dav_name("getetag")}, {},
                     [&](webdav::Response&& r) {
                       // Drops the book's own entry and nested collections, leaving the hrefs of
                       // single cards.
                       if (r.is_collection() || webdav::same_path(r.href, book_href)) return;
                       members.push_back(std::move(r.href));
                     });
  });
  if (count) count(members.size());
  if (members.empty()) return;
  // Rounded up, so a partial batch counts: 401 members give (401 + 199) / 200 = 3 batches, 400
  // give 2.
  const std::size_t batches = (members.size() + kMultigetBatch - 1) / kMultigetBatch;
  // The lambda runs on the fetching thread and refers to members and budget, so members must not
  // change from here on. Being declared after them, ahead is destroyed and joined first, also when
  // take throws.
  MultigetAhead ahead(ctx, batches, pager, [&](const Context& fetch_ctx, std::size_t i) {
    const std::size_t at = i * kMultigetBatch;
    std::vector<std::string> batch(
        members.begin() + static_cast<std::ptrdiff_t>(at),
        members.begin() + static_cast<std::ptrdiff_t>(std::min(members.size(), at + kMultigetBatch)));
    return refused_in_plain_words("list the address book", log_, [&] {
      return c_.report_answer(fetch_ctx, book_href, "1", multiget_body(c_, batch), {webdav::kMaxResponses, &budget});
    });
  });
  while (auto answer = ahead.next()) {
    for (auto& r : webdav::parse_multistatus_in_place(answer->body, answer->cut, webdav::kMaxResponses)) {
      const std::string data = r.text(kAddressData);
      // data is a copy of its own, so the properties are released before take runs and the card's
      // text is not held twice.
      r.props.clear();
      // A response can come without card data, as for a card deleted since the listing.
      if (data.empty()) continue;
      take(data, r.href);
    }
  }
}

// An empty list of ids means every book that address_books returns. Duplicates are kept, so a book
// named twice is read twice.
std::vector<std::string> ContactService::book_hrefs(const Context& ctx, const std::vector<std::string>& book_ids) {
  std::vector<std::string> ids = book_ids;
  if (ids.empty()) {
    for (const auto& b : address_books(ctx)) ids.push_back(b.id);
  }
  if (ids.size() > kMaxCollections) throw errorf("dav: more than {} address books in one request", kMaxCollections);
  std::vector<std::string> hrefs;
  // All ids are decoded before a card is fetched, so a bad one fails the whole call at the start.
  for (const auto& id : ids) hrefs.push_back(decode_id(id, home_, IdKind::collection));
  return hrefs;
}

std::vector<Json> ContactService::contacts(const Context& ctx, const std::vector<std::string>& book_ids) {
  // Read from the list's text, so that the cards and the list's bounds are
  // those of every list.
  Json list = json::parse(contacts_text(ctx, book_ids));
  std::vector<Json> out;
  out.reserve(list.size());
  for (auto& card : list) out.push_back(std::move(card));
  return out;
}

std::string ContactService::contacts_text(const Context& ctx, const std::vector<std::string>& book_ids) {
  pim::AnswerCards text;
  std::string card;  // one card's text, written apart so that a bad vCard leaves nothing behind
  // Shared by the multiget answers of all books in the call. The listing requests in each_card do
  // not draw on it.
  webdav::ReadBudget budget(kMaxCallBytes);
  // The list's bounds over all its books and batches, while they are read.
  AnswerPager pager(list_bounds_);
  for (const auto& href : book_hrefs(ctx, book_ids)) {
    const std::string book_id = encode_id(href);
    each_card(
        ctx, href, budget, pager,
        [&](std::string_view data, const std::string& card_href) {
          card.clear();
          try {
            json::TextOut out(card);
            write_card_text(ctx, out, data, card_href, book_id);
          } catch (...) {
            if (ctx.done()) throw;  // the caller left: no card is unreadable for it
            log_.debug("skipping invalid vCard", {{"href", card_href}, {"err", current_error()}});
            // A skipped card is not charged to the pager, so it takes no place from a readable
            // one.
            return;
          }
          if (pager.keep(card.size())) text.add(card);
        },
        [&](std::size_t members) { text.expect(std::min(members, pager.items_left())); });
  }
  // A list that reached its bounds is still returned, marked as cut, and is not an error. The mark
  // has to be set before finish().
  if (pager.cut()) {
    text.mark_cut();
    log_.warn("contact list cut short", {{"cards", pager.items()}, {"bound", pager.stopped_by()}});
  }
  return text.finish();
}

// The first marked book wins and further ones are ignored. It is taken without a look at its
// rights, while the fallback is the default book, which is writable by construction.
std::string ContactService::target_book(const Context& ctx, const Json& object) {
  auto marked = marked_books(object);
  if (!marked.empty()) return decode_id(marked.front(), home_, IdKind::collection);
  for (const auto& b : address_books(ctx)) {
    if (b.is_default) return decode_id(b.id, home_, IdKind::collection);
  }
  throw Error("no writable address book");
}

// An empty card_id creates a card, any other patches the stored one. Callers must go on with the
// returned id, since a move changes it.
std::string ContactService::save_contact(const Context& ctx, const std::string& card_id, const Json& patch) {
  if (card_id.empty()) {
    const std::string book = target_book(ctx, patch);
    // The id and the book describe where the card lives, not what it holds, so they stay out of
    // the vCard. A uid in the patch is kept here, unlike in an update.
    ical::Component card = ical::card_from_js(card_without(patch, {"id", "addressBookIds"}), nullptr);
    const std::string href = with_slash(book) + safe_name(card.text("UID")) + ".vcf";
    refused_in_plain_words("save the contact", log_,
                           [&] { c_.put(ctx, href, "text/vcard; charset=utf-8", card.bytes(), "", true); });
    return encode_id(href);
  }

  const std::string href = decode_id(card_id, home_, IdKind::object);
  // Decoded before anything is written, so that a bad target changes nothing.
  std::vector<std::string> targets;
  for (const auto& id : marked_books(patch)) targets.push_back(decode_id(id, home_, IdKind::collection));
  // uid is dropped as well, so a patch cannot give an existing card another identity.
  const Json changes = card_without(patch, {"id", "uid", "addressBookIds"});
  // At most two rounds. A failed precondition on the first write means the card changed after it
  // was read, so it is read again and the same changes are applied to the newer version. A second
  // such failure, or any other error, goes to the caller.
  for (int attempt = 0;; ++attempt) {
    auto content = refused_in_plain_words("read the contact", log_, [&] { return c_.get(ctx, href, kMaxObject); });
    const ical::Component stored = stored_card(content.data, href);
    Json js = whole_card(ctx, stored);
    pim::apply_patch(js, changes);
    ical::Component updated = ical::card_from_js(js, &stored);
    try {
      refused_in_plain_words("save the contact", log_, [&] {
        c_.put(ctx, href, "text/vcard; charset=utf-8", updated.bytes(), content.etag, false);
      });
      break;
    } catch (const Error& e) {
      if (attempt == 0 && is(e, webdav::ErrPrecondition)) continue;
      throw;
    }
  }
  const std::string parent = parent_of(href);
  // The card stays if its present book is among the marked ones: in book A with A and B marked,
  // nothing moves. With only B and C marked, it goes to the first of them.
  if (targets.empty() ||
      std::any_of(targets.begin(), targets.end(), [&](const std::string& t) { return webdav::same_path(t, parent); })) {
    return card_id;
  }
  // The object keeps its file name, only the collection before it changes.
  const std::string dest = with_slash(targets.front()) + webdav::base_name(href);
  try {
    refused_in_plain_words("move the contact to the other address book", log_,
                           [&] { c_.move(ctx, href, dest, false); });
  } catch (const Error& e) {
    throw wrapf(e, "move contact to address book: {}", e);
  }
  return encode_id(dest);
}

Json ContactService::contact(const Context& ctx, const std::string& card_id) {
  const std::string href = decode_id(card_id, home_, IdKind::object);
  const auto content = refused_in_plain_words("read the contact", log_, [&] { return c_.get(ctx, href, kMaxObject); });
  // A card too large to be read whole is refused here, where a list would show it cut.
  Json js = whole_card(ctx, stored_card(content.data, href));
  // The caller's own id is given back. Unlike a card of a list, this one gets no addressBookIds
  // here.
  js["id"] = card_id;
  return js;
}

void ContactService::delete_contact(const Context& ctx, const std::string& card_id) {
  const std::string href = decode_id(card_id, home_, IdKind::object);
  refused_in_plain_words("delete the contact", log_, [&] { c_.remove(ctx, href, ""); });
}

// The qualifier is needed: inside the class the plain name would find this member and not the free
// function.
std::string ContactService::fingerprint(const Context& ctx) { return dav::fingerprint(ctx, c_, home_); }

}  // namespace corvane::dav
