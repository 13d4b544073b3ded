/*
 * Turns a CalDAV home set into calendars, events and occurrences, and writes changes back as
 * iCalendar objects. Ids are encoded hrefs, decoded against the home set before a request uses
 * them. Reading a range runs parallel queries under one read budget, then converts the objects in
 * parallel, each skipped on its own failure. Saving an existing event reads it, patches its JSON
 * form and puts it back with its etag, so that a change made in between is noticed. The last
 * calendar listing, kept behind a mutex, supplies the default calendar for new events.
 */
#include "backends/dav/calendars.h"

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "backends/dav/bounds.h"
#include "backends/dav/ids.h"
#include "backends/dav/refusal.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/json_object_builder.h"
#include "base/parallel.h"
#include "base/text.h"
#include "ical/basic_time.h"
#include "ical/content_line.h"
#include "ical/duration.h"
#include "ical/event_convert.h"
#include "ical/json_equal.h"
#include "pim/answer_occurrences.h"
#include "pim/fair_answer.h"
#include "pim/event.h"
#include "pim/invitations.h"
#include "pim/patch.h"
#include "pim/recurrence.h"
#include "pim/rule_ranges.h"
#include "pim/series_start.h"
#include "pim/work_budget.h"
#include "webdav/xml.h"

namespace corvane::dav {

const Error ErrNoFreeBusy = Error::known("dav: the server does not support free/busy requests");

namespace {

using webdav::QName;

const QName kCalendar{std::string(webdav::ns::caldav), "calendar"};
const QName kComponentSet{std::string(webdav::ns::caldav), "supported-calendar-component-set"};
const QName kDescription{std::string(webdav::ns::caldav), "calendar-description"};
const QName kTimezone{std::string(webdav::ns::caldav), "calendar-timezone"};
const QName kColor{std::string(webdav::ns::apple), "calendar-color"};
const QName kOrder{std::string(webdav::ns::apple), "calendar-order"};
const QName kCalendarData{std::string(webdav::ns::caldav), "calendar-data"};

constexpr std::size_t kParallelQueries = 4;
constexpr std::size_t kParallelConversions = 8;
// Two days in seconds, added on both sides of the range sent to the server: asking for 10 to 11
// June queries 8 to 13 June. The exact range is applied later, when the events are expanded in the
// display zone.
constexpr std::int64_t kQueryMargin = 48 * 3600;

// Reads a signed whole number and gives 0 for anything else: "-12" is -12, while "1.5", "+" and an
// empty text are 0. At most 18 characters are accepted, which keeps the value below 10^18, so
// neither the multiplication nor the negation can overflow.
std::int64_t parse_order(std::string_view text) {
  if (text.empty() || text.size() > 18) return 0;
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return 0;
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    v = v * 10 + (text[i] - '0');
  }
  return text[0] == '-' ? -v : v;
}

// Holds only the members that the patch has as strings; an empty result tells save_calendar that
// there is nothing to change. An empty name or description is still written, which clears it, but
// an empty color is passed over. The prefixes D, A and C must be declared by the request that
// carries the text.
std::string color_prop(const Json& object) {
  std::string out;
  if (!object.is_object()) return out;
  if (auto it = object.find("name"); it != object.end() && it->is_string()) {
    out += "<D:displayname>" + webdav::xml_escape(trim(it->get<std::string>())) + "</D:displayname>";
  }
  if (auto it = object.find("color"); it != object.end() && it->is_string() && !it->get<std::string>().empty()) {
    out += "<A:calendar-color>" + webdav::xml_escape(it->get<std::string>()) + "</A:calendar-color>";
  }
  if (auto it = object.find("description"); it != object.end() && it->is_string()) {
    out += "<C:calendar-description>" + webdav::xml_escape(it->get<std::string>()) + "</C:calendar-description>";
  }
  return out;
}

// The ids marked true in a top-level membership object ("calendarIds").
std::vector<std::string> marked_ids(const Json& object, const char* key) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return out;
  for (const auto& [id, v] : it->items()) {
    if (v.is_boolean() && v.get<bool>()) out.push_back(id);
  }
  return out;
}

