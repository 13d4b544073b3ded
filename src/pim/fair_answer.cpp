#include "pim/fair_answer.h"

#include <algorithm>
#include <limits>

#include "base/parallel.h"

namespace corvane::pim {

WorkBudget& ObjectTurn::budget(const Context& object_ctx) {
  if (!budget_) budget_.emplace(object_ctx, &work_, kMaxObjectSteps, share_);
  return *budget_;
}

OccurrenceAnswer expand_fairly(std::size_t count, std::int64_t steps, std::size_t threads, const ExpandObject& expand) {
  AnswerWork work(steps);
  AnswerOccurrences answer;
  // Equal shares that together never pass the answer's steps: the first
  // turn always gets all of them.
  const std::int64_t share =
      std::min<std::int64_t>(kMaxObjectFirstShare, std::max<std::int64_t>(steps, 0) /
                                                       static_cast<std::int64_t>(std::max<std::size_t>(count, 1)));
  // Objects are handed out in batches, so that threads rarely meet.
  constexpr std::size_t kBatch = 64;
  auto in_batches = [&](const std::vector<std::size_t>& objects, const std::function<void(std::size_t)>& one) {
    parallel_for((objects.size() + kBatch - 1) / kBatch, threads, [&](std::size_t b) {
      for (std::size_t k = b * kBatch; k < std::min(objects.size(), (b + 1) * kBatch); ++k) one(objects[k]);
    });
  };
  // False when the object is to be expanded again.
  auto run = [&](std::size_t i, std::int64_t object_share) {
    ObjectTurn turn(work, answer, object_share);
    std::optional<std::vector<Occurrence>> occ = expand(i, turn);
    if (turn.again()) return false;
    if (!occ) return true;
    // A series cut before it showed anything: only the answer can say so.
    if (turn.cut() && occ->empty()) answer.mark_cut();
    answer.add(i, std::move(*occ));
    return true;
  };

  std::vector<std::size_t> all(count);
  for (std::size_t i = 0; i < count; ++i) all[i] = i;
  std::vector<char> again(count, 0);
  in_batches(all, [&](std::size_t i) { again[i] = run(i, share) ? 0 : 1; });

  std::vector<std::size_t> costly;
  for (std::size_t i = 0; i < count; ++i) {
    if (again[i] != 0) costly.push_back(i);
  }
  in_batches(costly, [&](std::size_t i) {
    // Once the steps are spent the rest is not read again.
    if (work.spent()) {
      answer.mark_cut();
      return;
    }
    run(i, std::numeric_limits<std::int64_t>::max());
  });
  if (work.spent()) answer.mark_cut();
  return answer.take_answer();
}

}  // namespace corvane::pim
