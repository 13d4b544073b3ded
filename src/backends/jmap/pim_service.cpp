// The frame of the service (account resolution, calls, capabilities) and its
// calendar side: calendars, occurrences, events, invitations.

#include "backends/jmap/pim_service.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "backends/jmap/json_fields.h"
#include "backends/jmap/mail_service.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/json_bounds.h"
#include "base/text.h"
#include "pim/answer_occurrences.h"
#include "pim/fair_answer.h"
#include "pim/patch.h"
#include "pim/recurrence.h"
#include "pim/rule_ranges.h"
#include "pim/series_start.h"

namespace corvane::jmapmail {

using jmap::kCalendars;

namespace {

// Only the count of whole Unix seconds goes into the text, so a fraction of a second in the
// caller's instant never reaches the query filter.
std::string event_query_utc_text(const Instant& t) { return Instant::from_unix(t.unix_seconds()).rfc3339(); }

// Keeps every key of the object but reads any value that is not a boolean as false: {"a": true,
// "b": 1} gives a=true, b=false. Anything other than an object gives an empty map.
std::map<std::string, bool> calendar_bool_map(const Json& o) {
  std::map<std::string, bool> out;
  if (!o.is_object()) return out;
  for (auto it = o.begin(); it != o.end(); ++it) out[it.key()] = it->is_boolean() && it->get<bool>();
  return out;
}

// An entry whose value is not an object is left out, while an empty object keeps its key with no
// rights set.
pim::ShareMap share_map(const Json& o) {
  pim::ShareMap out;
  if (!o.is_object()) return out;
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (it->is_object()) out[it.key()] = calendar_bool_map(*it);
  }
  return out;
}

// Goes by the keys alone, so a right that the server sent as false is named as well.
std::vector<std::string> key_names(const std::map<std::string, bool>& m) {
  std::vector<std::string> out;
  for (const auto& [k, _] : m) out.push_back(k);
  return out;  // a std::map is already in byte order
}

pim::Calendar calendar_of(const Json& c) {
  pim::Calendar cal;
  cal.id = str(c, "id");
  cal.name = str(c, "name");
  cal.description = str(c, "description");
  cal.color = str(c, "color");
  cal.sort_order = num(c, "sortOrder");
  cal.is_visible = boolean(c, "isVisible");
  cal.is_default = boolean(c, "isDefault");
  cal.is_subscribed = boolean(c, "isSubscribed");
  cal.time_zone = str(c, "timeZone");
  cal.share_with = share_map(member(c, "shareWith"));
  if (const Json& names = member(c, "shareNames"); names.is_object()) {
    for (auto it = names.begin(); it != names.end(); ++it) {
      if (it->is_string()) cal.share_names[it.key()] = it->get<std::string>();
    }
  }
  if (const Json& o = member(c, "owner"); o.is_object())
    cal.owner = pim::CalendarOwner{str(o, "name"), str(o, "email")};
  // A right that is missing, or sent as something other than a boolean, counts as not granted,
  // because the lookup below returns true only for a key present with the value true.
  const auto rights = calendar_bool_map(member(c, "myRights"));
  auto right = [&](const char* k) {
    auto it = rights.find(k);
    return it != rights.end() && it->second;
  };
  cal.my_rights.may_read_free_busy = right("mayReadFreeBusy");
  cal.my_rights.may_read_items = right("mayReadItems");
  cal.my_rights.may_write_all = right("mayWriteAll");
  cal.my_rights.may_delete = right("mayDelete");
  cal.my_rights.may_share = right("mayShare");
  cal.my_rights.may_admin = right("mayAdmin");
  // Derived here, not read from the server: free-busy true with items false gives true, and both
  // true gives false, since the items can then be read in full.
  cal.free_busy_only = cal.my_rights.may_read_free_busy && !cal.my_rights.may_read_items;
  cal.right_names = key_names(rights);
  return cal;
}

// The ids of a query answer.
std::size_t id_count(const Json& answer) {
  // A missing or malformed id list counts as 0, which occurrence_answer takes as the end of its
  // paging.
  const Json& ids = member(answer, "ids");
  return ids.is_array() ? ids.size() : 0;
}

}  // namespace

