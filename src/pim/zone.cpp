#include "pim/zone.h"

#include <date/tz.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_member.h"
#include "pim/expansion_bounds.h"
#include "pim/recurrence.h"
#include "pim/rule_ranges.h"
#include "pim/work_budget.h"

namespace corvane::pim {

namespace {

int year_of(std::int64_t unix_seconds) {
  const date::sys_days day{date::floor<date::days>(std::chrono::seconds{unix_seconds})};
  return static_cast<int>(date::year_month_day{day}.year());
}

std::int64_t first_second_of(int year) {
  return date::sys_seconds{date::sys_days{date::year{year} / 1 / 1}}.time_since_epoch().count();
}

// A budget of the zone's own for one piece of its work, under the context
// of the object being read; what it drew is drawn from that object's budget
// too. The zone's work goes on when the object's budget is spent, so that
// the object's dates can still be placed: the zone's own bound holds it.
class ZoneWork {
 public:
  ZoneWork()
      : outer_(BudgetScope::current()),
        own_(outer_ != nullptr ? outer_->context() : Context::background(), nullptr, kMaxZoneSteps) {
    // A whole reading past its bound works out no more zones.
    if (outer_ != nullptr && outer_->whole()) outer_->draw(0);
  }
  WorkBudget& budget() { return own_; }
  // The answer of the object being read has no steps left for it.
  bool answer_spent() const { return outer_ != nullptr && outer_->answer_spent(); }
  void settle() {
    if (outer_ != nullptr) outer_->draw(own_.drawn());
  }

 private:
  WorkBudget* outer_;
  WorkBudget own_;
};

}  // namespace

const Error ErrZoneTooManyChanges = Error::known("time zone changes its offset too often");

class RuleZone {
 public:
  RuleZone(std::string name, std::vector<ZoneObservance> observances)
      : name_(std::move(name)), observances_(std::move(observances)) {
    std::optional<std::int64_t> earliest;
    for (const auto& o : observances_) {
      if (!earliest || o.start < *earliest) {
        earliest = o.start;
        before_all_ = o.offset_from;
      }
    }
    try {
      for (const auto& o : observances_) {
        for (const auto& rule : o.rules) check_rule_ranges(rule);
      }
    } catch (const Error& e) {
      invalid_ = wrapf(e, "time zone {} has a rule out of range: {}", quote(name_), e);
      return;
    }
    for (const auto& o : observances_) {
      fixed_.push_back({o.start - o.offset_from, o.offset_to});
      if (o.dates.size() > kMaxZoneOnsets - fixed_.size()) {
        too_many_changes();
        return;
      }
      for (auto d : o.dates) fixed_.push_back({d - o.offset_from, o.offset_to});
    }
    add_counted_onsets();
    if (invalid_) return;
    std::stable_sort(fixed_.begin(), fixed_.end(), [](const Onset& a, const Onset& b) { return a.at < b.at; });
  }

  const std::string& name() const { return name_; }
  // Worked out whole or refused for what it is, not for what was left of
  // the answer that asked first: the same for every query.
  bool keep() const { return !for_answer_only_; }
  // The onsets it holds, for the cache's bound.
  std::size_t weight() const { return fixed_.size(); }

  // The offset of the latest onset at or before t; rules count back to the
  // start of the year before last. A look-up costs a step of the object
  // being read, as a walk's step does.
  int offset_at(std::int64_t t) const {
    if (invalid_) throw *invalid_;
    if (WorkBudget* b = BudgetScope::current()) b->draw();
    std::optional<std::int64_t> best;
    int offset = before_all_;
    auto consider = [&](const Onset& o) {
      if (o.at <= t && (!best || o.at > *best)) {
        best = o.at;
        offset = o.offset;
      }
    };
    auto after =
        std::upper_bound(fixed_.begin(), fixed_.end(), t, [](std::int64_t v, const Onset& o) { return v < o.at; });
    if (after != fixed_.begin()) consider(*std::prev(after));
    const int year = year_of(t);
    for (int y = year - 2; y <= year + 1; ++y) {
      for (const auto& o : rule_onsets(y)) consider(o);
    }
    return offset;
  }