// An empty participants map counts as none, so such an event gets no organizer and no invitations.
bool has_participants(const Json& event) {
  if (!event.is_object()) return false;
  auto it = event.find("participants");
  return it != event.end() && it->is_object() && !it->empty();
}

// Works on a copy, so the caller's patch stays whole; anything that is not an object becomes an
// empty one.
Json event_without(const Json& object, std::initializer_list<const char*> keys) {
  Json out = object.is_object() ? object : Json::object();
  for (const char* k : keys) out.erase(k);
  return out;
}

}  // namespace

// Cuts the alpha part from a nine-character color: "#FF2968FF" becomes "#FF2968". Other forms pass
// unchanged, with no check that they are colors.
std::string normalize_color(std::string_view color) {
  if (color.size() == 9 && color[0] == '#') return std::string(color.substr(0, 7));
  return std::string(color);
}

std::string basic_utc(const Instant& t) { return ical::format_basic_date_time(t.unix_seconds()) + "Z"; }

std::string calendar_query_body(const Instant& from, const Instant& to) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
         "<D:prop><D:getetag/><C:calendar-data/></D:prop>"
         "<C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\">"
         "<C:time-range start=\"" +
         basic_utc(Instant::from_unix(from.unix_seconds() - kQueryMargin)) + "\" end=\"" +
         basic_utc(Instant::from_unix(to.unix_seconds() + kQueryMargin)) +
         "\"/></C:comp-filter></C:comp-filter></C:filter></C:calendar-query>";
}

namespace {

// Lower case, without "mailto:".
std::string bare_address(std::string_view address) {
  std::string_view a = trim_view(address);
  if (istarts_with(a, "mailto:")) a.remove_prefix(7);
  return to_lower(a);
}

}  // namespace

// Keeps two forms of the user's addresses. own_addresses_ holds them bare and in lower case for
// comparing; own_address_ is the one written into events, with its "mailto:". The first mailto
// address the server names wins, and the account's own address stands in only when the server
// names none.
CalendarService::CalendarService(webdav::Endpoint endpoint, const Logger& log, const std::string& account_address)
    : c_(std::move(endpoint.client)),
      home_(std::move(endpoint.home_set)),
      log_(log.with({{"component", "caldav"}})),
      outbox_(std::move(endpoint.schedule_outbox)) {
  for (const auto& a : endpoint.calendar_user_addresses) {
    if (istarts_with(a, "mailto:")) {
      if (organizer_.empty()) organizer_ = a;
      own_addresses_.push_back(bare_address(a));
    }
  }
  if (!bare_address(account_address).empty()) {
    own_addresses_.push_back(bare_address(account_address));
    if (organizer_.empty()) own_address_ = "mailto:" + trim(account_address);
  }
  if (!organizer_.empty()) own_address_ = organizer_;
}

std::vector<pim::Calendar> CalendarService::calendars(const Context& ctx) {
  webdav::ReadBudget listing(kMaxListingBytes);
  auto responses = refused_in_plain_words("list the calendars", log_, [&] {
    return c_.propfind(
        ctx, home_, "1",
        {webdav::dav_name("resourcetype"), webdav::dav_name("displayname"),
         webdav::dav_name("current-user-privilege-set"), kComponentSet, kDescription, kTimezone, kColor, kOrder},
        {kMaxCollections, &listing});
  });
  std::vector<pim::Calendar> out;
  for (const auto& r : responses) {
    // A listing of depth 1 also answers for the home set itself, which is not one of its
    // calendars.
    if (!r.has_resource_type(kCalendar) || webdav::same_path(r.href, home_)) continue;
    // A server that names no component set leaves open what the collection holds, so it is kept;
    // only a set that is given and lacks VEVENT, such as a pure task list, rules it out.
    if (const auto* set = r.prop(kComponentSet); set != nullptr && !set->children.empty()) {
      bool events = std::any_of(set->children.begin(), set->children.end(),
                                [](const webdav::Node& n) { return iequals(n.attr("name"), "VEVENT"); });
      if (!events) continue;
    }
    pim::Calendar cal;
    cal.id = encode_id(r.href);
    cal.name = r.text(webdav::dav_name("displayname"));
    if (cal.name.empty()) cal.name = webdav::base_name(r.href);
    cal.description = r.text(kDescription);
    cal.color = normalize_color(r.text(kColor));
    cal.sort_order = parse_order(r.text(kOrder));
    cal.is_visible = true;
    cal.is_subscribed = true;
    cal.my_rights.may_read_items = true;
    cal.my_rights.may_write_all = r.can_write();
    cal.my_rights.may_delete = r.can_write();
    out.push_back(std::move(cal));
  }
  // Sorted before the default is picked, because the pick depends on this order. Calendars with
  // the same order and name stay as the server listed them.
  std::stable_sort(out.begin(), out.end(), [](const pim::Calendar& a, const pim::Calendar& b) {
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    return a.name < b.name;
  });
  // The first writable calendar becomes the default, and at most one does. With read-only
  // calendars alone there is none, and target_calendar then refuses an event that names no
  // calendar.
  for (auto& cal : out) {
    if (cal.my_rights.may_write_all) {
      cal.is_default = true;
      break;
    }
  }
  // Taken only for the copy, so that no other thread waits for the network.
  std::lock_guard lock(mu_);
  calendars_ = out;
  return out;
}

