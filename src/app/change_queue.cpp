#include "app/change_queue.h"

#include <algorithm>

#include "app/errors.h"
#include "app/offline_errors.h"
#include "app/outbox.h"
#include "base/json.h"
#include "cache/store_json.h"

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
        if (!op.permanent && !trash_id.empty() && folder_id == trash_id) {
          arrive(id);
        } else {
          leave(id);
        }
      } else if (op.kind == "categories") {
        auto it = find(id);
        if (it != list.end()) it->categories = apply_categories(it->categories, op.add, op.remove);
      }
    }
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const mail::Summary& a, const mail::Summary& b) { return a.date > b.date; });
  return {std::move(list), delta};
}

namespace {
constexpr char kOps[] = "ops";
}  // namespace

std::vector<PendingOp> Outbox::ops_locked() {
  std::vector<PendingOp> ops;
  if (!store_->get(kOps, ops)) ops.clear();
  return ops;
}

void Outbox::queue_op(PendingOp op) {
  std::lock_guard lock(mu_);
  auto ops = ops_locked();
  if (ops.size() >= kMaxPendingOps) throw Error("too many changes made offline");
  op.created = Instant::now();
  ops.push_back(std::move(op));
  store_->put(kOps, ops);
}

std::vector<PendingOp> Outbox::ops() {
  std::lock_guard lock(mu_);
  return ops_locked();
}

ReplayResult Outbox::replay_ops(const Context& ctx, OpReplayer& replayer) {
  std::lock_guard lock(mu_);
  ReplayResult res;
  auto ops = ops_locked();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& op = ops[i];
    try {
      if (op.kind == "move") {
        replayer.move(ctx, op.ids, op.target);
      } else if (op.kind == "flags") {
        if (op.flags) replayer.set_flags(ctx, op.ids, *op.flags);
      } else if (op.kind == "delete") {
        replayer.delete_messages(ctx, op.ids, op.permanent);
      } else if (op.kind == "categories") {
        replayer.set_categories(ctx, op.ids, op.add, op.remove);
      }
      ++res.applied;
    } catch (...) {
      Error e = current_error();
      // A refused sign-in or certificate says nothing about the change
      // itself: keep it for the next flush, as for a server out of reach.
      if (is_network_error(e) || needs_password(e) || is_certificate_refusal(e)) {
        std::vector<PendingOp> rest(ops.begin() + static_cast<std::ptrdiff_t>(i), ops.end());
        try {
          store_->put(kOps, rest);
        } catch (const Error&) {
        }
        res.err = e;
        return res;
      }
      res.rejected.push_back(fmt::format("{}: {}", op.kind, e.text()));
    }
  }
  store_->remove(kOps);
  return res;
}

}  // namespace corvane::app