 private:
  struct Onset {
    std::int64_t at;  // Unix seconds
    int offset;       // in force from then on
  };
  struct Year {
    std::vector<Onset> onsets;
    std::optional<Error> failed;
  };

  void too_many_changes() {
    invalid_ = Error::wrap(fmt::format("time zone {} changes its offset more than {} times in its years", quote(name_),
                                       kMaxZoneChangesPerYear),
                           ErrZoneTooManyChanges);
  }

  // A rule with a count cannot skip ahead: its onsets are worked out once,
  // from its start to its end, and kept with the listed dates, so that no
  // year asked walks it again.
  void add_counted_onsets() {
    ZoneWork work;
    const bool counted = std::any_of(observances_.begin(), observances_.end(), [](const ZoneObservance& o) {
      return std::any_of(o.rules.begin(), o.rules.end(), [](const RecurrenceRule& r) { return r.count > 0; });
    });
    if (counted && work.answer_spent()) {
      for_answer_only_ = true;
      invalid_ = wrapf(ErrAnswerWorkSpent, "time zone {} not worked out: {}", quote(name_), ErrAnswerWorkSpent);
      return;
    }
    const Instant last = Instant::from_unix(first_second_of(10000) - 1);
    for (const auto& o : observances_) {
      for (const auto& rule : o.rules) {
        if (rule.count <= 0) continue;
        const Instant first = Instant::from_unix(o.start);
        bool cut = false;
        std::vector<Instant> onsets;
        try {
          onsets = expand_rule(work.budget(), first, Zone(), first, last, rule, kMaxZoneOnsets - fixed_.size(), &cut);
        } catch (const Error&) {
          work.budget().context().check();
          continue;  // a rule that does not expand gives no onsets
        }
        if (work.budget().spent()) {
          work.settle();
          invalid_ = Error::wrap(fmt::format("time zone {} has rules too costly to work out", quote(name_)),
                                 ErrZoneTooManyChanges);
          return;
        }
        if (cut) {
          work.settle();
          too_many_changes();
          return;
        }
        for (const auto& k : onsets) fixed_.push_back({k.unix_seconds() - o.offset_from, o.offset_to});
      }
    }
    work.settle();
  }

  // The onsets the rules without a count give with a wall clock in the
  // year, made once; a year over the bound of changes is refused each time.
  const std::vector<Onset>& rule_onsets(int year) const {
    const Year* y = nullptr;
    {
      // Objects on many threads share a zone: looking up is not working out.
      std::shared_lock read(mu_);
      if (auto it = years_.find(year); it != years_.end()) y = &it->second;
    }
    if (y == nullptr) {
      std::unique_lock write(mu_);
      auto it = years_.find(year);
      if (it == years_.end()) it = years_.emplace(year, work_out(year)).first;
      y = &it->second;
    }
    if (y->failed) throw *y->failed;
    return y->onsets;
  }

  Year work_out(int year) const {
    const std::int64_t from = first_second_of(year);
    const std::int64_t to = first_second_of(year + 1);
    Year y;
    ZoneWork work;
    bool cut = false;
    for (const auto& o : observances_) {
      for (const auto& rule : o.rules) {
        if (rule.count > 0) continue;
        try {
          for (const auto& k : expand_rule(work.budget(), Instant::from_unix(o.start), Zone(), Instant::from_unix(from),
                                           Instant::from_unix(to - 1), rule, kMaxZoneChangesPerYear + 1, &cut)) {
            y.onsets.push_back({k.unix_seconds() - o.offset_from, o.offset_to});
          }
        } catch (const Error&) {
          work.budget().context().check();  // a rule that does not expand gives no onsets
        }
        if (cut || y.onsets.size() > kMaxZoneChangesPerYear) break;
      }
      if (cut || y.onsets.size() > kMaxZoneChangesPerYear) break;
    }
    work.settle();
    const auto by_time = [](const Onset& o, std::int64_t v) { return o.at < v; };
    const auto fixed_in_year = static_cast<std::size_t>(std::lower_bound(fixed_.begin(), fixed_.end(), to, by_time) -
                                                        std::lower_bound(fixed_.begin(), fixed_.end(), from, by_time));
    if (cut || y.onsets.size() + fixed_in_year > kMaxZoneChangesPerYear) {
      y.onsets.clear();
      y.failed = Error::wrap(fmt::format("time zone {} changes its offset more than {} times in {}", quote(name_),
                                         kMaxZoneChangesPerYear, year),
                             ErrZoneTooManyChanges);
    }
    return y;
  }

