/*
 * Polls on the calling thread until the context ends and compares each fingerprint with the last
 * one taken successfully.
 */
#include "backends/exchange/count_watch.h"

#include <optional>

namespace corvane::exchange {

void watch_folder_counts(const Context& ctx, std::chrono::milliseconds interval,
                         const std::function<std::string(const Context&)>& fingerprint,
                         const std::function<void()>& on_change, const std::function<void(const Error&)>& on_lost,
                         const Logger& log) {
  std::optional<std::string> last;
  while (!ctx.done()) {
    try {
      std::string fp = fingerprint(ctx);
      // The first fingerprint only sets the baseline, so a, b, b, c gives two calls.
      if (last && *last != fp) on_change();
      last = fp;
    } catch (const Error& e) {
      if (ctx.done()) return;
      log.debug("change check failed", {{"err", e}});
      on_lost(e);
    }
    // Reached after a failure too, so failed checks keep the same pace.
    if (!ctx.sleep_for(interval)) return;
  }
}

}  // namespace corvane::exchange
