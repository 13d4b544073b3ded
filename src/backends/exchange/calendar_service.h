#pragma once
// The calendar store of an "exchange" account over Microsoft Graph: the
// calendars of one mailbox (own, shared with it, or another person's), their
// occurrences, reading, saving, moving and deleting events, invitation
// answers, free/busy, sharing and a change fingerprint.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backends/exchange/delta_tracker.h"
#include "base/answer_pager.h"
#include "base/json_fwd.h"
#include "base/log.h"
#include "msgraph/client.h"
#include "pim/expansion_bounds.h"
#include "pim/stores.h"

namespace corvane::exchange {

struct EventRef {
  std::string calendar;  // empty: an event of the mailbox's own calendars
  std::string event;
  std::string text() const { return calendar.empty() ? event : calendar + "!" + event; }
};
EventRef parse_event_ref(const std::string& id);
// The instant in UTC to the second with "Z".
std::string graph_time(const Instant& t);

// One occurrence of a Graph calendar-view event; all-day events are placed
// in zone.
pim::Occurrence occurrence_of(const Json& event, const std::string& calendar_id, pim::Zone zone);

// Graph colour name nearest to a hex colour ("auto" when it is none).
std::string nearest_color(const std::string& hex);

class CalendarService : public pim::CalendarStore, public pim::AvailabilityStore, public pim::Fingerprinter {
 public:
  pim::Fingerprinter* calendar_fingerprints() override { return this; }
  // root: "/me" or "/users/<escaped address>"; self: the mailbox owner's address.
  CalendarService(std::shared_ptr<msgraph::Client> client, std::string root, std::string self);
  // Another person's calendars: every calendar counts as foreign.
  static std::shared_ptr<CalendarService> person(std::shared_ptr<msgraph::Client> client, const msgraph::User& user);

  // CalendarStore.
  std::vector<pim::Calendar> calendars(const Context& ctx) override;
  void delete_calendar(const Context& ctx, const std::string& calendar_id) override;
  void delete_event(const Context& ctx, const std::string& event_id, bool notify) override;
  Json event(const Context& ctx, const std::string& event_id) override;
  std::vector<pim::Occurrence> occurrences(const Context& ctx, const std::vector<std::string>& calendar_ids,
                                           const Instant& from, const Instant& to, pim::Zone zone) override;
  pim::OccurrenceAnswer occurrence_answer(const Context& ctx, const std::vector<std::string>& calendar_ids,
                                          const Instant& from, const Instant& to, pim::Zone zone,
                                          pim::ObjectBound* bound) override;
  std::string save_calendar(const Context& ctx, const std::string& calendar_id, const Json& patch) override;
  std::string save_event(const Context& ctx, const std::string& event_id, const Json& patch,
                         bool send_scheduling) override;

  // AvailabilityStore.
  std::vector<pim::Availability> availability(const Context& ctx, const std::vector<std::string>& emails,
                                              const Instant& from, const Instant& to) override;
  // Fingerprinter.
  std::string fingerprint(const Context& ctx) override;

  const std::string& root() const { return root_; }
  const std::shared_ptr<msgraph::Client>& client() const { return c_; }
  // The requests and time one answer's pages may take over all its
  // calendars.
  void set_page_bounds(const PageBounds& b) { page_bounds_ = b; }  // tests

 private:
  std::vector<Json> list(const Context& ctx);
  std::set<std::string> scoped_calendars(const Context& ctx);
  bool is_readable(const Context& ctx, const std::string& calendar_id);
  bool foreign(const Json& cal) const;

  std::string event_path(const std::string& calendar, const std::string& event) const;
  EventRef ref_in(const Context& ctx, const std::string& calendar, const std::string& event);
  Json get_event(const Context& ctx, const EventRef& ref);
  Json event_js(const Context& ctx, const EventRef& ref, const Json& g);
  Json overrides(const Context& ctx, const EventRef& ref, const Json& g, const Json& js);
  std::string create_event(const Context& ctx, const std::string& calendar, const Json& event, bool with_attendees);
  std::string move_event(const Context& ctx, const EventRef& ref, const Json& g, const std::string& target, Json event);
  void respond(const Context& ctx, const EventRef& ref, const Json& old_obj, const Json& new_obj, bool send);
  void save_overrides(const Context& ctx, const EventRef& ref, const Json& old_obj, const Json& new_obj, bool cancel);
  std::string instance_at(const Context& ctx, const EventRef& ref, bool all_day, const Instant& t);

  // Sharing.
  void add_sharing(const Context& ctx, const std::vector<Json>& graph, std::vector<pim::Calendar>& out);
  void set_sharing(const Context& ctx, const std::string& id, const pim::ShareMap& wish);
  std::string permissions_path(const std::string& id, bool is_default) const;

  std::shared_ptr<msgraph::Client> c_;
  std::string root_;
  Logger log_;
  std::string self_;
  DeltaTracker delta_;
  bool person_ = false;
  PageBounds page_bounds_{SIZE_MAX, SIZE_MAX, pim::kMaxEventListRequests, pim::kEventListTime};

  std::mutex mu_;  // guards known_, scoped_, default_only_, readable_
  bool known_ = false;
  std::set<std::string> scoped_;
  bool default_only_ = false;
  std::map<std::string, bool> readable_;
};

}  // namespace corvane::exchange