  std::string name_;
  std::vector<ZoneObservance> observances_;
  int before_all_ = 0;
  std::optional<Error> invalid_;  // set once when made: every look-up throws it
  bool for_answer_only_ = false;
  std::vector<Onset> fixed_;  // first onsets, listed dates and counted rules' onsets, by time
  mutable std::shared_mutex mu_;
  mutable std::map<int, Year> years_;  // guarded by mu_; entries never change once made
};

Zone Zone::from_rules(std::string name, std::vector<ZoneObservance> observances) {
  Zone z;
  z.rules_ = std::make_shared<const RuleZone>(std::move(name), std::move(observances));
  return z;
}

std::string Zone::name() const {
  if (database_) return std::string(database_->name());
  if (rules_) return rules_->name();
  return "UTC";
}

int Zone::offset_at(std::int64_t unix_seconds) const {
  if (database_) {
    return static_cast<int>(database_->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}}).offset.count());
  }
  if (rules_) return rules_->offset_at(unix_seconds);
  return 0;
}

Zone::LocalOffsets Zone::offsets_of_local(std::int64_t local) const {
  if (database_) {
    auto info = database_->get_info(date::local_seconds{std::chrono::seconds{local}});
    const int first = static_cast<int>(info.first.offset.count());
    if (info.result == date::local_info::unique) return {first, first, false};
    return {first, static_cast<int>(info.second.offset.count()), info.result == date::local_info::nonexistent};
  }
  if (!rules_) return {0, 0, false};
  // Transitions lie far more than a day apart: the offsets a day either side
  // are the candidates, each valid when it is in force at its own instant.
  const int before = rules_->offset_at(local - 86400);
  const int after = rules_->offset_at(local + 86400);
  if (before == after) return {before, before, false};
  const bool before_valid = rules_->offset_at(local - before) == before;
  const bool after_valid = rules_->offset_at(local - after) == after;
  if (before_valid && after_valid) return {before, after, false};
  if (before_valid) return {before, before, false};
  if (after_valid) return {after, after, false};
  return {before, after, true};
}

Zone load_location(std::string_view name, Zone fallback) {
  // Names come from foreign data: they are only ever looked up in the
  // database's list of names, and nothing path-like gets that far.
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos ||
      name.find('\\') != std::string_view::npos) {
    return fallback;
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fallback;
  }
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return fallback;  // unknown name, or no database on this system
  }
}