// An empty id creates a calendar; otherwise the given one is changed. A patch without usable
// properties sends no request and returns the id as it came, provided that it decodes.
std::string CalendarService::save_calendar(const Context& ctx, const std::string& calendar_id, const Json& patch) {
  const std::string props = color_prop(patch);
  if (!calendar_id.empty()) {
    const std::string href = decode_id(calendar_id, home_, IdKind::collection);
    if (!props.empty()) refused_in_plain_words("change the calendar", log_, [&] { c_.proppatch(ctx, href, props); });
    return calendar_id;
  }
  std::string name;
  if (patch.is_object()) {
    if (auto it = patch.find("name"); it != patch.end() && it->is_string()) name = trim(it->get<std::string>());
  }
  if (name.empty()) throw Error("calendar name is required");
  // The path comes from a fresh uid and not from the name, so two calendars may share a name and a
  // later renaming leaves the id as it is.
  const std::string href = with_slash(home_) + ical::new_uid() + "/";
  refused_in_plain_words("create the calendar", log_, [&] {
    c_.mkcalendar(ctx, href,
                  props +
                      "<C:supported-calendar-component-set><C:comp name=\"VEVENT\"/>"
                      "</C:supported-calendar-component-set>");
  });
  return encode_id(href);
}

void CalendarService::delete_calendar(const Context& ctx, const std::string& calendar_id) {
  const std::string href = decode_id(calendar_id, home_, IdKind::collection);
  refused_in_plain_words("delete the calendar", log_, [&] { c_.remove(ctx, href, ""); });
}

// No ids means every calendar of a fresh listing, which costs a request. Given ids are counted
// before any is decoded, and one bad id fails the whole call.
std::vector<std::string> CalendarService::calendar_hrefs(const Context& ctx, const std::vector<std::string>& ids) {
  std::vector<std::string> hrefs;
  if (!ids.empty()) {
    if (ids.size() > kMaxCollections) throw errorf("dav: more than {} calendars in one request", kMaxCollections);
    for (const auto& id : ids) hrefs.push_back(decode_id(id, home_, IdKind::collection));
    return hrefs;
  }
  for (const auto& cal : calendars(ctx)) hrefs.push_back(decode_id(cal.id, home_, IdKind::collection));
  return hrefs;
}

std::vector<CalendarService::CalendarObject> CalendarService::query(const Context& ctx, const std::string& href,
                                                                    const Instant& from, const Instant& to,
                                                                    webdav::ReadBudget& budget) const {
  // The queries of one answer share this budget, so one that starts after the others have used it
  // up fails here without asking the server.
  if (budget.exhausted()) throw budget.exceeded();
  std::vector<CalendarObject> out;
  auto responses = refused_in_plain_words("list the calendar", log_, [&] {
    return c_.report(ctx, href, "1", calendar_query_body(from, to), {webdav::kMaxResponses, &budget});
  });
  out.reserve(responses.size());
  for (auto& r : responses) {
    CalendarObject obj{std::move(r.href), r.etag(), r.text(kCalendarData)};
    r.props.clear();  // the answer's copy goes as soon as the object has its own
    // An answer without calendar data has nothing to expand and is dropped.
    if (!obj.data.empty()) out.push_back(std::move(obj));
  }
  return out;
}

