/*
 * Translates between iCalendar time zones and the zones of the IANA database. On the way in, a
 * TZID is mapped to a database name where one can be found, and a VTIMEZONE is turned into JSON
 * rules whose recurrence parts go through parse_rrule. On the way out, the offset changes a zone
 * has in the current year are restated as yearly rules that begin in 1970. Date arithmetic is done
 * on seconds since 1970, with local times held as if they were UTC. Reading draws on a work budget
 * and stops early, keeping what it has, once that is used up.
 */
#include "ical/timezones.h"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "base/json_object_builder.h"
#include "base/text.h"
#include "ical/basic_time.h"
#include "ical/rrule.h"
#include "pim/rule_ranges.h"
#include "pim/work_budget.h"

namespace corvane::ical {

namespace {

// Keys and values are views of string literals, which live as long as the program, so the map owns
// no text. Lookups are exact, case included.
const std::map<std::string_view, std::string_view>& windows_zones() {
  static const std::map<std::string_view, std::string_view> table = {
      {"W. Europe Standard Time", "Europe/Berlin"},
      {"Central Europe Standard Time", "Europe/Budapest"},
      {"Romance Standard Time", "Europe/Paris"},
      {"Central European Standard Time", "Europe/Warsaw"},
      {"GMT Standard Time", "Europe/London"},
      {"Greenwich Standard Time", "Atlantic/Reykjavik"},
      {"E. Europe Standard Time", "Europe/Chisinau"},
      {"FLE Standard Time", "Europe/Kiev"},
      {"GTB Standard Time", "Europe/Bucharest"},
      {"Russian Standard Time", "Europe/Moscow"},
      {"Turkey Standard Time", "Europe/Istanbul"},
      {"Eastern Standard Time", "America/New_York"},
      {"Central Standard Time", "America/Chicago"},
      {"Mountain Standard Time", "America/Denver"},
      {"US Mountain Standard Time", "America/Phoenix"},
      {"Pacific Standard Time", "America/Los_Angeles"},
      {"Alaskan Standard Time", "America/Anchorage"},
      {"Hawaiian Standard Time", "Pacific/Honolulu"},
      {"Atlantic Standard Time", "America/Halifax"},
      {"E. South America Standard Time", "America/Sao_Paulo"},
      {"India Standard Time", "Asia/Kolkata"},
      {"China Standard Time", "Asia/Shanghai"},
      {"Tokyo Standard Time", "Asia/Tokyo"},
      {"Korea Standard Time", "Asia/Seoul"},
      {"Singapore Standard Time", "Asia/Singapore"},
      {"AUS Eastern Standard Time", "Australia/Sydney"},
      {"New Zealand Standard Time", "Pacific/Auckland"},
      {"Arabian Standard Time", "Asia/Dubai"},
      {"Israel Standard Time", "Asia/Jerusalem"},
      {"South Africa Standard Time", "Africa/Johannesburg"},
      {"UTC", "Etc/UTC"},
      {"Coordinated Universal Time", "Etc/UTC"},
      {"Central America Standard Time", "America/Guatemala"},
      {"SA Pacific Standard Time", "America/Bogota"},
      {"Argentina Standard Time", "America/Buenos_Aires"},
      {"Egypt Standard Time", "Africa/Cairo"},
      {"Arab Standard Time", "Asia/Riyadh"},
      {"SE Asia Standard Time", "Asia/Bangkok"},
      {"Taipei Standard Time", "Asia/Taipei"},
      {"W. Australia Standard Time", "Australia/Perth"},
      {"Cen. Australia Standard Time", "Australia/Adelaide"},
      {"E. Australia Standard Time", "Australia/Brisbane"},
      {"Canada Central Standard Time", "America/Regina"},
      {"Newfoundland Standard Time", "America/St_Johns"},
      {"Mountain Standard Time (Mexico)", "America/Mazatlan"},
      {"Central Standard Time (Mexico)", "America/Mexico_City"},
  };
  return table;
}

// wd counts from 0 for Sunday, the order weekday_code and nth_weekday rely on.
struct Civil {
  int y, m, d, wd;
  int h, mi, s;
};

// Rounds down to the day rather than towards zero, so times before 1970 come out right: -1 gives
// 31 December 1969, 23:59:59, with the time of day still positive.
Civil civil_of(std::int64_t seconds) {
  auto tp = date::sys_seconds{std::chrono::seconds{seconds}};
  auto day = date::floor<date::days>(tp);
  date::year_month_day ymd{day};
  auto tod = (tp - day).count();
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(date::weekday{day}.c_encoding()),
          static_cast<int>(tod / 3600),
          static_cast<int>(tod / 60 % 60),
          static_cast<int>(tod % 60)};
}

std::int64_t unix_of(int y, int m, int d) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             date::sys_days{date::year{y} / date::month{static_cast<unsigned>(m)} / date::day{static_cast<unsigned>(d)}}
                 .time_since_epoch())
      .count();
}

