#include "pim/zone.h"

#include <date/tz.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "base/json_member.h"
#include "pim/recurrence.h"

namespace corvane::pim {

namespace {

// Real zones change their offset a few times a year at most.
constexpr std::size_t kMaxChangesPerYear = 16;

int year_of(std::int64_t unix_seconds) {
  const date::sys_days day{date::floor<date::days>(std::chrono::seconds{unix_seconds})};
  return static_cast<int>(date::year_month_day{day}.year());
}

std::int64_t first_second_of(int year) {
  return date::sys_seconds{date::sys_days{date::year{year} / 1 / 1}}.time_since_epoch().count();
}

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
      fixed_.push_back({o.start - o.offset_from, o.offset_to});
      for (auto d : o.dates) fixed_.push_back({d - o.offset_from, o.offset_to});
    }
    std::stable_sort(fixed_.begin(), fixed_.end(), [](const Onset& a, const Onset& b) { return a.at < b.at; });
  }

  const std::string& name() const { return name_; }

  // The offset of the latest onset at or before t; rules count back to the
  // start of the year before last.
  int offset_at(std::int64_t t) const {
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

  // The onsets the rules give with a wall clock in the year, made once.
  const std::vector<Onset>& rule_onsets(int year) const {
    std::lock_guard lock(mu_);
    if (auto it = years_.find(year); it != years_.end()) return it->second;
    const std::int64_t from = first_second_of(year);
    const std::int64_t to = first_second_of(year + 1);
    std::vector<Onset> found;
    bool cut = false;
    for (const auto& o : observances_) {
      for (const auto& rule : o.rules) {
        try {
          for (const auto& k : expand_rule(Context::background(), Instant::from_unix(o.start), Zone(),
                                           Instant::from_unix(from), Instant::from_unix(to - 1), rule, &cut)) {
            found.push_back({k.unix_seconds() - o.offset_from, o.offset_to});
          }
        } catch (const std::exception&) {
          // a rule that does not expand gives no onsets
        }
      }
    }
    const auto by_time = [](const Onset& o, std::int64_t v) { return o.at < v; };
    const auto fixed_in_year = static_cast<std::size_t>(std::lower_bound(fixed_.begin(), fixed_.end(), to, by_time) -
                                                        std::lower_bound(fixed_.begin(), fixed_.end(), from, by_time));
    if (cut || found.size() + fixed_in_year > kMaxChangesPerYear) {
      throw Error::wrap(fmt::format("time zone {} changes its offset more than {} times in {}", quote(name_),
                                    kMaxChangesPerYear, year),
                        ErrZoneTooManyChanges);
    }
    return years_.emplace(year, std::move(found)).first->second;
  }

  std::string name_;
  std::vector<ZoneObservance> observances_;
  int before_all_ = 0;
  std::vector<Onset> fixed_;  // first onsets and listed dates, by time
  mutable std::mutex mu_;
  mutable std::map<int, std::vector<Onset>> years_;  // guarded by mu_; entries never change once made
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

}  // namespace

Zone zone_from_jscalendar(const std::string& name, const Json& time_zone) {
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
  return Zone::from_rules(name, std::move(observances));
}

}  // namespace corvane::pim