std::vector<pim::Occurrence> CalendarService::occurrences(const Context& ctx,
                                                          const std::vector<std::string>& calendar_ids,
                                                          const Instant& from, const Instant& to,
                                                          pim::Zone display_zone) {
  return occurrence_answer(ctx, calendar_ids, from, to, display_zone, nullptr).occurrences;
}

// Works in three steps: the queries fill one slot per calendar, the objects of all slots are
// expanded together, and the calendars that failed are settled at the end. A calendar that cannot
// be read therefore does not cost the others their events. With a bound, each object also gets its
// own context and is skipped if it reached the bound before.
pim::OccurrenceAnswer CalendarService::occurrence_answer(const Context& ctx,
                                                         const std::vector<std::string>& calendar_ids,
                                                         const Instant& from, const Instant& to, pim::Zone display_zone,
                                                         pim::ObjectBound* bound) {
  const auto hrefs = calendar_hrefs(ctx, calendar_ids);
  struct Fetched {
    std::string calendar_id;
    std::vector<CalendarObject> objects;
    std::optional<Error> err;
  };
  std::vector<Fetched> fetched(hrefs.size());
  webdav::ReadBudget budget(kMaxCallBytes);
  // Each run writes only its own slot, so the slots need no lock, and they stay in the order of
  // hrefs whichever query ends first.
  parallel_for(hrefs.size(), kParallelQueries, [&](std::size_t i) {
    fetched[i].calendar_id = encode_id(hrefs[i]);
    try {
      fetched[i].objects = query(ctx, hrefs[i], from, to, budget);
    } catch (...) {
      // Kept rather than thrown, so that the other calendars still count.
      fetched[i].err = current_error();
    }
  });
  // A bound reached is the call's failure, never a silently shorter answer.
  for (const auto& f : fetched) {
    if (f.err && is(*f.err, webdav::ErrAnswerTooLarge)) throw *f.err;
  }

  // Reading and expanding the events takes longer than the query of a large
  // calendar: it is spread over the cores. Every object draws its work from
  // a budget of its own and a fair share of the whole answer's, and the
  // answer keeps its earliest occurrences within its bound.
  struct Object {
    const Fetched* calendar;
    const CalendarObject* object;
  };
  // These pointers lead into fetched, so neither it nor its object lists may change until the
  // expansion below is over.
  std::vector<Object> objects;
  for (const auto& f : fetched) {
    for (const auto& obj : f.objects) objects.push_back({&f, &obj});
  }
  // Gives an object's occurrences, or nothing when it is left out. An object can have more than
  // one turn; turn.again() keeps the later ones from logging the same thing twice.
  auto convert = [&](std::size_t k, pim::ObjectTurn& turn) -> std::optional<std::vector<pim::Occurrence>> {
    ctx.check();
    const CalendarObject& obj = *objects[k].object;
    const std::string id = encode_id(obj.href);
    // Asked before the data is parsed, since the parsing alone may be what took too long.
    if (bound != nullptr && bound->reached_before(id, obj.etag)) return std::nullopt;
    const Context octx = bound != nullptr ? bound->for_object(ctx, id) : ctx;
    try {
      octx.check();
      // An object larger than one can be opened to show or change is left
      // out unread: the answer says something is missing.
      if (object_size(obj.data) > kMaxObject) {
        log_.warn("skipping event larger than an object may be",
                  {{"href", obj.href}, {"bytes", static_cast<long long>(obj.data.size())}});
        turn.mark_cut();
        return std::nullopt;
      }
      // Hides the read budget of the same name outside: this one counts the work of reading and
      // expanding this object, not bytes from the server.
      pim::WorkBudget& budget = turn.budget(octx);
      pim::Event ev;
      try {
        // Its values and zones are read under its budget too.
        pim::BudgetScope scope(budget);
        ev = json::from_json<pim::Event>(ical::event_to_js(ical::parse_one(obj.data, "VCALENDAR")));
      } catch (...) {
        // Running out of time does not make the event unreadable. It goes on to the outer handler,
        // which tells the caller's leaving from the object's own bound.
        if (octx.done()) throw;
        const Error err = current_error();
        if (!turn.again()) {
          log_.log(pim::is_hostile_object(err) ? LogLevel::warn : LogLevel::debug, "skipping unreadable event",
                   {{"href", obj.href}, {"err", err}});
        }
        return std::nullopt;
      }
      ev.id = id;
      // The id of the calendar that was queried, in the same form as in the listing, so that the
      // two can be matched.
      ev.calendar_ids = {{objects[k].calendar->calendar_id, true}};
      auto occ = pim::expand_event(budget, ev, from, to, display_zone);
      if (budget.cut() && !turn.again()) log_.info("series cut short", {{"href", obj.href}});
      return occ;
    } catch (...) {
      // Must come before the test of octx: an object interrupted because the caller left would
      // otherwise be remembered as too slow and missing from later prefetches.
      if (ctx.done()) throw;
      const Error err = current_error();
      if (bound != nullptr && octx.done()) {
        bound->reached(id, obj.etag);
        return std::nullopt;
      }
      // An object no real calendar has is worth a warning; other failures are common.
      if (!turn.again()) {
        log_.log(pim::is_hostile_object(err) ? LogLevel::warn : LogLevel::debug, "skipping event",
                 {{"href", obj.href}, {"err", err}});
      }
      return std::nullopt;
    }
  };
  // hardware_concurrency may return 0 when the number is unknown, and at least one worker is
  // needed. The count is also capped: 16 cores give 8 workers, 4 cores give 4.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  pim::OccurrenceAnswer out =
      pim::expand_fairly(objects.size(), bound != nullptr ? bound->walk_steps() : pim::kMaxAnswerSteps,
                         std::min<std::size_t>(cores, kParallelConversions), convert);

  // Calendars the caller's leaving cut off would be named as unread.
  ctx.check();
  // Both lists follow the order of hrefs; a calendar that was read has an empty entry among the
  // failures.
  std::vector<std::string> ids;
  std::vector<std::optional<Error>> failures;
  for (std::size_t i = 0; i < hrefs.size(); ++i) {
    if (fetched[i].err) log_.warn("calendar query failed", {{"calendar", hrefs[i]}, {"err", *fetched[i].err}});
    ids.push_back(fetched[i].calendar_id);
    failures.push_back(std::move(fetched[i].err));
  }
  pim::settle_unread_calendars(out, ids, failures);
  if (out.cut) log_.warn("occurrences cut short", {{"kept", out.occurrences.size()}});
  return out;
}

