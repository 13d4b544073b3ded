/*
 * Holds messages in a list ordered by last use, with a map from key to list node for lookup. Both
 * change together under one mutex, along with the byte total. A message handed out stays valid
 * after eviction because its bytes are shared.
 */
#include "mail/raw_cache.h"

namespace corvane::mail {

RawCache::RawCache(std::int64_t max_bytes) : max_(max_bytes) {}

std::shared_ptr<const std::string> RawCache::get(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // Splicing relinks the node without invalidating the iterator the map holds.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->data;
}

void RawCache::put(std::string_view key, std::shared_ptr<const std::string> data) {
  if (!data) return;
  // One large message must never flush the whole cache.
  auto len = static_cast<std::int64_t>(data->size());
  if (len > max_ / 4) return;
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) unlink(it->second);
  order_.push_front(Entry{std::string(key), std::move(data)});
  entries_.emplace(order_.front().key, order_.begin());
  size_ += len;
  while (size_ > max_ && !order_.empty()) unlink(std::prev(order_.end()));
}

void RawCache::put(std::string_view key, std::string data) {
  put(key, std::make_shared<const std::string>(std::move(data)));
}

void RawCache::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) unlink(it->second);
}

std::int64_t RawCache::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

// The caller must hold mu_. The map entry goes before the node, because the key passed to erase
// lives in that node.
void RawCache::unlink(List::iterator it) {
  size_ -= static_cast<std::int64_t>(it->data->size());
  entries_.erase(it->key);
  order_.erase(it);
}

}  // namespace corvane::mail
