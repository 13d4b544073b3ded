#pragma once
// Where the parts of recently read messages lie, so that opening one part
// after another of a message with many parts reads only that part instead of
// walking the whole message again. Least recently used entries go first; the
// bound is the number of parts held in all.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mime_parse.h"

namespace corvane::mail {

class PartIndexCache {
 public:
  using Index = std::shared_ptr<const std::vector<PartSpan>>;

  // About 64 bytes a part: a message of 200,000 parts takes 13 MB.
  static constexpr std::size_t kDefaultMaxParts = 1u << 19;

  explicit PartIndexCache(std::size_t max_parts = kDefaultMaxParts) : max_parts_(max_parts) {}
  PartIndexCache(const PartIndexCache&) = delete;
  PartIndexCache& operator=(const PartIndexCache&) = delete;

  // The index of the raw message under key, made (and kept) when missing or
  // made for a message of another size. Throws what index_parts throws.
  Index get(std::string_view key, std::string_view raw);

  // The index kept under key and the size of the message it was made of;
  // a null index when none is kept.
  struct Known {
    Index index;
    std::size_t raw_size = 0;
  };
  Known find(std::string_view key);

  // Forgets a message; nothing happens for an absent key.
  void remove(std::string_view key);

 private:
  struct Entry {
    std::string key;
    std::size_t raw_size = 0;
    Index index;
  };

  const std::size_t max_parts_;
  std::mutex mu_;  // guards everything below
  std::size_t parts_ = 0;
  std::list<Entry> order_;  // most recently used first; a handful of entries
};

}  // namespace corvane::mail