namespace {

// An object as it was read, with the etag that a save sends back to show which state it changed.
struct Fetched {
  ical::Component cal;
  std::string etag;
};

const Error ErrObjectTooLarge = Error::known(
    fmt::format("the event is larger than the {} MB this program reads", kMaxObject >> 20), ErrorCode::too_large);

Fetched fetch(const Context& ctx, const webdav::Client& c, const std::string& href) {
  // Its bytes are never fewer than its size: what is cut here is too large.
  auto content = c.get(ctx, href, kMaxObject);
  if (object_size(content.data) > kMaxObject) throw ErrObjectTooLarge;
  try {
    return {ical::parse_one(content.data, "VCALENDAR"), content.etag};
  } catch (const Error& e) {
    // Names the href, as a parser's message alone would not say which object is broken.
    throw wrapf(e, "invalid calendar object {}: {}", href, e);
  }
}

// An object the program would not read back is not written: the stored one
// stays as it was.
Error unreadable() {
  return Error(
      fmt::format("the event would be larger than the {} MB this program reads, so it was not saved", kMaxObject >> 20),
      ErrorCode::too_large);
}

void refuse_unreadable(const std::string& object) {
  if (object_size(object) > kMaxObject) throw unreadable();
}

// The object written, refused early when it surely could not be read back.
template <class Write>
ical::Component written_object(Write&& write) {
  // The bound goes into the conversion, so a far too large event is stopped while it is built and
  // not after all its text exists. Other errors pass through unchanged.
  try {
    return write(kMaxObject);
  } catch (const Error& e) {
    if (is(e, ical::ErrLargerThanBound)) throw unreadable();
    throw;
  }
}

}  // namespace