// An empty account id is a valid choice: account() then lets the client pick the account for each
// capability. Without a logger the default one is used, and either way the lines carry the
// component "jmap".
PimService::PimService(jmap::ClientPtr client, std::string account_id, std::optional<Logger> log)
    : client_(std::move(client)),
      account_id_(std::move(account_id)),
      log_((log ? *log : default_logger()).with({{"component", "jmap"}})) {}

// ---- frame ----------------------------------------------------------------------------

std::string PimService::account(const Context& ctx, const std::string& capability) {
  // The session is checked first, so a server without the capability always yields
  // ErrNotSupported, which callers can tell from the plain error for a configured account that
  // lacks it.
  auto s = client_->session(ctx);
  if (!s->has(capability)) {
    log_.debug("server lacks a capability", {{"capability", capability}});
    throw pim::ErrNotSupported;
  }
  if (account_id_.empty()) return client_->account_id(ctx, capability);
  // A configured account is never swapped for another one. An id the session does not know and an
  // account without the capability end in the same error.
  auto it = s->accounts.find(account_id_);
  if (it == s->accounts.end() || !it->second.account_capabilities.count(capability)) {
    throw errorf("account does not support {}", capability);
  }
  return account_id_;
}

// Sends one method call as a request of its own. The account is resolved before the request is
// built, so a missing capability throws before this method goes out, and any accountId already in
// the arguments is overwritten.
Json PimService::call(const Context& ctx, const std::string& capability, const std::string& method, Json args) {
  args["accountId"] = account(ctx, capability);
  auto req = client_->new_request({capability});
  auto id = req.add(method, std::move(args));
  req.send(ctx);
  Json out;
  req.result(id, &out);
  return out;
}

// Runs the response's check before handing it back, so the save methods ask for created_id only
// after that check has run.
jmap::SetResponse PimService::set(const Context& ctx, const std::string& capability, const std::string& method,
                                  Json args) {
  auto r = jmap::parse_set_response(call(ctx, capability, method, std::move(args)));
  r.check(method, client_->log());
  return r;
}

// Looks at the session only, not at the configured account. An entry can therefore be true while
// account() still throws for an account that lacks the capability.
app::Capabilities PimService::capabilities(const Context& ctx) {
  static const std::pair<const char*, const char*> table[] = {
      {"calendars", jmap::kCalendars},   {"contacts", jmap::kContacts}, {"vacation", jmap::kVacation},
      {"sieve", jmap::kSieve},           {"quota", jmap::kQuota},       {"submission", jmap::kSubmission},
      {"principals", jmap::kPrincipals}, {"files", jmap::kFileNode},    {"availability", jmap::kAvailability}};
  auto s = client_->session(ctx);
  app::Capabilities out;
  for (const auto& [name, uri] : table) out[name] = s->has(uri);
  return out;
}

// ---- calendars ------------------------------------------------------------------------

std::vector<pim::Calendar> PimService::calendars(const Context& ctx) {
  // A null id list asks the server for all calendars of the account.
  Json answer = call(ctx, kCalendars, "Calendar/get", Json{{"ids", nullptr}});
  std::vector<pim::Calendar> out;
  for (const auto& c : list_of(answer)) {
    if (c.is_object()) out.push_back(calendar_of(c));
  }
  // The sort is stable, so calendars with equal sort_order keep the server's order.
  // respond_invitation depends on the result too: it falls back to the first calendar when none is
  // marked default.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.sort_order < b.sort_order; });
  return out;
}

// An empty id means create, any other id means update. The "c" is a creation key that lives only
// within the request; created_id uses it to find the id the server assigned.
std::string PimService::save_calendar(const Context& ctx, const std::string& calendar_id, const Json& patch) {
  if (!calendar_id.empty()) {
    set(ctx, kCalendars, "Calendar/set", Json{{"update", Json{{calendar_id, patch}}}});
    return calendar_id;
  }
  return set(ctx, kCalendars, "Calendar/set", Json{{"create", Json{{"c", patch}}}}).created_id("c");
}

// onDestroyRemoveEvents asks the server to remove the calendar's events along with it, so a
// calendar that still holds events can go in one call.
void PimService::delete_calendar(const Context& ctx, const std::string& calendar_id) {
  set(ctx, kCalendars, "Calendar/set", Json{{"destroy", Json::array({calendar_id})}, {"onDestroyRemoveEvents", true}});
}

