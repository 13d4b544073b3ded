/*
 * Keeps part indexes in one list ordered by last use, beside a running total of their parts that
 * must change with every insertion and removal. Lookups scan the list and move a hit to the front,
 * and one mutex guards both. Indexes are handed out as shared pointers, so a caller's index
 * outlives its eviction.
 */
#include "mail/part_index_cache.h"

#include <algorithm>

namespace corvane::mail {

PartIndexCache::Index PartIndexCache::get(std::string_view key, std::string_view raw) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(order_.begin(), order_.end(), [&](const Entry& e) { return e.key == key; });
    if (it != order_.end() && it->raw_size == raw.size()) {
      order_.splice(order_.begin(), order_, it);
      return it->index;
    }
  }
  // Made outside the lock: other messages' parts are served meanwhile.
  Index index = std::make_shared<const std::vector<PartSpan>>(index_parts(raw));
  std::lock_guard lock(mu_);
  // Looked up again because another thread may have stored this key while the lock was free.
  if (auto it = std::find_if(order_.begin(), order_.end(), [&](const Entry& e) { return e.key == key; });
      it != order_.end()) {
    parts_ -= it->index->size();
    order_.erase(it);
  }
  if (index->size() > max_parts_) return index;
  order_.push_front(Entry{std::string(key), raw.size(), index});
  parts_ += index->size();
  // Stops at the new front entry at the latest, since that fits the bound alone.
  while (parts_ > max_parts_) {
    parts_ -= order_.back().index->size();
    order_.pop_back();
  }
  return index;
}

PartIndexCache::Known PartIndexCache::find(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(order_.begin(), order_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == order_.end()) return {};
  order_.splice(order_.begin(), order_, it);
  return Known{it->index, it->raw_size};
}

void PartIndexCache::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(order_.begin(), order_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == order_.end()) return;
  parts_ -= it->index->size();
  order_.erase(it);
}

}  // namespace corvane::mail
