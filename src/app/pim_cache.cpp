/*
 * Every call takes one of three paths. Plain reads hand a live function and a store key to cached.
 * Changes, and the read of a single contact card, go through guarded_write, which gives ErrOffline
 * when the server can't be reached. Occurrence requests have their own path: a live answer is
 * stored under a hashed key and its range put first in "occ:index", so that offline any remembered
 * range covering the request can serve it. Both classes share the account's offline mark, kept in
 * the tracker under id_, so a network failure met by one also takes the other offline.
 */
#include "app/pim_cache.h"

#include <algorithm>

#include <date/tz.h>

#include "app/mail_cache_internal.h"
#include "base/json.h"
#include "base/text.h"

namespace corvane::app {

using detail::cached;
using detail::guarded_write;
using json::field;

// cutAnywhere and unreadCalendars are written only when set, so the record of a range read whole
// carries neither.
CORVANE_JSON_RECORD(OccRange, field("calendars", &OccRange::calendars), field("tz", &OccRange::tz),
                    field("from", &OccRange::from), field("to", &OccRange::to), field("key", &OccRange::key),
                    field("cutAnywhere", &OccRange::cut_anywhere, json::omit_empty),
                    field("unreadCalendars", &OccRange::unread_calendars, json::omit_empty))

namespace {

// Takes a copy because it sorts, leaving the caller's order alone. {"B","A"} and {"A","B"} both
// give "A,B", and no ids give an empty string. Duplicates stay, so {"A","A"} is a different key
// from {"A"}.
std::string sorted_join(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return join(ids, ",");
}

}  // namespace

OccRange occurrence_range(const std::vector<std::string>& calendar_ids, const Instant& from, const Instant& to,
                          pim::Zone zone) {
  OccRange r;
  r.calendars = sorted_join(calendar_ids);
  r.tz = zone.name();
  // Converted to UTC before hashing, so that one instant written with two offsets gives one key
  // and the times of index records compare alike.
  r.from = from.in_utc();
  r.to = to.in_utc();
  Json arr = Json::array();
  arr.push_back(r.calendars);
  arr.push_back(r.tz);
  arr.push_back(r.from.rfc3339());
  arr.push_back(r.to.rfc3339());
  // The cut marks are not part of the key: a new answer to the same request replaces the stored
  // one whether or not either was cut.
  r.key = "occ:" + hash_key(arr);
  return r;
}

// ---- calendars ---------------------------------------------------------------------

CachedCalendars::CachedCalendars(std::string id, std::shared_ptr<pim::CalendarStore> live,
                                 std::shared_ptr<cache::Store> store, TrackerRef tracker)
    : id_(std::move(id)), live_(std::move(live)), store_(std::move(store)), t_(std::move(tracker)) {}

bool CachedCalendars::has() const { return live_ != nullptr && !t_.is_offline(id_); }

std::vector<pim::Calendar> CachedCalendars::calendars(const Context& ctx) {
  std::function<std::vector<pim::Calendar>(const Context&)> live;
  // Without a live store the function stays empty, and cached then answers from the store alone.
  // The other plain reads here do the same.
  if (live_) live = [this](const Context& c) { return live_->calendars(c); };
  return cached(ctx, *store_, t_, id_, live, "calendars");
}

Json CachedCalendars::event(const Context& ctx, const std::string& event_id) {
  std::function<Json(const Context&)> live;
  if (live_) live = [this, &event_id](const Context& c) { return live_->event(c, event_id); };
  return cached(ctx, *store_, t_, id_, live, "event:" + event_id);
}

void CachedCalendars::delete_calendar(const Context& ctx, const std::string& calendar_id) {
  // guarded_write is told whether a live store exists because the function it is given uses live_
  // without a check.
  guarded_write(ctx, t_, id_, live_ != nullptr, [&] { live_->delete_calendar(ctx, calendar_id); });
}

void CachedCalendars::delete_event(const Context& ctx, const std::string& event_id, bool notify) {
  guarded_write(ctx, t_, id_, live_ != nullptr, [&] { live_->delete_event(ctx, event_id, notify); });
  // Reached only when the server took the deletion. A failed one throws above, and the stored copy
  // still answers offline.
  store_->remove("event:" + event_id);
}

std::string CachedCalendars::save_calendar(const Context& ctx, const std::string& calendar_id, const Json& patch) {
  return guarded_write(ctx, t_, id_, live_ != nullptr, [&] { return live_->save_calendar(ctx, calendar_id, patch); });
}

std::string CachedCalendars::save_event(const Context& ctx, const std::string& event_id, const Json& patch,
                                        bool send_scheduling) {
  return save_event_reporting(ctx, event_id, patch, send_scheduling).id;
}

pim::EventSaved CachedCalendars::save_event_reporting(const Context& ctx, const std::string& event_id,
                                                      const Json& patch, bool send_scheduling) {
  auto saved = guarded_write(ctx, t_, id_, live_ != nullptr,
                             [&] { return live_->save_event_reporting(ctx, event_id, patch, send_scheduling); });
  // The patch is not the whole event, so the stored copy is dropped rather than updated. Until
  // event() reads it again online, an offline read of it fails with ErrOffline. An empty id means
  // a new event, which has no copy.
  if (!event_id.empty()) store_->remove("event:" + event_id);
  return saved;
}

std::vector<pim::Occurrence> CachedCalendars::occurrences(const Context& ctx,
                                                          const std::vector<std::string>& calendar_ids,
                                                          const Instant& from, const Instant& to, pim::Zone zone) {
  return occurrence_answer(ctx, calendar_ids, from, to, zone, nullptr).occurrences;
}

pim::OccurrenceAnswer CachedCalendars::occurrence_answer(const Context& ctx,
                                                         const std::vector<std::string>& calendar_ids,
                                                         const Instant& from, const Instant& to, pim::Zone zone,
                                                         pim::ObjectBound* bound) {
  OccRange r = occurrence_range(calendar_ids, from, to, zone);
  if (has()) {
    try {
      auto answer = live_->occurrence_answer(ctx, calendar_ids, from, to, zone, bound);
      t_.set_offline(id_, false);
      // The index may only name occurrences that were really stored, so it is touched only after a
      // successful put. Store errors are swallowed here because the live answer is good without
      // them.
      bool stored = false;
      try {
        store_->put(r.key, answer.occurrences);
        stored = true;
      } catch (const Error&) {
      }
      if (stored) {
        std::vector<OccRange> old;
        if (!store_->get("occ:index", old)) old.clear();
        // An answer without a calendar it could not read is kept as cut,
        // never as the whole range.
        r.cut_anywhere = answer.cut_anywhere();
        r.unread_calendars = answer.unread_calendars;
        // Newest first, one record for each key. With 40 old ranges and a new key, the new one and
        // the first 39 stay and the last falls out; if the key was already there, it just moves to
        // the front.
        std::vector<OccRange> index = {r};
        for (auto& e : old) {
          if (index.size() >= kMaxOccRanges) break;
          if (e.key != r.key) index.push_back(std::move(e));
        }
        try {
          store_->put("occ:index", index);
        } catch (const Error&) {
        }
      }
      return answer;
    } catch (const Error& e) {
      // Errors that don't mean the network is gone, such as a server time-out or the caller's own
      // deadline, go to the caller unchanged, even when the cache could have answered.
      if (!marks_offline(ctx, e)) throw;
      t_.set_offline(id_, true);
    }
  }
  return offline_occurrences(r, calendar_ids, from, to);
}

pim::OccurrenceAnswer CachedCalendars::offline_occurrences(const OccRange& r, const std::vector<std::string>& ids,
                                                           const Instant& from, const Instant& to) {
  std::vector<OccRange> index;
  if (!store_->get("occ:index", index)) index.clear();
  // Ranges stored for the same zone are tried first, and others still serve when none of those
  // fits. The partition is stable, so each group stays newest first.
  std::stable_partition(index.begin(), index.end(), [&](const OccRange& e) { return e.tz == r.tz; });
  for (const auto& e : index) {
    // A range of all calendars serves any request; otherwise the id lists must be equal. A range
    // for "A,B" does not serve a request for "A".
    if (!e.calendars.empty() && e.calendars != r.calendars) continue;
    if (e.from > r.from || e.to < r.to) continue;
    std::vector<pim::Occurrence> stored;
    // An indexed range whose occurrences can't be read is passed over, and the next one gets its
    // chance.
    if (!store_->get(e.key, stored)) continue;
    pim::OccurrenceAnswer out;
    // A wider answer cut after its last start misses none before it.
    const bool later_cut = !stored.empty() && stored.back().answer_cut && stored.back().start < to;
    for (auto& o : stored) {
      if (!ids.empty() && std::find(ids.begin(), ids.end(), o.calendar_id) == ids.end()) continue;
      // The range includes its start and excludes its end. For 3000 to 5000, an occurrence from
      // 1000 to 3000 is out. One without length at 3000 does not overlap but is let in by the
      // second test, and one at 5000 is out.
      const bool overlaps = o.start < to && o.end > from;
      const bool instant_at_start = o.end == o.start && o.start >= from;
      if (overlaps || (instant_at_start && o.start < to)) out.occurrences.push_back(std::move(o));
    }
    out.cut = e.cut_anywhere || later_cut;
    out.whole_to_last = !e.cut_anywhere;
    // Only unread calendars the caller asked for are named; a request for all gets every one.
    for (const auto& c : e.unread_calendars) {
      if (ids.empty() || std::find(ids.begin(), ids.end(), c) != ids.end()) out.unread_calendars.push_back(c);
    }
    return out;
  }
  throw ErrOffline;
}

// ---- contacts ----------------------------------------------------------------------

CachedContacts::CachedContacts(std::string id, std::shared_ptr<pim::ContactStore> live,
                               std::shared_ptr<cache::Store> store, TrackerRef tracker)
    : id_(std::move(id)), live_(std::move(live)), store_(std::move(store)), t_(std::move(tracker)) {}

std::vector<pim::AddressBook> CachedContacts::address_books(const Context& ctx) {
  std::function<std::vector<pim::AddressBook>(const Context&)> live;
  if (live_) live = [this](const Context& c) { return live_->address_books(c); };
  return cached(ctx, *store_, t_, id_, live, "books");
}

std::vector<Json> CachedContacts::contacts(const Context& ctx, const std::vector<std::string>& book_ids) {
  std::function<std::vector<Json>(const Context&)> live;
  if (live_) live = [this, &book_ids](const Context& c) { return live_->contacts(c, book_ids); };
  // The key is sorted while the live store gets the ids in the caller's order, so the order asked
  // does not split the cache.
  return cached(ctx, *store_, t_, id_, live, "contacts:" + sorted_join(book_ids));
}

std::string CachedContacts::contacts_text(const Context& ctx, const std::vector<std::string>& book_ids) {
  std::function<std::string(const Context&)> live;
  if (live_) live = [this, &book_ids](const Context& c) { return live_->contacts_text(c, book_ids); };
  // Uses the same key as contacts(), so one entry answers both forms. The type says what stored
  // text must decode to: text that is no list counts as missing and gives ErrOffline.
  return detail::cached_text<std::vector<Json>>(ctx, *store_, t_, id_, live, "contacts:" + sorted_join(book_ids));
}

Json CachedContacts::contact(const Context& ctx, const std::string& card_id) {
  // A read, but sent down the path of changes: no copy of the card is stored or served.
  return guarded_write(ctx, t_, id_, live_ != nullptr, [&] { return live_->contact(ctx, card_id); });
}

void CachedContacts::delete_address_book(const Context& ctx, const std::string& book_id) {
  guarded_write(ctx, t_, id_, live_ != nullptr, [&] { live_->delete_address_book(ctx, book_id); });
}

void CachedContacts::delete_contact(const Context& ctx, const std::string& card_id) {
  guarded_write(ctx, t_, id_, live_ != nullptr, [&] { live_->delete_contact(ctx, card_id); });
}

std::string CachedContacts::save_address_book(const Context& ctx, const std::string& book_id, const std::string& name) {
  return guarded_write(ctx, t_, id_, live_ != nullptr, [&] { return live_->save_address_book(ctx, book_id, name); });
}

std::string CachedContacts::save_contact(const Context& ctx, const std::string& card_id, const Json& patch) {
  return guarded_write(ctx, t_, id_, live_ != nullptr, [&] { return live_->save_contact(ctx, card_id, patch); });
}

}  // namespace corvane::app