// Adds the local offset before taking the year, because the local year can differ from the UTC
// one: at 23:30Z on 31 December it is already the next year at +0100.
int current_year() {
  auto now = std::chrono::system_clock::now();
  std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  try {
    auto info = date::current_zone()->get_info(date::floor<std::chrono::seconds>(now));
    secs += info.offset.count();
  } catch (const std::exception&) {
    // no local zone configured: the UTC year serves
  }
  return civil_of(secs).y;
}

}  // namespace

// A result that tests false means the name is unknown; resolve_tzid and vtimezone both depend on
// that.
pim::Zone load_zone(std::string_view name) { return pim::load_location(name, nullptr); }

// Tries the cheapest and surest reading first and returns an empty string when none fits. The
// order matters: a name the database knows is returned as it is, before the Windows table is
// asked.
std::string resolve_tzid(std::string_view tzid) {
  std::string_view t = trim_view(tzid);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (t.empty()) return {};
  if (t == "UTC" || t == "GMT" || t == "Z") return "Etc/UTC";
  // "Local" is kept away from the database lookup, so it can never be returned as a zone name
  // here.
  if (t != "Local" && load_zone(t)) return std::string(t);
  const auto& table = windows_zones();
  if (auto it = table.find(t); it != table.end()) return std::string(it->second);
  std::string_view stripped = t;
  while (!stripped.empty() && stripped.front() == '/') stripped.remove_prefix(1);
  while (!stripped.empty() && stripped.back() == '/') stripped.remove_suffix(1);
  auto segs = split(stripped, '/');
  // Drops leading segments one at a time, so the longest tail wins: "/x/y/Europe/Berlin" tries
  // "y/Europe/Berlin", then "Europe/Berlin". A tail without a slash is refused, since a lone last
  // word could match some unrelated zone.
  for (size_t i = 1; i < segs.size(); ++i) {
    std::vector<std::string> tail(segs.begin() + static_cast<std::ptrdiff_t>(i), segs.end());
    std::string cand = join(tail, "/");
    if (cand.find('/') != std::string::npos && load_zone(cand)) return cand;
  }
  return {};
}

// The sign is written apart from the hours, otherwise -1800 would lose it and read 0000 instead of
// -0030. Seconds are cut off: -17762 gives -0456.
std::string format_offset(int seconds) {
  char sign = seconds < 0 ? '-' : '+';
  int a = seconds < 0 ? -seconds : seconds;
  return fmt::format("{}{:02d}{:02d}", sign, a / 3600, a / 60 % 60);
}