// Drops the cut mark of the full answer. A caller that must know whether the list is complete has
// to use occurrence_answer.
std::vector<pim::Occurrence> PimService::occurrences(const Context& ctx, const std::vector<std::string>& calendar_ids,
                                                     const Instant& from, const Instant& to, pim::Zone display_zone) {
  return occurrence_answer(ctx, calendar_ids, from, to, display_zone, nullptr).occurrences;
}

// Works in two stages: read the raw events of the window page by page, then expand them into
// occurrences under shared limits. An empty calendar_ids means all calendars. The bound may be
// null; when given, it limits the time spent on single events and remembers those that used it up.
pim::OccurrenceAnswer PimService::occurrence_answer(const Context& ctx, const std::vector<std::string>& calendar_ids,
                                                    const Instant& from, const Instant& to, pim::Zone display_zone,
                                                    pim::ObjectBound* bound) {
  // Resolved once for all pages, since the requests below are built by hand and do not pass
  // through call(). A missing capability also throws here, outside the handling of broken pages.
  const std::string acc = account(ctx, kCalendars);
  // The window bounds the query on both sides, so only events that can have
  // an instance in it are fetched; pages follow until the server says the
  // list ended or the answer's bounds are reached, and then the answer says
  // it was cut.
  const int page = std::max(1, std::min(limits_.event_page, client_->session_get_limit(ctx)));
  // The calendar selection is not part of this filter; it is applied to each event during
  // expansion.
  const Json filter{{"after", event_query_utc_text(from)}, {"before", event_query_utc_text(to)}};
  std::vector<Json> events;
  std::int64_t position = 0;
  std::optional<Error> broke_off;  // a later page that could not be read
  // Stays at -1 until the server tells a total, and serves only the log line about a capped
  // listing.
  std::int64_t total_told = -1;
  AnswerPager pager(limits_.event_list);
  // Each run of the lambda reads one page and returns whether another should follow.
  pager.run(ctx, [&] {
    // The last page shrinks to the room left: with a page size of 100 and 30 items left, 30 are
    // asked for.
    const std::int64_t asked =
        static_cast<std::int64_t>(std::min<std::size_t>(static_cast<std::size_t>(page), pager.items_left()));
    auto req = client_->new_request({kCalendars});
    auto q = req.add("CalendarEvent/query", Json{{"accountId", acc},
                                                 {"filter", filter},
                                                 {"position", position},
                                                 {"limit", asked},
                                                 {"calculateTotal", true}});
    // The back-reference lets the server feed the ids found by the query straight into the get, so
    // both travel in one round trip.
    auto g =
        req.add("CalendarEvent/get", Json{{"accountId", acc}, {"#ids", jmap::ref(q, "CalendarEvent/query", "/ids")}});
    Json qa, ga;
    // A failure on the first page is passed on, as is a cancelled context. If the first page
    // brought 100 ids and the second page fails, the events already read are kept and broke_off
    // remembers the error.
    try {
      req.send(ctx);
      req.result(q, &qa);
      req.result(g, &ga);
    } catch (...) {
      // The pages read stand, the answer marked cut.
      if (position == 0 || ctx.done()) throw;
      broke_off = current_error();
      log_.warn("event listing broke off", {{"events", static_cast<long long>(position)}, {"err", *broke_off}});
      return false;
    }
    // The size is measured before the move, because a moved-from value no longer holds the event's
    // data.
    for (auto& e : list_of(ga)) {
      if (!pager.keep(json::held_bytes(e))) break;
      events.push_back(std::move(e));
    }
    // Advances by the ids the query returned, not by the events received. If 100 ids yield only 98
    // events, the next page must still start at 100, or two ids would be read again.
    const std::size_t n = id_count(qa);
    position += static_cast<std::int64_t>(n);
    // The server may apply a smaller limit than the one asked for. With 500 asked, a limit of 100
    // told and 100 ids returned, the page is full and another follows; measured against 500 it
    // would look like the last one.
    std::int64_t limit = asked;
    if (const Json& l = member(qa, "limit"); l.is_number_integer() && l.get<std::int64_t>() > 0) {
      limit = std::min<std::int64_t>(limit, l.get<std::int64_t>());
    }
    const Json& total = member(qa, "total");
    if (total.is_number_integer()) total_told = total.get<std::int64_t>();
    // An empty page ends the listing even if the total promises more, because the position would
    // not advance and the same page would be requested again.
    if (n == 0) return false;
    // A told total decides when there is one: position 200 of 250 goes on, 250 of 250 stops.
    // Without it, a full page is the sign that more may follow.
    return total.is_number_integer() ? position < total.get<std::int64_t>() : static_cast<std::int64_t>(n) >= limit;
  });
  if (pager.cut()) {
    log_.warn("event listing capped", {{"events", pager.items()},
                                       {"total", total_told >= 0 ? std::to_string(total_told) : std::string("unknown")},
                                       {"bound", pager.stopped_by()}});
  }

  std::map<std::string, bool> wanted;
  for (const auto& id : calendar_ids) wanted[id] = true;
  // Every event draws its work from a budget of its own and a fair share of
  // the whole answer's, and the answer keeps its earliest occurrences within
  // its bound.
  auto expand = [&](std::size_t order, pim::ObjectTurn& turn) -> std::optional<std::vector<pim::Occurrence>> {
    const Json& raw = events[order];
    ctx.check();
    const Json& raw_id = member(raw, "id");
    const std::string id = raw_id.is_string() ? raw_id.get<std::string>() : std::string();
    std::string version;
    // The hash ties the record to the event's exact content. An event that ran out of its
    // allowance before is skipped at once, but gets a new try as soon as anything in it changes.
    if (bound != nullptr) {
      version = crypto::sha256_hex(raw.dump());
      if (bound->reached_before(id, version)) return std::nullopt;
    }
    const Context octx = bound != nullptr ? bound->for_object(ctx, id) : ctx;
    try {
      // Checked inside the try, so that an event's own expired allowance reaches the handler below
      // and costs only this event, not the whole answer.
      octx.check();
      auto ev = json::from_json<pim::Event>(raw);
      ev.normalize();
      if (!calendar_ids.empty() && !pim::in_any(ev.calendar_ids, wanted)) return std::nullopt;
      pim::WorkBudget& budget = turn.budget(octx);
      auto occ = pim::expand_event(budget, ev, from, to, display_zone);
      // The turn.again() test, here and in the handler, keeps an event that is expanded over again
      // from logging the same message twice.
      if (budget.cut() && !turn.again()) log_.info("series cut short", {{"event", ev.id}});
      return occ;
    } catch (const std::exception&) {  // an unreadable event is left out
      // The caller's context is tested before the event's own. The other way round, a cancelled
      // request would be recorded against whichever event was being expanded at that moment.
      if (ctx.done()) throw;
      const Error err = current_error();
      if (bound != nullptr && octx.done()) {
        bound->reached(id, version);
        return std::nullopt;
      }
      // An event no real calendar has is worth a warning; other unreadable events are common.
      if (!turn.again()) {
        log_.log(pim::is_hostile_object(err) ? LogLevel::warn : LogLevel::debug, "skipping event",
                 {{"event", id}, {"err", err}});
      }
      return std::nullopt;
    }
  };
  pim::OccurrenceAnswer out =
      pim::expand_fairly(events.size(), bound != nullptr ? bound->walk_steps() : pim::kMaxAnswerSteps, 1, expand);
  // With nothing to show, the error is passed on, since an empty answer would look like a range
  // without events.
  if (broke_off && out.occurrences.empty()) throw *broke_off;
  // The events left unread may fall anywhere in the range.
  if (broke_off || pager.cut()) {
    pim::mark_cut_anywhere(out);
  }
  if (out.cut) log_.warn("occurrences cut short", {{"kept", out.occurrences.size()}});
  return out;
}

