#pragma once
// Raw messages fetched recently, kept in memory so that showing a message and
// then opening one of its attachments fetches it once. Least recently used
// entries go first; the bound is the total number of bytes held.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::mail {

class RawCache {
 public:
  // The limit the backends use.
  static constexpr std::int64_t kDefaultLimit = 64 * 1024 * 1024;
  // The largest message a cache of that limit keeps.
  static constexpr std::int64_t kDefaultLargest = kDefaultLimit / 4;

  explicit RawCache(std::int64_t max_bytes);
  RawCache(const RawCache&) = delete;
  RawCache& operator=(const RawCache&) = delete;

  // The cached message, now the most recently used; null when absent. The
  // bytes are shared, not copied, and must not be changed.
  std::shared_ptr<const std::string> get(std::string_view key);

  // Caches a message under key, replacing what the key held, unless it is
  // longer than a quarter of the limit (then an earlier entry of the key
  // stays). Drops least recently used entries while the total is too large.
  void put(std::string_view key, std::shared_ptr<const std::string> data);
  void put(std::string_view key, std::string data);

  // Forgets a message; nothing happens for an absent key.
  void remove(std::string_view key);

  // Bytes held now.
  std::int64_t size() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> data;
  };
  using List = std::list<Entry>;

  // Transparent lookups by string_view.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void unlink(List::iterator it);

  const std::int64_t max_;
  mutable std::mutex mu_;  // guards everything below
  std::int64_t size_ = 0;
  List order_;  // most recently used first
  std::unordered_map<std::string, List::iterator, Hash, std::equal_to<>> entries_;
};

}  // namespace corvane::mail
