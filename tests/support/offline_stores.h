#pragma once
// Shared pieces of the offline cache tests: a recording offline tracker and
// an account's cache and outbox stores in a temporary folder.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/mail_backend.h"
#include "app/outbox.h"
#include "cache/store.h"
#include "support/temp_dir.h"

namespace corvane::app::testing {

class FakeTracker : public OfflineTracker {
 public:
  bool is_offline(const std::string& id) override {
    std::lock_guard lock(mu);
    return marks.count(id) > 0;
  }
  void queued(const std::string& id) override {
    std::lock_guard lock(mu);
    queued_ids.push_back(id);
  }
  void set_offline(const std::string& id, bool offline) override {
    std::lock_guard lock(mu);
    set_calls.push_back(offline);
    if (offline) {
      marks[id] = true;
    } else {
      marks.erase(id);
    }
  }

  std::mutex mu;
  std::map<std::string, bool> marks;
  std::vector<bool> set_calls;
  std::vector<std::string> queued_ids;
};

// The ids of a listing, in its order.
inline std::vector<std::string> ids_of(const std::vector<mail::Summary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

inline std::string test_key(char c = 'k') { return std::string(32, c); }

struct Stores {
  corvane::testing::TempDir dir;
  std::shared_ptr<cache::Store> cache = cache::Store::open(dir / "cache" / "a1", test_key(), 1 << 30);
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>(
      cache::Store::open(dir / "outbox" / "a1", test_key(), kOutboxStoreLimit, cache::Kind::outbox));
};

}  // namespace corvane::app::testing