Json PimService::event(const Context& ctx, const std::string& event_id) {
  Json answer = call(ctx, kCalendars, "CalendarEvent/get", Json{{"ids", Json::array({event_id})}});
  // This check also guards the access to the first list element below.
  if (list_of(answer).empty()) throw errorf("event {} not found", event_id);
  // Taken out of the answer as it was read, neither copied nor written and
  // read again: one event may hold a hundred megabytes.
  Json event = std::move(answer["list"][0]);
  // Releases the rest of the answer before the event is processed further.
  answer = Json();
  normalize_event(event);
  return event;
}

// Brings both spellings of a rule to the plural one, so other code needs to look at
// recurrenceRules only. A lone rule R becomes [R]; if a non-empty list is already there, the list
// stays and R is dropped. A singular member that is not an object is left untouched.
void normalize_event(Json& event) {
  if (!event.is_object()) return;
  auto it = event.find("recurrenceRule");
  if (it == event.end() || !it->is_object()) return;
  auto rules = event.find("recurrenceRules");
  if (rules == event.end() || !rules->is_array() || rules->empty()) {
    // The rule is moved out before the event gains a member, and the erase below goes by key, so
    // the iterator is not used after the change.
    Json rule = std::move(*it);
    event["recurrenceRules"] = Json::array({std::move(rule)});
  }
  event.erase("recurrenceRule");
}

