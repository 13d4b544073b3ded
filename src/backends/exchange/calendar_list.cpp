/*
 * Reads, creates, changes and deletes the calendars of one Graph mailbox and turns each into a
 * pim::Calendar with colour, rights and owner. list() fetches them and on the way refreshes, under
 * mu_, the set of foreign calendars that scoped_calendars() and ref_in() consult to decide whether
 * an event must be addressed through its calendar. calendars() builds on list(), probes foreign
 * calendars with is_readable() and lets add_sharing() complete the result. mu_ is not held during
 * a request here, so two threads may fetch the same thing and the later one to finish sets the
 * shared state.
 */
#include <algorithm>
#include <cstdio>

#include "backends/exchange/calendar_convert.h"
#include "backends/exchange/calendar_service.h"
#include "backends/exchange/graph_json.h"
#include "backends/exchange/mail_service.h"
#include "base/json.h"
#include "base/text.h"

namespace corvane::exchange {

using msgraph::query;
using msgraph::seg;

namespace {

const char* const kCalendarSelect =
    "id,name,color,hexColor,isDefaultCalendar,canEdit,canShare,isRemovable,owner,allowedOnlineMeetingProviders";

struct ColorRow {
  const char* name;
  const char* hex;
};
const ColorRow kColors[] = {
    {"lightBlue", "#a4bdfc"}, {"lightGreen", "#7ae7bf"},  {"lightOrange", "#ffb878"},
    {"lightGray", "#c2c2c2"}, {"lightYellow", "#fbd75b"}, {"lightTeal", "#46d6db"},
    {"lightPink", "#f691b2"}, {"lightBrown", "#d4a373"},  {"lightRed", "#ff887c"},
};

// Takes "#rrggbb" or "#rgb", with or without the "#"; short forms double each digit, so "#abc"
// becomes "aabbcc". The digit check must precede std::stoi, which throws on "zz" and stops early
// at "1g". On false r, g and b stay unset.
bool parse_hex(const std::string& text, int& r, int& g, int& b) {
  std::string s = trim(text);
  if (!s.empty() && s[0] == '#') s.erase(0, 1);
  if (s.size() == 3) s = std::string{s[0], s[0], s[1], s[1], s[2], s[2]};
  if (s.size() != 6 || !std::all_of(s.begin(), s.end(), [](char ch) { return std::isxdigit((unsigned char)ch); })) {
    return false;
  }
  r = std::stoi(s.substr(0, 2), nullptr, 16);
  g = std::stoi(s.substr(2, 2), nullptr, 16);
  b = std::stoi(s.substr(4, 2), nullptr, 16);
  return true;
}

// A 404 counts as a refusal just like a 403. For list() and is_readable() any other status is a
// failure that says nothing about access.
bool is_denied(const Error& e) { return msgraph::has_status(e, 403) || msgraph::has_status(e, 404); }

Error invalid_calendar(std::string text) { return Error::wrap(std::move(text), pim::ErrInvalidInput); }

std::string owner_address(const Json& cal) {
  const Json* o = member(cal, "owner");
  return o ? str(*o, "address") : std::string();
}

}  // namespace

std::string nearest_color(const std::string& hex) {
  int r, g, b;
  if (!parse_hex(hex, r, g, b)) return "auto";
  const ColorRow* best = nullptr;
  long best_d = 0;
  for (const auto& row : kColors) {
    int r2, g2, b2;
    parse_hex(row.hex, r2, g2, b2);
    long d = long(r - r2) * (r - r2) + long(g - g2) * (g - g2) + long(b - b2) * (b - b2);
    // Strictly smaller, so of two equally distant colours the earlier row of the table wins.
    if (!best || d < best_d) {
      best = &row;
      best_d = d;
    }
  }
  return best->name;
}

// Undoes EventRef::text() by splitting at the first "!". Both halves must be non-empty: "!abc" and
// "abc!" stay whole as plain event ids.
EventRef parse_event_ref(const std::string& id) {
  size_t bang = id.find('!');
  if (bang != std::string::npos && bang > 0 && bang + 1 < id.size()) return {id.substr(0, bang), id.substr(bang + 1)};
  return {"", id};
}

std::string graph_time(const Instant& t) {
  std::string s = Instant::from_unix(t.unix_seconds()).rfc3339();
  return s;  // whole seconds in UTC: "YYYY-MM-DDTHH:MM:SSZ"
}

// log_ is read through c_ because the client parameter has already been moved from; this relies on
// c_ being declared before log_ in the class.
CalendarService::CalendarService(std::shared_ptr<msgraph::Client> client, std::string root, std::string self)
    : c_(std::move(client)), root_(std::move(root)), log_(c_->log()), self_(std::move(self)) {}

// The person's own address becomes self_, so their own calendars get no owner entry in
// calendars(), while person_ still makes foreign() true for them.
std::shared_ptr<CalendarService> CalendarService::person(std::shared_ptr<msgraph::Client> client,
                                                         const msgraph::User& user) {
  auto s = std::make_shared<CalendarService>(client, "/users/" + seg(user.address()), user.address());
  s->person_ = true;
  return s;
}

// A calendar without an owner address counts as the mailbox's own unless this is a person's
// service.
bool CalendarService::foreign(const Json& cal) const {
  if (person_) return true;
  std::string owner = owner_address(cal);
  return !owner.empty() && !iequals(owner, self_);
}

std::vector<Json> CalendarService::list(const Context& ctx) {
  bool default_only;
  {
    std::lock_guard lock(mu_);
    default_only = default_only_;
  }
  std::vector<Json> cals;
  bool fallback = default_only;
  if (!default_only) {
    try {
      cals = c_->get_all(ctx, query(root_ + "/calendars", {{"$top", "250"}, {"$select", kCalendarSelect}}));
    } catch (const Error& e) {
      // The fallback is for other people's mailboxes only; for the account's own mailbox a refused
      // list is an error.
      if (!person_ || !is_denied(e)) throw;
      fallback = true;
    }
  }
  if (person_ && fallback) {
    cals = {c_->get(ctx, query(root_ + "/calendar", {{"$select", kCalendarSelect}}))};
    // Reached only once the default calendar was read. From then on list() skips the request for
    // the full list.
    default_only = true;
  }
  std::set<std::string> scoped;
  for (const auto& cal : cals) {
    if (foreign(cal)) scoped.insert(str(cal, "id"));
  }
  // The new state is stored in one step after the last request, so a failed fetch leaves the
  // earlier set and flags as they were.
  std::lock_guard lock(mu_);
  known_ = true;
  default_only_ = default_only;
  scoped_ = std::move(scoped);
  return cals;
}

// Fetches only if no list() has succeeded yet. A calendar shared later is missing here until
// calendars() or fingerprint() lists again.
std::set<std::string> CalendarService::scoped_calendars(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (known_) return scoped_;
  }
  list(ctx);
  std::lock_guard lock(mu_);
  return scoped_;
}

