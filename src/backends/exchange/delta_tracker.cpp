#include "backends/exchange/delta_tracker.h"

#include "backends/exchange/graph_json.h"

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
  while (!url.empty()) {
    Json page;
    try {
      c.call(ctx, "GET", url, nullptr, &page, {{"Prefer", "odata.maxpagesize=200"}});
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
    if (!items(page, "value").empty()) changed = true;
    if (std::string delta = str(page, "@odata.deltaLink"); !delta.empty()) {
      std::lock_guard lock(mu_);
      links_[key] = delta;
      if (changed && resumed) ++gen_;
      return;
    }
    url = str(page, "@odata.nextLink");
  }
}

std::string DeltaTracker::generation() const {
  std::lock_guard lock(mu_);
  return std::to_string(gen_);
}

}  // namespace corvane::exchange