// Counts an object as if each line ended in carriage return and line feed, because XML readers
// reduce that pair to a line feed. The same object then has one size whether it came in a report
// or by a plain read: "a\nb" is 3 bytes, plus 1 for the bare line feed and 2 for the missing last
// end, so 6, just like "a\r\nb\r\n".
std::size_t object_size(std::string_view object) {
  std::size_t bare = 0;  // line feeds without their carriage return
  for (std::size_t i = object.find('\n'); i != std::string_view::npos; i = object.find('\n', i + 1)) {
    if (i == 0 || object[i - 1] != '\r') ++bare;
  }
  // An XML reader may also trim the last line's end.
  const std::size_t last_end = !object.empty() && object.back() != '\n' ? 2 : 0;
  return object.size() + bare + last_end;
}

Json CalendarService::event(const Context& ctx, const std::string& event_id) {
  const std::string href = decode_id(event_id, home_, IdKind::object);
  auto f = refused_in_plain_words("read the event", log_, [&] { return fetch(ctx, c_, href); });
  Json js;
  pim::WholeReading(ctx).run([&] { js = ical::event_to_js(f.cal); });
  // Set after the conversion, so that the id the caller asked with and the calendar taken from the
  // href replace whatever the object's data said.
  json::set_member(js, "id", event_id);
  json::set_member(js, "calendarIds", Json::object({{encode_id(parent_of(href)), true}}));
  return js;
}

// Takes the first calendar marked true, or else the default of the last listing. Until calendars()
// has run there is no default, and a new event without a calendar is refused.
std::string CalendarService::target_calendar(const Json& object) {
  auto marked = marked_ids(object, "calendarIds");
  if (!marked.empty()) return decode_id(marked.front(), home_, IdKind::collection);
  std::string id;
  {
    std::lock_guard lock(mu_);
    for (const auto& cal : calendars_) {
      if (cal.is_default) id = cal.id;
    }
  }
  if (id.empty()) throw Error("no calendar selected");
  return decode_id(id, home_, IdKind::collection);
}

// Puts the user's address on the organizer and on owners among the participants, but only where
// the present value is missing, empty or already the user's; somebody else's organizer stays. An
// event without participants is left alone. The callback, if given, hears the top-level member
// before it changes, so that a save can record the old value.
void CalendarService::use_own_address(Json& event, const std::function<void(const char*)>& keep) const {
  if (!has_participants(event)) return;
  auto own = [&](const Json& v) {
    if (!v.is_string()) return v.is_null();
    const std::string a = bare_address(v.get<std::string>());
    return a.empty() || std::find(own_addresses_.begin(), own_addresses_.end(), a) != own_addresses_.end();
  };
  auto set_own = [&](Json& object, const char* key) {
    // A participant is nested, so the member to record is the whole participants map; for the
    // event itself it is the key.
    if (keep) keep(&object == &event ? key : "participants");
    if (own_address_.empty()) {
      object.erase(key);  // never an empty "mailto:"
    } else {
      json::set_member(object, key, own_address_);
    }
  };
  auto it = event.find("organizerCalendarAddress");
  if (it == event.end() || own(*it)) set_own(event, "organizerCalendarAddress");
  for (auto& [key, p] : event["participants"].items()) {
    if (!p.is_object()) continue;
    const Json& roles = ical::member(p, "roles");
    const Json& owner = ical::member(roles, "owner");
    if (!owner.is_boolean() || !owner.get<bool>()) continue;
    // An owner without any address member stays without one; a null or empty address is filled in.
    if (p.contains("calendarAddress") && own(p["calendarAddress"])) set_own(p, "calendarAddress");
  }
}

ScheduleReport CalendarService::schedule_status(const Context& ctx, const std::string& href) const {
  // The event is already saved when this runs, so a failed read is logged and not reported as a
  // failed save.
  try {
    return schedule_report(c_.get(ctx, href, kMaxObject).data);
  } catch (const Error& e) {
    log_.warn("could not read the scheduling status", {{"href", href}, {"err", e}});
    return {};
  }
}

