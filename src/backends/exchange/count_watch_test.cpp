#include "backends/exchange/count_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::exchange {
namespace {

// Runs the watch over the fingerprints given (nothing: the check fails) and
// ends it after the last; returns what the callers were told.
std::vector<std::string> watched(const std::vector<std::optional<std::string>>& fingerprints) {
  const Context ctx = Context().child();
  std::vector<std::string> told;
  std::size_t next = 0;
  watch_folder_counts(
      ctx, std::chrono::milliseconds(1),
      [&](const Context&) -> std::string {
        std::optional<std::string> fp = fingerprints[next++];
        if (next == fingerprints.size()) ctx.cancel();
        if (!fp) throw Error("folder list refused");
        return *fp;
      },
      [&] { told.push_back("change"); }, [&](const Error& e) { told.push_back("lost: " + e.text()); }, Logger());
  return told;
}

TEST(WatchFolderCounts, ReportsEachChangeOfTheCountsAndEachFailedCheck) {
  struct Case {
    std::vector<std::optional<std::string>> fingerprints;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {{"a", "a", "a"}, {}},
      {{"a", "b", "b", "c"}, {"change", "change"}},
      // A failed check reports the loss and keeps the counts seen before it.
      {{"a", std::nullopt, "a", "b"}, {"lost: folder list refused", "change"}},
      {{std::nullopt, "a", "b"}, {"lost: folder list refused", "change"}},
      // A check that fails because the watch was ended is no loss.
      {{"a", std::nullopt}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(watched(c.fingerprints), c.told);
}

}  // namespace
}  // namespace corvane::exchange
