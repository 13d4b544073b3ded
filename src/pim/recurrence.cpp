#include "pim/recurrence.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "pim/rule_ranges.h"

namespace corvane::pim {

namespace {

constexpr std::int64_t kDay = 86400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t days_from_civil(int y, int m, int d) {
  return date::sys_days{date::year{y} / date::month{static_cast<unsigned>(m)} / date::day{static_cast<unsigned>(d)}}
      .time_since_epoch()
      .count();
}

struct Civil {
  int y;
  int m;
  int d;
};

Civil civil_from_days(std::int64_t days) {
  date::year_month_day ymd{date::sys_days{date::days{days}}};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

// 0 Sunday ... 6 Saturday
int weekday_of(std::int64_t days) {
  return static_cast<int>(date::weekday{date::sys_days{date::days{days}}}.c_encoding());
}

int days_in(int y, int m) {
  return static_cast<int>(
      static_cast<unsigned>((date::year{y} / date::month{static_cast<unsigned>(m)} / date::last).day()));
}

// 0 Sunday ... 6 Saturday, or -1 for an unknown code.
int day_code(std::string_view code) {
  static constexpr std::string_view codes[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
  std::string lower = to_lower(code);
  for (int i = 0; i < 7; ++i) {
    if (lower == codes[i]) return i;
  }
  return -1;
}

// The weekdays a rule's days name, one bit each (1 << day_code).
unsigned weekdays_of(const std::vector<NDay>& days) {
  unsigned mask = 0;
  for (const auto& nd : days) {
    const int code = day_code(nd.day);
    if (code >= 0) mask |= 1u << code;
  }
  return mask;
}

Instant add(const Instant& t, Nanos d) {
  std::int64_t secs = t.unix_seconds() + d / kSecond;
  std::int64_t ns = t.nanos() + d % kSecond;
  if (ns < 0) {
    ns += kSecond;
    --secs;
  } else if (ns >= kSecond) {
    ns -= kSecond;
    ++secs;
  }
  return Instant::from_unix(secs, static_cast<std::int32_t>(ns), t.offset_seconds());
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int num(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// Keeps the first of each value, in order.
template <typename T, typename Key>
void keep_first_of_each(std::vector<T>& values, Key key) {
  std::set<decltype(key(values.front()))> seen;
  std::erase_if(values, [&](const T& v) { return !seen.insert(key(v)).second; });
}

// ---- one rule ---------------------------------------------------------------

std::vector<Instant> select_positions(const std::vector<Instant>& cands, const std::vector<int>& positions);

struct Walk {
  WorkBudget& budget;
  Zone zone;
  const Instant& start;
  std::int64_t start_days;
  int start_tod;
  std::vector<int> tods;  // seconds of the day, ascending
  const Instant& window_start;
  std::int64_t early_days;  // days before this one end before window_start
  const Instant& end;
  std::optional<Instant> until;
  int count;
  bool from_start;  // false: the walk skipped ahead, counts start there
  std::size_t max_kept;
  const Instant& keep_from;   // before it, the latest max_kept are kept
  std::int64_t counted = 0;   // towards the rule's count
  std::size_t in_window = 0;  // towards the bound on kept starts
  bool cut = false;
  std::deque<Instant> early;
  std::vector<Instant> out;
  std::int64_t kept_steps = 0;  // drawn for each start kept in the range

  Instant make(std::int64_t days, int tod) const { return instant_of_local(days * kDay + tod, start.nanos(), zone); }

  // false: the object's budget is spent and the walk is cut.
  bool step(std::int64_t n = 1) {
    if (!budget.draw(n)) cut = true;
    return !cut;
  }

  // false: the rule ends
  bool emit(const Instant& k) {
    if (!step()) return false;
    if (k < start) return true;
    if (until && k > *until) return false;
    if ((count > 0 && counted >= count) || k > end) return false;
    if (k < window_start) {
      ++counted;
      return true;
    }
    if (k < keep_from) {
      early.push_back(k);
      if (early.size() > max_kept) early.pop_front();
      ++counted;
      return true;
    }
    if (in_window >= max_kept) {
      cut = true;
      return false;
    }
    if (kept_steps > 0 && !step(kept_steps)) return false;
    out.push_back(k);
    ++counted;
    ++in_window;
    return true;
  }

  // Every time of day of the rule on each of the days, ascending.
  std::vector<Instant> at_times(const std::vector<std::int64_t>& days) const {
    std::vector<Instant> r;
    r.reserve(days.size() * tods.size());
    for (auto d : days) {
      for (int tod : tods) r.push_back(make(d, tod));
    }
    // Made in wall-clock order, they are in time order but around a gap.
    if (!std::is_sorted(r.begin(), r.end())) std::sort(r.begin(), r.end());
    return r;
  }

  // A whole day before the window, after the series start's day: only its
  // count matters, and none of its instants is made.
  bool pass_over(std::int64_t day) {
    if (!step()) return false;
    if (until && make(day, tods.back()) > *until) return false;
    if (count > 0) {
      counted += static_cast<std::int64_t>(tods.size());
      if (counted >= count) return false;
    }
    return true;
  }

  // The same for the instants of one hour, the latest at last_tod.
  bool pass_over_hour(std::int64_t day, std::size_t instants, int last_tod) {
    if (!step()) return false;
    if (until && make(day, last_tod) > *until) return false;
    if (count > 0) {
      counted += static_cast<std::int64_t>(instants);
      if (counted >= count) return false;
    }
    return true;
  }

  // Sends the candidates of one period (every time of day on each of the
  // days, in time order, then picked by positions) through emit, making at
  // most an hour's worth at a time without positions. false: the rule ends.
  bool emit_period(std::vector<std::int64_t> days, const std::vector<int>& positions) {
    // A day named twice (the 1st and the first Monday) is one candidate.
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    const std::size_t per_day = tods.size();
    if (!positions.empty()) {
      if (days.empty()) return true;
      if (days.size() * per_day <= kMaxBuiltCandidates) {
        // Candidates made count as steps, so that many periods of them end the walk.
        if (!step(static_cast<std::int64_t>(days.size() * per_day))) return false;
        for (const auto& k : select_positions(at_times(days), positions)) {
          if (!emit(k)) return false;
        }
        return true;
      }
      // Too many to make: positions count in wall-clock order.
      const auto n = static_cast<std::int64_t>(days.size() * per_day);
      for (int p : positions) {
        std::int64_t i = p > 0 ? p - 1 : n + p;
        if (p == 0 || i < 0 || i >= n) continue;
        const auto at = static_cast<std::size_t>(i);
        if (!emit(make(days[at / per_day], tods[at % per_day]))) return false;
      }
      return true;
    }
    for (auto d : days) {
      if (d > start_days && d < early_days) {
        if (!pass_over(d)) return false;
        continue;
      }
      // An hour at a time, so that a bound that ends the rule ends the making too.
      std::vector<Instant> hour;
      for (std::size_t i = 0; i < per_day;) {
        const std::size_t first = i;
        const int h = tods[i] / 3600;
        while (i < per_day && tods[i] / 3600 == h) ++i;
        // An hour of the series before the range is only counted, as a day is.
        if (d >= start_days && make(d, tods[i - 1]) < window_start && !(make(d, tods[first]) < start)) {
          if (!pass_over_hour(d, i - first, tods[i - 1])) return false;
          continue;
        }
        hour.clear();
        for (std::size_t k = first; k < i; ++k) hour.push_back(make(d, tods[k]));
        if (!step(static_cast<std::int64_t>(hour.size()))) return false;
        if (!std::is_sorted(hour.begin(), hour.end())) std::sort(hour.begin(), hour.end());
        for (const auto& k : hour) {
          if (!emit(k)) return false;
        }
      }
    }
    return true;
  }
};

std::vector<int> valid_values(const std::vector<int>& values, int lo, int hi, int fallback) {
  std::set<int> s;
  for (int v : values) {
    if (v >= lo && v <= hi) s.insert(v);
  }
  if (s.empty()) s.insert(fallback);
  return {s.begin(), s.end()};
}

std::vector<Instant> select_positions(const std::vector<Instant>& cands, const std::vector<int>& positions) {
  if (positions.empty() || cands.empty()) return cands;
  std::vector<Instant> r;
  auto n = static_cast<std::int64_t>(cands.size());
  for (int p : positions) {
    if (p > 0 && p <= n) r.push_back(cands[static_cast<size_t>(p - 1)]);
    if (p < 0 && -static_cast<std::int64_t>(p) <= n) r.push_back(cands[static_cast<size_t>(n + p)]);
  }
  return r;
}

// The months byMonth names, in the order given, each once: the leading
// number of each value, values without one skipped.
std::vector<int> month_numbers(const RecurrenceRule& rule) {
  std::vector<int> months;
  for (const auto& m : rule.by_month) {
    std::string_view t = trim_view(m);
    size_t k = 0;
    while (k < t.size() && k < 2 && t[k] >= '0' && t[k] <= '9') ++k;
    if (k == 0) continue;
    const int v = num(t.substr(0, k));
    if (v >= 1 && v <= 12) months.push_back(v);
  }
  keep_first_of_each(months, [](int v) { return v; });
  return months;
}

// A part the walk of the frequency does not apply would let the rule run
// over every period: such a rule yields its start alone.
bool has_unapplied_part(const RecurrenceRule& rule, std::string_view freq) {
  if (!rule.rscale.empty() && to_lower(rule.rscale) != "gregorian") return true;
  if (!rule.skip.empty() && to_lower(rule.skip) != "omit") return true;
  // A leap month belongs to another calendar.
  for (const auto& m : rule.by_month) {
    std::string_view t = trim_view(m);
    if (!t.empty() && (t.back() == 'L' || t.back() == 'l')) return true;
  }
  if (freq == "yearly") return false;
  if (!rule.by_year_day.empty() || !rule.by_week_no.empty()) return true;
  return freq == "weekly" && !rule.by_month_day.empty();
}

// Whether the day passes the byMonth and byMonthDay parts that limit the rule.
struct DayLimits {
  unsigned months = 0;  // one bit each (1 << month); 0: every month
  const std::vector<int>* month_days = nullptr;

  bool allows(std::int64_t day) const {
    if (months == 0 && month_days == nullptr) return true;
    const Civil c = civil_from_days(day);
    if (months != 0 && (months & (1u << c.m)) == 0) return false;
    if (month_days == nullptr) return true;
    const int n = days_in(c.y, c.m);
    return std::any_of(month_days->begin(), month_days->end(), [&](int d) { return (d > 0 ? d : n + 1 + d) == c.d; });
  }
};

// The candidate days of one month, before set positions. Each weekday the
// rule names costs a step, as each candidate does.
std::vector<std::int64_t> month_days(Walk& w, int y, int m, const RecurrenceRule& rule) {
  int n = days_in(y, m);
  std::int64_t first = days_from_civil(y, m, 1);
  std::vector<std::int64_t> days;
  if (!rule.by_day.empty()) {
    if (!w.step(static_cast<std::int64_t>(rule.by_day.size()))) return days;
    std::vector<std::int64_t> matching[7];
    for (int d = 0; d < n; ++d) matching[weekday_of(first + d)].push_back(first + d);
    for (const auto& nd : rule.by_day) {
      int code = day_code(nd.day);
      if (code < 0) continue;
      const auto& of_day = matching[code];
      // Widened: the negation of the smallest int does not fit an int.
      const std::int64_t k = nd.nth_of_period;
      const auto count = static_cast<std::int64_t>(of_day.size());
      if (k == 0) {
        days.insert(days.end(), of_day.begin(), of_day.end());
      } else if (k > 0 && k <= count) {
        days.push_back(of_day[static_cast<size_t>(k - 1)]);
      } else if (k < 0 && -k <= count) {
        days.push_back(of_day[static_cast<size_t>(count + k)]);
      }
    }
  }
  if (!rule.by_month_day.empty()) {
    if (!w.step(static_cast<std::int64_t>(rule.by_month_day.size()))) return {};
    std::vector<std::int64_t> named;
    for (int d : rule.by_month_day) {
      if (d < 0) d = n + 1 + d;
      if (d >= 1 && d <= n) named.push_back(first + d - 1);
    }
    if (rule.by_day.empty()) return named;
    // Both given: each limits the other to the days that are both.
    std::erase_if(days, [&](std::int64_t d) { return std::find(named.begin(), named.end(), d) == named.end(); });
  } else if (rule.by_day.empty()) {
    int sd = civil_from_days(w.start_days).d;
    if (sd <= n) days.push_back(first + sd - 1);
  }
  return days;
}

// The days of year y that BYYEARDAY and BYWEEKNO name, limited by the other parts.
// Each day looked at costs a step, as each candidate does.
std::vector<std::int64_t> year_days(Walk& w, int y, const RecurrenceRule& rule, unsigned weekdays, int wkst) {
  std::int64_t jan1 = days_from_civil(y, 1, 1);
  std::int64_t next_jan1 = days_from_civil(y + 1, 1, 1);
  std::int64_t ylen = next_jan1 - jan1;
  std::vector<std::int64_t> days;
  if (!w.step(static_cast<std::int64_t>(7 * rule.by_week_no.size() + rule.by_year_day.size()))) return days;
  std::set<std::int64_t> week_days;
  if (!rule.by_week_no.empty()) {
    // Week 1 is the first week, starting on wkst, with at least four days in the year.
    auto week1 = [&](std::int64_t j1) {
      int off = (weekday_of(j1) - wkst + 7) % 7;
      return off <= 3 ? j1 - off : j1 + (7 - off);
    };
    std::int64_t w1 = week1(jan1);
    std::int64_t weeks = (week1(next_jan1) - w1) / 7;
    for (const std::int64_t wn : rule.by_week_no) {
      std::int64_t idx = wn > 0 ? wn - 1 : weeks + wn;
      if (wn == 0 || idx < 0 || idx >= weeks) continue;
      for (int d = 0; d < 7; ++d) {
        std::int64_t day = w1 + idx * 7 + d;
        if (day >= jan1 && day < next_jan1) week_days.insert(day);
      }
    }
  }
  std::set<std::int64_t> year_days;
  for (const std::int64_t yd : rule.by_year_day) {
    if (yd > 0 && yd <= ylen) year_days.insert(jan1 + yd - 1);
    if (yd < 0 && -yd <= ylen) year_days.insert(jan1 + ylen + yd);
  }
  std::set<std::int64_t> base;
  if (!rule.by_week_no.empty() && !rule.by_year_day.empty()) {
    std::set_intersection(week_days.begin(), week_days.end(), year_days.begin(), year_days.end(),
                          std::inserter(base, base.begin()));
  } else {
    base = rule.by_week_no.empty() ? year_days : week_days;
  }
  const std::vector<int> months = month_numbers(rule);
  if (!w.step(static_cast<std::int64_t>(base.size()))) return days;
  for (auto day : base) {
    Civil c = civil_from_days(day);
    if (!months.empty() && std::find(months.begin(), months.end(), c.m) == months.end()) continue;
    if (!rule.by_month_day.empty()) {
      int n = days_in(c.y, c.m);
      bool ok = false;
      for (int d : rule.by_month_day) ok = ok || (d > 0 ? d == c.d : n + 1 + d == c.d);
      if (!ok) continue;
    }
    if (!rule.by_day.empty() && (weekdays & (1u << weekday_of(day))) == 0) continue;
    days.push_back(day);
  }
  return days;
}

}  // namespace

// ---- zones --------------------------------------------------------------------

std::int64_t local_seconds_of(const Instant& t, Zone zone) {
  std::int64_t sys = t.unix_seconds();
  if (!zone) return sys;
  return sys + zone.offset_at(sys);
}

Instant instant_of_local(std::int64_t local, std::int32_t nanos, Zone zone) {
  if (!zone) return Instant::from_unix(local, nanos, 0);
  auto info = zone.offsets_of_local(local);
  // first is the offset before a gap, and the earlier of two ambiguous instants.
  std::int64_t off = info.first;
  std::int64_t real = info.gap ? info.second : off;
  return Instant::from_unix(local - off, nanos, static_cast<std::int32_t>(real));
}

Instant in_zone(const Instant& t, Zone zone) {
  if (!zone) return t.in_utc();
  return t.with_offset(static_cast<std::int32_t>(zone.offset_at(t.unix_seconds())));
}

std::string local_text(const Instant& t, Zone zone) {
  std::int64_t local = local_seconds_of(t, zone);
  std::int64_t days = floor_div(local, kDay);
  std::int64_t tod = local - days * kDay;
  Civil c = civil_from_days(days);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.y, c.m, c.d, tod / 3600, tod / 60 % 60, tod % 60);
}

// ---- text ---------------------------------------------------------------------

Instant parse_local(std::string_view text, Zone zone) {
  std::string s(text);
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  if (s.size() == 10) s += "T00:00:00";
  auto fail = [&] { return errorf("cannot parse {} as a local date-time", quote(text)); };
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') throw fail();
  std::string_view v(s);
  for (auto [pos, len] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}}) {
    if (!all_digits(v.substr(pos, len))) throw fail();
  }
  int y = num(v.substr(0, 4)), mo = num(v.substr(5, 2)), d = num(v.substr(8, 2));
  int h = num(v.substr(11, 2)), mi = num(v.substr(14, 2)), sec = num(v.substr(17, 2));
  std::int32_t nanos = 0;
  if (v.size() > 19) {
    if ((v[19] != '.' && v[19] != ',') || !all_digits(v.substr(20))) throw fail();
    std::string_view frac = v.substr(20);
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  }
  if (mo < 1 || mo > 12 || d < 1 || d > days_in(y, mo) || h > 23 || mi > 59 || sec > 59) throw fail();
  return instant_of_local(days_from_civil(y, mo, d) * kDay + h * 3600 + mi * 60 + sec, nanos, zone);
}

CalendarDuration parse_calendar_duration(std::string_view text) {
  if (text.empty()) return {};
  bool negative = text.front() == '-';
  size_t i = 0;
  while (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::string_view rest = text.substr(i);
  if (rest.empty() || rest.front() != 'P') throw errorf("invalid duration {}", quote(rest));
  std::string_view body = rest.substr(1);
  auto fail = [&] { return errorf("invalid duration {}", quote(body)); };
  bool time = false;
  bool have = false;
  std::int64_t n = 0;
  CalendarDuration total;
  for (char c : body) {
    if (c >= '0' && c <= '9') {
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) throw fail();
      have = true;
      continue;
    }
    if (c == 'T') {
      time = true;
      continue;
    }
    std::int64_t days = 0;
    Nanos unit = 0;
    if (!time && c == 'W')
      days = 7;
    else if (!time && c == 'D')
      days = 1;
    else if (time && c == 'H')
      unit = 3600 * kSecond;
    else if (time && c == 'M')
      unit = 60 * kSecond;
    else if (time && c == 'S')
      unit = kSecond;
    if ((unit == 0 && days == 0) || !have) throw fail();
    std::int64_t part = 0;
    if (days != 0) {
      // The day count must also fit as nanoseconds of 24-hour days.
      Nanos exact = 0;
      if (__builtin_mul_overflow(n, days, &part) || __builtin_add_overflow(total.days, part, &total.days) ||
          __builtin_mul_overflow(total.days, kDay * kSecond, &exact) ||
          __builtin_add_overflow(exact, total.exact, &exact))
        throw fail();
    } else if (__builtin_mul_overflow(n, unit, &part) || __builtin_add_overflow(total.exact, part, &total.exact) ||
               __builtin_add_overflow(total.days * kDay * kSecond, total.exact, &part)) {
      throw fail();
    }
    n = 0;
    have = false;
  }
  if (negative) {
    total.days = -total.days;
    total.exact = -total.exact;
  }
  return total;
}

Nanos parse_duration(std::string_view text) {
  CalendarDuration d = parse_calendar_duration(text);
  return d.days * kDay * kSecond + d.exact;
}

CalendarDuration duration_between(const Instant& start, const Instant& end, Zone zone) {
  if (end < start) return {};
  std::int64_t days = floor_div(local_seconds_of(end, zone) - local_seconds_of(start, zone), kDay);
  Instant mid = add_duration(start, {days, 0}, zone);
  // The wall clock can pass the end's inside a repeated hour.
  while (days > 0 && end < mid) mid = add_duration(start, {--days, 0}, zone);
  const Nanos exact = (end.unix_seconds() - mid.unix_seconds()) * kSecond + (end.nanos() - mid.nanos());
  return {days, exact};
}

Instant add_duration(const Instant& t, const CalendarDuration& d, Zone zone) {
  if (d.days == 0) return in_zone(add(t, d.exact), zone);
  Instant moved = instant_of_local(local_seconds_of(t, zone) + d.days * kDay, t.nanos(), zone);
  return in_zone(add(moved, d.exact), zone);
}

bool matches_day(const Instant& t, Zone zone, const std::vector<NDay>& days) {
  int wd = weekday_of(floor_div(local_seconds_of(t, zone), kDay));
  for (const auto& d : days) {
    if (day_code(d.day) == wd) return true;
  }
  return false;
}

// ---- expansion ------------------------------------------------------------------

namespace {

// The rule with each value of its lists once: a list is a set of values, and
// a value repeated thousands of times must cost what it costs once, not in
// every period walked.
RecurrenceRule with_distinct_values(RecurrenceRule rule) {
  auto same = [](const auto& v) { return v; };
  keep_first_of_each(rule.by_day, [](const NDay& d) { return std::pair{to_lower(d.day), d.nth_of_period}; });
  // A day no code names matches no day: one such stands for all of them, and
  // none is needed beside a day that is named.
  if (std::any_of(rule.by_day.begin(), rule.by_day.end(), [](const NDay& d) { return day_code(d.day) >= 0; })) {
    std::erase_if(rule.by_day, [](const NDay& d) { return day_code(d.day) < 0; });
  } else if (rule.by_day.size() > 1) {
    rule.by_day.resize(1);
  }
  keep_first_of_each(rule.by_month_day, same);
  keep_first_of_each(rule.by_month, [](const std::string& m) { return std::string(trim_view(m)); });
  keep_first_of_each(rule.by_set_position, same);
  keep_first_of_each(rule.by_year_day, same);
  keep_first_of_each(rule.by_week_no, same);
  return rule;
}

// The most days of one period of the rule that can hold starts: those its
// lists name, or all of the period's when a list names days by weekday.
std::int64_t most_start_days(const RecurrenceRule& rule, std::string_view freq, unsigned weekdays) {
  const auto named = [](std::size_t n) { return static_cast<std::int64_t>(std::max<std::size_t>(n, 1)); };
  if (freq == "weekly") return rule.by_day.empty() ? 1 : named(static_cast<std::size_t>(std::popcount(weekdays)));
  if (freq == "monthly") {
    if (rule.by_day.empty()) return std::min<std::int64_t>(31, named(rule.by_month_day.size()));
    // A weekday names five days of a month at most, its n-th one.
    std::int64_t days = 0;
    for (const auto& d : rule.by_day) days += d.nth_of_period != 0 ? 1 : 5;
    return std::min<std::int64_t>(31, days);
  }
  if (freq == "yearly") {
    if (!rule.by_day.empty() || !rule.by_year_day.empty() || !rule.by_week_no.empty()) return 366;
    // Days of the month without months may stand for every month.
    const std::int64_t months = rule.by_month.empty() ? (rule.by_month_day.empty() ? 1 : 12)
                                                      : std::min<std::int64_t>(12, named(rule.by_month.size()));
    return std::min<std::int64_t>(366, months * named(rule.by_month_day.size()));
  }
  return 1;
}

// The steps a counted rule surely draws before the window: it steps through
// every period from its start on, and ends early only at its until or once
// its count is reached, which takes at least count / (most starts a period
// has) periods.
std::int64_t counted_walk_steps(std::string_view freq, int interval, std::int64_t s_days, std::int64_t before_days,
                                const std::optional<Instant>& until, Zone zone, std::int64_t start_days,
                                std::size_t per_day, int count) {
  std::int64_t period_days = 0, most_days = 0;
  if (freq == "daily") {
    most_days = 1;
  } else if (freq == "weekly") {
    most_days = 7;
  } else if (freq == "monthly") {
    most_days = 31;
  } else if (freq == "yearly") {
    most_days = 366;
  } else {
    return 0;
  }
  period_days = most_days * interval;
  // A day of margin around the until for zone offsets; no walk goes past year 9999.
  std::int64_t last = std::min(before_days, days_from_civil(9999, 1, 1));
  if (until) last = std::min(last, floor_div(local_seconds_of(*until, zone), kDay) - 1);
  if (last <= s_days) return 0;
  const std::int64_t periods = (last - s_days) / period_days;
  return std::min(periods, count / (start_days * static_cast<std::int64_t>(std::max<std::size_t>(per_day, 1))));
}

// expand_rule, keeping before keep_from only the latest max_kept starts, so
// that a margin before a range cannot take the place of the range.
std::vector<Instant> walk_rule(WorkBudget& budget, const Instant& start, Zone zone, const Instant& window_start,
                               const Instant& window_end, const RecurrenceRule& given, std::size_t max_kept,
                               const Instant& keep_from, bool* cut, std::int64_t kept_steps = 0) {
  check_rule_ranges(given);
  const RecurrenceRule rule = with_distinct_values(given);
  std::optional<Instant> until;
  if (!rule.until.empty()) {
    try {
      // A time written in UTC stays UTC; any other is wall-clock time in the zone.
      bool utc = rule.until.back() == 'Z' && rule.until.size() > 10;
      until = parse_local(rule.until, utc ? nullptr : zone);
    } catch (const Error& e) {
      throw wrapf(e, "invalid until {}: {}", quote(rule.until), e);
    }
  }
  int interval = std::max(rule.interval, 1);
  std::int64_t s_local = local_seconds_of(start, zone);
  std::int64_t s_days = floor_div(s_local, kDay);
  int s_tod = static_cast<int>(s_local - s_days * kDay);
  Civil sc = civil_from_days(s_days);

  // Without a count nothing before the window matters: start the walk at the
  // period that holds the window's first day (one day early for zone offsets).
  bool skip = rule.count <= 0;
  std::int64_t lb_days = floor_div(local_seconds_of(window_start, zone), kDay) - 1;
  Walk w{budget,  zone,       start, s_days,     s_tod,           {},       window_start,
         lb_days, window_end, until, rule.count, rule.count <= 0, max_kept, keep_from};
  w.kept_steps = kept_steps;
  {
    auto hours = valid_values(rule.by_hour, 0, 23, s_tod / 3600);
    auto minutes = valid_values(rule.by_minute, 0, 59, s_tod / 60 % 60);
    auto seconds = valid_values(rule.by_second, 0, 59, s_tod % 60);
    for (int h : hours)
      for (int m : minutes)
        for (int s : seconds) w.tods.push_back(h * 3600 + m * 60 + s);
  }
  std::int64_t e_days = floor_div(local_seconds_of(window_end, zone), kDay);
  std::string freq = to_lower(rule.frequency);
  const unsigned weekdays = weekdays_of(rule.by_day);
  const bool start_alone = has_unapplied_part(rule, freq);
  // A walk that could never reach the window is cut before it begins.
  if (!skip && !start_alone &&
      !budget.expect(counted_walk_steps(freq, interval, s_days, lb_days, until, zone,
                                        most_start_days(rule, freq, weekdays), w.tods.size(), rule.count))) {
    if (cut != nullptr) *cut = true;
    return {};
  }

  // byMonth limits the daily, weekly and monthly walks, byMonthDay the daily.
  DayLimits limits;
  if (freq != "yearly") {
    for (int m : month_numbers(rule)) limits.months |= 1u << m;
    // Only values that name no month: none of the days.
    if (!rule.by_month.empty() && limits.months == 0) limits.months = 1u;
  }
  if (freq == "daily" && !rule.by_month_day.empty()) limits.month_days = &rule.by_month_day;

  if (start_alone) {
    w.emit(start);
  } else if (freq == "daily") {
    std::int64_t n0 = skip ? std::max<std::int64_t>(0, floor_div(lb_days - s_days, interval)) : 0;
    for (std::int64_t n = n0;; ++n) {
      std::int64_t d = s_days + n * interval;
      if (d > e_days + 1 || !w.step()) break;
      if (!rule.by_day.empty() && (weekdays & (1u << weekday_of(d))) == 0) continue;
      if (!limits.allows(d)) continue;
      if (!w.emit_period({d}, rule.by_set_position)) break;
    }
  } else if (freq == "weekly") {
    std::vector<int> codes;
    if (rule.by_day.empty()) {
      codes.push_back(weekday_of(s_days));
    } else {
      for (int c = 0; c < 7; ++c) {
        if ((weekdays & (1u << c)) != 0) codes.push_back(c);
      }
    }
    int wkst = day_code(rule.first_day_of_week);
    if (wkst < 0) wkst = 1;
    std::int64_t w0 = s_days - (weekday_of(s_days) - wkst + 7) % 7;
    std::int64_t step = 7 * static_cast<std::int64_t>(interval);
    std::int64_t j0 = skip ? std::max<std::int64_t>(0, floor_div(lb_days - w0, step)) : 0;
    std::int64_t j = j0;
    for (; j - j0 <= kMaxRulePeriods || !skip; ++j) {
      std::int64_t ws = w0 + j * step;
      if (w.make(ws, s_tod) > window_end) break;
      if (!w.step()) break;
      std::vector<std::int64_t> days;
      for (int c : codes) {
        const std::int64_t d = ws + (c - wkst + 7) % 7;
        if (limits.allows(d)) days.push_back(d);
      }
      if (!w.emit_period(std::move(days), rule.by_set_position)) break;
    }
    if (skip && j - j0 > kMaxRulePeriods) w.cut = true;
  } else if (freq == "monthly") {
    std::int64_t ms = static_cast<std::int64_t>(sc.y) * 12 + (sc.m - 1);
    Civil lb = civil_from_days(lb_days);
    std::int64_t lbm = static_cast<std::int64_t>(lb.y) * 12 + (lb.m - 1);
    std::int64_t j0 = skip ? std::max<std::int64_t>(0, floor_div(lbm - ms, interval)) : 0;
    std::int64_t j = j0;
    for (; j - j0 <= kMaxRulePeriods || !skip; ++j) {
      std::int64_t mi = ms + j * interval;
      int y = static_cast<int>(floor_div(mi, 12));
      int m = static_cast<int>(mi - static_cast<std::int64_t>(y) * 12 + 1);
      if (y > 9999 || w.make(days_from_civil(y, m, 1), 0) > window_end) break;
      if (!w.step()) break;
      if (limits.months != 0 && (limits.months & (1u << m)) == 0) continue;
      if (!w.emit_period(month_days(w, y, m, rule), rule.by_set_position)) break;
    }
    if (skip && j - j0 > kMaxRulePeriods) w.cut = true;
  } else if (freq == "yearly") {
    int e_year = civil_from_days(e_days).y;
    int lb_year = civil_from_days(lb_days).y;
    std::int64_t j0 = skip ? std::max<std::int64_t>(0, floor_div(lb_year - sc.y, interval)) : 0;
    bool by_year = !rule.by_year_day.empty() || !rule.by_week_no.empty();
    int wkst = day_code(rule.first_day_of_week);
    if (wkst < 0) wkst = 1;
    std::vector<int> months = month_numbers(rule);
    if (months.empty() && rule.by_month.empty()) months.push_back(sc.m);
    RecurrenceRule copy = rule;
    if (copy.by_day.empty() && copy.by_month_day.empty()) copy.by_month_day = {sc.d};
    std::int64_t j = j0;
    for (; j - j0 <= kMaxRulePeriods || !skip; ++j) {
      std::int64_t y = sc.y + j * interval;
      if (y > e_year || y > 9999) break;
      if (!w.step()) break;
      bool go_on = true;
      if (by_year) {
        go_on = w.emit_period(year_days(w, static_cast<int>(y), rule, weekdays, wkst), rule.by_set_position);
      } else {
        for (int m : months) {
          if (!(go_on = w.emit_period(month_days(w, static_cast<int>(y), m, copy), copy.by_set_position))) break;
        }
      }
      if (!go_on) break;
    }
    if (skip && j - j0 > kMaxRulePeriods) w.cut = true;
  } else {
    w.emit(start);
  }
  if (cut != nullptr && w.cut) *cut = true;
  if (w.early.empty()) return std::move(w.out);
  std::vector<Instant> all(w.early.begin(), w.early.end());
  all.insert(all.end(), w.out.begin(), w.out.end());
  return all;
}

}  // namespace

std::vector<Instant> expand_rule(WorkBudget& budget, const Instant& start, Zone zone, const Instant& window_start,
                                 const Instant& window_end, const RecurrenceRule& rule, std::size_t max_kept,
                                 bool* cut) {
  return walk_rule(budget, start, zone, window_start, window_end, rule, max_kept, window_start, cut);
}

namespace {

// The starts of the rules that overlap [from, to), once each, ascending:
// the latest that begin before keep_from (those that may reach into the
// range) and the earliest from keep_from on, at most the object's bound of
// each. cut: a bound left out starts from keep_from on.
struct Starts {
  std::vector<Instant> list;
  bool cut = false;
};

Starts collect_starts(WorkBudget& budget, const Instant& start, Zone zone, Nanos duration,
                      const std::vector<RecurrenceRule>& rules, const Instant& from, const Instant& to,
                      const Instant& keep_from) {
  auto overlaps = [&](const Instant& k) {
    if (duration == 0) return k >= from && k < to;
    return k < to && add(k, duration) > from;
  };
  Starts out;
  if (rules.empty()) {
    if (overlaps(start)) out.list.push_back(start);
    return out;
  }
  const Instant earliest = add(from, -std::max<Nanos>(duration, 0));
  std::map<std::int64_t, Instant> early;  // before keep_from: the latest kept
  std::map<std::int64_t, Instant> kept;   // from keep_from on: the earliest kept
  Instant end = to;
  // A rule given again gives the same starts: it is walked once.
  std::set<RecurrenceRule> walked;
  for (const auto& rule : rules) {
    if (!budget.draw() || budget.spent()) {
      out.cut = true;
      break;
    }
    if (!walked.insert(rule).second) continue;
    bool cut = false;
    // Each start kept becomes an occurrence: it pays for its making here, so
    // that a walk cut by the budget leaves the budget for what it found.
    for (const auto& k : walk_rule(budget, start, zone, earliest, end, rule, kMaxObjectOccurrences, keep_from, &cut,
                                   kStepsPerOccurrence)) {
      if (!overlaps(k)) continue;
      auto& into = k < keep_from ? early : kept;
      into.emplace(k.unix_seconds(), k);
      if (early.size() > kMaxObjectOccurrences) early.erase(early.begin());
      if (kept.size() > kMaxObjectOccurrences) {
        kept.erase(std::prev(kept.end()));
        out.cut = true;
      }
    }
    out.cut = out.cut || cut;
    // Once the bound is full, what comes after its last start cannot be kept.
    if (kept.size() == kMaxObjectOccurrences) end = kept.rbegin()->second;
  }
  out.list.reserve(early.size() + kept.size());
  for (auto& [s, k] : early) out.list.push_back(k);
  for (auto& [s, k] : kept) out.list.push_back(k);
  return out;
}

}  // namespace

std::vector<Instant> expand(const Instant& start, Zone zone, Nanos duration, const std::vector<RecurrenceRule>& rules,
                            const Instant& from, const Instant& to) {
  WorkBudget budget(Context::background());
  return expand(budget, start, zone, duration, rules, from, to);
}

std::vector<Instant> expand(WorkBudget& budget, const Instant& start, Zone zone, Nanos duration,
                            const std::vector<RecurrenceRule>& rules, const Instant& from, const Instant& to) {
  for (const auto& rule : rules) check_rule_ranges(rule);
  BudgetScope scope(budget);
  Starts s = collect_starts(budget, start, zone, duration, rules, from, to, from);
  if (s.cut) budget.mark_cut();
  return std::move(s.list);
}

namespace {

// An all-day event spans dates: all of its length moves the wall clock, so
// that it ends at midnight of its last day.
CalendarDuration occurrence_length(CalendarDuration d, bool all_day) {
  if (!all_day) return d;
  constexpr Nanos kDayNanos = kDay * kSecond;
  return {d.days + d.exact / kDayNanos, d.exact % kDayNanos};
}

// An all-day occurrence ends at the first instant of its end date, counted
// in dates from its start's: a day whose midnight falls in a gap starts late,
// and its end must not start late with it.
Instant occurrence_end(const Instant& start, const CalendarDuration& length, bool all_day, Zone zone) {
  if (!all_day) return add_duration(start, length, zone);
  const std::int64_t end_date = floor_div(local_seconds_of(start, zone), kDay) + length.days;
  return in_zone(add(instant_of_local(end_date * kDay, 0, zone), length.exact), zone);
}

// An all-day series is walked on dates, as wall-clock times in UTC, and each
// start then placed at that wall-clock time in the display zone: a day that
// starts in a gap must not move the later days off midnight, nor the dates
// that name its instances. An until in UTC keeps its display wall clock.
std::vector<RecurrenceRule> on_dates(std::vector<RecurrenceRule> rules, Zone display) {
  for (auto& rule : rules) {
    if (rule.until.size() > 10 && rule.until.back() == 'Z') {
      try {
        rule.until = local_text(parse_local(rule.until, nullptr), display);
      } catch (const Error&) {
        // left for the walk to refuse
      }
    }
  }
  return rules;
}

// The members of a changed instance that read; a member of the wrong type
// costs only itself, so that an exclusion beside it still holds.
Override read_override(const std::string& event_id, const std::string& key, const Json& value) {
  try {
    return json::from_json<Override>(value);
  } catch (const std::exception& whole) {
    Override o;
    if (!value.is_object()) {
      default_logger().warn("event has a changed instance that cannot be read",
                            {{"event", event_id}, {"id", key}, {"err", whole.what()}});
      return o;
    }
    for (const auto& [name, member] : value.items()) {
      try {
        Override one = json::from_json<Override>(Json{{name, member}});
        if (one.excluded) o.excluded = true;
        if (one.title) o.title = one.title;
        if (one.start) o.start = one.start;
        if (one.duration) o.duration = one.duration;
        if (!one.locations.empty()) o.locations = std::move(one.locations);
      } catch (const std::exception& e) {
        default_logger().warn("event has a changed instance with a member that cannot be read",
                              {{"event", event_id}, {"id", key}, {"member", name}, {"err", e.what()}});
      }
    }
    return o;
  }
}

}  // namespace

Zone event_zone(const Event& event, Zone display) {
  if (event.show_without_time) return display;
  // A zone the event defines itself stands before a database zone of that name.
  if (auto it = event.time_zones.find(event.time_zone); it != event.time_zones.end()) {
    return zone_from_jscalendar(event.time_zone, it->second);
  }
  return load_location(event.time_zone, display);
}

std::vector<Occurrence> expand_event(const Event& event, const Instant& from, const Instant& to, Zone display) {
  return expand_event(Context::background(), event, from, to, display);
}

std::vector<Occurrence> expand_event(const Context& ctx, const Event& event, const Instant& from, const Instant& to,
                                     Zone display) {
  WorkBudget budget(ctx);
  return expand_event(budget, event, from, to, display);
}

std::vector<Occurrence> expand_event(WorkBudget& budget, const Event& event, const Instant& from, const Instant& to,
                                     Zone display) {
  std::vector<RecurrenceRule> rules = event.recurrence_rules;
  if (rules.empty() && event.recurrence_rule) rules.push_back(*event.recurrence_rule);
  // A value out of range makes the whole event invalid, excluded rules too.
  for (const auto& rule : rules) check_rule_ranges(rule);
  for (const auto& rule : event.excluded_rules) check_rule_ranges(rule);
  BudgetScope scope(budget);
  Zone zone = event_zone(event, display);
  // The zone the series is walked and its instances named in.
  const Zone walk_zone = event.show_without_time ? nullptr : zone;
  if (event.show_without_time) rules = on_dates(std::move(rules), display);
  const std::vector<RecurrenceRule> excluded_rules =
      event.show_without_time ? on_dates(event.excluded_rules, display) : event.excluded_rules;
  Instant start = parse_local(event.start, walk_zone);
  Nanos duration = parse_duration(event.duration);
  const CalendarDuration length = occurrence_length(parse_calendar_duration(event.duration), event.show_without_time);

  Occurrence tmpl;
  tmpl.event_id = event.id;
  tmpl.title = event.title;
  tmpl.location = event.location();
  tmpl.free_busy = event.free_busy_status;
  tmpl.status = event.status;
  tmpl.all_day = event.show_without_time;
  tmpl.recurring = !rules.empty();
  tmpl.has_alerts = !event.alerts.empty();
  tmpl.is_private = event.privacy == "private" || event.privacy == "secret";
  for (const auto& [id, marked] : event.calendar_ids) {
    if (marked) {
      tmpl.calendar_id = id;
      break;
    }
  }

  // The margins find instances that a change in offset brings into the
  // range; the series walks once, keeping the range apart from the margin
  // before it.
  constexpr Nanos kMargin = 48 * 3600 * kSecond;
  const Instant wfrom = add(from, -kMargin);
  const Instant wto = add(to, kMargin);
  const Instant keep_from =
      event.show_without_time ? Instant::from_unix(local_seconds_of(from, zone), from.nanos(), 0) : from;
  Starts walked = collect_starts(budget, start, walk_zone, duration, rules, wfrom, wto, keep_from);
  bool cut = walked.cut;
  std::set<std::int64_t> rule_starts;
  for (const auto& k : walked.list) rule_starts.insert(k.unix_seconds());

  // Each excluded rule on its own: one that does not read must not bring
  // back what the others exclude. Only the starts walked can be excluded.
  std::set<std::int64_t> excluded;
  for (const auto& rule : excluded_rules) {
    try {
      Starts gone = collect_starts(budget, start, walk_zone, 0, {rule}, wfrom, wto, keep_from);
      cut = cut || gone.cut;
      for (const auto& k : gone.list) {
        if (rule_starts.count(k.unix_seconds())) excluded.insert(k.unix_seconds());
      }
    } catch (const Error& e) {
      budget.context().check();
      default_logger().warn("event has an excluded rule that cannot be read", {{"event", event.id}, {"err", e}});
    }
  }

  // Overrides and added dates, each a step: only those that can show in
  // the range are kept, and of the added starts the earliest within the
  // object's bound.
  const Instant window_low = add(wfrom, -std::max<Nanos>(duration, 0));
  std::map<std::int64_t, Override> overrides;
  std::map<Instant, std::int64_t> added;  // start to be shown, by the second of its key
  for (const auto& [key, value] : event.recurrence_overrides) {
    if (!budget.draw()) {
      cut = true;
      break;
    }
    Instant at;
    try {
      at = parse_local(key, walk_zone);
    } catch (const std::exception& e) {
      default_logger().warn("event has a changed instance whose id cannot be read",
                            {{"event", event.id}, {"id", key}, {"err", e}});
      continue;
    }
    const std::int64_t second = at.unix_seconds();
    Override o = read_override(event.id, key, value);
    if (o.excluded) {
      if (rule_starts.count(second)) excluded.insert(second);
      continue;
    }
    if (!rule_starts.count(second)) {
      // An added or moved instance: it can show only when it starts before
      // the window's end, and after its beginning unless its length changed.
      Instant shown = at;
      if (o.start) {
        try {
          shown = parse_local(*o.start, walk_zone);
        } catch (const Error&) {
        }
      }
      if (!(shown < wto) || (shown < window_low && !o.duration)) continue;
      if (added.emplace(at, second).second && added.size() > kMaxObjectOccurrences) {
        const auto last = std::prev(added.end());
        const bool dropped_this = last->second == second;
        overrides.erase(last->second);
        added.erase(last);
        cut = true;
        if (dropped_this) continue;
      }
    }
    overrides[second] = std::move(o);
  }

  std::vector<Instant> starts;
  starts.reserve(walked.list.size() + added.size());
  for (const auto& k : walked.list) {
    if (!excluded.count(k.unix_seconds())) starts.push_back(k);
  }
  for (const auto& [k, second] : added) starts.push_back(k);
  std::vector<Occurrence> out;
  out.reserve(starts.size());
  for (const auto& k : starts) {
    Occurrence occ = tmpl;
    Instant s = event.show_without_time ? instant_of_local(k.unix_seconds(), k.nanos(), zone) : in_zone(k, zone);
    CalendarDuration own_length = length;
    if (tmpl.recurring || !event.recurrence_overrides.empty()) occ.recurrence_id = local_text(k, walk_zone);
    if (auto it = overrides.find(k.unix_seconds()); it != overrides.end()) {
      const Override& o = it->second;
      if (o.title) occ.title = *o.title;
      if (o.start) {
        try {
          s = parse_local(*o.start, zone);
        } catch (const Error&) {
        }
      }
      if (o.duration) {
        try {
          own_length = occurrence_length(parse_calendar_duration(*o.duration), event.show_without_time);
        } catch (const Error&) {
        }
      }
      if (!o.locations.empty()) {
        Event names;
        names.locations = o.locations;
        occ.location = names.location();
      }
    }
    occ.start = s;
    occ.end = occurrence_end(s, own_length, event.show_without_time, zone);
    if (occ.start < to && (occ.end > from || (occ.end == occ.start && !(occ.start < from)))) {
      out.push_back(std::move(occ));
    }
  }
  // Over the bound, the earliest are kept, in the order found.
  if (out.size() > kMaxObjectOccurrences) {
    std::vector<Instant> by_time;
    by_time.reserve(out.size());
    for (const auto& o : out) by_time.push_back(o.start);
    std::nth_element(by_time.begin(), by_time.begin() + (kMaxObjectOccurrences - 1), by_time.end());
    const Instant last = by_time[kMaxObjectOccurrences - 1];
    std::vector<Occurrence> kept;
    kept.reserve(kMaxObjectOccurrences);
    for (auto& o : out) {
      if (!(last < o.start) && kept.size() < kMaxObjectOccurrences) kept.push_back(std::move(o));
    }
    out = std::move(kept);
    cut = true;
  }
  if (cut || budget.cut()) {
    budget.mark_cut();
    for (auto& o : out) o.series_cut = true;
  }
  return out;
}

}  // namespace corvane::pim