ScheduleReport schedule_report(std::string_view object) {
  std::vector<pim::AttendeeSchedule> attendees;
  ical::Component cal = ical::parse_one(object, "VCALENDAR");
  for (const auto* ev : cal.children_named("VEVENT")) {
    const auto* org = ev->prop("ORGANIZER");
    const std::string organizer = org ? to_lower(trim(org->value)) : "";
    for (const auto* a : ev->props_named("ATTENDEE")) {
      const std::string who = trim(a->value);
      // The organizer is often listed as an attendee too, but needs no invitation.
      if (to_lower(who) == organizer) continue;
      const std::string agent = trim(a->param("SCHEDULE-AGENT"));
      // The last value is true when an agent other than SERVER is named, which means that the
      // server will not invite this attendee. A missing agent counts as SERVER, the standard's
      // default.
      attendees.push_back({who, trim(a->param("SCHEDULE-STATUS")), !agent.empty() && !iequals(agent, "SERVER")});
    }
  }
  pim::EventSaved saved;
  pim::report_invitations(attendees, saved);
  ScheduleReport out;
  out.undelivered = std::move(saved.undelivered);
  out.nobody = saved.invitations == "not-sent";
  // One attendee whom the server handles and has given a status is enough to show that it acted on
  // the invitations.
  out.told = std::any_of(attendees.begin(), attendees.end(),
                         [](const auto& a) { return !a.left_to_client && !a.status.empty(); });
  return out;
}

std::string CalendarService::save_event(const Context& ctx, const std::string& event_id, const Json& patch,
                                        bool send_scheduling) {
  return save_event_reporting(ctx, event_id, patch, send_scheduling).id;
}