// Probes the server by asking for the property recurrenceRule with no ids, which returns no
// events. A method error settles the answer as false, success as true, and both are kept. The lock
// is held during the probe, so concurrent saves wait for one result instead of each asking.
bool PimService::uses_singular_rule(const Context& ctx) {
  std::lock_guard lock(rule_mu_);
  if (singular_rule_) return *singular_rule_;
  try {
    call(ctx, kCalendars, "CalendarEvent/get",
         Json{{"ids", Json::array()}, {"properties", Json::array({"id", "recurrenceRule"})}});
    singular_rule_ = true;
  } catch (const jmap::MethodError&) {
    singular_rule_ = false;
  } catch (const std::exception&) {
    return false;  // asked again at the next save
  }
  return *singular_rule_;
}

// The reverse of normalize_event, applied just before a save, and only for servers that know the
// singular member. Without recurrenceRules in the event nothing is changed.
void PimService::to_server_rules(const Context& ctx, const std::string& event_id, Json& event) {
  if (!event.is_object() || !event.contains("recurrenceRules") || !uses_singular_rule(ctx)) return;
  Json rules = event["recurrenceRules"];
  event.erase("recurrenceRules");
  // The singular member holds one rule, so [R1, R2] is sent as R1. An empty list or null becomes
  // null, which clears the stored rule on an update.
  event["recurrenceRule"] = rules.is_array() && !rules.empty() ? rules[0] : Json(nullptr);
  if (event_id.empty()) return;
  try {
    // Read through call() and not event(), because event() normalizes its result and would show
    // recurrenceRules even where the server stores only the singular member.
    Json l = list_of(call(ctx, kCalendars, "CalendarEvent/get", Json{{"ids", Json::array({event_id})}}));
    if (l.size() == 1 && l[0].is_object()) {
      auto it = l[0].find("recurrenceRules");
      // A plural list still stored is cleared in the same save, so that it does not stand beside
      // the new singular rule.
      if (it != l[0].end() && !it->is_null()) event["recurrenceRules"] = nullptr;
    }
  } catch (const std::exception&) {  // the save goes ahead without the clean-up
  }
}

// When a patch moves the start of a series, adds the changes to overrides and rules that follow
// from it. Patches that touch none of the three start members return before the stored event is
// fetched.
void PimService::follow_series_start(const Context& ctx, const std::string& event_id, Json& patch) {
  if (!patch.contains("start") && !patch.contains("timeZone") && !patch.contains("showWithoutTime")) return;
  // What the caller chose itself, as a whole member or by paths into it, stays as written.
  auto names = [&](std::string_view member_name) {
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      // A prefix match, so a path such as "recurrenceOverrides/x/title" counts as the caller's own
      // choice. For the same reason "recurrenceRule" below covers the singular and the plural
      // name.
      if (it.key().rfind(member_name, 0) == 0) return true;
    }
    return false;
  };
  const bool own_instances = names("recurrenceOverrides");
  const bool own_rules = names("recurrenceRule");
  if (own_instances && own_rules) return;
  const Json stored = event(ctx, event_id);
  // The patch is tried out on a copy. Comparing the copy with the stored event then shows what
  // really moved, and only those members are added to the patch.
  Json next = stored;
  pim::apply_patch(next, patch);
  pim::follow_series_start(stored, next);
  const Json& moved = member(next, "recurrenceOverrides");
  if (!own_instances && moved != member(stored, "recurrenceOverrides")) {
    // If no overrides remain, an explicit null is written, since leaving the member out of the
    // patch would keep the stored ones.
    patch["recurrenceOverrides"] = moved.is_null() ? Json() : moved;
  }
  const Json& rules = member(next, "recurrenceRules");
  if (!own_rules && rules != member(stored, "recurrenceRules")) patch["recurrenceRules"] = rules;
}

