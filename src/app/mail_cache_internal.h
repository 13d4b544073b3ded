#pragma once
// The cache-or-live read and the guarded write shared by the mail,
// calendar and contact wrappers. Include only from their .cpp files.

#include <functional>
#include <optional>
#include <string>

#include "app/errors.h"
#include "app/mail_cache.h"
#include "app/offline_errors.h"
#include "cache/store_json.h"

namespace corvane::app::detail {

// live: empty for an account served from the cache only. from_cache, when
// given, tells whether the answer came from the store.
template <class T>
T cached(const Context& ctx, cache::Store& store, const TrackerRef& t, const std::string& id,
         const std::function<T(const Context&)>& live, const std::string& key, bool* from_cache = nullptr) {
  if (from_cache != nullptr) *from_cache = false;
  if (live && !t.is_offline(id)) {
    std::optional<T> value;
    try {
      value = live(ctx);
    } catch (const Error& e) {
      if (!marks_offline(ctx, e)) throw;
      t.set_offline(id, true);
    }
    if (value) {
      t.set_offline(id, false);
      try {
        store.put(key, *value);
      } catch (const Error&) {
        // too large or the disk refused: the live answer still stands
      }
      return std::move(*value);
    }
  }
  T stored{};
  if (!store.get(key, stored)) throw ErrOffline;
  if (from_cache != nullptr) *from_cache = true;
  return stored;
}

// As cached, for a value the live store gives as its JSON text: that text is
// stored as it is; a stored entry must read as a T to be given.
template <class T>
std::string cached_text(const Context& ctx, cache::Store& store, const TrackerRef& t, const std::string& id,
                        const std::function<std::string(const Context&)>& live, const std::string& key) {
  if (live && !t.is_offline(id)) {
    std::optional<std::string> text;
    try {
      text = live(ctx);
    } catch (const Error& e) {
      if (!marks_offline(ctx, e)) throw;
      t.set_offline(id, true);
    }
    if (text) {
      t.set_offline(id, false);
      try {
        store.put_bytes(key, *text);
      } catch (const Error&) {
        // too large or the disk refused: the live answer still stands
      }
      return std::move(*text);
    }
  }
  T stored{};
  if (!store.get(key, stored)) throw ErrOffline;
  return json::encode(stored);
}

// has_live: a live backend exists; action runs under ctx. Never touches the cache.
template <class Fn>
auto guarded_write(const Context& ctx, const TrackerRef& t, const std::string& id, bool has_live, Fn&& action)
    -> decltype(action()) {
  if (!has_live || t.is_offline(id)) throw ErrOffline;
  try {
    return action();
  } catch (const Error& e) {
    if (!marks_offline(ctx, e)) throw;
    t.set_offline(id, true);
    throw offline_err(e);
  }
}

}  // namespace corvane::app::detail
