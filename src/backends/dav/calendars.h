#pragma once
// The CalDAV calendar store: calendars of the home set found by discovery,
// events kept as the server's iCalendar objects and converted to and from
// the event map, written back with ETag guards; free/busy through the
// scheduling outbox; a change fingerprint for the account manager's poll.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "pim/stores.h"
#include "webdav/discover.h"

namespace corvane::dav {

extern const Error ErrNoFreeBusy;  // "dav: the server does not support free/busy requests"

inline constexpr std::size_t kMaxObject = 8 * 1024 * 1024;
// The size kMaxObject bounds: the object's bytes with every line ending
// counted as CRLF, the last one too, as it is stored, whether the answer
// kept them (a GET) or its XML reader turned them into LFs and trimmed the
// last (a query), so that what a query shows can be opened, and what a save
// writes read back.
std::size_t object_size(std::string_view object);

// What a scheduling server did for the attendees of the organizer's stored
// object after a write, as its SCHEDULE-STATUS says where it tells.
struct ScheduleReport {
  // Attendees the server scheduled nothing for, with their status: one of
  // class 3, 4 or 5; empty for an attendee left to the client
  // (SCHEDULE-AGENT) or given no status while others got one.
  std::map<std::string, std::string> undelivered;
  bool nobody = false;  // every attendee is among them
  bool told = false;    // it gave some attendee a status
};

class CalendarService : public pim::CalendarStore, public pim::AvailabilityStore, public pim::Fingerprinter {
 public:
  pim::Fingerprinter* calendar_fingerprints() override { return this; }
  // account_address: the account's mail address, the organizer of its
  // meetings when the server names no calendar user address of its own.
  CalendarService(webdav::Endpoint endpoint, const Logger& log, const std::string& account_address = "");

  std::vector<pim::Calendar> calendars(const Context& ctx) override;
  void delete_calendar(const Context& ctx, const std::string& calendar_id) override;
  void delete_event(const Context& ctx, const std::string& event_id, bool notify) override;
  Json event(const Context& ctx, const std::string& event_id) override;
  std::vector<pim::Occurrence> occurrences(const Context& ctx, const std::vector<std::string>& calendar_ids,
                                           const Instant& from, const Instant& to, pim::Zone display_zone) override;
  // Objects are versioned by their ETag for the bound.
  pim::OccurrenceAnswer occurrence_answer(const Context& ctx, const std::vector<std::string>& calendar_ids,
                                          const Instant& from, const Instant& to, pim::Zone display_zone,
                                          pim::ObjectBound* bound) override;
  std::string save_calendar(const Context& ctx, const std::string& calendar_id, const Json& patch) override;
  std::string save_event(const Context& ctx, const std::string& event_id, const Json& patch,
                         bool send_scheduling) override;
  // Without a scheduling outbox the event is saved and the invitations are
  // reported not sent; with one, attendees the server scheduled nothing for
  // (by their SCHEDULE-STATUS after the write) are reported; when it
  // scheduled no one, the invitations are not sent, and when it gave no
  // attendee a status, they were only asked for ("requested").
  pim::EventSaved save_event_reporting(const Context& ctx, const std::string& event_id, const Json& patch,
                                       bool send_scheduling) override;
  std::string fingerprint(const Context& ctx) override;

  // Both the scheduling outbox and a "mailto:" address of the user are known.
  bool can_schedule() const { return !outbox_.empty() && !organizer_.empty(); }
  std::vector<pim::Availability> availability(const Context& ctx, const std::vector<std::string>& emails,
                                              const Instant& from, const Instant& to) override;

  const std::string& home() const { return home_; }
  const std::string& outbox() const { return outbox_; }
  const std::string& organizer() const { return organizer_; }

 private:
  struct CalendarObject {
    std::string href;
    std::string etag;
    std::string data;
  };
  std::vector<std::string> calendar_hrefs(const Context& ctx, const std::vector<std::string>& ids);
  std::vector<CalendarObject> query(const Context& ctx, const std::string& href, const Instant& from, const Instant& to,
                                    webdav::ReadBudget& budget) const;
  std::string target_calendar(const Json& object);
  // The user's own organizer and owner addresses, when missing, empty or the
  // account's address, become the one the server knows the user by.
  // keep(member) is called before a top-level member is changed.
  void use_own_address(Json& event, const std::function<void(const char*)>& keep = {}) const;
  ScheduleReport schedule_status(const Context& ctx, const std::string& href) const;

  webdav::Client c_;
  std::string home_;
  Logger log_;
  std::string outbox_;
  std::string organizer_;
  std::vector<std::string> own_addresses_;  // lower case, without "mailto:"
  std::string own_address_;                 // the user's address as organizer, or empty

  std::mutex mu_;  // guards calendars_
  std::vector<pim::Calendar> calendars_;
};

// A hexadecimal colour with alpha ("#rrggbbaa") loses the alpha; other
// forms pass unchanged.
std::string normalize_color(std::string_view color);

// The calendar-query body for [from - 48 h, to + 48 h].
std::string calendar_query_body(const Instant& from, const Instant& to);

// UTC in the basic form, 20250301T000000Z.
std::string basic_utc(const Instant& t);

// The report read from a stored calendar object.
ScheduleReport schedule_report(std::string_view object);

// ---- free/busy answers ----

struct ScheduleResult {
  std::string status;
  std::string data;
};
// Recipient (without "mailto:", lower-cased) to its answer; throws
// "dav: invalid schedule response: %w".
std::map<std::string, ScheduleResult> parse_schedule_response(std::string_view body, bool cut);
void apply_schedule_result(pim::Availability& record, const std::string& status, const std::string& data);
std::vector<pim::BusyPeriod> parse_free_busy(std::string_view data);
// The VFREEBUSY request as text.
std::string free_busy_request(const std::string& organizer, const std::vector<std::string>& emails, const Instant& from,
                              const Instant& to);

}  // namespace corvane::dav
