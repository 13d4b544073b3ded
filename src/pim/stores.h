#pragma once
// The store interfaces through which the account manager and the API server
// reach an account's calendars, contacts, directory, availability, automatic
// reply, rules and online meetings. Every operation takes the cancellation
// context first and throws corvane::Error; ids are the backend's opaque texts.
// Events and cards are JSON objects (JSCalendar and JSContact shaped);
// changes to existing ones are patch objects (patch.h).

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/instant.h"
#include "base/json_fwd.h"
#include "pim/object_bound.h"
#include "pim/records.h"
#include "pim/zone.h"

namespace corvane::pim {

class Fingerprinter;

// Input a store cannot use; stores wrap it (ErrInvalidInput's text, ": " and the detail) so that the API
// answers 400.
extern const Error ErrInvalidInput;  // "invalid input"
// A feature the account's server lacks; the API answers 400 with the same
// text as for accounts whose kind has no such feature.
extern const Error ErrNotSupported;  // "bad request: feature not supported by this account"

// What a save did with the invitations it was asked to send.
struct EventSaved {
  std::string id;
  // "sent": handed to the server to send; "not-sent": the event is saved,
  // but the server sends no invitations; "requested": the server was asked
  // to send them and said nothing of what it did; empty: none were asked for.
  std::string invitations;
  // Attendees the server reports it scheduled nothing for, each with the
  // server's status ("mailto:bob@example.org" to "3.7;Invalid calendar user"),
  // empty when it gave that attendee none but others one.
  std::map<std::string, std::string> undelivered;
};

class CalendarStore {
 public:
  virtual ~CalendarStore() = default;

  virtual std::vector<Calendar> calendars(const Context& ctx) = 0;
  virtual void delete_calendar(const Context& ctx, const std::string& calendar_id) = 0;
  // notify: attendees are told of the cancellation.
  virtual void delete_event(const Context& ctx, const std::string& event_id, bool notify) = 0;
  // The whole event as a JSCalendar-shaped object.
  virtual Json event(const Context& ctx, const std::string& event_id) = 0;
  // The instances overlapping [from, to) in the given calendars (all when
  // the list is empty), sorted by start; display_zone places all-day and
  // floating events.
  virtual std::vector<Occurrence> occurrences(const Context& ctx, const std::vector<std::string>& calendar_ids,
                                              const Instant& from, const Instant& to, Zone display_zone) = 0;
  // occurrences, each object read and expanded under the bound's context for
  // it; objects that reached the bound are left out.
  std::vector<Occurrence> occurrences_bounded(const Context& ctx, const std::vector<std::string>& calendar_ids,
                                              const Instant& from, const Instant& to, Zone display_zone,
                                              ObjectBound& bound) {
    return occurrence_answer(ctx, calendar_ids, from, to, display_zone, &bound).occurrences;
  }
  // The occurrences as one answer within the answer's bounds
  // (answer_occurrences.h), with its mark as a whole; with a bound, as
  // occurrences_bounded. Every backend fills one; the default gives a
  // store's occurrences as they come, cut when one says so.
  virtual OccurrenceAnswer occurrence_answer(const Context& ctx, const std::vector<std::string>& calendar_ids,
                                             const Instant& from, const Instant& to, Zone display_zone,
                                             ObjectBound* bound);
  // An empty id creates a calendar from the object ("name", "color",
  // "description"); otherwise the object patches the calendar. Gives the id.
  virtual std::string save_calendar(const Context& ctx, const std::string& calendar_id, const Json& patch) = 0;
  // An empty id creates the event from the object; otherwise the object
  // patches the stored event. send_scheduling: invitations or updates go to
  // the attendees. Gives the id.
  virtual std::string save_event(const Context& ctx, const std::string& event_id, const Json& patch,
                                 bool send_scheduling) = 0;
  // save_event, telling what became of the invitations. The default suits
  // stores whose server sends every invitation it is asked to.
  virtual EventSaved save_event_reporting(const Context& ctx, const std::string& event_id, const Json& patch,
                                          bool send_scheduling) {
    return {save_event(ctx, event_id, patch, send_scheduling), send_scheduling ? "sent" : "", {}};
  }
  // The store's fingerprint of its calendars; null when it has none.
  virtual Fingerprinter* calendar_fingerprints() { return nullptr; }
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;

  virtual std::vector<AddressBook> address_books(const Context& ctx) = 0;
  // The cards of the given books (all books when the list is empty).
  virtual std::vector<Json> contacts(const Context& ctx, const std::vector<std::string>& book_ids) = 0;
  // The same cards as the text of a JSON array, as json::encode writes them,
  // within the bounds of one list (answer_cards.h); stores that can write it
  // without holding the cards give it directly, through the same bounds.
  virtual std::string contacts_text(const Context& ctx, const std::vector<std::string>& book_ids);
  // One card read whole, as a change reads it (card_reading.h), so that an
  // editor of a card the list cut sees every entry it could touch: its id
  // and members; which books hold it is the list's to say. Past the whole
  // bound it throws ErrCardTooLarge.
  virtual Json contact(const Context& ctx, const std::string& card_id) = 0;
  virtual void delete_address_book(const Context& ctx, const std::string& book_id) = 0;
  virtual void delete_contact(const Context& ctx, const std::string& card_id) = 0;
  // An empty id creates a book with the name, else renames it. Gives the id.
  virtual std::string save_address_book(const Context& ctx, const std::string& book_id, const std::string& name) = 0;
  // An empty id creates the card from the object, else patches it. Gives the id.
  virtual std::string save_contact(const Context& ctx, const std::string& card_id, const Json& patch) = 0;
  // The store's fingerprint of its contacts; null when it has none.
  virtual Fingerprinter* contact_fingerprints() { return nullptr; }
};

class DirectoryStore {
 public:
  virtual ~DirectoryStore() = default;
  // Best matches first, at most limit entries.
  virtual std::vector<DirectoryEntry> search_directory(const Context& ctx, const std::string& text, int limit) = 0;
};

class AvailabilityStore {
 public:
  virtual ~AvailabilityStore() = default;
  // One answer per address, in the order asked.
  virtual std::vector<Availability> availability(const Context& ctx, const std::vector<std::string>& emails,
                                                 const Instant& from, const Instant& to) = 0;
};

class VacationStore {
 public:
  virtual ~VacationStore() = default;
  virtual void set_vacation(const Context& ctx, const Vacation& vacation) = 0;
  virtual Vacation vacation(const Context& ctx) = 0;
};

class RuleStore {
 public:
  virtual ~RuleStore() = default;
  // The action names the server accepts; asks nothing of the server.
  virtual std::vector<std::string> rule_actions() = 0;
  // The rules in evaluation order.
  virtual std::vector<Rule> rules(const Context& ctx) = 0;
  // Makes the server's rules equal to the list, in its order.
  virtual void set_rules(const Context& ctx, const std::vector<Rule>& rules) = 0;
};

class OnlineMeetingStore {
 public:
  virtual ~OnlineMeetingStore() = default;
  virtual OnlineMeeting create_online_meeting(const Context& ctx, const std::string& provider,
                                              const std::string& subject, const Instant& start, const Instant& end) = 0;
  // The provider names, the default first; never empty.
  virtual std::vector<std::string> providers(const Context& ctx) = 0;
};

// Offered by calendar and contact stores that can tell cheaply whether
// anything changed: two equal texts mean no change between them. The
// account manager polls it and announces a change when the text differs.
class Fingerprinter {
 public:
  virtual ~Fingerprinter() = default;
  virtual std::string fingerprint(const Context& ctx) = 0;
};

}  // namespace corvane::pim