// Asks for at most one event id in the next 24 hours. Only success or refusal matters, so an empty
// day still means readable. Both answers are kept in readable_, and later calls send no request.
bool CalendarService::is_readable(const Context& ctx, const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = readable_.find(id); it != readable_.end()) return it->second;
  }
  Instant now = Instant::now();
  try {
    c_->get(ctx, query(root_ + "/calendars/" + seg(id) + "/calendarView",
                       {{"startDateTime", graph_time(now)},
                        {"endDateTime", graph_time(Instant::from_unix(now.unix_seconds() + 86400))},
                        {"$select", "id"},
                        {"$top", "1"}}));
  } catch (const Error& e) {
    if (!is_denied(e)) return true;  // not an answer about access: ask again next time
    std::lock_guard lock(mu_);
    readable_[id] = false;
    return false;
  }
  std::lock_guard lock(mu_);
  readable_[id] = true;
  return true;
}

std::vector<pim::Calendar> CalendarService::calendars(const Context& ctx) {
  std::vector<Json> cals = list(ctx);
  std::vector<pim::Calendar> out;
  for (size_t i = 0; i < cals.size(); ++i) {
    const Json& g = cals[i];
    pim::Calendar c;
    c.id = str(g, "id");
    c.name = str(g, "name");
    c.sort_order = std::int64_t(i);
    c.is_default = boolean(g, "isDefaultCalendar");
    c.is_visible = c.is_subscribed = true;
    c.color = str(g, "hexColor");
    // Graph's own hex value goes first; otherwise the colour name is looked up, and a name outside
    // the table leaves the colour empty.
    if (c.color.empty()) {
      for (const auto& row : kColors) {
        if (str(g, "color") == row.name) c.color = row.hex;
      }
    }
    bool readable = foreign(g) ? is_readable(ctx, c.id) : true;
    c.my_rights.may_read_free_busy = true;
    c.my_rights.may_read_items = readable;
    // An edit right alone is not enough: a calendar whose items cannot be read is not offered for
    // writing.
    c.my_rights.may_write_all = readable && boolean(g, "canEdit");
    c.free_busy_only = !readable;
    std::string owner = owner_address(g);
    // Someone else's calendar names its owner and gets no delete or share right. In a person's
    // service their own calendars get neither the owner nor those rights.
    if (!owner.empty() && !iequals(owner, self_)) {
      const Json* o = member(g, "owner");
      c.owner = pim::CalendarOwner{str(*o, "name"), owner};
    } else if (!person_) {
      c.my_rights.may_delete = boolean(g, "isRemovable") && !c.is_default;
      c.my_rights.may_share = boolean(g, "canShare");
    }
    if (c.my_rights.may_write_all) {
      for (const auto& p : items(g, "allowedOnlineMeetingProviders")) {
        if (p.is_string() && known_meeting_provider(p.get<std::string>())) {
          c.online_meeting_providers.push_back(p.get<std::string>());
        }
      }
    }
    out.push_back(std::move(c));
  }
  // No calendar is skipped above, so cals and out still match index by index.
  add_sharing(ctx, cals, out);
  return out;
}