std::string PimService::save_event(const Context& ctx, const std::string& event_id, const Json& patch,
                                   bool send_scheduling) {
  if (!patch.is_object()) throw wrapf(pim::ErrInvalidInput, "{}: event is not an object", pim::ErrInvalidInput);
  Json obj = patch;
  // Must run before to_server_rules: it may add recurrenceRules to the patch, and these still have
  // to be turned into the form the server knows.
  if (!event_id.empty()) follow_series_start(ctx, event_id, obj);
  to_server_rules(ctx, event_id, obj);
  Json args{{"sendSchedulingMessages", send_scheduling}};
  if (!event_id.empty()) {
    // Both identify the existing event, so an update leaves them out even when the caller passes a
    // whole event as its patch.
    obj.erase("id");
    obj.erase("uid");
    args["update"] = Json{{event_id, obj}};
    set(ctx, kCalendars, "CalendarEvent/set", std::move(args));
    return event_id;
  }
  if (!obj.contains("@type")) obj["@type"] = "Event";
  args["create"] = Json{{"e", obj}};
  return set(ctx, kCalendars, "CalendarEvent/set", std::move(args)).created_id("e");
}

pim::EventSaved PimService::save_event_reporting(const Context& ctx, const std::string& event_id, const Json& patch,
                                                 bool send_scheduling) {
  pim::EventSaved saved;
  saved.id = save_event(ctx, event_id, patch, send_scheduling);
  // Without scheduling messages there is nothing to report, so the second request is spared.
  if (!send_scheduling) return saved;
  std::vector<pim::AttendeeSchedule> attendees;
  try {
    Json l = list_of(call(ctx, kCalendars, "CalendarEvent/get",
                          Json{{"ids", Json::array({saved.id})}, {"properties", Json::array({"participants"})}}));
    const Json& parts = l.empty() ? Json() : member(l[0], "participants");
    if (parts.is_object()) attendees = schedule_of(parts);
  } catch (const std::exception&) {
    // The event is already saved at this point, so a failed read-back is only logged and the id is
    // still returned. Only a cancelled context is passed on.
    if (ctx.done()) throw;
    log_.warn("could not read the scheduling status", {{"event", saved.id}, {"err", current_error()}});
  }
  pim::report_invitations(attendees, saved);
  return saved;
}

// Expects an object keyed by participant. Owners are skipped, which leaves the people an
// invitation goes to.
std::vector<pim::AttendeeSchedule> schedule_of(const Json& participants) {
  std::vector<pim::AttendeeSchedule> out;
  for (const auto& [key, p] : participants.items()) {
    if (!p.is_object()) continue;
    const Json& owner = member(member(p, "roles"), "owner");
    if (owner.is_boolean() && owner.get<bool>()) continue;
    pim::AttendeeSchedule a;
    a.address = str(p, "calendarAddress");
    // Falls through calendarAddress, sendTo.imip and email to the participant's key, so an entry
    // without any address can still be named in the report.
    if (a.address.empty()) a.address = str(member(p, "sendTo"), "imip");
    if (a.address.empty()) a.address = str(p, "email");
    if (a.address.empty()) a.address = key;
    // Several statuses may stand in the list; the first decides.
    std::vector<std::string> codes;
    if (const Json& status = member(p, "scheduleStatus"); status.is_array()) {
      for (const auto& c : status) {
        if (c.is_string()) codes.push_back(c.get<std::string>());
      }
    }
    a.status = join(codes, ",");
    const std::string agent = str(p, "scheduleAgent");
    // A missing agent counts as the server. Any other value, such as "client" or "none", means the
    // server does not send this attendee's invitation.
    a.left_to_client = !agent.empty() && agent != "server";
    out.push_back(std::move(a));
  }
  return out;
}

void PimService::delete_event(const Context& ctx, const std::string& event_id, bool notify) {
  set(ctx, kCalendars, "CalendarEvent/set",
      Json{{"destroy", Json::array({event_id})}, {"sendSchedulingMessages", notify}});
}

// ---- invitations ----------------------------------------------------------------------

