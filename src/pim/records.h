#pragma once
// The records in which calendars, address books, occurrences, free/busy
// answers, directory entries, mail rules, automatic replies and online
// meetings cross the system, with their JSON forms. Events and cards
// themselves travel as JSON objects (event.h, patch.h).

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "base/json_fwd.h"

namespace corvane::pim {

// One weekday of a recurrence rule: a day code ("mo" ... "su", any case) and
// which one in the period (1 first, -1 last, 0 every).
struct NDay {
  std::string day;
  int nth_of_period = 0;
  auto operator<=>(const NDay&) const = default;
};
CORVANE_JSON_DECLARE(NDay);

// A JSCalendar recurrence rule.
struct RecurrenceRule {
  std::string frequency;  // "daily", "weekly", "monthly", "yearly"
  int interval = 0;       // 0 means 1
  int count = 0;          // 0 means no count
  std::string until;      // local date-time; a trailing "Z" is accepted
  std::vector<NDay> by_day;
  std::vector<int> by_month_day;      // negative: counted from the month's end
  std::vector<std::string> by_month;  // "1" ... "12"
  std::vector<int> by_set_position;   // negative: counted from the end
  std::string first_day_of_week;      // day code
  std::vector<int> by_year_day;       // negative: counted from the year's end
  std::vector<int> by_week_no;        // negative: counted from the year's end
  std::vector<int> by_hour;
  std::vector<int> by_minute;
  std::vector<int> by_second;
  // The calendar the rule counts in and what it does with days that calendar
  // lacks: the expansion applies only "gregorian" and "omit", the defaults.
  std::string rscale;
  std::string skip;
  auto operator<=>(const RecurrenceRule&) const = default;
};
CORVANE_JSON_DECLARE(RecurrenceRule);

// One instance of an event in a time range, as the calendar views get it.
struct Occurrence {
  std::string event_id;
  std::string calendar_id;
  std::string title;
  Instant start;
  Instant end;
  bool all_day = false;
  std::string location;  // location names joined with "; "
  bool recurring = false;
  std::string recurrence_id;  // the start the recurrence produced, as local date-time in the event's zone
  std::string free_busy;
  std::string status;
  bool has_alerts = false;
  bool is_private = false;
  bool series_cut = false;  // a bound on expansion ended the series early: more occurrences may exist
  // A bound on the answer left out occurrences after the last one it holds
  // (set on every occurrence of such an answer).
  bool answer_cut = false;
};
CORVANE_JSON_DECLARE(Occurrence);

// The occurrences of one answer over all its calendars, and what its bounds
// left out of it as a whole: an answer cut before it held anything says so
// too.
struct OccurrenceAnswer {
  std::vector<Occurrence> occurrences;  // by start
  // A bound left out occurrences of the range.
  bool cut = false;
  // What was left out starts after the last occurrence held (the answer's
  // cap on its count or text), so that the answer is whole up to that start;
  // otherwise what is missing may fall anywhere in the range.
  bool whole_to_last = false;
  // Calendars that could not be read, or not to their end: what they hold
  // may fall anywhere in the range.
  std::vector<std::string> unread_calendars;
  // The answer cannot tell the range whole up to any start: it was cut and
  // holds nothing, or work was left out that may fall anywhere.
  bool cut_anywhere() const { return cut && (!whole_to_last || occurrences.empty()); }
};

struct CalendarRights {
  bool may_read_free_busy = false;
  bool may_read_items = false;
  bool may_write_all = false;
  bool may_delete = false;
  bool may_share = false;
  bool may_admin = false;
};
CORVANE_JSON_DECLARE(CalendarRights);

struct CalendarOwner {
  std::string name;
  std::string email;
};
CORVANE_JSON_DECLARE(CalendarOwner);

// Principal (id or address) to right name to granted.
using ShareMap = std::map<std::string, std::map<std::string, bool>>;

struct Calendar {
  std::string id;
  std::string name;
  std::string description;
  std::string color;
  std::int64_t sort_order = 0;
  bool is_visible = false;
  bool is_default = false;
  bool is_subscribed = false;
  std::string time_zone;
  CalendarRights my_rights;
  ShareMap share_with;
  std::map<std::string, std::string> share_names;  // principal to display name
  std::optional<CalendarOwner> owner;
  bool free_busy_only = false;
  std::vector<std::string> right_names;  // the right names this calendar's sharing accepts
  std::vector<std::string> online_meeting_providers;
};
CORVANE_JSON_DECLARE(Calendar);

struct AddressBookRights {
  bool may_read = false;
  bool may_write = false;
  bool may_delete = false;
  bool may_share = false;
  bool may_admin = false;
};
CORVANE_JSON_DECLARE(AddressBookRights);

struct AddressBook {
  std::string id;
  std::string name;
  std::int64_t sort_order = 0;
  bool is_default = false;
  AddressBookRights my_rights;
  ShareMap share_with;
  std::vector<std::string> right_names;
};
CORVANE_JSON_DECLARE(AddressBook);

struct BusyPeriod {
  Instant start;
  Instant end;
  std::string status;  // "busy", "tentative", "unavailable" ...
  std::string title;
};
CORVANE_JSON_DECLARE(BusyPeriod);

// The free/busy answer for one person.
struct Availability {
  std::string email;
  std::string name;
  bool known = false;      // the address was found
  bool no_access = false;  // the person's free/busy may not be read
  std::vector<BusyPeriod> busy;
  std::string error;
};
CORVANE_JSON_DECLARE(Availability);

struct DirectoryEntry {
  std::string name;
  std::string email;
  std::string kind;  // "person", "group" or "contact"
  std::string job_title;
  std::string department;
};
CORVANE_JSON_DECLARE(DirectoryEntry);

// A server-side mail rule.
struct Rule {
  std::string id;  // empty: a new rule
  std::string name;
  std::string field;   // what the condition looks at
  std::string value;   // the text to look for
  std::string action;  // one of the store's rule_actions()
  std::string target;  // a folder id or an address, as the action needs
  bool stop = false;   // no further rules after this one
  bool enabled = false;
  bool foreign = false;  // the server's rule says more than this form can
  bool read_only = false;
};
CORVANE_JSON_DECLARE(Rule);

// The automatic reply.
struct Vacation {
  bool is_enabled = false;
  std::optional<std::string> from_date;  // RFC 3339
  std::optional<std::string> to_date;    // RFC 3339
  std::optional<std::string> subject;
  std::optional<std::string> text_body;
  std::optional<std::string> html_body;
  std::string external_audience;
  std::optional<std::string> external_text_body;
};
CORVANE_JSON_DECLARE(Vacation);

struct OnlineMeeting {
  std::string provider;
  std::string join_url;
};
CORVANE_JSON_DECLARE(OnlineMeeting);

// True when some id is marked true in both maps.
bool in_any(const std::map<std::string, bool>& a, const std::map<std::string, bool>& b);

// How well a directory entry matches a lower-case query: 0 when the
// lower-cased name begins with it, 1 when the lower-cased e-mail or a word of
// the lower-cased name does, else 2. Callers sort by rank, then by the
// lower-cased name.
int directory_match_rank(std::string_view query, const DirectoryEntry& entry);

}  // namespace corvane::pim