pim::EventSaved CalendarService::save_event_reporting(const Context& ctx, const std::string& event_id,
                                                      const Json& patch, bool send_scheduling) {
  pim::EventSaved saved;
  bool invites = false;
  // Called once the writing is done. It reads invites by reference, which is set only after the
  // final participants are known.
  auto report = [&](const std::string& href) {
    saved.id = encode_id(href);
    if (!invites) return saved;
    // Without an outbox the server does no scheduling, so there is no status worth reading.
    if (outbox_.empty()) {
      saved.invitations = "not-sent";
      return saved;
    }
    ScheduleReport r = schedule_status(ctx, href);
    // The order matters: nobody goes before told, because a status can also say that delivery
    // failed. "requested" is left for attendees without any status yet.
    saved.invitations = r.nobody ? "not-sent" : r.told ? "sent" : "requested";
    saved.undelivered = std::move(r.undelivered);
    return saved;
  };
  if (event_id.empty()) {
    const std::string cal = target_calendar(patch);
    // Both members belong to the place of the object and not to its content: the calendar is
    // already in cal, and the id follows from the href.
    Json object = event_without(patch, {"id", "calendarIds"});
    use_own_address(object);
    invites = send_scheduling && has_participants(object);
    ical::Component tree =
        written_object([&](std::size_t bound) { return ical::event_from_js(object, nullptr, {}, nullptr, bound); });
    std::string uid;
    // Read back from the finished tree, so that the file name matches the UID in the object even
    // when the patch had none.
    if (auto events = tree.children_named("VEVENT"); !events.empty()) uid = events.front()->text("UID");
    const std::string href = with_slash(cal) + safe_name(uid) + ".ics";
    std::string body = tree.bytes();
    // Frees the tree before the upload, so that a large event is not held in two forms.
    tree = {};
    refuse_unreadable(body);
    refused_in_plain_words("save the event", log_,
                           [&] { c_.put(ctx, href, "text/calendar; charset=utf-8", std::move(body), "", true); });
    return report(href);
  }

  const std::string href = decode_id(event_id, home_, IdKind::object);
  // Decoded before anything is written, so that a bad target changes nothing.
  std::vector<std::string> targets;
  for (const auto& id : marked_ids(patch, "calendarIds")) targets.push_back(decode_id(id, home_, IdKind::collection));
  const Json changes = event_without(patch, {"id", "uid", "calendarIds"});
  // At most two rounds. If the object changed between read and write, the put fails its
  // precondition, and the second round applies the same changes to the newly read state. A second
  // clash, or any other error, goes to the caller.
  for (int attempt = 0;; ++attempt) {
    auto f = refused_in_plain_words("read the event", log_, [&] { return fetch(ctx, c_, href); });
    std::string body;
    // What is written back must hold every value the object has.
    pim::WholeReading(ctx).run([&] {
      Json js = ical::event_to_js(f.cal);
      // The members the change may touch, as they were: the rest of the
      // map, which may be large, is not held twice.
      Json before = Json::object();
      // Only the first call for a key counts, so a later one cannot replace the old value with a
      // changed one. A member the event lacks is recorded as null.
      auto keep = [&](const std::string& key) {
        if (!before.contains(key)) json::set_member(before, key, json::member_or_null(js, key));
      };
      for (const auto& key : pim::patched_members(changes)) keep(key);
      // What a moved series start takes along.
      static constexpr const char* kSeries[] = {"start", "timeZone", "showWithoutTime", "recurrenceRules",
                                                "recurrenceOverrides"};
      // Looks at the first three names only: a change of start, zone or all-day form moves the
      // series, while a change of the rules alone does not. On a move all five are recorded, since
      // rules and overrides may follow the start.
      const bool moves = std::any_of(std::begin(kSeries), std::begin(kSeries) + 3,
                                     [&](const char* key) { return before.contains(key); });
      if (moves) {
        for (const char* key : kSeries) keep(key);
      }
      // Everything the patch may touch has to be in before by now; after this line the old values
      // are gone from js.
      pim::apply_patch(js, changes);
      const auto renamed = moves ? pim::follow_series_start(before, js) : std::map<std::string, std::string>();
      use_own_address(js, keep);
      // Decided on the patched event, so a change that adds the first participant sends
      // invitations.
      invites = send_scheduling && has_participants(js);
      ical::Component written = written_object([&](std::size_t bound) {
        // Gives the read tree away, so f.cal cannot be used afterwards; a second round has to read
        // the object again. before tells the conversion which members may differ from it.
        return ical::event_from_js(js, std::move(f.cal), renamed, ical::ChangedMembers{before}, bound);
      });
      // Both are dropped before the text is made, so that the JSON form and the full text of a
      // large event are not in memory together.
      js = Json();
      before = Json();
      body = written.bytes();
    });
    f.cal = {};
    refuse_unreadable(body);
    try {
      refused_in_plain_words("save the event", log_, [&] {
        c_.put(ctx, href, "text/calendar; charset=utf-8", std::move(body), f.etag, false);
      });
      break;
    } catch (const Error& e) {
      if (attempt == 0 && is(e, webdav::ErrPrecondition)) continue;
      throw;
    }
  }
  const std::string parent = parent_of(href);
  // No target, or one that is the present calendar, means that the event stays where it is, even
  // if others are marked as well.
  if (targets.empty() ||
      std::any_of(targets.begin(), targets.end(), [&](const std::string& t) { return webdav::same_path(t, parent); })) {
    return report(href);
  }
  // The file name is kept and only the folder changes. Of several targets the first one is used.
  const std::string dest = with_slash(targets.front()) + webdav::base_name(href);
  try {
    // The changed content is already written, so a failed move leaves the event updated in its old
    // calendar, and the wrapped message names the step that failed.
    refused_in_plain_words("move the event to the other calendar", log_, [&] { c_.move(ctx, href, dest, false); });
  } catch (const Error& e) {
    throw wrapf(e, "move event to calendar: {}", e);
  }
  return report(dest);
}

void CalendarService::delete_event(const Context& ctx, const std::string& event_id, bool) {
  const std::string href = decode_id(event_id, home_, IdKind::object);
  refused_in_plain_words("delete the event", log_, [&] { c_.remove(ctx, href, ""); });
}

std::string CalendarService::fingerprint(const Context& ctx) { return dav::fingerprint(ctx, c_, home_); }

}  // namespace corvane::dav
