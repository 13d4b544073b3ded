#pragma once
// The offline calendar and contact caches: a CalendarStore and a
// ContactStore in front of an account's live ones, sharing the account's
// cache store and offline mark with its mail wrapper (mail_cache.h). Reads
// go live first and keep a copy; offline they are answered from the copy.
// Changes are never queued: offline they fail with ErrOffline.

#include <memory>
#include <string>
#include <vector>

#include "app/mail_cache.h"
#include "base/instant.h"
#include "base/json_fwd.h"
#include "pim/stores.h"

namespace corvane::app {

// The most occurrence ranges remembered in "occ:index".
inline constexpr std::size_t kMaxOccRanges = 40;

// One remembered occurrence range.
struct OccRange {
  std::string calendars;                      // requested ids, sorted and joined by ","; empty: all calendars
  std::string tz;                             // the display zone's name
  Instant from;                               // UTC
  Instant to;                                 // UTC
  std::string key;                            // where the range's occurrences are stored
  bool cut_anywhere = false;                  // the answer stored was cut where its occurrences cannot say
  std::vector<std::string> unread_calendars;  // calendars the answer stored could not read

  bool operator==(const OccRange&) const = default;
};
CORVANE_JSON_DECLARE(OccRange);

// The range record and key of one occurrence request.
OccRange occurrence_range(const std::vector<std::string>& calendar_ids, const Instant& from, const Instant& to,
                          pim::Zone zone);

class CachedCalendars : public pim::CalendarStore {
 public:
  // live: none when served from the cache only.
  CachedCalendars(std::string id, std::shared_ptr<pim::CalendarStore> live, std::shared_ptr<cache::Store> store,
                  TrackerRef tracker);

  const std::shared_ptr<pim::CalendarStore>& live() const { return live_; }

  std::vector<pim::Calendar> calendars(const Context& ctx) override;
  void delete_calendar(const Context& ctx, const std::string& calendar_id) override;
  void delete_event(const Context& ctx, const std::string& event_id, bool notify) override;
  Json event(const Context& ctx, const std::string& event_id) override;
  std::vector<pim::Occurrence> occurrences(const Context& ctx, const std::vector<std::string>& calendar_ids,
                                           const Instant& from, const Instant& to, pim::Zone display_zone) override;
  pim::OccurrenceAnswer occurrence_answer(const Context& ctx, const std::vector<std::string>& calendar_ids,
                                          const Instant& from, const Instant& to, pim::Zone display_zone,
                                          pim::ObjectBound* bound) override;
  std::string save_calendar(const Context& ctx, const std::string& calendar_id, const Json& patch) override;
  std::string save_event(const Context& ctx, const std::string& event_id, const Json& patch,
                         bool send_scheduling) override;
  pim::EventSaved save_event_reporting(const Context& ctx, const std::string& event_id, const Json& patch,
                                       bool send_scheduling) override;

 private:
  bool has() const;
  pim::OccurrenceAnswer offline_occurrences(const OccRange& r, const std::vector<std::string>& ids, const Instant& from,
                                            const Instant& to);

  const std::string id_;
  const std::shared_ptr<pim::CalendarStore> live_;
  const std::shared_ptr<cache::Store> store_;
  const TrackerRef t_;
};

class CachedContacts : public pim::ContactStore {
 public:
  CachedContacts(std::string id, std::shared_ptr<pim::ContactStore> live, std::shared_ptr<cache::Store> store,
                 TrackerRef tracker);

  const std::shared_ptr<pim::ContactStore>& live() const { return live_; }

  std::vector<pim::AddressBook> address_books(const Context& ctx) override;
  std::vector<Json> contacts(const Context& ctx, const std::vector<std::string>& book_ids) override;
  std::string contacts_text(const Context& ctx, const std::vector<std::string>& book_ids) override;
  // Live only: the card is read for a change, which needs the server.
  Json contact(const Context& ctx, const std::string& card_id) override;
  void delete_address_book(const Context& ctx, const std::string& book_id) override;
  void delete_contact(const Context& ctx, const std::string& card_id) override;
  std::string save_address_book(const Context& ctx, const std::string& book_id, const std::string& name) override;
  std::string save_contact(const Context& ctx, const std::string& card_id, const Json& patch) override;

 private:
  const std::string id_;
  const std::shared_ptr<pim::ContactStore> live_;
  const std::shared_ptr<cache::Store> store_;
  const TrackerRef t_;
};

}  // namespace corvane::app