std::vector<Json> PimService::parse_icalendar(const Context& ctx, const std::string& blob_id) {
  Json answer = call(ctx, kCalendars, "CalendarEvent/parse", Json{{"blobIds", Json::array({blob_id})}});
  std::vector<Json> out;
  const Json& parsed = member(answer, "parsed");
  // The answer is keyed by blob id, and one blob may hold several events. A blob the server could
  // not parse has no array here and gives an empty result, which respond_invitation turns into an
  // error.
  const Json& l = member(parsed, blob_id.c_str());
  if (!l.is_array()) return out;
  for (const auto& e : l) {
    out.push_back(e);
    normalize_event(out.back());
  }
  return out;
}

// Returns the key of the first participant with one of the given addresses, or an empty string if
// none matches. The caller's addresses are lowercased but not stripped, so they must come without
// "mailto:".
std::string participant_key(const Json& participants, const std::vector<std::string>& my_addresses) {
  if (!participants.is_object()) return {};
  std::vector<std::string> mine;
  for (const auto& a : my_addresses) mine.push_back(to_lower(a));
  for (auto it = participants.begin(); it != participants.end(); ++it) {
    const Json& p = *it;
    if (!p.is_object()) continue;
    std::vector<std::string> candidates;
    if (const Json& v = member(p, "calendarAddress"); v.is_string()) candidates.push_back(v.get<std::string>());
    if (const Json& v = member(p, "email"); v.is_string()) candidates.push_back(v.get<std::string>());
    if (const Json& send = member(p, "sendTo"); send.is_object()) {
      if (const Json& v = member(send, "imip"); v.is_string()) candidates.push_back(v.get<std::string>());
    }
    for (auto c : candidates) {
      // Lowercasing comes first so that "MAILTO:Me" also loses its seven-character prefix and is
      // compared as "me".
      c = to_lower(c);
      if (c.rfind("mailto:", 0) == 0) c.erase(0, 7);
      if (std::find(mine.begin(), mine.end(), c) != mine.end()) return it.key();
    }
  }
  return {};
}

std::string PimService::respond_invitation(const Context& ctx, const std::string& blob_id,
                                           const std::vector<std::string>& my_addresses, const std::string& reply) {
  // Checked before the first request, so a bad status costs no round trip and changes nothing.
  if (reply != "accepted" && reply != "declined" && reply != "tentative") {
    throw wrapf(pim::ErrInvalidInput, "invalid participation status {}", quote(reply));
  }
  auto events = parse_icalendar(ctx, blob_id);
  if (events.empty()) throw Error("the attachment contains no event");
  // Only the first event of the attachment is answered.
  Json ev = events.front();
  if (!ev.is_object()) throw Error("decode invitation: not a JSON object");
  const std::string key = participant_key(member(ev, "participants"), my_addresses);
  if (key.empty()) throw Error("you are not listed as a participant of this invitation");

  const std::string uid = str(ev, "uid");
  if (!uid.empty()) {
    // A failed look-up fails the reply: importing then could duplicate an
    // event the account already holds and send a second reply.
    Json found = call(ctx, kCalendars, "CalendarEvent/query", Json{{"filter", Json{{"uid", uid}}}});
    const Json& ids = member(found, "ids");
    if (ids.is_array() && !ids.empty() && ids[0].is_string()) {
      const std::string id = ids[0].get<std::string>();
      // The path changes this one status and leaves the rest of the stored event alone. The key
      // must be escaped because a slash in it would split the path: "a/b" is written as "a~1b".
      Json patch{{"participants/" + jmapmail::pointer_escape(key) + "/participationStatus", reply}};
      return save_event(ctx, id, patch, true);
    }
  }
  auto cals = calendars(ctx);
  if (cals.empty()) throw Error("no calendar available");
  // Starts with the first calendar in sort order and moves to one marked default if there is one.
  // The pointer refers into cals, which must stay unchanged until its id is used below.
  const pim::Calendar* target = &cals.front();
  for (const auto& c : cals) {
    if (c.is_default) target = &c;
  }
  // The parsed event is created as a new one, so members that describe the parsed copy or are set
  // by the server must not be sent along.
  for (const char* k : {"id", "blobId", "method", "baseEventId", "isOrigin", "created", "updated"}) ev.erase(k);
  ev["calendarIds"] = Json{{target->id, true}};
  // The key came from this event's own participants, so the assignment sets the status of an
  // existing entry and adds no new participant.
  ev["participants"][key]["participationStatus"] = reply;
  return save_event(ctx, "", ev, true);
}

}  // namespace corvane::jmapmail
