/*
 * Keeps one cache entry per object that ran out of time, with the object's version as its value:
 * reaching the bound writes the entry, and a later check compares it or clears it.
 */
#include "app/prefetch_bound.h"

#include "cache/store.h"
#include "cache/store_json.h"

namespace corvane::app {

namespace {

std::string bound_key(const std::string& object_id) { return "bound:" + object_id; }

}  // namespace

PrefetchBound::PrefetchBound(cache::Store& store, const Logger& log, std::string account_name,
                             Context::Clock::duration per_object)
    : store_(store), log_(log), account_name_(std::move(account_name)), per_object_(per_object) {}

Context PrefetchBound::for_object(const Context& ctx, const std::string&) { return ctx.with_timeout(per_object_); }

bool PrefetchBound::reached_before(const std::string& object_id, const std::string& version) {
  const std::string key = bound_key(object_id);
  std::string stored;
  if (!store_.get(key, stored)) return false;
  // An empty version matches nothing, so the entry is dropped and the object gets another try.
  if (!version.empty() && stored == version) return true;
  store_.remove(key);  // the object changed since
  return false;
}

void PrefetchBound::reached(const std::string& object_id, const std::string& version) {
  log_.warn("calendar object left out of the offline prefetch until it changes: it took too long to expand",
            {{"account", account_name_}, {"object", object_id}, {"version", version}});
  if (version.empty()) return;
  // A failed write is swallowed: the prefetch goes on, and the object is merely tried again next
  // time.
  try {
    store_.put(bound_key(object_id), version);
  } catch (const Error&) {
  }
}

}  // namespace corvane::app
