/*
 * Asks Graph when people are busy, and condenses a mailbox's calendars into a text for detecting
 * changes. availability() prepares one record per requested address and fills it from a single
 * getSchedule answer. fingerprint() starts from list(), passes over the events of foreign
 * calendars that is_readable() reports as refused, runs a delta check on the others and appends
 * the generation of delta_ to the calendars' properties.
 */
#include "backends/exchange/calendar_convert.h"
#include "backends/exchange/calendar_service.h"
#include "backends/exchange/graph_json.h"
#include "base/json.h"
#include "base/text.h"

namespace corvane::exchange {

using msgraph::query;
using msgraph::seg;

namespace {
constexpr std::int64_t kScheduleDaySeconds = 86400;

std::string utc_local(const Instant& t) {
  std::string s = graph_time(t);
  return s.substr(0, s.size() - 1);  // without the "Z"
}

// A null result means the item does not block time, as with "free"; availability() then drops it.
const char* busy_status(const std::string& graph) {
  if (graph == "busy") return "confirmed";
  if (graph == "tentative") return "tentative";
  if (graph == "oof") return "unavailable";
  if (graph == "workingElsewhere") return "tentative";
  return nullptr;
}
}  // namespace

std::vector<pim::Availability> CalendarService::availability(const Context& ctx, const std::vector<std::string>& emails,
                                                             const Instant& from, const Instant& to) {
  if (emails.empty()) return {};
  // Exactly 62 days pass, but not a fraction more: with equal seconds the nanoseconds decide.
  if (emails.size() > 30 || !(from < to) || to.unix_seconds() - from.unix_seconds() > 62 * kScheduleDaySeconds ||
      (to.unix_seconds() - from.unix_seconds() == 62 * kScheduleDaySeconds && to.nanos() > from.nanos())) {
    throw Error::wrap("too many people or too long a period", pim::ErrInvalidInput);
  }
  Json body{{"schedules", emails},
            {"availabilityViewInterval", 15},
            {"startTime", {{"dateTime", utc_local(from)}, {"timeZone", "UTC"}}},
            {"endTime", {{"dateTime", utc_local(to)}, {"timeZone", "UTC"}}}};
  Json answer;
  c_->call(ctx, "POST", root_ + "/calendar/getSchedule", &body, &answer, {{"Prefer", "outlook.timezone=\"UTC\""}});
  std::vector<pim::Availability> out;
  // Records are laid out in request order first, so an address missing from the answer still has
  // its entry, with known not set.
  for (const auto& e : emails) {
    pim::Availability a;
    a.email = e;
    out.push_back(a);
  }
  for (const auto& entry : items(answer, "value")) {
    std::string id = to_lower(str(entry, "scheduleId"));
    pim::Availability* rec = nullptr;
    for (size_t i = 0; i < emails.size(); ++i) {
      if (to_lower(emails[i]) == id) rec = &out[i];  // the later of two equal addresses wins
    }
    if (!rec) continue;
    if (const Json* err = member(entry, "error"); err && err->is_object()) {
      std::string code = str(*err, "responseCode");
      // A refused look still proves that the person exists. An address that was not found stays
      // unknown without an error text, and other codes pass on their message.
      if (code == "ErrorNoFreeBusyAccess" || code == "ErrorFreeBusyGenerationFailed") {
        rec->known = true;
        rec->no_access = true;
      } else if (code != "ErrorInvalidSmtpAddress" && code != "ErrorMailRecipientNotFound") {
        rec->error = str(*err, "message");
      }
      continue;
    }
    rec->known = true;
    for (const auto& item : items(entry, "scheduleItems")) {
      const char* status = busy_status(str(item, "status"));
      if (!status) continue;
      const Json* s = member(item, "start");
      const Json* e = member(item, "end");
      if (!s || !e) continue;
      // An item whose times cannot be read is left out; the rest of that person's items still
      // count.
      try {
        rec->busy.push_back({graph_instant(*s), graph_instant(*e), status, str(item, "subject")});
      } catch (const Error&) {
      }
    }
  }
  return out;
}

std::string CalendarService::fingerprint(const Context& ctx) {
  std::vector<Json> cals = list(ctx);
  std::string text;
  Instant now = Instant::now();
  std::string from = graph_time(Instant::from_unix(now.unix_seconds() - 365 * kScheduleDaySeconds));
  std::string to = graph_time(Instant::from_unix(now.unix_seconds() + 730 * kScheduleDaySeconds));
  for (const auto& cal : cals) {
    std::string id = str(cal, "id");
    // Added before the readability check, so renaming or recolouring an unreadable calendar still
    // changes the fingerprint.
    text += id + "|" + str(cal, "name") + "|" + str(cal, "color") + "|" + str(cal, "hexColor") + ";";
    bool is_foreign = foreign(cal);
    if (is_foreign && !is_readable(ctx, id)) continue;
    try {
      delta_.check(ctx, *c_, "cal:" + id,
                   query(root_ + "/calendars/" + seg(id) + "/calendarView/delta",
                         {{"startDateTime", from}, {"endDateTime", to}}));
    } catch (const Error& e) {
      // A foreign calendar that refuses tracking is represented by its properties alone. Any other
      // failure, or a refusal on an own calendar, ends the whole fingerprint.
      if (!is_foreign || !(msgraph::has_status(e, 403) || msgraph::has_status(e, 404))) throw;
      log_.debug("no change tracking for shared calendar", {{"calendar", str(cal, "name")}, {"err", e}});
    }
  }
  return text + delta_.generation();
}

}  // namespace corvane::exchange
