#pragma once
// The calendar, contact, principal, free/busy, directory, vacation and sieve
// service of a "jmap" account over the account's one jmap::Client. Bound to
// the primary account of each capability, or to one shared account.
//
// Events and cards cross it as the server's JSCalendar and JSContact JSON;
// towards callers events always carry the plural "recurrenceRules".

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/manager.h"
#include "app/pim_server.h"
#include "base/answer_pager.h"
#include "base/json_fwd.h"
#include "base/log.h"
#include "jmap/client.h"
#include "pim/card_bounds.h"
#include "pim/invitations.h"
#include "pim/stores.h"

namespace corvane::jmapmail {

using Principal = app::Principal;
using SieveScript = app::SieveScript;

// Limits of the service; tests make them small.
struct PimLimits {
  int event_page = 5000;                          // ids per event query page (at most the server's get limit)
  PageBounds event_list = pim::kEventListBounds;  // the events one answer reads
  int contact_pages = 1000;                       // pages of one card listing
  PageBounds card_list = pim::kCardListBounds;
  int directory_size = 1000;         // principals the directory cache holds at most
  int directory_pages = 50;          // pages of one directory load
  std::size_t sieve_read = 1 << 20;  // bytes of a script read
  std::chrono::seconds directory_life{300};
};

class PimService : public app::PimService, public app::PimServerOps, public pim::AvailabilityStore {
 public:
  app::PimServerOps* server_ops() override { return this; }
  // account_id empty: the primary account of each capability.
  explicit PimService(jmap::ClientPtr client, std::string account_id = {}, std::optional<Logger> log = std::nullopt);

  const jmap::ClientPtr& client() const { return client_; }
  void set_limits(const PimLimits& l) { limits_ = l; }

  // The account id calls for the capability go to.
  std::string account(const Context& ctx, const std::string& capability);
  // One call for the bound account ("accountId" is set); gives the answer's arguments.
  Json call(const Context& ctx, const std::string& capability, const std::string& method, Json args);
  // One set call; throws its first per-object failure.
  jmap::SetResponse set(const Context& ctx, const std::string& capability, const std::string& method, Json args);

  // "calendars", "contacts", "vacation", "sieve", "quota", "submission",
  // "principals", "files", "availability": what the server offers.
  app::Capabilities capabilities(const Context& ctx) override;

  // CalendarStore
  std::vector<pim::Calendar> calendars(const Context& ctx) override;
  void delete_calendar(const Context& ctx, const std::string& calendar_id) override;
  void delete_event(const Context& ctx, const std::string& event_id, bool notify) override;
  Json event(const Context& ctx, const std::string& event_id) override;
  std::vector<pim::Occurrence> occurrences(const Context& ctx, const std::vector<std::string>& calendar_ids,
                                           const Instant& from, const Instant& to, pim::Zone display_zone) override;
  // Events are versioned by a hash of their object for the bound.
  pim::OccurrenceAnswer occurrence_answer(const Context& ctx, const std::vector<std::string>& calendar_ids,
                                          const Instant& from, const Instant& to, pim::Zone display_zone,
                                          pim::ObjectBound* bound) override;
  std::string save_calendar(const Context& ctx, const std::string& calendar_id, const Json& patch) override;
  std::string save_event(const Context& ctx, const std::string& event_id, const Json& patch,
                         bool send_scheduling) override;
  // save_event; what became of the invitations is read from the
  // participants' scheduleStatus where the server keeps one, else they
  // were only asked for ("requested").
  pim::EventSaved save_event_reporting(const Context& ctx, const std::string& event_id, const Json& patch,
                                       bool send_scheduling) override;

  // Invitations: the events of an iCalendar blob, and a reply to one.
  std::vector<Json> parse_icalendar(const Context& ctx, const std::string& blob_id) override;
  std::string respond_invitation(const Context& ctx, const std::string& blob_id,
                                 const std::vector<std::string>& my_addresses, const std::string& reply) override;

