#pragma once
// The calendar, schedule, sharing and contact part of the Microsoft Graph
// stand-in (MsFake), written from Graph v1.0's resource documents:
// calendars with owners and rights, events with recurrence patterns, their
// instances and exceptions, calendarView with delta, getSchedule,
// calendarPermissions, contact folders and contacts with delta. Times are
// answered in UTC. MsFake routes every mailbox request here first.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

// The local dates ("YYYY-MM-DD") on which a Graph recurrence (its JSON text:
// {"pattern": ..., "range": ...}) falls, as the Graph documents define the
// pattern types, from the range's start date up to and including last_date,
// at most max dates.
std::vector<std::string> graph_recurrence_dates(const std::string& recurrence_json, const std::string& last_date,
                                                size_t max = 5000);

class MsFakeCalendar {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  struct Person {
    std::string address, name;
    bool list_denied = false;       // GET /users/x/calendars answers 403
    bool items_denied = false;      // the events of the calendars answer 403
    bool free_busy_denied = false;  // getSchedule answers ErrorNoFreeBusyAccess
  };
  // A message Graph would have sent for the mailbox.
  struct Mail {
    std::string kind;  // "invite", "cancel", "accept", "decline", "tentativelyAccept", "update"
    std::string subject;
    std::vector<std::string> to;
  };

  MsFakeCalendar();
  ~MsFakeCalendar();

  // Handles the request when it is one of this part's resources. segs start
  // at "me" or "users"; owner is the signed-in user's address; graph_url the
  // service root for links.
  std::optional<Reply> handle(const std::string& method, const std::vector<std::string>& segs,
                              const std::vector<std::pair<std::string, std::string>>& params, const std::string& body,
                              const std::string& owner, const std::string& owner_name, const std::string& graph_url);

  // ---- seeding and inspection (addresses select a mailbox; "" the user's) ----
  void reset();
  // The signed-in user's mailbox (MsFake sets it).
  void set_owner(const std::string& address, const std::string& name);
  void add_person(const Person& p);
  std::string default_calendar(const std::string& mailbox = "");
  std::string add_calendar(const std::string& mailbox, const std::string& name, const std::string& color = "auto",
                           bool can_share = true);
  // A calendar of another owner shown in the user's mailbox.
  std::string add_foreign_calendar(const std::string& owner, const std::string& owner_name, const std::string& name,
                                   bool can_edit, bool readable);
  // Stores a Graph event (its JSON text) as the mailbox would; gives its id.
  std::string add_event(const std::string& mailbox, const std::string& calendar, const std::string& event_json);
  // The stored event (JSON text) or nothing; instances are not stored.
  std::optional<std::string> event(const std::string& id);
  std::vector<std::string> event_ids(const std::string& calendar);
  // The exceptions and cancelled occurrences of a series: original start (UTC text) to JSON text (null when cancelled).
  std::map<std::string, std::string> series_changes(const std::string& master_id);
  std::vector<Mail> mails();
  void clear_mails();
  void expire_delta_tokens();
  void set_page_size(int n);
  std::vector<std::string> permissions(const std::string& calendar);  // JSON texts
  std::string add_permission(const std::string& calendar, const std::string& permission_json);
  std::string add_contact_folder(const std::string& mailbox, const std::string& name);
  std::string add_contact(const std::string& mailbox, const std::string& folder, const std::string& contact_json);
  std::optional<std::string> contact(const std::string& id);

  struct State;

 private:
  // Outside the state, which reset() replaces while holding it.
  std::mutex mu_;
  std::unique_ptr<State> s_;
};

}  // namespace corvane::testing