// The whole shareWith map is checked before anything is sent. The other members are then saved by
// a second call without shareWith, and the sharing comes last.
std::string CalendarService::save_calendar(const Context& ctx, const std::string& id, const Json& patch) {
  if (patch.is_object() && patch.contains("shareWith")) {
    if (id.empty()) throw invalid_calendar("share a calendar after creating it");
    const Json& sw = patch["shareWith"];
    pim::ShareMap wish;
    // A null shareWith leaves the wish empty, the same as an empty object.
    if (!sw.is_null()) {
      if (!sw.is_object()) throw invalid_calendar("shareWith must be an object");
      for (auto it = sw.begin(); it != sw.end(); ++it) {
        if (!it.value().is_object()) throw invalid_calendar(fmt::format("invalid rights for {}", quote(it.key())));
        auto& rights = wish[it.key()];
        for (auto r = it.value().begin(); r != it.value().end(); ++r) {
          if (!r.value().is_boolean()) throw invalid_calendar(fmt::format("invalid rights for {}", quote(it.key())));
          rights[r.key()] = r.value().get<bool>();
        }
      }
    }
    Json rest = patch;
    rest.erase("shareWith");
    if (!rest.empty()) save_calendar(ctx, id, rest);
    set_sharing(ctx, id, wish);
    return id;
  }
  Json body = Json::object();
  // A blank name is ignored, not sent: an update then keeps the old name, and a creation fails
  // below for lack of one.
  if (const Json* n = member(patch, "name"); n && n->is_string() && !trim(n->get<std::string>()).empty()) {
    body["name"] = trim(n->get<std::string>());
  }
  if (const Json* col = member(patch, "color"); col && col->is_string() && !col->get<std::string>().empty()) {
    body["color"] = nearest_color(col->get<std::string>());
  }
  if (!id.empty()) {
    if (body.empty()) return id;
    c_->call(ctx, "PATCH", root_ + "/calendars/" + seg(id), &body, nullptr);
    return id;
  }
  if (!body.contains("name")) throw invalid_calendar("a calendar name is required");
  Json created;
  c_->call(ctx, "POST", root_ + "/calendars", &body, &created);
  return str(created, "id");
}

void CalendarService::delete_calendar(const Context& ctx, const std::string& id) {
  c_->call(ctx, "DELETE", root_ + "/calendars/" + seg(id), nullptr, nullptr);
}

std::string CalendarService::event_path(const std::string& calendar, const std::string& event) const {
  if (!calendar.empty()) return root_ + "/calendars/" + seg(calendar) + "/events/" + seg(event);
  return root_ + "/events/" + seg(event);
}

// Names the calendar only if it is foreign. If the calendars cannot be listed, the event is
// addressed directly under the mailbox.
EventRef CalendarService::ref_in(const Context& ctx, const std::string& calendar, const std::string& event) {
  if (calendar.empty()) return {"", event};
  try {
    if (scoped_calendars(ctx).count(calendar)) return {calendar, event};
  } catch (const Error&) {
  }
  return {"", event};
}

}  // namespace corvane::exchange