// Wants a sign and four digits, so "-0430" gives -(4 * 3600 + 30 * 60) = -16200, and "+01:00"
// gives nothing because of the colon.
std::optional<int> parse_offset(std::string_view text) {
  if (text.size() < 5 || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  auto two = [&](size_t at) -> int {
    char a = text[at], b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
  };
  int h = two(1), m = two(3);
  if (h < 0 || m < 0) return std::nullopt;
  int s = 0;
  // Seconds are optional: only a text of at least seven characters has both digits to read, and
  // digits that do not read count as zero.
  if (text.size() > 6) {
    s = two(5);
    if (s < 0) s = 0;
  }
  int total = h * 3600 + m * 60 + s;
  return text[0] == '-' ? -total : total;
}

Json vtimezone_to_js(const Component& vtz) {
  Json out = Json::object();
  out["@type"] = "TimeZone";
  out["tzId"] = vtz.text("TZID");
  for (const char* kind : {"STANDARD", "DAYLIGHT"}) {
    Json rules = Json::array();
    for (const Component* sub : vtz.children_named(kind)) {
      // Each observance, rule and date takes one unit of the budget. When it runs out the loop
      // ends without an error, and the values read so far stay in the result.
      if (!pim::take_read_value()) break;
      auto to = parse_offset(sub->text("TZOFFSETTO"));
      if (!to) continue;
      // Without them a part counts from the start of time, from its own offset.
      auto from = parse_offset(sub->text("TZOFFSETFROM"));
      if (!from) from = to;
      const Prop* dtstart = sub->prop("DTSTART");
      auto start = dtstart ? parse_basic_date_time(trim_view(dtstart->value)) : std::optional<std::int64_t>(0);
      // A missing DTSTART counts as 0, which is 1970-01-01T00:00:00, but one that is present and
      // does not read drops the whole observance.
      if (!start) continue;
      Json rule{{"@type", "TimeZoneRule"},
                {"start", format_local_text(*start)},
                {"offsetFrom", format_offset(*from)},
                {"offsetTo", format_offset(*to)}};
      Json rrules = Json::array();
      for (const Prop* rr : sub->props_named("RRULE")) {
        if (!pim::take_read_value()) break;
        try {
          // The empty zone leaves a UTC UNTIL in UTC, as the observance has no IANA name to
          // convert it with.
          rrules.push_back(json::to_json(parse_rrule(rr->value, "", false)));
        } catch (const Error& e) {
          // A rule that does not read is dropped; one with a number past any
          // range makes the zone invalid, as a value out of its range does.
          if (is(e, pim::ErrRuleOutOfRange)) throw;
        }
      }
      if (!rrules.empty()) rule["recurrenceRules"] = std::move(rrules);
      json::ObjectBuilder dates;
      for (const Prop* rd : sub->props_named("RDATE")) {
        for (const auto& item : split(rd->value, ',')) {
          if (!pim::take_read_value()) break;
          if (auto t = parse_basic_date_time(trim_view(item))) dates[format_local_text(*t)] = Json::object();
        }
      }
      if (!dates.empty()) rule["recurrenceOverrides"] = dates.take();
      rules.push_back(std::move(rule));
    }
    // kind is a plain char pointer, so one side is made a string_view to compare the characters
    // and not the addresses.
    if (!rules.empty()) out[kind == std::string_view("STANDARD") ? "standard" : "daylight"] = std::move(rules);
  }
  return out;
}

// Gives the first readable TZOFFSETTO, with STANDARD asked before DAYLIGHT whatever their order in
// the component. A null vtz gives nothing.
std::optional<int> fallback_offset(const Component* vtz) {
  if (!vtz) return std::nullopt;
  for (const char* kind : {"STANDARD", "DAYLIGHT"}) {
    for (const Component* sub : vtz->children_named(kind)) {
      if (auto off = parse_offset(sub->text("TZOFFSETTO"))) return off;
    }
  }
  return std::nullopt;
}

// Lists the offset changes of one UTC year by stepping from the end of one database interval to
// the next. Berlin in 2024 gives 3600 to 7200 on 31 March and back on 27 October, both at 01:00Z.
std::vector<Transition> find_transitions(pim::Zone zone, int year) {
  std::vector<Transition> out;
  if (!zone.database()) return out;
  std::int64_t t = unix_of(year, 1, 1);
  std::int64_t stop = unix_of(year + 1, 1, 1);
  auto info_at = [&](std::int64_t s) { return zone.database()->get_info(date::sys_seconds{std::chrono::seconds{s}}); };
  auto info = info_at(t);
  int prev = static_cast<int>(info.offset.count());
  while (true) {
    std::int64_t end = std::chrono::duration_cast<std::chrono::seconds>(info.end.time_since_epoch()).count();
    // A change at the very start of the next year belongs to that year. The second test ends the
    // loop if an interval brings no progress.
    if (end >= stop || end <= t) break;
    t = end;
    info = info_at(t);
    int now = static_cast<int>(info.offset.count());
    // The database also starts a new interval when only the abbreviation changes; such a step is
    // no transition here.
    if (now != prev) {
      out.push_back({t, prev, now, info.abbrev});
      prev = now;
    }
  }
  return out;
}

int days_in(int year, int month) {
  return static_cast<int>(
      static_cast<unsigned>((date::year{year} / date::month{static_cast<unsigned>(month)} / date::last).day()));
}

// Any negative n means the last such weekday. October 1970 ends on a Saturday, so its last Sunday
// is 31 - 6 = 25. For a positive n the caller must make sure that the day exists, as the result is
// not held to the month's length.
int nth_weekday(int year, int month, int weekday, int n) {
  if (n < 0) {
    int last = days_in(year, month);
    int w = civil_of(unix_of(year, month, last)).wd;
    return last - ((w - weekday + 7) % 7);
  }
  int w1 = civil_of(unix_of(year, month, 1)).wd;
  return (n - 1) * 7 + 1 + ((weekday - w1 + 7) % 7);
}

std::string_view weekday_code(int weekday) {
  static constexpr std::string_view codes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  return codes[static_cast<size_t>(((weekday % 7) + 7) % 7)];
}

// States this year's changes as yearly rules, so they also stand for other years, whatever the
// zone did then. Throws Error for an unknown name.
Component vtimezone(std::string_view name) {
  pim::Zone zone = load_zone(name);
  if (!zone) throw errorf("unknown time zone {}", quote(name));
  Component vtz("VTIMEZONE");
  vtz.set("TZID", std::string(name));
  int year = current_year();
  auto transitions = find_transitions(zone, year);
  for (const auto& tr : transitions) {
    // DTSTART is wall-clock time by the offset in force before the change, so tr.from is added:
    // 01:00Z becomes 02:00 for Berlin in March.
    Civil c = civil_of(tr.at + tr.from);
    // A day within the last seven of its month counts as the last such weekday, so 31 March gives
    // -1 and 10 March gives 2. A positive n is thus at most 4, which exists in every month,
    // including those of 1970.
    int n = c.d + 7 > days_in(c.y, c.m) ? -1 : (c.d - 1) / 7 + 1;
    Component sub(tr.to > tr.from ? "DAYLIGHT" : "STANDARD");
    sub.add(
        Prop{"",
             "DTSTART",
             {},
             fmt::format("1970{:02d}{:02d}T{:02d}{:02d}{:02d}", c.m, nth_weekday(1970, c.m, c.wd, n), c.h, c.mi, c.s)});
    sub.add(Prop{"", "RRULE", {}, fmt::format("FREQ=YEARLY;BYMONTH={};BYDAY={}{}", c.m, n, weekday_code(c.wd))});
    sub.add(Prop{"", "TZOFFSETFROM", {}, format_offset(tr.from)});
    sub.add(Prop{"", "TZOFFSETTO", {}, format_offset(tr.to)});
    sub.add(Prop{"", "TZNAME", {}, escape_text(tr.abbr)});
    vtz.add(std::move(sub));
  }
  // A zone without changes still needs one observance to state its offset, with the same value
  // before and after.
  if (transitions.empty()) {
    auto local = date::local_seconds{std::chrono::seconds{unix_of(year, 1, 1)}};
    auto li = zone.database()->get_info(local);
    const auto& info = li.first;
    Component sub("STANDARD");
    sub.add(Prop{"", "DTSTART", {}, "19700101T000000"});
    sub.add(Prop{"", "TZOFFSETFROM", {}, format_offset(static_cast<int>(info.offset.count()))});
    sub.add(Prop{"", "TZOFFSETTO", {}, format_offset(static_cast<int>(info.offset.count()))});
    sub.add(Prop{"", "TZNAME", {}, escape_text(info.abbrev)});
    vtz.add(std::move(sub));
  }
  return vtz;
}

}  // namespace corvane::ical
