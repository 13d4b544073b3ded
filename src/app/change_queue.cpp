/*
 * Shows queued offline changes on a cached folder listing and gives a queued change its JSON form.
 * overlay_summaries works on a copy and applies the operations in queue order, so a later one acts
 * on what an earlier one left. Messages enter and leave that copy through two local helpers that
 * keep the count change in step, and category edits go through apply_categories.
 */
#include "app/change_queue.h"

#include <algorithm>

#include "base/json.h"

namespace corvane::app {

using json::field;
using json::omit_empty;

CORVANE_JSON_RECORD(PendingOp, field("kind", &PendingOp::kind), field("ids", &PendingOp::ids),
                    field("flags", &PendingOp::flags, omit_empty), field("add", &PendingOp::add, omit_empty),
                    field("remove", &PendingOp::remove, omit_empty), field("target", &PendingOp::target, omit_empty),
                    field("permanent", &PendingOp::permanent, omit_empty), field("created", &PendingOp::created))

std::vector<std::string> apply_categories(const std::vector<std::string>& current, const std::vector<std::string>& add,
                                          const std::vector<std::string>& remove) {
  std::vector<std::string> out;
  auto push = [&](const std::string& c) {
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  for (const auto& c : current) push(c);
  for (const auto& c : add) push(c);
  // Removal runs last, so a name in both lists ends up absent: {X} with add {Y, Y, X} and remove
  // {Y} gives {X}.
  std::erase_if(out, [&](const std::string& c) { return std::find(remove.begin(), remove.end(), c) != remove.end(); });
  return out;
}

std::pair<std::vector<mail::Summary>, std::int64_t> overlay_summaries(const std::vector<PendingOp>& ops,
                                                                      const std::string& folder_id,
                                                                      const std::string& trash_id,
                                                                      const SummaryLookup& lookup,
                                                                      const std::vector<mail::Summary>& messages) {
  if (ops.empty()) return {messages, 0};
  std::vector<mail::Summary> list = messages;
  std::int64_t delta = 0;
  auto find = [&](const std::string& id) {
    return std::find_if(list.begin(), list.end(), [&](const mail::Summary& s) { return s.id == id; });
  };
  auto arrive = [&](const std::string& id) {
    // A message already listed is neither added nor counted again, and one without a cached
    // summary has nothing to show, so delta stays put.
    if (find(id) != list.end() || !lookup) return;
    auto s = lookup(id);
    if (!s) return;
    s->folder_ids = {folder_id};
    list.push_back(std::move(*s));
    ++delta;
  };
  auto leave = [&](const std::string& id) {
    auto it = find(id);
    if (it == list.end()) return;
    list.erase(it);
    --delta;
  };
  for (const auto& op : ops) {
    for (const auto& id : op.ids) {
      if (op.kind == "move") {
        if (op.target == folder_id) {
          arrive(id);
        } else {
          leave(id);
        }
      } else if (op.kind == "flags") {
        auto it = find(id);
        if (it != list.end() && op.flags) op.flags->apply(it->flags);
      } else if (op.kind == "delete") {
        // The empty check keeps an unknown trash folder from matching an empty folder_id.
        if (!op.permanent && !trash_id.empty() && folder_id == trash_id) {
          arrive(id);
        } else if (op.target.empty() || op.target == folder_id) {
          // An empty target does not say which folder was left, so the message goes from whichever
          // listing holds it.
          leave(id);
        }
      } else if (op.kind == "categories") {
        auto it = find(id);
        if (it != list.end()) it->categories = apply_categories(it->categories, op.add, op.remove);
      }
    }
  }
  // Arrivals were appended, so they must be sorted in; on equal dates they stay behind the
  // messages already listed.
  std::stable_sort(list.begin(), list.end(),
                   [](const mail::Summary& a, const mail::Summary& b) { return a.date > b.date; });
  return {std::move(list), delta};
}

}  // namespace corvane::app
