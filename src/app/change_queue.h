#pragma once
// Message changes made while an account is offline: the queued change
// record, and how queued changes show on a cached folder listing before they
// reach the server. The queue itself lives in the account's outbox
// (Outbox::queue_op, ops, replay_ops).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/instant.h"
#include "base/json_fwd.h"
#include "mail/records.h"

namespace corvane::app {

// The most changes that may wait per account.
inline constexpr std::size_t kMaxPendingOps = 5000;

// One queued change. kind: "flags", "categories", "move" or "delete".
struct PendingOp {
  std::string kind;
  std::vector<std::string> ids;
  std::optional<mail::FlagChange> flags;  // "flags"
  std::vector<std::string> add;           // "categories"
  std::vector<std::string> remove;        // "categories"
  std::string target;                     // "move"; "delete": the folder left, or empty
  bool permanent = false;                 // "delete"
  Instant created;

  bool operator==(const PendingOp&) const = default;
};
CORVANE_JSON_DECLARE(PendingOp);

// The cached summary of a message, when there is one.
using SummaryLookup = std::function<std::optional<mail::Summary>(const std::string& message_id)>;

// The listing of folder_id with the queued changes applied, newest first,
// and how many messages it gained (negative: lost). trash_id: the cached
// folder whose role is "trash", or empty. No changes: the listing as given.
std::pair<std::vector<mail::Summary>, std::int64_t> overlay_summaries(const std::vector<PendingOp>& ops,
                                                                      const std::string& folder_id,
                                                                      const std::string& trash_id,
                                                                      const SummaryLookup& lookup,
                                                                      const std::vector<mail::Summary>& messages);

// The categories after adding `add` (repeats dropped, first kept) and then
// dropping every name in `remove`.
std::vector<std::string> apply_categories(const std::vector<std::string>& current, const std::vector<std::string>& add,
                                          const std::vector<std::string>& remove);

}  // namespace corvane::app
