// Free/busy look-ups through the scheduling outbox (RFC 6638 with a
// VFREEBUSY request of RFC 5546).

#include "backends/dav/calendars.h"
#include "base/random.h"
#include "base/text.h"
#include "ical/basic_time.h"
#include "ical/content_line.h"
#include "pim/recurrence.h"
#include "webdav/xml.h"

namespace corvane::dav {

namespace {

// Each address becomes an ATTENDEE of the same request, so this bounds its size: 30 pass, 31 are
// refused.
constexpr std::size_t kMaxAddresses = 30;
// In seconds: 62 days are 5,356,800, enough for two months of 31 days in a row.
constexpr std::int64_t kMaxWindow = 62 * 86400;

// Takes only times that end in "Z". A local time gives nothing, as there is no zone here to place
// it in.
std::optional<Instant> parse_utc(std::string_view text) {
  if (!text.ends_with('Z')) return std::nullopt;
  auto s = ical::parse_basic_date_time(text.substr(0, text.size() - 1));
  if (!s) return std::nullopt;
  return Instant::from_unix(*s);
}

// Reads both forms of a period, start/end and start/duration: "20250303T100000Z/PT1H" ends at
// 11:00 UTC. What it returns always has its start before its end; anything else throws.
std::pair<Instant, Instant> parse_period(std::string_view raw) {
  std::string_view text = trim_view(raw);
  auto slash = text.find('/');
  if (slash == std::string_view::npos) throw errorf("dav: invalid period {}", quote(raw));
  auto start = parse_utc(text.substr(0, slash));
  if (!start) throw errorf("dav: invalid period start {}", quote(text.substr(0, slash)));
  std::string_view end_part = text.substr(slash + 1);
  // A "+" is dropped before parsing. A negative duration does not match here and fails below as an
  // invalid end.
  if (end_part.starts_with("P") || end_part.starts_with("+P")) {
    std::string_view d = end_part.starts_with("+") ? end_part.substr(1) : end_part;
    pim::Nanos n = 0;
    try {
      n = pim::parse_duration(d);
    } catch (const Error&) {
      // Zero sends an unreadable duration to the same error as one that is not positive.
      n = 0;
    }
    if (n <= 0) throw errorf("dav: invalid period duration {}", quote(end_part));
    // Adds the parts below a second separately and carries: 700,000,000 and 500,000,000 ns make
    // one more second and 200,000,000 ns. The remainder stays under a billion, so it fits the
    // 32-bit cast.
    const std::int64_t total = start->nanos() + n % pim::kSecond;
    return {*start, Instant::from_unix(start->unix_seconds() + n / pim::kSecond + total / pim::kSecond,
                                       static_cast<std::int32_t>(total % pim::kSecond))};
  }
  auto end = parse_utc(end_part);
  if (!end || !(*start < *end)) throw errorf("dav: invalid period end {}", quote(end_part));
  return {*start, *end};
}

std::string recipient_key(std::string_view href) {
  std::string_view h = trim_view(href);
  if (h.size() > 7 && istarts_with(h, "mailto:")) h.remove_prefix(7);
  return to_lower(h);
}

}  // namespace

// Asks about all addresses in one object. The organizer is written as given, so it must already be
// a full calendar address, while the emails are bare and get their "mailto:" here.
std::string free_busy_request(const std::string& organizer, const std::vector<std::string>& emails, const Instant& from,
                              const Instant& to) {
  // Addresses go raw into content lines: none may carry a line of its own.
  ical::check_raw_value("organizer", organizer);
  for (const auto& e : emails) ical::check_raw_value("address", e);
  ical::Component cal("VCALENDAR");
  cal.add(ical::Prop{"", "VERSION", {}, "2.0"});
  cal.add(ical::Prop{"", "PRODID", {}, "-//Corvane//Corvane//EN"});
  cal.add(ical::Prop{"", "METHOD", {}, "REQUEST"});
  ical::Component fb("VFREEBUSY");
  fb.add(ical::Prop{"", "UID", {}, "corvane-fb-" + random_hex(12)});
  fb.add(ical::Prop{"", "DTSTAMP", {}, basic_utc(Instant::now())});
  fb.add(ical::Prop{"", "DTSTART", {}, basic_utc(from)});
  fb.add(ical::Prop{"", "DTEND", {}, basic_utc(to)});
  fb.add(ical::Prop{"", "ORGANIZER", {}, organizer});
  for (const auto& e : emails) fb.add(ical::Prop{"", "ATTENDEE", {}, "mailto:" + e});
  cal.add(std::move(fb));
  return cal.bytes();
}

// Gives one result per recipient. A response without a recipient address is skipped, so that
// address later counts as unanswered.
std::map<std::string, ScheduleResult> parse_schedule_response(std::string_view body, bool cut) {
  webdav::Node root;
  try {
    // Thrown inside the try so that a cut answer gets the same prefix as bad XML, but names the
    // size as its cause.
    if (cut) throw Error("the answer exceeds " + std::to_string(kMaxObject) + " bytes");
    root = webdav::parse_xml(body);
  } catch (...) {
    Error e = current_error();
    throw wrapf(e, "dav: invalid schedule response: {}", e);
  }
  const std::string caldav(webdav::ns::caldav);
  std::map<std::string, ScheduleResult> out;
  for (const auto& r : root.children) {
    if (r.name != webdav::QName{caldav, "response"}) continue;
    const auto* recipient = r.child({caldav, "recipient"});
    if (recipient == nullptr) continue;
    auto hrefs = recipient->hrefs();
    if (hrefs.empty()) continue;
    ScheduleResult res;
    if (const auto* s = r.child({caldav, "request-status"})) res.status = trim(s->text);
    if (const auto* d = r.child({caldav, "calendar-data"})) res.data = d->text;
    // If a recipient is answered twice, the later response wins.
    out[recipient_key(hrefs.front())] = std::move(res);
  }
  return out;
}

// Returns the periods in the order they stand, neither merged nor sorted. One invalid period
// throws and drops those already read.
std::vector<pim::BusyPeriod> parse_free_busy(std::string_view data) {
  std::vector<pim::BusyPeriod> out;
  auto read = [&](const ical::Component& fb) {
    for (const auto* p : fb.props_named("FREEBUSY")) {
      const std::string type = to_upper(p->param("FBTYPE"));
      std::string status;
      // A period without FBTYPE counts as BUSY, the default in iCalendar.
      if (type.empty() || type == "BUSY") {
        status = "confirmed";
      } else if (type == "BUSY-TENTATIVE") {
        status = "tentative";
      } else if (type == "BUSY-UNAVAILABLE") {
        status = "unavailable";
      } else {
        continue;
      }
      // One property may list several periods, which all share its type.
      for (const auto& item : ical::split_list(p->value)) {
        auto [start, end] = parse_period(item);
        out.push_back({start, end, status, ""});
      }
    }
  };
  // VFREEBUSY is accepted inside a VCALENDAR or standing alone at the top.
  for (const auto& top : ical::parse(data)) {
    for (const auto* child : top.children_named("VFREEBUSY")) read(*child);
    if (top.name == "VFREEBUSY") read(top);
  }
  return out;
}

void apply_schedule_result(pim::Availability& record, const std::string& status, const std::string& data) {
  // "2.0;Success" gives "2.0"; a status without a semicolon is taken whole.
  const std::string code = status.substr(0, status.find(';'));
  if (code.starts_with("2.")) {
    record.known = true;
    try {
      record.busy = parse_free_busy(data);
    } catch (const Error& e) {
      // The record stays known with no busy periods, so an empty list means free time only when
      // error is empty too.
      record.error = e.text();
    }
  } else if (code == "3.7") {
    // Not a calendar user of this server: unknown, without an error.
  } else if (code == "3.8") {
    record.known = true;
    record.no_access = true;
  } else {
    record.error = status;
  }
}

// Returns one record per address, in the order asked. A problem with one recipient is written into
// its record, while invalid arguments or a failed request throw for the whole call.
std::vector<pim::Availability> CalendarService::availability(const Context& ctx, const std::vector<std::string>& emails,
                                                             const Instant& from, const Instant& to) {
  if (!can_schedule()) throw ErrNoFreeBusy;
  if (emails.size() > kMaxAddresses) throw errorf("at most {} addresses", kMaxAddresses);
  // Exactly 62 days pass. The nanoseconds decide when the whole seconds are equal to the limit, so
  // one nanosecond more is refused.
  if (!(from < to) || to.unix_seconds() - from.unix_seconds() > kMaxWindow ||
      (to.unix_seconds() - from.unix_seconds() == kMaxWindow && to.nanos() > from.nanos())) {
    throw Error("invalid time range");
  }
  std::vector<pim::Availability> out;
  for (const auto& e : emails) {
    pim::Availability a;
    a.email = e;
    out.push_back(std::move(a));
  }
  // Comes after the checks, so an invalid range is refused even without addresses, but no request
  // is sent.
  if (emails.empty()) return out;
  webdav::Request req;
  req.method = "POST";
  req.href = outbox_;
  req.headers.set("Content-Type", "text/calendar; charset=utf-8");
  req.body = free_busy_request(organizer_, emails, from, to);
  req.accept = {200};
  webdav::BodyTarget target;
  target.limit = kMaxObject;
  auto answer = c_.run(ctx, req, target);
  // The cut flag must go along: a shortened answer could lack recipients, who would then seem not
  // to have been answered.
  auto results = parse_schedule_response(answer.body, answer.cut);
  for (auto& a : out) {
    auto it = results.find(to_lower(a.email));
    if (it == results.end()) {
      a.error = "no answer from the server";
    } else {
      apply_schedule_result(a, it->second.status, it->second.data);
    }
  }
  return out;
}

}  // namespace corvane::dav
