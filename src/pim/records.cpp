/*
 * Ties the calendar, address book, directory, mail rule and vacation records to their JSON forms,
 * and holds a few small helpers that work on events and id maps. Each table pairs the JSON name of
 * a member with the C++ member that carries it, so both directions follow from one list. An Event
 * may come with its recurrence rule under either of two names, which is why normalize() has to run
 * before code that reads only the list. It changes the event in place, while location() and
 * in_any() leave what they read as it was.
 */
#include "pim/records.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "pim/event.h"

namespace corvane::pim {

using json::empty_as_value;
using json::field;
using json::omit_empty;

// In these tables the quoted names are the wire format: a C++ member can be renamed freely, while
// a changed string changes what the other side has to send and read. The two do not always match:
// Occurrence::free_busy travels as "freeBusyStatus", Occurrence::is_private as "private" and
// Event::excluded_rules as "excludedRecurrenceRules". Members marked omit_empty are left out when
// empty, so a reader has to take a missing one as empty.
CORVANE_JSON_RECORD(NDay, field("day", &NDay::day), field("nthOfPeriod", &NDay::nth_of_period, omit_empty))

CORVANE_JSON_RECORD(
    RecurrenceRule, field("frequency", &RecurrenceRule::frequency),
    field("interval", &RecurrenceRule::interval, omit_empty), field("count", &RecurrenceRule::count, omit_empty),
    field("until", &RecurrenceRule::until, omit_empty), field("byDay", &RecurrenceRule::by_day, omit_empty),
    field("byMonthDay", &RecurrenceRule::by_month_day, omit_empty),
    field("byMonth", &RecurrenceRule::by_month, omit_empty),
    field("bySetPosition", &RecurrenceRule::by_set_position, omit_empty),
    field("firstDayOfWeek", &RecurrenceRule::first_day_of_week, omit_empty),
    field("byYearDay", &RecurrenceRule::by_year_day, omit_empty),
    field("byWeekNo", &RecurrenceRule::by_week_no, omit_empty), field("byHour", &RecurrenceRule::by_hour, omit_empty),
    field("byMinute", &RecurrenceRule::by_minute, omit_empty),
    field("bySecond", &RecurrenceRule::by_second, omit_empty), field("rscale", &RecurrenceRule::rscale, omit_empty),
    field("skip", &RecurrenceRule::skip, omit_empty))

CORVANE_JSON_RECORD(
    Occurrence, field("eventId", &Occurrence::event_id), field("calendarId", &Occurrence::calendar_id),
    field("title", &Occurrence::title), field("start", &Occurrence::start), field("end", &Occurrence::end),
    field("allDay", &Occurrence::all_day), field("location", &Occurrence::location, omit_empty),
    field("recurring", &Occurrence::recurring), field("recurrenceId", &Occurrence::recurrence_id, omit_empty),
    field("freeBusyStatus", &Occurrence::free_busy, omit_empty), field("status", &Occurrence::status, omit_empty),
    field("hasAlerts", &Occurrence::has_alerts, omit_empty), field("private", &Occurrence::is_private, omit_empty),
    field("seriesCut", &Occurrence::series_cut, omit_empty), field("answerCut", &Occurrence::answer_cut, omit_empty))

CORVANE_JSON_RECORD(CalendarRights, field("mayReadFreeBusy", &CalendarRights::may_read_free_busy),
                    field("mayReadItems", &CalendarRights::may_read_items),
                    field("mayWriteAll", &CalendarRights::may_write_all),
                    field("mayDelete", &CalendarRights::may_delete), field("mayShare", &CalendarRights::may_share),
                    field("mayAdmin", &CalendarRights::may_admin))

CORVANE_JSON_RECORD(CalendarOwner, field("name", &CalendarOwner::name, omit_empty),
                    field("email", &CalendarOwner::email))

CORVANE_JSON_RECORD(Calendar, field("id", &Calendar::id), field("name", &Calendar::name),
                    field("description", &Calendar::description, omit_empty),
                    field("color", &Calendar::color, omit_empty), field("sortOrder", &Calendar::sort_order),
                    field("isVisible", &Calendar::is_visible), field("isDefault", &Calendar::is_default),
                    field("isSubscribed", &Calendar::is_subscribed),
                    field("timeZone", &Calendar::time_zone, omit_empty), field("myRights", &Calendar::my_rights),
                    field("shareWith", &Calendar::share_with, omit_empty),
                    field("shareNames", &Calendar::share_names, omit_empty),
                    field("owner", &Calendar::owner, omit_empty),
                    field("freeBusyOnly", &Calendar::free_busy_only, omit_empty),
                    field("rightNames", &Calendar::right_names, omit_empty),
                    field("onlineMeetingProviders", &Calendar::online_meeting_providers, omit_empty))

CORVANE_JSON_RECORD(AddressBookRights, field("mayRead", &AddressBookRights::may_read),
                    field("mayWrite", &AddressBookRights::may_write),
                    field("mayDelete", &AddressBookRights::may_delete),
                    field("mayShare", &AddressBookRights::may_share), field("mayAdmin", &AddressBookRights::may_admin))

CORVANE_JSON_RECORD(AddressBook, field("id", &AddressBook::id), field("name", &AddressBook::name),
                    field("sortOrder", &AddressBook::sort_order), field("isDefault", &AddressBook::is_default),
                    field("myRights", &AddressBook::my_rights),
                    field("shareWith", &AddressBook::share_with, omit_empty),
                    field("rightNames", &AddressBook::right_names, omit_empty))

CORVANE_JSON_RECORD(BusyPeriod, field("start", &BusyPeriod::start), field("end", &BusyPeriod::end),
                    field("status", &BusyPeriod::status), field("title", &BusyPeriod::title, omit_empty))

CORVANE_JSON_RECORD(Availability, field("email", &Availability::email), field("name", &Availability::name, omit_empty),
                    field("known", &Availability::known), field("noAccess", &Availability::no_access, omit_empty),
                    field("busy", &Availability::busy, empty_as_value),  // the page iterates it: [] rather than null
                    field("error", &Availability::error, omit_empty))

CORVANE_JSON_RECORD(DirectoryEntry, field("name", &DirectoryEntry::name), field("email", &DirectoryEntry::email),
                    field("kind", &DirectoryEntry::kind), field("jobTitle", &DirectoryEntry::job_title, omit_empty),
                    field("department", &DirectoryEntry::department, omit_empty))

CORVANE_JSON_RECORD(Rule, field("id", &Rule::id, omit_empty), field("name", &Rule::name), field("field", &Rule::field),
                    field("value", &Rule::value), field("action", &Rule::action), field("target", &Rule::target),
                    field("stop", &Rule::stop), field("enabled", &Rule::enabled),
                    field("foreign", &Rule::foreign, omit_empty), field("readOnly", &Rule::read_only, omit_empty))

CORVANE_JSON_RECORD(Vacation, field("isEnabled", &Vacation::is_enabled), field("fromDate", &Vacation::from_date),
                    field("toDate", &Vacation::to_date), field("subject", &Vacation::subject),
                    field("textBody", &Vacation::text_body), field("htmlBody", &Vacation::html_body),
                    field("externalAudience", &Vacation::external_audience, omit_empty),
                    field("externalTextBody", &Vacation::external_text_body, omit_empty))

CORVANE_JSON_RECORD(OnlineMeeting, field("provider", &OnlineMeeting::provider),
                    field("joinUrl", &OnlineMeeting::join_url))

CORVANE_JSON_RECORD(EventLocation, field("name", &EventLocation::name))

CORVANE_JSON_RECORD(Event, field("id", &Event::id), field("calendarIds", &Event::calendar_ids),
                    field("title", &Event::title), field("start", &Event::start), field("timeZone", &Event::time_zone),
                    field("timeZones", &Event::time_zones, omit_empty), field("duration", &Event::duration),
                    field("showWithoutTime", &Event::show_without_time),
                    field("recurrenceRules", &Event::recurrence_rules),
                    field("recurrenceRule", &Event::recurrence_rule, omit_empty),
                    field("recurrenceOverrides", &Event::recurrence_overrides),
                    field("excludedRecurrenceRules", &Event::excluded_rules), field("locations", &Event::locations),
                    field("freeBusyStatus", &Event::free_busy_status), field("status", &Event::status),
                    field("privacy", &Event::privacy), field("alerts", &Event::alerts))

CORVANE_JSON_RECORD(Override, field("excluded", &Override::excluded, omit_empty),
                    field("title", &Override::title, omit_empty), field("start", &Override::start, omit_empty),
                    field("duration", &Override::duration, omit_empty),
                    field("locations", &Override::locations, omit_empty))

std::string Event::location() const {
  // Only the names are gathered; the ids that key the locations play no part in the text. Two
  // locations of the same name both appear.
  std::vector<std::string> names;
  for (const auto& [id, loc] : locations) {
    // A location without a name would otherwise leave a bare "; " in the joined text.
    if (!loc.name.empty()) names.push_back(loc.name);
  }
  // The map's own order does not follow the names, so sorting makes the text depend on the names
  // alone: "Room 2" under l1 and "Annex" under l2 give "Annex; Room 2", and the same with the ids
  // swapped. The comparison goes by bytes, so "annex" would come after "Room 2".
  std::sort(names.begin(), names.end());
  return join(names, "; ");
}

// Brings the two ways of giving a rule to one: afterwards recurrence_rule is unset in every case
// and any rule stands in recurrence_rules. A second call therefore changes nothing. The excluded
// rules and the overrides are not touched.
void Event::normalize() {
  // The list wins: when it already has an entry, the single rule is not appended but dropped by
  // the reset below. With an empty list and a single rule, the list ends up with exactly that one.
  if (recurrence_rules.empty() && recurrence_rule) recurrence_rules.push_back(std::move(*recurrence_rule));
  // Needed after the move as well, since a holder whose value was moved out still counts as set;
  // the event would otherwise keep a hollow rule beside the list.
  recurrence_rule.reset();
}

// Tells whether some id is marked true in both maps. Swapping the arguments changes only the work,
// one lookup in b for each marked id of a up to the first match, and not the result. An empty map
// on either side gives false.
bool in_any(const std::map<std::string, bool>& a, const std::map<std::string, bool>& b) {
  for (const auto& [id, marked] : a) {
    // An id that is present but false counts as absent: {"x": true, "y": false} against {"y":
    // true} gives false, as "x" is not found and "y" is skipped here.
    if (!marked) continue;
    auto it = b.find(id);
    // Presence in b is not enough, its mark has to be true too: {"x": true} against {"x": false}
    // goes on to the next id and ends in false.
    if (it != b.end() && it->second) return true;
  }
  return false;
}

}  // namespace corvane::pim
