#pragma once
// The bound each calendar object gets in the offline prefetch at start, and
// its memory in the account's offline cache: an object that reached it is
// named in the log once and left out of later prefetches until its version
// (ETag) changes.

#include <chrono>
#include <string>

#include "base/log.h"
#include "pim/expansion_bounds.h"
#include "pim/object_bound.h"

namespace corvane::cache {
class Store;
}

namespace corvane::app {

using pim::kPrefetchObjectTime;

class PrefetchBound : public pim::ObjectBound {
 public:
  PrefetchBound(cache::Store& store, const Logger& log, std::string account_name,
                Context::Clock::duration per_object = kPrefetchObjectTime);

  Context for_object(const Context& ctx, const std::string& object_id) override;
  bool reached_before(const std::string& object_id, const std::string& version) override;
  // An object without a version is not remembered: its change could not be told.
  void reached(const std::string& object_id, const std::string& version) override;
  // The prefetch's CPU, whatever its objects.
  std::int64_t walk_steps() const override { return pim::kMaxPrefetchSteps; }

 private:
  cache::Store& store_;
  Logger log_;
  std::string account_name_;
  Context::Clock::duration per_object_;
};

}  // namespace corvane::app
