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
        } else if (op.target.empty() || op.target == folder_id) {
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

// Each queued change is an entry of its own, "op:<n>", numbered in queue
// order from the head, so queueing one writes one entry whatever waits before
// it. The head is recorded only when changes leave the queue.
constexpr char kLegacyOps[] = "ops";  // the whole queue in one entry, as older versions kept it
constexpr char kOpsHead[] = "ops-head";

std::string op_key(std::int64_t n) { return "op:" + std::to_string(n); }

}  // namespace

void Outbox::load_ops_locked() {
  if (ops_loaded_) return;
  ops_.clear();
  op_numbers_.clear();
  // A queue kept in one entry stays there, at the front, until replayed.
  if (!store_->get(kLegacyOps, ops_)) ops_.clear();
  legacy_count_ = ops_.size();
  std::int64_t head = 0;
  if (!store_->get(kOpsHead, head) || head < 0) head = 0;
  // Entries a kill left behind while changes were leaving the queue.
  for (std::int64_t n = head - 1; n >= 0 && store_->has(op_key(n)); --n) store_->remove(op_key(n));
  // The run of entries from the head; a single missing one (an entry that no
  // longer decrypted was moved aside) does not end it.
  std::int64_t tail = head;
  while (store_->has(op_key(tail)) || store_->has(op_key(tail + 1))) ++tail;
  for (std::int64_t n = head; n < tail; ++n) {
    PendingOp op;
    if (store_->get(op_key(n), op) && !op.kind.empty()) {
      ops_.push_back(std::move(op));
      op_numbers_.push_back(n);
      continue;
    }
    // An unreadable change is left out; an empty one keeps its place so the
    // run stays unbroken.
    if (!store_->has(op_key(n))) {
      try {
        store_->put(op_key(n), PendingOp{});
      } catch (const Error&) {
      }
    }
  }
  ops_head_ = head;
  ops_tail_ = tail;
  ops_loaded_ = true;
}

// Drops the first `count` queued changes. The new head is recorded before
// entries go, so a kill leaves only entries below the head (removed by the
// next load) or changes that were replayed queued again: never a lost one.
void Outbox::drop_ops_locked(std::size_t count) {
  const std::size_t k = std::min(count, ops_.size());
  if (k < legacy_count_) {
    std::vector<PendingOp> rest(ops_.begin() + static_cast<std::ptrdiff_t>(k),
                                ops_.begin() + static_cast<std::ptrdiff_t>(legacy_count_));
    try {
      store_->put(kLegacyOps, rest);
    } catch (const Error&) {
    }
    ops_.erase(ops_.begin(), ops_.begin() + static_cast<std::ptrdiff_t>(k));
    legacy_count_ -= k;
    return;
  }
  const std::size_t entries = k - legacy_count_;
  if (entries > 0) {
    const std::int64_t new_head = entries < op_numbers_.size() ? op_numbers_[entries] : ops_tail_;
    bool recorded = true;
    try {
      store_->put(kOpsHead, new_head);
    } catch (const Error&) {
      recorded = false;  // the entries stay; their changes may be replayed again after a restart
    }
    if (recorded) {
      for (std::int64_t n = ops_head_; n < new_head; ++n) store_->remove(op_key(n));
    }
    op_numbers_.erase(op_numbers_.begin(), op_numbers_.begin() + static_cast<std::ptrdiff_t>(entries));
    ops_head_ = new_head;
  }
  store_->remove(kLegacyOps);
  ops_.erase(ops_.begin(), ops_.begin() + static_cast<std::ptrdiff_t>(k));
  legacy_count_ = 0;
}

void Outbox::queue_op(PendingOp op) {
  std::lock_guard lock(mu_);
  load_ops_locked();
  if (ops_.size() >= kMaxPendingOps) throw Error("too many changes made offline");
  op.created = Instant::now();
  store_->put(op_key(ops_tail_), op);
  ops_.push_back(std::move(op));
  op_numbers_.push_back(ops_tail_);
  ++ops_tail_;
}

std::vector<PendingOp> Outbox::ops() {
  std::lock_guard lock(mu_);
  load_ops_locked();
  return ops_;
}

ReplayResult Outbox::replay_ops(const Context& ctx, OpReplayer& replayer) {
  std::lock_guard lock(mu_);
  load_ops_locked();
  ReplayResult res;
  const auto ops = ops_;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& op = ops[i];
    try {
      if (op.kind == "move") {
        replayer.move(ctx, op.ids, op.target);
      } else if (op.kind == "flags") {
        if (op.flags) replayer.set_flags(ctx, op.ids, *op.flags);
      } else if (op.kind == "delete") {
        replayer.delete_messages(ctx, op.ids, op.permanent, op.target);
      } else if (op.kind == "categories") {
        replayer.set_categories(ctx, op.ids, op.add, op.remove);
      }
      ++res.applied;
    } catch (...) {
      Error e = current_error();
      // A refused sign-in or certificate says nothing about the change
      // itself: keep it for the next flush, as for a server out of reach.
      if (is_network_error(e) || needs_password(e) || is_certificate_refusal(e)) {
        drop_ops_locked(i);
        res.err = e;
        return res;
      }
      res.rejected.push_back(fmt::format("{}: {}", op.kind, e.text()));
    }
  }
  drop_ops_locked(ops.size());
  return res;
}

}  // namespace corvane::app