namespace {

// "+hhmm", "-hhmm", "+hhmmss" to seconds east.
std::optional<int> parse_utc_offset(const std::string& text) {
  if ((text.size() != 5 && text.size() != 7) || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  int v[3] = {0, 0, 0};
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v[(i - 1) / 2] = v[(i - 1) / 2] * 10 + (text[i] - '0');
  }
  const int s = v[0] * 3600 + v[1] * 60 + v[2];
  return text[0] == '-' ? -s : s;
}

// Whether a number in j is a whole number past the int.
bool holds_number_past_int(const Json& j) {
  if (j.is_structured()) return std::any_of(j.begin(), j.end(), holds_number_past_int);
  if (j.is_number_unsigned()) return !std::in_range<int>(j.get<std::uint64_t>());
  if (j.is_number_integer()) return !std::in_range<int>(j.get<std::int64_t>());
  if (j.is_number_float()) {
    const double d = j.get<double>();
    return d == std::trunc(d) && (d < -2147483648.0 || d > 2147483647.0);
  }
  return false;
}

std::optional<ZoneObservance> observance_of(const Json& rule) {
  if (!rule.is_object()) return std::nullopt;
  auto text = [&](const char* key) { return json::string_member(rule, key); };
  ZoneObservance o;
  auto from = parse_utc_offset(text("offsetFrom"));
  auto to = parse_utc_offset(text("offsetTo"));
  if (!from || !to) return std::nullopt;
  o.offset_from = *from;
  o.offset_to = *to;
  try {
    o.start = parse_local(text("start"), Zone()).unix_seconds();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (auto it = rule.find("recurrenceRules"); it != rule.end() && it->is_array()) {
    for (const auto& r : *it) {
      try {
        o.rules.push_back(json::from_json<RecurrenceRule>(r));
      } catch (const std::exception&) {
        // A rule that does not read is dropped; one with a number past the
        // int makes the zone invalid, as a value out of its range does.
        if (holds_number_past_int(r)) {
          const std::string text = r.dump(-1, ' ', false, Json::error_handler_t::replace);
          throw Error::wrap(fmt::format("time zone rule {} has a number out of range",
                                        quote(text.size() > 80 ? text.substr(0, 80) + "\u2026" : text)),
                            ErrRuleOutOfRange);
        }
      }
    }
  }
  if (auto it = rule.find("recurrenceOverrides"); it != rule.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      try {
        o.dates.push_back(parse_local(key, Zone()).unix_seconds());
      } catch (const std::exception&) {
      }
    }
  }
  return o;
}

// Zones worked out before, by the content of their definition, so that
// every query and object that uses one pays its work once: the most
// recently used, within a bound on their number and their onsets.
class ZoneCache {
 public:
  std::shared_ptr<const RuleZone> find(const std::string& key) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key != key) continue;
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().zone;
    }
    return nullptr;
  }

  void put(std::string key, std::shared_ptr<const RuleZone> zone) {
    std::lock_guard lock(mu_);
    const std::size_t weight = zone->weight();
    if (weight > kZoneCacheOnsets) return;
    entries_.push_front({std::move(key), std::move(zone), weight});
    onsets_ += weight;
    while (entries_.size() > kZoneCacheEntries || onsets_ > kZoneCacheOnsets) {
      onsets_ -= entries_.back().weight;
      entries_.pop_back();
    }
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const RuleZone> zone;
    std::size_t weight;
  };
  std::mutex mu_;
  std::list<Entry> entries_;  // guarded by mu_; most recently used first
  std::size_t onsets_ = 0;    // guarded by mu_
};

ZoneCache& zone_cache() {
  static ZoneCache cache;
  return cache;
}

}  // namespace

Zone zone_from_jscalendar(const std::string& name, const Json& time_zone) {
  // Text that is not UTF-8 has no exact JSON form to key it by: such a zone
  // is worked out for its object alone.
  std::string key;
  try {
    key = crypto::sha256_hex(name + '\n' + time_zone.dump());
  } catch (const Json::type_error&) {
  }
  Zone z;
  if (!key.empty() && (z.rules_ = zone_cache().find(key))) return z;
  std::vector<ZoneObservance> observances;
  if (time_zone.is_object()) {
    for (const char* kind : {"standard", "daylight"}) {
      auto it = time_zone.find(kind);
      if (it == time_zone.end() || !it->is_array()) continue;
      for (const auto& rule : *it) {
        if (auto o = observance_of(rule)) observances.push_back(std::move(*o));
      }
    }
  }
  auto made = std::make_shared<const RuleZone>(name, std::move(observances));
  if (!key.empty() && made->keep()) zone_cache().put(std::move(key), made);
  z.rules_ = std::move(made);
  return z;
}

}  // namespace corvane::pim
