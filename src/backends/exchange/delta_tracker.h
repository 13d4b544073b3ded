#pragma once
// Change tracking through Graph delta queries: one delta link per
// collection and a generation that counts the syncs that found changes.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"
#include "msgraph/client.h"

namespace corvane::exchange {

class DeltaTracker {
 public:
  // Runs or continues the sync of one collection; throws only the client's
  // errors. An expired sync state starts over and counts as a change.
  void check(const Context& ctx, const msgraph::Client& c, const std::string& key, const std::string& first_url);
  std::string generation() const;

 private:
  mutable std::mutex mu_;  // guards links_ and gen_
  std::map<std::string, std::string> links_;
  std::int64_t gen_ = 0;
};

}  // namespace corvane::exchange
