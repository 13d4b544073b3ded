#include "backends/exchange/delta_tracker.h"

#include "backends/exchange/graph_json.h"
#include "msgraph/pager.h"

namespace corvane::exchange {

void DeltaTracker::check(const Context& ctx, const msgraph::Client& c, const std::string& key,
                         const std::string& first_url) {
  std::string url;
  {
    std::lock_guard lock(mu_);
    if (auto it = links_.find(key); it != links_.end()) url = it->second;
  }
  const bool resumed = !url.empty();
  if (!resumed) url = first_url;
  bool changed = false;
  // Items are not kept, so the bounds are only against a server that pages
  // without end; a first pass over a folder of a million messages is real.
  msgraph::Pager pager(c, url, {.max_pages = 5'000, .max_items = 1'000'000}, {{"Prefer", "odata.maxpagesize=200"}});
  for (;;) {
    std::optional<Json> page;
    try {
      page = pager.next(ctx);
    } catch (const Error& e) {
      auto api = msgraph::find_api_error(e);
      if (api && (api->status == 410 || api->code == "SyncStateNotFound" || api->code == "syncStateNotFound")) {
        std::lock_guard lock(mu_);
        links_.erase(key);
        ++gen_;
        return;
      }
      throw;
    }
    if (!page) return;
    if (!items(*page, "value").empty()) changed = true;
    if (std::string delta = str(*page, "@odata.deltaLink"); !delta.empty()) {
      std::lock_guard lock(mu_);
      links_[key] = delta;
      if (changed && resumed) ++gen_;
      return;
    }
  }
}

std::string DeltaTracker::generation() const {
  std::lock_guard lock(mu_);
  return std::to_string(gen_);
}

}  // namespace corvane::exchange