  // ContactStore
  std::vector<pim::AddressBook> address_books(const Context& ctx) override;
  std::vector<Json> contacts(const Context& ctx, const std::vector<std::string>& book_ids) override;
  std::string contacts_text(const Context& ctx, const std::vector<std::string>& book_ids) override;
  Json contact(const Context& ctx, const std::string& card_id) override;
  void delete_address_book(const Context& ctx, const std::string& book_id) override;
  void delete_contact(const Context& ctx, const std::string& card_id) override;
  std::string save_address_book(const Context& ctx, const std::string& book_id, const std::string& name) override;
  std::string save_contact(const Context& ctx, const std::string& card_id, const Json& patch) override;
  // Replaces the book's whole sharing map; an empty map removes every share.
  void share_address_book(const Context& ctx, const std::string& book_id, const pim::ShareMap& share) override;

  // Principals by search text, or by id when ids is given; sorted by name.
  std::vector<Principal> principals(const Context& ctx, const std::string& text,
                                    const std::optional<std::vector<std::string>>& ids) override;
  // AvailabilityStore
  std::vector<pim::Availability> availability(const Context& ctx, const std::vector<std::string>& emails,
                                              const Instant& from, const Instant& to) override;
  // DirectoryStore
  std::vector<pim::DirectoryEntry> search_directory(const Context& ctx, const std::string& text, int limit) override;

  // VacationStore
  void set_vacation(const Context& ctx, const pim::Vacation& vacation) override;
  pim::Vacation vacation(const Context& ctx) override;

  // Sieve scripts
  std::vector<SieveScript> sieve_scripts(const Context& ctx) override;
  std::string save_sieve_script(const Context& ctx, const std::string& id, const std::string& name,
                                const std::string& content, bool activate) override;
  // An empty id deactivates every script.
  void set_sieve_active(const Context& ctx, const std::string& id) override;
  void delete_sieve_script(const Context& ctx, const std::string& id) override;

 private:
  bool uses_singular_rule(const Context& ctx);
  void to_server_rules(const Context& ctx, const std::string& event_id, Json& event);
  // A patch that moves a series' start takes the ids of its changed instances and its end along.
  void follow_series_start(const Context& ctx, const std::string& event_id, Json& patch);
  std::vector<std::string> query_principals(const Context& ctx, const std::string& account_id, const std::string& text);
  struct DirectoryCache {
    std::chrono::steady_clock::time_point at;
    std::vector<pim::DirectoryEntry> entries;
    bool complete = false;
  };
  std::pair<std::vector<pim::DirectoryEntry>, bool> directory(const Context& ctx);

  jmap::ClientPtr client_;
  std::string account_id_;
  Logger log_;
  PimLimits limits_;

  std::mutex rule_mu_;  // guards singular_rule_; held over the probe
  std::optional<bool> singular_rule_;
  std::mutex dir_mu_;  // guards dir_; held over the directory load
  std::optional<DirectoryCache> dir_;
};

// A lone "recurrenceRule" of the event moved into "recurrenceRules".
void normalize_event(Json& event);
// The key of my participant in a JSCalendar participants object, or empty.
std::string participant_key(const Json& participants, const std::vector<std::string>& my_addresses);

// The participants that are not owners, as their scheduleStatus and
// scheduleAgent tell what the server did for them.
std::vector<pim::AttendeeSchedule> schedule_of(const Json& participants);
// The directory entries of principal records, in their order.
std::vector<pim::DirectoryEntry> directory_entries(const Json& principals);
// The entries without repeated e-mail addresses (compared in lower case).
std::vector<pim::DirectoryEntry> dedupe_entries(std::vector<pim::DirectoryEntry> entries);
// At most max bytes of text, never ending inside a UTF-8 character.
std::string cut_utf8(std::string text, std::size_t max);

}  // namespace corvane::jmapmail
