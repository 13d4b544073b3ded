/*
 * Answers Graph-style calendar, event, permission, free/busy and contact requests from an
 * in-memory store, so that a client can be tested without the real service. The public handle
 * decides whether a path belongs here, takes the lock, parses the body and passes it to
 * State::handle, which finds the mailbox and sends the request on to the calendar, event, schedule
 * or contact route. A recurring event is stored once as a master with a map of exceptions, and its
 * occurrences are computed anew for each request. Changes made through event and contact routes
 * are appended to a numbered log, and delta answers are read from it. The remaining public methods
 * let a test fill or inspect the same State under the same mutex.
 */
#include "support/ms_fake_calendar.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include "base/text.h"

namespace corvane::testing {

using J = nlohmann::ordered_json;

namespace {

// The position in this list equals the C encoding of a weekday in the date library (Sunday is 0,
// Saturday is 6). The recurrence code compares the two directly, so the order must not change.
const std::vector<std::string> kDays = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

// Compares in lower case, so "Monday" and "monday" both give 1. An unknown name gives -1, which
// check_event turns into an error; inside a set of days it simply matches no weekday.
int day_index(const std::string& name) {
  for (size_t i = 0; i < kDays.size(); ++i) {
    if (kDays[i] == to_lower(name)) return int(i);
  }
  return -1;
}

// Reads the leading yyyy-mm-dd and ignores what follows, so a full dateTime is accepted too.
// Shorter text gives nothing, and so does a date that does not exist: "2024-02-30" scans as three
// numbers but fails the ok() check.
std::optional<date::year_month_day> parse_date(const std::string& s) {
  int y;
  unsigned m, d;
  if (s.size() < 10 || std::sscanf(s.c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3) return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string date_str(date::sys_days d) {
  date::year_month_day ymd{d};
  return fmt::format("{:04d}-{:02d}-{:02d}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

// The index-th (1..4, -1 last) day of the month that is one of the days.
std::optional<date::sys_days> relative_day(date::year_month ym, const std::set<int>& days, const std::string& index) {
  // Hits are collected in ascending order, so the index counts from the front and "last" takes the
  // back. For January 2024 and Tuesday alone the hits are 2, 9, 16, 23 and 30: "second" gives the
  // 9th and "last" the 30th. With several weekdays in the set they share one list, so "first" with
  // Monday to Friday is the first working day. An empty index means "first"; an unknown one gives
  // no day.
  std::vector<date::sys_days> hits;
  date::sys_days first = date::sys_days(ym / 1), last = date::sys_days(ym / date::last);
  for (auto d = first; d <= last; d += date::days{1}) {
    if (days.count(int(date::weekday(d).c_encoding()))) hits.push_back(d);
  }
  static const std::map<std::string, int> idx = {
      {"first", 1}, {"second", 2}, {"third", 3}, {"fourth", 4}, {"last", -1}};
  auto it = idx.find(index.empty() ? "first" : index);
  if (it == idx.end() || hits.empty()) return std::nullopt;
  if (it->second == -1) return hits.back();
  if (size_t(it->second) > hits.size()) return std::nullopt;
  return hits[size_t(it->second - 1)];
}

}  // namespace

// Expands a Graph recurrence into the yyyy-mm-dd dates on which it occurs, in order, from the
// range's start date up to and including last_date. It knows nothing of times or zones;
// State::instances adds those. Text that is not JSON throws, while a missing or invalid start date
// or last date gives an empty list.
std::vector<std::string> graph_recurrence_dates(const std::string& recurrence_json, const std::string& last_date,
                                                size_t max) {
  J rec = J::parse(recurrence_json);
  J p = rec.value("pattern", J::object()), r = rec.value("range", J::object());
  auto start = parse_date(r.value("startDate", ""));
  auto last = parse_date(last_date);
  if (!start || !last) return {};
  date::sys_days from = *start, to = *last;
  // An endDate range can only shorten the caller's limit. If the caller asks up to 10 March and
  // the series ends on 5 March, the expansion stops on 5 March, which itself still counts.
  if (r.value("type", "") == "endDate") {
    auto end = parse_date(r.value("endDate", ""));
    if (end) to = std::min(to, date::sys_days(*end));
  }
  // The number of occurrences is counted from the start of the series, not from some window the
  // caller has in mind. Expansion therefore has to begin at the start date each time, or a
  // numbered series would end too late.
  size_t count = r.value("type", "") == "numbered" ? size_t(r.value("numberOfOccurrences", 0)) : max;
  count = std::min(count, max);
  // An interval of zero or less would keep the loops below from advancing, so it is raised to 1.
  int interval = std::max(1, p.value("interval", 1));
  std::set<int> days;
  for (const auto& d : p.value("daysOfWeek", J::array())) days.insert(day_index(d.get<std::string>()));
  std::string type = p.value("type", "");
  std::vector<std::string> out;
  // The single gate for results: a date before the start, after the end or beyond the count is
  // dropped. The weekly and monthly loops begin at the start of a week or month and rely on this
  // to discard days before the start date, which then do not use up the count.
  auto add = [&](date::sys_days d) {
    if (d < from || d > to || out.size() >= count) return false;
    out.push_back(date_str(d));
    return true;
  };
  if (type == "daily") {
    for (auto d = from; d <= to && out.size() < count; d += date::days{interval}) add(d);
  } else if (type == "weekly") {
    int fdw = day_index(p.value("firstDayOfWeek", "sunday"));
    if (fdw < 0) fdw = 0;
    // The week holding the start date, beginning on the first day of the week.
    auto week0 = from - date::days{(int(date::weekday(from).c_encoding()) - fdw + 7) % 7};
    // Steps whole weeks, so with an interval above 1 the first day of the week decides which days
    // belong together. Take every 2 weeks on Tuesday and Sunday from Tuesday 2 January 2024. Weeks
    // from Monday give 2, 7, 16 and 21 January; weeks from Sunday give 2, 14, 16 and 28 January,
    // because 7 January then falls into a skipped week.
    for (auto w = week0; w <= to && out.size() < count; w += date::days{7 * interval}) {
      for (int i = 0; i < 7; ++i) {
        auto d = w + date::days{i};
        if (days.count(int(date::weekday(d).c_encoding()))) add(d);
      }
    }
  } else if (type == "absoluteMonthly" || type == "relativeMonthly" || type == "absoluteYearly" ||
             type == "relativeYearly") {
    // The four types differ in two independent ways, the step (months or years) and the way a day
    // is picked (by number or by weekday and index), so one loop serves them all.
    bool yearly = type.find("Yearly") != std::string::npos;
    bool relative = type.rfind("relative", 0) == 0;
    date::year_month_day s{from};
    date::year_month ym = s.year() / s.month();
    // A yearly pattern starts in its own month of the start year. If that lies before the start
    // date, as with a March pattern starting in June, add drops it and the first occurrence falls
    // in the next year.
    if (yearly) ym = s.year() / date::month{unsigned(p.value("month", 1))};
    // The test uses the first of the month, so the loop ends even when no month ever yields a
    // date, as with a yearly 30 February.
    while (date::sys_days(ym / 1) <= to && out.size() < count) {
      std::optional<date::sys_days> d;
      if (relative) {
        d = relative_day(ym, days, p.value("index", "first"));
      } else {
        // With dayOfMonth 31 and a start in January this gives 31 January, then 31 March, then 31
        // May. The skipped months do not count towards numberOfOccurrences.
        date::year_month_day ymd = ym / date::day{unsigned(p.value("dayOfMonth", 1))};
        if (ymd.ok()) d = date::sys_days(ymd);  // months without that day have no occurrence
      }
      if (d) add(*d);
      ym += yearly ? date::months{12 * interval} : date::months{interval};
    }
  }
  return out;
}

// The whole store behind the fake. It has no lock of its own: the public methods take the mutex
// before they touch it, and the methods here assume that it is held. The objects live in std::map,
// whose references stay valid when other entries are added, so the routes can hold a Box& or Cal&
// while creating new items.
struct MsFakeCalendar::State {
  // A calendar as listed in one mailbox. The field box holds the lower-case key of that mailbox,
  // while owner is set only when the calendar belongs to somebody else; routes test owner.empty()
  // to tell the two apart.
  struct Cal {
    std::string id, box, name, color = "auto", hex;
    bool is_default = false, can_edit = true, can_share = true, removable = true, readable = true;
    std::string owner, owner_name;  // empty: the mailbox's own
    std::vector<J> perms;
  };
  // A single event or a series master. The JSON keeps start and end in the zone in which they were
  // given; output converts them to UTC for answers.
  struct Ev {
    J g;
    std::string cal;
    // Holds only the fields that differ from the master, so other fields keep following later
    // changes to the master. The key is the start computed from the recurrence and stays the same
    // when the occurrence is moved.
    std::map<std::int64_t, J> changes;  // original start -> exception fields, null when cancelled
  };
  struct Folder {
    std::string id, box, name, parent;
  };
  struct Contact {
    J g;
    std::string box, folder;
  };
  // One mailbox. The first entry of cals is its default calendar, which box puts there and which
  // cannot be deleted, so cals.front() is valid for a box made by box. The folder in
  // default_folder is not listed in folders.
  struct Box {
    std::string address, name;
    Person access;
    std::vector<std::string> cals, folders;
    std::string default_folder;
  };
  // One entry of the change log. The collection is "cal:" plus a calendar id for events, "cf:"
  // plus a folder id for contacts, and "cals" for calendars themselves.
  struct Change {
    long seq;
    std::string coll, id;
  };
  std::map<std::string, Box> boxes;
  std::map<std::string, Cal> cals;
  std::map<std::string, Ev> events;
  // Creation order, which the id-sorted map alone does not promise. Ids of deleted events stay in
  // the list, so each reader has to check that the event still exists.
  std::vector<std::string> event_order;
  std::map<std::string, Folder> folders;
  std::map<std::string, Contact> contacts;
  std::vector<std::string> contact_order;
  std::vector<Change> changes;
  // The last sequence number given out, which also serves as the delta token, and the highest
  // token that is no longer accepted. The sequence starts at 1 so that a token handed out before
  // the first change is already above the floor of 0.
  long seq = 1, token_floor = 0;
  std::vector<Mail> mails;
  int page_size = 1000;
  long counter = 0;
  std::string owner, owner_name, graph_url;
  std::map<std::string, std::string> win_zones;

  // One counter serves all kinds of items, so ids differ even between prefixes. They are
  // predictable: the first is the prefix followed by 000001.
  std::string new_id(const std::string& prefix) { return prefix + fmt::format("{:06d}", ++counter); }
  // Call this after each change that delta readers should see. The number is raised first, so the
  // first change gets 2 and is newer than the initial token 1.
  void touch(const std::string& coll, const std::string& id) { changes.push_back({++seq, coll, id}); }

  // Finds a mailbox by address, ignoring case, and creates it on first use; an empty address means
  // the owner. Code that must not bring a mailbox into being has to look in boxes instead, as
  // schedule and the public handle do.
  Box& box(const std::string& address) {
    std::string key = to_lower(address.empty() ? owner : address);
    auto [it, fresh] = boxes.try_emplace(key);
    Box& b = it->second;
    if (fresh) {
      b.address = address.empty() ? owner : address;
      b.name = key == to_lower(owner) ? owner_name : b.address;
      Cal c;
      c.id = new_id("AAMkCal");
      c.box = key;
      c.name = "Calendar";
      c.is_default = true;
      c.removable = false;
      c.color = "auto";
      // The organisation-wide entry comes first and cannot be removed. New calendars copy perms
      // and cut the copy to one entry, which relies on this position. It has a name but no
      // address, so it never collides with a person's permission.
      c.perms.push_back(J{{"id", "RGVmYXVsdA=="},
                          {"emailAddress", {{"name", "My Organization"}}},
                          {"isRemovable", false},
                          {"isInsideOrganization", true},
                          {"role", "freeBusyRead"},
                          {"allowedRoles", {"none", "freeBusyRead", "limitedRead", "read"}}});
      cals[c.id] = c;
      b.cals.push_back(c.id);
      // The default contact folder is registered in folders but not in b.folders. Listing
      // contactFolders therefore leaves it out, although it can be reached by its id and through
      // the plain contacts path.
      b.default_folder = new_id("AAMkCF");
      folders[b.default_folder] = Folder{b.default_folder, key, "Contacts", "AAMkRoot"};
    }
    return b;
  }

  // ---- time ----
  const date::time_zone* zone(const std::string& name) {
    // Returns a time zone for a Windows name, an IANA name or "UTC"; an empty name counts as UTC.
    // An unknown name gives a null pointer, which callers must check.
    if (name.empty() || name == "UTC") return date::locate_zone("Etc/UTC");
    // The table of Windows names is read from the installed CLDR data on first need and then kept,
    // also across reset. If the file cannot be read the table stays empty: IANA names still work,
    // while Windows names are reported as unknown.
    if (win_zones.empty()) {
      std::ifstream in("/usr/share/unicode/cldr/common/supplemental/windowsZones.xml");
      std::stringstream ss;
      ss << in.rdbuf();
      std::string xml = ss.str();
      size_t pos = 0;
      while ((pos = xml.find("<mapZone ", pos)) != std::string::npos) {
        size_t end = xml.find("/>", pos);
        std::string tag = xml.substr(pos, end - pos);
        auto attr = [&](const std::string& a) {
          size_t i = tag.find(a + "=\"");
          if (i == std::string::npos) return std::string();
          i += a.size() + 2;
          return tag.substr(i, tag.find('"', i) - i);
        };
        // Territory 001 is CLDR's default mapping for a Windows zone. The other rows name zones
        // for single countries and would overwrite it, since the map holds one IANA name for each
        // Windows name.
        if (attr("territory") == "001") win_zones[attr("other")] = attr("type");
        pos = end;
      }
    }
    // locate_zone throws for a name it does not know. Catching that here turns a bad zone in a
    // request into a null result and so into an error answer. Names without a slash are not tried
    // as IANA names.
    try {
      if (auto it = win_zones.find(name); it != win_zones.end()) return date::locate_zone(it->second);
      if (name.find('/') != std::string::npos) return date::locate_zone(name);
    } catch (...) {
    }
    return nullptr;
  }
  // Seconds since the epoch of a Graph {"dateTime", "timeZone"}.
  std::optional<std::int64_t> instant(const J& dt) {
    // Gives nothing when the object, its dateTime or its zone is unusable, which is how
    // check_event and schedule detect bad input. Text after the seconds is not read, so the
    // seven-digit fraction that Graph writes does no harm.
    if (!dt.is_object() || !dt.contains("dateTime") || !dt["dateTime"].is_string()) return std::nullopt;
    auto z = zone(dt.value("timeZone", ""));
    if (!z) return std::nullopt;
    std::string s = dt["dateTime"];
    int y;
    unsigned mo, d, h, mi, se;
    if (std::sscanf(s.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u", &y, &mo, &d, &h, &mi, &se) != 6) return std::nullopt;
    date::year_month_day ymd{date::year{y}, date::month{mo}, date::day{d}};
    if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
    auto local = date::local_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se);
    // When clocks go back a local time occurs twice, and when they go forward it may not occur at
    // all. Without a choice the library throws in both cases; with earliest it takes the first of
    // the two, or the moment of the change for a missing time.
    auto zt = date::zoned_time<std::chrono::seconds>(z, local, date::choose::earliest);
    return zt.get_sys_time().time_since_epoch().count();
  }
  // Writes an instant in the form Graph uses, with seven digits of fraction and the zone named
  // UTC. The result can be fed back into instant and gives the same second.
  static J utc(std::int64_t t) {
    auto tp = date::sys_seconds{std::chrono::seconds{t}};
    return J{{"dateTime", date::format("%Y-%m-%dT%H:%M:%S", tp) + ".0000000"}, {"timeZone", "UTC"}};
  }
  static std::string utc_text(std::int64_t t) {
    return date::format("%Y-%m-%dT%H:%M:%SZ", date::sys_seconds{std::chrono::seconds{t}});
  }
  // Reads a query parameter such as startDateTime as UTC. Whatever follows the seconds is left
  // unread. Callers pass an empty string for a missing parameter, which fails here and gives
  // nothing.
  static std::optional<std::int64_t> param_time(const std::string& s) {
    std::istringstream in(s);
    date::sys_seconds tp;
    in >> date::parse("%Y-%m-%dT%H:%M:%S", tp);
    if (in.fail()) return std::nullopt;
    return tp.time_since_epoch().count();
  }

  // ---- events ----
  // The instances of a series master: original start, start, end, fields.
  struct Inst {
    // The original start identifies the occurrence, while start and end are where it lies now.
    // They differ once an exception has moved it, so lookups have to compare orig.
    std::int64_t orig, start, end;
    J g;
  };
  // Expands a master into the occurrences that overlap the window from (exclusive for ends) to to
  // (exclusive for starts), with exceptions applied and cancelled ones left out. It needs a master
  // whose recurrence has a range. An event without a usable start or end gives an empty list.
  std::vector<Inst> instances(const Ev& ev, std::int64_t from, std::int64_t to) {
    std::vector<Inst> out;
    const J& g = ev.g;
    auto s = instant(g["start"]);
    auto e = instant(g["end"]);
    if (!s || !e) return out;
    // The series repeats in the zone of its recurrence range, and in the zone of its start if the
    // range names none. A zone that cannot be found falls back to UTC.
    std::string zname = g["recurrence"]["range"].value("recurrenceTimeZone", g["start"].value("timeZone", "UTC"));
    auto z = zone(zname);
    if (!z) z = date::locate_zone("Etc/UTC");
    auto local_start = date::zoned_time<std::chrono::seconds>(z, date::sys_seconds{std::chrono::seconds{*s}});
    auto lt = local_start.get_local_time();
    // The time of day is taken on the local clock and added to each date, so a meeting keeps its
    // local hour through daylight saving. One at 09:00 in Europe/Berlin starts at 08:00 UTC in
    // January and at 07:00 UTC in July.
    auto tod = lt - date::floor<date::days>(lt);
    // The limit is a UTC date but the recurrence yields local dates, which can be a day ahead. The
    // two extra days keep occurrences near the end of the window from being lost; the overlap test
    // below removes the surplus.
    std::string last = date_str(date::floor<date::days>(date::sys_seconds{std::chrono::seconds{to}}) + date::days{2});
    for (const auto& d : graph_recurrence_dates(g["recurrence"].dump(), last)) {
      auto ymd = *parse_date(d);
      auto zt = date::zoned_time<std::chrono::seconds>(z, date::local_days(ymd) + tod, date::choose::earliest);
      std::int64_t orig = zt.get_sys_time().time_since_epoch().count();
      J inst = g;
      inst.erase("recurrence");
      // The id is built from the original start, for example the master id followed by
      // _20240103T080000Z. event_route takes it apart again, so the two formats must stay the
      // same.
      inst["id"] = g["id"].get<std::string>() + "_" + date::format("%Y%m%dT%H%M%SZ", zt.get_sys_time());
      inst["type"] = "occurrence";
      inst["seriesMasterId"] = g["id"];
      inst["originalStart"] = utc_text(orig);
      inst["start"] = utc(orig);
      // The length is the difference of the master's two instants in seconds, so each unchanged
      // occurrence lasts equally long even when the clocks change during it.
      inst["end"] = utc(orig + (*e - *s));
      std::int64_t st = orig, en = orig + (*e - *s);
      // Exceptions are found by the computed start. A null entry stands for a cancelled
      // occurrence; otherwise the stored fields replace those of the master one by one.
      if (auto c = ev.changes.find(orig); c != ev.changes.end()) {
        if (c->second.is_null()) continue;
        for (auto it = c->second.begin(); it != c->second.end(); ++it) inst[it.key()] = it.value();
        inst["type"] = "exception";
        // The exception may have moved the occurrence, so its bounds are read again before the
        // window test. They are then rewritten in UTC like those of plain occurrences.
        st = instant(inst["start"]).value_or(st);
        en = instant(inst["end"]).value_or(en);
        inst["start"] = utc(st);
        inst["end"] = utc(en);
      }
      // The end is exclusive: an occurrence from 09:00 to 10:00 is not part of a window that
      // starts at 10:00, nor of one that ends at 09:00.
      if (en > from && st < to) out.push_back({orig, st, en, inst});
    }
    return out;
  }
  // Prepares an event for an answer. It works on a copy, so the store keeps the original zones; a
  // start or end that cannot be read is passed on unchanged. The calendar is added only when the
  // request expanded it.
  J output(J g, const Cal* cal, bool expand_calendar) {
    for (const char* k : {"start", "end"}) {
      if (auto t = instant(g[k])) g[k] = utc(*t);
    }
    if (expand_calendar && cal) g["calendar"] = {{"id", cal->id}};
    return g;
  }
  // The view of a calendar: singles and instances overlapping the window.
  std::vector<J> view(const Cal& cal, std::int64_t from, std::int64_t to) {
    std::vector<std::pair<std::int64_t, J>> out;
    for (const auto& id : event_order) {
      auto it = events.find(id);
      if (it == events.end() || it->second.cal != cal.id) continue;
      const Ev& ev = it->second;
      if (ev.g.contains("recurrence") && ev.g["recurrence"].is_object()) {
        for (auto& i : instances(ev, from, to)) out.emplace_back(i.start, i.g);
        continue;
      }
      auto s = instant(ev.g["start"]), e = instant(ev.g["end"]);
      // The extra condition lets in an event of zero length that starts exactly at the beginning
      // of the window, which the plain overlap test would miss.
      if (s && e && (*e > from || (*e == *s && *s >= from)) && *s < to) out.emplace_back(*s, ev.g);
    }
    // Sorted by start. The sort is stable, so events that start together stay in order of creation
    // and tests get the same sequence each time.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<J> v;
    for (auto& [t, g] : out) v.push_back(output(g, &cal, false));
    return v;
  }

  Reply err(int status, const std::string& code, const std::string& msg) {
    return Reply{status, J{{"error", {{"code", code}, {"message", msg}}}}.dump()};
  }
  Reply ok(const J& j, int status = 200) { return Reply{status, j.dump()}; }
  Reply nf() { return err(404, "ErrorItemNotFound", "The specified object was not found in the store."); }
  Reply denied() { return err(403, "ErrorAccessDenied", "Access is denied. Check credentials and try again."); }

  // Builds an absolute URL from the path of the request, so that a client can follow it as it
  // stands. Keys and values are inserted unchanged; values that need percent-encoding must be
  // encoded by the caller.
  std::string link(const std::vector<std::string>& segs, const std::vector<std::pair<std::string, std::string>>& q) {
    std::string url = graph_url;
    for (const auto& s : segs) url += "/" + s;
    std::string sep = "?";
    for (const auto& [k, v] : q) {
      url += sep + k + "=" + v;
      sep = "&";
    }
    return url;
  }
  Reply page(const std::vector<J>& all, const std::vector<std::string>& segs,
             const std::map<std::string, std::string>& params) {
    // Without $top a page holds 10 items. The size is then limited to between 1 and page_size, so
    // text that is not a number, which atoi reads as 0, still gives a page of one item and paging
    // always advances.
    int top = params.count("$top") ? std::atoi(params.at("$top").c_str()) : 10;
    top = std::max(1, std::min(top, page_size));
    int skip = params.count("$skip") ? std::atoi(params.at("$skip").c_str()) : 0;
    J value = J::array();
    for (int i = skip; i < int(all.size()) && i < skip + top; ++i) value.push_back(all[size_t(i)]);
    J j{{"value", value}};
    // With 25 items and $top=10 the first page links to $skip=10 and the second to $skip=20. The
    // third holds the last 5 and has no link, which tells the client to stop.
    if (skip + top < int(all.size())) {
      std::vector<std::pair<std::string, std::string>> q;
      // The other parameters are carried over so that the next page applies the same window and
      // size. The old $skip is left out because a new one is added.
      for (const auto& [k, v] : params) {
        if (k != "$skip") q.emplace_back(k, v);
      }
      q.emplace_back("$skip", std::to_string(skip + top));
      for (auto& [k, v] : q) {
        // The values are percent-encoded byte by byte, leaving only letters, digits and the four
        // unreserved marks. A colon in a date, for example, becomes %3A.
        std::string enc;
        for (unsigned char c : v) {
          if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            enc.push_back(char(c));
          else
            enc += fmt::format("%{:02X}", c);
        }
        v = enc;
      }
      j["@odata.nextLink"] = link(segs, q);
    }
    return ok(j);
  }
  // Answers one round of change tracking. Without a token it returns the initial items; with one,
  // only what the log holds for this collection since then. Either way the link carries the
  // current sequence number: if that is 5 and one item is then created, the round with token 5
  // reports that item and hands out token 6.
  Reply delta(const std::string& coll, const std::vector<J>& initial, const std::vector<std::string>& segs,
              const std::map<std::string, std::string>& params) {
    std::vector<J> items;
    if (params.count("$deltatoken")) {
      long tok = std::atol(params.at("$deltatoken").c_str());
      // Status 410 tells the client that its state is lost and it must start over without a token.
      // The floor is raised by expire_delta_tokens.
      if (tok <= token_floor) return err(410, "SyncStateNotFound", "The sync state generation is not found.");
      std::set<std::string> seen;
      for (const auto& c : changes) {
        // An item changed several times is reported once. Its state is looked up now rather than
        // taken from the log, so an item created and deleted between two rounds appears only as
        // removed. Items that still exist carry just their id.
        if (c.seq > tok && c.coll == coll && seen.insert(c.id).second) {
          bool gone = !events.count(c.id) && !contacts.count(c.id);
          items.push_back(gone ? J{{"id", c.id}, {"@removed", {{"reason", "deleted"}}}} : J{{"id", c.id}});
        }
      }
    } else {
      items = initial;
    }
    return ok(J{{"value", items}, {"@odata.deltaLink", link(segs, {{"$deltatoken", std::to_string(seq)}})}});
  }

  Reply handle(const std::string& method, const std::vector<std::string>& segs,
               const std::map<std::string, std::string>& params, const J& in);
  Reply calendar_route(const std::string& method, Box& b, Cal& cal, const std::vector<std::string>& rest,
                       const std::vector<std::string>& segs, const std::map<std::string, std::string>& params,
                       const J& in);
  Reply event_route(const std::string& method, Box& b, const std::string& cal_scope, const std::string& eid,
                    const std::vector<std::string>& rest, const std::map<std::string, std::string>& params,
                    const J& in);
  Reply create_event(Box& b, Cal& cal, const J& in);
  Reply schedule(const J& in);
  Reply permissions(const std::string& method, Cal& cal, const std::vector<std::string>& rest, const J& in);
  Reply contacts_route(const std::string& method, Box& b, const std::vector<std::string>& p,
                       const std::vector<std::string>& segs, const std::map<std::string, std::string>& params,
                       const J& in);
  std::optional<std::string> check_event(const J& g);
  // Describes a calendar to the client. One with no owner of its own reports the mailbox as owner;
  // a foreign one reports the stored owner and does not allow private items to be viewed. The
  // calendar's mailbox must already exist in boxes.
  J cal_json(const Cal& c) {
    J owner = c.owner.empty() ? J{{"name", boxes[c.box].name}, {"address", boxes[c.box].address}}
                              : J{{"name", c.owner_name}, {"address", c.owner}};
    return J{{"id", c.id},
             {"name", c.name},
             {"color", c.color},
             {"hexColor", c.hex},
             {"isDefaultCalendar", c.is_default},
             {"changeKey", "ck"},
             {"canShare", c.can_share},
             {"canViewPrivateItems", c.owner.empty()},
             {"canEdit", c.can_edit},
             {"isRemovable", c.removable},
             {"allowedOnlineMeetingProviders", {"teamsForBusiness"}},
             {"defaultOnlineMeetingProvider", "teamsForBusiness"},
             {"owner", owner}};
  }
  // Records a notification instead of sending one, for tests to read through mails. With no
  // recipients nothing is recorded, so callers need not check for an event without attendees.
  void mail(const std::string& kind, const J& g, std::vector<std::string> to) {
    if (to.empty()) return;
    mails.push_back({kind, g.value("subject", ""), std::move(to)});
  }
  // Addresses are lowered so that a PATCH can compare old and new attendees without regard to
  // case. A missing or null attendee list gives an empty result.
  static std::vector<std::string> attendee_addresses(const J& g) {
    std::vector<std::string> out;
    if (!g.contains("attendees") || !g["attendees"].is_array()) return out;
    for (const auto& a : g["attendees"]) out.push_back(to_lower(a["emailAddress"].value("address", "")));
    return out;
  }
};

namespace {
// The first list holds the roles any shareable calendar can grant. The delegate roles are added
// only for the default calendar.
const std::vector<std::string> kRoles = {"none", "freeBusyRead", "limitedRead", "read", "write"};
const std::vector<std::string> kDelegateRoles = {"delegateWithoutPrivateEventAccess", "delegateWithPrivateEventAccess"};
}  // namespace

// Checks a complete event and returns the error text, or nothing if it is acceptable. For a PATCH
// it has to be given the merged event, since the patch alone may lack start, end or parts of the
// recurrence. It changes nothing.
std::optional<std::string> MsFakeCalendar::State::check_event(const J& g) {
  auto s = instant(g.value("start", J())), e = instant(g.value("end", J()));
  if (!s || !e) return "start and end need a dateTime and a supported timeZone";
  // Start and end may be equal, so a timed event of zero length is allowed; only an all-day event
  // is refused for that, further down.
  if (*e < *s) return "The end time must not be before the start time.";
  if (g.value("isAllDay", false)) {
    // Midnight is read from the text as given (characters 11 to 18), not from the UTC instant. An
    // all-day event in Europe/Berlin starts at 23:00 UTC in winter and is still valid.
    auto midnight = [&](const J& dt) { return dt["dateTime"].get<std::string>().substr(11, 8) == "00:00:00"; };
    if (!midnight(g["start"]) || !midnight(g["end"]) || *e == *s) {
      return "Start and end of an all-day event must be midnight and at least a day apart.";
    }
  }
  if (g.contains("recurrence") && g["recurrence"].is_object()) {
    const J& p = g["recurrence"].value("pattern", J::object());
    const J& r = g["recurrence"].value("range", J::object());
    std::string t = p.value("type", "");
    static const std::set<std::string> types = {"daily",           "weekly",         "absoluteMonthly",
                                                "relativeMonthly", "absoluteYearly", "relativeYearly"};
    if (!types.count(t)) return "Unknown recurrence pattern type.";
    // A missing interval reads as 0 here and is refused, although the expansion itself would take
    // it as 1.
    if (p.value("interval", 0) < 1) return "The interval must be at least 1.";
    // Which fields are required follows from the type's name: weekly and both relative types need
    // weekdays, both absolute types a day of the month, both yearly types a month. The index may
    // be left out and then means "first".
    bool needs_days = t == "weekly" || t.rfind("relative", 0) == 0;
    if (needs_days && p.value("daysOfWeek", J::array()).empty()) return "daysOfWeek is required.";
    for (const auto& d : p.value("daysOfWeek", J::array())) {
      if (!d.is_string() || day_index(d) < 0) return "Unknown day of the week.";
    }
    if (t.rfind("absolute", 0) == 0 && (p.value("dayOfMonth", 0) < 1 || p.value("dayOfMonth", 0) > 31)) {
      return "dayOfMonth must be between 1 and 31.";
    }
    if (t.find("Yearly") != std::string::npos && (p.value("month", 0) < 1 || p.value("month", 0) > 12)) {
      return "month must be between 1 and 12.";
    }
    if (p.contains("index")) {
      static const std::set<std::string> idx = {"first", "second", "third", "fourth", "last"};
      if (!idx.count(p.value("index", ""))) return "Unknown week index.";
    }
    std::string rt = r.value("type", "");
    if (!parse_date(r.value("startDate", ""))) return "The range needs a startDate.";
    if (rt == "endDate" && !parse_date(r.value("endDate", ""))) return "The range needs an endDate.";
    if (rt == "numbered" && r.value("numberOfOccurrences", 0) < 1) return "numberOfOccurrences must be positive.";
    if (rt != "endDate" && rt != "numbered" && rt != "noEnd") return "Unknown range type.";
  }
  // Only an integer is checked, so a reminder of null passes.
  if (g.contains("reminderMinutesBeforeStart") && g["reminderMinutesBeforeStart"].is_number_integer() &&
      g["reminderMinutesBeforeStart"].get<long>() < 0) {
    return "reminderMinutesBeforeStart must not be negative.";
  }
  return std::nullopt;
}

// Stores a new event in the calendar with the mailbox as its organizer. Permission and content are
// checked before an id is drawn, so a refused request leaves no trace in the store or the change
// log.
MsFakeCalendar::Reply MsFakeCalendar::State::create_event(Box& b, Cal& cal, const J& in) {
  if (!cal.can_edit || !cal.readable) return denied();
  if (auto bad = check_event(in)) return err(400, "ErrorInvalidRequest", *bad);
  Ev ev;
  ev.cal = cal.id;
  ev.g = in;
  std::string id = new_id("AAMkEv");
  ev.g["id"] = id;
  ev.g["iCalUId"] = "uid-" + id;
  // The object test matters: a recurrence sent as null makes a single event.
  ev.g["type"] = in.contains("recurrence") && in["recurrence"].is_object() ? "seriesMaster" : "singleInstance";
  // The service decides these fields, so they overwrite whatever the client sent. The same holds
  // for the attendees' statuses below: nobody has answered yet.
  ev.g["isOrganizer"] = true;
  ev.g["isCancelled"] = false;
  ev.g["organizer"] = {{"emailAddress", {{"name", b.name}, {"address", b.address}}}};
  ev.g["responseStatus"] = {{"response", "organizer"}};
  // The zones are kept separately because answers give start and end in UTC, and the client could
  // not recover the zone from those.
  ev.g["originalStartTimeZone"] = in["start"].value("timeZone", "UTC");
  ev.g["originalEndTimeZone"] = in["end"].value("timeZone", "UTC");
  if (!ev.g.contains("attendees")) ev.g["attendees"] = J::array();
  for (auto& a : ev.g["attendees"]) a["status"] = {{"response", "none"}};
  if (!ev.g.contains("isReminderOn")) ev.g["isReminderOn"] = true;
  if (!ev.g.contains("reminderMinutesBeforeStart")) ev.g["reminderMinutesBeforeStart"] = 15;
  mail("invite", ev.g, attendee_addresses(ev.g));
  events[id] = ev;
  event_order.push_back(id);
  touch("cal:" + cal.id, id);
  return ok(output(ev.g, &cal, false), 201);
}

MsFakeCalendar::Reply MsFakeCalendar::State::event_route(const std::string& method, Box& b,
                                                         const std::string& cal_scope, const std::string& eid,
                                                         const std::vector<std::string>& rest,
                                                         const std::map<std::string, std::string>& params,
                                                         const J& in) {
  // An instance id is the master id, "_" and its original start.
  std::string master = eid;
  std::optional<std::int64_t> orig;
  // The full id is tried first, so a stored id that itself contains an underscore is still found.
  // Only then is the text after the last underscore read as a time: AAMkEv000007_20240103T080000Z
  // gives master AAMkEv000007 and original start 1704268800.
  if (!events.count(eid)) {
    size_t u = eid.rfind('_');
    if (u == std::string::npos) return nf();
    master = eid.substr(0, u);
    std::istringstream ts(eid.substr(u + 1));
    date::sys_seconds tp;
    ts >> date::parse("%Y%m%dT%H%M%SZ", tp);
    if (ts.fail()) return nf();
    orig = tp.time_since_epoch().count();
  }
  auto it = events.find(master);
  if (it == events.end()) return nf();
  Ev& ev = it->second;
  Cal& cal = cals[ev.cal];
  // An event of another mailbox or calendar is answered as not found rather than denied, just like
  // an id that does not exist.
  if (cal.box != to_lower(b.address) || (!cal_scope.empty() && cal_scope != cal.id)) return nf();
  // Events of calendars of another owner are reached through their calendar only.
  if (cal_scope.empty() && !cal.owner.empty()) return nf();
  if (!cal.readable) return denied();
  // This name and master are copies. They are still needed for touch after the event has been
  // erased, when ev and g refer to nothing.
  const std::string coll = "cal:" + cal.id;
  J inst;
  if (orig) {
    bool found = false;
    // A window of one second to each side is enough to find an unmoved occurrence, even one of
    // zero length. The original start is still compared, because another occurrence may have been
    // moved into that window.
    for (auto& i : instances(ev, *orig - 1, *orig + 1)) {
      if (i.orig == *orig) {
        inst = i.g;
        found = true;
      }
    }
    if (!found && ev.changes.count(*orig) == 0) {
      // An exception moved away from its original time still exists.
      for (auto& i : instances(ev, *orig - 400LL * 86400, *orig + 400LL * 86400)) {
        if (i.orig == *orig) {
          inst = i.g;
          found = true;
        }
      }
    }
    // An occurrence that was cancelled ends here, since instances leaves it out, and so does an id
    // whose time is not one of the series' starts.
    if (!found) return nf();
  }
  std::string action = rest.empty() ? "" : rest[0];
  if (action == "instances") {
    if (method != "GET") return err(405, "ErrorInvalidRequest", "method");
    // Both bounds are required, as a series without an end has no natural last occurrence. An
    // event that does not recur gives an empty list.
    auto from = param_time(params.count("startDateTime") ? params.at("startDateTime") : "");
    auto to = param_time(params.count("endDateTime") ? params.at("endDateTime") : "");
    if (!from || !to) return err(400, "ErrorInvalidParameter", "startDateTime and endDateTime are required.");
    std::vector<J> out;
    if (ev.g.contains("recurrence") && ev.g["recurrence"].is_object()) {
      for (auto& i : instances(ev, *from, *to)) out.push_back(output(i.g, &cal, false));
    }
    return page(out, {}, {{"$top", "1000"}});
  }
  J& g = ev.g;
  if (!action.empty()) {
    if (method != "POST") return err(405, "ErrorInvalidRequest", "method");
    if (action == "cancel") {
      // Only the organizer can cancel. An invited person has to decline instead, which the
      // organizer in turn cannot do.
      if (!g.value("isOrganizer", false)) {
        return err(400, "ErrorInvalidRequest",
                   "Your request can't be completed. You need to be an organizer to cancel a meeting.");
      }
      // The mail must be recorded before the erase below, since g refers into the event that is
      // removed. A null change cancels one occurrence and leaves the series in place.
      mail("cancel", orig ? inst : g, attendee_addresses(g));
      if (orig)
        ev.changes[*orig] = nullptr;
      else
        events.erase(it);
      // For a whole event the log entry makes delta report it as removed. For an occurrence the
      // master is reported as changed, because the log knows only stored events.
      touch(coll, master);
      return Reply{202, ""};
    }
    if (action == "accept" || action == "decline" || action == "tentativelyAccept") {
      if (g.value("isOrganizer", false)) {
        return err(400, "ErrorInvalidRequest",
                   "Your request can't be completed. You can't respond to your own meeting.");
      }
      static const std::map<std::string, std::string> resp = {
          {"accept", "accepted"}, {"decline", "declined"}, {"tentativelyAccept", "tentativelyAccepted"}};
      g["responseStatus"] = {{"response", resp.at(action)}};
      if (in.value("sendResponse", true)) {
        mail(action, g, {to_lower(g["organizer"]["emailAddress"].value("address", ""))});
      }
      // A declined event disappears from the calendar, but declining one occurrence does not
      // remove the series. The reply to the organizer was recorded before this, while g was still
      // valid.
      if (action == "decline" && !orig) events.erase(it);
      touch(coll, master);
      return Reply{202, ""};
    }
    return err(400, "ErrorInvalidRequest", "Unsupported action.");
  }
  if (method == "GET") {
    bool expand = params.count("$expand") && params.at("$expand").find("calendar") != std::string::npos;
    return ok(output(orig ? inst : g, &cal, expand));
  }
  // A GET has been answered above, so a calendar that is shared read-only can be read, while
  // DELETE and PATCH stop here.
  if (!cal.can_edit) return denied();
  if (method == "DELETE") {
    // Deleting a meeting from the organizer's calendar cancels it for the attendees.
    if (g.value("isOrganizer", false)) mail("cancel", orig ? inst : g, attendee_addresses(g));
    if (orig)
      ev.changes[*orig] = nullptr;
    else
      events.erase(it);
    touch(coll, master);
    return Reply{204, ""};
  }
  if (method == "PATCH") {
    // An empty body arrives as a null value and is refused. An empty object is accepted and
    // changes no field.
    if (!in.is_object()) return err(400, "ErrorInvalidRequest", "Empty Payload. JSON content expected.");
    if (orig) {
      // The patch is tried out on the full occurrence, because it may hold only an end or a
      // subject and check_event needs the whole. Each given key replaces the old value entirely;
      // nested objects are not merged.
      J merged = inst;
      for (auto i = in.begin(); i != in.end(); ++i) merged[i.key()] = i.value();
      if (auto bad = check_event(merged)) return err(400, "ErrorInvalidRequest", *bad);
      // The validation must come first: operator[] creates a null entry, and null means cancelled.
      // It is turned into an object at once. Only the patched fields are kept, and repeated
      // patches add up in the same entry.
      J& ch = ev.changes[*orig];
      if (ch.is_null()) ch = J::object();
      for (auto i = in.begin(); i != in.end(); ++i) ch[i.key()] = i.value();
      touch(coll, master);
      return ok(output(merged, &cal, false));
    }
    // Working on a copy leaves the stored event untouched when the check fails. It also keeps the
    // old values in g for the comparisons of recurrence and attendees below.
    J merged = g;
    for (auto i = in.begin(); i != in.end(); ++i) merged[i.key()] = i.value();
    if (auto bad = check_event(merged)) return err(400, "ErrorInvalidRequest", *bad);
    auto before = attendee_addresses(g);
    if (in.contains("attendees")) {
      for (auto& a : merged["attendees"]) {
        // A status that the client sent back is kept, so answers already given survive a change of
        // the list. New attendees without one start at "none".
        if (!a.contains("status") || a["status"].value("response", "").empty()) a["status"] = {{"response", "none"}};
      }
    }
    // Exceptions are keyed by original starts, which may no longer occur under a new pattern, so
    // they are dropped. Sending the same recurrence again keeps them.
    if (in.contains("recurrence") && g.value("recurrence", J()) != merged["recurrence"]) ev.changes.clear();
    // Worked out again because a patch can turn a single event into a series, or end one by
    // setting the recurrence to null.
    merged["type"] =
        merged.contains("recurrence") && merged["recurrence"].is_object() ? "seriesMaster" : "singleInstance";
    // New attendees get an invitation, and the ones already there get an update only if something
    // other than the attendee list was sent. With A and B invited and a patch that lists just B
    // and C, C is invited and B gets nothing; if the patch also has a subject, B gets an update.
    if (g.value("isOrganizer", false)) {
      std::vector<std::string> added, kept;
      for (const auto& a : attendee_addresses(merged)) {
        (std::find(before.begin(), before.end(), a) == before.end() ? added : kept).push_back(a);
      }
      mail("invite", merged, added);
      bool other = false;
      for (auto i = in.begin(); i != in.end(); ++i) other = other || i.key() != "attendees";
      if (other) mail("update", merged, kept);
    }
    // Stored only now, after the comparisons that need the old state. Since g is a reference, this
    // replaces the event in the map.
    g = merged;
    touch(coll, master);
    return ok(output(g, &cal, false));
  }
  return err(405, "ErrorInvalidRequest", "method");
}

MsFakeCalendar::Reply MsFakeCalendar::State::permissions(const std::string& method, Cal& cal,
                                                         const std::vector<std::string>& rest, const J& in) {
  // Sharing can be managed only on the mailbox's own calendars; one that belongs to somebody else
  // is refused even for reading its permissions.
  if (!cal.owner.empty() || !cal.can_share) return denied();
  std::vector<std::string> roles = kRoles;
  if (cal.is_default) roles.insert(roles.end(), kDelegateRoles.begin(), kDelegateRoles.end());
  // A missing role arrives as null and is refused by the string test. The list differs by caller:
  // POST uses the calendar's roles, PATCH those stored with the entry.
  auto valid_role = [&](const J& r, const J& allowed) {
    return r.is_string() && std::find(allowed.begin(), allowed.end(), r) != allowed.end();
  };
  if (rest.empty()) {
    if (method == "GET") return ok(J{{"value", cal.perms}});
    if (method != "POST") return err(405, "ErrorInvalidRequest", "method");
    if (!in.contains("emailAddress") || !in["emailAddress"].is_object() ||
        in["emailAddress"].value("address", "").find('@') == std::string::npos) {
      return err(400, "ErrorInvalidRequest", "emailAddress is required.");
    }
    if (!valid_role(in.value("role", J()), J(roles))) return err(400, "ErrorInvalidRequest", "Invalid role.");
    // The address is stored in lower case, so the duplicate test below finds it whatever case a
    // later request uses. The organisation entry has no address and reads as empty, which never
    // matches.
    std::string addr = to_lower(in["emailAddress"]["address"].get<std::string>());
    for (const auto& p : cal.perms) {
      if (p.contains("emailAddress") && to_lower(p["emailAddress"].value("address", "")) == addr) {
        return err(409, "ErrorItemAlreadyExists", "A permission for this user already exists.");
      }
    }
    J p{{"id", new_id("Perm")},
        {"emailAddress", {{"name", in["emailAddress"].value("name", addr)}, {"address", addr}}},
        {"isRemovable", in.value("isRemovable", true)},
        {"isInsideOrganization", in.value("isInsideOrganization", false)},
        {"role", in["role"]},
        {"allowedRoles", roles}};
    cal.perms.push_back(p);
    return ok(p, 201);
  }
  auto it = std::find_if(cal.perms.begin(), cal.perms.end(), [&](const J& p) { return p["id"] == rest[0]; });
  if (it == cal.perms.end()) return nf();
  if (method == "GET") return ok(*it);
  if (method == "DELETE") {
    // The organisation-wide entry is marked as not removable, and an entry without the mark is
    // treated the same way. That keeps it at the front of the list.
    if (!it->value("isRemovable", false)) return err(403, "ErrorAccessDenied", "This permission cannot be removed.");
    cal.perms.erase(it);
    return Reply{204, ""};
  }
  if (method == "PATCH") {
    // Checked against the entry's own list, so the organisation-wide entry can be raised to "read"
    // but not to "write".
    if (!valid_role(in.value("role", J()), (*it)["allowedRoles"])) {
      return err(400, "ErrorInvalidRequest", "The role is not allowed for this permission.");
    }
    (*it)["role"] = in["role"];
    return ok(*it);
  }
  return err(405, "ErrorInvalidRequest", "method");
}

MsFakeCalendar::Reply MsFakeCalendar::State::calendar_route(const std::string& method, Box& b, Cal& cal,
                                                            const std::vector<std::string>& rest,
                                                            const std::vector<std::string>& segs,
                                                            const std::map<std::string, std::string>& params,
                                                            const J& in) {
  // Handles a calendar and what lies beneath it. The rest parameter holds the segments after the
  // calendar, while segs is the full request path and is used only to build links that lead back
  // to the same place.
  if (rest.empty()) {
    if (method == "GET") return ok(cal_json(cal));
    if (method == "PATCH") {
      if (!cal.owner.empty()) return denied();
      if (in.contains("name")) cal.name = in["name"];
      if (in.contains("color")) cal.color = in["color"];
      touch("cals", cal.id);
      return ok(cal_json(cal));
    }
    if (method == "DELETE") {
      if (cal.is_default || !cal.removable)
        return err(400, "ErrorCannotDeleteObject", "The default calendar cannot be deleted.");
      // The calendar is erased last, because cal refers into that map and its id is used until
      // then. The events go with it; their ids remain in event_order, where readers skip them.
      b.cals.erase(std::remove(b.cals.begin(), b.cals.end(), cal.id), b.cals.end());
      for (auto it = events.begin(); it != events.end();) {
        it = it->second.cal == cal.id ? events.erase(it) : std::next(it);
      }
      cals.erase(cal.id);
      return Reply{204, ""};
    }
    return err(405, "ErrorInvalidRequest", "method");
  }
  if (rest[0] == "calendarPermissions") {
    return permissions(method, cal, std::vector<std::string>(rest.begin() + 1, rest.end()), in);
  }
  if (rest[0] == "calendarView") {
    if (!cal.readable) return denied();
    auto from = param_time(params.count("startDateTime") ? params.at("startDateTime") : "");
    auto to = param_time(params.count("endDateTime") ? params.at("endDateTime") : "");
    // A round with a token needs no dates, as it is answered from the log. Only the first round
    // has to compute the view, and it returns bare ids.
    if (rest.size() == 2 && rest[1] == "delta") {
      if (params.count("$deltatoken")) return delta("cal:" + cal.id, {}, segs, params);
      if (!from || !to) return err(400, "ErrorInvalidParameter", "startDateTime and endDateTime are required.");
      std::vector<J> items;
      for (const auto& g : view(cal, *from, *to)) items.push_back(J{{"id", g["id"]}});
      return delta("cal:" + cal.id, items, segs, params);
    }
    if (method != "GET" || rest.size() != 1) return err(405, "ErrorInvalidRequest", "method");
    if (!from || !to) return err(400, "ErrorInvalidParameter", "startDateTime and endDateTime are required.");
    return page(view(cal, *from, *to), segs, params);
  }
  if (rest[0] == "events") {
    if (rest.size() == 1) {
      if (method == "POST") return create_event(b, cal, in);
      if (method != "GET") return err(405, "ErrorInvalidRequest", "method");
      if (!cal.readable) return denied();
      std::vector<J> out;
      // Lists events as stored, in order of creation: a series appears once as its master.
      // Occurrences come from calendarView or from the instances of an event.
      for (const auto& id : event_order) {
        if (events.count(id) && events[id].cal == cal.id) out.push_back(output(events[id].g, &cal, false));
      }
      return page(out, segs, params);
    }
    // Passing the calendar's id limits the lookup to it. This is also the only way to reach events
    // in a calendar that has another owner.
    return event_route(method, b, cal.id, rest[1], std::vector<std::string>(rest.begin() + 2, rest.end()), params, in);
  }
  return err(400, "BadRequest", "Resource not found for the segment '" + rest[0] + "'.");
}

// Reports busy times for several mailboxes at once. A problem with one address goes into that
// address's entry and the others are still answered; only a malformed request or too long a span
// fails as a whole.
MsFakeCalendar::Reply MsFakeCalendar::State::schedule(const J& in) {
  auto from = instant(in.value("startTime", J())), to = instant(in.value("endTime", J()));
  if (!from || !to || !in.contains("schedules") || !in["schedules"].is_array()) {
    return err(400, "ErrorInvalidRequest", "schedules, startTime and endTime are required.");
  }
  // The limit is 62 days, or 5356800 seconds. A span of exactly that length is still accepted.
  if (*to - *from > 62LL * 86400) return err(400, "ErrorInvalidRequest", "The requested time span is too long.");
  J value = J::array();
  for (const auto& s : in["schedules"]) {
    std::string addr = s.get<std::string>();
    // Looks in boxes directly, because box would create a mailbox for any unknown address and so
    // report it as free.
    auto bit = boxes.find(to_lower(addr));
    if (bit == boxes.end()) {
      value.push_back(
          {{"scheduleId", addr},
           {"error",
            {{"message", "The mailbox could not be found."}, {"responseCode", "ErrorMailRecipientNotFound"}}}});
      continue;
    }
    if (bit->second.access.free_busy_denied) {
      value.push_back(
          {{"scheduleId", addr},
           {"error", {{"message", "You don't have permission."}, {"responseCode", "ErrorNoFreeBusyAccess"}}}});
      continue;
    }
    J entries = J::array();
    // Only the default calendar counts, and view has already put the times into UTC and expanded
    // any series.
    Cal& cal = cals[bit->second.cals.front()];
    for (const auto& g : view(cal, *from, *to)) {
      // Any sensitivity other than "normal" is reported as private. A missing showAs counts as
      // busy.
      entries.push_back({{"isPrivate", g.value("sensitivity", "normal") != "normal"},
                         {"status", g.value("showAs", "busy")},
                         {"subject", g.value("subject", "")},
                         {"location", g.contains("location") ? g["location"].value("displayName", "") : ""},
                         {"start", g["start"]},
                         {"end", g["end"]}});
    }
    value.push_back({{"scheduleId", addr}, {"availabilityView", ""}, {"scheduleItems", entries}});
  }
  return ok(J{{"value", value}});
}

MsFakeCalendar::Reply MsFakeCalendar::State::contacts_route(const std::string& method, Box& b,
                                                            const std::vector<std::string>& p,
                                                            const std::vector<std::string>& segs,
                                                            const std::map<std::string, std::string>& params,
                                                            const J& in) {
  // Serves contacts and contact folders. The vector p starts with "contacts" or "contactFolders"
  // and so is never empty. The lambdas below are shared, so a folder's contacts and the plain
  // contacts path behave alike.
  const std::string key = to_lower(b.address);
  auto folder_json = [&](const Folder& f) {
    return J{{"id", f.id}, {"displayName", f.name}, {"parentFolderId", f.parent}};
  };
  auto contact_list = [&](const std::string& folder) {
    std::vector<J> out;
    for (const auto& id : contact_order) {
      auto it = contacts.find(id);
      if (it != contacts.end() && it->second.folder == folder) out.push_back(it->second.g);
    }
    return out;
  };
  auto create = [&](const std::string& folder) -> Reply {
    if (!in.is_object()) return err(400, "ErrorInvalidRequest", "Empty Payload. JSON content expected.");
    // A birthday must be a full UTC timestamp, as in 1990-05-01T00:00:00Z; a bare date is refused
    // with status 400. Null is allowed and leaves the birthday unset.
    if (in.contains("birthday") && !in["birthday"].is_null()) {
      std::istringstream bs(in["birthday"].get<std::string>());
      date::sys_seconds tp;
      bs >> date::parse("%Y-%m-%dT%H:%M:%SZ", tp);
      if (bs.fail()) return err(400, "ErrorInvalidRequest", "Cannot convert the literal to Edm.DateTimeOffset.");
    }
    if (in.contains("emailAddresses") && in["emailAddresses"].size() > 3) {
      return err(400, "ErrorInvalidRequest", "At most three email addresses are allowed.");
    }
    Contact c{in, key, folder};
    std::string id = new_id("AAMkCo");
    c.g["id"] = id;
    c.g["parentFolderId"] = folder;
    contacts[id] = c;
    contact_order.push_back(id);
    // The collection is named after the folder, so delta on one folder does not see contacts
    // created in another.
    touch("cf:" + folder, id);
    return ok(c.g, 201);
  };
  auto folder_contacts = [&](const std::string& folder, const std::vector<std::string>& rest) -> Reply {
    if (rest.empty()) {
      if (method == "POST") return create(folder);
      if (method == "GET") return page(contact_list(folder), segs, params);
      return err(405, "ErrorInvalidRequest", "method");
    }
    if (rest[0] == "delta") {
      std::vector<J> items;
      for (const auto& c : contact_list(folder)) items.push_back(J{{"id", c["id"]}});
      return delta("cf:" + folder, items, segs, params);
    }
    return err(400, "BadRequest", "Unsupported segment.");
  };
  if (p[0] == "contactFolders") {
    if (p.size() == 1) {
      if (method == "GET") {
        std::vector<J> out;
        for (const auto& id : b.folders) out.push_back(folder_json(folders[id]));
        return page(out, segs, params);
      }
      if (method == "POST") {
        std::string name = in.value("displayName", "");
        if (name.empty()) return err(400, "ErrorInvalidRequest", "displayName is required.");
        for (const auto& id : b.folders) {
          if (folders[id].name == name)
            return err(409, "ErrorFolderExists", "A folder with the specified name already exists.");
        }
        Folder f{new_id("AAMkCF"), key, name, b.default_folder};
        folders[f.id] = f;
        b.folders.push_back(f.id);
        return ok(folder_json(f), 201);
      }
      return err(405, "ErrorInvalidRequest", "method");
    }
    auto fit = folders.find(p[1]);
    // A folder in another mailbox is treated as if it did not exist, so ids cannot be used across
    // mailboxes.
    if (fit == folders.end() || fit->second.box != key) return nf();
    if (p.size() == 2) {
      if (method == "GET") return ok(folder_json(fit->second));
      // Placed after GET, so the default folder can be read but neither renamed nor deleted. The
      // plain contacts path depends on its existence.
      if (fit->first == b.default_folder) return err(403, "ErrorAccessDenied", "The default folder cannot be changed.");
      if (method == "PATCH") {
        if (in.contains("displayName")) fit->second.name = in["displayName"];
        return ok(folder_json(fit->second));
      }
      if (method == "DELETE") {
        // The folder itself is erased last, since the iterator supplies its id to the two steps
        // before. Its contacts are deleted with it rather than moved.
        b.folders.erase(std::remove(b.folders.begin(), b.folders.end(), fit->first), b.folders.end());
        for (auto it = contacts.begin(); it != contacts.end();) {
          it = it->second.folder == fit->first ? contacts.erase(it) : std::next(it);
        }
        folders.erase(fit);
        return Reply{204, ""};
      }
      return err(405, "ErrorInvalidRequest", "method");
    }
    if (p[2] == "contacts") return folder_contacts(fit->first, std::vector<std::string>(p.begin() + 3, p.end()));
    return err(400, "BadRequest", "Unsupported segment.");
  }
  // contacts
  if (p.size() == 1 || p[1] == "delta") {
    return folder_contacts(b.default_folder, std::vector<std::string>(p.begin() + 1, p.end()));
  }
  auto cit = contacts.find(p[1]);
  if (cit == contacts.end() || cit->second.box != key) return nf();
  if (method == "GET") return ok(cit->second.g);
  if (method == "DELETE") {
    // Copied before the erase, which destroys the contact that holds it; the log entry needs it
    // afterwards.
    std::string folder = cit->second.folder;
    contacts.erase(cit);
    touch("cf:" + folder, p[1]);
    return Reply{204, ""};
  }
  if (method == "PATCH") {
    if (in.contains("emailAddresses") && in["emailAddresses"].size() > 3) {
      return err(400, "ErrorInvalidRequest", "At most three email addresses are allowed.");
    }
    // Each given field replaces the stored one as a whole, so a patch with emailAddresses must
    // carry the full list.
    for (auto i = in.begin(); i != in.end(); ++i) cit->second.g[i.key()] = i.value();
    touch("cf:" + cit->second.folder, p[1]);
    return ok(cit->second.g);
  }
  return err(405, "ErrorInvalidRequest", "method");
}

MsFakeCalendar::Reply MsFakeCalendar::State::handle(const std::string& method, const std::vector<std::string>& segs,
                                                    const std::map<std::string, std::string>& params, const J& in) {
  // The path starts with "me" or with "users" and an address. The public handle has already made
  // sure that a known resource name follows, so p below has at least one element.
  size_t r = segs[0] == "me" ? 1 : 2;
  std::string addr = segs[0] == "me" ? owner : segs[1];
  // The owner's address is replaced by an empty one, so that "me" and "users" with the owner's
  // address reach the same mailbox, created with the owner's own spelling and name.
  Box& b = box(to_lower(addr) == to_lower(owner) ? std::string() : addr);
  std::vector<std::string> p(segs.begin() + long(r), segs.end());
  const std::string key = to_lower(b.address);
  if (p[0] == "contacts" || p[0] == "contactFolders") return contacts_route(method, b, p, segs, params, in);
  if (p[0] == "calendars") {
    if (p.size() == 1) {
      // Covers both listing and creating calendars. A single calendar can still be reached by its
      // id, subject to the separate check for items below.
      if (b.access.list_denied) return denied();
      if (method == "GET") {
        std::vector<J> out;
        for (const auto& id : b.cals) out.push_back(cal_json(cals[id]));
        return page(out, segs, params);
      }
      if (method == "POST") {
        if (!in.contains("name") || !in["name"].is_string() || in["name"].get<std::string>().empty()) {
          return err(400, "ErrorInvalidRequest", "name is required.");
        }
        for (const auto& id : b.cals) {
          if (cals[id].name == in["name"])
            return err(409, "ErrorFolderExists", "A folder with the specified name already exists.");
        }
        Cal c;
        c.id = new_id("AAMkCal");
        c.box = key;
        c.name = in["name"];
        c.color = in.value("color", "auto");
        c.perms = cals[b.cals.front()].perms;
        // Keeps only the organisation-wide entry, which comes first, so people who may see the
        // default calendar gain no access to the new one. The entry's id is then made distinct for
        // each calendar.
        c.perms.resize(1);
        c.perms[0]["id"] = "RGVmYXVsdA" + c.id;
        cals[c.id] = c;
        b.cals.push_back(c.id);
        touch("cals", c.id);
        return ok(cal_json(c), 201);
      }
      return err(405, "ErrorInvalidRequest", "method");
    }
    auto it = cals.find(p[1]);
    if (it == cals.end() || it->second.box != key) return nf();
    // Denied items block events and views, but not the calendar's own properties or its
    // permissions. The same rule is applied to the default calendar below, with the segments
    // shifted by one.
    if (b.access.items_denied && p.size() > 2 && p[2] != "calendarPermissions") return denied();
    return calendar_route(method, b, it->second, std::vector<std::string>(p.begin() + 2, p.end()), segs, params, in);
  }
  if (p[0] == "calendar") {
    Cal& def = cals[b.cals.front()];
    // Handled before the items check, because free/busy depends on each requested mailbox's own
    // setting and not on the mailbox in the path.
    if (p.size() >= 2 && p[1] == "getSchedule") {
      if (method != "POST") return err(405, "ErrorInvalidRequest", "method");
      return schedule(in);
    }
    if (b.access.items_denied && p.size() > 1 && p[1] != "calendarPermissions") return denied();
    return calendar_route(method, b, def, std::vector<std::string>(p.begin() + 1, p.end()), segs, params, in);
  }
  if (p[0] == "calendarView") {
    Cal& def = cals[b.cals.front()];
    if (b.access.items_denied) return denied();
    // Passes p whole, not shortened, because calendar_route expects "calendarView" as the first
    // remaining segment.
    return calendar_route(method, b, def, p, segs, params, in);
  }
  // events
  if (b.access.items_denied) return denied();
  if (p.size() == 1) {
    if (method == "POST") return create_event(b, cals[b.cals.front()], in);
    return err(405, "ErrorInvalidRequest", "method");
  }
  // The empty scope lets the event lie in any of the mailbox's own calendars.
  return event_route(method, b, "", p[1], std::vector<std::string>(p.begin() + 2, p.end()), params, in);
}

MsFakeCalendar::MsFakeCalendar() : s_(std::make_unique<State>()) {}
MsFakeCalendar::~MsFakeCalendar() = default;

// Entry point for a request. Returning nothing means that the path is not handled here and the
// caller may try something else, whereas an error reply means that it was handled and refused. The
// owner and base URL are stored on each call, so links and "me" follow the latest values.
std::optional<MsFakeCalendar::Reply> MsFakeCalendar::handle(
    const std::string& method, const std::vector<std::string>& segs,
    const std::vector<std::pair<std::string, std::string>>& params, const std::string& body, const std::string& owner,
    const std::string& owner_name, const std::string& graph_url) {
  static const std::set<std::string> mine = {"calendars",    "calendar", "events",
                                             "calendarView", "contacts", "contactFolders"};
  size_t r;
  if (!segs.empty() && segs[0] == "me")
    r = 1;
  else if (segs.size() >= 2 && segs[0] == "users")
    r = 2;
  else
    return std::nullopt;
  if (segs.size() <= r || !mine.count(segs[r])) return std::nullopt;
  std::lock_guard lock(mu_);
  s_->owner = owner;
  s_->owner_name = owner_name;
  s_->graph_url = graph_url;
  // A mailbox other than the owner's must have been set up before, for instance by add_person;
  // otherwise the request is declined rather than creating one. This has to come before
  // State::handle, which creates mailboxes on demand.
  if (r == 2 && to_lower(segs[1]) != to_lower(owner) && !s_->boxes.count(to_lower(segs[1]))) return std::nullopt;
  // Without a body this stays null. Routes that require content test for an object or for the
  // fields they need.
  J in;
  if (!body.empty()) {
    try {
      in = J::parse(body);
    } catch (...) {
      return s_->err(400, "BadRequest", "Unable to read JSON request payload.");
    }
  }
  std::map<std::string, std::string> p;
  // A parameter given twice keeps its last value.
  for (const auto& [k, v] : params) p[k] = v;
  return s_->handle(method, segs, p, in);
}

// Drops mailboxes, events, contacts, mails and the change log, and returns the page size to its
// default. The owner and base URL survive, as does the zone table, which is costly to parse.
// Numbering restarts, so ids from before the reset can be given out again.
void MsFakeCalendar::reset() {
  std::lock_guard lock(mu_);
  std::string owner = s_->owner, name = s_->owner_name, url = s_->graph_url;
  auto zones = std::move(s_->win_zones);
  s_ = std::make_unique<State>();
  s_->owner = owner;
  s_->owner_name = name;
  s_->graph_url = url;
  s_->win_zones = std::move(zones);
}

// Sets who "me" is. Mailboxes are stored by address, so after a change the new owner gets a
// mailbox of its own on first use and the old one remains.
void MsFakeCalendar::set_owner(const std::string& address, const std::string& name) {
  std::lock_guard lock(mu_);
  s_->owner = address;
  s_->owner_name = name;
}

// Makes another mailbox reachable and sets what the signed-in user may do there. A second call for
// the same address updates the name and access and keeps the contents.
void MsFakeCalendar::add_person(const Person& p) {
  std::lock_guard lock(mu_);
  auto& b = s_->box(p.address);
  b.name = p.name;
  b.access = p;
}

// Creates the mailbox if needed, so a test can ask for the id before any request has been made.
std::string MsFakeCalendar::default_calendar(const std::string& mailbox) {
  std::lock_guard lock(mu_);
  return s_->box(mailbox).cals.front();
}

// Adds a calendar directly, without the name check of the POST route and without a log entry. Like
// that route it takes over only the organisation-wide permission from the default calendar.
std::string MsFakeCalendar::add_calendar(const std::string& mailbox, const std::string& name, const std::string& color,
                                         bool can_share) {
  std::lock_guard lock(mu_);
  auto& b = s_->box(mailbox);
  State::Cal c;
  c.id = s_->new_id("AAMkCal");
  c.box = to_lower(b.address);
  c.name = name;
  c.color = color;
  c.can_share = can_share;
  c.perms = s_->cals[b.cals.front()].perms;
  c.perms.resize(1);
  s_->cals[c.id] = c;
  b.cals.push_back(c.id);
  return c.id;
}

// Puts a calendar owned by somebody else into the signed-in user's list. Its box is that user's
// mailbox while owner names the other person, so its events can be reached only through the
// calendar, and sharing it is refused.
std::string MsFakeCalendar::add_foreign_calendar(const std::string& owner, const std::string& owner_name,
                                                 const std::string& name, bool can_edit, bool readable) {
  std::lock_guard lock(mu_);
  auto& b = s_->box("");
  State::Cal c;
  c.id = s_->new_id("AAMkCal");
  c.box = to_lower(b.address);
  c.name = name;
  c.owner = owner;
  c.owner_name = owner_name;
  c.can_edit = can_edit;
  c.can_share = false;
  c.removable = true;
  c.readable = readable;
  s_->cals[c.id] = c;
  b.cals.push_back(c.id);
  return c.id;
}

// Stores an event as given, without the checks of create_event and without recording an
// invitation; text that is not JSON throws. An empty calendar means the mailbox's default one.
// Defaults fill only missing fields, so a test can build a received invitation by setting
// isOrganizer to false and naming an organizer.
std::string MsFakeCalendar::add_event(const std::string& mailbox, const std::string& calendar,
                                      const std::string& event_json) {
  std::lock_guard lock(mu_);
  auto& b = s_->box(mailbox);
  std::string cal = calendar.empty() ? b.cals.front() : calendar;
  J g = J::parse(event_json);
  // The generated id is an argument and so is drawn even when the JSON brings its own; the counter
  // moves on in both cases.
  std::string id = g.value("id", s_->new_id("AAMkEv"));
  g["id"] = id;
  if (!g.contains("iCalUId")) g["iCalUId"] = "uid-" + id;
  if (!g.contains("type")) g["type"] = g.contains("recurrence") ? "seriesMaster" : "singleInstance";
  if (!g.contains("isOrganizer")) g["isOrganizer"] = true;
  if (!g.contains("organizer")) g["organizer"] = {{"emailAddress", {{"name", b.name}, {"address", b.address}}}};
  if (!g.contains("originalStartTimeZone")) g["originalStartTimeZone"] = g["start"].value("timeZone", "UTC");
  if (!g.contains("attendees")) g["attendees"] = J::array();
  s_->events[id] = State::Ev{g, cal, {}};
  s_->event_order.push_back(id);
  s_->touch("cal:" + cal, id);
  return id;
}

// Returns the stored form, with start and end in their original zones, unlike the UTC form in
// answers. It knows masters and single events, not ids of occurrences.
std::optional<std::string> MsFakeCalendar::event(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = s_->events.find(id);
  if (it == s_->events.end()) return std::nullopt;
  J g = it->second.g;
  g["calendar"] = {{"id", it->second.cal}};
  return g.dump();
}

std::vector<std::string> MsFakeCalendar::event_ids(const std::string& calendar) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& id : s_->event_order) {
    if (s_->events.count(id) && s_->events[id].cal == calendar) out.push_back(id);
  }
  return out;
}

// Keys are the original starts in UTC, such as 2024-01-03T08:00:00Z. The value is the JSON of the
// changed fields, or the text null for a cancelled occurrence. An unknown id gives an empty map.
std::map<std::string, std::string> MsFakeCalendar::series_changes(const std::string& master_id) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  auto it = s_->events.find(master_id);
  if (it == s_->events.end()) return out;
  for (const auto& [t, ch] : it->second.changes) out[State::utc_text(t)] = ch.dump();
  return out;
}

std::vector<MsFakeCalendar::Mail> MsFakeCalendar::mails() {
  std::lock_guard lock(mu_);
  return s_->mails;
}

void MsFakeCalendar::clear_mails() {
  std::lock_guard lock(mu_);
  s_->mails.clear();
}

// Invalidates each token handed out so far, since none can be above the current sequence number.
// The next delta request with one gets status 410.
void MsFakeCalendar::expire_delta_tokens() {
  std::lock_guard lock(mu_);
  s_->token_floor = s_->seq;
}

// Sets the upper limit only. A request without $top still gets 10 items, or fewer if the limit is
// lower.
void MsFakeCalendar::set_page_size(int n) {
  std::lock_guard lock(mu_);
  s_->page_size = n;
}

// Give the id of an existing calendar: the lookup by operator[] would add a blank one for an
// unknown id.
std::vector<std::string> MsFakeCalendar::permissions(const std::string& calendar) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& p : s_->cals[calendar].perms) out.push_back(p.dump());
  return out;
}

// Appends the entry as given, without the checks for role, address or duplicates that the POST
// route makes. The id is generated only if the JSON has none.
std::string MsFakeCalendar::add_permission(const std::string& calendar, const std::string& permission_json) {
  std::lock_guard lock(mu_);
  J p = J::parse(permission_json);
  if (!p.contains("id")) p["id"] = s_->new_id("Perm");
  s_->cals[calendar].perms.push_back(p);
  return p["id"];
}

// Unlike the POST route this accepts a name that is already in use. The new folder is placed
// beneath the mailbox's default one.
std::string MsFakeCalendar::add_contact_folder(const std::string& mailbox, const std::string& name) {
  std::lock_guard lock(mu_);
  auto& b = s_->box(mailbox);
  State::Folder f{s_->new_id("AAMkCF"), to_lower(b.address), name, b.default_folder};
  s_->folders[f.id] = f;
  b.folders.push_back(f.id);
  return f.id;
}

// Always gives the contact a new id, replacing any in the JSON, and skips the birthday and address
// checks of the route. The change is logged, so a delta round with an older token reports it.
std::string MsFakeCalendar::add_contact(const std::string& mailbox, const std::string& folder,
                                        const std::string& contact_json) {
  std::lock_guard lock(mu_);
  auto& b = s_->box(mailbox);
  std::string f = folder.empty() ? b.default_folder : folder;
  J g = J::parse(contact_json);
  std::string id = s_->new_id("AAMkCo");
  g["id"] = id;
  g["parentFolderId"] = f;
  s_->contacts[id] = State::Contact{g, to_lower(b.address), f};
  s_->contact_order.push_back(id);
  s_->touch("cf:" + f, id);
  return id;
}

std::optional<std::string> MsFakeCalendar::contact(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = s_->contacts.find(id);
  if (it == s_->contacts.end()) return std::nullopt;
  return it->second.g.dump();
}

}  // namespace corvane::testing
